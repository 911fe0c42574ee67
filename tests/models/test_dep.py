"""tessary.models.dep: module surface, answers as gold, beam analyses, arc
suggestions, merging and the model object."""
import copy
import gc
import random
import weakref
from types import SimpleNamespace

import numpy
import pytest
import spacy
from spacy.training import Example

from tessary import util
from tessary.models import dep

INPUT = util.INPUT_HASH_ATTR
TASK = util.TASK_HASH_ATTR


def arc(head, child, label, answer=None, **extra):
    d = {"head": head, "child": child, "label": label, **extra}
    if answer is not None:
        d["answer"] = answer
    return d


def triple(d):
    return d["head"], d["child"], d["label"]


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace_and_signatures():
    assert [n for n in vars(dep) if not n.startswith("__")] == [
        "Iterable", "List", "Tuple", "Dict", "Union", "Optional", "Any", "random", "defaultdict", "toolz",
        "partition_all", "copy", "Example", "Language", "Adam", "set_hashes", "INPUT_HASH_ATTR", "log", "copy_nlp",
        "MISSING_VALUE", "StreamType", "ScoredStreamType", "TaskType", "merge_arcs", "_BatchBeam", "predict",
        "DependencyParser", "_arc_dicts_to_tuples", "_arc_dicts_to_arrays", "_score_deps"]
    assert dep._BatchBeam.__doc__ == "Manage a set of analyses for a batch of texts."
    assert dep.DependencyParser.__doc__ is None and dep.DependencyParser.__bases__ == (object,)
    assert [n for n in vars(dep.DependencyParser) if n in ("__init__", "__call__") or not n.startswith("__")] == [
        "__init__", "__call__", "update", "_update"]
    assert dep.merge_arcs.__doc__ == "merge_arcs(examples: Iterable[TaskType]) -> List[TaskType]"
    assert dep._score_deps.__doc__.startswith("_score_deps(guesses: List[Tuple[int, int, str]], ")
    assert dep.DependencyParser.update.__doc__ == (
        "DependencyParser.update(self, stream: Iterable[TaskType], drop: float = 0.0, batch_size: int = 8) -> float")
    assert dep._BatchBeam.predict_best.__defaults__ == ((), 0, 1)
    assert dep._BatchBeam.__init__.__defaults__ == (4, 0.0)
    assert dep.DependencyParser.__call__.__defaults__ == (64, 32, 0.0)
    assert dep.DependencyParser._update.__defaults__ == (0.0, 16, 0.0)
    with pytest.raises(TypeError):
        dep.predict([], None, None, 64, 32)  # every argument is required


# ---------------------------------------------------------------------------
# Answers as gold: rule tables

ANSWERED = [arc(1, 0, "nsubj", "accept"), arc(1, 3, "dobj", "reject"), arc(3, 2, "det", "ignore"),
            arc(1, 4, "punct"), arc(1, 0, "nsubj", "accept")]


@pytest.mark.parametrize("answered, correct, incorrect", [
    (False, [(1, 0, "nsubj"), (3, 2, "det"), (1, 4, "punct"), (1, 0, "nsubj")], [(1, 3, "dobj")]),
    (True, [(1, 0, "nsubj"), (1, 0, "nsubj")], [(1, 3, "dobj")]),
    ("yes", [(1, 0, "nsubj"), (1, 0, "nsubj")], [(1, 3, "dobj")]),
])
def test_arc_dicts_to_tuples(answered, correct, incorrect):
    assert dep._arc_dicts_to_tuples(ANSWERED, answered=answered) == (correct, incorrect)


def test_arc_dicts_to_tuples_reads_only_what_it_uses():
    assert dep._arc_dicts_to_tuples([]) == ([], [])
    # an arc skipped for its answer is not read further
    assert dep._arc_dicts_to_tuples([{"answer": "ignore"}], answered=True) == ([], [])
    with pytest.raises(KeyError, match="label"):
        dep._arc_dicts_to_tuples([{"head": 1, "child": 0, "answer": "reject"}], answered=True)


@pytest.mark.parametrize("arcs, nr_token, answered, heads, deps", [
    ([], 0, False, [], []),
    ([], 3, False, [0, 1, 2], ["", "", ""]),
    # a parse: every arc written, rejected ones too
    (ANSWERED[:4], 5, False, [1, 1, 3, 1, 1], ["nsubj", "", "det", "dobj", "punct"]),
    # answers: only the accepted arcs
    (ANSWERED[:4], 5, True, [1, 1, 2, 3, 4], ["nsubj", "", "", "", ""]),
    # the later of two arcs into one token stands
    ([arc(1, 0, "x"), arc(2, 0, "y")], 3, False, [2, 1, 2], ["y", "", ""]),
])
def test_arc_dicts_to_arrays(arcs, nr_token, answered, heads, deps):
    assert dep._arc_dicts_to_arrays(arcs, nr_token, answered) == (heads, deps)


@pytest.mark.parametrize("arcs, nr_token, error", [
    ([arc(1, 3, "x")], 3, IndexError),
    # a negative child would write another token's entry from the end
    ([arc(1, -1, "x")], 3, IndexError),
    ([arc(1, 2**70, "x")], 3, IndexError),
    ([arc(1, 1.0, "x")], 3, TypeError),
    ([{"child": 0, "label": "x"}], 3, KeyError),
    ([], "3", TypeError),
])
def test_arc_dicts_to_arrays_refuses_arcs_outside_the_text(arcs, nr_token, error):
    with pytest.raises(error):
        dep._arc_dicts_to_arrays(arcs, nr_token)


def test_arc_dicts_to_arrays_reads_missing_value_when_called(monkeypatch):
    monkeypatch.setattr(dep, "MISSING_VALUE", "?")
    assert dep._arc_dicts_to_arrays([arc(0, 1, "x")], 2) == ([0, 0], ["?", "x"])


