import functools
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """A folder of the run's own, removed when the run ends, holds the
    tests' folders (tmp_path, unless the run names them one with
    --basetemp) and the default database that code under test opens (a
    feed built without one), which must not go to the working directory."""
    own = tempfile.mkdtemp(prefix="tessary-tests-")
    config.add_cleanup(functools.partial(shutil.rmtree, own, ignore_errors=True))
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(own, "tmp")
    os.environ.setdefault("TESSARY_DB", os.path.join(own, "tessary.db"))


# Helpers shared by test files (tests run in importlib mode).
sys.path.insert(0, str(Path(__file__).parent))
