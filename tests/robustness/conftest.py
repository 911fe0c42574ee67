import sys
from pathlib import Path

# The shared strategies live next to the tests (tests run in importlib mode).
sys.path.insert(0, str(Path(__file__).parent))
