import json
import os
import queue
import random
import subprocess
import sys
import threading
import timeit
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest
from cachetools import FIFOCache

from tessary.components import feeds
from tessary.components.db import Database
from tessary.components.loaders import get_stream
from tessary.components.feeds import Feed, Session
from tessary.components.stream import Stream
from tessary.components.validate import Validator
from tessary.errors import MaxSessionsExceededException, NoSessionFeedOverlapException
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR, VIEW_ID_ATTR, set_hashes

TH = TASK_HASH_ATTR


def make_tasks(n, prefix="t"):
    return [{"text": f"{prefix}{i}"} for i in range(n)]


def hashed(tasks):
    return [set_hashes(dict(task)) for task in tasks]


def texts(tasks):
    return [task["text"] for task in tasks]


def hashes(tasks):
    return [task[TH] for task in tasks]


def open_texts(session):
    return texts(session._open_tasks.values())


def queued_texts(session):
    return texts(session._tasks.queue)


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(feeds, "timer", fake)
    return fake


@pytest.fixture
def db():
    database = Database(":memory:")
    yield database
    database.close()


@pytest.fixture
def make_feed(db):
    def make(tasks, **kwargs):
        kwargs.setdefault("db", db)
        kwargs.setdefault("total_annotated_by_session", Counter())
        return Feed(tasks, **kwargs)

    return make


@pytest.fixture
def logged(monkeypatch):
    lines = []
    monkeypatch.setattr(feeds, "log", lambda message, details=None: lines.append((message, details)))
    return lines


def spy_extendleft(stream):
    calls = []
    original = stream.extendleft

    def extendleft(tasks):
        calls.append(list(tasks))
        return original(tasks)

    stream.extendleft = extendleft
    return calls


def answer(feed, tasks, session_id):
    feed.receive_answers([dict(task, answer="accept") for task in tasks], session_id)


def browser(value):
    """What a browser hands back of JSON it was sent: numbers read as doubles,
    integral ones written back as integers."""
    as_read = json.loads(json.dumps(value), parse_int=float)
    return json.loads(json.dumps(as_read), parse_float=lambda text: int(float(text)))


# Module surface --------------------------------------------------------------

MODULE_NAMES = [
    "itertools", "FIFOCache", "Counter", "Queue", "timer", "Any", "Dict", "Iterable", "List", "Optional",
    "Set", "Tuple", "MaxSessionsExceededException", "NoSessionFeedOverlapException", "StreamType", "TaskType",
    "INPUT_HASH_ATTR", "TASK_HASH_ATTR", "VIEW_ID_ATTR", "log", "set_hashes", "Database", "get_db",
    "fetch_exclude_hashes", "filter_datasets", "Stream", "Validator", "Session", "Feed",
]

SESSION_SIGNATURES = {
    "__init__": "Session.__init__(self, stream: Stream, batch_size: int)",
    "stream": "Session.stream(self) -> Stream",
    "timestamp": "Session.timestamp(self) -> float",
    "has_open_tasks": "Session.has_open_tasks(self) -> bool",
    "get_open_tasks": "Session.get_open_tasks(self) -> List[TaskType]",
    "has_tasks": "Session.has_tasks(self, n: int = 1) -> bool",
    "get_task": "Session.get_task(self) -> TaskType",
    "add_task": "Session.add_task(self, task: TaskType) -> None",
    "answer_task": "Session.answer_task(self, task_hash: str) -> Optional[TaskType]",
}

FEED_SIGNATURES = {
    "__init__": "Feed.__init__(self, stream: StreamType, validator: Optional[Validator] = None, max_sessions: int = 10, "
    "batch_size: int = 10, db: Optional[Database] = None, view_id: Optional[str] = None, dataset: Optional[str] = None, "
    "overlap: float = 0.0, auto_count_stream: bool = False, exclude_by: str = 'task', "
    "exclude: Optional[List[str]] = [], timeout_seconds: int = 3600, target_total_annotated: Optional[int] = None, "
    "total_annotated: Optional[int] = 0, total_annotated_by_session: Optional[Counter] = Counter())",
    "_init_stream": "Feed._init_stream(self, data: StreamType, overlap: bool, auto_count_stream: bool)",
    "stream": "Feed.stream(self) -> Stream",
    "batch_size": "Feed.batch_size(self) -> int",
    "session_ids": "Feed.session_ids(self) -> Tuple[str]",
    "progress": "Feed.progress(self) -> Optional[float]",
    "target_annotated": "Feed.target_annotated(self) -> Optional[int]",
    "total_annotated": "Feed.total_annotated(self) -> int",
    "total_annotated_by_session": "Feed.total_annotated_by_session(self) -> Counter",
    "session_annotated": "Feed.session_annotated(self) -> int",
    "session_annotated_by_session": "Feed.session_annotated_by_session(self) -> Counter",
    "get_progress": "Feed.get_progress(self, session_id: Optional[Iterable[str]] = None) -> Optional[float]",
    "add_session": "Feed.add_session(self, session_id: str)",
    "_copy_stream": "Feed._copy_stream(self)",
    "get_session": "Feed.get_session(self, session_id: Optional[str] = None, create: bool = False)",
    "end_session": "Feed.end_session(self, session_id: str) -> Optional[bool]",
    "set_session_aliases": "Feed.set_session_aliases(self, session_id: str, related_sessions: Set[str]) -> None",
    "_enqueue_tasks": "Feed._enqueue_tasks(self, session_id: Optional[str] = None, batch_size: Optional[int] = None, "
    "exclude_attr: Optional[str] = None, exclude_hashes: Optional[Set[int]] = {}) -> None",
    "get_batch": "Feed.get_batch(self, session_id: Optional[str] = None, exclude_hashes: Optional[List[int]] = None) "
    "-> List[TaskType]",
    "receive_answers": "Feed.receive_answers(self, answers: List[Dict[str, Any]], session_id: Optional[str] = None) "
    "-> None",
    "_requeue_expired_open_tasks": "Feed._requeue_expired_open_tasks(self, session_id: Optional[str] = None)",
    "_queue_open_tasks_from_other_sessions": "Feed._queue_open_tasks_from_other_sessions(self, session_id: str) -> None",
}


def members(cls):
    return [name for name in vars(cls) if name == "__init__" or not name.startswith("__")]


def test_module_binds_its_names_in_order():
    assert [name for name in vars(feeds) if not name.startswith("__")] == MODULE_NAMES
    assert feeds.timer is timeit.default_timer
    assert feeds.FIFOCache is FIFOCache and feeds.Queue is queue.Queue and feeds.Counter is Counter
    assert Session.__bases__ == (object,) and Feed.__bases__ == (object,)


@pytest.mark.parametrize("cls,signatures", [(Session, SESSION_SIGNATURES), (Feed, FEED_SIGNATURES)])
def test_members_in_order_with_signature_docstrings(cls, signatures):
    assert members(cls) == list(signatures)
    for name, signature in signatures.items():
        member = vars(cls)[name]
        doc = member.__doc__
        assert doc.split("\n")[0] == signature, name


