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
from tessary.models import tag, textcat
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
    doc = spacy.blank("en").make_doc(text)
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
