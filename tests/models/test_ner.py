"""tessary.models.ner: module surface, beam analyses and entity suggestions."""
import math
from collections import Counter
from types import SimpleNamespace

import pytest
import spacy

from tessary import util
from tessary.models import ner

INPUT = util.INPUT_HASH_ATTR
TASK = util.TASK_HASH_ATTR
BINARY = util.BINARY_ATTR


# ---------------------------------------------------------------------------
# Stubs: beams with hand-set parses and scores


class Strings:
    """A string store: every string gets a stable integer key."""

    def __init__(self):
        self.keys = {}

    def __getitem__(self, value):
        return self.keys.setdefault(value, 1000 + len(self.keys))


STRINGS = Strings()
STUB_DOC = SimpleNamespace(vocab=SimpleNamespace(strings=STRINGS))


def sp(text, start_char, label):
    """A span as the beam's queries read it; token offsets equal char offsets."""
    return SimpleNamespace(text=text, start_char=start_char, end_char=start_char + len(text),
                           start=start_char, end=start_char + len(text),
                           label=STRINGS[label], label_=label)


def stub_beam(parses, scores, w=4):
    """A _BatchBeam holding the given parses (per document) and probabilities."""
    beam = ner._BatchBeam.__new__(ner._BatchBeam)
    beam.docs = [STUB_DOC] * len(parses)
    beam.parses = parses
    beam.scores = scores
    beam.ent_scores = []
    for doc_parses, doc_scores in zip(parses, scores):
        counter = Counter()
        for parse, prob in zip(doc_parses, doc_scores):
            for span in parse:
                counter[(span.start, span.end, span.label)] += prob
        beam.ent_scores.append(counter)
    beam.w = w
    beam.b = 0.0
    return beam


def by_key(spans):
    return [(s.text, s.start_char, s.label_) for s in spans]


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace_order_and_constants():
    names = [n for n in vars(ner) if not n.startswith("__")]
    imported = ["Iterable", "List", "Dict", "Optional", "Any", "Union", "Tuple", "random", "Counter",
                "defaultdict", "copy", "toolz", "partition_all", "Example", "Span", "Doc", "Token",
                "SetEntsDefault", "Language", "filter_spans", "Adam", "set_hashes", "INPUT_HASH_ATTR", "log",
                "copy_nlp", "NER_DEFAULT_INCORRECT_KEY", "NER_DEFAULT_BEAM_DENSITY", "BINARY_ATTR",
                "TaskType", "StreamType", "ScoredStreamType"]
    assert names[: len(imported)] == imported
    assert [n for n in names[len(imported):] if n in {"NUMERICS", "guess_batch_size", "_BatchBeam", "predict",
                                                      "ensure_sentencizer"}] == [
        "NUMERICS", "guess_batch_size", "_BatchBeam", "predict", "ensure_sentencizer"]
    assert ner.__doc__ is None
    assert type(ner.NUMERICS) is set
    assert ner.NUMERICS == {"QUANTITY", "DATE", "CARDINAL", "TIME", "MONEY", "ORDINAL", "PERCENT"}
    for name in ("predict_spans", "get_tasks", "sort_by_entity", "get_words"):
        assert not hasattr(ner, name)


def test_docstrings_and_defaults():
    assert ner._BatchBeam.__doc__ == "Manage a set of analyses for a batch of texts."
    assert ner._BatchBeam.__bases__ == (object,)
    assert ner.predict.__doc__ == (
        "predict(stream: StreamType, nlp: Language, labels: Optional[Iterable[str]], batch_size: int, "
        "beam_width: int, min_score: int) -> ScoredStreamType")
    assert ner.guess_batch_size.__doc__ == (
        "guess_batch_size(n_examples: int) -> int\nHeuristic to guess batch size: min(n_examples / 20, 16)")
    assert ner._BatchBeam.get_prob.__doc__.startswith("_BatchBeam.get_prob(self, text: Optional[str] = None")
    assert ner._BatchBeam.__init__.__defaults__ == (4, util.NER_DEFAULT_BEAM_DENSITY)