def test_docstrings_are_verbatim():
    assert Session.__doc__.startswith(
        "Representation of a Tessary Annotator Session with a queue of tasks to pull from\n"
        "    as well as temporary storage opened, but unanswered tasks.\n\n    Components\n"
    )
    assert Session.__doc__.endswith("(max about Feed batch_size * 2)\n    ")
    assert len(Session.__doc__.split("\n")) == 12
    assert Feed.__doc__ == (
        "A Feed manages a stream of examples and handles sending batches\n"
        "    of questions to annotator sessions as well as tracking answers and\n    progress."
    )
    assert Session.timestamp.__doc__ == (
        "Session.timestamp(self) -> float\nTimestamp for when this session was last accessed.\n"
        "        Used to re-queue any tasks that have been open past the\n        Feed timeout setting\n"
        "        RETURNS (float): Time in seconds returned by timeit.default_timer\n        "
    )
    assert Session.get_task.__doc__ == SESSION_SIGNATURES["get_task"]
    assert Feed.__init__.__doc__ == FEED_SIGNATURES["__init__"]
    assert Feed.progress.__doc__.endswith("Returns None if unable to calculate lenght of stream")
    assert Feed.end_session.__doc__ == (
        FEED_SIGNATURES["end_session"] + "\nEnd a session, and optionally return a bool\n"
        "        that indicates if any resources were freed."
    )
    assert Feed.get_batch.__doc__.split("\n")[1:] == [
        "Return a batch_size list of questions specific to the given session_id.",
        "        Accepts an optional list of integer Task Hash IDs to exclude from consideration",
        "        for sending to the requesting client.",
        "",
        "        session_id (Optional[str]): Id of the session to add the task to",
        "        exclude_hashes (Optional[List[int]]): List of hashes to exclude from queued tasks",
        "        RETURNS (List[TaskType]): Batch of tasks to send for annotation",
        "        ",
    ]
    assert '1. Session "a" opens a batch' in Feed._queue_open_tasks_from_other_sessions.__doc__
    assert Feed.get_batch.__annotations__["return"] == feeds.List[feeds.TaskType]


@pytest.mark.parametrize(
    "cls,name",
    [(Session, "stream"), (Session, "timestamp")]
    + [(Feed, name) for name in ["stream", "batch_size", "session_ids", "progress", "target_annotated",
                                 "total_annotated", "total_annotated_by_session", "session_annotated",
                                 "session_annotated_by_session"]],
)
def test_properties_are_read_only(make_feed, cls, name):
    obj = make_feed([]) if cls is Feed else Session(Stream([]), 2)
    with pytest.raises(AttributeError):
        setattr(obj, name, 1)
    with pytest.raises(AttributeError):
        delattr(obj, name)


def test_shared_defaults_are_one_object_per_process(db):
    first, second = Feed([], db=db), Feed([], db=db)
    assert first._exclude is second._exclude == []
    assert first._total_annotated_by_session is second._total_annotated_by_session
    first.receive_answers([{TH: 1}], "shared-default-check")
    assert second.total_annotated_by_session["shared-default-check"] >= 1
    assert Feed([], db=db, total_annotated_by_session=None)._total_annotated_by_session == Counter()


