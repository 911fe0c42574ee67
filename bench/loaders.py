"""Loading a 1M-line JSONL file with rehashing, the empty-input filter and
deduplication: get_stream against the same pipeline written in Python."""
import random
import tempfile
import time
from pathlib import Path

import srsly

from tessary.components.filters import filter_duplicates, filter_empty
from tessary.components.loaders import JSONL, _rehash_stream, get_stream
from tessary.util import BINARY_ATTR, msg, set_hashes

N_LINES = 1_000_000
WORDS = ("the quick brown fox jumps over a lazy dog while annotators label "
         "every stream of task records with spans and labels").split()


def write_data(path: Path) -> None:
    """Texts of 5 to 20 words with meta; every tenth one repeats an earlier
    text, every hundredth one is empty."""
    rng = random.Random(0)
    with path.open("w", encoding="utf8") as f:
        for i in range(N_LINES):
            if i % 100 == 0:
                text = ""
            elif i % 10 == 0:
                text = f"repeated text {i % 1000}"
            else:
                text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 20)))
            task = {"text": text, "meta": {"id": i, "source": "bench"}}
            if i % 7 == 0:
                task["label"] = "POSITIVE"
            f.write(srsly.json_dumps(task) + "\n")


def python_jsonl(path):
    with open(path, "r", encoding="utf8") as f:
        for i, line in enumerate(f):
            line = line.strip()
            try:
                task = srsly.json_loads(line)
            except ValueError:
                msg.fail(f"Failed to load task (invalid JSON on line {i + 1})", exits=1)
            if not isinstance(task, dict):
                msg.fail(f"Invalid task: expected dict, got {type(task)}", repr(task), exits=1)
            yield task


def python_rehash(stream):
    for task in stream:
        yield set_hashes(task, overwrite=True)


def python_add_attrs(stream, is_binary=None):
    for task in stream:
        if is_binary is not None:
            task[BINARY_ATTR] = is_binary
        yield task


def python_get_stream(path):
    stream = python_rehash(python_jsonl(path))
    stream = filter_empty(stream, key="text", skip=True)
    stream = filter_duplicates(stream, by_input=True)
    return python_add_attrs(stream, is_binary=None)


def cpp_get_stream(path):
    return get_stream(str(path), rehash=True, dedup=True, input_key="text")


def consume(stream):
    start = time.perf_counter()
    n = 0
    for _ in stream:
        n += 1
    return time.perf_counter() - start, n


def best_of(runs, make_stream):
    return min(consume(make_stream())[0] for _ in range(runs))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "tasks.jsonl"
        write_data(path)
        best_cpp = best_py = float("inf")
        for _ in range(3):
            t_py, n_py = consume(python_get_stream(path))
            t_cpp, n_cpp = consume(cpp_get_stream(path))
            assert n_py == n_cpp, (n_py, n_cpp)
            best_py, best_cpp = min(best_py, t_py), min(best_cpp, t_cpp)
        # Where the time goes: reading and parsing alone, then with hashing.
        cpp_parse = best_of(3, lambda: JSONL(str(path)))
        cpp_hash = best_of(3, lambda: _rehash_stream(JSONL(str(path)))) - cpp_parse
        py_parse = best_of(3, lambda: python_jsonl(path))
        py_hash = best_of(3, lambda: python_rehash(python_jsonl(path))) - py_parse
    print(f"loaders get_stream(1M JSONL, rehash, dedup, input_key): "
          f"C++ {best_cpp:.2f} s, Python {best_py:.2f} s, ratio {best_py / best_cpp:.2f}")
    print(f"  C++: reading and parsing JSON {cpp_parse:.2f} s ({cpp_parse / best_cpp:.0%}), "
          f"hashing {cpp_hash:.2f} s ({cpp_hash / best_cpp:.0%}); tasks kept: {n_cpp}")
    print(f"  Python: reading and parsing JSON {py_parse:.2f} s ({py_parse / best_py:.0%}), "
          f"hashing {py_hash:.2f} s ({py_hash / best_py:.0%})")


if __name__ == "__main__":
    main()