G1, G2, R, U = (1, 0, "nsubj"), (1, 3, "dobj"), (3, 2, "amod"), (1, 4, "punct")


@pytest.mark.parametrize("guesses, gold, incorrect, expected", [
    ([], [G1, G2], [R], (0.0, 2.0, 0.0)),
    # every gold arc, one rejected and one unanswered
    ([G1, R, G2, U], [G1, G2], [R], (2.0, 1.0, 1.0)),
    # an arc in both lists counts as right
    ([G1], [G1], [G1], (1.0, 0.0, 0.0)),
    # repeats count once each: a repeated guess, a repeated missing gold arc
    ([G1, G1], [G1, G2, G2], [], (2.0, 2.0, 0.0)),
    ([U], [], [], (0.0, 0.0, 1.0)),
])
def test_score_deps(guesses, gold, incorrect, expected):
    result = dep._score_deps(guesses, gold, incorrect)
    assert result == expected and all(type(x) is float for x in result)


def test_score_deps_needs_triples():
    with pytest.raises(ValueError):
        dep._score_deps([(1, 0)], [], [])


# ---------------------------------------------------------------------------
# _BatchBeam queries, exact numbers on stub beams


def stub_beam(parses, scores, w=4, cls=dep._BatchBeam):
    """A beam holding the given parses and probabilities, one list per document."""
    beam = cls.__new__(cls)
    beam.docs = [None] * len(parses)
    beam.parses, beam.scores, beam.w, beam.b = parses, scores, w, 0.0
    return beam


N, D, O, A = (1, 0, "nsubj"), (3, 2, "det"), (1, 3, "dobj"), (3, 2, "amod")


def test_get_arcs_first_rank_of_each_distinct_arc():
    beam = stub_beam([[[N, D, N], [O], [(1, 0, "nsubj"), O, A]], []], [[0.5, 0.3, 0.2], []])
    assert beam.get_arcs(0) == [(0, N), (0, D), (1, O), (2, A)]
    assert beam.get_arcs(1) == [] == beam.get_arcs(-1)
    with pytest.raises(IndexError):
        beam.get_arcs(2)


PROB_BEAM = ([[[N, D, O], [N, A], [D, D]], [[N], []]], [[0.5, 0.3, 0.2], [0.6, 0.4]])


@pytest.mark.parametrize("kwargs, expected", [
    ({"dep": (1, 0), "label": "nsubj", "i": 0}, 1 - 0.5 * 0.7),
    # an arc twice in one parse: a factor for each
    ({"dep": (3, 2), "label": "det", "i": 0}, 1 - 0.5 * 0.8 * 0.8),
    ({"dep": (3, 2), "i": 0}, 1 - 0.5 * 0.7 * 0.8 * 0.8),
    ({"label": "nsubj", "i": 0}, 1 - 0.5 * 0.7),
    ({"i": 0}, 1 - 0.5 ** 3 * 0.7 ** 2 * 0.8 ** 2),
    # the width: 1 parse, the attribute's 4 for 0 and None, a slice bound
    ({"dep": (3, 2), "label": "det", "i": 0, "w": 1}, 0.5),
    ({"dep": (3, 2), "label": "det", "i": 0, "w": 0}, 1 - 0.5 * 0.8 * 0.8),
    ({"dep": (3, 2), "label": "det", "i": 0, "w": -1}, 0.5),
    # every document when i is None; a negative i counts from the end
    ({"dep": (1, 0), "label": "nsubj"}, 1 - 0.5 * 0.7 * 0.4),
    ({"dep": (1, 0), "label": "nsubj", "i": -1}, 0.6),
    # dep compared as the host compares: a list is never a tuple, 1.0 == 1
    ({"dep": [1, 0], "label": "nsubj", "i": 0}, 0.0),
    ({"dep": (1.0, 0), "label": "nsubj", "i": 0}, 1 - 0.5 * 0.7),
    ({"dep": (9, 9), "i": 0}, 0.0),
])
def test_get_prob_noisy_or(kwargs, expected):
    result = stub_beam(*PROB_BEAM).get_prob(**kwargs)
    assert type(result) is float and result == pytest.approx(expected, abs=1e-12)


def test_get_prob_edges():
    assert stub_beam([[[N]]], [[1.0]]).get_prob(dep=(1, 0), label="nsubj", i=0) == 1.0
    assert stub_beam([], []).get_prob() == 0.0
    with pytest.raises(IndexError):
        stub_beam(*PROB_BEAM).get_prob(i=2)
    with pytest.raises(TypeError):
        stub_beam(*PROB_BEAM).get_prob(i=0, w="2")


def test_evaluate_parses_order_and_stats():
    beam = stub_beam([[[N, D], [N, O], [A], [N, D], [N, D]]], [[0.4, 0.3, 0.2, 0.05, 0.05]])
    ranked = beam.evaluate_parses(0, [N], [A])
    # fewest wrong, most right, likeliest, most unknown; full ties: later rank first
    assert [stats["rank"] for stats, _ in ranked] == [0, 1, 4, 3, 2]
    stats, parse = ranked[0]
    assert list(stats) == ["acc", "right", "wrong", "unk", "prob", "rank"]
    assert stats == {"acc": 1 / (1 + 1e-8), "right": 1.0, "wrong": 0.0, "unk": 1.0, "prob": 0.4, "rank": 0}
    assert parse == beam.format_parse(0, 0)
    assert list(parse[0]) == ["head", "child", "label", "score"]
    assert parse[0] == {"head": 1, "child": 0, "label": "nsubj", "score": beam.get_prob(dep=(1, 0), label="nsubj", i=0)}
    assert ranked[-1][0] == {"acc": 0.0, "right": 0.0, "wrong": 2.0, "unk": 0.0, "prob": 0.2, "rank": 2}
    # without answers: by probability, then by unknown arcs
    unanswered = stub_beam([[[N], [N, D, O], [N, D]]], [[0.2, 0.4, 0.4]]).evaluate_parses(0, [], [])
    assert [(s["rank"], s["unk"], s["acc"]) for s, _ in unanswered] == [(1, 3.0, 0.0), (2, 2.0, 0.0), (0, 1.0, 0.0)]
    assert stub_beam([[]], [[]]).evaluate_parses(0, [], []) == []


