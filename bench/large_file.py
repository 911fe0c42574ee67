"""The demo's run time on a user's large file against a small one: beyond
reading and checking the file, the run holds out and scores a bounded number
of sentences and asks the same few hundred questions, so the large file's run
should take a small factor of the small one's, not the factor of their sizes.

Each run is the demo as a user starts it (`examples/annotate.py --data FILE
--rounds 10`), in a process of its own, on generated news-like records of two
to four sentences with PERSON, ORG and GPE spans; the figures are the wall time
and the peak memory of that process.
"""
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import srsly

EXAMPLES = Path(__file__).parent.parent / "examples"
SMALL, LARGE = 2_000, 150_000
ROUNDS = 10

TEMPLATES = [
    "{PERSON} joined {ORG} in {GPE} last year.",
    "Officials from {ORG} met {PERSON} on Tuesday.",
    "The talks in {GPE} ended without a deal, {PERSON} said.",
    "Shares of {ORG} rose after the report from {GPE}.",
    "{PERSON} will lead the new office of {ORG}.",
    "Heavy rain closed several roads around {GPE}.",
]
SYLLABLES = ["ka", "lo", "mi", "ren", "sa", "tor", "vel", "ani", "bru", "dex", "fo", "gar", "hil", "jun", "ost"]


def name(rng, label):
    words = {"PERSON": 2, "ORG": rng.randint(1, 2), "GPE": 1}[label]
    return " ".join("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))).capitalize()
                    for _ in range(words))


def record(rng):
    """A text of two to four sentences, with a gold span for each name in it."""
    text, spans = "", []
    for n in range(rng.randint(2, 4)):
        text += " " if n else ""
        # the template's text, a label, text, a label, ..., text
        for k, part in enumerate(re.split(r"\{(\w+)\}", rng.choice(TEMPLATES))):
            if k % 2:
                entity = name(rng, part)
                spans.append({"start": len(text), "end": len(text) + len(entity), "label": part})
                part = entity
            text += part
    return {"text": text, "spans": spans}


def demo_run(data, folder):
    """Seconds and peak memory (bytes) of the demo's process on the file."""
    started = time.perf_counter()
    done = subprocess.run([sys.executable, str(EXAMPLES / "annotate.py"), "--data", str(data),
                           "--rounds", str(ROUNDS), "--db", str(folder / f"{data.stem}.db")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if done.returncode:
        sys.exit(f"the demo failed on {data}: {done.stderr}")
    return seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024


def main():
    rng = random.Random(0)
    with tempfile.TemporaryDirectory() as temp:
        folder = Path(temp)
        runs = {}
        for count in (SMALL, LARGE):  # the small one first: the peak memory of children only grows
            data = folder / f"news{count}.jsonl"
            srsly.write_jsonl(data, (record(rng) for _ in range(count)))
            runs[count] = (*demo_run(data, folder), data.stat().st_size)
    (small, small_rss, small_size), (large, large_rss, large_size) = runs[SMALL], runs[LARGE]
    print(f"demo on a large file: {SMALL:,} records ({small_size / 1e6:.1f} MB) {small:.1f} s, "
          f"{LARGE:,} records ({large_size / 1e6:.1f} MB) {large:.1f} s, ratio {large / small:.2f} "
          f"for {LARGE / SMALL:.0f} times the records; peak memory {small_rss / 1e6:.0f} MB and "
          f"{large_rss / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
