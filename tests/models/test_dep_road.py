"""The dependency model on the annotation road: a stream of sentences scored by
DependencyParser, ordered by uncertainty, handed out by a feed to two
sessions, answered by simulated annotators from gold heads, and learned from
after every batch."""
import random
from collections import Counter

import pytest
import spacy

from tessary.components.db import Database
from tessary.components.feeds import Feed
from tessary.components.sorters import prefer_uncertain
from tessary.models.dep import DependencyParser
from tessary.util import TASK_HASH_ATTR, copy_nlp, set_hashes


def make_sentences(n, rng, dep_sentences):
    """n distinct sentences, each with its gold arcs as (head, child, label)."""
    sentences = {}
    while len(sentences) < n:
        text, gold = dep_sentences(rng)
        sentences[text] = {(h, c, l) for c, (h, l) in enumerate(zip(gold["heads"], gold["deps"]))}
    return sentences


def attachment_score(nlp, gold):
    """Unlabelled: the share of tokens whose head is the gold head."""
    right = total = 0
    for doc in nlp.pipe(list(gold)):
        heads = {c: h for h, c, _ in gold[doc.text]}
        right += sum(token.head.i == heads[token.i] for token in doc)
        total += len(doc)
    return right / total


@pytest.fixture(scope="module")
def road(tmp_path_factory, weak_dep_nlp, dep_sentences):
    rng = random.Random(3)
    random.seed(3)
    spacy.util.fix_random_seed(3)
    held_out = make_sentences(30, rng, dep_sentences)
    pool = {t: g for t, g in make_sentences(90, rng, dep_sentences).items() if t not in held_out}

    nlp = copy_nlp(weak_dep_nlp)
    before = attachment_score(nlp, held_out)
    model = DependencyParser(nlp)
    stream = prefer_uncertain(model((set_hashes({"text": text}) for text in pool), batch_size=10, beam_width=8))
    db = Database(tmp_path_factory.mktemp("dep-road") / "answers.db")
    db.add_dataset("arcs")
    feed = Feed(stream, db=db, dataset="arcs", batch_size=8, max_sessions=2, exclude=["arcs"],
                total_annotated_by_session=Counter())
    handed_out, losses = [], []
    for _ in range(15):
        for session in ("arcs-ann1", "arcs-ann2"):
            batch = feed.get_batch(session)
            if not batch:
                continue
            handed_out.extend(batch)
            answers = []
            for task in batch:
                arc = task["arcs"][0]
                right = (arc["head"], arc["child"], arc["label"]) in pool[task["text"]]
                answers.append(dict(task, answer="accept" if right else "reject"))
            feed.receive_answers(answers, session)
            db.add_examples(answers, datasets=["arcs", session])
            losses.append(model.update(answers))
    return {"before": before, "after": attachment_score(nlp, held_out), "handed_out": handed_out,
            "losses": losses, "model": model, "db": db}


def test_the_parser_does_not_get_worse(road):
    assert road["after"] >= road["before"]
    assert road["losses"] and all(type(loss) is float and loss > 0.0 for loss in road["losses"])
    assert road["model"].history


def test_each_arc_is_a_question_of_its_own(road):
    tasks = road["handed_out"]
    assert len(tasks) > 40
    assert len({t[TASK_HASH_ATTR] for t in tasks}) == len(tasks)
    assert all(len(t["arcs"]) == 1 and t["arcs"][0]["label"] != "punct" for t in tasks)
    # several questions about one text reached the annotators
    assert max(Counter(t["text"] for t in tasks).values()) > 1
    assert len(road["db"].get_dataset("arcs")) == len(tasks)

