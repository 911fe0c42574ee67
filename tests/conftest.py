import os
import sys
import tempfile
from pathlib import Path

# Code under test that opens the default database (a feed built without one)
# must not write into the working directory.
os.environ.setdefault("TESSARY_DB", os.path.join(tempfile.mkdtemp(prefix="tessary-test-"), "tessary.db"))

# Helpers shared by test files (tests run in importlib mode).
sys.path.insert(0, str(Path(__file__).parent))
