"""Shared pieces of the robustness tests: generated bad input, and a driver that
calls a compiled function with it and drains whatever stream comes back.

Every call must either work or raise a Python exception; a crash of the
interpreter fails the whole run, which is the point.
"""
import itertools
import math
import os
import re
import warnings

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR

LONG = bool(os.environ.get("TESSARY_LONG"))
EXAMPLES = 1000 if LONG else 40
# How many items of a returned stream are pulled.
PULL = 50

fuzz_settings = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=list(HealthCheck),
    database=None,
)

scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.sampled_from([math.nan, -0.0, 2**63, -(2**63) - 1, "", " ", "\ud800", "a" * 10_000])
    | st.text(max_size=12)
    | st.binary(max_size=8)
)

json_like = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=4)
    | st.dictionaries(st.text(max_size=6) | st.integers(), children, max_size=4)
    | st.tuples(children, children),
    max_leaves=5,
)

KEYS = ["text", "spans", "tokens", "label", "options", "accept", "answer", "meta", "image", "audio",
        "video", "path", "arcs", "cats", "start", "end", "token_start", "token_end", "id", "score",
        INPUT_HASH_ATTR, TASK_HASH_ATTR]

# Span- and token-like dicts with wrong, missing or huge values.
spanish = st.dictionaries(st.sampled_from(KEYS), scalars, max_size=5)
tasks = st.dictionaries(
    st.sampled_from(KEYS),
    json_like | st.lists(spanish, max_size=2) | spanish,
    max_size=5,
)
task_or_junk = tasks | json_like


class RaisingStream:
    """Yields some items, then raises midway."""

    def __init__(self, items, exc):
        self.items = items
        self.exc = exc

    def __iter__(self):
        yield from self.items
        raise self.exc


scores = st.floats(allow_nan=True) | st.integers() | st.booleans() | st.none() | st.text(max_size=3) | st.sampled_from(
    [math.nan, math.inf, -1.0, 0.5, 1.0, 2])
pairs = st.tuples(scores, tasks) | st.tuples(scores) | st.tuples(scores, tasks, scores)


@st.composite
def streams(draw):
    kind = draw(st.sampled_from(["list", "iter", "raising", "tuple", "junk", "scored", "scored-once"]))
    if kind.startswith("scored"):  # (score, task) pairs with bad scores and bad pairs
        items = draw(st.lists(pairs, max_size=12))
        return items if kind == "scored" else iter(items)
    items = draw(st.lists(task_or_junk, max_size=4))
    if kind == "list":
        return items
    if kind == "iter":
        return iter(items)  # not re-iterable
    if kind == "raising":
        return RaisingStream(items, draw(st.sampled_from([ValueError("midway"), KeyError("k"), RuntimeError("x")])))
    if kind == "tuple":
        return tuple(items)
    return draw(json_like)


any_value = json_like | streams() | st.sampled_from([object(), print, iter([]), float("nan")])


def signature_params(func):
    """Parameter names from the first line of a compiled function's docstring."""
    first = (func.__doc__ or "").splitlines()[0] if func.__doc__ else ""
    match = re.match(r"[\w.]+\((.*)\)", first)
    if not match:
        return []
    depth, current, params = 0, "", []
    for ch in match.group(1):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            params.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        params.append(current)
    names = [p.split(":")[0].split("=")[0].strip() for p in params]
    return [n.lstrip("*") for n in names if n and n not in ("/", "*", "self")]


def drain(result):
    """Pull a bounded number of items from a returned stream, if it is one."""
    if isinstance(result, (str, bytes, dict, list, tuple)) or result is None:
        return result
    if hasattr(result, "__next__") or hasattr(result, "__iter__"):
        try:
            return list(itertools.islice(iter(result), PULL))
        except TypeError:
            return result
    return result


def exercise(func, args, kwargs):
    """Call and drain; any Python exception (and SystemExit from msg.fail) is fine."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's warnings on empty and NaN input
        try:
            drain(func(*args, **kwargs))
        except (Exception, SystemExit):
            pass
