"""The tagger's questions against the spaCy calls they need.

Tagger.__call__ over 2,000 tokenized sentences (one question per token and
tag): the C++ step, a plain-Python equivalent doing the same work, and a bare
loop of the same spaCy calls on the same texts (make_doc, the components
before the tagger, the tagger model's predict on a one-document list). The
model's overhead is the time it spends beyond the bare calls: per question a
deep copy of the record, its span dict and the host's set_hashes. The time
of the predictions is counted in every run and set aside, since it varies
from run to run by more than the model's own work; the whole runs are shown
too. The overhead grows with the questions of a sentence (tokens times
tags): seven tags on sentences of six to eleven tokens, then twelve tags.
"""
import os

# One BLAS thread: the clock below is this thread's CPU time, which would miss
# the work of BLAS's own threads on these tiny matrices.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import copy  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import spacy  # noqa: E402
from spacy.training import Example  # noqa: E402

from tessary.components.preprocess import add_tokens  # noqa: E402
from tessary.models import tag as model  # noqa: E402
from tessary.util import BINARY_ATTR, INPUT_HASH_ATTR, TASK_HASH_ATTR, set_hashes  # noqa: E402
from timing import report  # noqa: E402

N_TEXTS = 2_000
REPEATS = 5
CLOCK = time.thread_time

WORDS = {
    "DET": ["the", "a", "this", "every", "some"],
    "ADJ": ["small", "green", "old", "quiet", "bright", "heavy", "late", "famous"],
    "NOUN": ["apples", "house", "river", "teacher", "window", "garden", "market", "song", "letters", "train"],
    "PROPN": ["Anna", "Berlin", "Omar", "Lisbon", "Kenji", "Quito"],
    "VERB": ["bought", "painted", "found", "followed", "opened", "sent", "visited"],
    "AUX": ["has", "had", "will", "can"],
    "ADV": ["quickly", "never", "often", "finally", "still"],
    "ADP": ["in", "near", "behind", "under", "at", "from"],
    "PRON": ["she", "he", "they", "we", "it"],
    "CCONJ": ["and", "but", "or"],
    "NUM": ["two", "three", "seven", "twelve"],
    "PUNCT": ["."],
}
# Sentences of six to eleven tokens, over seven coarse tags (the main figure)
# or all twelve.
TEMPLATES = {
    7: ["PRON VERB DET ADJ NOUN ADP DET NOUN PUNCT",
        "DET ADJ NOUN VERB PRON PUNCT",
        "DET NOUN ADP DET ADJ NOUN VERB DET NOUN PUNCT",
        "PRON VERB ADP DET NOUN PUNCT"],
    12: ["PROPN AUX ADV VERB NUM ADJ NOUN ADP DET NOUN PUNCT",
         "DET NOUN CCONJ DET NOUN VERB ADP PROPN PUNCT",
         "PRON AUX VERB DET ADJ NOUN CCONJ PRON VERB ADV PUNCT",
         "NUM NOUN VERB ADV ADP DET ADJ NOUN PUNCT"],
}


def make_sentences(n, rng, n_tags):
    out = []
    for _ in range(n):
        tags = rng.choice(TEMPLATES[n_tags]).split()
        words = [rng.choice(WORDS[t]) for t in tags]
        out.append((" ".join(words[:-1]).capitalize() + ".", tags))
    return out


def make_nlp(sentences):
    random.seed(0)
    spacy.util.fix_random_seed(0)
    nlp = spacy.blank("en")
    nlp.add_pipe("tagger")
    examples = [Example.from_dict(nlp.make_doc(t), {"tags": tags}) for t, tags in sentences[:50]]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(5):
        nlp.update(examples, sgd=optimizer)
    return nlp


def make_records(nlp, texts):
    """Records as a recipe hands them to the tagger: hashed, with their tokens."""
    return list(add_tokens(nlp, ({"text": t, "meta": {"source": "bench"}} for t in texts)))


# ---------------------------------------------------------------------------
# Plain Python doing the same work


def probabilities(row):
    """The row as a distribution: itself when it is one, else its softmax."""
    row = [float(v) for v in row]
    total = 0.0
    for v in row:
        total += v
    if all(0.0 <= v <= 1.0 for v in row) and abs(total - 1.0) <= 1e-4:
        return row
    top = max(row)
    row = [math.exp(v - top) for v in row]
    total = 0.0
    for v in row:
        total += v
    return [v / total for v in row]


