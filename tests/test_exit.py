"""The interpreter exits normally while daemon threads are inside compiled
steps, as a web server's worker threads are when it shuts down mid-request.

At exit the host ends each daemon thread that asks for the interpreter's lock
by unwinding its stack (pthread_exit) without that lock: a C++ handler that
kept the unwinding would abort the process, and a cleanup that released a host
object then would race the main thread's finalizing (a crash now and then)."""
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    from tessary.components import filters, preprocess, sorters

    started = threading.Event()

    def slow_tasks():
        for i in range(10**9):
            started.set()
            time.sleep(0.002)
            yield {"text": f"t{i}", "_input_hash": i, "_task_hash": i, "answer": "accept", "label": "A"}

    def scored():
        for i, task in enumerate(slow_tasks()):
            yield (i % 7 / 7, task)

    STEPS = {
        "generator": lambda: filters.filter_empty(slow_tasks(), "text"),
        "chain": lambda: filters.filter_empty(filters.filter_duplicates(slow_tasks()), "text"),
        "sorter": lambda: sorters.prefer_uncertain(scored()),
        "function": lambda: iter(lambda: preprocess.convert_options_to_cats(slow_tasks()), None),
    }

    for name in sys.argv[1].split(","):
        def work(make=STEPS[name]):
            for _ in make():
                pass
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.1)
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("steps", ["generator", "function", "chain", "sorter", "generator,function,chain,sorter"])
def test_exit_with_daemon_threads_inside_compiled_steps(steps):
    for _ in range(5):  # the thread may be ended at any of its steps
        run = subprocess.run([sys.executable, "-c", SCRIPT, steps], capture_output=True, text=True, timeout=60)
        assert (run.returncode, run.stdout, run.stderr) == (0, "exiting\n", "")


def test_every_handler_of_any_exception_lets_the_thread_exit_through():
    """A `catch (...)` comes after a handler, in its chain, that rethrows the
    forced unwind, or hands the exception first to the one function that
    does."""
    passes = re.compile(r"catch \(abi::__forced_unwind&\) \{\s*throw;\s*\}")
    first_call = re.compile(r"\s*(set_error_from_current_exception\(\)|scope\.exit_with_current_exception\(\));")
    bad = []
    for path in sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp")):
        text = path.read_text()
        for m in re.finditer(r"catch \(\.\.\.\) \{", text):
            chain = text[text.rfind("try {", 0, m.start()):m.start()]
            if passes.search(chain) or first_call.match(text[m.end():]):
                continue
            bad.append(f"{path.relative_to(SRC)}:{text.count(chr(10), 0, m.start()) + 1}")
    assert bad == []
