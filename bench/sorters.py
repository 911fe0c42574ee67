"""prefer_uncertain over 1M scored tasks and ProgressEstimator over 2,000
updates, against plain Python doing the same work."""
import math
import random
import sys
from pathlib import Path

from tessary.components.progress import ProgressEstimator
from tessary.components.sorters import prefer_uncertain
from timing import report, timed

# The plain-Python versions that the tests check the compiled ones against.
sys.path.insert(0, str(Path(__file__).parent.parent / "tests" / "components"))
from test_progress import ReferenceEstimator  # noqa: E402
from test_sorters import ReferenceEMA  # noqa: E402

N = 1_000_000
UPDATES = 2_000


def py_get_uncertainty(score, bias=0.0):
    uncertainty = 1.0 - abs(score - 0.5) * 2
    return (1 - bias) * uncertainty + bias * score


def py_prefer_uncertain(stream, bias=0.0):
    return ReferenceEMA((py_get_uncertainty(score, bias), eg) for score, eg in stream)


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
    py, a = timed(lambda: run_estimator(ReferenceEstimator, losses), repeat=1)
    cpp, b = timed(lambda: run_estimator(ProgressEstimator, losses), repeat=1)
    assert repr(a) == repr(b), "ProgressEstimator differs from plain Python"
    report(f"ProgressEstimator({UPDATES:,} updates)", cpp, py)


if __name__ == "__main__":
    main()
