"""The text classifier's own work against the spaCy calls it makes.

predict over 500 texts with 4 labels: the C++ step, a plain-Python equivalent
doing the same work, and bare nlp.pipe(batch_size=32) reading doc.cats for
every label on the same texts; then the model's own work alone, over
documents made beforehand. TextClassifier.update(revise=True) on a batch
of 10 answers with a history of 200: the C++ step, a plain-Python equivalent,
and the bare component updates on the same examples (the same replay draws,
seeded alike). The model's overhead is the time it spends beyond the bare calls.
"""
import copy
import numbers
import random

import spacy
from spacy.training import Example
from thinc.api import Adam

from tessary.components.preprocess import convert_options_to_cats
from tessary.models import textcat as model
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR, copy_nlp, set_hashes
from timing import best_of_alternating, report

N_TEXTS = 500
LABELS = ["SPORT", "FOOD", "TECH", "ARTS"]
BATCH_SIZE = 32
HISTORY = 200
ANSWERS = 10
REPEATS = 9
WORDS = {
    "SPORT": "match goal striker league coach stadium penalty referee season team".split(),
    "FOOD": "soup bread garlic noodles recipe dinner cheese oven spicy salad".split(),
    "TECH": "laptop software phone battery server update chip screen network app".split(),
    "ARTS": "painting gallery novel poem concert actor museum sculpture opera stage".split(),
}
FILLER = "the a new today really was and about we there after before it this".split()


def make_texts(n, rng):
    texts = []
    for i in range(n):
        label = LABELS[i % len(LABELS)]
        words = rng.sample(WORDS[label], 4) + rng.sample(FILLER, 8)
        rng.shuffle(words)
        texts.append(" ".join(words).capitalize() + f". Item {i}.")
    return texts


def make_nlp(texts):
    random.seed(0)
    spacy.util.fix_random_seed(0)
    nlp = spacy.blank("en")
    name = model.add_text_classifier(nlp, list(LABELS))
    optimizer = nlp.initialize()
    examples = [Example.from_dict(nlp.make_doc(t), {"cats": {l: float(l == LABELS[i % 4]) for l in LABELS}})
                for i, t in enumerate(texts[:40])]
    for _ in range(5):
        nlp.get_pipe(name).update(examples, sgd=optimizer)
    return nlp, name


# ---------------------------------------------------------------------------
# Plain Python doing the same work


def py_predict(stream, nlp, labels, batch_size):
    pairs = ((eg["text"], eg) for eg in stream)
    for doc, eg in nlp.pipe(pairs, batch_size=batch_size, as_tuples=True):
        for label in labels:
            score = doc.cats[label]
            task = copy.deepcopy(eg)
            task["text"] = doc.text
            task["label"] = label
            task["score"] = doc.cats[label]
            task["priority"] = doc.cats[label]
            task["spans"] = []
            task.setdefault("meta", {})
            task["meta"]["score"] = score
            yield task["priority"], hash_question(task)


def hash_question(task):
    """A task hash of the question's own; the record's input hash stays."""
    if TASK_HASH_ATTR not in task:
        return set_hashes(task)
    scratch = dict(task)
    del scratch[TASK_HASH_ATTR]
    scratch = set_hashes(scratch)
    task[INPUT_HASH_ATTR] = scratch[INPUT_HASH_ATTR]
    task[TASK_HASH_ATTR] = scratch[TASK_HASH_ATTR]
    return task


class PyTextClassifier:
    def __init__(self, nlp, labels, pipe_name):
        self.exclusive_classes = model.infer_exclusive(nlp, pipe_name)
        self.nlp = nlp
        self.pipe_name = pipe_name
        self.labels = labels
        self.history = []
        self.optimizer = Adam()

    def update(self, examples, revise=False, drop=0.0):
        examples = convert_options_to_cats(examples, exclusive=self.exclusive_classes)
        if not examples:
            return 0.0
        if not isinstance(drop, numbers.Real) or not 0.0 <= drop < 1.0:
            raise ValueError(f"drop must be a real number in [0, 1), not {drop!r}")
        revise = bool(revise)
        n = len(examples)
        texts = [eg["text"] for eg in examples]
        cats_dicts = [eg["cats"] for eg in examples]
        losses = {}
        self._update(texts, cats_dicts, losses, drop=drop)
        if revise and len(self.history) >= n:
            while random.random() >= 0.2:
                random.shuffle(self.history)
                sample_texts, sample_cats = zip(*self.history[:n])
                self._update(sample_texts, sample_cats, losses, drop=drop)
        self.history.extend(zip(texts, cats_dicts))
        return losses.get(self.pipe_name, 0.0)

    def _update(self, texts, cats_dicts, losses, drop=0.0):
        docs = list(self.nlp.pipe(texts, batch_size=64))
        component = self.nlp.get_pipe(self.pipe_name)
        labels = component.labels
        examples = []
        for doc, cats in zip(docs, cats_dicts):
            for label in cats:
                if label not in labels:
                    raise ValueError(f"the component has no label {label!r}")
            examples.append(Example.from_dict(doc, {"cats": cats}))
        component.update(examples, losses=losses, sgd=self.optimizer, drop=drop)