class Tagged(dep._BatchBeam):
    """Shows which parse was taken and what get_prob was asked."""

    def format_parse(self, i, j):
        return ["parse", j]

    def get_prob(self, dep=None, label=None, i=None, w=None):
        return (i, dep, label, w)


def test_queries_go_through_the_object():
    # two parses alike in everything: the later one wins
    assert stub_beam([[[N], [N]]], [[0.5, 0.5]], cls=Tagged).predict_best([[arc(*N, "accept")]]) == [["parse", 1]]
    assert dep._BatchBeam.format_parse(stub_beam([[[N, D]]], [[1.0]], cls=Tagged), 0, 0) == [
        {"head": 1, "child": 0, "label": "nsubj", "score": (0, (1, 0), "nsubj", None)},
        {"head": 3, "child": 2, "label": "det", "score": (0, (3, 2), "det", None)}]


def test_predict_best_limits():
    beam = stub_beam([[[O], [N]], [[O]], []], [[0.7, 0.3], [1.0], []])
    gold = [[arc(*N, "accept")], [arc(*O, "reject")], [arc(*N, "accept")], "never read"]
    best = beam.predict_best(gold)
    assert [[triple(d) for d in p] if p is not None else None for p in best] == [[N], None, None]
    loose = beam.predict_best(gold, max_wrong=None, min_right=None)
    assert [[triple(d) for d in p] if p is not None else None for p in loose] == [[N], [O], None]
    assert beam.predict_best(gold, max_wrong=1, min_right=0)[1] == beam.format_parse(1, 0)
    assert stub_beam([], []).predict_best() == []
    with pytest.raises(IndexError):
        beam.predict_best(gold[:2])
    with pytest.raises(IndexError):
        beam.predict_best()


# ---------------------------------------------------------------------------
# _BatchBeam on a real parser


TEXTS = ["Anna reads the big book .", "Erin likes a lamp in Oslo .", "", "   ", "Bob",
         "The old car sees Grace today ."]


def test_beam_on_real_parser(dep_nlp):
    beam = dep._BatchBeam(dep_nlp, TEXTS, w=8)
    assert list(vars(beam)) == ["docs", "parses", "scores", "w", "b"] and (beam.w, beam.b) == (8, 0.0)
    assert len(beam) == len(TEXTS) == len(beam.parses) == len(beam.scores)
    # texts of one token or none have no arcs to parse
    assert beam.parses[2:5] == [[], [], []]
    for i in (0, 1, 5):
        parses, scores = beam.parses[i], beam.scores[i]
        assert 1 < len(parses) == len(scores) <= 8 and sum(scores) == pytest.approx(1.0)
        assert all(type(p) is float for p in scores)
        expected, seen = [], set()
        for rank, parse in enumerate(parses):
            for a in parse:
                assert 0 <= a[0] < len(beam.docs[i]) and 0 <= a[1] < len(beam.docs[i]) and type(a[2]) is str
                if a not in seen:
                    seen.add(a)
                    expected.append((rank, a))
        assert beam.get_arcs(i) == expected
        # the beam's probabilities, read the slow way
        for _, (head, child, label) in expected:
            for w in (None, 2, -1):
                not_prob = 1.0
                for prob, parse in zip(scores[: w or 8], parses[: w or 8]):
                    for a in parse:
                        if a == (head, child, label):
                            not_prob *= 1.0 - prob
                assert beam.get_prob(dep=(head, child), label=label, i=i, w=w) == 1.0 - not_prob
        assert [d["score"] for d in beam.format_parse(i, 0)] == [
            beam.get_prob(dep=a[:2], label=a[2], i=i) for a in parses[0]]
    # the answers follow the lists when a caller changes them
    head, child, label = beam.parses[0][0][0]
    beam.scores[0] = [1.0] * len(beam.scores[0])
    assert beam.get_prob(dep=(head, child), label=label, i=0) == 1.0
    beam.parses[0][0] = []
    assert beam.get_prob(dep=(head, child), label=label, i=0, w=1) == 0.0
    # nothing outside the object keeps its documents alive
    doc = weakref.ref(beam.docs[0])
    del beam
    gc.collect()
    assert doc() is None


def test_beam_of_no_texts_and_no_parser(dep_nlp):
    beam = dep._BatchBeam(dep_nlp, iter([]))
    assert (len(beam), beam.parses, beam.predict_best(), beam.get_prob()) == (0, [], [], 0.0)
    with pytest.raises(KeyError):
        dep._BatchBeam(spacy.blank("en"), ["Anna reads ."])


LISTENER = {"@architectures": "spacy.TransitionBasedParser.v2", "state_type": "parser", "extra_state_tokens": False,
            "hidden_width": 32, "maxout_pieces": 2, "use_upper": True,
            "tok2vec": {"@architectures": "spacy.Tok2VecListener.v1", "width": 96, "upstream": "*"}}