def test_beam_density_default_is_fixed_at_import(monkeypatch, ner_nlp):
    monkeypatch.setattr(ner, "NER_DEFAULT_BEAM_DENSITY", 0.5)
    beam = ner._BatchBeam(ner_nlp, ["Alice met Bob."])
    assert beam.b == util.NER_DEFAULT_BEAM_DENSITY and beam.w == 4


@pytest.mark.parametrize("n, expected", [
    (0, 4), (79, 4), (99, 4), (-30, 4), (100, 5), (199, 9), (320, 16), (339, 16), (340, 16), (1000, 16),
])
def test_guess_batch_size(n, expected):
    result = ner.guess_batch_size(n)
    assert result == expected and type(result) is int


def test_guess_batch_size_floats_and_errors():
    assert ner.guess_batch_size(150.0) == 7.0 and type(ner.guess_batch_size(150.0)) is float
    assert ner.guess_batch_size(50.0) == 4 and type(ner.guess_batch_size(50.0)) is int
    for call in (lambda: ner.guess_batch_size(n_examples=100), lambda: ner.guess_batch_size("100"),
                 lambda: ner.guess_batch_size(None), lambda: ner.ensure_sentencizer(nlp=None)):
        with pytest.raises(TypeError):
            call()


def test_ensure_sentencizer(monkeypatch):
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    nlp = spacy.blank("en")
    nlp.add_pipe("ner")
    nlp.add_pipe("parser")
    assert ner.ensure_sentencizer(nlp) is None
    assert nlp.pipe_names == ["sentencizer", "ner", "parser"]
    assert lines == [("MODEL: Added sentence boundary detector to model pipeline",
                      ["sentencizer", "ner", "parser"])]
    assert ner.ensure_sentencizer(nlp) is None and len(lines) == 1
    other = spacy.blank("en")
    other.add_pipe("ner")
    other.add_pipe("sentencizer")
    ner.ensure_sentencizer(other)
    assert other.pipe_names == ["ner", "sentencizer"] and len(lines) == 1
    with pytest.raises(AttributeError):
        ner.ensure_sentencizer(object())


# ---------------------------------------------------------------------------
# _BatchBeam queries, exact numbers on stub beams

A0, B0, A7, A0_ORG = sp("Anna", 0, "PERSON"), sp("Berlin", 10, "GPE"), sp("Anna", 20, "PERSON"), sp("Anna", 0, "ORG")


def test_get_entities_first_rank_and_identity():
    beam = stub_beam([[[A0, B0], [], [sp("Anna", 0, "PERSON"), A7, A0_ORG]]], [[0.5, 0.3, 0.2]])
    entities = beam.get_entities(0)
    assert [rank for rank, _ in entities] == [0, 0, 2, 2]
    assert by_key(span for _, span in entities) == [
        ("Anna", 0, "PERSON"), ("Berlin", 10, "GPE"), ("Anna", 20, "PERSON"), ("Anna", 0, "ORG")]
    assert entities[0][1] is A0


@pytest.mark.parametrize("kwargs, expected", [
    # one parse holds the text twice: two factors
    ({"text": "Anna", "label": "PERSON", "i": 0}, 1 - (1 - 0.5) ** 2),
    # two parses hold it once each
    ({"text": "Anna", "label": "PERSON", "i": 1}, 1 - (1 - 0.6) * (1 - 0.3)),
    # w limits the parses; w=0 or None means the attribute (4)
    ({"text": "Anna", "label": "PERSON", "i": 1, "w": 1}, 0.6),
    ({"text": "Anna", "label": "PERSON", "i": 1, "w": 0}, 1 - (1 - 0.6) * (1 - 0.3)),
    # i omitted: every document
    ({"text": "Anna", "label": "PERSON"}, 1 - (1 - 0.5) ** 2 * (1 - 0.6) * (1 - 0.3)),
    # label only, text only, neither
    ({"label": "GPE", "i": 0}, 0.5),
    ({"text": "Anna", "i": 1}, 1 - (1 - 0.6) * (1 - 0.3) * (1 - 0.1)),
    ({"i": 0}, 1 - (1 - 0.5) ** 3),
    ({"text": "Nobody", "label": "PERSON", "i": 0}, 0.0),
])
def test_get_prob_noisy_or(kwargs, expected):
    beam = stub_beam([[[A0, B0, A7]], [[A0], [], [A0], [A0_ORG]]], [[0.5], [0.6, 0.05, 0.3, 0.1]])
    assert beam.get_prob(**kwargs) == pytest.approx(expected, abs=1e-12)


