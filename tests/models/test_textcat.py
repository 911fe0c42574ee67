"""tessary.models.textcat: set-up of the classifier, scored questions per label,
and training from answers with replay."""
import copy
import random
import sys
import types

import numpy
import pytest
import spacy

from tessary import util
from tessary.models import textcat

INPUT = util.INPUT_HASH_ATTR
TASK = util.TASK_HASH_ATTR
LABELS = ["SPORT", "FOOD", "TECH"]


@pytest.fixture
def fresh():
    """An independent copy of a session pipeline, for tests that change it."""
    return util.copy_nlp


def weights(nlp, name):
    return nlp.get_pipe(name).to_bytes(exclude=["vocab"])


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace_and_load():
    names = [name for name in vars(textcat) if not name.startswith("__")]
    assert names == ["Iterable", "List", "Dict", "copy", "random", "partial", "Language", "Adam", "Example",
                     "convert_options_to_cats", "StreamType", "ScoredStreamType", "TaskType", "set_hashes",
                     "INPUT_HASH_ATTR", "TASK_HASH_ATTR", "create_examples", "infer_exclusive", "add_text_classifier", "predict", "TextClassifier"]
    assert "tessary.components.preprocess" in sys.modules
    assert textcat.random is random
    cls = textcat.TextClassifier
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__") or n in ("__init__", "__call__")] == [
        "__init__", "__call__", "update", "_update"]


@pytest.mark.parametrize("func,first_line,defaults", [
    (textcat.create_examples, "create_examples(nlp: Language, labels: Iterable[str]) -> List[Example]", None),
    (textcat.infer_exclusive, "infer_exclusive(nlp: Language, pipe_name: str, default_value: bool = True) -> bool",
     (True,)),
    (textcat.add_text_classifier, "add_text_classifier(nlp: Language, labels: Iterable[str], exclusive_classes: "
     "bool = False, sbd_name: str = 'sentencizer', **kwargs) -> str", (False, "sentencizer")),
    (textcat.predict, "predict(stream: StreamType, nlp: Language, labels: Iterable[str], batch_size: int) -> "
     "ScoredStreamType", None),
    (textcat.TextClassifier.__init__, "TextClassifier.__init__(self, nlp: Language, labels: Iterable[str], "
     "pipe_name: str) -> None", None),
    (textcat.TextClassifier.__call__, "TextClassifier.__call__(self, stream: StreamType, batch_size: int = 32) -> "
     "ScoredStreamType", (32,)),
    (textcat.TextClassifier.update, "TextClassifier.update(self, examples: Iterable[TaskType], revise: bool = False, "
     "drop: float = 0.0) -> float", (False, 0.0)),
    (textcat.TextClassifier._update, "TextClassifier._update(self, texts: Iterable[str], cats_dicts: "
     "Iterable[Dict[str, float]], losses: Dict[str, float], drop: float = 0.0) -> None", (0.0,)),
])
def test_signatures(func, first_line, defaults):
    assert func.__doc__.splitlines()[0] == first_line
    assert func.__defaults__ == defaults


def test_infer_exclusive_docstring():
    assert textcat.infer_exclusive.__doc__.split("\n\n", 1)[1] == (
        "Infer whether categories are mutually exclusive based on the component.")


# ---------------------------------------------------------------------------
# create_examples / infer_exclusive


@pytest.mark.parametrize("labels,cats", [
    (["A", "B", "A"], {"A": 0.0, "B": 0.0}),
    (iter(["B", "A"]), {"B": 0.0, "A": 0.0}),
    ([], {}),
])
def test_create_examples(textcat_nlp, labels, cats):
    examples = textcat.create_examples(textcat_nlp, labels)
    assert type(examples) is list and len(examples) == 1
    ref = examples[0].reference
    assert ref.text == "This is an example document to support shape inference."
    assert ref.cats == cats and list(ref.cats) == list(cats)