@pytest.fixture(scope="module")
def shared_nlp(dep_sentences):
    """A parser that listens to a shared tok2vec, trained a little."""
    random.seed(0)
    spacy.util.fix_random_seed(0)
    nlp = spacy.blank("en")
    nlp.add_pipe("tok2vec")
    nlp.add_pipe("parser", config={"model": LISTENER})
    rng = random.Random(1)
    examples = [Example.from_dict(nlp.make_doc(t), gold) for t, gold in (dep_sentences(rng) for _ in range(40))]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(8):
        random.shuffle(examples)
        for k in range(0, len(examples), 8):
            nlp.update(examples[k:k + 8], sgd=optimizer, losses={})
    return nlp


@pytest.mark.parametrize("fixture", ["dep_nlp", "shared_nlp"])
def test_beam_parses_documents_the_parser_has_not_annotated(request, fixture, dep_sentences):
    nlp = request.getfixturevalue(fixture)
    rng = random.Random(9)
    texts = [dep_sentences(rng)[0] for _ in range(12)]
    beam = dep._BatchBeam(nlp, texts, w=1)
    for doc, parses, parsed in zip(beam.docs, beam.parses, nlp.pipe(texts)):
        # the greedy pass did not run, nor set sentence boundaries the beam must keep
        assert not doc.has_annotation("DEP") and not doc.has_annotation("SENT_START")
        if "tok2vec" in nlp.pipe_names:
            assert doc.tensor.shape == (len(doc), 96)  # what the parser's listener reads
        # a beam of width one is the greedy analysis, made from the same features
        assert set(parses[0]) == {(t.head.i, t.i, t.dep_) for t in parsed if t.head.i != t.i}


# ---------------------------------------------------------------------------
# predict on a stub beam


class FakeBeam:
    """Stands in for _BatchBeam: arcs and probabilities set per text."""

    arcs = {}
    probs = {}
    made = []

    def __init__(self, nlp, texts, w=4, b=0.0):
        self.texts = list(texts)
        FakeBeam.made.append((self.texts, w, b))

    def get_arcs(self, i):
        return self.arcs.get(self.texts[i], [])

    def get_prob(self, dep=None, label=None, i=None, w=None):
        return self.probs.get((*dep, label), 0.5)


@pytest.fixture
def fake_beam(monkeypatch):
    FakeBeam.arcs, FakeBeam.probs, FakeBeam.made = {}, {}, []
    monkeypatch.setattr(dep, "_BatchBeam", FakeBeam)
    return FakeBeam


@pytest.fixture
def log_lines(monkeypatch):
    lines = []
    monkeypatch.setattr(dep, "log", lambda *args: lines.append(args))
    return lines


NLP_META = SimpleNamespace(meta={"lang": "en", "name": "tiny"})


def run(stream, labels=None, batch_size=64, min_score=0.0, nlp=NLP_META):
    return list(dep.predict(stream, nlp, labels, batch_size, 16, min_score))


def test_predict_tasks_one_per_arc(fake_beam):
    fake_beam.arcs = {"Anna reads .": [(0, (1, 0, "nsubj")), (0, (1, 2, "punct")), (1, (1, 0, "dobj"))],
                      "Bob runs": [(0, (1, 0, "nsubj"))]}
    fake_beam.probs = {(1, 0, "nsubj"): 0.8, (1, 2, "punct"): 0.9, (1, 0, "dobj"): 0.2}
    anna = util.set_hashes({"text": "Anna reads .", "meta": {"score": 0.1, "file": "a.jsonl"}, "id": [1]})
    bob = util.set_hashes({"text": "Bob runs", "arcs": [{"head": 1, "child": 0, "label": "nsubj", "rank": 3}]})
    nothing = {"text": "Nothing"}  # no arc: no hash needed, no task
    before = copy.deepcopy([anna, bob, nothing])
    pairs = run([anna, bob, nothing])

    assert [(s, triple(t["arcs"][0])) for s, t in pairs] == [
        (0.8, (1, 0, "nsubj")), (0.2, (1, 0, "dobj")), (1.0, (1, 0, "nsubj")), (0.8, (1, 0, "nsubj"))]
    first = pairs[0][1]
    assert list(first) == ["text", "meta", "id", INPUT, TASK, "arcs"]
    assert first["arcs"] == [{"head": 1, "child": 0, "label": "nsubj", "rank": 0, "score": 0.8,
                              "source": "en_tiny", "input_hash": anna[INPUT]}]
    assert list(first["arcs"][0]) == ["head", "child", "label", "rank", "score", "source", "input_hash"]
    assert first["meta"] == {"score": 0.8, "file": "a.jsonl", "rank": 0} and pairs[1][1]["meta"]["rank"] == 1
    # a preset arc comes first, scored 1.0 without gaining a score of its own
    preset = pairs[2][1]
    assert preset["arcs"] == [{"head": 1, "child": 0, "label": "nsubj", "rank": 3}]
    assert preset["meta"] == {"score": 1.0, "rank": 3}
    for score, task in pairs:
        assert score == task["meta"]["score"] and util.BINARY_ATTR not in task
        assert task[TASK] == util.set_hashes(dict(task), overwrite=True)[TASK]
    assert len({t[TASK] for _, t in pairs}) == 4 and first[INPUT] == anna[INPUT]
    # nothing is shared with the input or between tasks
    assert [anna, bob, nothing] == before
    first["meta"]["x"] = first["id"].append(2)
    assert pairs[1][1]["meta"] == {"score": 0.2, "file": "a.jsonl", "rank": 1} and pairs[1][1]["id"] == [1]
    assert fake_beam.made == [(["Anna reads .", "Bob runs", "Nothing"], 16, 1e-05)]
    assert run([{"text": "Anna reads .", INPUT: 1}], nlp=SimpleNamespace(meta={"lang": "en"}))[0][1]["arcs"][0][
        "source"] == "?"


