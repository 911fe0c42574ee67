"""tessary.models.ner: module surface, beam analyses and entity suggestions."""
import gc
import json
import math
import subprocess
import sys
import weakref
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

    class Fixed(ner._BatchBeam):
        def get_prob_by_index(self, i, j, k):
            return (i, j, k)

    fixed = stub_beam([[[A0, B0]]], [[1.0]])
    fixed.__class__ = Fixed
    assert [span["score"] for span in fixed.format_parse(0, 0)] == [(0, 0, 0), (0, 0, 1)]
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
    # nothing outside the object keeps its documents alive
    doc = weakref.ref(beam.docs[0])
    del beam, entities, span, parses, parse
    gc.collect()
    assert doc() is None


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


# ---------------------------------------------------------------------------
# Answers: conversions, scoring, ranking


def d(start, end, label, answer=None):
    span = {"start": start, "end": end, "label": label}
    if answer is not None:
        span["answer"] = answer
    return span


ANSWERED = [d(0, 4, "PERSON", "accept"), d(9, 12, "PERSON", "reject"), d(16, 24, "GPE", "ignore"),
            d(28, 34, "DATE")]


@pytest.mark.parametrize("answered, correct, incorrect", [
    (False, [(0, 4, "PERSON"), (16, 24, "GPE"), (28, 34, "DATE")], [(9, 12, "PERSON")]),
    (True, [(0, 4, "PERSON")], [(9, 12, "PERSON")]),
])
def test_span_dict_conversions(answered, correct, incorrect):
    assert ner._span_dicts_to_tuples(ANSWERED, answered=answered) == (correct, incorrect)
    doc = spacy.blank("en").make_doc("Anna met Bob in New York on Monday .")
    spans = ner._span_dicts_to_spans(doc, ANSWERED, answered)
    assert [[(s.start_char, s.end_char, s.label_) for s in group] for group in spans] == [correct, incorrect]
    assert ner._span_dicts_to_tuples([]) == ([], []) == ner._span_dicts_to_spans(doc, [])
    with pytest.raises(KeyError):
        ner._span_dicts_to_tuples([{"start": 0, "end": 1, "answer": "ignore"}], answered=True)


def test_span_dicts_off_token_boundaries_are_skipped(monkeypatch):
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    doc = spacy.blank("en").make_doc("Anna met Bob")
    correct, incorrect = ner._span_dicts_to_spans(doc, [d(0, 2, "PERSON", "accept"), d(9, 12, "PERSON")])
    assert [s.text for s in correct] == ["Bob"] and incorrect == []
    assert len(lines) == 1 and lines[0][0].startswith("MODEL: ")


SCORE_DOC = spacy.blank("en").make_doc("Anna met Bob in New York on Monday .")
ANNA, BOB, NY, NY_DATE = (0, 4, "PERSON"), (9, 12, "PERSON"), (16, 24, "GPE"), (16, 24, "DATE")


@pytest.mark.parametrize("guess, gold, incorrect, kwargs, expected", [
    # no parse entities: every distinct accepted entity and rejected "O" start is wrong
    ([], [ANNA, ANNA, (20, 24, "O")], [(9, 12, "O"), (9, 15, "O")], {}, (0, 2, 0)),
    # exact matches; correct and incorrect at once counts right
    ([ANNA, BOB], [ANNA, BOB], [BOB], {}, (2, 0, 0)),
    ([BOB], [], [BOB], {}, (0, 1, 0)),
    # an accepted "O" under the entity's second token; numeric labels are exempt
    ([NY], [(20, 24, "O")], [], {}, (0, 1, 0)),
    ([NY_DATE], [(20, 24, "O")], [], {}, (0, 0, 1)),
    ([NY_DATE], [(20, 24, "O")], [], {"no_missing": True}, (0, 1, 0)),
    # one token too early: unknown, and the accepted entity it missed is wrong
    ([(13, 24, "GPE")], [NY], [], {}, (0, 1, 1)),
    # a label filter without "O" drops accepted "O" answers, not rejected ones
    ([NY], [(20, 24, "O")], [(0, 4, "O")], {"labels": ["GPE"]}, (0, 1, 1)),
    # a rejected "O" start that a parse entity covers is not wrong
    ([ANNA], [], [(0, 4, "O")], {}, (0, 0, 1)),
])
def test_score_ents_rules(guess, gold, incorrect, kwargs, expected):
    assert ner._score_ents(SCORE_DOC, guess, gold, incorrect, **kwargs) == expected