def test_import_logs_nothing_and_needs_every_row():
    code = (
        "import logging, sys\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)\n"
        "import tessary.components.feeds\n"
        "print('imported')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "imported\n"
    code = "import sys\nsys.modules['tessary.components.validate'] = None\nimport tessary.components.feeds\n"
    failed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert failed.returncode != 0 and "ImportError" in failed.stderr


# Session ----------------------------------------------------------------------

def test_new_session(clock):
    stream = Stream([])
    session = Session(stream, 3)
    assert session.stream is stream
    assert isinstance(session._tasks, queue.Queue) and isinstance(session._open_tasks, FIFOCache)
    assert (session.has_open_tasks(), session.has_tasks(), session.has_tasks(0)) == (False, False, True)
    clock.now += 2
    assert session.get_open_tasks() == [] and session.timestamp == clock.now
    assert session.answer_task(123) is None


def test_task_goes_queued_open_answered(clock):
    a, b, c = hashed(make_tasks(3))
    session = Session(Stream([]), 3)
    stamp = session.timestamp
    for task in (a, b, c):
        session.add_task(task)
    clock.now += 1
    assert session.has_tasks(3) and not session.has_tasks(4) and not session.has_open_tasks()
    assert session.answer_task(a[TH]) is None  # queued tasks cannot be closed
    assert session.timestamp == stamp
    assert session.get_task() is a and session.timestamp == clock.now
    open_tasks = session.get_open_tasks()
    assert len(open_tasks) == 1 and open_tasks[0] is a
    assert session.answer_task(a[TH]) is a and session.answer_task(a[TH]) is None
    assert not session.has_open_tasks()
    assert [session.get_task(), session.get_task()] == [b, c] and not session.has_tasks()


def test_same_task_hash_is_one_open_entry():
    first, second = {"text": "x", TH: 5}, {"text": "y", TH: 5}
    session = Session(Stream([]), 2)
    session.add_task(first)
    session.add_task(second)
    session.get_task(), session.get_task()
    assert session.get_open_tasks() == [second]
    assert session.answer_task(5) is second and session.answer_task(5) is None


def test_task_without_hash_raises_and_is_gone():
    session = Session(Stream([]), 2)
    session.add_task({"text": "x"})
    with pytest.raises(KeyError):
        session.get_task()
    assert not session.has_tasks() and not session.has_open_tasks()


def test_taking_from_an_empty_queue_never_blocks():
    session = Session(Stream([]), 2)
    outcome = []

    def take():
        try:
            session.get_task()
        except queue.Empty:
            outcome.append("empty")

    worker = threading.Thread(target=take, daemon=True)
    worker.start()
    worker.join(5)
    assert outcome == ["empty"]


@pytest.mark.parametrize("stream,batch_size", [(Stream([{"text": "later"}]), 2), (None, 1)])
def test_open_buffer_holds_two_batches_and_keeps_what_it_pushes_out(stream, batch_size):
    tasks = hashed(make_tasks(5))
    room = 2 * batch_size
    session = Session(stream, batch_size)
    for task in tasks:
        session.add_task(task)
    for _ in tasks:
        session.get_task()
    assert session._open_tasks.maxsize == room
    # What a full buffer pushes out stays with the session, queued again.
    assert open_texts(session) == texts(tasks[-room:]) and queued_texts(session) == texts(tasks[:-room])
    assert session.answer_task(tasks[0][TH]) is None
    assert session.get_task() is tasks[0]
    assert open_texts(session) == texts(tasks[-room + 1:] + tasks[:1])
    assert len(open_texts(session) + queued_texts(session)) == 5
    if stream is not None:
        assert texts(stream) == ["later"]


# Construction, counters, progress ---------------------------------------------

def test_construction_logs_its_parameters_first(make_feed, logged):
    feed = make_feed(make_tasks(2))
    message, details = logged[0]
    assert message == "FEED: Initializing from controller"
    assert list(details) == sorted([
        "self", "stream", "validator", "max_sessions", "batch_size", "db", "view_id", "dataset", "overlap",
        "auto_count_stream", "exclude_by", "exclude", "timeout_seconds", "target_total_annotated",
        "total_annotated", "total_annotated_by_session"])
    assert details["self"] is feed and details["exclude"] == []
    assert feed.session_ids == () and feed.batch_size == 10 and feed._original_data is None


def test_stream_totals_and_copies(make_feed):
    tasks = make_tasks(5)
    feed = make_feed(tasks, overlap=True)
    assert feed.stream.total == 5 and feed._original_data is not None
    first, second = feed._copy_stream(), feed._copy_stream()
    assert texts([next(first), next(first)]) == ["t0", "t1"]
    assert texts(second) == texts(tasks) and texts(first) == ["t2", "t3", "t4"]
    assert make_feed(iter(make_tasks(5)), overlap=True).stream.total is None
    plain = make_feed(make_tasks(5))
    assert plain.stream.total is None and plain._original_data is None
    with pytest.raises(TypeError):
        plain._copy_stream()


def test_session_ids_in_order_of_adding(make_feed):
    feed = make_feed([])
    feed.add_session("b")
    feed.add_session("a")
    assert feed.session_ids == ("b", "a")


@pytest.mark.parametrize("exclude_by,attr", [("task", TASK_HASH_ATTR), ("input", INPUT_HASH_ATTR),
                                             ("other", INPUT_HASH_ATTR)])
def test_exclude_attr(make_feed, exclude_by, attr):
    assert make_feed([], exclude_by=exclude_by)._exclude_attr == attr


def test_feed_without_db_filters_with_the_database_of_get_db(db, monkeypatch):
    tasks = hashed(make_tasks(4))
    db.add_examples(tasks[:2], ["done"])
    calls = []
    monkeypatch.setattr(feeds, "get_db", lambda: calls.append(1) or db)
    feed = Feed(tasks, exclude=["done"], batch_size=4, total_annotated_by_session=Counter())
    assert feed._db is db and calls == [1]
    assert texts(feed.get_batch("a")) == ["t2", "t3"]

    class Falsy:
        def __bool__(self):
            return False

    falsy = Falsy()
    assert Feed([], db=falsy, exclude=["done"])._db is falsy and calls == [1]


@pytest.mark.parametrize(
    "target,done,expected",
    [(8, 1, 0.12), (8, 3, 0.38), (3, 2, 0.67), (10, 15, 1.0), (10, 0, 0.0), (0, 5, None), (None, 5, None)],
)
def test_progress(make_feed, target, done, expected):
    feed = make_feed(make_tasks(2), target_total_annotated=target, total_annotated=done)
    assert feed.get_progress() == expected and feed.progress == expected
    assert feed.get_progress("anyone") == expected


def test_progress_target_precedence(make_feed):
    feed = make_feed(make_tasks(100), auto_count_stream=True)
    assert feed.stream.total == 100 and feed.get_progress() == 0.0
    feed = make_feed(make_tasks(100), auto_count_stream=True, target_total_annotated=5, total_annotated=1)
    assert feed.get_progress() == 0.2
    feed._progress_total = 20
    assert feed.get_progress() == 0.05
    feed._progress_total = 0
    assert feed.get_progress() == 0.2
    assert make_feed(make_tasks(100), auto_count_stream=True, target_total_annotated=0).progress is None


def test_progress_with_overlap_is_per_session(make_feed):
    feed = make_feed(make_tasks(4), overlap=True, target_total_annotated=4,
                     total_annotated_by_session=Counter({"x": 3}))
    assert feed.get_progress("x") == 0.75 and feed.get_progress("y") == 0.0
    assert feed.get_progress() is None and feed.progress is None


# Session registry --------------------------------------------------------------

def test_session_limit(make_feed):
    feed = make_feed(make_tasks(5), max_sessions=2)
    feed.add_session("a")
    feed.add_session("b")
    with pytest.raises(MaxSessionsExceededException) as caught:
        feed.add_session("c")
    assert (caught.value.session_id, caught.value.max_sessions) == ("c", 2)
    assert feed.session_ids == ("a", "b") and "c" not in feed._session_history_excludes
    with pytest.raises(MaxSessionsExceededException):
        feed.add_session("a")  # the limit holds for a registered id too
    assert feed.end_session("a") is True
    feed.add_session("c")
    assert feed.session_ids == ("b", "c")


def test_eleventh_session_is_refused_with_its_message(make_feed):
    feed = make_feed(make_tasks(30))
    for i in range(10):
        feed.get_batch(f"s{i}")
    with pytest.raises(MaxSessionsExceededException) as caught:
        feed.get_batch("s10")
    assert caught.value.message == (
        "The running recipe is configured for a maximum of 10 sessions. Session s10 would be session 11. "
        "You can increase the max number of sessions by setting the 'max_sessions' property in your configuration"
    )


def test_no_named_sessions_allowed(make_feed):
    feed = make_feed(make_tasks(3), max_sessions=0, batch_size=2)
    with pytest.raises(MaxSessionsExceededException):
        feed.get_batch("a")
    assert texts(feed.get_batch()) == ["t0", "t1"]


def test_get_session(make_feed):
    feed = make_feed(make_tasks(3))
    default = feed._default_session
    assert feed.get_session() is default and feed.get_session(None, True) is default
    assert feed.get_session("a") is default and feed.session_ids == ()
    created = feed.get_session("a", create=True)
    assert created is not default and feed.get_session("a", create=True) is created
    assert feed.get_session("a") is created and feed.get_session("") is default
    overlapping = make_feed(make_tasks(3), overlap=1.0)
    with pytest.raises(NoSessionFeedOverlapException) as caught:
        overlapping.get_session()
    assert caught.value.feed_overlap == 1.0 and overlapping.session_ids == ()


def test_session_streams(make_feed):
    tasks = make_tasks(3)
    shared = make_feed(tasks)
    assert shared.get_session("a", True).stream is shared.get_session("b", True).stream is shared.stream
    own = make_feed(tasks, overlap=True)
    a, b = own.get_session("a", True), own.get_session("b", True)
    assert a.stream is not b.stream and a.stream is not own.stream
    assert texts(a.stream) == texts(tasks) == texts(b.stream)


def test_end_session(make_feed, logged):
    feed = make_feed(make_tasks(3))
    feed.add_session("a")
    assert feed.end_session("a") is True and feed.end_session("a") is False
    assert [line for line in logged if line[0].startswith("FEED: Ending")] == [
        ("FEED: Ending session a", None), ("FEED: Ending session a", None)]


def test_adding_again_fetches_history_again(make_feed, db):
    tasks = make_tasks(4)
    feed = make_feed(tasks, batch_size=2)
    feed.get_batch("a")
    assert feed._session_history_excludes["a"] == []
    db.add_examples(tasks[:1], ["a"])
    feed.end_session("a")
    feed.get_batch("a")
    assert feed._session_history_excludes["a"] == [set_hashes(dict(tasks[0]))[TH]]


def test_session_ids_reach_the_database_as_data(make_feed, db):
    tasks = make_tasks(3)
    name = "x'); DROP TABLE example; --"
    db.add_examples(tasks[:1], [name])
    feed = make_feed(tasks, batch_size=3)
    assert texts(feed.get_batch(name)) == ["t1", "t2"]
    assert db.datasets == [name] and db.count_dataset(name) == 1


def test_alias_datasets(make_feed, db, monkeypatch):
    asked = []
    original = feeds.fetch_exclude_hashes
    monkeypatch.setattr(feeds, "fetch_exclude_hashes", lambda d, names, by: asked.append(list(names)) or original(d, names, by))
    feed = make_feed([], exclude=["x", "own"], dataset="own")
    feed.set_session_aliases("a", {"r"})
    assert asked == [["x", "r"]] and feed._session_alias_excludes["a"] == []
    make_feed([]).set_session_aliases("b", set())
    assert asked[-1] == []


def test_falsy_database_gives_empty_histories(make_feed):
    class Falsy:
        def __bool__(self):
            return False

    feed = make_feed(make_tasks(2), db=Falsy(), exclude=["x"])
    feed.add_session("a")
    feed.set_session_aliases("a", ["b"])
    assert feed._session_history_excludes["a"] == [] and feed._session_alias_excludes["a"] == []


class FailingDatabase:
    def get_task_hashes(self, *names):
        raise RuntimeError("database is down")


@pytest.mark.parametrize("overlap", [False, True])
@pytest.mark.parametrize(
    "kwargs,error", [({"exclude_by": "bogus"}, ValueError), ({"db": FailingDatabase()}, RuntimeError)]
)
def test_failed_history_fetch_registers_nothing(make_feed, overlap, kwargs, error):
    feed = make_feed(make_tasks(3), overlap=overlap, **kwargs)
    kept = feed._original_data
    with pytest.raises(error):
        feed.get_batch("a")
    assert feed.session_ids == () and feed._session_history_excludes == {}
    assert feed._original_data is kept


def test_ending_or_replacing_a_session_gives_its_tasks_back(make_feed, clock):
    feed = make_feed(make_tasks(8), batch_size=3)
    first = feed.get_batch("a")  # t0 t1 t2 open
    answer(feed, first[2:], "a")
    feed.get_batch("a")  # reload: t0 t1 sent again, t3 new; t4 t5 stay queued
    session = feed._sessions["a"]
    assert open_texts(session) == ["t0", "t1", "t3"] and queued_texts(session) == ["t4", "t5"]
    assert feed.end_session("a") is True
    assert texts(feed.get_batch("b")) == ["t0", "t1", "t3"]
    assert texts(feed.get_batch("b", hashes(feed.get_batch("b")))) == ["t4", "t5", "t6"]
    # Adding an id that has a session replaces it; its tasks go back as well.
    feed.add_session("b")
    assert texts(feed.get_batch("c")) == ["t0", "t1", "t3"]


def test_with_overlap_a_replaced_session_starts_again(make_feed):
    feed = make_feed(make_tasks(4), overlap=True, batch_size=2)
    feed.get_batch("a")
    feed.end_session("a")
    assert texts(feed.get_batch("a")) == ["t0", "t1"]
    assert texts(feed.get_batch("b")) == ["t0", "t1"]


# Batches and answers ------------------------------------------------------------

def test_first_request_and_resend_on_reload(make_feed):
    feed = make_feed(make_tasks(10), batch_size=3)
    first = feed.get_batch("a")
    assert texts(first) == ["t0", "t1", "t2"]
    again = feed.get_batch("a")
    assert [x is y for x, y in zip(first, again)] == [True] * 3
    assert feed._sessions["a"].has_tasks() is False
    new = feed.get_batch("a", hashes(first))
    assert texts(new) == ["t3", "t4", "t5"]
    assert open_texts(feed._sessions["a"]) == ["t0", "t1", "t2", "t3", "t4", "t5"]
    assert feed._session_queued_by_session["a"] == 6


def test_default_session_without_overlap_and_refusal_with_overlap(make_feed, logged):
    feed = make_feed(make_tasks(3), batch_size=2)
    assert texts(feed.get_batch()) == ["t0", "t1"] and feed.session_ids == ()
    overlapping = make_feed(make_tasks(3), overlap=True)
    del logged[:]
    with pytest.raises(NoSessionFeedOverlapException):
        overlapping.get_batch()
    assert logged == [("FEED: Finding next batch of questions in stream", None)]


@pytest.mark.parametrize("overlap", [False, True])
def test_a_task_in_one_sessions_history_goes_to_the_others(make_feed, db, overlap):
    tasks = make_tasks(6)
    db.add_examples(tasks[:4], ["a"])
    feed = make_feed(tasks, batch_size=2, overlap=overlap)
    first = feed.get_batch("a")
    assert texts(first) == ["t4", "t5"]
    assert feed.get_batch("a", hashes(first)) == []
    # Without overlap t0 to t3 wait in the shared stream for the others.
    assert feed.get_session("a").stream.empty is overlap
    assert texts(feed.get_batch("b")) == ["t0", "t1"]


def test_pulled_tasks_are_hashed_and_stamped(make_feed):
    tasks = [{"text": "kept", INPUT_HASH_ATTR: 1, TH: 2, VIEW_ID_ATTR: "old"}, {"text": "new"}]
    batch = make_feed(tasks, view_id="ner").get_batch("a")
    assert (batch[0][INPUT_HASH_ATTR], batch[0][TH], batch[0][VIEW_ID_ATTR]) == (1, 2, "ner")
    assert TH in batch[1] and INPUT_HASH_ATTR in batch[1] and batch[1][VIEW_ID_ATTR] == "ner"
    assert make_feed([{"text": "x", VIEW_ID_ATTR: "old"}]).get_batch("a")[0][VIEW_ID_ATTR] is None


def test_enqueue_zero_means_a_full_batch(make_feed):
    feed = make_feed(make_tasks(10), batch_size=4)
    feed.add_session("a")
    feed._enqueue_tasks("a", 0)
    assert queued_texts(feed._sessions["a"]) == ["t0", "t1", "t2", "t3"]


def test_queued_task_the_client_holds_stays_open_and_is_replaced(make_feed):
    tasks = make_tasks(6)
    feed = make_feed(tasks, batch_size=2)
    held = set_hashes(dict(tasks[0]))[TH]
    batch = feed.get_batch("a", [held])
    assert texts(batch) == ["t1", "t2"]
    assert open_texts(feed._sessions["a"]) == ["t0", "t1", "t2"]
    assert texts(feed.get_batch("a", hashes(batch))) == ["t0", "t3"]


def test_validator_error_stops_the_request(make_feed):
    class Strict(Validator):
        def check(self, task):
            if task["text"] == "bad":
                raise ValueError("bad task")
            return True

    tasks = [{"text": "t0"}, {"text": "bad"}, {"text": "t2"}]
    feed = make_feed(tasks, validator=Strict(), batch_size=3)
    with pytest.raises(ValueError, match="bad task"):
        feed.get_batch("a")
    assert VIEW_ID_ATTR not in tasks[1] and queued_texts(feed._sessions["a"]) == ["t0"]
    assert texts(feed.get_batch("a")) == ["t0", "t2"]


def test_receive_answers_counts_every_answer(make_feed, logged):
    feed = make_feed(make_tasks(5), batch_size=3, total_annotated=10)
    batch = feed.get_batch("a")
    answers = [dict(batch[0], answer="accept"), dict(batch[1], answer="reject"), {TH: 999, "answer": "ignore"}]
    feed.receive_answers(answers, "a")
    assert (feed.total_annotated, feed.session_annotated) == (13, 3)
    assert feed.total_annotated_by_session["a"] == 3 and feed.session_annotated_by_session["a"] == 3
    assert open_texts(feed._sessions["a"]) == ["t2"]
    assert ("FEED: received answers for session a: 3", None) in logged
    feed.receive_answers([{TH: 1}], "nobody")
    assert feed.total_annotated_by_session["nobody"] == 1 and "nobody" not in feed.session_ids
    del logged[:]
    feed.receive_answers([], "a")
    assert logged == [("FEED: received answers for session a: 0", None)]
    assert feed.total_annotated == 14 and feed.session_annotated_by_session["a"] == 3


@pytest.mark.parametrize("bad", [{"text": "no hash"}, {TH: ["unhashable"]}, None, "text"])
def test_a_malformed_answer_changes_nothing(make_feed, bad):
    feed = make_feed(make_tasks(4), batch_size=2, total_annotated_by_session=Counter())
    batch = feed.get_batch("a")
    with pytest.raises((KeyError, TypeError)):
        feed.receive_answers([dict(batch[0]), bad], "a")
    assert feed.total_annotated == 0 and feed.session_annotated == 0
    assert feed.total_annotated_by_session == Counter() and feed.session_annotated_by_session == Counter()
    assert open_texts(feed._sessions["a"]) == ["t0", "t1"]


def test_no_batch_holds_a_task_twice_after_expiry(make_feed, clock):
    feed = make_feed(make_tasks(10), batch_size=3, timeout_seconds=60)
    first = feed.get_batch("a")
    answer(feed, first[:1], "a")
    clock.now += 61  # a's open t1 t2 go back to the front of the stream and are sent again
    batch = feed.get_batch("a")
    assert texts(batch) == ["t1", "t2", "t3"]
    assert queued_texts(feed._sessions["a"]) == []  # the copies are dropped, nothing more pulled
    assert texts(feed.get_batch("b")) == ["t4", "t5", "t6"]


def test_an_answer_closes_the_task_in_every_session(make_feed, clock):
    feed = make_feed(make_tasks(6), batch_size=2, timeout_seconds=60)
    first = feed.get_batch("a")
    clock.now += 61
    assert texts(feed.get_batch("b")) == ["t0", "t1"]  # a expired: b gets its tasks too
    answer(feed, first, "a")
    assert open_texts(feed._sessions["a"]) == [] and open_texts(feed._sessions["b"]) == []
    clock.now += 61
    calls = spy_extendleft(feed.stream)
    assert texts(feed.get_batch("c")) == ["t2", "t3"]
    assert all(call == [] for call in calls)
    # An answer posted under another id still closes the task where it is open.
    answer(feed, feed.get_batch("c", hashes(feed.get_batch("c"))), "nobody")
    assert open_texts(feed._sessions["c"]) == ["t2", "t3"]


def test_a_copy_of_an_answered_task_is_never_handed_out(make_feed, clock):
    feed = make_feed(make_tasks(6), batch_size=2, timeout_seconds=60)
    first = feed.get_batch("a")
    clock.now += 61
    feed._requeue_expired_open_tasks()  # t0 t1 are open in a and back in the stream
    feed.add_session("b")
    feed._enqueue_tasks("b", 1)  # b queues t0
    answer(feed, first, "a")
    assert texts(feed.get_batch("b")) == ["t2", "t3"]


def test_expiry_returns_queued_tasks_of_an_idle_session(make_feed, clock):
    feed = make_feed(make_tasks(10), batch_size=3, timeout_seconds=60)
    first = feed.get_batch("a")
    answer(feed, first[2:], "a")
    feed.get_batch("a")
    assert queued_texts(feed._sessions["a"]) == ["t4", "t5"]
    clock.now += 61
    got = feed.get_batch("b")
    assert texts(got) == ["t0", "t1", "t3"]
    assert texts(feed.get_batch("b", hashes(got))) == ["t4", "t5", "t6"]
    assert queued_texts(feed._sessions["a"]) == [] and open_texts(feed._sessions["a"]) == ["t0", "t1", "t3"]


def test_a_client_that_asks_ahead_keeps_what_it_holds(make_feed):
    feed = make_feed(make_tasks(40), batch_size=2)
    held = []
    for _ in range(6):  # a client that never answers and holds everything
        batch = feed.get_batch("a", hashes(held))
        held += batch
        assert len(batch) == 2 and len(feed._sessions["a"]._open_tasks) <= 4
    assert texts(held) == [f"t{i}" for i in range(12)]
    # What a's buffer pushed out stays with a: no other session gets it.
    session = feed._sessions["a"]
    assert sorted(open_texts(session) + queued_texts(session)) == sorted(texts(held))
    assert texts(feed.get_batch("b")) == ["t12", "t13"]
    # After a reload the client gets back what it holds, earliest open first.
    assert texts(feed.get_batch("a")) == ["t8", "t9"]
    # Once it answers, it gets new tasks and none it answered.
    answer(feed, held, "a")
    assert texts(feed.get_batch("a")) == ["t14", "t15"]
    assert queued_texts(session) == []


def test_an_answered_task_a_session_pushed_out_never_goes_out_again(make_feed):
    feed = make_feed(make_tasks(8), batch_size=1)  # room for two open tasks
    session = feed.get_session("a", create=True)
    feed._enqueue_tasks("a", 3)
    handed = [session.get_task() for _ in range(3)]
    assert queued_texts(session) == ["t0"]  # pushed out by t2
    answer(feed, handed, "a")
    assert texts(feed.get_batch("a")) == ["t3"]
    assert texts(feed.get_batch("b")) == ["t4"]


def test_history_applies_everywhere_and_aliases_only_with_overlap(make_feed, db, clock):
    tasks = make_tasks(6)
    db.add_examples([tasks[1]], ["b"])
    db.add_examples([tasks[3]], ["c"])
    # Stealing: a holds t0 and t1, the stream is dry; b may take only t0.
    feed = make_feed(tasks[:2], batch_size=2)
    feed.get_batch("a")
    assert texts(feed.get_batch("b")) == ["t0"]
    assert feed.get_batch("b", [tasks[0][TH]]) == []
    assert open_texts(feed._sessions["b"]) == ["t0"] and list(feed._queued_during_work_stealing.values()) == ["b"]
    # Expiry puts a's t0 and t1 back; b takes t0 and passes t1 (its history)
    # on; its alias c does not count without overlap, so b gets t3.
    feed = make_feed(tasks, batch_size=2, timeout_seconds=60)
    feed.get_batch("a")
    feed.set_session_aliases("b", ["c"])
    clock.now += 61
    first = feed.get_batch("b")
    assert texts(first) == ["t0", "t2"]
    assert texts(feed.get_batch("b", hashes(first))) == ["t3", "t4"]
    assert texts(feed.get_batch("c")) == ["t1", "t5"]
    # With overlap the alias counts, and an open task that becomes excluded
    # is closed and not sent again.
    feed = make_feed(tasks, batch_size=2, overlap=True)
    feed.set_session_aliases("b", ["c"])
    first = feed.get_batch("b")
    assert texts(first) == ["t0", "t2"]
    assert texts(feed.get_batch("b", hashes(first))) == ["t4", "t5"]
    db.add_examples([tasks[2]], ["c"])
    feed.set_session_aliases("b", ["c"])
    assert texts(feed.get_batch("b")) == ["t0", "t4"] and "t2" not in open_texts(feed._sessions["b"])


def test_history_task_pulled_by_the_top_up_is_not_left_open(make_feed, db):
    tasks = make_tasks(6)
    db.add_examples([tasks[2]], ["a"])
    feed = make_feed(tasks, batch_size=2)
    feed.add_session("a")
    feed._enqueue_tasks("a", 2)  # t0 t1 queued; t2 is next in the stream
    held = set_hashes(dict(tasks[0]))[TH]
    batch = feed.get_batch("a", [held])  # t0 is skipped; the one more pulled is t2
    assert texts(batch) == ["t1", "t3"]
    assert "t2" not in open_texts(feed._sessions["a"])
    assert "t2" not in texts(feed.get_batch("a"))


def test_work_stealing_through_get_batch(make_feed):
    feed = make_feed(make_tasks(3), batch_size=2)
    feed.get_batch("a")
    assert texts(feed.get_batch("b")) == ["t2", "t0"]  # t2 from the stream, t0 taken over
    # With its open tasks sent again filling the batch, b still takes one over.
    assert texts(feed.get_batch("b")) == ["t2", "t0"]
    assert queued_texts(feed._sessions["b"]) == ["t1"]


def test_an_expired_requester_gets_its_tasks_again(make_feed, clock):
    feed = make_feed(make_tasks(5), batch_size=2, timeout_seconds=60)
    first = feed.get_batch("a")
    clock.now += 61
    calls = spy_extendleft(feed.stream)
    assert feed.get_batch("a") == first
    assert [texts(call) for call in calls] == [["t0", "t1"]]


# Expiry and work stealing ------------------------------------------------------

def test_expiry_is_strictly_past_the_timeout(make_feed, clock):
    feed = make_feed(make_tasks(5), batch_size=2, timeout_seconds=10)
    feed.get_batch("a")
    calls = spy_extendleft(feed.stream)
    clock.now += 10
    feed._requeue_expired_open_tasks()
    assert calls == []
    clock.now += 0.5
    feed._requeue_expired_open_tasks()
    assert [texts(call) for call in calls] == [["t0", "t1"]]
    assert open_texts(feed._sessions["a"]) == ["t0", "t1"]
    assert feed._sessions["a"].timestamp == clock.now
    feed._requeue_expired_open_tasks()
    assert len(calls) == 1


def test_expiry_with_zero_timeout_and_without_open_tasks(make_feed, clock):
    feed = make_feed(make_tasks(5), batch_size=2, timeout_seconds=0)
    feed.add_session("empty")
    feed.get_batch("a")
    calls = spy_extendleft(feed.stream)
    clock.now += 0.1
    feed._requeue_expired_open_tasks()
    assert [texts(call) for call in calls] == [[], ["t0", "t1"]]
    assert feed._sessions["empty"].timestamp == clock.now
    with pytest.raises(KeyError):
        feed._requeue_expired_open_tasks("nobody")


def test_expiry_with_overlap_only_logs(make_feed, clock, logged):
    feed = make_feed(make_tasks(5), overlap=True, batch_size=2, timeout_seconds=0)
    feed.get_batch("a")
    clock.now += 100
    del logged[:]
    feed._requeue_expired_open_tasks()
    assert logged == [("FEED: re-adding open tasks to stream", None)]
    assert open_texts(feed._sessions["a"]) == ["t0", "t1"] and feed.stream.total == 5


def test_stealing_order_and_at_most_once(make_feed, clock, logged):
    feed = make_feed(make_tasks(4), batch_size=2)
    feed.get_batch("a")  # t0 t1
    clock.now += 1
    feed.get_batch("c")  # t2 t3, used more recently
    clock.now += 1
    stolen = []
    for _ in range(4):
        clock.now += 1
        batch = feed.get_batch("b", hashes(stolen))
        stolen += batch
    assert texts(stolen) == ["t0", "t2", "t1", "t3"]
    assert feed._queued_during_work_stealing == {task[TH]: "b" for task in stolen}
    assert ("FEED: adding tasks from other sessions to b queue.", None) in logged
    feed.end_session("b")
    feed._queue_open_tasks_from_other_sessions("d")
    assert not feed.get_session("d").has_tasks()


def test_default_session_may_take_over_named_work(make_feed):
    feed = make_feed(make_tasks(2), batch_size=2)
    feed.get_batch("a")
    assert texts(feed.get_batch()) == ["t0"]


def test_stealing_without_open_tasks_elsewhere_only_logs(make_feed, logged):
    feed = make_feed(make_tasks(1))
    feed.add_session("a")
    del logged[:]
    feed._queue_open_tasks_from_other_sessions("a")
    assert logged == [("FEED: adding tasks from other sessions to a queue.", None)]
    assert not feed._sessions["a"].has_tasks()


# Real clients: threads, browsers, any str, failing sources ---------------------

class SlowDatabase(Database):
    """A database whose history query takes a while without the interpreter
    lock, as a real one does."""

    def get_task_hashes(self, *names):
        threading.Event().wait(0.002)
        return super().get_task_hashes(*names)


def test_sessions_never_exceed_the_limit_under_threads():
    feed = Feed(make_tasks(100), db=SlowDatabase(":memory:"), max_sessions=20, batch_size=2,
                total_annotated_by_session=Counter())
    refused = []

    def request(session_id):
        try:
            feed.get_batch(session_id)
        except MaxSessionsExceededException as error:
            refused.append(error.session_id)

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(request, [f"s{i}" for i in range(30)]))
    assert len(feed.session_ids) == 20 and len(refused) == 10
    assert not set(refused) & set(feed.session_ids)