def test_infer_exclusive(textcat_nlp, multilabel_nlp):
    assert textcat.infer_exclusive(textcat_nlp, "textcat") is True
    # the default configuration keeps the flag in a nested section only
    assert textcat.infer_exclusive(textcat_nlp, "textcat", default_value="fallback") == "fallback"
    assert textcat.infer_exclusive(multilabel_nlp, "textcat_multilabel", True) is False

    nlp = spacy.blank("en")
    bow = {"@architectures": "spacy.TextCatBOW.v3", "exclusive_classes": False, "ngram_size": 1,
           "no_output_layer": False}
    nlp.add_pipe("textcat", name="cats", config={"model": bow})
    assert textcat.infer_exclusive(nlp, "cats", True) is False


def test_infer_exclusive_needs_an_enabled_component(textcat_nlp):
    nlp = spacy.blank("en")
    nlp.add_pipe("sentencizer")
    nlp.add_pipe("textcat")
    nlp.disable_pipe("textcat")
    for name in ("textcat", "missing"):
        with pytest.raises(ValueError) as err:
            textcat.infer_exclusive(nlp, name)
        assert str(err.value) == (f"Can't infer exclusive vs. non-exclusive categories from '{name}': "
                                  "not in the pipeline. Available: ['sentencizer']")


# ---------------------------------------------------------------------------
# add_text_classifier


def sentence_pipeline(component):
    nlp = spacy.blank("en")
    if component:
        nlp.add_pipe(component)
    return nlp


@pytest.mark.parametrize("existing,exclusive,names", [
    (None, False, ["sentencizer", "textcat_multilabel"]),
    (None, True, ["sentencizer", "textcat"]),
    (None, None, ["sentencizer", "textcat_multilabel"]),
    ("parser", False, ["parser", "textcat_multilabel"]),
    ("sentencizer", True, ["sentencizer", "textcat"]),
])
def test_add_text_classifier_to_a_pipeline(existing, exclusive, names):
    nlp = sentence_pipeline(existing)
    labels = ["SPORT", "FOOD"]
    name = textcat.add_text_classifier(nlp, labels, exclusive_classes=exclusive, anything="ignored")
    assert name == names[-1] and nlp.pipe_names == names
    assert labels == ["SPORT", "FOOD"]
    assert set(nlp.get_pipe(name).labels) == {"SPORT", "FOOD"}
    assert set(nlp.get_pipe(name)(nlp.make_doc("A short text.")).cats) == {"SPORT", "FOOD"}


def test_add_text_classifier_keeps_the_other_kind(multilabel_nlp, fresh):
    nlp = fresh(multilabel_nlp)
    before = weights(nlp, "textcat_multilabel")
    assert textcat.add_text_classifier(nlp, ["A", "B"], True, "sentencizer") == "textcat"
    assert nlp.pipe_names == ["textcat_multilabel", "sentencizer", "textcat"]
    assert weights(nlp, "textcat_multilabel") == before


@pytest.mark.parametrize("labels,extended", [
    (["TECH", "SPORT", "FOOD"], ["TECH", "SPORT", "FOOD"]),
    (["FOOD", "FOOD", "SPORT", "TECH"], ["FOOD", "FOOD", "SPORT", "TECH"]),
    # labels the classifier knows: the list gains the others, the classifier stays
    (["SPORT"], ["SPORT", "FOOD", "TECH"]),
    (["TECH", "TECH"], ["TECH", "TECH", "SPORT", "FOOD"]),
    ([], ["SPORT", "FOOD", "TECH"]),
])
def test_add_text_classifier_keeps_a_classifier_that_knows_every_label(multilabel_nlp, fresh, labels, extended):
    nlp = fresh(multilabel_nlp)
    component = nlp.get_pipe("textcat_multilabel")
    before, scores = weights(nlp, "textcat_multilabel"), nlp("The striker ate soup.").cats
    given = list(labels)
    for _ in range(2):
        assert textcat.add_text_classifier(nlp, given) == "textcat_multilabel"
    assert given == extended
    assert nlp.get_pipe("textcat_multilabel") is component
    assert weights(nlp, "textcat_multilabel") == before
    assert nlp("The striker ate soup.").cats == scores


