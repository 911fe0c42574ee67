import copy
import math
import random
from fractions import Fraction

import pytest

from tessary.components import progress
from tessary.components.progress import ProgressEstimator


class ReferenceEstimator:
    """The estimator in plain Python."""

    def __init__(self):
        self.i = 0
        self.data = []

    def __call__(self, ctrl, update_return_value=None):
        if update_return_value is None:
            return False
        loss = update_return_value
        self.i += 1
        logloss = math.log(loss + 1e-8)
        self.data.append((logloss, self.i))
        w = 0.0
        b = 0.0
        for _ in range(100):
            random.shuffle(self.data)
            for x, t in self.data:
                predict_i = w * x + b
                gradient = predict_i - t
                w = w - (0.001 * gradient) * x
                b = b - 0.001 * gradient
        predicted_finish = w * math.log(max(loss, 0.01)) + b
        return self.i / max(self.i + 10, predicted_finish)


@pytest.fixture
def logged(monkeypatch):
    lines = []
    monkeypatch.setattr(progress, "log", lambda *args: lines.append(args))
    return lines


def test_none_changes_nothing(logged):
    estimator = ProgressEstimator()
    assert estimator(None) is False
    assert estimator(ctrl=None, update_return_value=None) is False
    assert (estimator.i, estimator.data, logged) == (0, [], [])


def test_first_call(logged):
    estimator = ProgressEstimator()
    result = estimator(object(), 1.0)
    assert result == pytest.approx(1 / 11)
    assert estimator.i == 1
    [(x, t)] = estimator.data
    assert x == pytest.approx(1e-8) and t == 1
    assert logged == [("PROGRESS: Estimating progress of 0.0909",)]


def test_falling_losses_give_i_over_i_plus_ten():
    estimator = ProgressEstimator()
    results = [estimator(None, 10 * 0.85**k) for k in range(1, 41)]
    assert results == [pytest.approx(i / (i + 10)) for i in range(1, 41)]
    assert results[9] == pytest.approx(0.5) and results[39] == pytest.approx(0.8)


def run(estimator, losses, seed=0):
    random.seed(seed)
    return [estimator(None, loss) for loss in losses]


@pytest.mark.parametrize(
    "losses",
    [
        [1.0, 0.5, 0.0, 2, 0, True, 1e-9, -1e-9, float("nan")],
        [1e8] * 20 + [1e20, 1e3],  # a jump: the fit predicts beyond i + 10
        [random.Random(4).uniform(0, 50) for _ in range(60)],
    ],
)
def test_matches_plain_python_exactly(losses):
    ours, ref = ProgressEstimator(), ReferenceEstimator()
    assert repr(run(ours, losses)) == repr(run(ref, losses))
    assert repr(ours.data) == repr(ref.data)  # the same shuffles, so the same order


def test_prediction_beyond_i_plus_ten_lowers_progress():
    results = run(ProgressEstimator(), [1e8] * 20 + [1e20])
    assert results[:20] == [pytest.approx(i / (i + 10)) for i in range(1, 21)]
    assert 0 < results[20] < 21 / 31


def test_data_is_shuffled_in_place_and_keeps_its_samples():
    estimator = ProgressEstimator()
    data = estimator.data
    random.seed(1)
    for k in range(30):
        estimator(None, 1.0 / (k + 1))
    assert estimator.data is data
    assert sorted(t for _, t in data) == list(range(1, 31))
    assert [t for _, t in data] != list(range(1, 31))


def test_random_shuffle_is_looked_up_when_used(monkeypatch):
    calls = []

    class FakeRandom:
        @staticmethod
        def shuffle(items):
            calls.append(len(items))
            items.reverse()

    monkeypatch.setattr(progress, "random", FakeRandom)
    estimator = ProgressEstimator()
    estimator(None, 1.0)
    estimator(None, 0.5)
    assert calls == [1] * 100 + [2] * 100
    assert [t for _, t in estimator.data] == [1, 2]  # reversed an even number of times


def test_seeded_generator_instances_are_honoured(monkeypatch):
    # A generator of the standard library's own class, seeded apart from the
    # process-wide one: the shuffles must be exactly its own.
    gen_a, gen_b = random.Random(3), random.Random(3)
    monkeypatch.setattr(progress, "random", gen_a)
    ours = ProgressEstimator()
    results = [ours(None, 1.0 / (k + 1)) for k in range(20)]
    monkeypatch.setattr(random, "shuffle", gen_b.shuffle)
    ref = ReferenceEstimator()
    assert [ref(None, 1.0 / (k + 1)) for k in range(20)] == results
    assert ours.data == ref.data


@pytest.mark.parametrize(
    "loss,error",
    [
        (-1, ValueError),
        (-1e-8, ValueError),
        ("1.0", TypeError),
        ({"ner": 1.0}, TypeError),
        ([1.0], TypeError),
    ],
)
def test_bad_losses(loss, error, logged):
    estimator = ProgressEstimator()
    estimator(None, 1.0)
    with pytest.raises(error):
        estimator(None, loss)
    assert estimator.i == 2 and len(estimator.data) == 1
    assert len(logged) == 1


def test_arguments():
    estimator = ProgressEstimator()
    with pytest.raises(TypeError):
        estimator()
    with pytest.raises(TypeError):
        ProgressEstimator(1)
    assert estimator(ctrl="controller", update_return_value=1.0) == pytest.approx(1 / 11)


@pytest.mark.parametrize("data", [
    [[0.0, 1], (0.5, 2.0)],  # a list pair and a float update number
    # a fraction and a bool: the line leaves plain doubles
    # in the middle of an epoch, and must still step as the host does
    # (with update numbers this large the progress reads the line)
    [(-0.25 * k, 100 * k) for k in range(1, 9)] + [(Fraction(-1, 3), 900), (-0.5, True)],
])
def test_samples_the_holder_replaced_still_fit(data):
    estimator = ProgressEstimator()
    estimator(None, 1.0)
    estimator.data = copy.deepcopy(data)
    ref = ReferenceEstimator()
    ref(None, 1.0)
    ref.data = copy.deepcopy(data)
    random.seed(5)
    got = estimator(None, 0.5)
    random.seed(5)
    assert got == ref(None, 0.5)
    assert estimator.data == ref.data
