"""Reference cycles that run through the compiled modules' generators and
functions are freed by the cyclic garbage collector, as cycles through
Python's own generators and closures are, at whatever point a stream stands."""
import bz2
import gc
import io
import itertools
import json
import os
import weakref

import pytest
import spacy
from spacy.training import Example

from tessary.components import filters, loaders, preprocess, printers, sorters
from tessary.models.dep import DependencyParser
from tessary.models.ner import EntityRecognizer
from tessary.models.tag import Tagger
from tessary.models.textcat import TextClassifier, add_text_classifier

WORDS = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy", "Kim", "Leo"]


def initialised(factory, annotated, config=None):
    """blank English with one component, initialised (not trained) on the
    (text, annotations) pairs: it scores, which is all these tests need."""
    nlp = spacy.blank("en")
    nlp.add_pipe(factory, config=config or {})
    examples = [Example.from_dict(nlp.make_doc(text), ann) for text, ann in annotated]
    nlp.initialize(lambda: examples)
    return nlp


@pytest.fixture(scope="module")
def pipelines():
    textcat = spacy.blank("en")
    textcat.textcat_name = add_text_classifier(textcat, ["SPORT", "FOOD"])
    sentences = spacy.blank("en")
    sentences.add_pipe("sentencizer")
    return {
        "ner": initialised("ner", [("Alice met Bob.", {"entities": [(0, 5, "PERSON"), (10, 13, "PERSON")]}),
                                   ("Carol is in Rome.", {"entities": [(0, 5, "PERSON"), (12, 16, "GPE")]})]),
        "parser": initialised("parser", [("Alice likes Bob .", {"heads": [1, 1, 1, 1],
                                                                "deps": ["nsubj", "ROOT", "dobj", "punct"]}),
                                         ("The big dog barks .", {"heads": [2, 2, 3, 3, 3],
                                                                  "deps": ["det", "amod", "nsubj", "ROOT", "punct"]})],
                              {"min_action_freq": 1}),
        "tagger": initialised("tagger", [("Alice likes Bob .", {"tags": ["N", "V", "N", "P"]})]),
        "textcat": textcat,
        "sentences": sentences,
    }


class Job:
    """Keeps the running iterator of a stream made over its own records, as a
    recipe's controller keeps its stream. Each record refers back to the job
    through its "meta", so a step that keeps a record or the source where
    the collector cannot see it keeps the job alive."""

    def __init__(self, tmp, pipelines):
        self.tmp, self.pipelines = tmp, pipelines
        self.hook = lambda: self

    def task(self, i):
        words = f"{WORDS[i % 12]} met {WORDS[(i * 7 + 3) % 12]} in Rome on day {i}"
        return {"text": f"{words}. {WORDS[(i + 5) % 12]} left.", "_input_hash": i, "_task_hash": i,
                "label": "A", "answer": "accept", "meta": {"job": self.hook, "i": i},
                "spans": [{"start": 0, "end": len(WORDS[i % 12]), "label": "PERSON"}]}

    def records(self):
        for i in itertools.count():
            yield self.task(i)

    def scored(self):
        for i, task in enumerate(self.records()):
            yield ((i * 37 % 100) / 100, task)

    def warn(self, message):
        pass

    def lines(self, count=1000):
        """An open text file of JSON lines that refers back to the job."""
        f = JobFile("".join(json.dumps({"text": f"line {i}"}) + "\n" for i in range(count)))
        f.job = self
        return f


class JobFile(io.StringIO):
    pass


class JobPath(os.PathLike):
    def __init__(self, path, job):
        self.path, self.job = path, job

    def __fspath__(self):
        return str(self.path)


def media_folder(job, count=450):
    folder = job.tmp / "media"
    if not folder.exists():
        folder.mkdir()
        for i in range(count):
            (folder / f"{i:04}.png").write_bytes(b"x")
    return JobPath(folder, job)


def reddit(job, count=450):
    path = job.tmp / "RC_2015.bz2"
    if not path.exists():
        with bz2.open(path, "wb") as f:
            f.write(b"".join(json.dumps({"body": f"comment {i}"}).encode() + b"\n" for i in range(count)))
    loader = loaders.Reddit(str(path))
    loader.job = job
    return iter(loader)


def model(job, make, name):
    job.model = make(job.pipelines[name])
    return job.model(job.records())


def text_classifier(nlp):
    return TextClassifier(nlp, ["SPORT", "FOOD"], nlp.textcat_name)


def csv_file(job):
    f = JobFile("text,label\n" + "".join(f"row {i},A\n" for i in range(1000)))
    f.job = job
    return f


def txt_file(job):
    f = JobFile("".join(f"line {i}\n" for i in range(1000)))
    f.job = job
    return f