def test_get_prob_by_index_and_format_parse():
    beam = stub_beam([[[A0, B0], [B0], [A0]]], [[0.5, 0.3, 0.2]])
    assert beam.get_prob_by_index(0, 0, 0) == pytest.approx(0.7)
    assert beam.get_prob_by_index(i=0, j=2, k=0) == pytest.approx(0.7)
    assert beam.get_prob_by_index(0, 1, 0) == pytest.approx(0.8)
    parse = beam.format_parse(0, 1)
    assert parse == [{"start": 10, "end": 16, "text": "Berlin", "rank": 1, "label": "GPE",
                      "score": pytest.approx(0.8)}]
    assert list(parse[0]) == ["start", "end", "text", "rank", "label", "score"]
    assert beam.format_parse(0, 0)[0]["score"] == beam.format_parse(0, 2)[0]["score"]
    assert len(beam) == 1
    zero = stub_beam([[[A0]]], [[0.0]])
    with pytest.raises(ZeroDivisionError):
        zero.get_prob_by_index(0, 0, 0)
    with pytest.raises(IndexError):
        stub_beam([], []).get_prob(text="Anna")
    with pytest.raises(IndexError):
        beam.format_parse(0, 5)


# ---------------------------------------------------------------------------
# _BatchBeam construction on a stub pipeline


class StubNER:
    def __init__(self, beam_parses):
        self.beam_parses = beam_parses
        self.calls = []
        self.moves = SimpleNamespace(get_beam_parses=lambda beam: self.beam_parses[beam])

    def beam_parse(self, docs, beam_width, beam_density):
        self.calls.append((len(docs), beam_width, beam_density))
        return list(range(len(docs)))


class StubNLP:
    """Runs a blank English tokenizer; the "ner" component returns set beams."""

    def __init__(self, beam_parses, pipe_names=("tok2vec", "ner", "after")):
        self.blank = spacy.blank("en")
        self.ner = StubNER(beam_parses)
        self.pipe_names = list(pipe_names)
        self.pipe_calls = []

    def pipe(self, texts, **kwargs):
        self.pipe_calls.append(kwargs)
        return (self.blank.make_doc(t) for t in texts)

    def get_pipe(self, name):
        if name not in self.pipe_names:
            raise KeyError(name)
        return self.ner


def test_construction_from_beam_parses():
    nlp = StubNLP([
        [(0.6, [(0, 1, "PERSON"), (2, 3, "GPE")]), (0.3, [(0, 1, "PERSON"), (3, -1, "ORG")]), (0.1, [(1, -1, "X")])],
        [(1.0, [])],
    ])
    beam = ner._BatchBeam(nlp, ["Anna in Berlin today", "Hi"], w=8, b=0.25)
    assert list(vars(beam)) == ["docs", "parses", "scores", "ent_scores", "w", "b"]
    assert (beam.w, beam.b, len(beam)) == (8, 0.25, 2)
    assert nlp.ner.calls == [(2, 8, 0.25)]
    # the entity component and the ones after it do not run before the beam
    assert nlp.pipe_calls == [{"disable": ["ner", "after"]}]
    assert beam.scores == [[0.6, 0.3, 0.1], [1.0]]
    assert [[[(s.text, s.start, s.end, s.label_) for s in p] for p in d] for d in beam.parses] == [
        [[("Anna", 0, 1, "PERSON"), ("Berlin", 2, 3, "GPE")], [("Anna", 0, 1, "PERSON")], []], [[]]]
    person = beam.docs[0].vocab.strings["PERSON"]
    assert beam.ent_scores[0] == {(0, 1, person): pytest.approx(0.9),
                                  (2, 3, beam.docs[0].vocab.strings["GPE"]): 0.6}
    assert beam.get_prob_by_index(0, 2 - 1, 0) == pytest.approx(0.9)
    assert beam.get_prob(text="Anna", label="PERSON", i=0) == pytest.approx(1 - 0.4 * 0.7)