class Processed:
    """A pipeline whose documents are already made: predict over it costs only
    the model's own work."""

    def __init__(self, nlp, texts):
        self.docs = list(nlp.pipe(texts, batch_size=BATCH_SIZE))

    def pipe(self, pairs, batch_size, as_tuples):
        return zip(self.docs, (record for _, record in pairs))


def bare_predict(nlp, texts, labels):
    for doc in nlp.pipe(texts, batch_size=BATCH_SIZE):
        cats = doc.cats
        for label in labels:
            cats[label]


def bare_update(nlp, name, optimizer, history, texts, cats_dicts):
    """The spaCy calls of one update with replay, on the samples it would draw."""
    component = nlp.get_pipe(name)

    def step(step_texts, step_cats):
        docs = list(nlp.pipe(step_texts, batch_size=64))
        examples = [Example.from_dict(doc, {"cats": cats}) for doc, cats in zip(docs, step_cats)]
        component.update(examples, losses=losses, sgd=optimizer)

    losses = {}
    step(texts, cats_dicts)
    while random.random() >= 0.2:
        random.shuffle(history)
        step([t for t, _ in history[:len(texts)]], [c for _, c in history[:len(texts)]])


# ---------------------------------------------------------------------------


def bench_predict(nlp, texts):
    tasks = [set_hashes({"text": t, "meta": {"source": "bench"}}) for t in texts]
    cpp_pairs = list(model.predict(tasks, nlp, LABELS, BATCH_SIZE))
    py_pairs = list(py_predict(tasks, nlp, LABELS, BATCH_SIZE))
    assert [t for _, t in cpp_pairs] == [t for _, t in py_pairs]
    processed = Processed(nlp, texts)
    cpp, py, bare, own, py_own = best_of_alternating([
        lambda: list(model.predict(tasks, nlp, LABELS, BATCH_SIZE)),
        lambda: list(py_predict(tasks, nlp, LABELS, BATCH_SIZE)),
        lambda: bare_predict(nlp, texts, LABELS),
        lambda: list(model.predict(tasks, processed, LABELS, BATCH_SIZE)),
        lambda: list(py_predict(tasks, processed, LABELS, BATCH_SIZE)),
    ], REPEATS)
    report(f"predict ({N_TEXTS} texts, {len(LABELS)} labels)", cpp, py)
    print(f"predict: bare nlp.pipe {bare:.3f} s, ratio {cpp / bare:.2f}, model overhead "
          f"{100 * (cpp - bare) / bare:.1f}% (Python {100 * (py - bare) / bare:.1f}%)")
    report("predict, the model's own work on processed documents", own, py_own)
    print(f"predict: own work {100 * own / bare:.1f}% of the bare nlp.pipe time (Python {100 * py_own / bare:.1f}%)")


def bench_update(nlp, name, texts):
    rng = random.Random(2)
    history = [(t, {LABELS[i % 4]: float(rng.random() < 0.5)}) for i, t in enumerate(texts[:HISTORY])]
    answers = [{"text": t, "label": LABELS[i % 4], "answer": "accept" if i % 3 else "reject"}
               for i, t in enumerate(texts[HISTORY:HISTORY + ANSWERS])]
    converted = convert_options_to_cats(answers, exclusive=False)
    ours, plain, bare_nlp = model.TextClassifier(copy_nlp(nlp), LABELS, name), None, copy_nlp(nlp)
    plain = PyTextClassifier(copy_nlp(nlp), LABELS, name)
    optimizer = Adam()

    def run(classifier):
        def go():
            random.seed(5)
            classifier.history = list(history)
            return classifier.update(answers, revise=True)
        return go

    def run_bare():
        random.seed(5)
        bare_update(bare_nlp, name, optimizer, list(history), [eg["text"] for eg in converted],
                    [eg["cats"] for eg in converted])

    cpp, py, bare = best_of_alternating([run(ours), run(plain), run_bare], REPEATS)
    report(f"update(revise=True) ({ANSWERS} answers, history {HISTORY})", cpp, py)
    print(f"update(revise=True): bare component updates {bare:.3f} s, ratio {cpp / bare:.2f}, "
          f"model overhead {100 * (cpp - bare) / bare:.1f}%")


def main():
    texts = make_texts(N_TEXTS + HISTORY + ANSWERS, random.Random(1))
    nlp, name = make_nlp(texts)
    bench_predict(nlp, texts[:N_TEXTS])
    bench_update(nlp, name, texts[N_TEXTS:])


if __name__ == "__main__":
    main()