def test_score_ents_needs_token_offsets():
    with pytest.raises(KeyError):
        ner._score_ents(SCORE_DOC, [(1, 4, "PERSON")], [], [])


def doc_beam(text, parses, scores):
    """A stub beam over a real document; spans given as (start_char, end_char, label)."""
    spans = [[[sp(text[s:e], s, l) for s, e, l in parse] for parse in doc_parses] for doc_parses in parses]
    beam = stub_beam(spans, scores)
    beam.docs = [spacy.blank("en").make_doc(text) for _ in parses]
    return beam


def test_evaluate_parses_order_and_stats():
    text = "Anna met Bob in New York on Monday ."
    beam = doc_beam(text, [[[ANNA], [ANNA, NY], [BOB], [ANNA], [ANNA]]], [[0.3, 0.3, 0.2, 0.1, 0.1]])
    ranked = beam.evaluate_parses(0, [ANNA], [BOB])
    assert [stats["rank"] for stats, _ in ranked] == [1, 0, 4, 3, 2]
    stats, parse = ranked[0]
    assert stats == {"acc": pytest.approx(1 / (1 + 1e-8)), "right": 1, "wrong": 0, "unk": 1, "prob": 0.3, "rank": 1}
    assert list(stats) == ["acc", "right", "wrong", "unk", "prob", "rank"]
    assert parse == beam.format_parse(0, 1)
    assert ranked[-1][0]["acc"] == 0.0 and ranked[-1][0]["wrong"] == 2
    assert doc_beam(text, [[]], [[]]).evaluate_parses(0, [], []) == []


def test_predict_best_limits_and_exemptions():
    text = "Anna met Bob in New York on Monday ."
    beam = doc_beam(text, [[[BOB], [ANNA]], [[BOB]], []], [[0.7, 0.3], [1.0], []])
    gold = [[d(0, 4, "PERSON", "accept")], [d(9, 12, "PERSON", "reject")], [d(0, 4, "PERSON")]]
    best = beam.predict_best(gold)
    assert [[s["text"] for s in p] if p is not None else None for p in best] == [["Anna"], None, None]
    loose = beam.predict_best(gold, max_wrong=None, min_right=None)
    assert [[s["text"] for s in p] if p is not None else None for p in loose] == [["Anna"], ["Bob"], None]
    exempt = beam.predict_best(gold, no_missing=[False, True, False])
    assert exempt[1] is gold[1]
    assert ner._BatchBeam.predict_best.__defaults__[0] is ner._BatchBeam.predict_best.__defaults__[0] == ()
    with pytest.raises(AssertionError):
        beam.predict_best(gold[:2])
    with pytest.raises(IndexError):
        beam.predict_best(gold, no_missing=[False])


# ---------------------------------------------------------------------------
# merge_spans


