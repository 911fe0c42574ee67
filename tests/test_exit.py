"""The interpreter exits normally while daemon threads are inside compiled
steps, as a web server's worker threads are when it shuts down mid-request.

At exit the host ends each daemon thread that asks for the interpreter's lock
by unwinding its stack (pthread_exit) without that lock: a C++ handler that
kept the unwinding would abort the process, and a cleanup that released a host
object then would race the main thread's finalizing (a crash now and then)."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"

# argv: the steps the daemon threads run (one thread each), how many threads
# run each, and what became of a subinterpreter made first ("" for none).
SCRIPT = textwrap.dedent("""
    import sys, threading, time, types
    import _xxsubinterpreters as subinterpreters

    steps, threads, subinterpreter = sys.argv[1].split(","), int(sys.argv[2]), sys.argv[3]
    if subinterpreter == "destroyed":
        subinterpreters.destroy(subinterpreters.create())
    elif subinterpreter == "alive":
        # Held by sys.modules alone, so it is alive at exit until finalizing
        # empties sys.modules (the threads keep __main__'s globals alive).
        sys.modules["kept"] = types.ModuleType("kept")
        sys.modules["kept"].interpreter = subinterpreters.create()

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

    for name in steps * threads:
        def work(make=STEPS[name]):
            for _ in make():
                pass
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.1)
    print("exiting", flush=True)
""")


ALL_STEPS = "generator,function,chain,sorter"


# Once a subinterpreter has been made, the host answers "yes" on every thread
# when asked whether it holds the interpreter's lock.
@pytest.mark.parametrize(
    "steps, threads, subinterpreter",
    [(steps, 1, "") for steps in ["generator", "function", "chain", "sorter", ALL_STEPS]]
    + [(steps, 8, subinterpreter) for steps in ["function", ALL_STEPS] for subinterpreter in ["destroyed", "alive"]],
)
def test_exit_with_daemon_threads_inside_compiled_steps(steps, threads, subinterpreter):
    for _ in range(5):  # the thread may be ended at any of its steps
        run = subprocess.run([sys.executable, "-c", SCRIPT, steps, str(threads), subinterpreter],
                             capture_output=True, text=True, timeout=60)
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


# A program that embeds the interpreter, finalizes it while a daemon thread
# waits for a line inside the loader, and goes on: when the line comes, the
# thread is ended with no interpreter left (its thread-state key deleted).
HOST = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  // argv: the Python whose environment to use, the FIFO, the code to run
  int fifo = open(argv[2], O_RDWR);  // a writer, so the reader's open returns at once
  if (fifo < 0) return 2;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyConfig_SetBytesString(&config, &config.program_name, argv[1]);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return 3;
  if (PyRun_SimpleString(argv[3]) != 0) return 4;
  if (Py_FinalizeEx() != 0) return 5;
  const char line[] = "{\"text\": \"after\"}\n";
  if (write(fifo, line, strlen(line)) < 0) return 6;
  usleep(300 * 1000);  // the daemon thread wakes and is ended
  puts("host done");
  return 0;
}
"""

READER = """
import threading, time
from tessary.components import loaders

started = threading.Event()

def read():
    started.set()
    print(list(loaders.JSONL({fifo!r})))

threading.Thread(target=read, daemon=True).start()
started.wait()
time.sleep(0.1)
"""


def test_a_daemon_thread_ended_after_an_embedding_program_finalized_the_interpreter(tmp_path):
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to embed")
    if not shutil.which("cc"):
        pytest.skip("no C compiler")
    (tmp_path / "host.c").write_text(HOST)
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run(["cc", "host.c", "-o", "host", f"-I{sysconfig.get_path('include')}", f"-L{libdir}",
                    f"-Wl,-rpath,{libdir}", f"-lpython{sysconfig.get_config_var('LDVERSION')}"],
                   cwd=tmp_path, check=True)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for _ in range(3):
        run = subprocess.run([tmp_path / "host", sys.executable, fifo, READER.format(fifo=str(fifo))],
                             capture_output=True, text=True, timeout=60)
        assert (run.returncode, run.stdout, run.stderr) == (0, "host done\n", "")