def test_a_thread_waiting_for_the_feed_lets_a_database_call_finish():
    # Run apart: were the waiting thread to hold the interpreter lock, no
    # thread of the process would run again.
    code = """if True:
        import threading
        from collections import Counter
        from tessary.components.db import Database
        from tessary.components.feeds import Feed

        class GatedDatabase(Database):
            entered, gate = threading.Event(), threading.Event()

            def get_task_hashes(self, *names):
                self.entered.set()
                self.gate.wait()
                return super().get_task_hashes(*names)

        db = GatedDatabase(":memory:")
        feed = Feed([{"text": str(i)} for i in range(10)], db=db, batch_size=2,
                    total_annotated_by_session=Counter())
        first = threading.Thread(target=feed.get_batch, args=("a",))
        second = threading.Thread(target=feed.get_batch, args=("b",))
        first.start()
        db.entered.wait()  # a holds the feed, inside the query
        second.start()  # b waits for the feed
        threading.Event().wait(0.2)
        db.gate.set()  # needs the interpreter lock
        first.join()
        second.join()
        print(feed.session_ids)
    """
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "('a', 'b')", done.stderr


def test_any_str_is_a_session_id(tmp_path, logged):
    name, other = "lone \ud800 surrogate", "\udcff"
    db = Database(tmp_path / "feed.db")
    feed = Feed(make_tasks(6), db=db, batch_size=2, total_annotated_by_session=Counter())
    batch = feed.get_batch(name)
    assert texts(batch) == ["t0", "t1"]
    assert ("FEED: batch of questions requested for session " + name + ": 2", None) in logged
    answer(feed, batch, name)
    db.add_examples(batch, [name])
    assert feed.total_annotated_by_session[name] == 2
    feed.set_session_aliases(name, [other])
    assert feed.end_session(name) is True
    assert ("FEED: Ending session " + name, None) in logged
    assert texts(feed.get_batch(name)) == ["t2", "t3"]
    assert feed._session_history_excludes[name] == hashes(batch) and db.datasets == [name]
    with pytest.raises(MaxSessionsExceededException) as caught:
        Feed([], db=db, max_sessions=0).add_session(other)
    assert other in caught.value.message
    db.close()


