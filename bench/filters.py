"""filter_duplicates and filter_tasks over 1M hashed tasks, against plain Python."""
import random

from tessary.components.filters import filter_duplicates, filter_tasks
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR
from timing import drain, report, timed

N = 1_000_000
EXCLUDED = 100_000


def py_filter_duplicates(stream, by_input=False, by_task=True, warn_threshold=0.4, warn_fn=print):
    seen = set()
    total = skipped = yielded = 0
    for eg in stream:
        total += 1
        if by_input and eg[INPUT_HASH_ATTR] in seen:
            skipped += 1
            continue
        if by_task and eg[TASK_HASH_ATTR] in seen:
            skipped += 1
            continue
        yield eg
        yielded += 1
        if by_input:
            seen.add(eg[INPUT_HASH_ATTR])
        if by_task:
            seen.add(eg[TASK_HASH_ATTR])
    ratio = skipped / total if total else 0
    if ratio > warn_threshold:
        warn_fn(f"Warning: filtered {ratio:.0%} of entries")


def py_filter_tasks(stream, task_ids):
    ids = set(task_ids)
    for eg in stream:
        if eg.get(TASK_HASH_ATTR) not in ids:
            yield eg








def main():
    rng = random.Random(0)
    tasks = []
    for i in range(N):
        h = rng.getrandbits(63) if i % 10 else 12345  # every tenth task is a duplicate
        tasks.append({"text": f"text {i}", INPUT_HASH_ATTR: h ^ 1, TASK_HASH_ATTR: h})
    excluded = [t[TASK_HASH_ATTR] for t in rng.sample(tasks, EXCLUDED)]

    for by_input in (False, True):
        py, a = timed(lambda: drain(py_filter_duplicates(tasks, by_input=by_input, warn_fn=lambda m: None)))
        cpp, b = timed(lambda: drain(filter_duplicates(tasks, by_input=by_input, warn_fn=lambda m: None)))
        assert a == b
        report(f"filter_duplicates(by_input={by_input})", cpp, py)

    py, a = timed(lambda: list(py_filter_tasks(tasks, excluded)))
    cpp, b = timed(lambda: list(filter_tasks(tasks, excluded)))
    assert a == b
    report("filter_tasks(100k ids as a list)", cpp, py)


if __name__ == "__main__":
    main()
