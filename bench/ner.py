"""The entity model's own work against the spaCy calls it makes.

predict over 2,000 sentences: the C++ step, a plain-Python equivalent doing the
same work, and the bare spaCy calls it makes (nlp.pipe, beam_parse,
get_beam_parses) on the same texts. EntityRecognizer.update with histories of
100 and 1,000 merged tasks against the bare calls on the same sample: the beam
search on the private copy, the training examples, and nlp.update. The model's
overhead is the time it spends beyond the bare calls.
"""
import copy
import random
import time
from collections import Counter

import spacy
from spacy.tokens import Span
from spacy.training import Example
from thinc.api import Adam
from toolz import partition_all

from tessary.models import ner as model
from tessary.util import (BINARY_ATTR, INPUT_HASH_ATTR, NER_DEFAULT_BEAM_DENSITY, TASK_HASH_ATTR, copy_nlp,
                          set_hashes)
from timing import best_of_alternating

N_TEXTS = 2_000
BATCH_SIZE = 64
BEAM_WIDTH = 16
REPEATS = 5
# CPU time of this thread: the figures then hold on a machine that other work
# keeps busy. Everything measured runs on this thread.
CLOCK = time.thread_time

TRAIN = [
    ("Alice works at Acme in Berlin.", [(0, 5, "PERSON"), (15, 19, "ORG"), (23, 29, "GPE")]),
    ("Bob moved to Paris last year.", [(0, 3, "PERSON"), (13, 18, "GPE")]),
    ("Google hired Carol in London.", [(0, 6, "ORG"), (13, 18, "PERSON"), (22, 28, "GPE")]),
    ("Dave visited Rome with Erin.", [(0, 4, "PERSON"), (13, 17, "GPE"), (23, 27, "PERSON")]),
    ("Microsoft opened an office in Madrid.", [(0, 9, "ORG"), (30, 36, "GPE")]),
    ("Frank and Grace met at Apple.", [(0, 5, "PERSON"), (10, 15, "PERSON"), (23, 28, "ORG")]),
    ("Heidi flew from Tokyo to Oslo.", [(0, 5, "PERSON"), (16, 21, "GPE"), (25, 29, "GPE")]),
    ("Amazon and Intel compete in Dublin.", [(0, 6, "ORG"), (11, 16, "ORG"), (28, 34, "GPE")]),
]

TEMPLATES = [
    "{p} visited {g} with {q}.",
    "{p} works at {o} in {g}.",
    "Nothing happened in the morning.",
    "{o} hired {p} and {q} last week in {g}.",
    "The weather was fine.",
]
PEOPLE = ["Alice", "Bob", "Carol", "Ivan", "Judy", "Mallory", "Peggy", "Trent"]
ORGS = ["Acme", "Google", "Apple", "Initech", "Globex"]
PLACES = ["Berlin", "Paris", "Lima", "Cairo", "Quito", "Rome"]


def make_nlp(steps=30):
    random.seed(0)
    spacy.util.fix_random_seed(0)
    nlp = spacy.blank("en")
    nlp.add_pipe("ner")
    examples = [Example.from_dict(nlp.make_doc(t), {"entities": e}) for t, e in TRAIN]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(steps):
        random.shuffle(examples)
        nlp.update(examples, sgd=optimizer, losses={})
    return nlp


def make_texts(n):
    rng = random.Random(1)
    texts = []
    for i in range(n):
        template = TEMPLATES[i % len(TEMPLATES)]
        p, q = rng.sample(PEOPLE, 2)
        texts.append(template.format(p=p, q=q, o=rng.choice(ORGS), g=rng.choice(PLACES)) + f" Item {i}.")
    return texts


def make_tasks(texts):
    return [set_hashes({"text": t}) for t in texts]


# ---------------------------------------------------------------------------
# Plain Python doing the same work