class OnlyIterable:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("given", [list, tuple, set, iter, lambda h: (x for x in h),
                                   lambda h: dict.fromkeys(h).keys(), OnlyIterable])
def test_client_hashes_may_be_any_iterable(make_feed, given):
    feed = make_feed(make_tasks(8), batch_size=2)
    first = feed.get_batch("a")
    second = feed.get_batch("a", given(hashes(first)))
    assert texts(second) == ["t2", "t3"]
    assert texts(feed.get_batch("a", given(hashes(first + second)))) == ["t4", "t5"]


@pytest.mark.parametrize("batch_size,first", [(2.5, 3), (0.5, 1), (float("nan"), 0), (True, 1),
                                              (Fraction(3, 2), 2), (Decimal("2"), 2), (numpy.int64(3), 3)])
def test_a_batch_size_counts_as_the_host_compares(make_feed, batch_size, first):
    feed = make_feed(make_tasks(20), batch_size=batch_size)
    batch = feed.get_batch("a")
    assert texts(batch) == [f"t{i}" for i in range(first)]
    second = feed.get_batch("a", hashes(batch))
    assert texts(second) == [f"t{i}" for i in range(first, 2 * first)]
    session = feed._sessions["a"]
    assert sorted(open_texts(session) + queued_texts(session)) == sorted(texts(batch + second))


