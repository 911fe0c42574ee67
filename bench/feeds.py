"""Feed benchmarks.

(a) get_batch for a session whose dataset holds many answered hashes: the time
    per request with 100k history hashes against the time with 1k.
(b) 1M tasks through get_batch/receive_answers with 100 sessions: the C++ feed
    against a plain-Python feed doing the same queue, buffer, locking and
    counting work on the same host objects (Stream, Queue, FIFOCache, Counter,
    RLock, set_hashes).
(c) the same with the 100 sessions served by 8 threads, as a web server's
    pool calls the feed.

TESSARY_BENCH_TASKS overrides the number of tasks of (b) and (c).
"""
import os
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from queue import Queue
from timeit import default_timer as timer

from cachetools import FIFOCache

from tessary.components.db import Database
from tessary.components.feeds import Feed
from tessary.components.stream import Stream
from tessary.util import TASK_HASH_ATTR, VIEW_ID_ATTR, log, set_hashes


def tasks(n, prefix="task"):
    return ({"text": f"{prefix} {i}"} for i in range(n))


# (a) -----------------------------------------------------------------------

def history_bench(history_size, requests=3000, batch_size=10):
    db = Database(":memory:")
    db.add_examples(({"text": f"done {i}"} for i in range(history_size)), ["a"])
    feed = Feed(tasks(requests * batch_size + batch_size), db=db, batch_size=batch_size,
                total_annotated_by_session=Counter())
    feed.receive_answers(feed.get_batch("a"), "a")  # adds the session, fetches its history
    assert len(feed._session_history_excludes["a"]) == history_size
    spent = 0.0
    for _ in range(requests):
        start = time.perf_counter()
        batch = feed.get_batch("a")
        spent += time.perf_counter() - start
        feed.receive_answers(batch, "a")
    db.close()
    return spent / requests


# (b) the same feed in plain Python -----------------------------------------

class PySession:
    def __init__(self, stream, batch_size):
        self._stream = stream
        self._batch_size = batch_size
        self._timestamp = timer()
        self._tasks = Queue()
        self._open_tasks = FIFOCache(batch_size * 2)


