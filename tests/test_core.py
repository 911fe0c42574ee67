"""The shared mechanisms of the compiled modules, exercised through the filters:
generator protocol, freeing chains of steps, function objects, argument
binding and call-time globals."""
import collections.abc
import gc
import subprocess
import sys
import weakref

import pytest

from deep import SMALL_STACK
from tessary.components import filters


class Source:
    """A stream that records how far it was read and whether it was closed."""

    def __init__(self, n=5):
        self.n = n
        self.pulled = 0
        self.closed = False

    def __iter__(self):
        try:
            for i in range(self.n):
                self.pulled += 1
                yield {"text": f"t{i}"}
        finally:
            self.closed = True


def test_nothing_runs_before_the_first_pull(monkeypatch):
    calls = []
    monkeypatch.setattr(filters, "log", lambda *args: calls.append(args))
    src = Source()
    gen = filters.filter_empty(src, "text")
    assert calls == [] and src.pulled == 0
    assert next(gen) == {"text": "t0"}
    # the module's `log` was looked up when it was used, so the patch took effect
    assert calls == [("FILTER: Filtering out empty examples for key 'text'",)]


def test_generator_protocol():
    gen = filters.filter_empty(Source(), "text")
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert gen.__name__ == "filter_empty" and "filter_empty" in repr(gen)
    with pytest.raises(TypeError, match="just-started"):
        gen.send(1)
    assert gen.send(None) == {"text": "t0"}
    assert gen.send("ignored") == {"text": "t1"}
    assert [t["text"] for t in gen] == ["t2", "t3", "t4"]
    with pytest.raises(StopIteration):
        gen.send(None)


def test_exception_finishes_the_generator():
    gen = filters.filter_empty([{"text": "a"}, {"text": ""}, {"text": "b"}], "text", skip=False)
    assert next(gen) == {"text": "a"}
    with pytest.raises(ValueError, match="Invalid 'text' task: {'text': ''}"):
        next(gen)
    assert list(gen) == []


@pytest.mark.parametrize("how", ["close", "throw", "drop"])
def test_stopping_midway_releases_the_stream(how):
    src = Source()
    gen = filters.filter_empty(iter(src), "text")
    next(gen)
    if how == "close":
        gen.close()
        gen.close()  # closing twice is harmless
        assert list(gen) == []
    elif how == "throw":
        with pytest.raises(KeyError, match="boom"):
            gen.throw(KeyError("boom"))
        assert list(gen) == []
    else:
        del gen
        gc.collect()
    assert src.closed and src.pulled == 1


def test_throw_forms_and_unstarted_generators():
    gen = filters.filter_empty(Source(), "text")
    with pytest.raises(ValueError, match="x"):
        gen.throw(ValueError, "x")  # before the first pull: raised at once, then finished
    assert list(gen) == []
    gen = filters.filter_empty(Source(), "text")
    gen.close()
    assert list(gen) == []
    gen = filters.filter_empty(Source(), "text")
    next(gen)
    with pytest.raises(TypeError):
        gen.throw(42)
    with pytest.raises(KeyError):
        gen.throw(KeyError, KeyError("k"), None)


def test_reentrant_pull_is_refused():
    def stream():
        yield {"text": "a"}
        next(gen)

    gen = filters.filter_duplicates(stream(), by_task=False)
    next(gen)
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)


# The end of a script below: run() on a new thread with a stack of `stack`
# bytes, or on the main thread when that is 0.
ON_THREAD = r"""
if stack:
    threading.stack_size(stack)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""


# Dropping a chain of steps that a loop built, one per round: each step holds
# the one before it. Run in a process of its own, where freeing the chain one
# C call deeper per step would overflow the stack and end the process.
CHAIN = r"""
import gc, sys, threading, weakref
from tessary.components import filters, printers, sorters

steps, length, state, stack = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


class Source:
    # The chain's first stream, freed only once every step is.
    def __iter__(self):
        return self

    def __next__(self):
        return {"text": "a", "_input_hash": 1, "_task_hash": 1}


