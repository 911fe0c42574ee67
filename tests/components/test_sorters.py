import math
import random
import warnings

import numpy
import pytest
import toolz

from tessary.components import sorters
from tessary.components.sorters import (
    ExpMovingAverage,
    Linear,
    Probability,
    Threshold,
    get_uncertainty,
    prefer_high_scores,
    prefer_low_scores,
    prefer_uncertain,
)
from tessary.util import UNSET


def scored(*scores):
    """Pairs of score and a task that remembers its position and score."""
    return [(s, {"id": i, "score": s}) for i, s in enumerate(scores)]


def ids(tasks):
    return [t["id"] for t in tasks]


class Pulls:
    """A one-pass scored stream that counts what was pulled from it."""

    def __init__(self, pairs, before_each=None):
        self.pairs = list(pairs)
        self.pulled = 0
        self.before_each = before_each

    def __iter__(self):
        for pair in self.pairs:
            if self.before_each:
                self.before_each(self.pulled)
            self.pulled += 1
            yield pair


class ReferenceEMA:
    """The moving-average sorter in plain Python: one iterator per pass, NaN
    scores left out of the statistics."""

    def __init__(self, stream):
        self.stream = stream
        self.v = 0
        self.m = 0
        self.first_n = 64

    def __iter__(self):
        first_n = self.first_n
        source = self.stream
        rest = iter(source)
        prebatch = [p for p in toolz.take(first_n, rest) if not (isinstance(p[0], float) and math.isnan(p[0]))]
        prebatch.sort(key=lambda p: p[0], reverse=True)
        for score, eg in prebatch[: first_n // 10]:
            yield eg
        behind = rest if self.stream is source else self.stream
        self.stream = toolz.concat((prebatch[first_n // 10 :], behind))
        patience = 0.0
        priorities = numpy.asarray([score for score, eg in prebatch])
        self.m = priorities.mean()
        self.v = priorities.var()
        for i, (score, eg) in enumerate(self.stream):
            if not isinstance(score, (float, int)):
                raise ValueError("Sorting priority needs to be numeric, not: " + str(type(score)))
            if isinstance(score, float) and math.isnan(score):
                continue
            decay = min((1.0 + i) / (10.0 + i), 0.9999)
            diff = score - self.m
            incr = decay * diff
            self.m = self.m + incr
            self.v = (1 - decay) * (self.v + diff * incr)
            if score >= self.m + self.v * patience:
                yield eg
                patience += 1.0 / max(i + 10, 100)
            else:
                patience -= 1.0 / max(i + 10, 100)


# ExpMovingAverage -------------------------------------------------------------


def probed(scores, first_n=64):
    """A sorter over scores that record, when the sorter tests them, the
    running mean and variance and the bar they are tested against."""
    records = []

    class Probe(float):
        def __ge__(self, bar):
            records.append((float(self), sorter.m, sorter.v, bar))
            return float(self) >= bar

    sorter = ExpMovingAverage(iter([(Probe(s), {"id": i, "score": s}) for i, s in enumerate(scores)]))
    sorter.first_n = first_n
    return sorter, records


WORKED_SCORES = (0.3, 0.9, 0.5, 0.1, 0.7, 0.5, 0.2, 0.8, 0.4, 0.6, 0.65, 0.2, 0.9)
# score, m after, v after, patience used, bar, yielded
WORKED_TABLE = [
    (0.8, 0.5300, 0.0621, 0.00, 0.5300, True),
    (0.7, 0.5609, 0.0551, 0.01, 0.5615, True),
    (0.6, 0.5707, 0.0416, 0.02, 0.5715, True),
    (0.5, 0.5489, 0.0299, 0.03, 0.5498, False),
    (0.5, 0.5315, 0.0198, 0.02, 0.5319, False),
    (0.4, 0.4789, 0.0160, 0.01, 0.4790, False),
    (0.3, 0.4006, 0.0169, 0.00, 0.4006, False),
    (0.2, 0.3062, 0.0190, -0.01, 0.3060, False),
    (0.1, 0.2031, 0.0201, -0.02, 0.2027, False),
    (0.65, 0.4383, 0.0593, -0.03, 0.4365, True),
    (0.2, 0.3072, 0.0407, -0.02, 0.3064, False),
    (0.9, 0.6460, 0.1035, -0.03, 0.6429, True),
]


def test_worked_example():
    # A last probe pair shows the patience that the example ends with.
    sorter, records = probed(WORKED_SCORES + (0.5,), first_n=10)
    tasks = list(sorter)
    assert [t["score"] for t in tasks if t["id"] < 13] == [0.9, 0.8, 0.7, 0.6, 0.65, 0.9]
    assert ids(tasks)[:6] == [1, 7, 4, 9, 10, 12]
    four_places = lambda x: pytest.approx(x, abs=5e-5)
    for (score, m, v, bar), row in zip(records, WORKED_TABLE):
        want_score, want_m, want_v, want_patience, want_bar, want_yield = row
        assert score == want_score
        assert (m, v, bar) == (four_places(want_m), four_places(want_v), four_places(want_bar))
        assert (bar - m) / v == four_places(want_patience)
        assert bool(score >= bar) is want_yield
    _, m, v, bar = records[12]
    assert (bar - m) / v == pytest.approx(-0.02)
    assert len(records) == 13
    # the first batch's statistics, from the first update (decay 0.1)
    _, m, v, _ = records[0]
    assert (m - 0.1 * 0.8) / 0.9 == pytest.approx(0.5) and v / 0.9 - 0.3 * 0.03 == pytest.approx(0.06)
    # plain float scores take the same course
    plain = ExpMovingAverage(iter(scored(*WORKED_SCORES)))
    plain.first_n = 10
    assert ids(plain) == [1, 7, 4, 9, 10, 12]


def test_first_batch_order_and_statistics():
    scores = [k / 100 for k in random.Random(3).sample(range(100), 64)]
    sorter, records = probed(scores)
    it = iter(sorter)
    assert [next(it)["score"] for _ in range(6)] == sorted(scores, reverse=True)[:6]
    assert (sorter.m, sorter.v) == (0, 0)
    list(it)
    assert [r[0] for r in records] == sorted(scores, reverse=True)[6:]
    # m after pair 0 moves a tenth of the way from the batch mean to the score
    s0, m0 = records[0][0], numpy.mean(scores)
    assert records[0][1] == pytest.approx(m0 + 0.1 * (s0 - m0))


STREAMS = {
    "random floats": [random.Random(1).random() for _ in range(300)],
    "ties, ints and bools": [random.Random(2).choice([0, 1, 0.5, 0.25, True, False]) for _ in range(200)],
    "falling": [1.0 - k / 500 for k in range(500)],
    "short": [0.4, 0.2, 0.9],
}


@pytest.mark.parametrize("first_n", [64, 10, 5, 1])
@pytest.mark.parametrize("name", list(STREAMS))
def test_matches_plain_python_exactly(name, first_n):
    pairs = scored(*STREAMS[name])
    ours, ref = ExpMovingAverage(iter(pairs)), ReferenceEMA(iter(pairs))
    ours.first_n = ref.first_n = first_n
    assert ids(ours) == ids(ref)
    assert (ours.m, ours.v) == (ref.m, ref.v)


@pytest.mark.parametrize(
    "scores,first_n,top",
    [
        ([0.1, 0.7, 0.7, 0.2, 0.3, 0.4, 0.5, 0.0, 0.1, 0.2], 10, [1]),
        ([0.9] * 5 + [0.1, 0.8, 0.1, 0.8] + [0.0] * 55, 64, [0, 1, 2, 3, 4, 6]),
    ],
)
def test_equal_scores_at_the_border(scores, first_n, top):
    sorter = ExpMovingAverage(iter(scored(*scores)))
    sorter.first_n = first_n
    it = iter(sorter)
    assert [next(it)["id"] for _ in top] == top


def test_stream_of_at_most_six_pairs_yields_all_highest_first():
    assert ids(ExpMovingAverage(iter(scored(0.2, 0.8, 0.5)))) == [1, 2, 0]
    single = ExpMovingAverage(iter(scored(0.3)))
    assert ids(single) == [0]
    assert single.m == 0.3 and single.v == 0.0


def test_first_n_below_ten_sends_whole_batch_through_main_phase():
    sorter, records = probed([0.2, 0.8, 0.5], first_n=5)
    assert ids(sorter) == [1]
    assert [r[0] for r in records] == [0.8, 0.5, 0.2]
    assert records[0][1] == pytest.approx(0.53)


def test_constant_scores_yield_everything():
    sorter = ExpMovingAverage(iter(scored(*[0.5] * 100)))
    assert len(list(sorter)) == 100
    assert sorter.m == 0.5 and sorter.v == 0.0


def test_empty_stream_gives_nan_statistics():
    sorter = ExpMovingAverage(iter([]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert list(sorter) == []
    assert math.isnan(sorter.m) and math.isnan(sorter.v)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # statistics of an empty batch
def test_list_stream_is_read_once_per_pass():
    sorter = ExpMovingAverage(scored(*[0.5] * 20))
    assert ids(sorter) == list(range(20))
    assert ids(sorter) == []  # a new pass reads the chain the first one used up


def test_second_pass_goes_on_from_the_stream():
    sorter = ExpMovingAverage(iter(scored(*[0.5] * 80)))
    it = iter(sorter)
    assert [next(it)["id"] for _ in range(70)] == list(range(70))
    it.close()
    assert ids(sorter) == list(range(70, 80))


def test_nan_scores_are_skipped_without_touching_statistics():
    nan = float("nan")
    sorter = ExpMovingAverage(iter(scored(*([0.5] * 9 + [nan] + [0.5, nan, 0.5]))))
    sorter.first_n = 10
    it = iter(sorter)
    assert next(it)["id"] == 0
    rest = [(t["id"], sorter.m, sorter.v) for t in it]
    assert [r[0] for r in rest] == [1, 2, 3, 4, 5, 6, 7, 8, 10, 12]
    assert all(r[1:] == (0.5, 0.0) for r in rest)


@pytest.mark.parametrize(
    "score,expected",
    [
        (True, [1]),
        (False, []),
        (3, [1]),
        (numpy.float64(0.5), [1]),
        ("0.5", ValueError),
        (None, ValueError),
        (numpy.float32(0.5), ValueError),
        (numpy.int64(1), ValueError),
    ],
)
def test_main_phase_type_check(score, expected):
    sorter = ExpMovingAverage(iter([(0.5, {"id": 0}), (score, {"id": 1})]))
    sorter.first_n = 1
    it = iter(sorter)
    next(it)
    before = (sorter.m, sorter.v)
    if not isinstance(expected, type):
        assert ids(it) == expected
        return
    with pytest.raises(ValueError) as err:
        next(it)
    assert str(err.value) == "Sorting priority needs to be numeric, not: " + str(type(score))
    assert (sorter.m, sorter.v) == before
    assert list(it) == []  # the pass is over


@pytest.mark.parametrize(
    "pairs,error",
    [
        ([("a", {}), (0.5, {})], TypeError),  # cannot be ordered
        ([(0.5, {}, 1)], ValueError),  # not a pair
        ([(0.5,)], ValueError),
        ([0.5], TypeError),  # not indexable
    ],
)
def test_bad_first_batch_raises_at_first_pull(pairs, error):
    with pytest.raises(error):
        next(iter(ExpMovingAverage(iter(pairs))))


def test_scores_that_sort_but_are_not_numbers():
    sorter = ExpMovingAverage(iter([("b", {"id": 0}), ("a", {"id": 1})]))
    sorter.first_n = 10
    it = iter(sorter)
    assert next(it)["id"] == 0
    with pytest.raises(TypeError):
        next(it)


@pytest.mark.parametrize("first_n,error", [("64", ValueError), (-1, ValueError), (None, TypeError)])
def test_bad_first_n(first_n, error):
    sorter = ExpMovingAverage(iter(scored(0.5)))
    sorter.first_n = first_n
    with pytest.raises(error):
        list(sorter)


def test_statistics_set_by_holder_are_read_anew():
    sorter = ExpMovingAverage(iter(scored(0.5, 0.5)))
    sorter.first_n = 1
    it = iter(sorter)
    next(it)
    sorter.m, sorter.v = 0, 1
    next(it, None)
    decay = 2.0 / 11.0
    diff = 0.5 - 0
    assert sorter.m == 0 + decay * diff
    assert sorter.v == (1 - decay) * (1 + diff * (decay * diff))


# Linear, Threshold, Probability ---------------------------------------------------


class Unordered(dict):
    def __lt__(self, other):
        raise AssertionError("tasks must not be compared")

    __gt__ = __le__ = __ge__ = __lt__


def test_linear_orders_by_score_stably():
    pairs = [(s, Unordered(id=i)) for i, s in enumerate([0.2, 0.9, 0.5, 0.5, 0.9])]
    assert ids(Linear(pairs)) == [1, 4, 2, 3, 0]
    assert ids(Linear(pairs)) == [1, 4, 2, 3, 0]  # a list is read again


def test_ema_never_compares_tasks():
    pairs = [(0.5, Unordered(id=i)) for i in range(12)]
    assert ids(ExpMovingAverage(iter(pairs))) == list(range(12))


@pytest.mark.parametrize(
    "bounds,expected",
    [
        ((), [2, 5]),
        ((0.5, 0.5), []),
        ((0.6, 0.1), []),
        ((-10, 10), [0, 1, 2, 3, 4, 5]),
    ],
)
def test_threshold_bounds_are_exclusive(bounds, expected):
    pairs = scored(0.0, 1.0, 0.5, -0.1, 1.1, 0.99, float("nan"))
    assert ids(Threshold(pairs, *bounds)) == expected


def test_threshold_bounds_that_do_not_compare():
    with pytest.raises(TypeError):
        list(Threshold(scored(0.5), "a"))


def test_threshold_reads_bounds_for_every_pair():
    sorter = Threshold(iter(scored(0.5, 0.5, 0.5)))
    it = iter(sorter)
    assert next(it)["id"] == 0
    sorter.maximum = 0.4
    assert list(it) == []


def test_probability_selection(monkeypatch):
    draws = iter([0.00005, 0.0002, 0.99, 0.99, 0.5, 0.5])

    class FakeRandom:
        @staticmethod
        def random():
            return next(draws)

    monkeypatch.setattr(sorters, "random", FakeRandom)
    nan = float("nan")
    # first always; then 0 at 0.00005 passes, -1 at 0.0002 fails, 1.0 and True
    # pass any draw, NaN at 0.5 fails, 0.6 at 0.5 passes
    pairs = scored(0.0, 0, -1, 1.0, True, nan, 0.6)
    assert ids(Probability(pairs)) == [0, 1, 3, 4, 6]


def test_probability_is_repeatable_with_seed():
    pairs = scored(*[k / 50 for k in range(50)])

    def reference():
        out = []
        for i, (score, eg) in enumerate(pairs):
            if i == 0 or random.random() < max(0.0001, score):
                out.append(eg)
        return out

    random.seed(7)
    expected = ids(reference())
    random.seed(7)
    assert ids(Probability(pairs)) == expected
    random.seed(7)
    assert ids(Probability(pairs)) == expected  # each pass numbers from 0 again


@pytest.mark.parametrize("first", [True, False])
@pytest.mark.parametrize("bad", ["0.5", None, numpy.float32(0.5)])
def test_probability_rejects_non_numeric_scores(bad, first):
    pairs = [(bad, {})] if first else [(0.5, {}), (bad, {})]
    with pytest.raises(ValueError) as err:
        list(Probability(pairs))
    assert str(err.value) == "Sorting priority needs to be numeric, not " + str(type(bad))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # statistics of an empty batch
@pytest.mark.parametrize("cls,score", [(Linear, 0.5), (Threshold, 0.5), (Probability, 1.0), (ExpMovingAverage, 0.5)])
def test_sorter_protocol(cls, score):
    source = Pulls(scored(score, score))
    gen = iter(source)
    sorter = cls(gen)
    assert source.pulled == 0
    assert sorter.stream is gen
    assert not hasattr(sorter, "__next__")
    passes = iter(sorter), iter(sorter)
    assert passes[0] is not passes[1]
    assert source.pulled == 0
    assert [t["id"] for t in passes[0]] == [0, 1]
    assert list(passes[1]) == []  # the one-pass stream is used up
    assert list(cls(iter([]))) == []


@pytest.mark.parametrize("cls", [Linear, Threshold, Probability, ExpMovingAverage])
@pytest.mark.parametrize(
    "stream,error",
    [
        (None, TypeError),
        (5, TypeError),
        ([(0.5, {}, 1)], ValueError),
        ([1], TypeError),
    ],
)
def test_bad_streams_raise_at_first_pull(cls, stream, error):
    sorter = cls(stream)
    it = iter(sorter)
    with pytest.raises(error):
        list(it)
    assert list(it) == []


# Preferences ------------------------------------------------------------------


@pytest.mark.parametrize(
    "score,bias,expected",
    [
        (0.5, 0.0, 1.0),
        (0.0, 0.0, 0.0),
        (1.0, 0.0, 0.0),
        (0.25, 0.0, 0.5),
        (0.75, 0.0, 0.5),
        (2, 0.0, -2.0),
        (-1, 0.0, -2.0),
        (0.9, 1, 0.9),
        (0.9, 0.5, 0.55),
        (True, 0.0, 0.0),
        (numpy.float64(0.5), 0.0, 1.0),
    ],
)
def test_get_uncertainty(score, bias, expected):
    got = get_uncertainty(score, bias)
    assert got == pytest.approx(expected)
    py = (1 - bias) * (1.0 - abs(score - 0.5) * 2) + bias * score
    assert got == py and type(got) is type(py)


@pytest.mark.parametrize("score", ["0.5", None, {}])
def test_get_uncertainty_of_non_numbers(score):
    with pytest.raises(TypeError):
        get_uncertainty(score)


@pytest.fixture
def logged(monkeypatch):
    lines = []
    monkeypatch.setattr(sorters, "log", lambda *args: lines.append(args))
    return lines


@pytest.mark.parametrize(
    "fn,kwargs,text,cls",
    [
        (prefer_uncertain, {}, "SORTER: Resort stream to prefer uncertain scores (bias 0.0)", ExpMovingAverage),
        (prefer_uncertain, {"algorithm": "Probability"}, None, ExpMovingAverage),
        (prefer_uncertain, {"algorithm": None}, None, ExpMovingAverage),
        (prefer_uncertain, {"algorithm": UNSET, "bias": 0.3}, "SORTER: Resort stream to prefer uncertain scores (bias 0.3)", ExpMovingAverage),
        (prefer_high_scores, {}, "SORTER: Resort stream to prefer high scores (bias 0.0)", ExpMovingAverage),
        (prefer_low_scores, {"bias": 1}, "SORTER: Resort stream to prefer low scores (bias 1)", ExpMovingAverage),
    ],
)
def test_preferences_log_at_call_and_pull_nothing(logged, fn, kwargs, text, cls):
    source = Pulls(scored(0.2, 0.8))
    sorter = fn(iter(source), **kwargs)
    assert type(sorter) is cls
    assert source.pulled == 0
    assert len(logged) == 1
    if text:
        assert logged[0] == (text,)


def test_prefer_uncertain_with_probability_logs_twice(logged):
    sorter = prefer_uncertain(iter([]), algorithm="probability")
    assert type(sorter) is Probability
    assert logged == [
        ("SORTER: Resort stream to prefer uncertain scores (bias 0.0)",),
        ("SORTER: Randomly select questions using their score as the selection probability",),
    ]
    assert list(sorter) == []


def test_pairs_handed_to_the_sorter():
    pairs = scored(0.2, 0.8)
    assert prefer_high_scores(pairs).stream is pairs
    low = list(prefer_low_scores(pairs).stream)
    assert low == [(-0.2, pairs[0][1]), (-0.8, pairs[1][1])]
    assert low[0][1] is pairs[0][1]
    uncertain = list(prefer_uncertain(pairs, bias=0.5).stream)
    assert uncertain == [(get_uncertainty(0.2, 0.5), pairs[0][1]), (get_uncertainty(0.8, 0.5), pairs[1][1])]


@pytest.mark.parametrize("fn", [prefer_uncertain, prefer_low_scores])
@pytest.mark.parametrize("pairs,error", [([("x", {})], TypeError), ([(None, {})], TypeError), ([(0.5,)], ValueError)])
def test_bad_scores_raise_at_pull(fn, pairs, error):
    sorter = fn(pairs)
    with pytest.raises(error):
        list(sorter)


def test_prefer_uncertain_matches_plain_python():
    rng = random.Random(5)
    pairs = [(rng.random(), {"id": i}) for i in range(2000)]
    ref = ReferenceEMA(((get_uncertainty_py(s, 0.2), eg) for s, eg in pairs))
    assert ids(prefer_uncertain(iter(pairs), bias=0.2)) == ids(ref)


def get_uncertainty_py(score, bias=0.0):
    uncertainty = 1.0 - abs(score - 0.5) * 2
    return (1 - bias) * uncertainty + bias * score
