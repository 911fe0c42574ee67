"""The models with real (tiny) pipelines, fed generated bad records: their
streams, updates and best analyses must work or raise a Python exception, and
a bad answer must not spoil the updates after it."""
import copy
import random
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple

import numpy
import pytest
import spacy
from hypothesis import Phase, given, note, settings
from hypothesis import strategies as st
from spacy.training import Example

from fuzz import LONG, drain, exercise, fuzz_settings, json_like, streams, tasks
from tessary.models import dep, tag, textcat
from tessary.models.ner import EntityRecognizer, predict
from tessary.util import set_hashes

LABELS = ["PERSON", "GPE"]


def tiny_ner():
    nlp = spacy.blank("en")
    nlp.add_pipe("ner")
    examples = [
        Example.from_dict(nlp.make_doc("Alice lives in Berlin."), {"entities": [(0, 5, "PERSON"), (15, 21, "GPE")]}),
        Example.from_dict(nlp.make_doc("Nothing here."), {"entities": []}),
    ]
    nlp.initialize(lambda: examples)
    return nlp


NLP = tiny_ner()

# Records that look like answers: text of any kind, spans with any values.
span = st.fixed_dictionaries(
    {},
    optional={
        "start": st.integers(-3, 40) | json_like,
        "end": st.integers(-3, 40) | json_like,
        "label": st.sampled_from(LABELS + ["O", "", "X"]) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "score": json_like,
    },
)
answer = st.fixed_dictionaries(
    {},
    optional={
        "text": st.sampled_from(["Alice lives in Berlin.", "", "  ", "\n", "Bob"]) | st.text(max_size=20) | json_like,
        "spans": st.lists(span, max_size=3) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "_input_hash": json_like,
        "_task_hash": json_like,
        "meta": json_like,
    },
)
answers = st.lists(answer | tasks, max_size=5)


# Made once: its private copy of the pipeline takes a while to make.
NER_MODEL = EntityRecognizer(NLP, label=LABELS)


def with_empty_history(model):
    """A shallow copy of a model (its pipelines shared) with an empty history
    of its own."""
    fresh = copy.copy(model)
    fresh.history = []
    return fresh


@fuzz_settings
@given(batch=answers, junk=st.lists(json_like, max_size=2), batch_size=st.sampled_from([1, 8, 0, -1, "8", None]))
def test_entity_recognizer_survives_bad_answers(batch, junk, batch_size):
    # The updates train the shared tiny pipeline; only survival matters here.
    model = with_empty_history(NER_MODEL)
    exercise(model.update, (batch,), {"batch_size": batch_size})
    exercise(model.update, (batch + junk,), {})
    exercise(lambda b: drain(model.make_best(b)), (batch,), {})
    exercise(lambda s: drain(model(s)), (iter(batch),), {})


@fuzz_settings
@given(stream=streams(), labels=st.sampled_from([None, LABELS, [], "PERSON", 5]),
       batch_size=st.sampled_from([1, 64, 0, -2, None]), beam_width=st.sampled_from([1, 16, 0, None]),
       min_score=st.sampled_from([0.0, 0.001, 2.0, float("nan"), None]))
def test_predict_survives_bad_streams_and_settings(stream, labels, batch_size, beam_width, min_score):
    exercise(predict, (stream, NLP, labels, batch_size, beam_width, min_score), {})


# ---------------------------------------------------------------------------
# The text classifier

CATS = ["SPORT", "FOOD"]


def tiny_textcat(factory):
    nlp = spacy.blank("en")
    textcat.add_text_classifier(nlp, list(CATS), exclusive_classes=factory == "textcat")
    return nlp


TEXTCAT_NLPS = {factory: tiny_textcat(factory) for factory in ("textcat", "textcat_multilabel")}

option = st.fixed_dictionaries({}, optional={"id": st.sampled_from(CATS + ["X", 1]) | json_like,
                                             "text": json_like})
choice_answer = st.fixed_dictionaries(
    {},
    optional={
        "text": st.sampled_from(["The match.", "", "Soup."]) | st.text(max_size=20) | json_like,
        "label": st.sampled_from(CATS + ["X", ""]) | json_like,
        "options": st.lists(option, max_size=3) | json_like,
        "accept": st.lists(st.sampled_from(CATS + ["X", 1]), max_size=3) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "meta": json_like,
    },
)


@fuzz_settings
@given(batch=st.lists(choice_answer | tasks, max_size=5), junk=st.lists(json_like, max_size=2),
       revise=st.booleans(), factory=st.sampled_from(sorted(TEXTCAT_NLPS)),
       labels=st.sampled_from([CATS, [], ["X"], "SPORT", 5]))
