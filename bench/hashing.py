"""Cost of set_hashes per task for a typical text task with spans."""
import hashlib
import json
import time

from tessary import util

TASK = {
    "text": "Apple is looking at buying a U.K. startup for $1 billion, said people close to the talks.",
    "spans": [
        {"start": 0, "end": 5, "label": "ORG", "token_start": 0, "token_end": 0},
        {"start": 27, "end": 31, "label": "GPE", "token_start": 5, "token_end": 5},
        {"start": 44, "end": 54, "label": "MONEY", "token_start": 8, "token_end": 10},
    ],
    "meta": {"source": "news", "score": 0.5},
}
N = 100_000


def per_task(fn, n):
    tasks = [dict(TASK) for _ in range(n)]
    start = time.perf_counter()
    for t in tasks:
        fn(t, overwrite=True)
    return (time.perf_counter() - start) / n


def json_md5_hashes(task, overwrite=False):
    """What a plain-Python tool would do: sorted JSON of the keys, hashed with MD5."""
    inputs = {k: task[k] for k in util.INPUT_KEYS if k in task}
    input_hash = int.from_bytes(hashlib.md5(json.dumps(inputs, sort_keys=True).encode()).digest()[:8], "little", signed=True)
    rest = {k: task[k] for k in util.TASK_KEYS if k in task}
    payload = json.dumps([input_hash, rest], sort_keys=True).encode()
    task[util.INPUT_HASH_ATTR] = input_hash
    task[util.TASK_HASH_ATTR] = int.from_bytes(hashlib.md5(payload).digest()[:8], "little", signed=True)
    return task


def main():
    cpp = per_task(util.set_hashes, N)
    py = per_task(util._py_set_hashes, N // 20)
    print(f"set_hashes per task: C++ {cpp * 1e6:.2f} us, Python {py * 1e6:.2f} us, ratio {py / cpp:.1f}")
    alt = per_task(json_md5_hashes, N)
    print(f"set_hashes per task against sorted JSON + MD5 in Python: C++ {cpp * 1e6:.2f} us, "
          f"Python {alt * 1e6:.2f} us, ratio {alt / cpp:.1f}")


if __name__ == "__main__":
    main()