class PyFeed:
    """The request and answer paths of Feed, step for step, in Python."""

    def __init__(self, stream, batch_size=10, timeout_seconds=3600):
        self._lock = threading.RLock()
        self._stream = Stream(stream)
        self._batch_size = batch_size
        self._view_id = None
        self._validator = None
        self._exclude_attr = TASK_HASH_ATTR
        self._overlap = False
        self._timeout_seconds = timeout_seconds
        self._total_annotated = 0
        self._session_annotated = 0
        self._total_annotated_by_session = Counter()
        self._session_annotated_by_session = Counter()
        self._session_queued_by_session = Counter()
        self._sessions = {}
        self._default_session = PySession(self._stream, batch_size)
        self._session_history_excludes = {}
        self._session_alias_excludes = {}
        self._queued_during_work_stealing = {}
        self._requeued_hashes = {}

    def get_session(self, session_id=None, create=False):
        with self._lock:
            if session_id is None:
                return self._default_session
            if session_id not in self._sessions and create:
                self._sessions[session_id] = PySession(self._stream, self._batch_size)
                self._session_history_excludes[session_id] = []
            return self._sessions.get(session_id, self._default_session)

    def _session_excludes(self, session_id):
        history = self._session_history_excludes.get(session_id) or []
        aliases = (self._session_alias_excludes.get(session_id) or []) if self._overlap else []
        return set(aliases) | set(history) if history or aliases else None

    def _open(self, session, task_hash, task, keep):
        cache = session._open_tasks
        pushed_out = None
        if task_hash not in cache and len(cache) >= cache.maxsize > 0:
            victim = next((key for key in cache if key not in keep), next(iter(cache)))
            pushed_out = cache.pop(victim)
        cache[task_hash] = task
        return pushed_out

    def _put_back(self, stream, tasks):
        for task in tasks:
            self._requeued_hashes.setdefault(task[TASK_HASH_ATTR], False)
        stream.extendleft(tasks)

    def _answered_copy(self, task_hash):
        return bool(self._requeued_hashes) and self._requeued_hashes.get(task_hash) is True

    def _requeue_expired_open_tasks(self, session_id=None):
        with self._lock:
            log("FEED: re-adding open tasks to stream")
            if self._overlap:
                return
            for sid in [session_id] if session_id else tuple(self._sessions):
                session = self._sessions[sid]
                if timer() - session._timestamp > self._timeout_seconds:
                    session._timestamp = timer()
                    tasks, seen = [], set()
                    for task in list(session._open_tasks.values()) + self._drain(session):
                        task_hash = task[TASK_HASH_ATTR]
                        if task_hash not in seen and not self._answered_copy(task_hash):
                            seen.add(task_hash)
                            tasks.append(task)
                    self._put_back(self._stream, tasks)

    def _drain(self, session):
        out = []
        while session._tasks.qsize() > 0:
            out.append(session._tasks.get_nowait())
        return out

    def _enqueue_tasks(self, session_id=None, batch_size=None, exclude_attr=None, exclude_hashes={}):
        with self._lock:
            exclude_attr = exclude_attr or self._exclude_attr
            batch_size = batch_size or self._batch_size
            session = self.get_session(session_id)
            stream = session._stream
            for_others = []
            count = 0
            while count < batch_size and not stream.empty:
                try:
                    task = next(stream)
                except StopIteration:
                    log("FEED: Stream is empty")
                    break
                task = set_hashes(task)
                if self._validator is not None:
                    self._validator.check(task)
                task[VIEW_ID_ATTR] = self._view_id
                if exclude_hashes and task[exclude_attr] in exclude_hashes:
                    if not self._overlap:
                        for_others.append(task)
                    continue
                if self._answered_copy(task[TASK_HASH_ATTR]):
                    continue
                session._tasks.put(task)
                count += 1
            if for_others:
                self._put_back(stream, for_others)

    def _queue_open_tasks_from_other_sessions(self, session_id):
        with self._lock:
            log(f"FEED: adding tasks from other sessions to {session_id} queue.")
            session = self.get_session(session_id)
            others = [s for sid, s in self._sessions.items() if sid != session_id]
            if not any(len(s._open_tasks) for s in others):
                return
            excludes = self._session_excludes(session_id)
            for other in sorted(others, key=lambda s: s._timestamp):
                if not len(other._open_tasks):
                    continue
                other._timestamp = timer()
                for task in list(other._open_tasks.values()):
                    task_hash = task[TASK_HASH_ATTR]
                    if task_hash in self._queued_during_work_stealing or task_hash in session._open_tasks:
                        continue
                    if excludes and task[self._exclude_attr] in excludes:
                        continue
                    self._queued_during_work_stealing[task_hash] = session_id
                    self._requeued_hashes.setdefault(task_hash, False)
                    session._tasks.put(task)
                    return

    def get_batch(self, session_id=None, exclude_hashes=None):
        with self._lock:
            return self._get_batch(session_id, exclude_hashes)

    def _get_batch(self, session_id, exclude_hashes):
        log("FEED: Finding next batch of questions in stream")
        results = []
        session = self.get_session(session_id, create=True)
        self._requeue_expired_open_tasks()
        client = set(exclude_hashes) if exclude_hashes else ()
        excludes = self._session_excludes(session_id)
        batch_size = self._batch_size
        in_batch = set()
        for_others, set_aside = [], []

        def not_for_session(task, task_hash):
            session._open_tasks.pop(task_hash, None)
            if not self._overlap:
                for_others.append(task)

        if len(session._open_tasks):
            session._timestamp = timer()
            for task in list(session._open_tasks.values()):
                task_hash = task[TASK_HASH_ATTR]
                if task_hash in client:
                    continue
                if excludes and task[self._exclude_attr] in excludes:
                    not_for_session(task, task_hash)
                    continue
                if len(results) < batch_size:
                    results.append(task)
                    in_batch.add(task_hash)
        if len(results) < batch_size and session._tasks.qsize() < batch_size - len(results):
            self._enqueue_tasks(session_id, exclude_hashes=excludes or ())
        if not self._overlap and session._tasks.qsize() < batch_size and session._stream.empty:
            self._queue_open_tasks_from_other_sessions(session_id)
        while len(results) < batch_size and session._tasks.qsize() >= 1:
            session._timestamp = timer()
            task = session._tasks.get_nowait()
            task_hash = task[TASK_HASH_ATTR]
            if self._answered_copy(task_hash) or task_hash in in_batch:
                if session._tasks.qsize() < batch_size - len(results):
                    self._enqueue_tasks(session_id, 1)
                continue
            if excludes and task[self._exclude_attr] in excludes:
                not_for_session(task, task_hash)
                self._enqueue_tasks(session_id, 1)
                continue
            held = task_hash in client
            cache = session._open_tasks
            if held and task_hash not in cache and len(cache) >= cache.maxsize > 0:
                set_aside.append(task)
                if session._tasks.qsize() < batch_size - len(results):
                    self._enqueue_tasks(session_id, 1)
                continue
            pushed_out = self._open(session, task_hash, task, in_batch)
            if pushed_out is not None:
                set_aside.append(pushed_out)
            if held:
                self._enqueue_tasks(session_id, 1)
                continue
            self._session_queued_by_session[session_id] += 1
            results.append(task)
            in_batch.add(task_hash)
        for task in set_aside:
            session._tasks.put(task)
        if for_others:
            self._put_back(self._stream, for_others)
        log(f"FEED: batch of questions requested for session {session_id}: {len(results)}")
        return results

    def receive_answers(self, answers, session_id=None):
        with self._lock:
            log(f"FEED: received answers for session {session_id}: {len(answers)}")
            session = self.get_session(session_id)
            task_hashes = [answer[TASK_HASH_ATTR] for answer in answers]
            for task_hash in task_hashes:
                hash(task_hash)
            if not task_hashes:
                return
            everyone = None
            for task_hash in task_hashes:
                closed = session._open_tasks.pop(task_hash, None) is not None
                if closed and not (self._requeued_hashes and task_hash in self._requeued_hashes):
                    continue
                self._requeued_hashes[task_hash] = True
                if everyone is None:
                    everyone = list(self._sessions.values()) + [self._default_session]
                for other in everyone:
                    if other is not session:
                        other._open_tasks.pop(task_hash, None)
            count = len(task_hashes)
            self._total_annotated += count
            self._session_annotated += count
            self._total_annotated_by_session[session_id] += count
            self._session_annotated_by_session[session_id] += count


