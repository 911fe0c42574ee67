import os
import shutil
import sys
import tempfile
from pathlib import Path

# Code under test that opens the default database (a feed built without one)
# must not write into the working directory: it writes into a folder of the
# run's own, removed when the run ends.
if "TESSARY_DB" not in os.environ:
    _DEFAULT_DB_FOLDER = tempfile.mkdtemp(prefix="tessary-test-")
    os.environ["TESSARY_DB"] = os.path.join(_DEFAULT_DB_FOLDER, "tessary.db")

    def pytest_unconfigure(config):
        shutil.rmtree(_DEFAULT_DB_FOLDER, ignore_errors=True)

# Helpers shared by test files (tests run in importlib mode).
sys.path.insert(0, str(Path(__file__).parent))
