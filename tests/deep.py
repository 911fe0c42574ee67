"""Values nested deeper than any C stack holds, and a thread with a small stack
to call code in, for the tests that copying and hashing raise RecursionError
where a naive recursion would overflow the stack."""
import threading

# Deeper than the 8 MiB main-thread stack allows a recursive C routine to go.
DEEP = 100_000
# A task as deep as the JSONL loader reads: deeper than a recursive C routine
# can go on a thread of 192 KiB or less.
TASK_DEPTH = 1000
SMALL_STACK = 256 * 1024
# The small stacks of server threads: the recursion guard keeps working there.
SMALL_STACKS = {"64 KiB": 64 * 1024, "128 KiB": 128 * 1024, "192 KiB": 192 * 1024, "256 KiB": SMALL_STACK}


def nested(depth=DEEP, kinds=("list",)):
    """A value `depth` containers deep, the kinds of container taken in turn:
    "list", "dict", "tuple" or "pair" (a list holding the inner value and a
    sibling dict)."""
    value = "leaf"
    for i in range(depth):
        kind = kinds[i % len(kinds)]
        if kind == "list":
            value = [value]
        elif kind == "dict":
            value = {"k": value}
        elif kind == "tuple":
            value = (value,)
        else:
            value = [value, {"n": i}]
    return value


def raised(call, stack_size=None):
    """The exception that `call()` raises (None when it returns), called in
    this thread or, given a stack size, in a new thread with that stack."""
    outcome = []

    def run():
        try:
            call()
        except BaseException as e:  # noqa: B902 (SystemExit of msg.fail too)
            outcome.append(e)
        else:
            outcome.append(None)

    if stack_size is None:
        run()
    else:
        old = threading.stack_size(stack_size)
        try:
            thread = threading.Thread(target=run)
            thread.start()
        finally:
            threading.stack_size(old)
        thread.join()
    return outcome[0]