def serve(feed, ids):
    """Requests and answers for the sessions `ids`, round after round, until
    a round hands out nothing; returns the number of tasks handed out."""
    done = 0
    while True:
        handed = 0
        for session_id in ids:
            batch = feed.get_batch(session_id)
            handed += len(batch)
            feed.receive_answers(batch, session_id)
        done += handed
        if handed == 0:
            return done


def throughput(feed, n_sessions, n_threads=1):
    """The sessions served by `n_threads` threads, each taking its share; with
    more than one, a task taken over while another thread's session holds it
    open may be handed out twice."""
    ids = [f"annotator {i}" for i in range(n_sessions)]
    start = time.perf_counter()
    if n_threads == 1:
        done = serve(feed, ids)
    else:
        with ThreadPoolExecutor(n_threads) as pool:
            done = sum(pool.map(lambda group: serve(feed, group), [ids[i::n_threads] for i in range(n_threads)]))
    return done, time.perf_counter() - start


def main():
    small, large = history_bench(1_000), history_bench(100_000)
    print(f"feeds get_batch with history: 1k hashes {small * 1e6:.1f} us, 100k hashes {large * 1e6:.1f} us, "
          f"ratio {large / small:.2f} (at most 1.5)")

    n_tasks = int(os.environ.get("TESSARY_BENCH_TASKS", 1_000_000))
    n_sessions = 100

    def cpp_feed():
        return Feed(tasks(n_tasks), db=Database(":memory:"), max_sessions=n_sessions,
                    total_annotated_by_session=Counter())

    cpp_done, cpp = throughput(cpp_feed(), n_sessions)
    py_done, py = throughput(PyFeed(tasks(n_tasks)), n_sessions)
    assert cpp_done == py_done == n_tasks, (cpp_done, py_done)
    print(f"feeds {n_tasks} tasks, {n_sessions} sessions: C++ {cpp:.2f} s ({n_tasks / cpp:,.0f} tasks/s), "
          f"Python {py:.2f} s ({n_tasks / py:,.0f} tasks/s), ratio {py / cpp:.2f}")

    cpp_done, cpp = throughput(cpp_feed(), n_sessions, n_threads=8)
    py_done, py = throughput(PyFeed(tasks(n_tasks)), n_sessions, n_threads=8)
    assert cpp_done >= n_tasks and py_done >= n_tasks, (cpp_done, py_done)
    print(f"feeds {n_tasks} tasks, {n_sessions} sessions, 8 threads: C++ {cpp:.2f} s ({cpp_done / cpp:,.0f} tasks/s), "
          f"Python {py:.2f} s ({py_done / py:,.0f} tasks/s), ratio {py / cpp:.2f}")


if __name__ == "__main__":
    main()