@pytest.mark.parametrize("labels, min_score, kept", [
    (None, 0.0, ["nsubj", "dobj", "PUNCT", "amod"]),
    ([], 0.0, ["nsubj", "dobj", "PUNCT", "amod"]),
    (["dobj", "punct"], 0.0, ["dobj"]),
    # a score equal to the minimum is left out
    (None, 0.3, ["nsubj", "dobj", "PUNCT"]),
])
def test_predict_filters(fake_beam, labels, min_score, kept):
    fake_beam.arcs = {"x": [(0, (1, k, label)) for k, label in enumerate(["nsubj", "dobj", "punct", "PUNCT", "det",
                                                                           "amod"])]}
    fake_beam.probs = {(1, 0, "nsubj"): 0.5, (1, 1, "dobj"): 0.31, (1, 2, "punct"): 0.9, (1, 3, "PUNCT"): 0.9,
                       (1, 4, "det"): 0.0, (1, 5, "amod"): 0.3}
    assert [t["arcs"][0]["label"] for _, t in run([{"text": "x", INPUT: 1}], labels, min_score=min_score)] == kept


def test_predict_is_lazy_and_logs_each_batch(fake_beam, log_lines):
    gen = dep.predict(({"text": f"t{i}", INPUT: i} for i in range(3)), NLP_META, None, 2, 8, 0.0)
    assert log_lines == []
    assert list(gen) == []
    assert log_lines == [("MODEL: Predicting arcs for batch (batch size 2)",)] * 2
    assert [texts for texts, _, _ in fake_beam.made] == [["t0", "t1"], ["t2"]]
    assert list(dep.predict([], NLP_META, None, 2, 8, 0.0)) == [] and len(log_lines) == 2