def test_merge_spans(monkeypatch):
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    a = {"text": "Anna met Bob", "answer": "accept", "meta": {"x": 1}, "spans": [d(0, 4, "PERSON")], INPUT: 5}
    b = {"text": "Anna met Bob", "answer": "reject", "meta": {"x": 2}, "spans": [d(9, 12, "PERSON")]}
    c = {"text": "Other", "answer": "ignore", "spans": [d(0, 5, "ORG")]}
    e = {"text": "No answer", "spans": [d(0, 2, "X")]}
    f = {"text": "No spans", "answer": None}
    originals = [dict(x, spans=[dict(s) for s in x["spans"]]) if "spans" in x else dict(x) for x in (a, b, c, e, f)]
    merged = ner.merge_spans([a, b, c, e, f])
    assert [m["text"] for m in merged] == ["Anna met Bob", "No answer", "No spans"]
    first = merged[0]
    assert first["answer"] == "accept" and first["meta"] == {"x": 1}
    assert first["spans"] == [dict(d(0, 4, "PERSON"), answer="accept"), dict(d(9, 12, "PERSON"), answer="reject")]
    assert first[INPUT] != 5 and TASK in first
    assert merged[1]["spans"] == [d(0, 2, "X")] and merged[2]["spans"] == []
    assert [a, b, c, e, f] == originals  # the caller's records are untouched
    assert lines == [("MODEL: Merging entity spans of 5 examples",), ("MODEL: Using 4 examples (without 'ignore')",)]
    lines.clear()
    assert ner.merge_spans([]) == [] and ner.merge_spans([c]) == []
    assert lines == [("MODEL: Merging entity spans of 0 examples",), ("MODEL: Using 0 examples (without 'ignore')",),
                     ("MODEL: Merging entity spans of 1 examples",), ("MODEL: Using 0 examples (without 'ignore')",)]
    with pytest.raises(TypeError):
        ner.merge_spans(x for x in [a])
    with pytest.raises(TypeError):
        ner.merge_spans(examples=[a])
    with pytest.raises(KeyError):
        ner.merge_spans([{"answer": "accept"}])


# ---------------------------------------------------------------------------
# EntityRecognizer


class TrainNLP:
    """The live pipeline's stand-in: a real tokenizer; records the updates.
    Its select_pipes context's __exit__ returns `exit_result`, or raises it."""

    def __init__(self, names=("tok2vec", "ner"), cfg=None, fail=None, exit_result=None):
        self.blank = spacy.blank("en")
        self.pipe_names = list(names)
        self.cfg = cfg or {}
        self.fail = fail
        self.exit_result = exit_result
        self.updates, self.selected, self.restored = [], [], 0

    def make_doc(self, text):
        return self.blank.make_doc(text)

    def get_pipe(self, name):
        return SimpleNamespace(cfg=self.cfg, name=name)

    def select_pipes(self, enable):
        nlp = self

        class Selected:
            def __enter__(self):
                nlp.selected.append(enable)

            def __exit__(self, *exc):
                nlp.restored += 1
                nlp.seen = exc
                if isinstance(nlp.exit_result, Exception):
                    raise nlp.exit_result
                return nlp.exit_result

        return Selected()

    def update(self, examples, losses, sgd, drop):
        if self.fail:
            raise self.fail
        self.updates.append(examples)
        losses["ner"] = losses.get("ner", 0.0) + 2.0


class BestBeam:
    """Stands in for _BatchBeam in training: no analysis agrees with the answers."""

    def __init__(self, nlp, texts, w=4, b=0.0):
        self.n = len(texts)

    def predict_best(self, gold_ents=(), max_wrong=0, min_right=1, no_missing=None):
        return [None] * self.n


def recognizer(nlp):
    er = ner.EntityRecognizer.__new__(ner.EntityRecognizer)
    er.nlp = er.orig_nlp = nlp
    er.labels, er.history, er.optimizer = None, [], object()
    return er


def iob(example):
    return [t.ent_iob_ for t in example.reference]


# A rejected "O" (the tokens are not outside) is never written among the
# incorrect spans, but decides between missing and outside like any rejection.
@pytest.mark.parametrize("label, incorrect", [("PERSON", ["Anna"]), ("O", [])])
def test_update_missing_and_outside_sequence(monkeypatch, label, incorrect):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    nlp = TrainNLP()
    losses = {}
    rejected = [d(0, 4, label, "reject")]
    recognizer(nlp)._update(["Anna met Bob"] * 10, [rejected] * 10, losses)
    (examples,) = nlp.updates
    kinds = ["missing" if iob(eg) == ["", "", ""] else "outside" if iob(eg) == ["O"] * 3 else iob(eg)
             for eg in examples]
    assert kinds == ["missing", "outside", "missing", "missing", "missing", "missing", "outside", "missing",
                     "missing", "missing"]
    assert [s.text for s in examples[0].reference.spans[util.NER_DEFAULT_INCORRECT_KEY]] == incorrect
    assert losses == {"skipped": 0.0, "ner": 2.0}
    assert nlp.selected == [["transformer", "tok2vec", "ner"]] and nlp.restored == 1


