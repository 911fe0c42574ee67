"""Measuring the Python memory that a piece of work leaves behind."""
import gc
import tracemalloc


def held_after(run):
    """Bytes of Python memory still held after a second call of `run` (after
    gc.collect()); the first call fills the caches made on first use."""
    run()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        run()
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    return sum(stat.size_diff for stat in after.compare_to(before, "filename"))
