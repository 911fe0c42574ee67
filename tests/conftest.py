import os
import tempfile

# Code under test that opens the default database (a feed built without one)
# must not write into the working directory.
os.environ.setdefault("TESSARY_DB", os.path.join(tempfile.mkdtemp(prefix="tessary-test-"), "tessary.db"))
