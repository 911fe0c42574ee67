import pytest

from tessary.components import filters
from tessary.components.db import Database
from tessary.components.filters import (
    fetch_exclude_hashes,
    filter_datasets,
    filter_duplicates,
    filter_empty,
    filter_inputs,
    filter_tasks,
)
from tessary.util import INPUT_HASH_ATTR as IN
from tessary.util import TASK_HASH_ATTR as TA
from tessary.util import set_hashes


def task(i, t):
    return {"text": f"{i}/{t}", IN: i, TA: t}


@pytest.fixture
def logs(monkeypatch):
    lines = []
    monkeypatch.setattr(filters, "log", lambda msg, details=None: lines.append((msg, details)))
    return lines


# filter_empty ------------------------------------------------------------------


def test_filter_empty_drops_and_logs_empty_values(logs):
    stream = [{"text": "a"}, {"text": ""}, {"text": 0}, {"text": []}, {"text": None}, {}, {"text": {}}, {"text": "b"}]
    assert list(filter_empty(stream, "text")) == [{"text": "a"}, {"text": "b"}]
    assert logs[0] == ("FILTER: Filtering out empty examples for key 'text'", None)
    assert [m for m, _ in logs[1:]] == ["FILTER: Skipping invalid 'text' task"] * 6
    assert logs[2][1] is stream[2]


def test_filter_empty_passes_the_same_objects_and_logs_on_empty_input(logs):
    stream = [{"text": "a"}]
    assert next(filter_empty(stream, "text")) is stream[0]
    assert list(filter_empty([], "text")) == []
    assert logs[-1][0] == "FILTER: Filtering out empty examples for key 'text'"


def test_filter_empty_without_skip_raises_after_the_good_tasks():
    gen = filter_empty([{"image": "x"}, {"text": "a"}], "image", skip=False)
    assert next(gen) == {"image": "x"}
    with pytest.raises(ValueError) as info:
        next(gen)
    assert str(info.value) == "Invalid 'image' task: {'text': 'a'}"


# filter_duplicates ---------------------------------------------------------------


def test_filter_duplicates_by_task_and_by_input():
    stream = [task(1, 10), task(1, 11), task(2, 10), task(1, 10)]
    assert [t[TA] for t in filter_duplicates(stream)] == [10, 11]
    assert [(t[IN], t[TA]) for t in filter_duplicates(stream, by_input=True)] == [(1, 10)]
    assert len(list(filter_duplicates(stream, by_input=False, by_task=False))) == 4


def test_input_and_task_hashes_share_one_set():
    # an input hash equal to an earlier task hash counts as seen
    stream = [task(1, 2), task(2, 3)]
    assert list(filter_duplicates(stream, by_input=True, by_task=True)) == [stream[0]]


@pytest.mark.parametrize(
    "duplicates, warned",
    [(0, None), (2, None), (3, "Warning: filtered 60% of entries because they were duplicates. Only 2 items were shown out of 5.")],
)
def test_filter_duplicates_warns_strictly_above_the_threshold_at_the_end(duplicates, warned):
    stream = [task(i, i + 100) for i in range(5 - duplicates)] + [task(0, 100)] * duplicates
    warnings = []
    gen = filter_duplicates(stream, warn_fn=warnings.append)
    items = [next(gen) for _ in range(5 - duplicates)]
    assert warnings == []  # nothing before the input ends
    assert list(gen) == [] and len(items) == 5 - duplicates
    if warned is None:
        assert warnings == []
    else:
        assert warnings == [
            warned + " You may want to deduplicate your dataset ahead of time to get a better understanding of your dataset size."
        ]


def test_filter_duplicates_logs_its_arguments_and_handles_empty_input(logs):
    warnings = []
    assert list(filter_duplicates([], warn_fn=warnings.append)) == []
    assert warnings == []
    msg, details = logs[0]
    assert msg == "FILTER: Filtering duplicates from stream"
    assert list(details) == ["stream", "by_input", "by_task", "warn_threshold", "warn_fn"]
    assert details["warn_threshold"] == 0.4


def test_filter_duplicates_default_warn_fn_was_read_at_import():
    from tessary.util import msg

    doc_default = filter_duplicates.__doc__.splitlines()[0]
    assert "warn_fn: Callable[[str], None] = msg.warn" in doc_default
    assert msg.warn.__self__ is msg


def test_filter_duplicates_requires_hashes():
    with pytest.raises(KeyError, match=TA):
        list(filter_duplicates([{"text": "a"}]))
    with pytest.raises(KeyError, match=IN):
        list(filter_duplicates([{TA: 1}], by_input=True))


# filter_inputs / filter_tasks --------------------------------------------------------


@pytest.mark.parametrize("make_ids", [list, tuple, set, lambda ids: iter(list(ids)), lambda ids: (i for i in ids)])
def test_filter_tasks_and_inputs_with_any_collection(make_ids):
    stream = [task(1, 10), task(2, 20), {"text": "no hashes"}, task(3, 30)]
    assert [t.get(TA) for t in filter_tasks(stream, make_ids([10, 30]))] == [20, None]
    assert [t.get(IN) for t in filter_inputs(stream, make_ids([2]))] == [1, None, 3]