def test_add_text_classifier_rebuilds_for_new_labels_once(multilabel_nlp, fresh, monkeypatch):
    nlp = fresh(multilabel_nlp)
    old = nlp.get_pipe("textcat_multilabel")
    made = []
    real = textcat.create_examples
    monkeypatch.setattr(textcat, "create_examples", lambda *a: made.append(real(*a)) or made[-1])
    labels = ["ART", "SPORT"]
    assert textcat.add_text_classifier(nlp, labels) == "textcat_multilabel"
    # only the labels the list lacked, in the component's order
    assert labels == ["ART", "SPORT", "FOOD", "TECH"]
    new = nlp.get_pipe("textcat_multilabel")
    assert new is not old and nlp.pipe_names == ["textcat_multilabel", "sentencizer"]
    assert set(new.labels) == {"ART", "SPORT", "FOOD", "TECH"}
    assert made and made[0][0].reference.cats == {"ART": 0.0, "SPORT": 0.0, "FOOD": 0.0, "TECH": 0.0}
    # the same call again finds the classifier as it left it
    trained = weights(nlp, "textcat_multilabel")
    textcat.add_text_classifier(nlp, labels)
    assert labels == ["ART", "SPORT", "FOOD", "TECH"]
    assert nlp.get_pipe("textcat_multilabel") is new and weights(nlp, "textcat_multilabel") == trained


def test_add_text_classifier_errors_reach_the_caller():
    nlp = spacy.blank("en")
    with pytest.raises(ValueError):
        textcat.add_text_classifier(nlp, ["A"], sbd_name="no_such_factory")
    assert nlp.pipe_names == []


@pytest.mark.parametrize("trained,labels,exclusive,error", [
    (None, ["A"], True, "E867"),  # an exclusive classifier needs two labels
    (None, ["A", None], False, "E187"),  # labels are strings
    ("textcat", ["SPORT", 3], True, "E187"),
    ("textcat_multilabel", ["ART", None], False, "E187"),
])
def test_a_failed_set_up_leaves_the_pipeline_usable(request, fresh, trained, labels, exclusive, error):
    nlp = fresh(request.getfixturevalue("textcat_nlp" if trained == "textcat" else "multilabel_nlp")) if trained \
        else spacy.blank("en")
    components, scores, config = list(nlp.pipeline), nlp("The striker ate soup.").cats, nlp.config["components"]
    saved = weights(nlp, trained) if trained else None
    with pytest.raises(ValueError, match=error):
        textcat.add_text_classifier(nlp, labels, exclusive_classes=exclusive)
    # the sentence boundaries added first stay; the classifier is the one there was, or none
    assert nlp.pipeline == components + [("sentencizer", nlp.get_pipe("sentencizer"))]
    assert nlp("The striker ate soup.").cats == scores
    if trained:
        assert weights(nlp, trained) == saved and nlp.get_pipe(trained).name == trained
        assert nlp.config["components"][trained] == config[trained]


# ---------------------------------------------------------------------------
# predict


def records():
    return [
        util.set_hashes({"text": "The striker scored in the match.", "meta": {"source": "feed", "score": -1}}),
        {"text": "Fresh basil soup for dinner.", "spans": [{"start": 0, "end": 5}], "label": "OLD", "answer": "x"},
    ]