def test_a_float_batch_size_keeps_what_the_buffer_pushes_out(make_feed):
    feed = make_feed(make_tasks(10), batch_size=2.5)  # room for 5.0 open tasks
    first = feed.get_batch("a")
    feed.get_batch("a", hashes(first))
    session = feed._sessions["a"]
    assert open_texts(session) == ["t1", "t2", "t3", "t4", "t5"] and queued_texts(session) == ["t0"]


def test_answers_that_went_through_a_browser_close_their_tasks(make_feed):
    feed = make_feed(make_tasks(9), batch_size=3)
    batch = feed.get_batch("a")
    assert browser(batch) == batch
    second = feed.get_batch("a", browser(hashes(batch)))
    assert texts(second) == ["t3", "t4", "t5"]
    feed.receive_answers(browser(batch + second), "a")
    assert open_texts(feed._sessions["a"]) == [] and feed.total_annotated == 6
    assert texts(feed.get_batch("a")) == ["t6", "t7", "t8"]


@pytest.mark.parametrize("bad,error", [(b'{"text": oops}\n', SystemExit), (b'{"text": "\xff"}\n', UnicodeDecodeError)])
def test_a_source_that_fails_midway_does_not_look_finished(tmp_path, db, capsys, bad, error):
    path = tmp_path / "tasks.jsonl"
    path.write_bytes(b'{"text": "t0"}\n{"text": "t1"}\n' + bad + b'{"text": "t3"}\n')
    feed = Feed(get_stream(str(path)), db=db, batch_size=2, total_annotated_by_session=Counter())
    with ThreadPoolExecutor(2) as pool:  # as a web server runs the requests
        try:
            first = pool.submit(feed.get_batch, "a").result()
        except error:
            first = None  # the file was read in one piece: the first request met the bad line
        for session_id in ["b", "c", "b"]:
            with pytest.raises(error):
                pool.submit(feed.get_batch, session_id).result()
    assert feed.stream.empty is False
    if first is not None:
        assert texts(first) == ["t0", "t1"]
        assert texts(feed.get_batch("a")) == ["t0", "t1"]  # a request that needs no task