def test_a_one_shot_iterable_of_ids_is_read_once_at_the_first_pull():
    read = []

    def ids():
        read.append(True)
        yield 10

    gen = filter_tasks([task(1, 10), task(2, 20), task(3, 10)], ids())
    assert read == []
    assert [t[TA] for t in gen] == [20]
    assert read == [True]


@pytest.mark.parametrize("filter_fn,key", [(filter_tasks, TA), (filter_inputs, IN)])
def test_ids_the_caller_adds_to_a_list_during_the_stream_count(filter_fn, key):
    # A feed appends the hashes of answered tasks to the list it filters by.
    ids = [1]

    def stream():
        for i in range(1, 7):
            if i == 3:
                ids.extend([4, [0], 5])  # an unhashable id too: the list itself is asked
            yield task(i, i)

    assert [t[key] for t in filter_fn(stream(), ids)] == [2, 3, 6]
    ids[:] = [2]
    assert [t[key] for t in filter_fn(stream(), ids)] == [1, 3, 6]


def test_filter_tasks_membership_edge_cases():
    # None excludes a task without a hash; unhashable ids and values fall back to the sequence
    assert list(filter_tasks([{"text": "x"}], [None])) == []
    assert list(filter_tasks([{TA: [1]}], [[1], 2])) == []
    assert list(filter_tasks([{TA: [1]}, {TA: 2}], [2])) == [{TA: [1]}]


# filter_datasets / fetch_exclude_hashes ------------------------------------------------


@pytest.fixture
def db(tmp_path):
    database = Database(tmp_path / "tasks.db")
    stored = [set_hashes({"text": t, "label": "A"}) for t in ("one", "two")]
    database.add_dataset("done")
    database.add_examples(stored, datasets=["done"])
    return database


def make_stream():
    return [set_hashes({"text": t, "label": label}) for t, label in (("one", "A"), ("one", "B"), ("three", "A"))]


def test_filter_datasets_excludes_by_task_and_by_input(db):
    by_task = filter_datasets(make_stream(), db, ["done"])
    assert [(t["text"], t["label"]) for t in by_task] == [("one", "B"), ("three", "A")]
    by_input = filter_datasets(make_stream(), db, ["done", "unknown"], exclude_by="input")
    assert [t["text"] for t in by_input] == ["three"]


def test_filter_datasets_fetches_hashes_at_the_call(db):
    stream = filter_datasets(make_stream(), db, ["done"])
    db.add_examples([set_hashes({"text": "three", "label": "A"})], datasets=["done"])
    assert len(list(stream)) == 2


class FakeDB:
    def __init__(self, truth=True):
        self.truth = truth
        self.calls = []

    def __bool__(self):
        return self.truth

    def reconnect(self):
        self.calls.append("reconnect")

    def get_task_hashes(self, *names):
        self.calls.append(("task", names))
        return [1]

    def get_input_hashes(self, *names):
        self.calls.append(("input", names))
        return [2]


@pytest.mark.parametrize("db, names, exclude_by", [(None, ["a"], "task"), (FakeDB(), [], "task"), (FakeDB(False), ["a"], "task"), (FakeDB(), ["a"], "other")])
def test_filter_datasets_returns_the_stream_itself_when_nothing_to_do(db, names, exclude_by):
    stream = iter([])
    assert filter_datasets(stream, db, names, exclude_by) is stream
    if db is not None:
        assert db.calls == ["reconnect"]


def test_fetch_exclude_hashes():
    db = FakeDB()
    assert fetch_exclude_hashes(db, ["a", "b"]) == [1]
    assert fetch_exclude_hashes(db, ("a",), exclude_by="input") == [2]
    assert db.calls == [("task", ("a", "b")), ("input", ("a",))]  # never reconnects
    assert fetch_exclude_hashes(None, ["a"]) == [] and fetch_exclude_hashes(db, []) + [5] == [5]


@pytest.mark.parametrize("mode", ["other", None, "TASK"])
def test_fetch_exclude_hashes_rejects_bad_modes_before_looking_at_db(mode):
    with pytest.raises(ValueError) as info:
        fetch_exclude_hashes(None, [], mode)
    assert str(info.value) == "Argument `exclude_by` must be one of 'task' or 'input'"


# bad input ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: list(filter_empty(None, "text")), TypeError),
        (lambda: list(filter_empty([["text"]], "text")), TypeError),
        (lambda: list(filter_empty([5], "text")), TypeError),
        (lambda: list(filter_duplicates([["a"]])), TypeError),
        (lambda: list(filter_duplicates(5)), TypeError),
        (lambda: list(filter_duplicates([{TA: [1]}])), TypeError),  # unhashable hash value
        (lambda: list(filter_duplicates([task(1, 1)], warn_threshold="x")), TypeError),
        (lambda: list(filter_tasks([["x"]], [1])), AttributeError),
        (lambda: list(filter_tasks([task(1, 1)], 5)), TypeError),
        (lambda: list(filter_inputs(None, [])), TypeError),
        (lambda: filter_datasets([], FakeDB(), 5), TypeError),
        (lambda: fetch_exclude_hashes(FakeDB(), 5), TypeError),
        (lambda: fetch_exclude_hashes(FakeDB(), ["a"], ["task"]), ValueError),
    ],
)
def test_wrong_types_raise_python_exceptions(call, exc):
    with pytest.raises(exc):
        call()
