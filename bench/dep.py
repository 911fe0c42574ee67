"""The dependency model's own work against the spaCy calls it makes.

predict over 500 sentences: the C++ step, a plain-Python equivalent doing the
same work, and the bare spaCy calls it makes (nlp.pipe, beam_parse,
get_beam_parses) on the same texts. DependencyParser.update with histories of
100 and 1,000 merged tasks against the bare calls on the same sample: the
beam search on the private copy and nlp.update on the same examples. The model's
overhead is the time it spends beyond the bare calls.
"""
import copy
import random
import time

import spacy
from spacy.training import Example
from thinc.api import Adam
from toolz import partition_all

from tessary.models import dep as model
from tessary.util import INPUT_HASH_ATTR, MISSING_VALUE, copy_nlp, set_hashes
from timing import best_of_alternating, report

N_TEXTS = 500
BATCH_SIZE = 64
BEAM_WIDTH = 32  # DependencyParser.__call__'s default
DENSITY = 1e-05
LEFT_OUT = ["ner", "parser", "tagger", "lemmatizer"]
REPEATS = 5
# CPU time of this thread: the figures then hold on a machine that other work
# keeps busy. Everything measured runs on this thread.
CLOCK = time.thread_time

NAMES = ["Anna", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi"]
VERBS = ["reads", "buys", "likes", "sees", "wants", "finds", "sells", "paints"]
ADJS = ["big", "old", "red", "new", "small"]
NOUNS = ["book", "car", "house", "apple", "lamp", "boat", "chair", "coat"]
PLACES = ["Paris", "Rome", "Lima", "Oslo"]


def sentence(rng):
    """A sentence of one of four shapes with its gold heads and labels."""
    n, v, a, o, p = (rng.choice(NAMES), rng.choice(VERBS), rng.choice(ADJS), rng.choice(NOUNS), rng.choice(PLACES))
    shape = rng.randrange(4)
    if shape == 0:
        return f"{n} {v} the {o} .", [1, 1, 3, 1, 1], ["nsubj", "ROOT", "det", "dobj", "punct"]
    if shape == 1:
        return (f"{n} {v} the {a} {o} .", [1, 1, 4, 4, 1, 1],
                ["nsubj", "ROOT", "det", "amod", "dobj", "punct"])
    if shape == 2:
        return (f"{n} {v} a {o} in {p} .", [1, 1, 3, 1, 1, 4, 1],
                ["nsubj", "ROOT", "det", "dobj", "prep", "pobj", "punct"])
    return (f"The {a} {o} {v} {n} today .", [2, 2, 3, 3, 3, 3, 3],
            ["det", "amod", "nsubj", "ROOT", "dobj", "advmod", "punct"])


def make_nlp(steps=15):
    random.seed(0)
    spacy.util.fix_random_seed(0)
    rng = random.Random(0)
    nlp = spacy.blank("en")
    nlp.add_pipe("parser")
    gold = [sentence(rng) for _ in range(120)]
    examples = [Example.from_dict(nlp.make_doc(t), {"heads": h, "deps": d}) for t, h, d in gold]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(steps):
        random.shuffle(examples)
        for batch in partition_all(16, examples):
            nlp.update(list(batch), sgd=optimizer, losses={})
    return nlp


def make_texts(n, seed=1):
    rng = random.Random(seed)
    return [sentence(rng)[0] for _ in range(n)]


def make_tasks(texts):
    return [set_hashes({"text": t, "meta": {"source": "bench"}}) for t in texts]


# ---------------------------------------------------------------------------
# Plain Python doing the same work


class PyBatchBeam:
    def __init__(self, nlp, texts, w=4, b=0.0):
        self.docs = list(nlp.pipe(texts, disable=LEFT_OUT))
        parser = nlp.get_pipe("parser")
        beams = parser.beam_parse(self.docs, beam_width=w, beam_density=b) if self.docs else []
        self.parses, self.scores = [], []
        for doc, beam in zip(self.docs, beams):
            self.parses.append([])
            self.scores.append([])
            for score, parse in parser.moves.get_beam_parses(beam):
                self.scores[-1].append(score)
                self.parses[-1].append(parse)
        self.w = w
        self.b = b

    def __len__(self):
        return len(self.docs)

    def predict_best(self, gold_arcs=tuple(), max_wrong=0, min_right=1):
        output = []
        for i in range(len(self.docs)):
            golds, incorrect_golds = py_arc_dicts_to_tuples(gold_arcs[i])
            for stats, parse in self.evaluate_parses(i, golds, incorrect_golds):
                if (max_wrong is None or stats["wrong"] <= max_wrong) and (
                    min_right is None or stats["right"] >= min_right
                ):
                    output.append(parse)
                    break
            else:
                output.append(None)
        return output

    def evaluate_parses(self, i, golds, incorrect_golds):
        sortable = []
        for j, parse in enumerate(self.parses[i]):
            right, wrong, unk = py_score_deps(parse, golds, incorrect_golds)
            sortable.append(((-wrong, right, self.scores[i][j], unk), j))
        sortable.sort(reverse=True)
        output = []
        for (neg_wrong, right, prob, unk), j in sortable:
            stats = {"acc": right / ((right - neg_wrong) + 1e-8), "right": right, "wrong": -neg_wrong,
                     "unk": unk, "prob": prob, "rank": j}
            output.append((stats, self.format_parse(i, j)))
        return output

    def get_arcs(self, i):
        arcs, seen_arcs = [], set()
        for rank, parse in enumerate(self.parses[i]):
            for arc in parse:
                if arc not in seen_arcs:
                    arcs.append((rank, arc))
                    seen_arcs.add(arc)
        return arcs

    def get_prob(self, dep=None, label=None, i=None, w=None):
        if i is None:
            batch_parses, batch_scores = self.parses, self.scores
        else:
            batch_parses, batch_scores = [self.parses[i]], [self.scores[i]]
        w = w or self.w
        not_prob = 1.0
        for doc_parses, doc_scores in zip(batch_parses, batch_scores):
            for score, parse in zip(doc_scores[:w], doc_parses[:w]):
                for head, child, arc_label in parse:
                    if (dep is None or dep == (head, child)) and (label is None or label == arc_label):
                        not_prob *= 1.0 - score
        return 1.0 - not_prob

    def format_parse(self, i, j):
        return [{"head": head, "child": child, "label": label,
                 "score": self.get_prob(i=i, dep=(head, child), label=label)}
                for head, child, label in self.parses[i][j]]


def py_arc_dicts_to_tuples(arc_dicts, answered=False):
    correct, incorrect = [], []
    for arc in arc_dicts:
        answer = arc.get("answer")
        triple = (arc["head"], arc["child"], arc["label"])
        if answer == "accept":
            correct.append(triple)
        elif answer == "reject":
            incorrect.append(triple)
        elif not answered:
            correct.append(triple)
    return correct, incorrect


def py_arc_dicts_to_arrays(arc_dicts, nr_token, answered=False):
    heads = list(range(nr_token))
    deps = [MISSING_VALUE] * nr_token
    for arc in arc_dicts:
        if arc.get("answer") != "accept" and answered:
            continue
        heads[arc["child"]] = arc["head"]
        deps[arc["child"]] = arc["label"]
    return heads, deps


def py_score_deps(guesses, gold_annots, incorrect_annots):
    right = wrong = unk = 0.0
    for head, child, label in guesses:
        triple = (head, child, label)
        if triple in gold_annots:
            right += 1
        elif triple in incorrect_annots:
            wrong += 1
        else:
            unk += 1
    for gold in gold_annots:
        if gold not in guesses:
            wrong += 1
    return right, wrong, unk


def py_predict(stream, nlp, labels, batch_size, beam_width, min_score):
    def predict_arcs(nlp, stream, batch_size, beam_width):
        meta = nlp.meta
        model_name = f"{meta['lang']}_{meta['name']}" if "lang" in meta and "name" in meta else "?"
        for batch in partition_all(batch_size, stream):
            batch = list(batch)
            beam = PyBatchBeam(nlp, [eg["text"] for eg in batch], w=beam_width, b=DENSITY)
            for i, eg in enumerate(batch):
                task = copy.deepcopy(eg)
                arcs = task.setdefault("arcs", [])
                for rank, (head, child, label) in beam.get_arcs(i):
                    arcs.append({"head": head, "child": child, "label": label, "rank": rank,
                                 "score": beam.get_prob(i=i, dep=(head, child), label=label),
                                 "source": model_name, "input_hash": task[INPUT_HASH_ATTR]})
                yield task

    for batch in partition_all(batch_size, predict_arcs(nlp, stream, batch_size, beam_width)):
        for eg in batch:
            for arc in eg.get("arcs", []):
                score = arc.get("score", 1.0)
                if score <= min_score or (labels and arc["label"] not in labels) or arc["label"] == "punct":
                    continue
                task = copy.deepcopy(eg)
                task["arcs"] = [arc]
                task.setdefault("meta", {})
                task["meta"]["score"] = score
                task["meta"]["rank"] = arc["rank"]
                yield score, set_hashes(task, overwrite=True)


def bare_predict(nlp, texts):
    parser = nlp.get_pipe("parser")
    for batch in partition_all(BATCH_SIZE, texts):
        docs = list(nlp.pipe(batch, disable=LEFT_OUT))
        for beam in parser.beam_parse(docs, beam_width=BEAM_WIDTH, beam_density=DENSITY):
            parser.moves.get_beam_parses(beam)


def best_of(*fns, repeats=REPEATS):
    return best_of_alternating(fns, repeats, CLOCK)


def bench_predict(nlp):
    texts = make_texts(N_TEXTS)
    args = (None, BATCH_SIZE, BEAM_WIDTH, 0.0)
    cpp_pairs = list(model.predict(make_tasks(texts), nlp, *args))
    py_pairs = list(py_predict(make_tasks(texts), nlp, *args))
    assert cpp_pairs == py_pairs, (len(cpp_pairs), len(py_pairs))
    cpp, py, bare = best_of(
        lambda: list(model.predict(make_tasks(texts), nlp, *args)),
        lambda: list(py_predict(make_tasks(texts), nlp, *args)),
        lambda: bare_predict(nlp, texts),
    )
    report(f"predict ({N_TEXTS} texts, {len(cpp_pairs)} tasks)", cpp, py)
    print(f"predict: bare spaCy calls {bare:.3f} s, model overhead {100 * (cpp - bare) / bare:.1f}% "
          f"(Python {100 * (py - bare) / bare:.1f}%)")


def make_answers(nlp, n):
    """Answered tasks for n texts: every question answered from the gold heads."""
    rng = random.Random(7)
    gold = {}
    for _ in range(n):
        text, heads, deps = sentence(rng)
        gold[text] = {(h, c, l) for c, (h, l) in enumerate(zip(heads, deps)) if h != c}
    tasks = [task for _, task in model.predict(make_tasks(list(gold)), nlp, None, BATCH_SIZE, 16, 0.0)]
    for task in tasks:
        arc = task["arcs"][0]
        task["answer"] = "accept" if (arc["head"], arc["child"], arc["label"]) in gold[task["text"]] else "reject"
    return tasks


class PyDependencyParser:
    def __init__(self, nlp, orig_nlp):
        self.nlp = nlp
        self.orig_nlp = orig_nlp
        self.history = []
        self.optimizer = Adam()

    def update(self, stream, drop=0.0, batch_size=8):
        merged = model.merge_arcs(stream)
        if not merged:
            return 0.0
        self.history.extend(merged)
        random.shuffle(self.history)
        nr_update = len(self.history) // (10 * batch_size) + 1
        losses = {"parser": 1e-8, "skipped": 0.0}
        n = 0.0
        for batch in list(partition_all(batch_size, self.history))[:nr_update]:
            batch = list(batch)
            self._update([eg["text"] for eg in batch], [eg["arcs"] for eg in batch], losses, drop=drop)
            n += len(batch)
        losses["parser"] /= n
        return float(losses["parser"])

    def _update(self, texts, annots, losses, drop=0.0, beam_width=16, beam_density=0.0):
        examples = []
        best_parses = PyBatchBeam(self.orig_nlp, texts, w=beam_width, b=beam_density).predict_best(
            annots, max_wrong=0, min_right=1)
        for text, annot, best_parse in zip(texts, annots, best_parses):
            doc = self.nlp.make_doc(text)
            if best_parse is not None:
                heads, deps = py_arc_dicts_to_arrays(best_parse, len(doc))
            else:
                heads, deps = py_arc_dicts_to_arrays(annot, len(doc), answered=True)
            if deps == [MISSING_VALUE] * len(doc):
                continue
            examples.append(Example.from_dict(doc, {"heads": heads, "deps": deps}))
        with self.nlp.select_pipes(enable=["transformer", "tok2vec", "parser"]):
            self.nlp.update(examples, losses=losses, sgd=self.optimizer, drop=drop)


def gold_arrays(nlp, records):
    """The gold heads and labels that update trains each record's text on
    (None where it trains on nothing), found once, ahead of the timing: the
    beam of a text does not depend on the other texts of its batch."""
    gold = {}
    for batch in partition_all(64, records):
        texts, annots = [eg["text"] for eg in batch], [eg["arcs"] for eg in batch]
        best = model._BatchBeam(nlp, texts, w=16, b=0.0).predict_best(annots)
        for text, annot, parse in zip(texts, annots, best):
            n = len(nlp.make_doc(text))
            heads, deps = (py_arc_dicts_to_arrays(parse, n) if parse is not None
                           else py_arc_dicts_to_arrays(annot, n, answered=True))
            gold[text] = None if deps == [MISSING_VALUE] * n else (heads, deps)
    return gold


def bare_update(live, orig, optimizer, history, merged, gold, batch_size=8):
    """The spaCy calls of one update, on the sample update would draw: the
    beam on the private copy, and nlp.update on the same examples."""
    history = history + merged
    random.shuffle(history)
    parser = orig.get_pipe("parser")
    nr_update = len(history) // (10 * batch_size) + 1
    losses = {}
    for batch in list(partition_all(batch_size, history))[:nr_update]:
        docs = list(orig.pipe([eg["text"] for eg in batch], disable=LEFT_OUT))
        for beam in parser.beam_parse(docs, beam_width=16, beam_density=0.0):
            parser.moves.get_beam_parses(beam)
        examples = []
        for eg in batch:
            arrays = gold[eg["text"]]
            if arrays is not None:
                heads, deps = arrays
                examples.append(Example.from_dict(live.make_doc(eg["text"]), {"heads": heads, "deps": deps}))
        with live.select_pipes(enable=["parser"]):
            live.update(examples, losses=losses, sgd=optimizer)


def bench_update(nlp):
    merged = model.merge_arcs(make_answers(nlp, 1_200))
    answers = make_answers(nlp, 10)
    gold = gold_arrays(nlp, merged + model.merge_arcs(answers))
    for size in (100, 1_000):
        parser = model.DependencyParser(copy_nlp(nlp))
        plain = PyDependencyParser(copy_nlp(nlp), parser.orig_nlp)
        live, orig, optimizer = copy_nlp(nlp), parser.orig_nlp, Adam()
        history = merged[:size]

        def run(ours):
            def go():
                random.seed(3)
                ours.history = list(history)
                ours.update(answers)
            return go

        def run_bare():
            random.seed(3)
            bare_update(live, orig, optimizer, list(history), model.merge_arcs(answers), gold)

        cpp, py, bare = best_of(run(parser), run(plain), run_bare, repeats=2 * REPEATS)
        report(f"update (history {size})", cpp, py)
        print(f"update (history {size}): bare spaCy calls {bare:.3f} s, model overhead "
              f"{100 * (cpp - bare) / bare:.1f}% (Python {100 * (py - bare) / bare:.1f}%)")


def main():
    nlp = make_nlp()
    bench_predict(nlp)
    bench_update(nlp)


if __name__ == "__main__":
    main()