def step(stream, i):
    if steps == "filter_empty":
        return filters.filter_empty(stream, "text")
    if steps == "filter_duplicates":
        return filters.filter_duplicates(stream, by_task=False)
    # A mix: the filters in turn, a sorter's generator and the host's own now and then.
    if i % 1000 == 0:
        return iter(sorters.prefer_uncertain((0.5, task) for task in stream))
    if i % 1000 == 500:
        return (task for task in stream)
    if i % 3:
        return filters.filter_tasks(stream, []) if i % 3 == 1 else filters.filter_duplicates(stream)
    return filters.filter_empty(stream, "text")


def closure(previous):
    with printers.train_curve_printer([], {}) as result:
        result.__doc__ = previous
    return result


def build(source):
    chain = source
    for i in range(length):
        if steps == "closures":
            chain = closure(chain)
        elif state == "started":
            # Started on a source of its own that holds the chain so far (as
            # its sentinel): starting it reads nothing of the chain.
            chain = step(iter(source.__next__, chain), i)
            next(chain)
        else:
            chain = step(chain, i)
    return chain


def run():
    source = Source()
    freed = weakref.ref(source)
    chain = build(source)
    if state == "in a cycle":
        source.last = chain
    del source, chain
    if state == "in a cycle":
        gc.collect()
    print("freed" if freed() is None else "kept")


class Quiet:
    # The printers' output, looked up when used.
    def __getattr__(self, name):
        return lambda *args, **kwargs: None


printers.msg = Quiet()
printers.print = printers.msg.print
""" + ON_THREAD


@pytest.mark.parametrize(
    "steps, length, state, stack",
    [
        ("filter_empty", 300_000, "not started", 0),
        ("filter_duplicates", 300_000, "started", SMALL_STACK),
        ("mixed", 300_000, "not started", SMALL_STACK),
        ("filter_empty", 30_000, "in a cycle", SMALL_STACK),
        ("closures", 30_000, "not started", SMALL_STACK),
    ],
)
def test_dropping_a_long_chain_frees_it(steps, length, state, stack):
    done = subprocess.run(
        [sys.executable, "-c", CHAIN, steps, str(length), state, str(stack)], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "freed\n", "")


# Pulling through a chain resumes each step from within the next one, one C
# frame each: near the end of the thread's stack that is a RecursionError,
# as with the host's generators, and a shorter chain streams afterwards. (The steps are kept until the error
# is caught: the steps it passed through are freed then, not at its depth.)
PULL = r"""
import sys, threading
from tessary.components import filters

def chain(length, steps):
    stream = iter([{"text": "a"}] * 3)
    for _ in range(length):
        stream = filters.filter_empty(stream, "text")
        steps.append(stream)
    return stream

def run():
    steps = []
    try:
        next(chain(int(sys.argv[1]), steps))
    except RecursionError as e:
        print("RecursionError:", e)
    del steps[:]
    print(list(chain(50, [])) == [{"text": "a"}] * 3)

stack = int(sys.argv[2])
""" + ON_THREAD


@pytest.mark.parametrize("length, stack", [(100_000, 0), (1_000, SMALL_STACK)])
def test_pulling_through_a_chain_deeper_than_the_host_allows_raises(length, stack):
    done = subprocess.run([sys.executable, "-c", PULL, str(length), str(stack)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "RecursionError: maximum recursion depth exceeded\nTrue\n", "")


# Each resume counts against the host's recursion limit, as the resume of a
# host generator does: Python code at the bottom of the deepest chain that
# streams gets the levels the limit still allows, and the stack to run them
# (a chain that only the stack stopped would leave it the floor's reserve).
# Every pull from a source that recurses within the limit gives a value or
# RecursionError. On a small thread the host's own generators overflow long
# before the default limit, so there the limit is set to what the thread
# holds: as many steps as its stack takes.
BELOW = r"""
import sys, threading
from tessary.components import filters

def chain(length, source):
    for _ in range(length):
        source = filters.filter_empty(source, "text")
    return source

