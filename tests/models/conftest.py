"""Tiny spaCy pipelines for the model tests, trained once per session."""
import random

import pytest
import spacy
from spacy.training import Example

NER_TRAIN = [
    ("Alice works at Acme in Berlin.", [(0, 5, "PERSON"), (15, 19, "ORG"), (23, 29, "GPE")]),
    ("Bob moved to Paris last year.", [(0, 3, "PERSON"), (13, 18, "GPE")]),
    ("Google hired Carol in London.", [(0, 6, "ORG"), (13, 18, "PERSON"), (22, 28, "GPE")]),
    ("Dave visited Rome with Erin.", [(0, 4, "PERSON"), (13, 17, "GPE"), (23, 27, "PERSON")]),
    ("Microsoft opened an office in Madrid.", [(0, 9, "ORG"), (30, 36, "GPE")]),
    ("Frank and Grace met at Apple.", [(0, 5, "PERSON"), (10, 15, "PERSON"), (23, 28, "ORG")]),
    ("Heidi flew from Tokyo to Oslo.", [(0, 5, "PERSON"), (16, 21, "GPE"), (25, 29, "GPE")]),
    ("Amazon and Intel compete in Dublin.", [(0, 6, "ORG"), (11, 16, "ORG"), (28, 34, "GPE")]),
    ("Ivan works for Netflix.", [(0, 4, "PERSON"), (15, 22, "ORG")]),
    ("Judy lives in Vienna.", [(0, 4, "PERSON"), (14, 20, "GPE")]),
    ("The meeting was long.", []),
    ("Nothing happened today.", []),
]


def train(factory, name, annotated, steps, pipes=()):
    """blank English with one component (and after it the (factory, name,
    config) triples of `pipes`), initialised on the (text, annotations) pairs
    and trained on them `steps` times."""
    random.seed(0)
    spacy.util.fix_random_seed(0)
    nlp = spacy.blank("en")
    nlp.add_pipe(factory, name=name)
    for pipe_factory, pipe_name, config in pipes:
        nlp.add_pipe(pipe_factory, name=pipe_name, config=config)
    examples = [Example.from_dict(nlp.make_doc(text), annotations) for text, annotations in annotated]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(steps):
        random.shuffle(examples)
        nlp.update(examples, sgd=optimizer, losses={})
    return nlp


def train_ner(factory="ner", steps=30):
    return train(factory, "ner", [(t, {"entities": e}) for t, e in NER_TRAIN], steps)


@pytest.fixture(scope="session")
def ner_nlp():
    """blank English with an entity recognizer "ner", trained a few dozen steps.
    Tests must not train it; take a copy for that."""
    return train_ner()


@pytest.fixture(scope="session")
def ner_gold():
    """The training texts with their gold entities as (start, end, label) sets."""
    return {text: set(ents) for text, ents in NER_TRAIN}


# Short texts on three topics; the multi-label set gives some texts two.
TEXTCAT_TRAIN = [
    ("The striker scored twice in the final match.", {"SPORT"}),
    ("Our team won the league after a tense game.", {"SPORT"}),
    ("The goalkeeper saved a penalty in extra time.", {"SPORT"}),
    ("Bake the bread until the crust turns golden.", {"FOOD"}),
    ("This soup needs more garlic and fresh basil.", {"FOOD"}),
    ("We ordered noodles and spicy dumplings for dinner.", {"FOOD"}),
    ("The new laptop ships with a faster processor.", {"TECH"}),
    ("Update the software to fix the security bug.", {"TECH"}),
    ("The phone battery lasts two days on one charge.", {"TECH"}),
]
TEXTCAT_LABELS = ["SPORT", "FOOD", "TECH"]
MULTILABEL_EXTRA = [
    ("The stadium app lets fans order snacks from their phone.", {"SPORT", "TECH", "FOOD"}),
    ("Players eat pasta before every game.", {"SPORT", "FOOD"}),
]


def train_textcat(factory, steps=12):
    data = TEXTCAT_TRAIN + (MULTILABEL_EXTRA if factory == "textcat_multilabel" else [])
    cats = [(text, {"cats": {label: float(label in gold) for label in TEXTCAT_LABELS}}) for text, gold in data]
    return train(factory, factory, cats, steps)


@pytest.fixture(scope="session")
def textcat_nlp():
    """blank English with an exclusive classifier "textcat" (SPORT, FOOD, TECH),
    trained a few steps. Tests must not train it; take a copy for that."""
    return train_textcat("textcat")


@pytest.fixture(scope="session")
def multilabel_nlp():
    """blank English with a multi-label classifier "textcat_multilabel" (SPORT,
    FOOD, TECH), trained a few steps. Tests must not train it; take a copy."""
    return train_textcat("textcat_multilabel")


