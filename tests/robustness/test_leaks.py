"""Stream steps hold no Python memory after they finish, and a stream dropped or
closed half-way releases the records, sources and files it held."""
import gc
import weakref

import pytest

import spacy

from tessary.components import filters, loaders, preprocess, sorters
from tessary.components.feeds import Feed
from memory import held_after
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR, set_hashes

NLP = spacy.blank("en")
NLP.add_pipe("sentencizer")

N = 20_000
# What may remain after the second run: interned names, caches warmed on first
# use. A leak of one reference per task would keep every task (several MB).
BOUND = 64 * 1024


class Task(dict):
    """A task record that can be watched with a weak reference."""


def make_tasks(n=N):
    return [set_hashes(Task(text=f"text {i % (n // 2)}", label="A")) for i in range(n)]


def with_spans(stream):
    for task in stream:
        task["spans"] = [{"start": 0, "end": 4, "label": "A"}, {"start": 5, "end": len(task["text"]), "label": "B"}]
        yield task


STEPS = {
    "filter_empty": lambda s: filters.filter_empty(s, "text"),
    "filter_duplicates": lambda s: filters.filter_duplicates(s, by_input=True, warn_fn=lambda m: None),
    "filter_tasks": lambda s: filters.filter_tasks(s, [1, 2, 3]),
    "filter_inputs": lambda s: filters.filter_inputs(s, (x for x in [1, 2])),
    "get_stream": lambda s: loaders.get_stream(s, rehash=True, dedup=True, input_key="text", is_binary=False),
    "split_sentences": lambda s: preprocess.split_sentences(NLP, s),
    "add_tokens": lambda s: preprocess.add_tokens(NLP, with_spans(s)),
    "split_spans": lambda s: preprocess.split_spans(with_spans(s)),
    "add_labels_to_stream": lambda s: preprocess.add_labels_to_stream(s, ["A", "B"]),
    "prefer_uncertain": lambda s: iter(sorters.prefer_uncertain((0.5, t) for t in s)),
}




@pytest.mark.parametrize("name", sorted(STEPS))
def test_a_full_run_keeps_nothing(name):
    step = STEPS[name]

    def run():
        for _ in step(iter(make_tasks())):
            pass

    assert held_after(run) < BOUND


@pytest.mark.parametrize("name", sorted(STEPS))
@pytest.mark.parametrize("how", ["drop", "close"])
def test_a_stream_stopped_halfway_releases_what_it_held(name, how):
    tasks = make_tasks(100)
    refs = [weakref.ref(t) for t in tasks]
    closed = []

    def source():
        try:
            yield from tasks
        finally:
            closed.append(True)

    stream = STEPS[name](source())
    for _ in range(10):
        next(stream)
    del tasks
    if how == "close":
        stream.close()
    del stream
    gc.collect()
    assert closed == [True]
    assert sum(r() is not None for r in refs) == 0


def test_errors_midway_release_everything():
    tasks = make_tasks(50)
    refs = [weakref.ref(t) for t in tasks]
    tasks[25].pop(TASK_HASH_ATTR)
    stream = filters.filter_duplicates(tasks)
    with pytest.raises(KeyError):
        list(stream)
    del tasks, stream
    gc.collect()
    assert all(r() is None for r in refs)
    assert INPUT_HASH_ATTR  # keys stay importable constants


def test_feed_runs_keep_nothing(tmp_path):
    from tessary.components.db import Database

    db = Database(tmp_path / "feed.db")

    def run():
        feed = Feed(iter(make_tasks(4000)), db=db, batch_size=10, max_sessions=5)
        for round_no in range(40):
            for session in ("a", "b", "c"):
                batch = feed.get_batch(session)
                feed.receive_answers([dict(t, answer="accept") for t in batch], session)

    assert held_after(run) < BOUND