def failing_source(n_good):
    yield from make_tasks(n_good)
    raise ValueError("bad line")


def test_a_failing_source_takes_nothing_a_session_holds(make_feed, db):
    feed = make_feed(failing_source(6), batch_size=2)
    held = []
    for _ in range(3):  # a client that asks ahead: a's buffer pushes out t0 and t1
        held += feed.get_batch("a", hashes(held))
    with pytest.raises(ValueError):
        feed.get_batch("a", hashes(held))
    session = feed._sessions["a"]
    assert sorted(open_texts(session) + queued_texts(session)) == sorted(texts(held))
    assert texts(feed.get_batch("a")) == ["t2", "t3"]  # after a reload: no task needed
    # A task a session must not see is passed on even when the source fails.
    db.add_examples([{"text": "t1"}], ["c"])
    feed = make_feed(failing_source(2), batch_size=4)
    for session_id in ["c", "d"]:
        with pytest.raises(ValueError):
            feed.get_batch(session_id)
    assert queued_texts(feed._sessions["c"]) == ["t0"] and queued_texts(feed._sessions["d"]) == ["t1"]


class FailingLookup:
    """A client's hashes whose `in` fails (a lookup behind it, say)."""

    def __contains__(self, task_hash):
        raise RuntimeError("lookup failed")


def test_a_task_taken_off_the_queue_stays_when_the_request_fails(make_feed):
    feed = make_feed(make_tasks(4), batch_size=2)
    with pytest.raises(RuntimeError):
        feed.get_batch("a", FailingLookup())
    session = feed._sessions["a"]
    assert open_texts(session) == [] and sorted(queued_texts(session)) == ["t0", "t1"]
    assert sorted(texts(feed.get_batch("a"))) == ["t0", "t1"]


# Bad input -----------------------------------------------------------------------

BAD_CALLS = {
    "stream that is not iterable": (lambda f: Feed(None, db=f._db), TypeError),
    "unhashable session id": (lambda f: f.get_batch(["a"]), TypeError),
    "client list that is a number": (lambda f: f.get_batch("a", 5), TypeError),
    "answers that are not a list": (lambda f: f.receive_answers(None, "a"), TypeError),
    "answers for a session id that cannot be hashed": (lambda f: f.receive_answers([{TH: 1}], {}), TypeError),
    "batch size that is a string": (lambda f: Session(Stream([]), "2"), TypeError),
    "feed batch size that is a string": (lambda f: Feed([{"text": "x"}], db=f._db, batch_size="3").get_batch("a"),
                                         TypeError),
    "progress target that is a string": (lambda f: Feed([], db=f._db, target_total_annotated="x").progress,
                                         TypeError),
    "aliases that are not iterable": (lambda f: f.set_session_aliases("a", 5), TypeError),
    "exclude_by that is not task or input": (lambda f: Feed([], db=f._db, exclude_by=None).add_session("a"),
                                             ValueError),
    "expiry of an unknown session": (lambda f: f._requeue_expired_open_tasks("nobody"), KeyError),
    "too many arguments": (lambda f: f.get_batch("a", None, None), TypeError),
    "unknown keyword": (lambda f: f.get_batch(session="a"), TypeError),
}


@pytest.mark.parametrize("case", list(BAD_CALLS))
def test_bad_input_raises(make_feed, case):
    call, error = BAD_CALLS[case]
    with pytest.raises(error):
        call(make_feed(make_tasks(3)))


# Soak ------------------------------------------------------------------------------

LONG = bool(os.environ.get("TESSARY_LONG"))


class Annotator:
    def __init__(self, name):
        self.name = name
        self.held = {}
        self.until = 0.0  # idle or away until then
        self.away = False


