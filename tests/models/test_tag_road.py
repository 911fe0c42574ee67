"""The tagger on the annotation road: texts tokenized, one question per token
and tag from Tagger, ordered by uncertainty, handed out by a feed to two
sessions, answered by simulated annotators from gold tags, and learned from
after every batch."""
import random
from collections import Counter

import pytest
import spacy
from spacy.training import Example

from tessary.components.db import Database
from tessary.components.feeds import Feed
from tessary.components.preprocess import add_tokens
from tessary.components.sorters import prefer_uncertain
from tessary.models.tag import Tagger
from tessary.util import BINARY_ATTR, TASK_HASH_ATTR, set_hashes

WORDS = {
    "DET": ["the", "a", "this", "every"],
    "ADJ": ["small", "green", "old", "quiet", "bright", "heavy"],
    "NOUN": ["cat", "house", "river", "teacher", "window", "garden", "car", "song"],
    "VERB": ["sees", "likes", "finds", "paints", "follows", "opens"],
    "ADP": ["in", "near", "behind", "under"],
    "PRON": ["she", "he", "they", "we"],
    "PUNCT": ["."],
}
TEMPLATES = [
    "DET ADJ NOUN VERB DET NOUN ADP DET NOUN PUNCT",
    "PRON VERB DET ADJ NOUN PUNCT",
    "DET NOUN ADP DET NOUN VERB PRON PUNCT",
    "PRON VERB DET NOUN ADP DET ADJ NOUN PUNCT",
]


def make_texts(n, rng):
    texts = {}
    while len(texts) < n:
        tags = rng.choice(TEMPLATES).split()
        words = [rng.choice(WORDS[t]) for t in tags]
        texts[" ".join(words[:-1]).capitalize() + "."] = tags
    return texts


def accuracy(nlp, gold):
    right = total = 0
    for doc in nlp.pipe(list(gold)):
        right += sum(token.tag_ == tag for token, tag in zip(doc, gold[doc.text]))
        total += len(doc)
    return right / total


def answer(task, gold):
    span = task["spans"][0]
    right = gold[task["text"]][span["token_start"]] == span["label"]
    return dict(task, answer="accept" if right else "reject")


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    rng = random.Random(7)
    random.seed(7)
    spacy.util.fix_random_seed(7)
    texts = make_texts(140, rng)
    items = list(texts.items())
    held_out, warm_up, pool = dict(items[:30]), dict(items[30:34]), dict(items[34:])

    nlp = spacy.blank("en")
    nlp.add_pipe("tagger")
    for text, tags in texts.items():
        assert len(nlp.make_doc(text)) == len(tags)
    examples = [Example.from_dict(nlp.make_doc(t), {"tags": tags}) for t, tags in warm_up.items()]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(3):
        nlp.update(examples, sgd=optimizer)
    before = accuracy(nlp, held_out)

    model = Tagger(nlp)
    records = add_tokens(nlp, (set_hashes({"text": text}) for text in pool))
    stream = prefer_uncertain(model(records))
    db = Database(tmp_path_factory.mktemp("tag-road") / "answers.db")
    db.add_dataset("pos")
    feed = Feed(stream, db=db, dataset="pos", batch_size=10, max_sessions=2, exclude=["pos"],
                total_annotated_by_session=Counter())
    handed_out, losses = [], []
    for _ in range(12):
        for session in ("pos-ann1", "pos-ann2"):
            batch = feed.get_batch(session)
            if not batch:
                continue
            handed_out.extend(batch)
            answers = [answer(task, texts) for task in batch]
            feed.receive_answers(answers, session)
            db.add_examples(answers, datasets=["pos", session])
            losses.append(model.update(answers))
    return {"before": before, "after": accuracy(nlp, held_out), "handed_out": handed_out, "losses": losses,
            "labels": list(nlp.get_pipe("tagger").labels), "db": db}


def test_the_tagger_learns_from_the_answers(road):
    assert len(road["handed_out"]) == 240
    assert road["after"] >= road["before"]
    assert road["losses"] and all(type(loss) is float and loss > 0 for loss in road["losses"])


def test_each_question_is_one_token_and_tag(road):
    tasks = road["handed_out"]
    assert len({t[TASK_HASH_ATTR] for t in tasks}) == len(tasks)
    assert len(road["db"].get_dataset("pos")) == len(tasks)
    for task in tasks:
        (span,) = task["spans"]
        assert task[BINARY_ATTR] is True and span["label"] in road["labels"]
        assert span["token_start"] == span["token_end"]
        assert task["tokens"][span["token_start"]]["text"] == span["text"] == task["text"][span["start"]:span["end"]]
        assert 0.0 <= span["score"] <= 1.0 and task["meta"]["score"] == span["score"]
    decisions = Counter(t["answer"] for t in road["db"].get_dataset("pos"))
    assert decisions["accept"] > 0 and decisions["reject"] > 0
    assert all(len(road["db"].get_dataset(s)) == 120 for s in ("pos-ann1", "pos-ann2"))
