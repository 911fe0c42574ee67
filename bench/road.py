"""Tasks per second through the whole annotation loop of the demo, and where
the time goes: spaCy and Thinc, the simulated annotators and the database, and
the system's own code (loaders, preprocessing, the entity model's own work,
sorter, feed, progress).

The split comes from sampling the main thread's stack every millisecond while
the loop runs: a sample counts for spaCy when any frame on the stack belongs
to spaCy or Thinc; compiled code of the system runs under the Python frame
that called it, so what is left is the system's own time.
"""
import importlib.util
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

import srsly

EXAMPLES = Path(__file__).parent.parent / "examples"
SETUP = {"build_pipeline", "f_score", "sentence_examples", "to_examples"}
HOST = ("/tessary/components/db.py", "/sqlite3/", "/json/")


def load_demo():
    spec = importlib.util.spec_from_file_location("annotate", EXAMPLES / "annotate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def classify(frame):
    in_loop = False
    kinds = set()
    while frame is not None:
        code = frame.f_code
        name = code.co_filename
        if name.endswith("annotate.py"):
            if code.co_name in SETUP:
                return None
            if code.co_name == "answer":
                kinds.add("annotators")
            if code.co_name == "run":
                in_loop = True
        elif "/spacy/" in name or "/thinc/" in name:
            kinds.add("spacy")
        elif any(part in name for part in HOST):
            kinds.add("database")
        frame = frame.f_back
    if not in_loop:
        return None
    for kind in ("spacy", "database", "annotators"):
        if kind in kinds:
            return kind
    return "system"


def main():
    demo = load_demo()
    records = list(srsly.read_jsonl(demo.DATA))
    main_id = threading.get_ident()
    samples = Counter()
    done = threading.Event()

    def sampler():
        while not done.is_set():
            frame = sys._current_frames().get(main_id)
            kind = classify(frame) if frame is not None else None
            if kind:
                samples[kind] += 1
            time.sleep(0.001)

    thread = threading.Thread(target=sampler, daemon=True)
    thread.start()
    with tempfile.TemporaryDirectory() as folder:
        outcome = demo.run(records, report=False, db_path=Path(folder) / "answers.db")
    done.set()
    thread.join()

    total = sum(samples.values()) or 1
    tasks = len(outcome.handed_out)
    print(f"road: {tasks} tasks through the loop in {outcome.loop_seconds:.2f} s, "
          f"{tasks / outcome.loop_seconds:.0f} tasks/s")
    for kind, label in (("spacy", "spaCy and Thinc"), ("system", "the system's own code"),
                        ("database", "SQLite database (host layer)"), ("annotators", "simulated annotators")):
        print(f"  {label}: {100 * samples[kind] / total:.1f}% of the loop")


if __name__ == "__main__":
    main()