class PyBatchBeam:
    def __init__(self, nlp, texts, w=4, b=NER_DEFAULT_BEAM_DENSITY):
        names = nlp.pipe_names
        disable = names[names.index("ner"):] if "ner" in names else []
        self.docs = list(nlp.pipe(texts, disable=disable))
        ner = nlp.get_pipe("ner")
        beams = ner.beam_parse(self.docs, beam_width=w, beam_density=b)
        self.parses, self.scores, self.ent_scores = [], [], []
        for doc, beam in zip(self.docs, beams):
            counter = Counter()
            self.ent_scores.append(counter)
            self.parses.append([])
            self.scores.append([])
            for prob, ents in ner.moves.get_beam_parses(beam):
                self.scores[-1].append(prob)
                ents = [(s, e, doc.vocab.strings[l]) for s, e, l in ents if e != -1]
                self.parses[-1].append([Span(doc, s, e, l) for s, e, l in ents])
                for ent in ents:
                    counter[ent] += prob
        self.w = w
        self.b = b

    def get_entities(self, i):
        seen, output = set(), []
        for rank, parse in enumerate(self.parses[i]):
            for span in parse:
                key = (span.text, span.start_char, span.label_)
                if key not in seen:
                    seen.add(key)
                    output.append((rank, span))
        return output

    def get_prob(self, text=None, label=None, i=None, w=None):
        w = w or self.w
        indices = [i] if i is not None else range(len(self.docs))
        strings = self.docs[0].vocab.strings
        text_hash = strings[text] if text is not None else None
        label_hash = strings[label] if label is not None else None
        not_prob = 1.0
        for d in indices:
            for prob, parse in zip(self.scores[d][:w], self.parses[d][:w]):
                for span in parse:
                    if (text is None or strings[span.text] == text_hash) and (
                        label is None or span.label == label_hash
                    ):
                        not_prob *= 1.0 - prob
        return 1.0 - not_prob


def py_predict(stream, nlp, labels, batch_size, beam_width, min_score):
    def predict_spans(nlp, stream, batch_size, beam_width):
        meta = nlp.meta
        model_name = f"{meta['lang']}_{meta['name']}" if "lang" in meta and "name" in meta else "?"
        for batch in partition_all(batch_size, stream):
            batch = list(batch)
            texts = [eg["text"] for eg in batch]
            beam = PyBatchBeam(nlp, texts, w=beam_width, b=NER_DEFAULT_BEAM_DENSITY)
            for i, eg in enumerate(batch):
                task = dict(eg)
                spans = task.setdefault("spans", [])
                for span in spans:
                    if "score" not in span:
                        span["score"] = 1.0
                for rank, span in beam.get_entities(i):
                    spans.append({"start": span.start_char, "end": span.end_char, "text": span.text,
                                  "rank": rank, "label": span.label_,
                                  "score": beam.get_prob(i=i, text=span.text, label=span.label_),
                                  "source": model_name, "input_hash": eg[INPUT_HASH_ATTR]})
                yield task

    def get_tasks(stream, batch_size=32):
        for batch in partition_all(batch_size, stream):
            output = []
            for eg in batch:
                spans = eg.get("spans", [])
                if len(spans) == 0:
                    eg.setdefault("meta", {}).setdefault("score", 1.0)
                    eg[BINARY_ATTR] = False
                    output.append(eg)
                elif len(spans) == 1:
                    eg.setdefault("meta", {}).setdefault("score", spans[0].get("score", 1.0))
                    eg[BINARY_ATTR] = True
                    output.append(set_hashes(eg, overwrite=True))
                else:
                    meta = eg.get("meta", {})
                    for span in spans:
                        task = copy.deepcopy(eg)
                        task["spans"] = [span]
                        task["meta"] = dict(meta)
                        task["meta"]["score"] = span.get("score", 1.0)
                        task = set_hashes(task, overwrite=True)
                        task[BINARY_ATTR] = True
                        output.append(task)
            for task in sort_by_entity(output):
                yield task["meta"]["score"], task

    def sort_by_entity(batch):
        ent_tasks, ent_scores, empty_output = {}, Counter(), []
        for eg in batch:
            if eg.get("spans"):
                ent = eg["spans"][0]
                ent_tasks.setdefault(ent["text"], []).append(eg)
                ent_scores[ent["text"]] += ent["score"]
            else:
                empty_output.append(eg)
        share = len(empty_output) / (len(batch) + len(empty_output))
        output, empty = [], 0
        for ent, _ in ent_scores.most_common():
            output.extend(ent_tasks[ent])
            while empty < len(empty_output) and empty / len(output) < share:
                output.append(empty_output[empty])
                empty += 1
        output.extend(empty_output[empty:])
        return output

    for score, task in get_tasks(predict_spans(nlp, stream, batch_size, beam_width)):
        if score <= min_score:
            continue
        if labels and task["spans"] and task["spans"][0]["label"] not in labels:
            continue
        yield score, task


def bare_predict(nlp, texts, batch_size, beam_width):
    ner = nlp.get_pipe("ner")
    for batch in partition_all(batch_size, texts):
        docs = list(nlp.pipe(batch, disable=["ner"]))
        for beam in ner.beam_parse(docs, beam_width=beam_width, beam_density=NER_DEFAULT_BEAM_DENSITY):
            ner.moves.get_beam_parses(beam)


