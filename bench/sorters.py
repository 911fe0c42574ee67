"""prefer_uncertain over 1M scored tasks and ProgressEstimator over 2,000
updates, against plain Python doing the same work."""
import math
import random

import numpy
import toolz

from tessary.components.progress import ProgressEstimator
from tessary.components.sorters import prefer_uncertain
from timing import report, timed

N = 1_000_000
UPDATES = 2_000


class PyExpMovingAverage:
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


def py_get_uncertainty(score, bias=0.0):
    uncertainty = 1.0 - abs(score - 0.5) * 2
    return (1 - bias) * uncertainty + bias * score


def py_prefer_uncertain(stream, bias=0.0):
    return PyExpMovingAverage((py_get_uncertainty(score, bias), eg) for score, eg in stream)


class PyProgressEstimator:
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






def run_estimator(cls, losses):
    random.seed(0)
    estimator = cls()
    return [estimator(None, loss) for loss in losses], estimator.data


def main():
    rng = random.Random(0)
    pairs = [(rng.random(), {"text": f"text {i}"}) for i in range(N)]

    def keep_ids(sorter):
        return [id(eg) for eg in sorter]

    py, a = timed(lambda: keep_ids(py_prefer_uncertain(pairs, bias=0.1)))
    cpp, b = timed(lambda: keep_ids(prefer_uncertain(pairs, bias=0.1)))
    assert a == b, "prefer_uncertain differs from plain Python"
    report(f"prefer_uncertain({N:,} pairs, {len(a):,} asked)", cpp, py)

    losses = [10.0 * 0.999**k * (1 + 0.3 * math.sin(k)) for k in range(UPDATES)]
    py, a = timed(lambda: run_estimator(PyProgressEstimator, losses), repeat=1)
    cpp, b = timed(lambda: run_estimator(ProgressEstimator, losses), repeat=1)
    assert repr(a) == repr(b), "ProgressEstimator differs from plain Python"
    report(f"ProgressEstimator({UPDATES:,} updates)", cpp, py)


if __name__ == "__main__":
    main()