@pytest.mark.parametrize("beam_parses, error", [
    ([[(0.5,)]], ValueError),
    ([[(0.5, [(0, 1)])]], ValueError),
    ([[(0.5, [(0, 1, "A", 3)])]], ValueError),
    ([[5]], TypeError),
])
def test_construction_unpacking_errors(beam_parses, error):
    with pytest.raises(error):
        ner._BatchBeam(StubNLP(beam_parses), ["Anna"])


def test_construction_without_ner_or_texts():
    with pytest.raises(KeyError):
        ner._BatchBeam(StubNLP([], pipe_names=["tok2vec"]), ["Anna"])
    nlp = StubNLP([])
    beam = ner._BatchBeam(nlp, [])
    assert len(beam) == 0 and beam.parses == [] and nlp.ner.calls == []
    for bad in (None, 5):
        with pytest.raises((AttributeError, TypeError)):
            ner._BatchBeam(bad, ["x"])


# ---------------------------------------------------------------------------
# predict on a stub beam


class FakeBeam:
    """Stands in for _BatchBeam: entities and probabilities set per text."""

    entities = {}
    probs = {}
    made = []

    def __init__(self, nlp, texts, w=4, b=0.0):
        self.texts = list(texts)
        FakeBeam.made.append((self.texts, w, b))

    def get_entities(self, i):
        return [(rank, SimpleNamespace(text=t, start_char=s, end_char=s + len(t), label_=l))
                for rank, (t, s, l) in self.entities.get(self.texts[i], [])]

    def get_prob(self, text=None, label=None, i=None, w=None):
        return self.probs.get((text, label), 0.5)


@pytest.fixture
def fake_beam(monkeypatch):
    FakeBeam.entities, FakeBeam.probs, FakeBeam.made = {}, {}, []
    monkeypatch.setattr(ner, "_BatchBeam", FakeBeam)
    return FakeBeam


NLP_META = SimpleNamespace(meta={"lang": "en", "name": "tiny"})


def run(stream, labels=None, batch_size=64, min_score=0.001, nlp=NLP_META):
    return list(ner.predict(stream, nlp, labels, batch_size, 16, min_score))


def test_predict_sort_order_with_tasks_without_spans(fake_beam):
    def task(name, score=None):
        spans = [] if score is None else [{"start": 0, "end": 1, "text": name[0], "label": "X", "score": score}]
        return {"text": name, INPUT: 1, "spans": spans, "id": name}
    stream = [task("A1", 0.5), task("B1", 0.75), task("E1"), task("A2", 0.7), task("C1", 0.5), task("E2"),
              task("B2", 0.75), task("A3", 0.8), task("E3"), task("E4")]
    pairs = run(stream)
    assert [t["id"] for _, t in pairs] == ["A1", "A2", "A3", "E1", "E2", "B1", "B2", "C1", "E3", "E4"]
    assert [s for s, _ in pairs] == [0.5, 0.7, 0.8, 1.0, 1.0, 0.75, 0.75, 0.5, 1.0, 1.0]
    assert fake_beam.made[0][1:] == (16, util.NER_DEFAULT_BEAM_DENSITY)


def test_predict_equal_sums_keep_first_appearance(fake_beam):
    stream = [{"text": t, INPUT: 1, "spans": [{"start": 0, "end": 1, "label": "X", "score": 0.5}]}
              for t in ("b", "a", "b", "a")]
    assert [t["spans"][0]["text"] for _, t in run(stream)] == ["b", "b", "a", "a"]


def test_predict_log_lines_for_70_records(fake_beam, monkeypatch):
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    gen = ner.predict(({"text": f"t{i}", INPUT: i} for i in range(70)), NLP_META, None, 64, 16, 0.001)
    assert lines == []  # nothing runs before the first pull
    assert len(list(gen)) == 70
    predicting = ("MODEL: Predicting spans for batch (batch size 64)",)
    sorting = ("MODEL: Sorting batch by entity type (batch size 32)",)
    # partition_all reads one batch ahead, so the second beam is built before
    # the second sort
    assert lines == [predicting, sorting, predicting, sorting, sorting]
    assert [len(texts) for texts, _, _ in fake_beam.made] == [64, 6]


