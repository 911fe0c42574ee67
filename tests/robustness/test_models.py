"""The entity model with a real (tiny) pipeline, fed generated bad records:
its stream, update and best analyses must work or raise a Python exception."""
import spacy
from hypothesis import given
from hypothesis import strategies as st
from spacy.training import Example

from fuzz import drain, exercise, fuzz_settings, json_like, streams, tasks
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