def py_call(self, stream):
    tagger = self.nlp.get_pipe(self.name)
    for eg in stream:
        doc = self.nlp.make_doc(eg["text"])
        doc_tag_scores = None
        for name, proc in self.nlp.pipeline:
            if name == self.name:
                if len(doc):
                    doc_tag_scores = tagger.model.predict([doc])[0]
                break
            doc = proc(doc)
        if doc_tag_scores is None:
            continue
        labels = tagger.labels
        assert doc_tag_scores.shape == (len(doc), len(labels))
        for token in doc:
            probs = probabilities(doc_tag_scores[token.i])
            for j, label in enumerate(labels):
                score = probs[j]
                if self.labels and label not in self.labels:
                    continue
                span = {"start": token.idx, "end": token.idx + len(token), "token_start": token.i,
                        "token_end": token.i, "label": label, "text": token.text, "score": score}
                task = copy.deepcopy(eg)
                task["spans"] = [span]
                if "meta" not in task:
                    task["meta"] = {}
                task["meta"]["score"] = score
                task = set_hashes(task, overwrite=True)
                task[BINARY_ATTR] = True
                yield score, task


def bare_calls(nlp, texts, name="tagger"):
    tagger = nlp.get_pipe(name)
    for text in texts:
        doc = nlp.make_doc(text)
        for pipe_name, proc in nlp.pipeline:
            if pipe_name == name:
                tagger.model.predict([doc])
                break
            doc = proc(doc)


def quick_hashes(task, overwrite=False):
    task[INPUT_HASH_ATTR] = 1
    task[TASK_HASH_ATTR] = 2
    return task


class TimedModel:
    """The tagger's model with the time spent in its predict counted, so that
    the time of a run beyond the predictions it made can be told apart."""

    def __init__(self, inner):
        self.inner = inner
        self.spent = 0.0

    def predict(self, docs):
        start = CLOCK()
        out = self.inner.predict(docs)
        self.spent += CLOCK() - start
        return out


# ---------------------------------------------------------------------------


def count(stream):
    n = 0
    for _ in stream:
        n += 1
    return n


def setup(n_texts, n_tags):
    rng = random.Random(1)
    sentences = make_sentences(n_texts + 50, rng, n_tags)
    nlp = make_nlp(sentences)
    texts = [t for t, _ in sentences[50:]]
    timed = TimedModel(nlp.get_pipe("tagger").model)
    nlp.get_pipe("tagger").model = timed
    return nlp, texts, make_records(nlp, texts), timed


def measure(fns, timed):
    """Each function's best total time and best time beyond the predictions of
    its run (the same spaCy calls in every run), the runs taken in turns."""
    totals = [float("inf")] * len(fns)
    beyond = [float("inf")] * len(fns)
    for _ in range(REPEATS):
        for k, fn in enumerate(fns):
            timed.spent = 0.0
            start = CLOCK()
            fn()
            elapsed = CLOCK() - start
            totals[k] = min(totals[k], elapsed)
            beyond[k] = min(beyond[k], elapsed - timed.spent)
    return totals, beyond


def overheads(n_texts, n_tags, with_python):
    nlp, texts, records, timed = setup(n_texts, n_tags)
    tagger = model.Tagger(nlp)
    n_questions = count(tagger(records))
    if with_python:
        assert [t for _, t in tagger(records)] == [t for _, t in py_call(tagger, records)]

    def without_hashing():
        real = model.set_hashes
        model.set_hashes = quick_hashes
        try:
            count(tagger(records))
        finally:
            model.set_hashes = real

    fns = [lambda: bare_calls(nlp, texts), lambda: count(tagger(records)), without_hashing]
    if with_python:
        fns.append(lambda: count(py_call(tagger, records)))
    totals, beyond = measure(fns, timed)
    bare = totals[0]
    # The model's own work: its time beyond the predictions, less the bare
    # loop's (tokenization and the walk, which the model makes too).
    own = [b - beyond[0] for b in beyond[1:]]
    name = f"Tagger.__call__ ({n_texts} sentences, {n_tags} tags, {n_questions} questions)"
    if with_python:
        report(f"{name}, the model's own work", own[0], own[2])
    print(f"{name}: bare spaCy calls {bare:.3f} s; model overhead {100 * own[0] / bare:.1f}% "
          f"({1e6 * own[0] / n_questions:.2f} us a question), without the host's hashing {100 * own[1] / bare:.1f}%"
          + (f", Python {100 * own[2] / bare:.1f}%" if with_python else "")
          + f"; whole runs: C++ {totals[1]:.3f} s, ratio {totals[1] / bare:.2f}")


def main():
    overheads(N_TEXTS, 7, with_python=True)
    overheads(N_TEXTS // 4, 12, with_python=False)


if __name__ == "__main__":
    main()