def test_predict_min_score_boundary_and_labels(fake_beam):
    fake_beam.entities = {"x": [(0, ("Anna", 0, "PERSON")), (0, ("Bob", 5, "ORG")), (1, ("Cy", 9, "GPE"))]}
    fake_beam.probs = {("Anna", "PERSON"): 0.001, ("Bob", "ORG"): 0.0011, ("Cy", "GPE"): 0.9}
    texts = [t["spans"][0]["text"] for _, t in run([{"text": "x", INPUT: 7}])]
    assert sorted(texts) == ["Bob", "Cy"]
    kept = run([{"text": "x", INPUT: 7}, {"text": "y", INPUT: 8}], labels=["ORG"])
    assert [t["spans"][0]["text"] if t["spans"] else None for _, t in kept] == [None, "Bob"]


def test_predict_candidate_spans_copies_and_hashes(fake_beam):
    fake_beam.entities = {"Anna and Bob": [(0, ("Anna", 0, "PERSON")), (2, ("Bob", 9, "PERSON"))],
                          "Cy": [(1, ("Cy", 0, "GPE"))]}
    fake_beam.probs = {("Anna", "PERSON"): 0.8, ("Bob", "PERSON"): 0.6, ("Cy", "GPE"): 0.4}
    two = util.set_hashes({"text": "Anna and Bob", "spans": [], "meta": {"score": 0.3}})
    one = util.set_hashes({"text": "Cy"})
    none = util.set_hashes({"text": "Nothing"})
    preset = util.set_hashes({"text": "Dee", "spans": [{"start": 0, "end": 3, "label": "PERSON"}]})
    hashes = {id(t): (t[INPUT], t[TASK]) for t in (two, one, none, preset)}
    pairs = {(t["spans"][0]["text"] if t["spans"] else t["text"]): (s, t)
             for s, t in run([two, one, none, preset], nlp=SimpleNamespace(meta={"lang": "en"}))}

    anna_score, anna = pairs["Anna"]
    assert list(anna["spans"][0]) == ["start", "end", "text", "rank", "label", "score", "source", "input_hash"]
    assert anna["spans"][0] == {"start": 0, "end": 4, "text": "Anna", "rank": 0, "label": "PERSON", "score": 0.8,
                                "source": "?", "input_hash": hashes[id(two)][0]}
    # split tasks: the very span dict appended to the input record's own list
    assert anna["spans"][0] is two["spans"][0] and pairs["Bob"][1]["spans"][0] is two["spans"][1]
    assert (anna_score, anna["meta"], anna[BINARY]) == (0.8, {"score": 0.8}, True)
    assert two["meta"] == {"score": 0.3} and BINARY not in two
    assert anna[TASK] != pairs["Bob"][1][TASK] != hashes[id(two)][1]
    # a record that gained its one span asks a new question: new task hash
    cy_score, cy = pairs["Cy"]
    assert (cy_score, cy[BINARY], len(cy["spans"])) == (0.4, True, 1)
    assert cy[TASK] != hashes[id(one)][1] and "spans" not in one
    # records that come through unchanged keep their hashes
    empty_score, empty = pairs["Nothing"]
    assert (empty_score, empty["spans"], empty[BINARY], empty["meta"]) == (1.0, [], False, {"score": 1.0})
    assert (empty[INPUT], empty[TASK]) == hashes[id(none)] and "spans" not in none
    dee_score, dee = pairs["Dee"]
    assert (dee_score, dee[TASK]) == (1.0, hashes[id(preset)][1])
    assert preset["spans"][0]["score"] == 1.0  # written into the caller's span dict


def test_predict_existing_meta_score_and_missing_span_text(fake_beam):
    one = {"text": "Anna", INPUT: 1, "meta": {"score": 0.25}, "spans": [{"start": 0, "end": 2, "label": "X"}]}
    two = {"text": "Bo Cy", INPUT: 2, "meta": {"score": 0.25},
           "spans": [{"start": 0, "end": 2, "label": "X", "score": 0.9}, {"start": 3, "end": 5, "label": "X"}]}
    pairs = run([one, two])
    tasks = {t["spans"][0]["text"]: (s, t) for s, t in pairs}
    assert {text: s for text, (s, _) in tasks.items()} == {"An": 0.25, "Bo": 0.9, "Cy": 1.0}
    assert tasks["An"][1]["meta"] is one["meta"]  # a one-span task shares the caller's meta
    assert two["meta"] == {"score": 0.25}
    assert one["spans"][0]["text"] == "An"  # the first span got its text, in the caller's dict


