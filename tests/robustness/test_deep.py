"""Every public function that copies or hashes task records, given generated
values nested deeper than the C stack: a RecursionError, as the host's own
copy.deepcopy gives, never a crash, in the main thread and in threads with
small stacks, down to 64 KiB."""
import pytest
import spacy
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from deep import DEEP, SMALL_STACKS, TASK_DEPTH, nested, raised
from fuzz import LONG
from tessary.components import loaders, preprocess
from tessary.util import set_hashes

NLP = spacy.blank("en")
NLP.add_pipe("sentencizer")

# The keys the hash reads (input and task keys) and keys that only a copy reads.
HASHED = ["text", "image", "spans", "label", "options"]
COPIED = ["meta", "extra", "answer", "options"]

# name -> (call with a task holding the deep value, keys the value may sit under)
CALLS = {
    "util.set_hashes": (lambda task: set_hashes(task, overwrite=True), HASHED),
    "loaders.get_stream(rehash=True)": (lambda task: list(loaders.get_stream([task], rehash=True)), HASHED),
    "loaders._rehash_stream": (lambda task: list(loaders._rehash_stream([task])), HASHED),
    "preprocess.fetch_task_media": (lambda task: preprocess.fetch_task_media(dict(task, video="data:,"), "video"),
                                    HASHED + COPIED),
    "preprocess.fetch_media": (lambda task: list(preprocess.fetch_media([dict(task, video="x")], skip=True)),
                               COPIED),
    "preprocess.fetch_images": (lambda task: list(preprocess.fetch_images([dict(task, image="data:,")])), COPIED),
    "preprocess.split_sentences": (lambda task: list(preprocess.split_sentences(NLP, [dict(task, text="A b. C d.")])),
                                   COPIED + ["label"]),
    # "meta" is copied with its own copy(): a deep tuple there is the host's AttributeError first.
    "preprocess.split_spans": (lambda task: list(preprocess.split_spans([dict(task, text="t", spans=[
        {"label": "A", "deep": task}, {"label": "B"}])])), ["extra", "answer", "options"]),
    "preprocess.add_labels_to_stream (one label)": (
        lambda task: list(preprocess.add_labels_to_stream([task], ["A"])), ["text", "image", "spans", "options"]),
    "preprocess.add_labels_to_stream (two labels)": (
        lambda task: list(preprocess.add_labels_to_stream([task], ["A", "B"])), HASHED + COPIED),
    "preprocess.convert_options_to_cats": (
        lambda task: preprocess.convert_options_to_cats([dict(task, label="A", answer="accept")]),
        ["text", "spans", "meta", "extra"]),
}

deep_settings = settings(max_examples=12 if LONG else 3, deadline=None, database=None,
                         suppress_health_check=list(HealthCheck))
kinds = st.lists(st.sampled_from(["list", "dict", "tuple", "pair"]), min_size=1, max_size=4)


STACKS = {"main thread": None, **SMALL_STACKS}


@pytest.mark.parametrize("stack_size", list(STACKS.values()), ids=list(STACKS))
@pytest.mark.parametrize("name", sorted(CALLS))
def test_values_deeper_than_the_stack_raise_recursion_error(name, stack_size):
    call, keys = CALLS[name]

    @deep_settings
    @given(kinds=kinds, extra=st.integers(0, DEEP), key=st.sampled_from(keys), shallow=st.booleans())
    def run(kinds, extra, key, shallow):
        value = nested(DEEP + extra, tuple(kinds))
        task = {"text": "t", key: value} if shallow else {"text": "t", "meta": {"a": [1]}, key: [{"x": value}]}
        assert isinstance(raised(lambda: call(task), stack_size), RecursionError)

    run()


@pytest.mark.parametrize("stack_size", list(SMALL_STACKS.values()), ids=list(SMALL_STACKS))
@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_task_from_a_file_on_a_small_stack(name, stack_size):
    """A task nested as deep as the JSONL loader reads raises RecursionError on
    a small stack; an ordinary task, a few levels deep, still goes through
    (the guard keeps a reserve that leaves the rest of the stack usable)."""
    call, keys = CALLS[name]
    for key in keys:
        for depth, outcome in [(TASK_DEPTH, RecursionError), (4, type(None))]:
            task = {"text": "t", "meta": {"a": [1]}, key: [{"x": nested(depth, ("list", "dict", "tuple", "pair"))}]}
            assert isinstance(raised(lambda: call(task), stack_size), outcome), (key, depth)