def test_text_classifier_survives_bad_answers_and_streams(batch, junk, revise, factory, labels):
    model = textcat.TextClassifier(TEXTCAT_NLPS[factory], labels, factory)
    model.history = [("The match.", {"SPORT": 1.0})] * 3
    exercise(model.update, (batch,), {"revise": revise})
    exercise(model.update, (batch + junk,), {"revise": revise})
    exercise(lambda s: drain(model(s)), (iter(batch),), {})
    exercise(lambda s: drain(model(s, batch_size=1)), (batch + junk,), {})
    # whatever entered the history can be trained on again
    for text, cats in model.history:
        assert isinstance(cats, dict) and set(cats.values()) <= {0.0, 1.0}
    model._update([t for t, _ in model.history], [c for _, c in model.history], {})


@pytest.mark.parametrize("factory", sorted(TEXTCAT_NLPS))
def test_text_classifier_trains_on_after_a_bad_answer(factory):
    nlp = tiny_textcat(factory)
    model = textcat.TextClassifier(nlp, CATS, factory)
    good = [{"text": "The striker scored.", "label": "SPORT", "answer": "accept"},
            {"text": "Bake the bread.", "options": [{"id": "SPORT"}, {"id": "FOOD"}], "accept": ["FOOD"],
             "answer": "accept"}]
    bad = [{"label": "SPORT", "answer": "accept"},
           {"text": 7, "label": "SPORT", "answer": "reject"},
           {"text": "Both.", "options": [{"id": "SPORT"}, {"id": "FOOD"}], "accept": ["SPORT", "FOOD"],
            "answer": "accept"}]
    random.seed(0)
    failed = 0
    for step in range(9):
        batch = good + [bad[step // 3]] if step % 3 == 1 else good
        before = nlp.get_pipe(factory).to_bytes(exclude=["vocab"])
        try:
            loss = model.update(batch, revise=True)
        except (KeyError, ValueError):
            failed += 1
            assert nlp.get_pipe(factory).to_bytes(exclude=["vocab"]) == before
            continue
        assert type(loss) is float and loss > 0
        assert nlp.get_pipe(factory).to_bytes(exclude=["vocab"]) != before
    # two categories at once are an answer only the multi-label classifier takes
    assert failed == (3 if factory == "textcat" else 2)
    assert len(model.history) == 2 * (9 - failed) + (0 if factory == "textcat" else 1)
    assert all(isinstance(text, str) for text, _ in model.history)


# ---------------------------------------------------------------------------
# The dependency parser

DEP_GOLD = [
    ("Anna reads the book .", [1, 1, 3, 1, 1], ["nsubj", "ROOT", "det", "dobj", "punct"]),
    ("Bob likes a car .", [1, 1, 3, 1, 1], ["nsubj", "ROOT", "det", "dobj", "punct"]),
    ("The old car sees Erin .", [2, 2, 3, 3, 3, 3], ["det", "amod", "nsubj", "ROOT", "dobj", "punct"]),
]


def tiny_parser():
    nlp = spacy.blank("en")
    # every label kept: the parser is initialised on a handful of sentences
    nlp.add_pipe("parser", config={"min_action_freq": 1})
    examples = [Example.from_dict(nlp.make_doc(t), {"heads": h, "deps": d}) for t, h, d in DEP_GOLD]
    nlp.initialize(lambda: examples)
    return nlp


DEP_NLP = tiny_parser()
# Made once: its private copy of the pipeline takes a while to make.
DEP_MODEL = dep.DependencyParser(DEP_NLP)
ARC_LABELS = ["nsubj", "dobj", "det", "punct"]

dep_arc = st.fixed_dictionaries(
    {},
    optional={
        "head": st.integers(-2, 8) | json_like,
        "child": st.integers(-2, 8) | json_like,
        "label": st.sampled_from(ARC_LABELS + ["", "\ud800"]) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "score": json_like,
        "rank": json_like,
    },
)
dep_answer = st.fixed_dictionaries(
    {},
    optional={
        "text": st.sampled_from([t for t, _, _ in DEP_GOLD] + ["", " ", "Bob", "\ud800 reads ."])
        | st.text(max_size=20) | json_like,
        "arcs": st.lists(dep_arc, max_size=4) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "_input_hash": json_like,
        "meta": json_like,
    },
)


@fuzz_settings
@given(batch=st.lists(dep_answer | tasks, max_size=5), junk=st.lists(json_like, max_size=2),
       batch_size=st.sampled_from([1, 8, 0, -1, "8", None]))
def test_dependency_parser_survives_bad_answers(batch, junk, batch_size):
    # The updates train the shared tiny pipeline; only survival matters here.
    model = with_empty_history(DEP_MODEL)
    exercise(model.update, (batch,), {"batch_size": batch_size})
    exercise(model.update, (batch + junk,), {})
    exercise(lambda s: drain(model(s, batch_size=2, beam_width=4)), (iter(batch),), {})
    # whatever entered the history can be trained on again
    if model.history:
        model._update([eg["text"] for eg in model.history], [eg["arcs"] for eg in model.history], {})


@fuzz_settings
@given(stream=streams(), labels=st.sampled_from([None, ARC_LABELS, [], "nsubj", 5]),
       batch_size=st.sampled_from([1, 64, 0, -2, None]), beam_width=st.sampled_from([1, 16, 0, None]),
       min_score=st.sampled_from([0.0, 0.5, 2.0, float("nan"), None]))
def test_dependency_predict_survives_bad_streams_and_settings(stream, labels, batch_size, beam_width, min_score):
    exercise(dep.predict, (stream, DEP_NLP, labels, batch_size, beam_width, min_score), {})


DEP_TEXT = "Anna reads the book ."


def arc_answer(head, child, label, answer="accept", text=DEP_TEXT):
    return {"text": text, "arcs": [{"head": head, "child": child, "label": label}], "answer": answer}


class Label(str):
    """A label that compares, hashes and prints as no str does."""

    def _refuse(self, *args):
        raise RuntimeError("a method of the label was called")

    __eq__ = __ne__ = __hash__ = __str__ = __repr__ = __format__ = _refuse


@pytest.mark.parametrize("bad, kept_arcs, skips", [
    # the bad answers, the arcs of their text that the history keeps, the
    # skip lines; skipped with a log line, the rest of the batch trains
    ([arc_answer(1, 9, "nsubj")], 0, 1),
    ([arc_answer(-1, 0, "nsubj")], 0, 1),
    ([arc_answer(1.0, 0, "nsubj")], 0, 1),
    ([arc_answer(True, 0, "nsubj")], 0, 1),
    ([arc_answer(2**64, 0, "nsubj")], 0, 1),
    ([arc_answer(1, 0, None)], 0, 1),
    ([arc_answer(1, 0, 5)], 0, 1),
    ([arc_answer(1, 0, "\ud800")], 0, 1),
    ([{"text": DEP_TEXT, "arcs": [{"head": 1, "child": 0}], "answer": "reject"}], 0, 1),
    ([{"text": DEP_TEXT, "arcs": ["not an arc"]}], 0, 1),
    ([{"text": DEP_TEXT, "arcs": ["not an arc"], "answer": "accept"}], 0, 1),
    ([{"arcs": [], "answer": "accept"}], 0, 1),
    ([arc_answer(1, 0, "nsubj", text=None)], 0, 1),
    ([arc_answer(1, 0, "nsubj", text="\ud800 reads .")], 0, 1),
    ([list(arc_answer(1, 0, "nsubj").items())], 0, 1),
    ([dict(arc_answer(1, 0, "nsubj"), tokens=[{"text": "Anna reads"}, {"text": "the book ."}])], 0, 1),
    # two accepted heads that make a cycle: the second is left out
    ([arc_answer(1, 0, "nsubj"), arc_answer(0, 1, "dep")], 1, 1),
    # token indices of another integer type train, without a log line, and so
    # do labels of a str subclass (as their exact value)
    ([arc_answer(numpy.int64(1), numpy.int32(0), "nsubj")], 1, 0),
    ([arc_answer(1, 0, numpy.str_("nsubj"))], 1, 0),
    ([arc_answer(1, 0, Label("nsubj"))], 1, 0),
])
def test_dependency_parser_trains_on_after_a_bad_answer(monkeypatch, bad, kept_arcs, skips):
    nlp = tiny_parser()
    model = dep.DependencyParser(nlp)
    lines = []
    monkeypatch.setattr(dep, "log", lambda *args: lines.append(args))
    good = [arc_answer(1, 0, "nsubj", text="Bob likes a car ."),
            arc_answer(3, 2, "det", "reject", text="The old car sees Erin .")]
    random.seed(0)
    for step in range(4):
        batch = good + bad if step == 1 else good
        before = nlp.get_pipe("parser").to_bytes(exclude=["vocab"])
        lines.clear()
        loss = model.update(batch)
        assert type(loss) is float and loss > 0
        assert nlp.get_pipe("parser").to_bytes(exclude=["vocab"]) != before
        skipped = [line for line in lines if line[0].startswith("MODEL: Skipping")]
        assert len(skipped) == (skips if step == 1 else 0)
    bad_records = [eg for eg in model.history if eg["text"] == DEP_TEXT]
    assert len(model.history) == 8 + len(bad_records)
    assert [len(eg["arcs"]) for eg in bad_records] == ([kept_arcs] if kept_arcs else [])
    model._update([eg["text"] for eg in model.history], [eg["arcs"] for eg in model.history], {})


# ---------------------------------------------------------------------------
# The tagger

TAGS = ["DET", "NOUN", "VERB"]


def tiny_tagger(shared):
    """A tagger alone, or a tagger and a parser listening to one tok2vec."""
    nlp = spacy.blank("en")
    listener = {"@architectures": "spacy.Tok2VecListener.v1", "width": 96, "upstream": "*"}
    if shared:
        nlp.add_pipe("tok2vec")
        nlp.add_pipe("tagger", config={"model": {"tok2vec": listener}})
        nlp.add_pipe("parser", config={"min_action_freq": 1, "model": {"tok2vec": listener}})
    else:
        nlp.add_pipe("tagger")
    gold = {"tags": ["DET", "NOUN", "VERB"], "heads": [1, 2, 2], "deps": ["det", "nsubj", "ROOT"]}
    nlp.initialize(lambda: [Example.from_dict(nlp.make_doc("The cat sat"), gold)])
    return nlp


TAGGER_NLPS = {shared: tiny_tagger(shared) for shared in (False, True)}

token = st.fixed_dictionaries(
    {"text": st.sampled_from(["The", "cat", "sat", "", " "]) | json_like},
    optional={"start": st.integers(-1, 12) | json_like, "end": st.integers(-1, 12) | json_like,
              "ws": st.booleans() | json_like},
)
tag_span = st.fixed_dictionaries(
    {},
    optional={"start": st.sampled_from([0, 4, 8]) | st.integers(-1, 12) | json_like,
              "end": st.sampled_from([3, 7, 11]) | st.integers(-1, 12) | json_like,
              "label": st.sampled_from(TAGS + ["X", ""]) | json_like},
)
tag_answer = st.fixed_dictionaries(
    {},
    optional={
        "text": st.sampled_from(["The cat sat", "", "cat"]) | st.text(max_size=12) | json_like,
        "tokens": st.lists(token, max_size=4) | json_like,
        "spans": st.lists(tag_span, max_size=2) | json_like,
        "answer": st.sampled_from(["accept", "reject", "ignore"]) | json_like,
        "meta": json_like,
    },
)


@fuzz_settings
@given(batch=st.lists(tag_answer | tasks, max_size=5), junk=st.lists(json_like, max_size=2),
       shared=st.booleans(), labels=st.sampled_from([None, TAGS, [], ["X"], "NOUN", 5]))
def test_tagger_survives_bad_answers_and_streams(batch, junk, shared, labels):
    model = tag.Tagger(TAGGER_NLPS[shared], label=labels)
    exercise(model.update, (batch,), {})
    exercise(model.update, (batch + junk,), {})
    exercise(lambda s: drain(model(s)), (iter(batch),), {})
    exercise(lambda s: drain(model(s)), (batch + junk,), {})
    exercise(tag.merge_tags, (batch + junk,), {})


def tag_answer_for(text, i, label, decision):
    doc = NLP.make_doc(text)
    t = doc[i]
    return {"text": text, "answer": decision,
            "tokens": [{"text": w.text, "start": w.idx, "end": w.idx + len(w), "ws": bool(w.whitespace_)} for w in doc],
            "spans": [{"start": t.idx, "end": t.idx + len(t), "label": label}]}


@pytest.mark.parametrize("shared", [False, True], ids=["tagger", "shared-tok2vec"])
def test_tagger_trains_on_after_a_bad_answer(shared):
    nlp = tiny_tagger(shared)
    model = tag.Tagger(nlp)
    good = [tag_answer_for("The dog ran", 1, "NOUN", "accept"), tag_answer_for("A cat sat", 2, "NOUN", "reject")]
    bad = [dict(good[0], spans=[{"start": 4, "end": 8, "label": "NOUN"}]),  # the space after the token
           dict(good[0], spans=[{"start": 4, "end": 7, "label": "ADJ"}]),  # a tag the tagger lacks
           dict(good[0], tokens=[dict(t, text=7) for t in good[0]["tokens"]]),
           {"text": "The dog ran", "spans": [], "answer": "accept"}]
    failed = 0
    for step in range(12):
        batch = good + [bad[step // 3]] if step % 3 == 1 else good
        before = nlp.to_bytes(exclude=["vocab"])
        try:
            loss = model.update(batch)
        except (KeyError, ValueError):
            failed += 1
            assert nlp.to_bytes(exclude=["vocab"]) == before
            continue
        assert type(loss) is float and loss > 0
        assert nlp.to_bytes(exclude=["vocab"]) != before
    assert failed == 4


# ---------------------------------------------------------------------------
# Every model's update: a run of good answers with one bad answer in the middle.
# The bad answer fails its own update, leaving the model as it was, or is
# skipped; the history never holds a record that cannot train, and the
# updates after it train (a float loss, changed weights).
#
# A model takes part through one row of MODEL_CASES: how to make it, its good
# answers, where its answers hold what it trains on (the bad answers are made
# from that), its weights, and a replay of its whole history (nothing to do
# for a model that keeps none).


@dataclass(frozen=True)
class AnswerShape:
    """Where a model's answers hold what it trains on."""

    items: Optional[str] = None  # the answer's list of item dicts
    positions: Tuple[str, ...] = ()  # item fields holding integer positions or offsets
    ordered: Optional[Tuple[str, str]] = None  # (start, end) fields of an item that must be in order
    item_labels: Tuple[str, ...] = ()  # item fields holding labels
    labels: Tuple[str, ...] = ()  # answer fields holding labels


@dataclass(frozen=True)
class ModelCase:
    name: str
    make: Callable[[], Any]  # a model with an empty history
    good: Any  # strategy: a good answer
    shape: AnswerShape
    update: Callable[[Any, list], Any]
    weights: Callable[[Any], list]  # the trained component's parameter arrays
    # trains on the whole history once through _update (its keywords given):
    # fails on a record that cannot train
    replay: Callable[..., None]
    teaching: Any = None  # strategy: a good answer sure to change the weights (default: `good`)


def parameters(component):
    return [node.get_param(name).copy() for node in component.model.walk() for name in node.param_names
            if node.has_param(name)]


def changed(before, after):
    return any(not numpy.array_equal(a, b) for a, b in zip(before, after))


class Text(str):
    """A str subclass: what a tokenizer written for exact strs refuses."""


NOT_INTS = [None, "3", "", 2.0, float("nan"), True, False, [1], {"start": 1}, b"1"]
HUGE = [2**63, 2**64 + 1, -(2**63) - 1, 10**30]
NOT_STRS = [None, 0, 1.5, True, ["PERSON"], {"label": "PERSON"}, b"PERSON", ("A",)]
NOT_LISTS = [None, {}, "abc", 5, {"start": 0, "end": 1}]
NOT_DICTS = [None, "span", 3, [0, 1, "PERSON"], (0, 1)]
NOT_TEXTS = [None, 7, 2.5, b"Alice", ["Alice"], {"text": "Alice"}]


# Each class breaks one thing of a good answer (a deep copy of it), or gives
# NOTHING where the answer has nothing of that kind.
NOTHING = object()


def _item(draw, answer, shape):
    """One of the answer's items, or None."""
    items = answer.get(shape.items) if shape.items else None
    if not isinstance(items, list) or not items:
        return None
    return items[draw(st.integers(0, len(items) - 1))]


def _reversed(draw, answer, shape):
    item = _item(draw, answer, shape)
    if item is None or not shape.ordered:
        return NOTHING
    start, end = shape.ordered
    if item[start] == item[end]:
        item[start] = item[end] + 1
    else:
        item[start], item[end] = item[end], item[start]
    return answer


def _position(values):
    def breaks(draw, answer, shape):
        item = _item(draw, answer, shape)
        if item is None or not shape.positions:
            return NOTHING
        item[draw(st.sampled_from(shape.positions))] = draw(values)
        return answer
    return breaks


def _past_the_text(draw, answer, shape):
    item = _item(draw, answer, shape)
    if item is None or not shape.ordered:
        return NOTHING
    item[shape.ordered[1]] = len(answer["text"]) + draw(st.integers(1, 3))
    return answer


def _missing_field(draw, answer, shape):
    item = _item(draw, answer, shape)
    fields = shape.positions + shape.item_labels
    if item is None or not fields:
        return NOTHING
    del item[draw(st.sampled_from(fields))]
    return answer


def _label(values):
    def breaks(draw, answer, shape):
        places = [(answer, key) for key in shape.labels if key in answer]
        item = _item(draw, answer, shape)
        if item is not None:
            places += [(item, key) for key in shape.item_labels]
        if not places:
            return NOTHING
        target, key = draw(st.sampled_from(places))
        target[key] = draw(values)
        return answer
    return breaks


def _no_text(draw, answer, shape):
    del answer["text"]
    return answer


def _text(values):
    def breaks(draw, answer, shape):
        answer["text"] = draw(values(answer["text"]))
        return answer
    return breaks


def _items_not_a_list(draw, answer, shape):
    if not shape.items or shape.items not in answer:
        return NOTHING
    answer[shape.items] = draw(st.sampled_from(NOT_LISTS) | st.just(tuple(answer[shape.items])))
    return answer


def _item_not_a_dict(draw, answer, shape):
    items = answer.get(shape.items) if shape.items else None
    if not items:
        return NOTHING
    items[draw(st.integers(0, len(items) - 1))] = draw(st.sampled_from(NOT_DICTS))
    return answer


def _answer_not_a_dict(draw, answer, shape):
    return draw(st.sampled_from([list(answer.items()), answer["text"], None, 5]))


BAD_ANSWER_CLASSES = {
    "reversed offsets": _reversed,
    "offset not an integer": _position(st.sampled_from(NOT_INTS)),
    "huge offset": _position(st.sampled_from(HUGE) | st.integers(min_value=2**63, max_value=2**80)),
    "negative offset": _position(st.integers(-50, -1)),
    "offset past the text": _past_the_text,
    "missing field": _missing_field,
    "label not a str": _label(st.sampled_from(NOT_STRS)),
    "label with a surrogate": _label(st.sampled_from(["\ud800", "PER\udc80SON"])),
    "no text": _no_text,
    "text not a str": _text(lambda text: st.sampled_from(NOT_TEXTS) | st.just(Text(text))),
    "text with a surrogate": _text(lambda text: st.just(text + " \ud83d")),
    "items not a list": _items_not_a_list,
    "item not a dict": _item_not_a_dict,
    "answer not a dict": _answer_not_a_dict,
}


@st.composite
def bad_answers(draw, case):
    """(class, answer): a good answer of the case with one thing broken, the
    class drawn among those that apply to it."""
    good = draw(case.good)
    for kind in draw(st.permutations(sorted(BAD_ANSWER_CLASSES))):
        bad = BAD_ANSWER_CLASSES[kind](draw, copy.deepcopy(good), case.shape)
        if bad is not NOTHING:
            return kind, bad
    raise AssertionError("no class of bad answers applies")  # "no text" always does


# The entity recognizer: spans on the tokens of a few texts.
ENTITY_TEXTS = ["Alice lives in Berlin.", "Bob met Carol in Paris.", "Nothing here."]
ENTITY_TOKENS = {text: [(t.idx, t.idx + len(t)) for t in NLP.make_doc(text)] for text in ENTITY_TEXTS}


@st.composite
def entity_answers(draw, answers=("accept", "reject"), labels=tuple(LABELS) + ("O",)):
    text = draw(st.sampled_from(ENTITY_TEXTS))
    tokens = ENTITY_TOKENS[text]
    spans = []
    for _ in range(draw(st.integers(1, 2))):
        i = draw(st.integers(0, len(tokens) - 1))
        j = draw(st.integers(i, min(i + 2, len(tokens) - 1)))
        spans.append({"start": tokens[i][0], "end": tokens[j][1], "label": draw(st.sampled_from(labels))})
    return {"text": text, "spans": spans, "answer": draw(st.sampled_from(answers))}


def replay_entities(model, **kwargs):
    model._update([r["text"] for r in model.history], [r["spans"] for r in model.history], {}, **kwargs)


# The text classifier: a label to accept or reject, or options to choose from.
@st.composite
def choice_answers(draw):
    text = draw(st.sampled_from(["The match.", "Soup with bread.", "A goal."]))
    if draw(st.booleans()):
        return {"text": text, "label": draw(st.sampled_from(CATS)), "answer": draw(st.sampled_from(["accept", "reject"]))}
    return {"text": text, "options": [{"id": c} for c in CATS], "accept": [draw(st.sampled_from(CATS))],
            "answer": "accept"}


def textcat_case(factory):
    model = textcat.TextClassifier(TEXTCAT_NLPS[factory], list(CATS), factory)

    def replay(m, **kwargs):
        m._update([text for text, _ in m.history], [cats for _, cats in m.history], {}, **kwargs)

    return ModelCase(
        name=factory, make=lambda: with_empty_history(model), good=choice_answers(),
        shape=AnswerShape(items="options", item_labels=("id",), labels=("label",)),
        update=lambda m, batch: m.update(batch, revise=True),
        weights=lambda m: parameters(m.nlp.get_pipe(factory)), replay=replay)


# The dependency parser: gold arcs of a few sentences, accepted, or rejected
# as another label.
@st.composite
def dep_answers(draw, answers=("accept", "reject")):
    text, heads, deps = draw(st.sampled_from(DEP_GOLD))
    children = draw(st.lists(st.integers(0, len(heads) - 1), min_size=1, max_size=2, unique=True))
    decision = draw(st.sampled_from(answers))
    arcs = [{"head": heads[c], "child": c, "label": deps[c] if decision == "accept" else "dobj" if deps[c] != "dobj"
             else "det", "answer": decision} for c in children]
    return {"text": text, "arcs": arcs, "answer": "accept"}


def replay_arcs(model, **kwargs):
    model._update([eg["text"] for eg in model.history], [eg["arcs"] for eg in model.history], {}, **kwargs)


# The tagger: a token of a few texts with one of its tags.
@st.composite
def tag_answers(draw, answers=("accept", "reject")):
    text = draw(st.sampled_from(["The cat sat", "A dog ran", "The dog sat"]))
    return tag_answer_for(text, draw(st.integers(0, 2)), draw(st.sampled_from(TAGS)), draw(st.sampled_from(answers)))


MODEL_CASES = [
    ModelCase(
        name="ner", make=lambda: with_empty_history(NER_MODEL), good=entity_answers(),
        shape=AnswerShape(items="spans", positions=("start", "end"), ordered=("start", "end"),
                          item_labels=("label",)),
        update=lambda m, batch: m.update(batch), weights=lambda m: parameters(m.nlp.get_pipe("ner")),
        replay=replay_entities, teaching=entity_answers(answers=("accept",), labels=tuple(LABELS))),
    *(textcat_case(factory) for factory in sorted(TEXTCAT_NLPS)),
    ModelCase(
        name="dep", make=lambda: with_empty_history(DEP_MODEL), good=dep_answers(),
        shape=AnswerShape(items="arcs", positions=("head", "child"), item_labels=("label",)),
        update=lambda m, batch: m.update(batch), weights=lambda m: parameters(m.nlp.get_pipe("parser")),
        replay=replay_arcs, teaching=dep_answers(answers=("accept",))),
    *(ModelCase(
        name="tag-shared" if shared else "tag", make=lambda shared=shared: tag.Tagger(TAGGER_NLPS[shared]),
        good=tag_answers(), shape=AnswerShape(items="spans", positions=("start", "end"), ordered=("start", "end"),
                                              item_labels=("label",)),
        update=lambda m, batch: m.update(batch), weights=lambda m: parameters(m.nlp.get_pipe("tagger")),
        replay=lambda m, **kwargs: None, teaching=tag_answers(answers=("accept",))) for shared in (False, True)),
]

# Each example trains a pipeline several times; a failing one is reported as
# drawn (its draws are small and labelled) rather than shrunk for minutes.
model_settings = settings(fuzz_settings, max_examples=200 if LONG else 20,
                          phases=[Phase.explicit, Phase.reuse, Phase.generate])


def trains(case, model, batch):
    before = case.weights(model)
    loss = case.update(model, batch)
    assert type(loss) is float
    assert changed(before, case.weights(model)), "the update did not train"


# The weights of each shared pipeline as the first example found them: every
# example starts from them, so that hundreds of examples of the long profile do
# not train a tiny pipeline until its answers teach it nothing more.
WEIGHTS_AT_START = {}


def restore_weights(nlp):
    saved = WEIGHTS_AT_START.setdefault(id(nlp), nlp.to_bytes(exclude=["vocab"]))
    nlp.from_bytes(saved, exclude=["vocab"])


def history_of(model):
    return [id(record) for record in getattr(model, "history", ())]


@pytest.mark.parametrize("case", MODEL_CASES, ids=lambda case: case.name)
def test_a_bad_answer_fails_once_or_is_skipped(case):
    # Every good batch holds an answer that teaches something.
    teaching = case.good if case.teaching is None else case.teaching
    batches = st.tuples(teaching, st.lists(case.good, max_size=2)).map(lambda t: [t[0], *t[1]])

    @model_settings
    @given(data=st.data())
    def run(data):
        model = case.make()
        restore_weights(model.nlp)
        before = data.draw(st.lists(batches, min_size=1, max_size=2), label="before")
        middle = data.draw(batches, label="middle")
        kind, bad = data.draw(bad_answers(case), label="bad answer")
        note(f"class: {kind}")
        middle.insert(data.draw(st.integers(0, len(middle))), bad)
        after = data.draw(st.lists(batches, min_size=2, max_size=2), label="after")

        for batch in before:
            trains(case, model, batch)
        history, weights = history_of(model), case.weights(model)
        try:
            loss = case.update(model, middle)
        except Exception:
            # failed, before any change
            assert history_of(model) == history
            assert not changed(weights, case.weights(model))
        else:
            # skipped (or harmless): the good answers of the batch trained
            assert type(loss) is float and changed(weights, case.weights(model))
        for batch in after:
            trains(case, model, batch)
        case.replay(model)

    run()


# drop and batch_size are refused before anything trains: a drop that spaCy
# would store on the layers before it fails spoils every later update.
BAD_UPDATE_ARGS = [
    ({"drop": numpy.full(3, 0.2)}, TypeError),
    ({"drop": float("nan")}, ValueError),
    ({"drop": 1.0}, ValueError),
    ({"drop": -0.1}, ValueError),
    ({"drop": "0.2"}, TypeError),
    ({"drop": "0.2" * 10**5}, TypeError),
    ({"batch_size": 0}, ZeroDivisionError),
    ({"batch_size": -1}, ValueError),
    ({"batch_size": "8"}, TypeError),
    ({"batch_size": 2.5}, TypeError),
]
TEACHING_BATCHES = {
    "ner": [{"text": "Alice lives in Berlin.", "answer": "accept",
             "spans": [{"start": 0, "end": 5, "label": "PERSON"}, {"start": 15, "end": 21, "label": "GPE"}]}],
    "dep": [arc_answer(1, 0, "nsubj", text="Bob likes a car ."), arc_answer(3, 2, "det", text="Anna reads the book .")],
    **{factory: [{"text": "The match.", "label": "SPORT", "answer": "accept"},
                 {"text": "Soup with bread.", "options": [{"id": c} for c in CATS], "accept": ["FOOD"],
                  "answer": "accept"}] for factory in TEXTCAT_NLPS},
}
BATCHED = ("ner", "dep")  # the models whose update takes a batch_size


@pytest.mark.parametrize("case", [case for case in MODEL_CASES if case.name in BATCHED], ids=lambda case: case.name)
@pytest.mark.parametrize("kwargs, error", BAD_UPDATE_ARGS, ids=lambda v: repr(v)[:30])
def test_bad_drop_or_batch_size_is_refused_before_training(case, kwargs, error):
    model = case.make()
    restore_weights(model.nlp)
    batch = TEACHING_BATCHES[case.name]
    trains(case, model, batch)
    history, weights = history_of(model), case.weights(model)
    with pytest.raises(error) as raised:
        model.update(batch, **kwargs)
    assert len(str(raised.value)) < 300
    assert history_of(model) == history and not changed(weights, case.weights(model))
    with pytest.raises(error):  # whatever the answers: none at all here
        model.update([], **kwargs)
    trains(case, model, batch)


# _update, which callers may call on their own, checks drop as update does,
# before anything trains: on a NaN drop spaCy trains every weight to NaN
# without an error, and an array stored on the layers fails every later call.
@pytest.mark.parametrize("case", [case for case in MODEL_CASES if case.name in TEACHING_BATCHES],
                         ids=lambda case: case.name)
@pytest.mark.parametrize("drop", [float("nan"), 1.5, "0.2", numpy.full(3, 0.2)], ids=lambda v: repr(v)[:20])
def test_private_update_checks_drop_as_update_does(case, drop):
    model = case.make()
    restore_weights(model.nlp)
    batch = TEACHING_BATCHES[case.name]
    trains(case, model, batch)  # a history to train on
    with pytest.raises(Exception) as by_update:
        model.update(batch, drop=drop)
    before = model.nlp.to_bytes(exclude=["vocab"])
    with pytest.raises(type(by_update.value)) as by_private:
        case.replay(model, drop=drop)
    assert str(by_private.value) == str(by_update.value)
    assert model.nlp.to_bytes(exclude=["vocab"]) == before
    text = batch[0]["text"]
    model.nlp(text)
    list(model([set_hashes({"text": text})]))
    weights = case.weights(model)
    case.replay(model, drop=0.2)
    assert changed(weights, case.weights(model))