class Simulation:
    """Annotators who request, answer some, reload, idle past the timeout,
    leave and come back, as a controller would pass them to one feed."""

    timeout = 30

    def __init__(self, feed, db, tasks, names, seed, clock):
        self.feed, self.db, self.clock = feed, db, clock
        self.rng = random.Random(seed)
        self.annotators = [Annotator(name) for name in names]
        self.all_hashes = set(hashes(hashed(tasks)))
        self.answered = set()
        self.answered_by = {name: [] for name in names}
        self.posted = 0
        self.batches = 0

    def check_buffers(self):
        feed = self.feed
        for session in list(feed._sessions.values()) + [feed._default_session]:
            assert len(session._open_tasks) <= 2 * feed.batch_size

    def request(self, annotator):
        try:
            batch = self.feed.get_batch(annotator.name, list(annotator.held))
        except MaxSessionsExceededException:
            return
        self.batches += 1
        got = hashes(batch)
        assert len(set(got)) == len(got), "a batch holds a task twice"
        assert len(got) <= self.feed.batch_size
        assert not set(got) & annotator.held.keys(), "the client already holds it"
        self.check_handed_out(annotator, set(got))
        for task in batch:
            annotator.held[task[TH]] = task
        self.check_buffers()

    def check_handed_out(self, annotator, got):
        assert not got & self.answered, "a task was handed out after it was answered"

    def answer(self, annotator, count):
        picks = self.rng.sample(sorted(annotator.held), min(count, len(annotator.held)))
        if not picks:
            return
        answers = [dict(annotator.held.pop(task_hash), answer="accept") for task_hash in picks]
        self.feed.receive_answers(answers, annotator.name)
        self.posted += len(answers)
        self.answered.update(picks)
        self.answered_by[annotator.name] += picks
        self.db.add_examples(answers, [annotator.name])

    def step(self):
        self.clock.now += 1
        annotator = self.rng.choice(self.annotators)
        if self.clock.now < annotator.until:
            return
        annotator.away = False
        roll = self.rng.random()
        if roll < 0.45:
            self.request(annotator)
        elif roll < 0.8:
            self.answer(annotator, self.rng.randint(1, self.feed.batch_size))
        elif roll < 0.85:
            annotator.held.clear()  # the browser reloads
        elif roll < 0.93:
            annotator.until = self.clock.now + self.rng.randint(self.timeout // 2, 3 * self.timeout)
        else:
            if self.rng.random() < 0.5:
                self.answer(annotator, self.rng.randint(1, self.feed.batch_size))
            self.feed.end_session(annotator.name)
            annotator.held.clear()
            annotator.away = True
            annotator.until = self.clock.now + self.rng.randint(1, 3 * self.timeout)

    def finish(self, done, rounds):
        for _ in range(rounds):
            if done():
                return
            for annotator in self.annotators:
                annotator.until = 0
                self.answer(annotator, len(annotator.held))
                self.request(annotator)
        assert done(), "the feed stranded tasks"


def test_soak_without_overlap(db, clock):
    n_tasks, steps = (200_000, 400_000) if LONG else (20_000, 40_000)
    n_annotators, max_sessions = (130, 100) if LONG else (30, 20)
    tasks = make_tasks(n_tasks)
    names = [f"annotator{i}" for i in range(n_annotators)]
    feed = Feed(tasks, db=db, max_sessions=max_sessions, batch_size=10, timeout_seconds=Simulation.timeout,
                total_annotated_by_session=Counter())
    sim = Simulation(feed, db, tasks, names, seed=6, clock=clock)
    for _ in range(steps):
        sim.step()
    sim.finish(lambda: sim.answered == sim.all_hashes, rounds=n_tasks)
    assert feed.total_annotated == sim.posted == sum(feed.session_annotated_by_session.values())
    assert sim.posted >= n_tasks and sim.batches > 1000


class OverlapSimulation(Simulation):
    def __init__(self, *args, history, **kwargs):
        super().__init__(*args, **kwargs)
        self.history = history

    def check_handed_out(self, annotator, got):
        assert not got & set(self.answered_by[annotator.name]), "a task was handed out again after its answer"
        assert not got & self.history[annotator.name], "a task from the session's history was handed out"


def test_soak_with_overlap(db, clock):
    n_tasks, steps = (5_000, 100_000) if LONG else (500, 10_000)
    tasks = make_tasks(n_tasks)
    names = [f"annotator{i}" for i in range(6)]
    rng = random.Random(7)
    history = {}
    for name in names:
        seeded = rng.sample(tasks, n_tasks // 20)
        db.add_examples(seeded, [name])
        history[name] = set(hashes(hashed(seeded)))
    feed = Feed(tasks, db=db, overlap=True, max_sessions=6, batch_size=5, timeout_seconds=Simulation.timeout,
                total_annotated_by_session=Counter())
    sim = OverlapSimulation(feed, db, tasks, names, seed=8, clock=clock, history=history)
    for _ in range(steps):
        sim.step()

    def everyone_done():
        return all(set(sim.answered_by[name]) | history[name] == sim.all_hashes for name in names)

    sim.finish(everyone_done, rounds=n_tasks)
    for name in names:
        assert len(sim.answered_by[name]) == len(set(sim.answered_by[name])) == n_tasks - len(history[name])
    assert feed.total_annotated == sim.posted


# Threaded soak ----------------------------------------------------------------------

class SharedClock(Clock):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()

    def tick(self):
        with self.lock:
            self.now += 1
            return self.now


class Browser:
    """One annotator's browser: one request at a time, its hashes through JSON."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.held = {}
        self.until = 0.0
        self.posted = 0


class ThreadedSoak:
    """Browsers served by a pool of threads, as a web server runs them: each
    requests, answers, reloads, idles, leaves and comes back; answers go to
    the feed and to the browser's dataset in a SQLite file."""

    def __init__(self, feed, db, tasks, n_browsers, clock, idle):
        self.feed, self.db, self.clock, self.idle = feed, db, clock, idle
        self.browsers = [Browser(f"annotator {i}") for i in range(n_browsers)]
        self.all_hashes = set(hashes(hashed(tasks)))
        self.answered_at = {}  # task hash -> the moment its first answer was in
        self.moments = iter(range(10**9))  # next() is atomic
        self.records = threading.Lock()
        self.most_sessions = 0
        self.batches = 0

    def request(self, browser):
        start = next(self.moments)
        try:
            batch = browser_view = self.feed.get_batch(browser.name, browser_hashes(browser.held))
        except MaxSessionsExceededException:
            return
        batch = browser_view = browser_tasks(batch)
        got = hashes(batch)
        assert len(set(got)) == len(got) <= self.feed.batch_size, "a batch holds a task twice"
        assert not set(got) & browser.held.keys(), "the client already holds it"
        with self.records:
            late = [h for h in got if self.answered_at.get(h, start) < start]
            self.most_sessions = max(self.most_sessions, len(self.feed.session_ids))
            self.batches += 1
        assert not late, "a task was handed out after it was answered"
        browser.held.update((task[TH], task) for task in browser_view)

    def answer(self, browser, rng, count):
        picks = rng.sample(sorted(browser.held), min(count, len(browser.held)))
        if not picks:
            return
        answers = browser_tasks([dict(browser.held.pop(h), answer="accept") for h in picks])
        self.feed.receive_answers(answers, browser.name)
        self.db.add_examples(answers, [browser.name])
        done = next(self.moments)
        with self.records:
            for task_hash in picks:
                self.answered_at.setdefault(task_hash, done)
            browser.posted += len(picks)

    def step(self, rng):
        browser = rng.choice(self.browsers)
        if not browser.lock.acquire(blocking=False):
            return
        try:
            now = self.clock.tick()
            if now < browser.until:
                return
            roll = rng.random()
            if roll < 0.45:
                self.request(browser)
            elif roll < 0.8:
                self.answer(browser, rng, rng.randint(1, self.feed.batch_size))
            elif roll < 0.85:
                browser.held.clear()  # the page is reloaded
            elif roll < 0.93:
                browser.until = now + rng.randint(self.idle // 2, 3 * self.idle)
            else:
                if rng.random() < 0.5:
                    self.answer(browser, rng, rng.randint(1, self.feed.batch_size))
                self.feed.end_session(browser.name)
                browser.held.clear()
                browser.until = now + rng.randint(1, 3 * self.idle)
        finally:
            browser.lock.release()

    def run(self, n_threads, steps, seed):
        errors = []

        def work(index):
            rng = random.Random(seed * 1000 + index)
            try:
                for _ in range(steps // n_threads):
                    self.step(rng)
            except BaseException as error:  # noqa: B902 - every failure counts
                errors.append(error)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n_threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors, errors[:3]

    def finish(self, rng):
        for _ in range(len(self.all_hashes)):
            if set(self.answered_at) >= self.all_hashes:
                return
            for browser in self.browsers:
                browser.until = 0
                self.answer(browser, rng, len(browser.held))
                self.request(browser)
        assert set(self.answered_at) >= self.all_hashes, "the feed stranded tasks"

    @property
    def posted(self):
        return sum(browser.posted for browser in self.browsers)


def browser_hashes(held):
    return browser(list(held))


def browser_tasks(tasks):
    return browser(tasks)


@pytest.mark.parametrize("expiry", [True, False])
def test_threaded_soak(tmp_path, monkeypatch, expiry):
    n_tasks, steps, n_browsers, max_sessions = (100_000, 200_000, 60, 40) if LONG else (20_000, 40_000, 30, 20)
    clock = SharedClock()
    monkeypatch.setattr(feeds, "timer", clock)
    db = Database(tmp_path / "answers.db")
    tasks = make_tasks(n_tasks)
    idle = 30
    feed = Feed([dict(task) for task in tasks], db=db, max_sessions=max_sessions, batch_size=10,
                timeout_seconds=idle if expiry else 10**9, total_annotated_by_session=Counter())
    db._conn.execute("PRAGMA synchronous = OFF")  # a test's file need not survive a power cut
    soak = ThreadedSoak(feed, db, tasks, n_browsers, clock, idle)
    soak.run(n_threads=8, steps=steps, seed=11 if expiry else 12)
    soak.finish(random.Random(13))

    assert soak.most_sessions <= max_sessions and len(feed.session_ids) <= max_sessions
    assert feed.total_annotated == feed.session_annotated == soak.posted
    assert sum(feed.total_annotated_by_session.values()) == soak.posted
    assert all(feed.session_annotated_by_session[b.name] == b.posted for b in soak.browsers)
    assert soak.batches > 1000 and soak.posted >= n_tasks
    if not expiry:
        assert soak.posted <= 1.01 * n_tasks
    # The answers are in the file, and a feed started again over the hashed
    # tasks (as a loader gives them) excludes them all.
    names = [b.name for b in soak.browsers if db.count_dataset(b.name)]
    assert sum(db.count_dataset(name) for name in names) == soak.posted
    again = Feed(hashed(tasks), db=db, exclude=names, total_annotated_by_session=Counter())
    assert again.get_batch("anyone") == []
    db.close()