def best_of(*fns, repeats=REPEATS):
    return best_of_alternating(fns, repeats, CLOCK)


def bench_predict(nlp):
    texts = make_texts(N_TEXTS)
    args = (None, BATCH_SIZE, BEAM_WIDTH, 0.001)
    n_cpp = len(list(model.predict(make_tasks(texts), nlp, *args)))
    n_py = len(list(py_predict(make_tasks(texts), nlp, *args)))
    assert n_cpp == n_py, (n_cpp, n_py)
    def without_hashing():
        # The same run with the host's set_hashes reduced to storing two numbers,
        # to tell the module's own share of the overhead from the hashing's.
        real = model.set_hashes
        model.set_hashes = quick_hashes
        try:
            list(model.predict(make_tasks(texts), nlp, *args))
        finally:
            model.set_hashes = real

    cpp, py, bare, unhashed = best_of(
        lambda: list(model.predict(make_tasks(texts), nlp, *args)),
        lambda: list(py_predict(make_tasks(texts), nlp, *args)),
        lambda: bare_predict(nlp, texts, BATCH_SIZE, BEAM_WIDTH),
        without_hashing,
    )
    print(f"predict ({N_TEXTS} texts, {n_cpp} tasks): C++ {cpp:.3f} s, Python {py:.3f} s, ratio {py / cpp:.2f}")
    print(f"predict: bare spaCy calls {bare:.3f} s, model overhead {100 * (cpp - bare) / bare:.1f}% "
          f"(Python {100 * (py - bare) / bare:.1f}%); without the host's hashing "
          f"{100 * (unhashed - bare) / bare:.1f}%")


def quick_hashes(task, overwrite=False):
    task[INPUT_HASH_ATTR] = 1
    task[TASK_HASH_ATTR] = 2
    return task


def make_answers(nlp, n):
    """Answered tasks for n texts: the first-ranked candidates accepted, the rest rejected."""
    tasks = [task for _, task in model.predict(make_tasks(make_texts(n)), nlp, None, BATCH_SIZE, BEAM_WIDTH, 0.001)]
    for task in tasks:
        task["answer"] = "accept" if task["spans"] and task["spans"][0]["rank"] == 0 else "reject"
    return tasks


def bare_update(live, orig, optimizer, history, answers, batch_size=8):
    """The spaCy calls of one update, on the sample update would draw."""
    history = history + [{"text": eg["text"], "spans": eg["spans"]} for eg in answers]
    random.shuffle(history)
    ner = orig.get_pipe("ner")
    nr_update = len(history) // (10 * batch_size) + 1
    losses = {}
    for batch in list(partition_all(batch_size, history))[:nr_update]:
        texts = [eg["text"] for eg in batch]
        docs = list(orig.pipe(texts, disable=["ner"]))
        for beam in ner.beam_parse(docs, beam_width=16, beam_density=NER_DEFAULT_BEAM_DENSITY):
            ner.moves.get_beam_parses(beam)
        examples = []
        for eg in batch:
            example = Example(live.make_doc(eg["text"]), live.make_doc(eg["text"]))
            spans = [example.reference.char_span(s["start"], s["end"], s["label"]) for s in eg["spans"]
                     if s.get("answer") == "accept"]
            example.reference.set_ents([s for s in spans if s is not None], default="missing")
            examples.append(example)
        with live.select_pipes(enable=["ner"]):
            live.update(examples, losses=losses, sgd=optimizer)


def bench_update(nlp):
    merged = model.merge_spans(make_answers(nlp, 1_200))
    answers = make_answers(nlp, 10)
    for size in (100, 1_000):
        recognizer = model.EntityRecognizer(copy_nlp(nlp))
        live, orig, optimizer = copy_nlp(nlp), recognizer.orig_nlp, Adam()
        history = merged[:size]

        def run_model():
            random.seed(3)
            recognizer.history = list(history)
            recognizer.update(answers)

        def run_bare():
            random.seed(3)
            bare_update(live, orig, optimizer, list(history), model.merge_spans(answers))

        cpp, bare = best_of(run_model, run_bare, repeats=2 * REPEATS)
        print(f"update (history {size}): C++ {cpp:.3f} s, bare spaCy calls {bare:.3f} s, "
              f"model overhead {100 * (cpp - bare) / bare:.1f}%")


def main():
    nlp = make_nlp()
    bench_predict(nlp)
    bench_update(nlp)


if __name__ == "__main__":
    main()