@pytest.mark.parametrize("record", [
    {INPUT: 1},  # no text
    {"text": "Anna"},  # a beam arc, but no input hash
    {"text": "x", INPUT: 1, "arcs": [{"head": 0, "child": 0, "label": "x"}]},  # a preset arc without rank
    {"text": "x", INPUT: 1, "arcs": [{"head": 0, "child": 0, "rank": 0}]},  # without label
])
def test_predict_key_errors_end_the_stream(fake_beam, record):
    fake_beam.arcs = {"Anna": [(0, (1, 0, "nsubj"))]}
    gen = dep.predict([{"text": "ok", INPUT: 0}, record], NLP_META, None, 64, 16, 0.0)
    with pytest.raises(KeyError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_predict_leaves_out_arcs_before_reading_what_they_lack(fake_beam):
    # below the minimum: neither label nor rank is read
    assert run([{"text": "x", INPUT: 1, "arcs": [{"score": 0.0}]}]) == []


# ---------------------------------------------------------------------------
# merge_arcs


def test_merge_arcs(log_lines):
    a = {"text": "Anna reads", "answer": "accept", "meta": {"x": 1}, "arcs": [arc(1, 0, "nsubj")], INPUT: 5}
    b = {"text": "Bob runs", "answer": "reject", "arcs": [arc(1, 0, "nsubj")]}
    c = {"text": "Anna reads", "answer": "reject", "meta": {"x": 2}, "arcs": [arc(0, 1, "dobj"), arc(0, 0, "x", "accept")]}
    ignored = {"text": "Anna reads", "answer": "ignore", "arcs": [arc(1, 0, "amod")]}
    first_ignored = {"text": "Ignored first", "answer": "ignore", "arcs": []}
    unanswered = {"text": "No answer", "arcs": [arc(0, 0, "x")]}
    bare = {"text": "Anna  reads", "answer": "accept"}
    tasks = [first_ignored, a, b, ignored, c, unanswered, bare]
    before = copy.deepcopy(tasks)
    merged = dep.merge_arcs(tasks)

    assert [m["text"] for m in merged] == ["Anna reads", "Bob runs", "No answer", "Anna  reads"]
    anna = merged[0]
    assert anna["arcs"] == [arc(1, 0, "nsubj", "accept"), arc(0, 1, "dobj", "reject"), arc(0, 0, "x", "accept")]
    assert (anna["answer"], anna["meta"]) == ("accept", {"x": 1})
    assert anna[INPUT] != 5 and anna[TASK] == util.set_hashes(dict(anna), overwrite=True)[TASK]
    assert merged[2]["arcs"] == [arc(0, 0, "x")] and merged[3]["arcs"] == []
    assert log_lines == [("MODEL: Merging arc annotations of 7 examples",),
                         ("MODEL: Using 5 examples (without 'ignore')",)]
    # the caller's tasks are as they were and share nothing with the result
    assert tasks == before
    anna["arcs"][0]["label"] = anna["meta"]["y"] = "changed"
    assert tasks == before

    log_lines.clear()
    assert dep.merge_arcs([]) == [] and dep.merge_arcs([ignored]) == []
    assert log_lines == [("MODEL: Merging arc annotations of 0 examples",),
                         ("MODEL: Using 0 examples (without 'ignore')",),
                         ("MODEL: Merging arc annotations of 1 examples",),
                         ("MODEL: Using 0 examples (without 'ignore')",)]
    log_lines.clear()
    with pytest.raises(TypeError):
        dep.merge_arcs(t for t in tasks)
    assert log_lines == []
    with pytest.raises(KeyError):
        dep.merge_arcs([{"answer": "accept", "arcs": []}])


# ---------------------------------------------------------------------------
# DependencyParser on stand-ins


class TrainNLP:
    """The live pipeline's stand-in: a real tokenizer; records the updates."""

    def __init__(self):
        self.blank = spacy.blank("en")
        self.updates, self.selected, self.restored = [], [], 0

    def make_doc(self, text):
        return self.blank.make_doc(text)

    def select_pipes(self, enable):
        nlp = self

        class Selected:
            def __enter__(self):
                nlp.selected.append(enable)

            def __exit__(self, *exc):
                nlp.restored += 1

        return Selected()

    def update(self, examples, losses, sgd, drop):
        self.updates.append(examples)
        losses["parser"] = losses.get("parser", 0.0) + numpy.float32(2.0)


class BestBeam:
    """Stands in for _BatchBeam in training: hands back the set best parses."""

    best = []
    calls = []

    def __init__(self, nlp, texts, w=4, b=0.0):
        BestBeam.calls.append((nlp, list(texts), w, b))

    def predict_best(self, gold_arcs=(), max_wrong=0, min_right=1):
        BestBeam.calls.append((gold_arcs, max_wrong, min_right))
        return list(self.best)


def stand_in_parser(nlp):
    parser = dep.DependencyParser.__new__(dep.DependencyParser)
    parser.nlp = parser.orig_nlp = nlp
    parser.labels, parser.history, parser.optimizer = None, [], object()
    return parser


def gold_of(example):
    return [(t.head.i, t.dep_) for t in example.reference]


def test_private_update_gold(monkeypatch):
    monkeypatch.setattr(dep, "_BatchBeam", BestBeam)
    nlp = TrainNLP()
    text = "Anna reads the book ."
    parse = [arc(1, 0, "nsubj", score=0.9), arc(3, 2, "det"), arc(1, 3, "dobj"), arc(1, 4, "punct")]
    annots = [[arc(1, 0, "nsubj", "accept")], [arc(1, 0, "nsubj", "accept"), arc(1, 3, "dobj", "reject")],
              [arc(1, 0, "nsubj", "reject")]]
    BestBeam.best, BestBeam.calls = [parse, None, None], []
    losses = {"parser": 1e-8}
    assert stand_in_parser(nlp)._update([text] * 3, annots, losses, drop=0.25) is None
    assert BestBeam.calls == [(nlp, [text] * 3, 16, 0.0), (annots, 0, 1)]
    (examples,) = nlp.updates
    # the best parse whole, unanswered arcs too; else the accepted arcs alone;
    # a text with nothing accepted gives no example
    assert [gold_of(eg) for eg in examples] == [
        [(1, "nsubj"), (1, ""), (3, "det"), (1, "dobj"), (1, "punct")],
        [(1, "nsubj"), (1, ""), (2, ""), (3, ""), (4, "")]]
    assert losses == {"parser": 1e-8 + 2.0, "skipped": 0.0}
    assert nlp.selected == [["transformer", "tok2vec", "parser"]] and nlp.restored == 1

    BestBeam.best = [None]
    stand_in_parser(nlp)._update([text], [[arc(1, 0, "nsubj", "reject")]], losses)
    assert nlp.updates[-1] == [] and losses["skipped"] == 0.0  # trained on nothing, still called
    BestBeam.best = [None, None]
    with pytest.raises(AssertionError):
        stand_in_parser(nlp)._update([text] * 3, annots, {})
    assert len(nlp.updates) == 2


def answered(n, answer="accept", text="text {}"):
    return [{"text": text.format(i), "answer": answer, "arcs": []} for i in range(n)]


def counting_update(calls, loss=1.0):
    def _update(texts, arcs, losses, drop=0.0):
        calls.append(len(texts))
        losses["parser"] = losses["parser"] + numpy.float32(loss)
    return _update


@pytest.mark.parametrize("history, n, batch_size, chunks", [
    (0, 3, 8, [3]),
    (22, 3, 1, [1, 1, 1]),
    (77, 3, 8, [8, 8]),
])
def test_update_replays_a_sample_of_the_history(history, n, batch_size, chunks):
    calls = []
    parser = stand_in_parser(TrainNLP())
    parser.history = answered(history, text="old {}")
    parser._update = counting_update(calls)
    loss = parser.update(answered(n), batch_size=batch_size)
    assert calls == chunks and len(parser.history) == history + n
    assert type(loss) is float and loss == pytest.approx((1e-8 + len(chunks)) / sum(chunks))


def test_update_changes_nothing_when_it_cannot_train():
    calls = []
    parser = stand_in_parser(TrainNLP())
    parser._update = counting_update(calls)
    parser.update(answered(3))
    history = list(parser.history)
    assert parser.update([]) == 0.0 and parser.update(answered(2, "ignore")) == 0.0
    for batch_size, error in [(0, ZeroDivisionError), ("8", TypeError), (-1, ValueError)]:
        with pytest.raises(error):
            parser.update(answered(2), batch_size=batch_size)
    with pytest.raises(TypeError):
        parser.update(a for a in answered(2))
    assert parser.history == history and calls == [3]
    # no loss reported: the seed alone, still above zero
    quiet = stand_in_parser(TrainNLP())
    quiet._update = counting_update(calls, loss=0.0)
    assert quiet.update(answered(3)) == pytest.approx(1e-8 / 3, rel=1e-6)


@pytest.mark.parametrize("fail_at", [1, 2])
def test_update_keeps_the_history_only_when_training_succeeds(fail_at):
    parser = stand_in_parser(TrainNLP())
    history = parser.history = answered(77, text="old {}")
    before = list(history)
    calls = []

    def failing(texts, arcs, losses, drop=0.0):
        calls.append(len(texts))
        if len(calls) == fail_at:
            raise ValueError("boom")

    parser._update = failing
    with pytest.raises(ValueError, match="boom"):
        parser.update(answered(3))
    assert parser.history is history and history == before  # not even reordered
    # a later update keeps its answers, in the order of extending the history
    # and shuffling it, with the same draws
    parser._update = counting_update(calls)
    new = answered(3)
    expected = [r["text"] for r in before + new]
    random.seed(7)
    random.shuffle(expected)
    random.seed(7)
    parser.update(new)
    assert parser.history is history and [r["text"] for r in history] == expected


class Label(str):
    """A label that compares, hashes and prints as no str does."""

    def _refuse(self, *args):
        raise RuntimeError("a method of the label was called")

    __eq__ = __ne__ = __hash__ = __str__ = __repr__ = __format__ = _refuse


DEP_TEXT = "Anna reads the book ."
DEP_TOKENS = [{"text": t.text, "start": t.idx, "end": t.idx + len(t), "id": t.i, "ws": bool(t.whitespace_)}
              for t in spacy.blank("en").make_doc(DEP_TEXT)]
GOOD_ARCS = [arc(1, 0, "nsubj"), arc(3, 2, "det")]


def arc_answer(**fields):
    """Two accepted arcs on DEP_TEXT, the second with `fields` changed."""
    return {"text": DEP_TEXT, "answer": "accept", "arcs": [GOOD_ARCS[0], {**GOOD_ARCS[1], **fields}]}


def with_tokens(k=None, **fields):
    """An answer that carries the text's tokens, token k with `fields` changed."""
    tokens = [dict(t, **fields) if i == k else t for i, t in enumerate(DEP_TOKENS)]
    return dict(arc_answer(), tokens=tokens)


LONG_TEXT = "Anna reads the book . " * 60000  # 1.3 MB, beyond the pipeline's max_length


# Answers that no pipeline can train on, and what the skip line names.
@pytest.mark.parametrize("bad, why", [
    (arc_answer(head=5), "arcs[1]['head'] is 5, but the text has 5 tokens"),
    (arc_answer(child=-1), "arcs[1]['child'] is -1, but the text has 5 tokens"),
    (arc_answer(head=2**64), "arcs[1]['head'] is a number beyond 64 bits, but the text has 5 tokens"),
    (arc_answer(head=True), "arcs[1]['head'] is a bool, not an integer"),
    (arc_answer(child=2.0), "arcs[1]['child'] is a float, not an integer"),
    (arc_answer(label=None), "arcs[1]['label'] is a NoneType, not a str"),
    (arc_answer(label=b"det"), "arcs[1]['label'] is a bytes, not a str"),
    (arc_answer(label="d\ud800"), "arcs[1]['label'] holds a surrogate"),
    ({"text": DEP_TEXT, "answer": "accept", "arcs": [{"head": 1, "label": "nsubj"}]}, "arcs[0] has no 'child'"),
    ({"text": DEP_TEXT, "answer": "accept", "arcs": ["1 0 nsubj"]}, "arcs[0] is a str, not a dict"),
    ({"text": DEP_TEXT, "answer": "accept", "arcs": {"head": 1}}, "'arcs' is a dict, not a list"),
    ({"answer": "accept", "arcs": []}, "no 'text'"),
    ({"text": None, "answer": "accept", "arcs": []}, "'text' is a NoneType, not a str"),
    ([("text", DEP_TEXT), ("answer", "accept")], "the answer is a list, not a dict"),
    # its own tokens, not the pipeline's: the arcs would name other tokens
    (dict(arc_answer(), tokens=DEP_TOKENS[:4]), "'tokens' holds 4 tokens, but the pipeline makes 5 of the text"),
    (with_tokens(2, start=10), "tokens[2]['start'] is 10, but the pipeline's token 2 starts at 11"),
    (with_tokens(4, end="21"), "tokens[4]['end'] is '21', but the pipeline's token 4 ends at 21"),
    (with_tokens(1, text="read"), "tokens[1]['text'] is 'read', but the pipeline's token 1 is 'reads'"),
    (dict(arc_answer(), tokens=None), "'tokens' is a NoneType, not a list"),
    # a message quotes no more than a part of the text
    ({"text": LONG_TEXT, "answer": "accept", "arcs": []}, "the pipeline cannot tokenize the text: ValueError: [E088]"),
])
def test_update_skips_answers_that_cannot_train(monkeypatch, bad, why):
    lines = []
    monkeypatch.setattr(dep, "log", lambda *args: lines.append(args))
    calls = []
    parser = stand_in_parser(TrainNLP())
    parser._update = counting_update(calls)
    # good answers on the same text as the bad one, and on another
    other = {"text": "Bob likes a car .", "answer": "accept", "arcs": [arc(1, 0, "nsubj")]}
    parser.update([arc_answer(), bad, other])
    skipped = [args for args in lines if args[0].startswith("MODEL: Skipping")]
    assert len(skipped) == 1 and skipped[0][1] is bad
    assert skipped[0][0].startswith("MODEL: Skipping answer that cannot be trained on: " + why)
    assert len(skipped[0][0]) < 400
    records = sorted(parser.history, key=lambda r: r["text"])
    assert calls == [2] and [r["text"] for r in records] == [DEP_TEXT, "Bob likes a car ."]
    assert [[triple(a) for a in r["arcs"]] for r in records] == [[(1, 0, "nsubj"), (3, 2, "det")], [(1, 0, "nsubj")]]


class Index:
    """An integer of the caller's own type."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_update_takes_token_indices_of_other_integer_types():
    calls = []
    parser = stand_in_parser(TrainNLP())
    parser._update = counting_update(calls)
    answer = {"text": DEP_TEXT, "answer": "accept", "tokens": [dict(t, start=numpy.int64(t["start"]))
                                                                for t in DEP_TOKENS],
              "arcs": [arc(numpy.int64(1), numpy.int32(0), "nsubj"), arc(Index(3), numpy.uint8(2), "det")]}
    before = copy.deepcopy(answer)
    parser.update([answer])
    # kept as ints: the same arcs to every later step, the caller's answer unchanged
    (record,) = parser.history
    assert [(type(a["head"]), type(a["child"])) for a in record["arcs"]] == [(int, int)] * 2
    assert [triple(a) for a in record["arcs"]] == [(1, 0, "nsubj"), (3, 2, "det")]
    assert type(answer["arcs"][0]["head"]) is numpy.int64 and answer["tokens"] == before["tokens"]


def test_constructor_and_call(dep_nlp, monkeypatch):
    with pytest.raises(AssertionError):
        dep.DependencyParser(None)
    parser = dep.DependencyParser(dep_nlp)
    assert list(vars(parser)) == ["nlp", "labels", "orig_nlp", "history", "optimizer"]
    assert parser.nlp is dep_nlp and parser.orig_nlp is not dep_nlp and parser.labels is None
    assert parser.orig_nlp.pipe_names == ["parser"] and parser.history == []
    calls = []
    monkeypatch.setattr(dep, "predict", lambda *args: calls.append(args) or "scored")
    assert parser(["s"]) == "scored" and parser(["t"], 2, 3, 0.5) == "scored"
    assert calls == [(["s"], dep_nlp, None, 64, 32, 0.0), (["t"], dep_nlp, None, 2, 3, 0.5)]


# ---------------------------------------------------------------------------
# DependencyParser on a real parser


def gold_arcs(annotations):
    return {(h, c, l) for c, (h, l) in enumerate(zip(annotations["heads"], annotations["deps"])) if h != c}


@pytest.fixture
def gold(dep_sentences):
    rng = random.Random(5)
    return {text: gold_arcs(annotations) for text, annotations in (dep_sentences(rng) for _ in range(6))}


def test_questions_from_a_real_parser(dep_nlp, gold, log_lines):
    parser = dep.DependencyParser(dep_nlp)
    stream = [util.set_hashes({"text": text, "meta": {"id": k}}) for k, text in enumerate(gold)]
    before = copy.deepcopy(stream)
    scored = parser(iter(stream), batch_size=4, beam_width=8)
    assert log_lines == []
    pairs = list(scored)
    assert log_lines == [("MODEL: Predicting arcs for batch (batch size 4)",)] * 2
    assert stream == before
    assert len({t[TASK] for _, t in pairs}) == len(pairs) and {t["text"] for _, t in pairs} == set(gold)
    for score, task in pairs:
        (a,) = task["arcs"]
        n = len(dep_nlp.make_doc(task["text"]))
        assert a["label"] != "punct" and 0 <= a["head"] < n and 0 <= a["child"] < n
        assert type(score) is float and 0.0 < score <= 1.0 + 1e-9
        assert task["meta"] == {"id": task["meta"]["id"], "score": score, "rank": a["rank"]} and a["score"] == score
        assert (a["source"], a["input_hash"]) == ("en_pipeline", task[INPUT])
    # the beam did suggest punctuation
    beam = dep._BatchBeam(dep_nlp, list(gold), w=8)
    assert any(label == "punct" for i in range(len(beam)) for _, (_, _, label) in beam.get_arcs(i))


def test_update_trains_the_live_pipeline_only(dep_nlp, gold):
    live = util.copy_nlp(dep_nlp)
    parser = dep.DependencyParser(live)
    frozen, trained = parser.orig_nlp.get_pipe("parser").to_bytes(), live.get_pipe("parser").to_bytes()
    pairs = list(parser([util.set_hashes({"text": text}) for text in gold], beam_width=8))
    answers = [dict(task, answer="accept" if triple(task["arcs"][0]) in gold[task["text"]] else "reject")
               for _, task in pairs]
    assert {a["answer"] for a in answers} == {"accept", "reject"}
    loss = parser.update(answers)
    assert type(loss) is float and loss > 0.0
    assert len(parser.history) == len(gold)
    assert live.get_pipe("parser").to_bytes() != trained
    assert parser.orig_nlp.get_pipe("parser").to_bytes() == frozen


@pytest.mark.parametrize("label_type", [numpy.str_, Label], ids=["numpy.str_", "subclass"])
def test_update_trains_labels_of_a_str_subclass_as_exact_strs(dep_nlp, log_lines, label_type):
    # what a NumPy array or a pandas column of labels gives
    live = util.copy_nlp(dep_nlp)
    parser = dep.DependencyParser(live)
    trained = live.get_pipe("parser").to_bytes()
    answers = [{"text": DEP_TEXT, "answer": "accept", "arcs": [arc(1, 0, label_type("nsubj")),
                                                              arc(3, 2, label_type("det"))]}]
    loss = parser.update(answers)
    assert type(loss) is float and loss > 0.0 and live.get_pipe("parser").to_bytes() != trained
    assert not [line for line in log_lines if "Skipping" in line[0]]
    (record,) = parser.history
    assert [type(a["label"]) for a in record["arcs"]] == [str, str]
    assert [triple(a) for a in record["arcs"]] == [(1, 0, "nsubj"), (3, 2, "det")]
    assert type(answers[0]["arcs"][0]["label"]) is label_type  # the caller's answer unchanged
    parser._update([record["text"]], [record["arcs"]], {})


def test_an_accepted_root_is_no_cycle(dep_nlp, log_lines):
    # the pipeline writes the root as its own head
    parser = dep.DependencyParser(util.copy_nlp(dep_nlp))
    text = "Anna reads the book ."
    arcs = [{"head": 1, "child": 1, "label": "ROOT", "answer": "accept"},
            {"head": 1, "child": 0, "label": "nsubj", "answer": "accept"},
            {"head": 0, "child": 1, "label": "dep", "answer": "accept"}]
    parser.update([{"text": text, "arcs": [arc], "answer": "accept"} for arc in arcs])
    assert [line[0] for line in log_lines if "Skipping" in line[0]] == ["MODEL: Skipping accepted arc that closes a cycle of accepted heads"]
    assert [(a["head"], a["child"]) for a in parser.history[0]["arcs"]] == [(1, 1), (1, 0)]
