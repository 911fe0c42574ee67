"""The text classifier on the annotation road: a stream of texts scored by
TextClassifier, ordered by uncertainty, handed out by a feed to two sessions,
answered by simulated annotators from gold labels, and learned from after
every batch."""
import random
from collections import Counter

import pytest
import spacy

from tessary.components.db import Database
from tessary.components.feeds import Feed
from tessary.components.sorters import prefer_uncertain
from tessary.models.textcat import TextClassifier, add_text_classifier
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR, set_hashes

LABELS = ["SPORT", "FOOD", "TECH"]
WORDS = {
    "SPORT": ["match", "goal", "striker", "league", "coach", "stadium", "penalty", "referee", "season", "team"],
    "FOOD": ["soup", "bread", "garlic", "noodles", "recipe", "dinner", "cheese", "oven", "spicy", "salad"],
    "TECH": ["laptop", "software", "phone", "battery", "server", "update", "chip", "screen", "network", "app"],
}
FILLER = ["the", "a", "new", "today", "really", "was", "and", "about", "we", "there"]


def make_texts(n, rng):
    texts = {}
    while len(texts) < n:
        label = LABELS[len(texts) % len(LABELS)]
        words = rng.sample(WORDS[label], 3) + rng.sample(FILLER, 3)
        rng.shuffle(words)
        texts[" ".join(words).capitalize() + "."] = label
    return texts


def accuracy(nlp, gold):
    docs = nlp.pipe(list(gold))
    return sum(max(doc.cats, key=doc.cats.get) == gold[doc.text] for doc in docs) / len(gold)


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    rng = random.Random(3)
    random.seed(3)
    spacy.util.fix_random_seed(3)
    texts = make_texts(150, rng)
    held_out = dict(list(texts.items())[:30])
    pool = dict(list(texts.items())[30:])

    nlp = spacy.blank("en")
    name = add_text_classifier(nlp, list(LABELS))
    before = accuracy(nlp, held_out)

    model = TextClassifier(nlp, LABELS, name)
    stream = prefer_uncertain(model(set_hashes({"text": text}) for text in pool))
    db = Database(tmp_path_factory.mktemp("textcat-road") / "answers.db")
    feed = Feed(stream, db=db, dataset="topics", batch_size=6, max_sessions=2, exclude=["topics"],
                total_annotated_by_session=Counter())
    db.add_dataset("topics")
    handed_out, losses, per_session = [], [], Counter()
    for _ in range(12):
        for session in ("topics-ann1", "topics-ann2"):
            batch = feed.get_batch(session)
            if not batch:
                continue
            handed_out.extend(batch)
            answers = [dict(task, answer="accept" if pool[task["text"]] == task["label"] else "reject")
                       for task in batch]
            feed.receive_answers(answers, session)
            db.add_examples(answers, datasets=["topics", session])
            per_session[session] += len(answers)
            losses.append(model.update(answers, revise=True))
    return {"before": before, "after": accuracy(nlp, held_out), "handed_out": handed_out, "losses": losses,
            "per_session": per_session, "model": model, "db": db}


def test_the_classifier_learns_from_the_answers(road):
    assert road["after"] > road["before"]
    assert road["losses"] and all(type(loss) is float for loss in road["losses"])
    assert len(road["model"].history) == len(road["handed_out"])


def test_each_label_question_is_its_own_task(road):
    tasks = road["handed_out"]
    assert all(road["per_session"][s] > 0 for s in ("topics-ann1", "topics-ann2"))
    assert len({t[TASK_HASH_ATTR] for t in tasks}) == len(tasks)
    by_text = Counter(t[INPUT_HASH_ATTR] for t in tasks)
    # several questions about one text reached the annotators, each answered once
    assert max(by_text.values()) > 1
    assert len(road["db"].get_dataset("topics")) == len(tasks)