def test_entity_model_calls_keep_nothing():
    from spacy.training import Example

    from tessary.models.ner import EntityRecognizer

    nlp = spacy.blank("en")
    nlp.add_pipe("ner")
    gold = [("Alice lives in Berlin.", [(0, 5, "PERSON"), (15, 21, "GPE")]), ("Bob met Carol.", [(0, 3, "PERSON")])]
    nlp.initialize(lambda: [Example.from_dict(nlp.make_doc(t), {"entities": e}) for t, e in gold])
    texts = [f"{name} visited {city} with {other}." for name in ("Alice", "Bob", "Carol", "Dave")
             for city in ("Berlin", "Paris", "Rome") for other in ("Erin", "Frank")]

    def run():
        model = EntityRecognizer(nlp, label=["PERSON", "GPE"])
        tasks = [set_hashes({"text": t}) for t in texts * 20]
        scored = list(model(iter(tasks)))
        answers = [dict(task, answer="accept" if i % 2 else "reject") for i, (_, task) in enumerate(scored[:40])]
        model.update(answers)
        model.update(answers)
        list(model.make_best(answers))

    # spaCy keeps some caches of its own across a pipeline copy, and training
    # replaces weight arrays; keeping the scored tasks alone would hold
    # megabytes.
    assert held_after(run) < 4 * BOUND


def test_text_classifier_calls_keep_nothing():
    from tessary.models.textcat import TextClassifier, add_text_classifier

    nlp = spacy.blank("en")
    name = add_text_classifier(nlp, ["SPORT", "FOOD"])
    texts = [f"{who} {what} {when}." for who in ("The team", "Our chef", "A fan", "The cook")
             for what in ("won the match", "baked bread", "cooked soup", "scored a goal")
             for when in ("today", "again", "at last")]

    def run():
        model = TextClassifier(nlp, ["SPORT", "FOOD"], name)
        scored = list(model(iter([set_hashes(Task(text=t)) for t in texts * 10])))
        answers = [dict(task, answer="accept" if i % 2 else "reject") for i, (_, task) in enumerate(scored[:60])]
        model.update(answers)
        model.update(answers, revise=True)
        with pytest.raises(ValueError):
            model.update(answers + [{"text": None, "label": "SPORT", "answer": "accept"}])

    # Training replaces weight arrays; keeping the scored tasks alone would
    # hold well over the bound.
    assert held_after(run) < BOUND


def test_text_classifier_stream_stopped_halfway_releases_its_records():
    from tessary.models.textcat import add_text_classifier, predict

    nlp = spacy.blank("en")
    add_text_classifier(nlp, ["A"])
    tasks = make_tasks(100)
    refs = [weakref.ref(t) for t in tasks]
    stream = predict(iter(tasks), nlp, ["A"], 8)
    for _ in range(10):
        next(stream)
    del tasks, stream
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_dependency_parser_calls_keep_nothing():
    from spacy.training import Example

    from tessary.models.dep import DependencyParser

    nlp = spacy.blank("en")
    nlp.add_pipe("parser", config={"min_action_freq": 1})
    gold = [("Anna reads the book .", [1, 1, 3, 1, 1], ["nsubj", "ROOT", "det", "dobj", "punct"]),
            ("The old car sees Bob .", [2, 2, 3, 3, 3, 3], ["det", "amod", "nsubj", "ROOT", "dobj", "punct"])]
    nlp.initialize(lambda: [Example.from_dict(nlp.make_doc(t), {"heads": h, "deps": d}) for t, h, d in gold])
    texts = [f"{name} {verb} the {thing} ." for name in ("Anna", "Bob", "Carol", "Dave")
             for verb in ("reads", "sees", "buys") for thing in ("book", "car")]

    def run():
        model = DependencyParser(nlp)
        tasks = [set_hashes({"text": t}) for t in texts * 10]
        scored = list(model(iter(tasks), beam_width=8))
        answers = [dict(task, answer="accept" if i % 2 else "reject") for i, (_, task) in enumerate(scored[:40])]
        model.update(answers)
        model.update(answers + [{"text": "Anna reads .", "arcs": [{"head": 0, "child": 7, "label": "x"}],
                                 "answer": "accept"}])

    # spaCy keeps some caches of its own across a pipeline copy, and training
    # replaces weight arrays; keeping the scored tasks alone would hold
    # megabytes.
    assert held_after(run) < 4 * BOUND
