"""Timing helpers shared by the benchmarks."""
import time
from collections import deque


def timed(fn, repeat=3):
    """Best of `repeat` runs, so that a busy machine disturbs the figure less.
    Returns (seconds, what the last run returned)."""
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def drain(stream):
    """Consume a stream at C speed, keeping its last item."""
    last = deque(stream, maxlen=1)
    return last[0] if last else None


def report(name, cpp, py):
    print(f"{name}: C++ {cpp:.3f} s, Python {py:.3f} s, ratio {py / cpp:.2f}")


def best_of_alternating(fns, repeats=5, clock=time.thread_time):
    """The best time of each function, the runs taken in turns so that a change
    in the machine's load touches them alike. The default clock is this
    thread's CPU time, which other work on a busy machine disturbs less."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            start = clock()
            fn()
            best[k] = min(best[k], clock() - start)
    return best
