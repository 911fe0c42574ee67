"""Every module of the installed package imports first in a fresh
interpreter, and tessary.util then hashes with the compiled set_hashes: no
import cycle, no silent fallback to the Python reference."""
import importlib.machinery
import subprocess
import sys
from pathlib import Path

import pytest

import tessary

PACKAGE_DIR = Path(tessary.__file__).parent


def module_name(path):
    parts = list(path.relative_to(PACKAGE_DIR.parent).parts)
    parts[-1] = parts[-1].split(".", 1)[0]  # "feeds.cpython-311-x86_64-linux-gnu.so" -> "feeds"
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def installed(suffixes):
    return sorted(module_name(path) for path in PACKAGE_DIR.rglob("*")
                  if path.name.endswith(tuple(suffixes)) and "__pycache__" not in path.parts)


EXTENSIONS = installed(importlib.machinery.EXTENSION_SUFFIXES)
PYTHON_MODULES = installed([".py"])

# The named module first, then what the package hashes with.
IMPORT_FIRST = """
import importlib, sys
assert not [name for name in sys.modules if name.startswith("tessary")]
importlib.import_module(sys.argv[1])
import tessary._hashing, tessary.util
assert tessary.util.set_hashes is tessary._hashing.set_hashes, tessary.util.set_hashes
"""


def run(code, *args, cwd):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, cwd=cwd)


def test_the_extensions_are_found():
    assert set(EXTENSIONS) >= {
        "tessary._hashing", "tessary._terminal", "tessary.errors",
        "tessary.components.filters", "tessary.components.sorters", "tessary.components.progress",
        "tessary.components.loaders", "tessary.components.preprocess", "tessary.components.feeds",
        "tessary.components.printers",
        "tessary.models.ner", "tessary.models.dep", "tessary.models.tag", "tessary.models.textcat",
    }
    assert {"tessary", "tessary.util", "tessary._constants", "tessary.components.db"} <= set(PYTHON_MODULES)


@pytest.mark.parametrize("name", EXTENSIONS + PYTHON_MODULES)
def test_each_module_imports_first_and_util_hashes_with_the_compiled_set_hashes(tmp_path, name):
    done = run(IMPORT_FIRST, name, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("blocked", ["tessary._hashing", "tessary._constants"])
def test_a_compiled_hash_that_fails_to_import_fails_util(tmp_path, blocked):
    """Whether the module is missing or its initialisation fails, importing
    util is an error, never the slower Python hash."""
    code = (f"import sys\nsys.modules[{blocked!r}] = None\n"
            "try:\n    import tessary.util\nexcept ImportError:\n    sys.exit(3)\n")
    failed = run(code, cwd=tmp_path)
    assert failed.returncode == 3, failed.stderr


# Each compiled module imported in subinterpreters, before and after the main
# interpreter imports it: refused there at once with an ImportError that names
# it, never a wait on the lock. The main interpreter's modules work, and the
# process ends cleanly with subinterpreters destroyed and alive.
IN_SUBINTERPRETERS = """
import importlib, sys
import _xxsubinterpreters as subinterpreters

names = sys.argv[1:]
REFUSED = '''
try:
    import {name}
except ImportError as err:
    assert err.name == {name!r}, err.name
    assert "runs in the main interpreter only" in str(err), str(err)
else:
    raise AssertionError("imported in a subinterpreter")
'''
kept = []

def refused_in_subinterpreters():
    for n, name in enumerate(names):
        interpreter = subinterpreters.create()
        subinterpreters.run_string(interpreter, REFUSED.format(name=name))
        if n % 2:
            kept.append(interpreter)
        else:
            subinterpreters.destroy(interpreter)

refused_in_subinterpreters()
modules = [importlib.import_module(name) for name in names]
refused_in_subinterpreters()

from tessary.components.filters import filter_empty
from tessary.util import set_hashes, visible_text
import tessary._hashing
assert set_hashes is tessary._hashing.set_hashes
tasks = list(filter_empty((set_hashes({"text": t}) for t in ["", "a", "b"]), "text"))
assert [t["text"] for t in tasks] == ["a", "b"] and tasks[0]["_task_hash"] != tasks[1]["_task_hash"]
assert visible_text("\\x1b") == "\\\\x1b"
sys.modules["kept"] = type(sys)("kept")
sys.modules["kept"].interpreters = kept
print("done")
"""


def test_a_subinterpreter_is_refused_every_compiled_module_at_once(tmp_path):
    done = subprocess.run([sys.executable, "-c", IN_SUBINTERPRETERS, *EXTENSIONS], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")
