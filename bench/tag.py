"""The tagger's questions against the spaCy calls they need.

Tagger.__call__ over 2,000 tokenized sentences (one question per token and
tag): the C++ step, a plain-Python equivalent doing the same work, and a bare
loop of the same spaCy calls on the same texts (make_doc, the components
before the tagger, the tagger model's predict on a one-document list). The
model's overhead is the time it spends beyond the bare calls: per question a
deep copy of the record, its span dict and the host's set_hashes.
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
from timing import best_of_alternating  # noqa: E402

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
    return nlp, texts, make_records(nlp, texts)


def main():
    nlp, texts, records = setup(N_TEXTS, 7)
    tagger = model.Tagger(nlp)
    cpp_pairs = list(tagger(records))
    assert [t for _, t in cpp_pairs] == [t for _, t in py_call(tagger, records)]
    n_questions = len(cpp_pairs)
    del cpp_pairs

    def without_hashing():
        real = model.set_hashes
        model.set_hashes = quick_hashes
        try:
            count(tagger(records))
        finally:
            model.set_hashes = real

    cpp, py, bare, unhashed = best_of_alternating([
        lambda: count(tagger(records)),
        lambda: count(py_call(tagger, records)),
        lambda: bare_calls(nlp, texts),
        without_hashing,
    ], REPEATS, CLOCK)
    print(f"Tagger.__call__ ({N_TEXTS} sentences, 7 tags, {n_questions} questions): "
          f"C++ {cpp:.3f} s, Python {py:.3f} s, ratio {py / cpp:.2f}")
    print(f"Tagger.__call__: bare spaCy calls {bare:.3f} s, ratio {cpp / bare:.2f}, model overhead "
          f"{100 * (cpp - bare) / bare:.1f}% (Python {100 * (py - bare) / bare:.1f}%); without the host's "
          f"hashing {100 * (unhashed - bare) / bare:.1f}%; {1e6 * (cpp - bare) / n_questions:.2f} us a question")

    # The overhead grows with the questions of a sentence (tokens times tags).
    nlp, texts, records = setup(N_TEXTS // 4, 12)
    tagger = model.Tagger(nlp)
    n_questions = count(tagger(records))
    cpp, bare = best_of_alternating([lambda: count(tagger(records)), lambda: bare_calls(nlp, texts)], REPEATS, CLOCK)
    print(f"Tagger.__call__ ({N_TEXTS // 4} sentences, 12 tags, {n_questions} questions): bare spaCy calls "
          f"{bare:.3f} s, model overhead {100 * (cpp - bare) / bare:.1f}%, "
          f"{1e6 * (cpp - bare) / n_questions:.2f} us a question")


if __name__ == "__main__":
    main()
