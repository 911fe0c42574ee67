// Keeping tasks from staying with annotators who never answer them: the
// tasks of sessions idle past the timeout go back to the front of the shared
// stream, and a session whose stream ran dry takes over one open task of
// another session per request.
#include "tessary/components/feeds/feeds.hpp"

namespace tessary::feeds {
namespace {

// Two feed methods that move tasks away from sessions that have stopped answering. The requeue
// method walks one given session or every registered one, and for each whose last timestamp is
// older than the timeout it gathers the open and queued tasks through FeedState, which marks them
// as requeued and pushes them to the front of the shared stream. The work-stealing method lists
// the other registered sessions and returns early unless one holds an open task. It then visits
// them from the oldest timestamp on and moves the first eligible open task into the asking
// session's queue. Both are registered through `locked`, and requeueing does nothing on an
// overlapping feed.
const Name kSorted("sorted");
const KwNames kKey({"key"});

// now - timestamp > timeout, as the host computes it.
bool idle_longer_than(py::handle now, py::handle timestamp, py::handle timeout) {
  // The difference is computed through Num, so ints and floats mix as numbers. The test is strict:
  // with now 100, timestamp 40 and timeout 60, 60 > 60 is false and the session is left alone.
  return (Num(now) - Num(timestamp)).compare(Num(timeout), Py_GT);
}

// operator.attrgetter("timestamp"), made on first use and kept.
py::handle by_timestamp() {
  static Kept getter;
  // Built on the first call and kept in the static, so every later call hands back the same
  // getter.
  if (!getter) getter.set(call(import_attr("operator", "attrgetter"), {kTimestamp}));
  return getter;
}

}  // namespace

py::object feed_requeue_expired(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: re-adding open tasks to stream");
  FeedState feed(self, g);
  // With overlap each session reads its own copy of the stream, so there is no shared stream to
  // return tasks to.
  if (feed.overlap) return py::none();
  // A truthy id limits the pass to that one session. Otherwise the session ids are copied into a
  // tuple before the loop starts.
  py::object ids =
      truthy(session_id) ? tuple_of(session_id) : checked(PySequence_Tuple(get_attr(self, k_Sessions).ptr()));
  py::object timeout = get_attr(self, k_TimeoutSeconds);
  py::object stream = get_attr(self, k_Stream);
  py::object timer = g.get(kTimer);
  py::object sessions = get_attr(self, k_Sessions);
  for (py::handle id : ids) {
    py::object session_obj = getitem(sessions, id);
    // The timer is read again for each session, so every idle test uses a fresh time.
    py::object now = call(timer, {});
    if (!idle_longer_than(now, get_attr(session_obj, k_Timestamp), timeout)) continue;
    // The open tasks stay open; the queued ones, never sent, leave the queue.
    py::list tasks = feed.gather(SessionView(session_obj), id, true);
    feed.put_back(stream, id, tasks);
  }
  return py::none();
}

const Def kFeedRequeueExpiredOpenTasksDef{"_requeue_expired_open_tasks",
                                          "Feed._requeue_expired_open_tasks(self, session_id: Optional[str] = None)\n"
                                          "Find any sessions that have exceeded timeout\n"
                                          "        and add them back to the global stream\n"
                                          "        session_id (Optional[str]): Current session id.\n"
                                          "        ",
                                          locked<feed_requeue_expired>};

py::object feed_queue_from_others(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: adding tasks from other sessions to " + format(session_id) + " queue.");
  // Called without `create`, so an id that is not registered yields the default session rather
  // than a new one.
  py::object session_obj = call_method(self, kGetSession, {session_id});

  py::object others = new_list();
  bool any_open = false;
  {
    py::object sessions = get_attr(self, k_Sessions);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Only the requesting id is left out; every other registered session is a candidate, compared
    // by `!=` on the key.
    while (PyDict_Next(sessions.ptr(), &pos, &key, &value)) {
      if (compare(key, session_id, Py_NE)) append(others, value);
    }
    Iter it(others);
    while (py::object other = it.next()) {
      // A cheap first pass: when no other session has an open task, the sort and all setup below
      // are skipped.
      if (SessionView(other, false).open_count() > 0) {
        any_open = true;
        break;
      }
    }
  }
  if (!any_open) return py::none();

  // Sorted by ascending timestamp, so the session idle the longest is taken from first.
  py::object ordered = call(g.get(kSorted), {others}, kKey, {by_timestamp()});
  SessionView session(session_obj);
  FeedState feed(self, g);
  py::object taken = get_attr(self, k_QueuedDuringWorkStealing);
  py::object excludes_obj = session_excludes(self, session_id);
  // With no excludes for this session, an empty Membership stands in, and the test at the exclude
  // check is skipped anyway.
  Membership excludes = excludes_obj ? Membership(excludes_obj) : Membership();
  py::object task_key = g.get(kTaskHashAttr);
  py::object exclude_key = get_attr(self, k_ExcludeAttr);
  Iter walk(ordered);
  while (py::object other_obj = walk.next()) {
    SessionView other(other_obj, false);
    if (other.open_count() == 0) continue;
    other.touch(g);
    for (py::handle task : other.open_tasks()) {
      py::object task_hash = getitem(task, task_key);
      // A task already taken by any session through stealing is never handed out twice. `taken`
      // maps the task hash to the id of the session that took it.
      if (contains(taken, task_hash)) continue;
      // Not what the session holds already or must not be sent.
      if (session.is_open(task_hash)) continue;
      if (excludes_obj && excludes.contains(getitem(task, exclude_key))) continue;
      // One task per call: it is recorded as taken and as requeued, queued to the asking session,
      // and the method returns.
      setitem(taken, task_hash, session_id);
      feed.mark_requeued(session_id, task_hash);
      session.enqueue(task);
      return py::none();
    }
  }
  return py::none();
}

const Def kFeedQueueOpenTasksFromOtherSessionsDef{
    "_queue_open_tasks_from_other_sessions",
    "Feed._queue_open_tasks_from_other_sessions(self, session_id: str) -> None\n"
    "Used for work stealing from other sessions. This can happen in a\n"
    "        multi-annotator, non-overlapping feed when.\n"
    "        1. Session \"a\" opens a batch but doesn't complete annotations\n"
    "        2. Session \"b\" answers all questions left in the stream until it's empty.\n"
    "        Each task in the feed needs to annotated at least once so we allow\n"
    "        Session \"b\" to \"steal\" work from Session \"a\". Tasks are queued 1 at a time.\n"
    "        session_id (str): Current session_id\n"
    "        ",
    locked<feed_queue_from_others>};

}  // namespace tessary::feeds