@pytest.mark.parametrize("record, labels", [
    ({INPUT: 1}, None),                 # no text
    ({"text": "Anna"}, None),           # a candidate, but no input hash
    ({"text": "x", INPUT: 1, "spans": [{"start": 0, "end": 1}]}, ["X"]),  # first span without label
])
def test_predict_key_errors_end_the_stream(fake_beam, record, labels):
    fake_beam.entities = {"Anna": [(0, ("Anna", 0, "PERSON"))]}
    gen = ner.predict([{"text": "ok", INPUT: 0}, record], NLP_META, labels, 64, 16, 0.001)
    with pytest.raises(KeyError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("stream, nlp", [(None, NLP_META), ([{"text": "x", INPUT: 1}], None),
                                         ([5], NLP_META), (["text"], NLP_META)])
def test_predict_bad_input_raises(fake_beam, stream, nlp):
    with pytest.raises((TypeError, AttributeError, KeyError)):
        list(ner.predict(stream, nlp, None, 64, 16, 0.001))
    with pytest.raises(TypeError):
        ner.predict([], NLP_META, None, 64, 16)


# ---------------------------------------------------------------------------
# A real entity pipeline


TEXTS = ["Alice visited Berlin with Bob.", "Heidi works at Google in Paris.", "", "   ",
         "Nothing happened here.", "Carol and Dave flew to Madrid for Microsoft."]


def test_beam_on_real_pipeline(ner_nlp):
    beam = ner._BatchBeam(ner_nlp, TEXTS, w=16)
    assert len(beam) == len(TEXTS) == len(beam.parses) == len(beam.scores) == len(beam.ent_scores)
    # the greedy pass did not run first, so the beam offers alternatives
    assert not any(doc.has_annotation("ENT_IOB") for doc in beam.docs if len(doc))
    assert max(len(set(map(tuple, map(by_key, parses)))) for parses in beam.parses) > 1
    for i, (doc, parses, scores) in enumerate(zip(beam.docs, beam.parses, beam.scores)):
        assert len(parses) == len(scores) and math.isclose(sum(scores), 1.0, abs_tol=1e-6)
        strings = doc.vocab.strings
        for parse in parses:
            for span in parse:
                assert (span.start, span.end, span.label) in beam.ent_scores[i]
        # the queries agree with a direct reading of the parses
        seen, expected = set(), []
        for rank, parse in enumerate(parses):
            for span in parse:
                if (key := (span.text, span.start_char, span.label_)) not in seen:
                    seen.add(key)
                    expected.append((rank, key))
        entities = beam.get_entities(i)
        assert [(rank, (s.text, s.start_char, s.label_)) for rank, s in entities] == expected
        for _, span in entities:
            for w in (None, 2):
                not_prob = 1.0
                for prob, parse in zip(scores[: w or 16], parses[: w or 16]):
                    for other in parse:
                        if strings[other.text] == strings[span.text] and other.label == span.label:
                            not_prob *= 1.0 - prob
                assert beam.get_prob(text=span.text, label=span.label_, i=i, w=w) == 1.0 - not_prob
    assert beam.parses[2] == [[]] and beam.parses[3] == [[]]


def test_predict_on_real_pipeline(ner_nlp):
    stream = [util.set_hashes({"text": t}) for t in TEXTS * 3]
    pairs = list(ner.predict(stream, ner_nlp, None, 4, 8, 0.001))
    assert pairs and all(isinstance(p, tuple) and len(p) == 2 for p in pairs)
    texts_with_spans = set()
    for score, task in pairs:
        assert 0.001 < score <= 1.0 and score == task["meta"]["score"]
        if task["spans"]:
            (span,) = task["spans"]
            assert list(span) == ["start", "end", "text", "rank", "label", "score", "source", "input_hash"]
            assert task["text"][span["start"]:span["end"]] == span["text"]
            assert span["source"] == "en_pipeline" and task[BINARY] is True
            texts_with_spans.add(task["text"])
        else:
            assert task[BINARY] is False
    assert "Alice visited Berlin with Bob." in texts_with_spans
    assert {t["text"] for _, t in pairs} >= {"", "   "}