# Sentences of four shapes over a small vocabulary, with gold heads (token
# indices) and labels; the root's head is itself.
DEP_WORDS = {
    "name": ["Anna", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi"],
    "verb": ["reads", "buys", "likes", "sees", "wants", "finds", "sells", "paints"],
    "adj": ["big", "old", "red", "new", "small"],
    "noun": ["book", "car", "house", "apple", "lamp", "boat", "chair", "coat"],
    "place": ["Paris", "Rome", "Lima", "Oslo"],
}


def dep_sentence(rng):
    """(text, {"heads": [...], "deps": [...]}) of a random sentence."""
    n, v, a, o, p = (rng.choice(DEP_WORDS[k]) for k in ("name", "verb", "adj", "noun", "place"))
    text, heads, deps = [
        (f"{n} {v} the {o} .", [1, 1, 3, 1, 1], ["nsubj", "ROOT", "det", "dobj", "punct"]),
        (f"{n} {v} the {a} {o} .", [1, 1, 4, 4, 1, 1], ["nsubj", "ROOT", "det", "amod", "dobj", "punct"]),
        (f"{n} {v} a {o} in {p} .", [1, 1, 3, 1, 1, 4, 1], ["nsubj", "ROOT", "det", "dobj", "prep", "pobj", "punct"]),
        (f"The {a} {o} {v} {n} today .", [2, 2, 3, 3, 3, 3, 3], ["det", "amod", "nsubj", "ROOT", "dobj", "advmod", "punct"]),
    ][rng.randrange(4)]
    return text, {"heads": heads, "deps": deps}


def train_parser(steps):
    rng = random.Random(0)
    return train("parser", "parser", [dep_sentence(rng) for _ in range(40)], steps)


@pytest.fixture(scope="session")
def dep_nlp():
    """blank English with a dependency parser "parser", trained on 40 short
    sentences until it parses most of them right. Tests must not train it;
    take a copy for that."""
    return train_parser(steps=20)


@pytest.fixture(scope="session")
def weak_dep_nlp():
    """The parser of dep_nlp trained for fewer steps: about seven heads in ten
    right, much left to learn. Tests must not train it; take a copy for that."""
    return train_parser(steps=14)


@pytest.fixture(scope="session")
def dep_sentences():
    """dep_sentence: a random sentence of the parser's shapes with its gold."""
    return dep_sentence


# Short sentences with coarse tags and a dependency analysis, for the tagger
# alone and for a tok2vec shared by a tagger and a parser.
TAG_TRAIN = [
    ("The cat sat on the mat.", "DET NOUN VERB ADP DET NOUN PUNCT", [1, 2, 2, 2, 5, 3, 2],
     "det nsubj ROOT prep det pobj punct"),
    ("A small dog ran to the park.", "DET ADJ NOUN VERB ADP DET NOUN PUNCT", [2, 2, 3, 3, 3, 6, 4, 3],
     "det amod nsubj ROOT prep det pobj punct"),
    ("She saw the red car.", "PRON VERB DET ADJ NOUN PUNCT", [1, 1, 4, 4, 1, 1], "nsubj ROOT det amod dobj punct"),
    ("He likes green apples.", "PRON VERB ADJ NOUN PUNCT", [1, 1, 3, 1, 1], "nsubj ROOT amod dobj punct"),
    ("The old man walked in the rain.", "DET ADJ NOUN VERB ADP DET NOUN PUNCT", [2, 2, 3, 3, 3, 6, 4, 3],
     "det amod nsubj ROOT prep det pobj punct"),
    ("They found a big box.", "PRON VERB DET ADJ NOUN PUNCT", [1, 1, 4, 4, 1, 1], "nsubj ROOT det amod dobj punct"),
    ("A bird sang in the tree.", "DET NOUN VERB ADP DET NOUN PUNCT", [1, 2, 2, 2, 5, 3, 2],
     "det nsubj ROOT prep det pobj punct"),
    ("We cooked the fresh fish.", "PRON VERB DET ADJ NOUN PUNCT", [1, 1, 4, 4, 1, 1],
     "nsubj ROOT det amod dobj punct"),
]
TAG_LABELS = sorted({tag for _, tags, _, _ in TAG_TRAIN for tag in tags.split()})
LISTENER = {"@architectures": "spacy.Tok2VecListener.v1", "width": 96, "upstream": "*"}


@pytest.fixture(scope="session")
def tag_gold():
    """The training texts with their gold tags, one per token."""
    return {text: tags.split() for text, tags, _, _ in TAG_TRAIN}


@pytest.fixture(scope="session")
def tagger_nlp():
    """blank English with a tagger "tagger" (DET, NOUN, VERB, ADJ, ADP, PRON,
    PUNCT), trained a few steps. Tests must not train it; take a copy."""
    return train("tagger", "tagger", [(text, {"tags": tags.split()}) for text, tags, _, _ in TAG_TRAIN], 15)


@pytest.fixture(scope="session")
def shared_tok2vec_nlp():
    """blank English with "tok2vec", then a tagger and a parser that both
    listen to it, trained a few steps. Tests must not train it; take a copy."""
    annotated = [(text, {"tags": tags.split(), "heads": heads, "deps": deps.split()})
                 for text, tags, heads, deps in TAG_TRAIN]
    return train("tok2vec", "tok2vec", annotated, 10, pipes=[
        ("tagger", "tagger", {"model": {"tok2vec": LISTENER}}),
        ("parser", "parser", {"min_action_freq": 1, "model": {"tok2vec": LISTENER}}),
    ])