def json_file(job):
    f = JobFile(json.dumps([{"text": f"task {i}"} for i in range(1000)]))
    f.job = job
    return f


def make_best(job):
    job.model = EntityRecognizer(job.pipelines["ner"], label=["PERSON"])
    return job.model.make_best(list(itertools.islice(job.records(), 500)))


STREAMS = {
    "filters.filter_empty": lambda job: filters.filter_empty(job.records(), "text"),
    "filters.filter_duplicates": lambda job: filters.filter_duplicates(job.records(), warn_fn=job.warn),
    "filters.filter_tasks": lambda job: filters.filter_tasks(job.records(), [-1, job.hook]),
    "filters.filter_inputs": lambda job: filters.filter_inputs(job.records(), iter([-1])),
    "sorters.prefer_uncertain": lambda job: sorters.prefer_uncertain(job.scored()),
    "sorters.prefer_uncertain probability": lambda job: sorters.prefer_uncertain(job.scored(),
                                                                                 algorithm="probability"),
    "sorters.prefer_high_scores": lambda job: sorters.prefer_high_scores(job.scored()),
    "sorters.prefer_low_scores": lambda job: sorters.prefer_low_scores(job.scored()),
    "sorters.Linear": lambda job: sorters.Linear(itertools.islice(job.scored(), 1000)),
    "sorters.Threshold": lambda job: sorters.Threshold(job.scored(), 0.1, 0.9),
    "sorters.Probability": lambda job: sorters.Probability(job.scored()),
    "sorters.ExpMovingAverage": lambda job: sorters.ExpMovingAverage(job.scored()),
    "loaders.get_stream": lambda job: loaders.get_stream(job.records(), rehash=True, dedup=True, input_key="text",
                                                         is_binary=False),
    "loaders.JSONL": lambda job: loaders.JSONL(job.lines()),
    "loaders.JSON": lambda job: loaders.JSON(json_file(job)),
    "loaders.CSV": lambda job: loaders.CSV(csv_file(job)),
    "loaders.TXT": lambda job: loaders.TXT(txt_file(job)),
    "loaders.Images": lambda job: loaders.Images(media_folder(job)),
    "loaders.ImageServer": lambda job: loaders.ImageServer(media_folder(job)),
    "loaders.Reddit": reddit,
    "preprocess.add_tokens": lambda job: preprocess.add_tokens(job.pipelines["ner"], job.records()),
    "preprocess.split_sentences": lambda job: preprocess.split_sentences(job.pipelines["sentences"], job.records()),
    "preprocess.split_spans": lambda job: preprocess.split_spans(job.records()),
    "preprocess.fetch_media": lambda job: preprocess.fetch_media(job.records(), ["image"]),
    "preprocess.fetch_images": lambda job: preprocess.fetch_images(job.records()),
    "preprocess.add_label_options": lambda job: preprocess.add_label_options(job.records(), ["A", job.hook]),
    "preprocess.add_labels_to_stream": lambda job: preprocess.add_labels_to_stream(job.records(), ["A", "B"]),
    "ner.EntityRecognizer": lambda job: model(job, lambda nlp: EntityRecognizer(nlp, label=["PERSON"]), "ner"),
    "ner.EntityRecognizer.make_best": make_best,
    "dep.DependencyParser": lambda job: model(job, DependencyParser, "parser"),
    "tag.Tagger": lambda job: model(job, Tagger, "tagger"),
    "textcat.TextClassifier": lambda job: model(job, text_classifier, "textcat"),
}


def freed_after_collection(obj_ref):
    gc.collect()
    return obj_ref() is None


# Not started; the first item; past a first batch (the sorters' first 64
# pairs, a model's first batch); several hundred in.
@pytest.mark.parametrize("pulls", [0, 1, 40, 400])
@pytest.mark.parametrize("name", sorted(STREAMS))
def test_an_object_keeping_a_stream_over_its_own_records_is_freed(tmp_path, pipelines, name, pulls):
    job = Job(tmp_path, pipelines)
    job.stream = iter(STREAMS[name](job))
    pulled = list(itertools.islice(job.stream, pulls))
    assert len(pulled) == pulls
    del pulled
    job_ref = weakref.ref(job)
    del job
    assert freed_after_collection(job_ref), f"{name} keeps the job after {pulls} pulls"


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


def test_a_curve_left_open_in_a_cycle_is_freed(capsys):
    holder = Marker()
    holder.scores = {"holder": holder}
    holder.curve = printers.train_curve_printer(["ner"], holder.scores)
    holder.result = holder.curve.__enter__()
    holder_ref = weakref.ref(holder)
    del holder
    assert freed_after_collection(holder_ref)