def test_predict_one_question_per_record_and_label(textcat_nlp):
    source = records()
    original = copy.deepcopy(source)
    pairs = list(textcat.predict(iter(source), textcat_nlp, ["FOOD", "SPORT"], 1))
    assert source == original
    assert [(t["text"][:5], t["label"]) for _, t in pairs] == [
        ("The s", "FOOD"), ("The s", "SPORT"), ("Fresh", "FOOD"), ("Fresh", "SPORT")]
    docs = list(textcat_nlp.pipe([r["text"] for r in source]))
    for i, (score, task) in enumerate(pairs):
        doc = docs[i // 2]
        assert score == task["score"] == task["priority"] == task["meta"]["score"] == doc.cats[task["label"]]
        assert task["spans"] == [] and task["text"] == doc.text
    first, second = pairs[0][1], pairs[2][1]
    assert first["meta"] == {"source": "feed", "score": pairs[0][0]}
    assert second["meta"] == {"score": pairs[2][0]} and second["answer"] == "x"
    assert list(first)[:2] == ["text", "meta"] and list(second)[:7] == [
        "text", "spans", "label", "answer", "score", "priority", "meta"]
    # every task is a copy of its own
    assert len({id(t) for _, t in pairs}) == 4 and pairs[0][1]["meta"] is not pairs[1][1]["meta"]


TEXT = "The striker scored in the match."


@pytest.mark.parametrize("record", [
    {"text": TEXT},
    util.set_hashes({"text": TEXT}),
    # hashes of the record's own making (another tool's, an older rule's)
    {INPUT: 42, "text": TEXT},
    {TASK: 7, "text": TEXT, INPUT: "mine", "meta": {}},
])
def test_predict_keeps_the_input_hash_and_hashes_each_question(textcat_nlp, record):
    pairs = list(textcat.predict([record], textcat_nlp, LABELS, 32))
    tasks = [t for _, t in pairs]
    assert len({t[TASK] for t in tasks}) == 3 and record.get(TASK) not in {t[TASK] for t in tasks}
    for task in tasks:
        assert task[INPUT] == record.get(INPUT, util.set_hashes({"text": TEXT})[INPUT])
        assert task[TASK] == util.set_hashes({k: v for k, v in task.items() if k != TASK})[TASK]
        assert list(task)[:len(record)] == list(record)


def test_predict_is_lazy_and_fails_where_the_record_is_reached(textcat_nlp, monkeypatch):
    pulled = []

    def stream():
        for record in [{"text": "One."}, {"text": "Two."}, {"no_text": 1}]:
            pulled.append(record)
            yield record

    gen = textcat.predict(stream(), textcat_nlp, LABELS, 1)
    assert pulled == []
    assert [t["label"] for _, t in (next(gen), next(gen), next(gen))] == LABELS
    rest = []
    with pytest.raises(KeyError, match="text"):
        for pair in gen:
            rest.append(pair)
    assert len(rest) == 3 and list(gen) == []


@pytest.mark.parametrize("labels,stream,error,yielded", [
    (["SPORT", "POLITICS", "FOOD"], [{"text": "A text."}], KeyError, 1),
    (LABELS, [{"text": "A text.", "meta": ["not", "a", "dict"]}], TypeError, 0),
    (LABELS, [{"text": "A text.", "meta": None}], TypeError, 0),
    (LABELS, [{"text": 42}], ValueError, 0),
])
def test_predict_errors_after_the_earlier_pairs(textcat_nlp, labels, stream, error, yielded):
    gen = textcat.predict(stream, textcat_nlp, labels, 32)
    got = []
    with pytest.raises(error) as err:
        for pair in gen:
            got.append(pair)
    assert len(got) == yielded
    if error is KeyError:
        assert err.value.args == ("POLITICS",)


def test_predict_without_labels_consumes_the_stream(textcat_nlp):
    source = iter([{"text": "One."}, {"text": "Two."}])
    assert list(textcat.predict(source, textcat_nlp, [], 32)) == []
    assert list(source) == []


def test_call_returns_predict_with_its_state(textcat_nlp, monkeypatch):
    model = textcat.TextClassifier(textcat_nlp, LABELS, "textcat")
    calls = []
    monkeypatch.setattr(textcat, "predict", lambda *args: calls.append(args) or iter(()))
    model(["s"])
    model(stream=["t"], batch_size=4)
    assert calls == [(["s"], textcat_nlp, LABELS, 32), (["t"], textcat_nlp, LABELS, 4)]
    monkeypatch.undo()
    first, second = model([{"text": "A."}]), model([{"text": "B."}])
    assert first is not second and next(second)[1]["text"] == "B." and next(first)[1]["text"] == "A."


# ---------------------------------------------------------------------------
# TextClassifier


def test_init(textcat_nlp, multilabel_nlp):
    labels = ("SPORT",)
    model = textcat.TextClassifier(nlp=multilabel_nlp, labels=labels, pipe_name="textcat_multilabel")
    assert list(vars(model)) == ["exclusive_classes", "nlp", "pipe_name", "labels", "history", "optimizer"]
    assert model.exclusive_classes is False and model.nlp is multilabel_nlp and model.labels is labels
    assert model.history == [] and type(model.optimizer).__name__ == "Optimizer"
    assert textcat.TextClassifier(textcat_nlp, LABELS, "textcat").exclusive_classes is True

    bare = textcat.TextClassifier.__new__(textcat.TextClassifier)
    with pytest.raises(ValueError, match="from 'textcat': not in the pipeline"):
        bare.__init__(multilabel_nlp, LABELS, "textcat")
    assert vars(bare) == {}


class Recording(textcat.TextClassifier):
    """Records the training steps instead of training."""

    def __init__(self, *args):
        super().__init__(*args)
        self.steps = []

    def _update(self, texts, cats_dicts, losses, drop=0.0):
        self.steps.append((texts, cats_dicts, drop))
        losses[self.pipe_name] = losses.get(self.pipe_name, 0.0) + 0.5
        self.losses = losses


@pytest.mark.parametrize("batch", [
    [],
    [{"text": "a", "label": "SPORT", "answer": "ignore"}],
    [{"text": "a", "label": "SPORT"}, {"text": "b", "options": [{"id": 1}], "accept": [1]}],
])
def test_update_with_nothing_to_learn(textcat_nlp, batch):
    model = Recording(textcat_nlp, LABELS, "textcat")
    model.history = [("x", {"SPORT": 1.0})] * 3
    assert model.update(batch, revise=True) == 0.0
    assert model.steps == [] and model.history == [("x", {"SPORT": 1.0})] * 3


def test_update_converts_answers_and_keeps_them(multilabel_nlp):
    model = Recording(multilabel_nlp, LABELS, "textcat_multilabel")
    batch = [
        {"text": "t1", "label": "SPORT", "answer": "accept"},
        {"text": "t2", "label": "SPORT", "answer": "reject"},
        {"text": "t3", "options": [{"id": "SPORT"}, {"id": "FOOD"}, {"id": "TECH"}], "accept": ["SPORT", "TECH"],
         "answer": "accept"},
        {"text": "t4", "label": "FOOD", "answer": "ignore"},
        {"text": "t5", "label": "FOOD", "answer": "maybe"},
    ]
    original = copy.deepcopy(batch)
    assert model.update(iter(batch), drop=0.25) == 0.5
    assert batch == original
    cats = [{"SPORT": 1.0}, {"SPORT": 0.0}, {"SPORT": 1.0, "TECH": 1.0}, {}]
    assert model.steps == [(["t1", "t2", "t3", "t5"], cats, 0.25)]
    assert model.history == list(zip(["t1", "t2", "t3", "t5"], cats))
    assert all(type(pair) is tuple for pair in model.history)


def test_update_exclusive_choices_rule_out_the_others(textcat_nlp):
    model = Recording(textcat_nlp, LABELS, "textcat")
    options = [{"id": label} for label in LABELS]
    model.update([{"text": "t", "options": options, "accept": ["FOOD"], "answer": "accept"}])
    assert model.history == [("t", {"SPORT": 0.0, "FOOD": 1.0, "TECH": 0.0})]


class Draws:
    """A stand-in for the random module: fixed draws, shuffles that rotate."""

    def __init__(self, draws):
        self.draws = list(draws)

    def random(self):
        return self.draws.pop(0)

    def shuffle(self, items):
        items.append(items.pop(0))


def test_replay_samples_earlier_answers(textcat_nlp, monkeypatch):
    model = Recording(textcat_nlp, LABELS, "textcat")
    batch = [{"text": "new1", "label": "SPORT", "answer": "accept"},
             {"text": "new2", "label": "FOOD", "answer": "accept"}]
    # too little history: no draw at all
    monkeypatch.setattr(textcat, "random", Draws([]))
    model.history = [("h0", {"TECH": 1.0})]
    model.update(batch, revise=True)
    assert len(model.steps) == 1

    model.steps = []
    model.history = [(f"h{i}", {"TECH": float(i)}) for i in range(4)]
    monkeypatch.setattr(textcat, "random", Draws([0.5, 0.2, 0.19999, 0.9]))
    assert model.update(batch, revise=1, drop=0.1) == 1.5
    main, first, second = model.steps
    assert main == (["new1", "new2"], [{"SPORT": 1.0}, {"FOOD": 1.0}], 0.1)
    assert first == (("h1", "h2"), ({"TECH": 1.0}, {"TECH": 2.0}), 0.1)
    assert second == (("h2", "h3"), ({"TECH": 2.0}, {"TECH": 3.0}), 0.1)
    assert textcat.random.draws == [0.9]
    # the call's own answers come last, after the reordering
    assert [t for t, _ in model.history] == ["h2", "h3", "h0", "h1", "new1", "new2"]


def test_replay_follows_the_seeded_random(textcat_nlp, fresh):
    histories, losses = [], []
    for _ in range(2):
        model = textcat.TextClassifier(fresh(textcat_nlp), LABELS, "textcat")
        model.history = [(f"Text number {i}.", {LABELS[i % 3]: 1.0}) for i in range(12)]
        random.seed(11)
        losses.append(model.update([{"text": "The match was won.", "label": "SPORT", "answer": "accept"}] * 3,
                                   revise=True))
        histories.append(list(model.history))
    assert histories[0] == histories[1] and losses[0] == losses[1]
    assert type(losses[0]) is float


def test_update_trains_only_the_classifier(multilabel_nlp, fresh):
    nlp = fresh(multilabel_nlp)
    tagger = nlp.add_pipe("tagger", first=True)
    tagger.initialize(lambda: [spacy.training.Example.from_dict(nlp.make_doc("a b"), {"tags": ["X", "Y"]})])
    tags, cats = weights(nlp, "tagger"), weights(nlp, "textcat_multilabel")
    model = textcat.TextClassifier(nlp, LABELS, "textcat_multilabel")
    text = "The stadium sells pasta and tacos."
    before = nlp(text).cats["FOOD"]
    for _ in range(5):
        loss = model.update([{"text": text, "label": "FOOD", "answer": "accept"},
                             {"text": "Phones and laptops.", "label": "FOOD", "answer": "reject"}])
        assert type(loss) is float and loss > 0
    assert weights(nlp, "tagger") == tags and weights(nlp, "textcat_multilabel") != cats
    assert nlp(text).cats["FOOD"] > before


def test_loss_is_read_under_the_component_name(fresh):
    nlp = spacy.blank("en")
    nlp.add_pipe("textcat_multilabel", name="topics").initialize(
        lambda: textcat.create_examples(nlp, ["A"]), nlp=nlp, labels=["A"])
    model = textcat.TextClassifier(nlp, ["A"], "topics")
    assert model.exclusive_classes is False
    assert model.update([{"text": "Some words.", "label": "A", "answer": "accept"}]) > 0


class Untestable:
    """A value whose truth cannot be told."""

    def __bool__(self):
        raise RuntimeError("no truth value")


# (answer added to a good batch, arguments of the update, error, message)
BAD_CALLS = [
    ({"label": "SPORT", "answer": "accept"}, {}, KeyError, "text"),
    ({"text": None, "label": "SPORT", "answer": "accept"}, {}, ValueError, None),
    ({"text": "Two at once.", "options": [{"id": "SPORT"}, {"id": "FOOD"}], "accept": ["SPORT", "FOOD"],
      "answer": "accept"}, {}, ValueError, None),  # an exclusive classifier refuses two categories
    ({"text": "x", "options": [{"text": "no id"}], "answer": "accept"}, {}, KeyError, "id"),
    # categories the classifier lacks
    ({"text": "A poem.", "label": "NOPE", "answer": "accept"}, {}, ValueError, "no label 'NOPE'"),
    ({"text": "A poem.", "label": None, "answer": "reject"}, {}, ValueError, "no label None"),
    ({"text": "A poem.", "label": 3, "answer": "accept"}, {}, ValueError, "no label 3"),
    ({"text": "A poem.", "options": [{"id": "SPORT"}, {"id": "ART"}], "accept": ["ART"], "answer": "accept"}, {},
     ValueError, "no label 'ART'"),
    # arguments
    (None, {"drop": numpy.array([0.1, 0.2])}, TypeError, "drop"),
    (None, {"drop": "0.1"}, TypeError, "drop"),
    (None, {"drop": 1.0}, ValueError, "drop"),
    (None, {"drop": float("nan")}, ValueError, "drop"),
    (None, {"revise": Untestable()}, RuntimeError, "no truth value"),
]


def test_a_bad_answer_or_argument_fails_its_update_only(textcat_nlp, fresh):
    nlp = fresh(textcat_nlp)
    model = textcat.TextClassifier(nlp, LABELS, "textcat")
    good = [{"text": "The keeper saved it.", "label": "SPORT", "answer": "accept"},
            {"text": "Soup with basil.", "label": "SPORT", "answer": "reject"}]
    random.seed(0)
    model.update(good)
    for bad, arguments, error, message in BAD_CALLS:
        trained, history = weights(nlp, "textcat"), list(model.history)
        with pytest.raises(error, match=message):
            model.update(good + ([bad] if bad else []), **{"revise": True, **arguments})
        assert weights(nlp, "textcat") == trained and model.history == history
        assert model.update(good, revise=True) > 0
        assert len(model.history) == len(history) + 2 and weights(nlp, "textcat") != trained
        assert len(list(model([{"text": "A goal."}]))) == 3
    assert all(isinstance(text, str) for text, _ in model.history)


@pytest.mark.parametrize("text,cats,quoted", [
    ("word " * 20000, {"NOPE": 1.0}, "text '" + "word " * 29 + "word[... 99802 more characters ...]ord " + "word " * 9 + "': "),
    ("A poem.", {"ART" * 50000: 1.0}, "label '" + "ART" * 49 + "AR[... 149802 more characters ...]T" + "ART" * 16 + "'. "),
    ("A poem.", {("ART",) * 50000: 1.0}, "label ('ART', 'ART', "),
    # categories in any form that spaCy takes
    ("A poem.", [("NOPE", 0.0)], "no label 'NOPE'"),
    ("A poem.", types.MappingProxyType({"SPORT": 1.0, "NOPE": 0.0}), "no label 'NOPE'"),
], ids=["long text", "long label", "long tuple label", "pairs", "mapping proxy"])
def test_a_step_refuses_a_category_the_classifier_lacks(textcat_nlp, fresh, text, cats, quoted):
    nlp = fresh(textcat_nlp)
    model, trained = textcat.TextClassifier(nlp, LABELS, "textcat"), weights(nlp, "textcat")
    with pytest.raises(ValueError) as err:
        model._update([text], [cats], {})
    assert quoted in str(err.value) and len(str(err.value)) < 700
    assert weights(nlp, "textcat") == trained
