"""The models with real (tiny) pipelines, fed generated bad records: their
streams, updates and best analyses must work or raise a Python exception, and
a bad answer must not spoil the updates after it."""
import random

import pytest
import spacy
from hypothesis import given
from hypothesis import strategies as st
from spacy.training import Example

from fuzz import drain, exercise, fuzz_settings, json_like, streams, tasks
from tessary.models import dep, textcat
from tessary.models.ner import EntityRecognizer, predict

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


@fuzz_settings
@given(batch=answers, junk=st.lists(json_like, max_size=2), batch_size=st.sampled_from([1, 8, 0, -1, "8", None]))
def test_entity_recognizer_survives_bad_answers(batch, junk, batch_size):
    model = EntityRecognizer(NLP, label=LABELS)
    # The updates train the shared tiny pipeline; only survival matters here.
    model.orig_nlp = NLP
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
    model = dep.DependencyParser(DEP_NLP)
    # The updates train the shared tiny pipeline; only survival matters here.
    model.orig_nlp = DEP_NLP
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


@pytest.mark.parametrize("bad, kept_arcs", [
    # skipped with a log line, the rest of the batch trains
    ([arc_answer(1, 9, "nsubj")], 0),
    ([arc_answer(-1, 0, "nsubj")], 0),
    ([arc_answer(1.0, 0, "nsubj")], 0),
    ([arc_answer(2**64, 0, "nsubj")], 0),
    ([arc_answer(1, 0, None)], 0),
    ([arc_answer(1, 0, 5)], 0),
    ([arc_answer(1, 0, "\ud800")], 0),
    ([{"text": DEP_TEXT, "arcs": [{"head": 1, "child": 0}], "answer": "reject"}], 0),
    ([{"text": DEP_TEXT, "arcs": ["not an arc"]}], 0),
    ([arc_answer(1, 0, "nsubj", text=None)], 0),
    ([arc_answer(1, 0, "nsubj", text="\ud800 reads .")], 0),
    # two accepted heads that make a cycle: the second is left out
    ([arc_answer(1, 0, "nsubj"), arc_answer(0, 1, "dep")], 1),
    # the merge refuses them: the update fails and changes nothing
    ([{"arcs": [], "answer": "accept"}], None),
    ([{"text": DEP_TEXT, "arcs": ["not an arc"], "answer": "accept"}], None),
])
def test_dependency_parser_trains_on_after_a_bad_answer(monkeypatch, bad, kept_arcs):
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
        history = list(model.history)
        lines.clear()
        try:
            loss = model.update(batch)
        except (KeyError, AttributeError, TypeError):
            assert kept_arcs is None and step == 1
            assert model.history == history and nlp.get_pipe("parser").to_bytes(exclude=["vocab"]) == before
            continue
        assert type(loss) is float and loss > 0
        assert nlp.get_pipe("parser").to_bytes(exclude=["vocab"]) != before
        skipped = [line for line in lines if line[0].startswith("MODEL: Skipping")]
        assert len(skipped) == (step == 1 and kept_arcs is not None)
    bad_records = [eg for eg in model.history if eg["text"] == DEP_TEXT]
    assert len(model.history) == (6 if kept_arcs is None else 8) + len(bad_records)
    assert [len(eg["arcs"]) for eg in bad_records] == ([kept_arcs] if kept_arcs else [])
    model._update([eg["text"] for eg in model.history], [eg["arcs"] for eg in model.history], {})
