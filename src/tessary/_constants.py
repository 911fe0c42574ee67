"""The names of a task's hash keys and the keys that its two hashes cover.

tessary.util offers them to the package; the compiled hash module reads them
from here, so that neither of the two imports the other."""

INPUT_HASH_ATTR = "_input_hash"
TASK_HASH_ATTR = "_task_hash"

# Keys whose content identifies a task's input, and keys that, together with
# the input, identify the question asked about it.
INPUT_KEYS = ("text", "image", "html", "audio", "video", "input")
TASK_KEYS = ("spans", "label", "options", "arcs")
