"""Reference cycles that run through the compiled modules' generators and
functions are freed by the cyclic garbage collector, as cycles through
Python's own generators and closures are."""
import gc
import itertools
import weakref

import pytest
import spacy

from tessary.components import filters, loaders, preprocess, printers, sorters

NLP = spacy.blank("en")
NLP.add_pipe("sentencizer")


class Job:
    """Keeps a stream made over its own generator method, as a recipe's
    controller keeps its stream: the job holds the stream, the stream's
    source holds the job."""

    def __init__(self, make):
        self.stream = make(self)

    def source(self):
        # Endless: the stream never finishes, so only the collector can free it.
        for i in itertools.count():
            yield {"text": f"Word {i}. Another one.", "_input_hash": i, "_task_hash": i,
                   "spans": [{"start": 0, "end": 4, "label": "A"}, {"start": 8, "end": 15, "label": "B"}]}

    def scored(self):
        for task in self.source():
            yield (0.5, task)

    def warn(self, message):
        pass


STREAMS = {
    "filters.filter_empty": lambda job: filters.filter_empty(job.source(), "text"),
    "filters.filter_duplicates": lambda job: filters.filter_duplicates(job.source(), warn_fn=job.warn),
    "filters.filter_tasks": lambda job: filters.filter_tasks(job.source(), [-1]),
    "sorters.prefer_uncertain": lambda job: iter(sorters.prefer_uncertain(job.scored())),
    "sorters.prefer_low_scores": lambda job: iter(sorters.prefer_low_scores(job.scored())),
    "sorters.Probability": lambda job: iter(sorters.Probability(job.scored())),
    "loaders.get_stream": lambda job: loaders.get_stream(job.source(), rehash=True, dedup=True, is_binary=False),
    "preprocess.add_tokens": lambda job: preprocess.add_tokens(NLP, job.source()),
    "preprocess.split_sentences": lambda job: preprocess.split_sentences(NLP, job.source()),
    "preprocess.split_spans": lambda job: preprocess.split_spans(job.source()),
    "preprocess.fetch_media": lambda job: preprocess.fetch_media(job.source(), ["image"]),
    "preprocess.add_labels_to_stream": lambda job: preprocess.add_labels_to_stream(job.source(), ["A", "B"]),
}


def freed_after_collection(obj_ref):
    gc.collect()
    return obj_ref() is None


@pytest.mark.parametrize("started", [False, True], ids=["not started", "started"])
@pytest.mark.parametrize("name", sorted(STREAMS))
def test_an_object_keeping_a_stream_over_its_own_generator_is_freed(name, started):
    job = Job(STREAMS[name])
    if started:
        next(job.stream)
    job_ref = weakref.ref(job)
    del job
    assert freed_after_collection(job_ref)


def test_a_started_stream_in_a_cycle_runs_its_cleanup_once():
    closed = []

    class Holder:
        def source(self):
            try:
                yield from ({"text": str(i)} for i in itertools.count())
            finally:
                closed.append(True)

    holder = Holder()
    holder.stream = filters.filter_empty(filters.filter_duplicates(holder.source(), by_task=False), "text")
    next(holder.stream)
    holder_ref = weakref.ref(holder)
    del holder
    assert freed_after_collection(holder_ref)
    assert closed == [True]


class Marker:
    pass


@pytest.mark.parametrize("through", ["its attribute", "what it closes over"])
def test_a_closure_that_refers_to_itself_is_freed(capsys, through):
    scores = {}
    with printers.train_curve_printer(["ner"], scores) as result:
        if through == "its attribute":
            result.me = result
        else:
            scores["printer"] = result
        result.marker = Marker()
        marker_ref = weakref.ref(result.marker)
    del result, scores
    assert freed_after_collection(marker_ref)