def test_update_answers_that_do_not_fit(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    nlp = TrainNLP(cfg={"incorrect_spans_key": "neg"})
    annots = [
        # an accepted span off the token boundaries is skipped: the rest is missing
        [d(0, 2, "PERSON", "accept"), d(9, 12, "PERSON", "accept")],
        # accepted "O" tokens are outside, never an entity "O"; a rejected "O" is dropped
        [d(0, 4, "O", "accept"), d(9, 12, "PERSON", "accept"), d(5, 8, "O", "reject")],
        [d(0, 4, "O", "accept"), d(9, 12, "ORG", "reject")],
    ]
    recognizer(nlp)._update(["Anna met Bob"] * 3, annots, {})
    first, second, third = nlp.updates[0]
    assert iob(first) == ["", "", "B"] and len(lines) == 1 and lines[0][0].startswith("MODEL: ")
    assert iob(second) == ["O", "O", "B"] and [e.label_ for e in second.reference.ents] == ["PERSON"]
    assert list(second.reference.spans["neg"]) == []
    assert iob(third) == ["O", "", ""] and [(s.text, s.label_) for s in third.reference.spans["neg"]] == [
        ("Bob", "ORG")]


def test_update_rejected_outside_span_keeps_the_rest_missing(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    nlp = TrainNLP()
    er = recognizer(nlp)
    er._update(["Anna met Bob"], [[d(5, 8, "O", "reject"), d(9, 12, "PERSON", "accept")]], {})
    # accepted "O" tokens stay outside within a missing default
    er._update(["Anna met Bob"], [[d(0, 4, "O", "accept"), d(5, 8, "O", "reject")]], {})
    (first,), (second,) = nlp.updates
    assert iob(first) == ["", "", "B"] and list(first.reference.spans[util.NER_DEFAULT_INCORRECT_KEY]) == []
    assert iob(second) == ["O", "", ""]


@pytest.mark.parametrize("cfg, key", [({"incorrect_spans_key": ""}, util.NER_DEFAULT_INCORRECT_KEY),
                                      ({}, util.NER_DEFAULT_INCORRECT_KEY), ({"incorrect_spans_key": "x"}, "x")])
def test_update_incorrect_span_key(monkeypatch, cfg, key):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    nlp = TrainNLP(cfg=cfg)
    recognizer(nlp)._update(["Anna met Bob"], [[d(0, 4, "PERSON", "reject")]], {})
    assert [s.text for s in nlp.updates[0][0].reference.spans[key]] == ["Anna"]


def test_update_failure_is_logged_and_raised_again(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    error = ValueError("boom")
    nlp = TrainNLP(fail=error)
    with pytest.raises(ValueError) as raised:
        recognizer(nlp)._update(["Anna met Bob"], [[d(9, 12, "PERSON", "accept")]], {})
    assert raised.value is error
    assert lines == [("MODEL: [(2, 3, 'PERSON')]",)] and nlp.restored == 1
    with pytest.raises(AssertionError, match="Could not identify an NER component in the pipeline"):
        recognizer(TrainNLP(names=["tok2vec"]))._update(["Anna"], [[]], {})


def fake_update(calls, key="ner"):
    def _update(texts, spans, losses, drop=0.0):
        calls.append(len(texts))
        losses[key] = losses.get(key, 0.0) + 1.0
    return _update


def answered(n, answer="accept"):
    return [{"text": f"text {i}", "answer": answer, "spans": []} for i in range(n)]


@pytest.mark.parametrize("n, chunks", [(5, [5]), (79, [8]), (80, [8, 8])])
def test_update_samples_the_history(n, chunks):
    calls = []
    er = recognizer(TrainNLP())
    er._update = fake_update(calls)
    loss = er.update(answered(n))
    assert calls == chunks and len(er.history) == n
    assert type(loss) is float and loss == pytest.approx((1e-8 + len(chunks)) / sum(chunks))


def test_update_leaves_history_alone_when_it_cannot_train():
    calls = []
    er = recognizer(TrainNLP())
    er._update = fake_update(calls)
    er.update(answered(3))
    history = list(er.history)
    assert er.update([]) == 0.0 and er.update(answered(2, "ignore")) == 0.0
    for batch_size, error in [(0, ZeroDivisionError), ("8", TypeError), (8.0, TypeError), (-1, ValueError)]:
        with pytest.raises(error):
            er.update(answered(2), batch_size=batch_size)
    with pytest.raises(TypeError):
        er.update(x for x in answered(2))
    assert er.history == history and calls == [3]


class Text(str):
    pass


GOOD = {"text": "Anna met Bob", "answer": "accept", "spans": [d(0, 4, "PERSON")]}


def bad_span(**fields):
    span = {**d(9, 12, "PERSON"), **fields}
    return {"text": "Anna met Bob", "answer": "reject", "spans": [d(0, 4, "PERSON"), span]}


# Answers that no pipeline can train on, and what the skip line names.
@pytest.mark.parametrize("bad, why", [
    (bad_span(start=12, end=9), "spans[1] offsets 12 to 9 are not in order within the text (0 to 12)"),
    (bad_span(start=-3), "spans[1] offsets -3 to 12"),
    (bad_span(end=13), "spans[1] offsets 9 to 13"),
    (bad_span(end=2**63), "spans[1] offsets 9 to a number beyond 64 bits"),
    (bad_span(start=None), "spans[1]['start'] is a NoneType, not an integer"),
    (bad_span(start="9"), "spans[1]['start'] is a str, not an integer"),
    (bad_span(end=True), "spans[1]['end'] is a bool, not an integer"),
    (bad_span(end=12.0), "spans[1]['end'] is a float, not an integer"),
    (bad_span(label=None), "spans[1]['label'] is a NoneType, not a str"),
    (bad_span(label=Text("PERSON")), "spans[1]['label'] is a Text, not a str"),
    (bad_span(label="PER\udc80"), "spans[1]['label'] holds a surrogate"),
    ({"text": "Anna met Bob", "answer": "accept", "spans": [{"start": 0, "end": 4}]}, "spans[0] has no 'label'"),
    ({"text": "Anna met Bob", "answer": "accept", "spans": [[0, 4, "PERSON"]]}, "spans[0] is a list, not a dict"),
    ({"text": "Anna met Bob", "answer": "accept", "spans": None}, "'spans' is a NoneType, not a list"),
    ({"answer": "accept", "spans": []}, "no 'text'"),
    ({"text": 7, "answer": "accept"}, "'text' is a int, not a str"),
    ({"text": Text("Anna met Bob"), "answer": "accept"}, "'text' is a Text, not a str"),
    ({"text": "Anna \ud800 Bob", "answer": "accept"}, "'text' holds a surrogate"),
    ([("text", "Anna met Bob"), ("answer", "accept")], "the answer is a list, not a dict"),
])
def test_update_skips_answers_that_cannot_train(monkeypatch, bad, why):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    nlp = TrainNLP()
    er = recognizer(nlp)
    # good answers on the same text as the bad one, and on another
    other = {"text": "Bob met Anna", "answer": "accept", "spans": [d(8, 12, "PERSON")]}
    er.update([GOOD, bad, other])
    skipped = [args for args in lines if args[0].startswith("MODEL: Skipping answer")]
    assert len(skipped) == 1 and skipped[0][1] is bad
    assert skipped[0][0].startswith("MODEL: Skipping answer that cannot be trained on: " + why)
    assert sorted(r["text"] for r in er.history) == ["Anna met Bob", "Bob met Anna"]
    assert all(r["spans"] == [d(0, 4, "PERSON", "accept")] for r in er.history if r["text"] == "Anna met Bob")
    # an ignored answer is dropped unchecked; later updates train on all of the history
    er.update([GOOD, dict(bad, answer="ignore")])
    assert [args for args in lines if args[0].startswith("MODEL: Skipping answer")] == skipped
    assert len(nlp.updates) == 2 and len(nlp.updates[1]) == 3


def test_update_reports_the_loss_of_beam_ner():
    calls = []
    er = recognizer(TrainNLP(names=["beam_ner"]))
    er._update = fake_update(calls, "beam_ner")
    assert er.update(answered(4)) == pytest.approx((1e-8 + 1.0) / 4)


def test_recognizer_surface(ner_nlp):
    er = ner.EntityRecognizer(ner_nlp, ["PERSON"])
    assert list(vars(er)) == ["nlp", "orig_nlp", "labels", "history", "optimizer"]
    assert er.nlp is ner_nlp and er.orig_nlp is not ner_nlp and er.labels == ["PERSON"] and er.history == []
    assert ner.EntityRecognizer.__doc__ is None
    assert ner.EntityRecognizer.make_best.__doc__ == (
        "EntityRecognizer.make_best(self, examples: StreamType) -> StreamType\n"
        "Add spans to a dataset for the best predictions, using the model and\n"
        "        previous annotation decisions.\n        ")
    assert ner.EntityRecognizer._update.__defaults__[2] == util.NER_DEFAULT_BEAM_DENSITY
    pairs = list(er([util.set_hashes({"text": "Alice visited Berlin with Bob."})]))
    assert pairs and all(not t["spans"] or t["spans"][0]["label"] == "PERSON" for _, t in pairs)


def test_make_best(ner_nlp, monkeypatch):
    er = ner.EntityRecognizer(ner_nlp)
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    answers = [{"text": "Alice visited Berlin.", "answer": "accept", "spans": [d(0, 5, "PERSON")], "meta": {}},
               {"text": "Alice visited Berlin.", "answer": "reject", "spans": [d(14, 20, "ORG")]},
               {"text": "Bob moved to Paris.", "answer": "accept", "spans": []}]
    before = [dict(a) for a in answers]
    gen = er.make_best(answers)
    assert lines == []
    tasks = list(gen)
    assert lines[0] == ("MODEL: Get best predictions for examples",)
    assert [t["text"] for t in tasks] == ["Alice visited Berlin.", "Bob moved to Paris."]
    for task in tasks:
        assert list(task) == ["text", "spans", BINARY, INPUT, TASK] and task[BINARY] is False
    assert answers == before
    assert list(er.make_best([])) == []
    with pytest.raises(TypeError):
        next(er.make_best(a for a in answers))


def test_training_loop_on_real_pipeline(ner_nlp, ner_gold):
    live = util.copy_nlp(ner_nlp)
    er = ner.EntityRecognizer(live)
    orig_bytes = er.orig_nlp.get_pipe("ner").to_bytes()
    live_bytes = live.get_pipe("ner").to_bytes()
    gold = ner_gold
    stream = [util.set_hashes({"text": t}) for t in gold]
    for _ in range(5):
        answers = []
        for _, task in list(er(stream))[:20]:
            if task["spans"]:
                span = task["spans"][0]
                ok = (span["start"], span["end"], span["label"]) in gold[task["text"]]
                answers.append(dict(task, answer="accept" if ok else "reject"))
        loss = er.update(answers)
        assert type(loss) is float and loss >= 0.0
    assert er.history
    assert live.get_pipe("ner").to_bytes() != live_bytes
    assert er.orig_nlp.get_pipe("ner").to_bytes() == orig_bytes


class GoldBeam(BestBeam):
    """predict_best hands exempt texts their own answers back."""

    def predict_best(self, gold_ents=(), max_wrong=0, min_right=1, no_missing=None):
        return [gold_ents[i] if no_missing and no_missing[i] else None for i in range(self.n)]


def test_update_with_exempt_texts(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", GoldBeam)
    nlp = TrainNLP()
    er = recognizer(nlp)
    er._update(["Anna met Bob"], [[d(0, 4, "PERSON", "accept")]], {}, no_missing=[True])
    assert iob(nlp.updates[0][0]) == ["B", "O", "O"]
    with pytest.raises(AssertionError):
        er._update(["Anna met Bob"], [[d(0, 4, "PERSON", "reject")]], {}, no_missing=[True])


def test_pipeline_without_entity_component():
    er = ner.EntityRecognizer(spacy.blank("en"))
    with pytest.raises(KeyError):
        er.update(answered(2))
    assert er.history == []  # the beam step failed: nothing trained is kept
    with pytest.raises(KeyError):
        next(er([{"text": "Anna", INPUT: 1}]))
    # an answer without a text is left out before anything is tried
    assert er.update([{"answer": "accept", "spans": []}]) == 0.0
    assert er.history == []


@pytest.mark.parametrize("call", [
    lambda: ner.merge_spans(None),
    lambda: ner.merge_spans([None]),
    lambda: ner.merge_spans([{"text": "x", "spans": [5], "answer": "accept"}]),
    lambda: ner._span_dicts_to_tuples(None),
    lambda: ner._span_dicts_to_tuples([[1, 2, 3]]),
    lambda: ner._span_dicts_to_spans(None, [d(0, 1, "X")]),
    lambda: ner._score_ents(None, [], [], []),
    lambda: ner._score_ents(SCORE_DOC, [(0, 4)], [], []),
    lambda: ner._score_ents(SCORE_DOC, None, [], []),
    lambda: stub_beam([[[A0]]], [[1.0]]).get_entities("x"),
    lambda: stub_beam([[[A0]]], [[1.0]]).get_prob(i=0, w="2"),
    lambda: stub_beam([[[A0]]], [[1.0]]).get_prob_by_index(0, None, 0),
    lambda: stub_beam([[[A0]]], [[1.0]]).format_parse(None, 0),
    lambda: doc_beam("Anna", [[[ANNA]]], [[1.0]]).predict_best(None),
    lambda: doc_beam("Anna", [[[ANNA]]], [[1.0]]).evaluate_parses(0, None, []),
    lambda: ner._BatchBeam.__len__(object()),
    lambda: recognizer(TrainNLP()).update(None),
    lambda: next(recognizer(TrainNLP()).make_best(None)),
    lambda: recognizer(TrainNLP())._update(None, None, {}),
    lambda: recognizer(TrainNLP())._update(["x"], [[]], None),
    lambda: ner.EntityRecognizer(None),
])
def test_wrong_types_raise(call):
    with pytest.raises(Exception):
        call()


# ---------------------------------------------------------------------------
# Unpacking, and the module's own objects compared by address


class NoIter:
    """Unpacking it (`a, b = x`) fails inside its own __iter__, with the
    TypeError that the host passes on unchanged."""

    def __iter__(self):
        raise TypeError("no iteration here")


def entities_of_no_iter(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", FakeBeam)
    monkeypatch.setattr(FakeBeam, "get_entities", lambda self, i: [NoIter()])
    return list(ner.predict([{"text": "Anna", INPUT: 1}], NLP_META, None, 64, 16, 0.001))


@pytest.mark.parametrize("call", [
    # the (probability, entities) pairs of the beam, and each entity triple
    lambda mp: ner._BatchBeam(StubNLP([[NoIter()]]), ["Anna"]),
    lambda mp: ner._BatchBeam(StubNLP([[(0.5, [NoIter()])]]), ["Anna"]),
    # parse and answer triples
    lambda mp: ner._score_ents(SCORE_DOC, [NoIter()], [], []),
    lambda mp: ner._score_ents(SCORE_DOC, [], [], [NoIter()]),
    # the counts of a scorer, the answers of a conversion, the beam's entities
    lambda mp: (mp.setattr(ner, "_score_ents", lambda *args: NoIter()),
                doc_beam("Anna", [[[ANNA]]], [[1.0]]).evaluate_parses(0, [], [])),
    lambda mp: (mp.setattr(ner, "_span_dicts_to_tuples", lambda *args: NoIter()),
                doc_beam("Anna", [[[ANNA]]], [[1.0]]).predict_best([[]])),
    lambda mp: (mp.setattr(ner, "_BatchBeam", BestBeam), mp.setattr(ner, "_span_dicts_to_spans", lambda *a, **k: NoIter()),
                recognizer(TrainNLP())._update(["Anna"], [[]], {})),
    entities_of_no_iter,
])
def test_unpacking_passes_on_the_error_of_iter(monkeypatch, call):
    with pytest.raises(TypeError, match="^no iteration here$"):
        call(monkeypatch)


def test_training_context_sees_the_error_as_a_with_statement_would(monkeypatch):
    monkeypatch.setattr(ner, "_BatchBeam", BestBeam)
    lines = []
    monkeypatch.setattr(ner, "log", lambda *args: lines.append(args))
    error = ValueError("boom")
    quiet = TrainNLP(fail=error, exit_result=True)
    assert recognizer(quiet)._update(["Anna met Bob"], [[]], {}) is None
    assert quiet.seen[:2] == (ValueError, error) and quiet.seen[2] is not None and lines == []
    replaced = RuntimeError("exit failed")
    loud = TrainNLP(fail=error, exit_result=replaced)
    with pytest.raises(RuntimeError) as raised:
        recognizer(loud)._update(["Anna met Bob"], [[]], {})
    assert raised.value is replaced and replaced.__context__ is error and loud.restored == 1
    assert lines == [("MODEL: []",)]
    clean = TrainNLP()
    recognizer(clean)._update(["Anna met Bob"], [[]], {})
    assert clean.seen == (None, None, None) and len(clean.updates) == 1


# Run in a fresh interpreter: the module's originals are dropped for good.
# Each rebinding must be called, also one to an object made where the
# original was: a str of every small size, and the functions of modules
# imported after the original went.
ORIGINALS_REBOUND = r"""
import importlib, json, types
from collections import Counter
import spacy
from tessary.models import ner

doc = spacy.blank("en").make_doc("Anna met Bob")
anna = types.SimpleNamespace(text="Anna", start_char=0, end_char=4, start=0, end=1, label=7, label_="PERSON")
beam = ner._BatchBeam.__new__(ner._BatchBeam)
beam.docs, beam.parses, beam.scores = [doc], [[[anna]]], [[0.5]]
beam.ent_scores, beam.w, beam.b = [Counter({(0, 1, 7): 0.5})], 4, 0.0

def outcome(call):
    try:
        call()
    except TypeError:
        return "called"
    return "ignored"

del ner._score_ents  # the module held the only reference but its own
garbage = [None] * 4000
for n in range(len(garbage)):
    garbage[n] = "x" * (2 + n % 400)
scorer = []
for obj in garbage:
    ner._score_ents = obj
    scorer.append(outcome(lambda: beam.evaluate_parses(0, [], [])))

del ner._BatchBeam.get_prob_by_index
modules = [importlib.import_module(name) for name in (
    "tessary.components.filters", "tessary.components.sorters", "tessary.components.progress",
    "tessary.components.preprocess", "tessary.components.loaders", "tessary.components.feeds")]
functions = [value for module in modules for entry in vars(module).values()
             for value in ([entry] + list(vars(entry).values()) if isinstance(entry, type) else [entry])
             if type(value).__module__ == "tessary" and type(value).__name__ in ("function", "method")]
by_index = []
for function in functions:
    beam.get_prob_by_index = types.MethodType(function, beam)
    by_index.append(outcome(lambda: beam.format_parse(0, 0)))
print(json.dumps({"scorer": scorer, "by_index": by_index}))
"""


def test_rebinding_an_original_takes_effect_after_the_original_is_dropped():
    done = subprocess.run([sys.executable, "-c", ORIGINALS_REBOUND], capture_output=True, text=True, check=True)
    result = json.loads(done.stdout)
    assert set(result["scorer"]) == {"called"} and len(result["by_index"]) > 50
    assert set(result["by_index"]) == {"called"}
