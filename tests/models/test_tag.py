"""tessary.models.tag: module surface, questions per token and tag, tag
merging, gold tags from answers and training."""
import copy
import math
from types import SimpleNamespace

import numpy as np
import pytest
import spacy
from spacy.tokens import Doc

from tessary import util
from tessary.models import tag
from tessary.models.tag import Tagger

INPUT = util.INPUT_HASH_ATTR
TASK = util.TASK_HASH_ATTR
BINARY = util.BINARY_ATTR
MISSING = util.MISSING_VALUE
NLP = spacy.blank("en")


def softmax(rows):
    rows = np.asarray(rows, dtype="float64")
    e = np.exp(rows - rows.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def tokens_of(text):
    return [{"text": t.text, "start": t.idx, "end": t.idx + len(t), "id": t.i, "ws": bool(t.whitespace_)}
            for t in NLP.make_doc(text)]


def answer(text, i, label, decision):
    """An answered question about token i of the text."""
    t = NLP.make_doc(text)[i]
    span = {"start": t.idx, "end": t.idx + len(t), "token_start": i, "token_end": i, "label": label}
    return {"text": text, "tokens": tokens_of(text), "spans": [span], "answer": decision}


# ---------------------------------------------------------------------------
# A pipeline of stand-ins: components that record their calls, and a tagger
# whose model returns the matrix a test gives it.


class StubTagger:
    def __init__(self, labels, matrix, log):
        self.labels = labels
        self.matrix = matrix
        self.log = log
        self.model = SimpleNamespace(predict=self.predict)

    def predict(self, docs):
        self.log.append(("predict", [d.text for d in docs]))
        return [self.matrix(docs[0]) if callable(self.matrix) else self.matrix]

    def __call__(self, doc):
        self.log.append(("tagger", doc.text))
        return doc


class StubNlp:
    def __init__(self, names, labels=("A", "B"), matrix=None):
        self.log = []
        if matrix is None:
            matrix = lambda doc: np.zeros((len(doc), len(labels)), "f")  # noqa: E731
        self.tagger = StubTagger(list(labels), matrix, self.log)
        self.components = {n: (self.tagger if n == "tagger" else self.recorder(n)) for n in names}
        self.pipeline = list(self.components.items())
        self.pipe_names = list(names)

    def recorder(self, name):
        def component(doc):
            self.log.append((name, doc.text))
            return doc
        return component

    def get_pipe(self, name):
        if name not in self.components:
            raise KeyError(name)
        self.log.append(("get_pipe", name))
        return self.components[name]

    def make_doc(self, text):
        return NLP.make_doc(text)


class Grid:
    """A score matrix without a buffer: shape and two-index lookup only."""

    def __init__(self, rows):
        self.rows = rows
        self.shape = (len(rows), len(rows[0]) if rows else 0)

    def __getitem__(self, key):
        i, j = key
        return self.rows[i][j]


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace_and_signatures():
    names = [n for n in vars(tag) if not n.startswith("__")]
    assert names == ["Iterable", "List", "Callable", "Dict", "Tuple", "copy", "defaultdict", "Language", "Doc",
                     "Example", "Adam", "log", "set_hashes", "pos_to_neg_label", "BINARY_ATTR", "MISSING_VALUE",
                     "StreamType", "ScoredStreamType", "TaskType", "merge_tags", "merge_tag_annotations",
                     "ensure_tagger", "Tagger"]
    assert tag.merge_tags.__doc__ == "merge_tags(examples: Iterable[TaskType]) -> List[TaskType]"
    assert tag.merge_tag_annotations.__doc__ == (
        "merge_tag_annotations(doc: Doc, span_tuples: List[Tuple[str, List[Tuple]]]) -> List[Example]")
    assert tag.ensure_tagger.__doc__ == "ensure_tagger(nlp: Language, name: str) -> Callable"
    assert Tagger.__doc__ is None and Tagger.__bases__ == (object,)
    assert Tagger.__init__.__doc__ == (
        "Tagger.__init__(self, nlp: Language, label: Iterable[str] = None, name: str = 'tagger') -> None")
    assert Tagger.__init__.__defaults__ == (None, "tagger")
    assert Tagger.__call__.__doc__ == (
        "Tagger.__call__(self, stream: StreamType) -> ScoredStreamType\n"
        "Apply the tagger, generating a task for each possible tag of each\n        token.")
    assert Tagger.get_label_index.__doc__ == "Tagger.get_label_index(self, label: str) -> int"
    assert Tagger.update.__doc__ == "Tagger.update(self, batch: Iterable[TaskType]) -> float"
    assert Tagger._update.__doc__.startswith("Tagger._update(self, tokens_by_text: Dict[str, List[Tuple]], ")


@pytest.mark.parametrize("call", [
    lambda m: tag.ensure_tagger(NLP),
    lambda m: tag.ensure_tagger(NLP, "tagger", 1),
    lambda m: Tagger(),
    lambda m: Tagger(NLP, None, "tagger", 1),
    lambda m: m.update(),
    lambda m: m.update([], 1),
    lambda m: m(),
    lambda m: m._update({}, {}),
    lambda m: m.get_label_index(label="A", other=1),
])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call(Tagger(NLP))


def test_constructor_keeps_its_arguments():
    labels = ["A"]
    m = Tagger(nlp=NLP, label=labels, name="pos")
    assert m.nlp is NLP and m.labels is labels and m.name == "pos"
    assert type(m.optimizer).__name__ == "Optimizer"
    assert Tagger(NLP).optimizer is not m.optimizer
    # nothing is checked or looked up when the object is made
    assert Tagger(None).nlp is None


# ---------------------------------------------------------------------------
# ensure_tagger and get_label_index


def test_ensure_tagger(shared_tok2vec_nlp):
    nlp = shared_tok2vec_nlp
    assert tag.ensure_tagger(nlp, "tagger") is nlp.get_pipe("tagger")
    for name, enabled in (("nothing", "['tok2vec', 'tagger', 'parser']"), ("tagger", "['tok2vec', 'parser']")):
        with nlp.select_pipes(disable=["tagger"] if name == "tagger" else []):
            with pytest.raises(KeyError) as err:
                tag.ensure_tagger(nlp, name)
        assert err.value.args == (
            f"No component '{name}' found in pipeline. The '{name}' may be missing or disabled in this pipeline. "
            f"Available enabled names: {enabled}",)


def test_get_label_index(tagger_nlp):
    m = Tagger(tagger_nlp)
    labels = tagger_nlp.get_pipe("tagger").labels
    assert [m.get_label_index(label) for label in labels] == list(range(len(labels)))
    with pytest.raises(ValueError):
        m.get_label_index("XX")
    with pytest.raises(KeyError):
        Tagger(tagger_nlp, name="other").get_label_index(labels[0])


# ---------------------------------------------------------------------------
# Questions


def test_questions_per_token_and_label(tagger_nlp, monkeypatch):
    hashed = []

    def set_hashes(task, overwrite=False):
        hashed.append((BINARY in task, overwrite))
        return util.set_hashes(task, overwrite=overwrite)

    monkeypatch.setattr(tag, "set_hashes", set_hashes)
    labels = list(tagger_nlp.get_pipe("tagger").labels)
    record = {"text": "The cat sat", "meta": {"source": "x"}, "spans": [{"start": 0, "end": 3, "label": "OLD"}],
              "extra": [1, {"a": 2}], INPUT: 1, TASK: 2}
    before = copy.deepcopy(record)
    gen = Tagger(tagger_nlp)([record])
    assert not hashed  # nothing runs before the first pull
    pairs = list(gen)
    assert record == before

    assert len(pairs) == 3 * len(labels)
    assert [(t["spans"][0]["token_start"], t["spans"][0]["label"]) for _, t in pairs] == [
        (i, label) for i in range(3) for label in labels]
    score, task = pairs[len(labels) + 1]
    assert task["spans"] == [{"start": 4, "end": 7, "token_start": 1, "token_end": 1, "label": labels[1],
                              "text": "cat", "score": score}]
    assert list(task["spans"][0]) == ["start", "end", "token_start", "token_end", "label", "text", "score"]
    assert task["meta"] == {"source": "x", "score": score} and task["extra"] == [1, {"a": 2}]
    assert task["extra"] is not record["extra"] and task["extra"][1] is not record["extra"][1]
    for score, task in pairs:
        assert type(score) is float and 0.0 <= score <= 1.0
        assert task["spans"][0]["score"] == task["meta"]["score"] == score
        assert task[BINARY] is True
        assert {k: task[k] for k in (INPUT, TASK)} == {
            k: v for k, v in util.set_hashes(dict(task), overwrite=True).items() if k in (INPUT, TASK)}
    # the flag comes after the hashes, which differ for every question
    assert hashed == [(False, True)] * len(pairs)
    assert len({t[TASK] for _, t in pairs}) == len(pairs) and len({t[INPUT] for _, t in pairs}) == 1
    # each token's scores form a distribution, and the best is the tag the pipeline gives
    scores = np.array([s for s, _ in pairs]).reshape(3, len(labels))
    assert np.allclose(scores.sum(axis=1), 1.0)
    assert [labels[k] for k in scores.argmax(axis=1)] == [t.tag_ for t in tagger_nlp("The cat sat")]


def test_each_question_is_an_independent_deep_copy(tagger_nlp):
    leaf, ids = {"a": 1, "b": None}, [1, 2.5, "x"]
    record = {"text": "cat", "left": leaf, "right": [leaf, ids], "ids": ids, "deep": {"inner": [ids, {}]}}
    (_, first), (_, second) = list(Tagger(tagger_nlp, label=["NOUN", "VERB"])([record]))
    for task in (first, second):
        # containers met twice in the record are one container in the copy
        assert task["left"] is task["right"][0] and task["ids"] is task["right"][1] is task["deep"]["inner"][0]
        assert task["left"] == leaf and task["left"] is not leaf and task["ids"] is not ids
    assert first["left"] is not second["left"] and first["deep"]["inner"][1] is not second["deep"]["inner"][1]
    first["left"]["a"] = 2
    first["ids"].append(3)
    assert leaf == {"a": 1, "b": None} and ids == [1, 2.5, "x"] and second["ids"] == ids


def test_a_record_without_meta_gets_one(tagger_nlp):
    _, task = next(Tagger(tagger_nlp)([{"text": "cat"}]))
    assert task["meta"] == {"score": task["spans"][0]["score"]}


@pytest.mark.parametrize("wanted, expected", [
    (None, None),
    ([], None),
    (["NOUN"], ["NOUN"]),
    (("VERB", "DET", "XX"), ["DET", "VERB"]),
    (["XX"], []),
])
def test_label_filter(tagger_nlp, wanted, expected):
    labels = list(tagger_nlp.get_pipe("tagger").labels)
    pairs = list(Tagger(tagger_nlp, label=wanted)([{"text": "The cat sat"}]))
    expected = labels if expected is None else expected
    assert [t["spans"][0]["label"] for _, t in pairs] == expected * 3


def test_the_label_filter_is_read_for_every_label(tagger_nlp):
    m = Tagger(tagger_nlp, label=["NOUN"])
    gen = m([{"text": "cat"}, {"text": "dog"}])
    assert next(gen)[1]["spans"][0]["text"] == "cat"
    m.labels = ["VERB"]  # VERB comes after NOUN among the tagger's labels
    assert [(t["spans"][0]["text"], t["spans"][0]["label"]) for _, t in gen] == [("cat", "VERB"), ("dog", "VERB")]


def test_empty_texts_give_no_questions_and_no_prediction():
    nlp = StubNlp(["tok2vec", "tagger"], matrix=lambda doc: 1 / 0)
    assert list(Tagger(nlp)([{"text": ""}])) == []
    assert nlp.log == [("get_pipe", "tagger"), ("tok2vec", "")]
    # whitespace is a token of its own and gets its questions
    assert len(list(Tagger(StubNlp(["tagger"]))([{"text": "  "}]))) == 2


def test_the_walk_runs_only_the_components_before_the_tagger():
    nlp = StubNlp(["first", "second", "tagger", "after"])
    gen = Tagger(nlp)([{"text": "a b"}, {"text": "c"}])
    assert nlp.log == []
    assert len(list(gen)) == 6
    assert nlp.log == [("get_pipe", "tagger"),
                       ("first", "a b"), ("second", "a b"), ("predict", ["a b"]),
                       ("first", "c"), ("second", "c"), ("predict", ["c"])]


ROWS = [[1.0, 2.0, 3.0], [0.2, 0.3, 0.5], [-50.0, 0.0, 50.0], [0.0, 0.0, 0.0]]
EXPECTED = [softmax([ROWS[0]])[0], ROWS[1], softmax([ROWS[2]])[0], [1 / 3] * 3]


@pytest.mark.parametrize("matrix", [
    np.array(ROWS, dtype="float32"),
    np.array(ROWS, dtype="float64"),
    np.asfortranarray(np.array(ROWS, dtype="float64")),
    np.repeat(np.array(ROWS, dtype="float32"), 2, axis=1)[:, ::2],
    np.array(ROWS, dtype="float16"),
    Grid(ROWS),
], ids=["float32", "float64", "fortran", "strided", "float16", "no-buffer"])
def test_rows_become_distributions(matrix):
    nlp = StubNlp(["tagger"], labels=["A", "B", "C"], matrix=matrix)
    scores = [s for s, _ in Tagger(nlp)([{"text": "a b c d"}])]
    assert np.allclose(np.reshape(scores, (4, 3)), EXPECTED, atol=1e-3)


@pytest.mark.parametrize("matrix, error", [
    (np.zeros((3, 2), "f"), AssertionError),
    (np.zeros((2, 3), "f"), AssertionError),
    (np.zeros((2,), "f"), AssertionError),
    (Grid([["x", 1.0], [0.0, 1.0]]), ValueError),
])
def test_unexpected_score_matrices(matrix, error):
    with pytest.raises(error):
        list(Tagger(StubNlp(["tagger"], matrix=matrix))([{"text": "a b"}]))


def test_tagger_missing_or_disabled(tagger_nlp):
    gen = Tagger(tagger_nlp, name="pos")(iter([]))
    with pytest.raises(KeyError):
        next(gen)  # even an empty stream needs the component
    with tagger_nlp.select_pipes(disable=["tagger"]):
        gen = Tagger(tagger_nlp)([{"text": "cat"}])
        with pytest.raises(AssertionError) as err:
            next(gen)
        assert err.value.args == ()
        assert list(gen) == []  # the error ends the stream
    with pytest.raises(KeyError):
        list(Tagger(tagger_nlp)([{"txt": "cat"}]))


def test_shared_tok2vec_runs_before_the_tagger(shared_tok2vec_nlp):
    nlp = shared_tok2vec_nlp
    tagger = nlp.get_pipe("tagger")
    labels = list(tagger.labels)
    text = "The old cat sat on a mat."
    scores = np.array([s for s, _ in Tagger(nlp)([{"text": text}])]).reshape(-1, len(labels))
    expected = softmax(tagger.model.predict([nlp.get_pipe("tok2vec")(nlp.make_doc(text))])[0])
    assert np.allclose(scores, expected, atol=1e-6)
    # without the tok2vec's output the listener gives the tagger zeros instead
    from_nothing = softmax(tagger.model.predict([nlp.make_doc(text)])[0])
    assert not np.allclose(scores, from_nothing, atol=1e-2)
    assert [labels[k] for k in scores.argmax(axis=1)] == [t.tag_ for t in nlp(text)]


# ---------------------------------------------------------------------------
# merge_tags


def span(start, end, label, **extra):
    return dict({"start": start, "end": end, "token_start": 0, "token_end": 0, "label": label, "text": "x",
                 "score": 0.5}, **extra)


def test_merge_tags(monkeypatch):
    lines = []
    monkeypatch.setattr(tag, "log", lambda *args: lines.append(args))
    a = {"text": "A", "answer": "accept", "meta": {"n": 1}, "spans": [span(0, 1, "NOUN")], INPUT: 5}
    b = {"text": "B", "answer": "reject", "spans": [span(0, 1, "VERB")]}
    c = {"text": "A", "answer": "reject", "spans": [span(0, 1, "VERB")]}
    d = {"text": "A", "answer": "ignore", "spans": [span(2, 3, "DET")]}
    e = {"text": "C", "answer": "accept", "spans": [span(0, 1, "DET", answer="reject")]}
    f = {"text": "D"}
    batch = [a, b, c, d, e, f]
    before = copy.deepcopy(batch)
    merged = tag.merge_tags(batch)
    assert batch == before
    assert lines == [("MODEL: Merging tag spans of 6 examples",), ("MODEL: Using 5 examples (without 'ignore')",)]
    assert [m["text"] for m in merged] == ["A", "B", "C", "D"]
    first = merged[0]
    assert first["answer"] == "accept" and first["meta"] == {"n": 1}
    assert first["spans"] == [span(0, 1, "NOUN", answer="accept"), span(0, 1, "VERB", answer="reject")]
    assert first["spans"][1] is not c["spans"][0]
    assert first[INPUT] != 5 and first == util.set_hashes(dict(first), overwrite=True)
    assert merged[2]["spans"] == [span(0, 1, "DET", answer="reject")]  # its own answer is kept
    assert merged[3]["spans"] == [] and "answer" not in merged[3]


def test_merge_tags_five_tokens_of_one_text():
    batch = [{"text": "t", "answer": "accept" if k % 2 else "reject", "spans": [span(k, k + 1, "NOUN")]}
             for k in range(5)]
    (merged,) = tag.merge_tags(batch)
    assert merged["answer"] == "reject"
    assert [(s["start"], s["answer"]) for s in merged["spans"]] == [
        (k, "accept" if k % 2 else "reject") for k in range(5)]


def test_merge_tags_edges(monkeypatch):
    lines = []
    monkeypatch.setattr(tag, "log", lambda *args: lines.append(args))
    assert tag.merge_tags([]) == []
    assert lines == [("MODEL: Merging tag spans of 0 examples",), ("MODEL: Using 0 examples (without 'ignore')",)]
    lines.clear()
    with pytest.raises(TypeError):
        tag.merge_tags(x for x in [{"text": "A"}])
    assert lines == []
    with pytest.raises(KeyError):
        tag.merge_tags([{"answer": "accept", "spans": []}])
    assert len(lines) == 2
    assert tag.merge_tags(examples=[{"text": "A"}])[0]["text"] == "A"


# ---------------------------------------------------------------------------
# merge_tag_annotations

DOC_WORDS = ["a", "bbbb", "cccc"]  # extents (0, 1), (2, 6), (7, 11)


def gold_tags(span_tuples, words=DOC_WORDS):
    (example,) = tag.merge_tag_annotations(Doc(NLP.vocab, words=words), span_tuples)
    return [t.tag_ for t in example.reference]


@pytest.mark.parametrize("span_tuples, expected", [
    ([], [MISSING] * 3),
    ([("accept", [(2, 6, "L")])], [MISSING, "L", MISSING]),
    ([("reject", [(2, 6, "L")]), ("accept", [(2, 6, "M")])], [MISSING, "M", MISSING]),
    ([("accept", [(2, 6, "M")]), ("reject", [(2, 6, "L")])], [MISSING, "M", MISSING]),
    ([("reject", [(2, 6, "L")]), ("reject", [(2, 6, "M")])], [MISSING, "!L", MISSING]),
    ([("accept", [(2, 6, "L")]), ("accept", [(2, 6, "M")])], [MISSING, "M", MISSING]),
    ([("accept", [(0, 1, "L"), (7, 11, "N")]), ("reject", [(2, 6, "M")])], ["L", "!M", "N"]),
    ([("ignore", [(2, 6, "L")]), (None, [(0, 1, "L")])], [MISSING] * 3),
])
def test_gold_tags_from_answers(span_tuples, expected):
    before = copy.deepcopy(span_tuples)
    assert gold_tags(span_tuples) == expected
    assert span_tuples == before


def test_gold_tags_use_the_negative_form_of_the_module(monkeypatch):
    monkeypatch.setattr(tag, "pos_to_neg_label", lambda label: "not-" + label)
    assert gold_tags([("reject", [(0, 1, "L")])]) == ["not-L", MISSING, MISSING]


def test_gold_tags_of_an_empty_document():
    examples = tag.merge_tag_annotations(doc=Doc(NLP.vocab, words=[]), span_tuples=[])
    assert len(examples) == 1 and len(examples[0].reference) == 0


@pytest.mark.parametrize("span_tuples, error", [
    ([("accept", [(2, 7, "L")])], KeyError),  # with the trailing space
    ([("accept", [(2, 5, "L")])], KeyError),  # part of a token
    ([("reject", [(0, 6, "L")])], KeyError),  # two tokens
    ([("ignore", [(1, 2, "L")])], KeyError),  # whatever the answer
    ([("accept", [(2, 6)])], ValueError),
    ([("accept",)], ValueError),
])
def test_spans_that_are_not_one_token(span_tuples, error):
    with pytest.raises(error) as err:
        gold_tags(span_tuples)
    if error is KeyError:
        assert err.value.args == (span_tuples[0][1][0][:2],)


# ---------------------------------------------------------------------------
# update


def recording_update(calls):
    def _update(tokens_by_text, spans_by_text, losses):
        calls.append((tokens_by_text, spans_by_text))
        losses.update({"tagger": 0.25, "parser": 9.0})
    return _update


def test_update_groups_answers_by_text():
    calls = []
    m = Tagger(NLP)
    m._update = recording_update(calls)
    first = answer("The cat sat", 1, "NOUN", "accept")
    later = dict(answer("The cat sat", 0, "DET", "reject"), tokens=[{"text": "The", "start": 0, "end": 3}])
    other = answer("A dog", 1, "NOUN", "accept")
    ignored = {"answer": "ignore"}
    assert m.update(iter([first, ignored, other, later])) == 0.25
    ((tokens_by_text, spans_by_text),) = calls
    assert list(tokens_by_text) == list(spans_by_text) == ["The cat sat", "A dog"]
    assert tokens_by_text["The cat sat"] == [("The", 0, 3, True)]  # the later answer's, "ws" missing
    assert tokens_by_text["A dog"] == [("A", 0, 1, True), ("dog", 2, 5, False)]
    assert spans_by_text["The cat sat"] == [("accept", [(4, 7, "NOUN")]), ("reject", [(0, 3, "DET")])]
    m.name = "other"
    assert m.update([first]) == 0.0


@pytest.mark.parametrize("batch", [[], [{"answer": "ignore"}], [{"answer": "ignore", "text": 1}] * 2])
def test_update_with_nothing_to_learn(batch):
    calls = []
    m = Tagger(None)
    m._update = recording_update(calls)
    result = m.update(batch)
    assert result == 0.0 and type(result) is float and calls == []


def drop(key, inner=None):
    def bad(eg):
        eg = copy.deepcopy(eg)
        del (eg[inner][0] if inner else eg)[key]
        return eg
    return bad


@pytest.mark.parametrize("spoil", [
    drop("answer"), drop("text"), drop("tokens"), drop("spans"),
    drop("text", "tokens"), drop("start", "tokens"), drop("end", "tokens"),
    drop("start", "spans"), drop("end", "spans"), drop("label", "spans"),
])
def test_update_key_errors_come_before_training(spoil):
    calls = []
    m = Tagger(NLP)
    m._update = recording_update(calls)
    good = answer("The cat sat", 1, "NOUN", "accept")
    with pytest.raises(KeyError):
        m.update([good, spoil(good)])
    assert calls == []


def test_update_makes_one_example_per_text(monkeypatch, tagger_nlp):
    seen = []
    real = tag.merge_tag_annotations

    def merge(doc, span_tuples):
        seen.append(([(t.text, t.whitespace_) for t in doc], span_tuples))
        return real(doc, span_tuples)

    monkeypatch.setattr(tag, "merge_tag_annotations", merge)
    m = Tagger(util.copy_nlp(tagger_nlp))
    m.update([answer("The cat sat", 1, "NOUN", "accept"), answer("A dog", 0, "DET", "accept"),
              answer("The cat sat", 2, "NOUN", "reject")])
    assert seen == [
        ([("The", " "), ("cat", " "), ("sat", "")], [("accept", [(4, 7, "NOUN")]), ("reject", [(8, 11, "NOUN")])]),
        ([("A", " "), ("dog", "")], [("accept", [(0, 1, "DET")])]),
    ]


def weights(nlp):
    return nlp.to_bytes(exclude=["vocab"])


def test_update_trains_the_pipeline_and_returns_the_tagger_loss(shared_tok2vec_nlp):
    nlp = util.copy_nlp(shared_tok2vec_nlp)
    m = Tagger(nlp)
    before = weights(nlp)
    batch = [answer("The old cat sat.", 1, "ADJ", "accept"), answer("The old cat sat.", 2, "VERB", "reject")]
    loss = m.update(batch)
    assert type(loss) is float and loss > 0
    assert weights(nlp) != before
    losses = {}
    tokens = {"A dog": [("A", 0, 1, True), ("dog", 2, 5, False)]}
    m._update(tokens, {"A dog": [("accept", [(2, 5, "NOUN")])]}, losses)
    assert set(losses) >= {"tok2vec", "tagger", "parser"}


BAD_ANSWERS = [
    (lambda eg: dict(eg, spans=[dict(eg["spans"][0], end=eg["spans"][0]["end"] + 1)]), KeyError),
    (lambda eg: dict(eg, spans=[dict(eg["spans"][0], label="XX")]), ValueError),
    (lambda eg: dict(eg, answer="reject", spans=[dict(eg["spans"][0], label="XX")]), ValueError),
    (lambda eg: dict(eg, spans=[dict(eg["spans"][0], label=5)]), TypeError),
    (lambda eg: dict(eg, tokens=[dict(t, text=1) for t in eg["tokens"]]), ValueError),
    (lambda eg: dict(eg, tokens=[dict(t, text="") for t in eg["tokens"]]), ValueError),
    (lambda eg: dict(eg, tokens=eg["tokens"][:1]), KeyError),
]


@pytest.mark.parametrize("spoil, error", BAD_ANSWERS, ids=[
    "span-with-space", "unknown-accepted-tag", "unknown-rejected-tag", "tag-not-str", "word-not-str", "empty-word",
    "span-past-tokens"])
def test_a_bad_answer_fails_its_update_and_changes_nothing(shared_tok2vec_nlp, spoil, error):
    nlp = util.copy_nlp(shared_tok2vec_nlp)
    m = Tagger(nlp)
    good = answer("The old cat sat.", 1, "ADJ", "accept")
    m.update([good])
    before, steps = weights(nlp), dict(m.optimizer.nr_update)
    with pytest.raises(error):
        m.update([good, spoil(good)])
    assert weights(nlp) == before and dict(m.optimizer.nr_update) == steps
    assert m.update([good]) > 0 and weights(nlp) != before


def test_answers_other_than_accept_and_reject_may_name_any_label(tagger_nlp):
    m = Tagger(util.copy_nlp(tagger_nlp))
    assert m.update([answer("The cat", 1, "XX", "maybe"), answer("The cat", 1, "NOUN", "accept")]) > 0


# A refusal names the text, the token and the label by a short quote: the
# text of a long answer is not repeated whole.
@pytest.mark.parametrize("spoil, says", [
    (lambda eg: dict(eg, spans=[dict(eg["spans"][0], label="XX" * 10**4)]), "has no label 'XXXX"),
    (lambda eg: dict(eg, tokens=[dict(t, text=[t["text"]] * 10**4) for t in eg["tokens"]]), "of token 0 is ['The', 'The', "),
])
def test_a_refusal_quotes_a_long_text_in_part(tagger_nlp, spoil, says):
    text = "The cat sat on the mat. " * 5000
    m = Tagger(util.copy_nlp(tagger_nlp))
    with pytest.raises(ValueError) as raised:
        m.update([spoil(answer(text, 1, "NOUN", "accept"))])
    message = str(raised.value)
    assert len(message) < 1000 and says in message and repr(text)[:100] in message