def deepest():
    def streams(length):
        try:
            next(chain(length, iter([{"text": "a"}])))
            return True
        except RecursionError:
            return False

    low, high = 0, 1
    while streams(high):
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if streams(middle) else (low, middle)
    return low

def generators(depth):
    if depth:
        yield from generators(depth - 1)
    else:
        yield {"text": "a"}

def reprs(depth):
    data = "leaf"
    for _ in range(depth):
        data = [data]
    while True:
        yield {"text": repr(data)}

def run():
    if stack:
        sys.setrecursionlimit(10**6)
        sys.setrecursionlimit(min(deepest(), 1000))
    limit = sys.getrecursionlimit()
    steps = deepest()
    print("counted", steps < limit, flush=True)
    for length in (steps, steps // 2):
        for source in (generators, reprs):
            for depth in (10, limit // 4, limit // 2, limit - 10):
                try:
                    next(chain(length, source(depth)))
                    outcome = "value"
                except RecursionError:
                    outcome = "RecursionError"
                print(length == steps, source.__name__, depth, outcome, flush=True)

stack = int(sys.argv[1])
""" + ON_THREAD


@pytest.mark.parametrize("stack", [0, SMALL_STACK], ids=["main thread", "small thread"])
def test_code_below_the_deepest_chain_gets_the_levels_the_recursion_limit_allows(stack):
    done = subprocess.run([sys.executable, "-c", BELOW, str(stack)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == "counted True" and len(lines) == 17
    assert all(line.endswith((" value", " RecursionError")) for line in lines[1:])
    assert "False generators 10 value" in lines  # half the chain leaves room for a shallow source


def hashed(*texts):
    return [{"text": t, "_input_hash": len(t), "_task_hash": len(t)} for t in texts]


# Deeper than the host frees at once: the outer steps free the inner ones later.
LONG = 120


@pytest.mark.parametrize("pulled", [0, 2, None], ids=["not started", "dropped midway", "read to the end"])
def test_a_long_chain_streams_and_frees_every_step(pulled):
    closed = []

    def source():
        try:
            yield from hashed("a", "", "bb", "a", "ccc")
        finally:
            closed.append(True)

    chain = source()
    source_ref, step_refs = weakref.ref(chain), []
    for i in range(LONG):
        chain = filters.filter_empty(chain, "text") if i % 2 else filters.filter_duplicates(chain)
        step_refs.append(weakref.ref(chain))
    if pulled is None:
        assert list(chain) == hashed("a", "bb", "ccc")
    else:
        assert [next(chain) for _ in range(pulled)] == hashed("a", "bb")[:pulled]
    del chain
    assert source_ref() is None and all(ref() is None for ref in step_refs)
    assert closed == ([True] if pulled != 0 else [])


def started_chain(length, task_for):
    """A chain of started filter_empty steps, step i reading task_for(i) from a
    source of its own that also holds the steps before it; and a weak
    reference to the first of them."""
    first = filters.filter_empty([], "text")
    chain = first
    for i in range(length):
        chain = filters.filter_empty(iter(lambda i=i: task_for(i), chain), "text")
        next(chain)
    return chain, weakref.ref(first)


def test_a_step_its_cleanup_keeps_alive_deep_in_a_dropped_chain():
    """A step that its own closing keeps (a finalizer's resurrection), freed
    after the outer steps: it ends finished and usable, the steps before it
    are freed, and later chains are still freed whole."""
    kept = []
    step_type = type(filters.filter_empty([], "text"))

    class Keeping(dict):
        # Freed while its step is closed: keeps the step being closed.
        def __del__(self):
            kept.extend(o for o in gc.get_objects() if type(o) is step_type and o.gi_running)

    chain, first = started_chain(LONG, lambda i: Keeping(text="a") if i == 20 else {"text": "a"})
    del chain
    assert len(kept) == 1 and list(kept[0]) == [] and first() is None
    chain, first = started_chain(LONG, lambda i: {"text": "a"})
    del chain
    assert first() is None
    kept.clear()


def test_function_objects():
    f = filters.filter_duplicates
    assert f.__name__ == f.__qualname__ == "filter_duplicates"
    assert f.__module__ == "tessary.components.filters"
    assert f.__doc__.splitlines()[0] == (
        "filter_duplicates(stream: StreamType, by_input: bool = False, by_task: bool = True, "
        "warn_threshold: float = 0.4, warn_fn: Callable[[str], None] = msg.warn) -> StreamType"
    )
    assert f.__doc__.splitlines()[2] == "Filter duplicates from an incoming stream."


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"filter_empty\(\) missing 2 required positional arguments: 'stream' and 'key'"),
        (([],), {}, r"missing 1 required positional argument: 'key'"),
        (([], "k", True, 1), {}, r"takes from 2 to 3 positional arguments but 4 were given"),
        (([], "k"), {"stream": []}, r"got multiple values for argument 'stream'"),
        (([],), {"key": "k", "bad": 1}, r"got an unexpected keyword argument 'bad'"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        filters.filter_empty(*args, **kwargs)


class StubPipeline:
    """Enough of a pipeline for add_text_classifier to find its classifier as
    it is: the call returns without touching anything."""

    pipe_names = ["parser", "textcat_multilabel"]

    def get_pipe(self, name):
        return type("Component", (), {"labels": ("A",)})()


@pytest.mark.parametrize(
    "args, kwargs, outcome",
    [
        ((StubPipeline(), ["A"]), {"more": 1, "sbd_name": "x"}, "textcat_multilabel"),
        ((), {"labels": ["A"], "nlp": StubPipeline(), "exclusive_classes": 0, "nlp_": 2}, "textcat_multilabel"),
        ((StubPipeline(), ["A"], False, "s", "extra"), {}, r"takes from 2 to 4 positional arguments but 5 were given"),
        ((StubPipeline(), ["A"]), {"labels": ["B"]}, r"got multiple values for argument 'labels'"),
        (((),), {"more": 1}, r"missing 1 required positional argument: 'labels'"),
    ],
)
def test_trailing_keyword_collector(args, kwargs, outcome):
    # A signature ending in **name takes any further keyword arguments.
    from tessary.models.textcat import add_text_classifier

    if outcome == "textcat_multilabel":
        assert add_text_classifier(*args, **kwargs) == outcome
    else:
        with pytest.raises(TypeError, match=outcome):
            add_text_classifier(*args, **kwargs)


def test_keywords_and_defaults():
    tasks = [{"text": "a"}, {"text": ""}]
    assert list(filters.filter_empty(key="text", stream=tasks)) == [{"text": "a"}]
    assert list(filters.filter_empty(tasks, "text", True)) == [{"text": "a"}]


def test_signature_gives_defaults_and_annotations():
    """Defaults and annotations come from the documented signature, evaluated once."""
    from tessary import util
    from tessary.types import StreamType

    f = filters.filter_duplicates
    assert f.__defaults__[:4] == (False, True, 0.4, util.msg.warn)
    assert f.__annotations__["stream"] == StreamType and f.__annotations__["return"] == StreamType
    assert f.__annotations__["warn_threshold"] is float
    assert filters.filter_inputs.__defaults__ is None


class RaisingIter:
    def __iter__(self):
        raise KeyError("from __iter__")


class Pair:
    def __getitem__(self, i):
        if i < 2:
            return (0.5, {"i": i})[i]
        raise IndexError


@pytest.mark.parametrize(
    "make", [RaisingIter, lambda: 7, lambda: (1, 2, 3), lambda: [1], lambda: iter([0.1]), lambda: iter([0.5, 1]), Pair]
)
def test_unpacking_follows_the_host(make):
    """`score, task = pair` in a sorter fails (or not) exactly as the host's statement does."""
    from tessary.components.sorters import Threshold

    def host():
        score, task = make()
        return task

    try:
        expected = host()
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e)) as info:
            list(Threshold([make()]))
        assert str(info.value) == str(e)
    else:
        assert list(Threshold([make()])) == [expected]
