// Moving tasks out of the feed and answers back in: pulling tasks from a
// session's stream into its queue, handing out a batch to a session, and
// counting the answers and closing their tasks.
#include "tessary/components/feeds/feeds.hpp"

#include <cmath>

namespace tessary::feeds {
namespace {

const Name kCheck("check");
const KwNames kCreate({"create"});
const KwNames kExcludeHashes({"exclude_hashes"});

// The most a count is compared with, one by one, for a number that is
// neither an int, nor has an index or a float value.
constexpr Py_ssize_t kCountedLimit = 1 << 16;

Py_ssize_t int_limit(py::handle value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  if (overflow < 0 || (!overflow && n <= 0)) return 0;
  if (overflow > 0 || n > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
  return static_cast<Py_ssize_t>(n);
}

Py_ssize_t float_limit(double value) {
  if (!(value > 0)) return 0;  // NaN too: nothing is smaller than it
  if (value >= 9.0e18) return PY_SSIZE_T_MAX;
  return static_cast<Py_ssize_t>(std::ceil(value));
}

}  // namespace

Py_ssize_t count_limit(py::handle value) {
  PyObject* v = value.ptr();
  if (PyLong_Check(v)) return int_limit(value);
  if (PyFloat_Check(v)) return float_limit(PyFloat_AS_DOUBLE(v));
  if (PyIndex_Check(v)) return int_limit(checked(PyNumber_Index(v)));
  PyNumberMethods* number = Py_TYPE(v)->tp_as_number;
  if (number && number->nb_float) return float_limit(PyFloat_AsDouble(checked(PyNumber_Float(v)).ptr()));
  Py_ssize_t n = 0;  // compared as the host does (a str raises its TypeError)
  while (n < kCountedLimit && compare(new_int(n), value, Py_LT)) ++n;
  return n;
}

py::object session_excludes(py::handle feed, py::handle session_id) {
  py::object history = getitem_default(get_attr(feed, k_SessionHistoryExcludes), session_id);
  // Aliases count only with overlap; without it every session shares the
  // stream and sees what another annotator of the same person has not.
  py::object aliases = truthy(get_attr(feed, k_Overlap))
                           ? getitem_default(get_attr(feed, k_SessionAliasExcludes), session_id)
                           : py::none();
  const Py_ssize_t n_history = history.is_none() ? 0 : length(history);
  const Py_ssize_t n_aliases = aliases.is_none() ? 0 : length(aliases);
  if (n_history == 0 && n_aliases == 0) return {};

  // The set is kept in `_session_exclude_sets` and built again only when one
  // of the two lists was replaced or changed its length.
  py::object cache = get_attr(feed, k_SessionExcludeSets);
  py::object entry = getitem_default(cache, session_id);
  if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 5 &&
      PyTuple_GET_ITEM(entry.ptr(), 0) == history.ptr() && PyTuple_GET_ITEM(entry.ptr(), 1) == aliases.ptr() &&
      PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.ptr(), 2)) == n_history &&
      PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.ptr(), 3)) == n_aliases) {
    return borrow(PyTuple_GET_ITEM(entry.ptr(), 4));
  }

  py::object hashes = checked(PySet_New(nullptr));
  bool hashable = true;
  for (py::handle part : {aliases, history}) {
    if (part.is_none() || !hashable) continue;
    Iter it(part);
    while (py::object value = it.next()) {
      if (PySet_Add(hashes.ptr(), value.ptr()) == 0) continue;
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
      PyErr_Clear();
      hashable = false;
      break;
    }
  }
  if (!hashable) {  // values that cannot be hashed: search the joined list
    hashes = new_list();
    for (py::handle part : {aliases, history}) {
      if (part.is_none()) continue;
      hashes = checked(PyNumber_InPlaceAdd(hashes.ptr(), to_list(part).ptr()));
    }
  }
  setitem(cache, session_id, py::make_tuple(history, aliases, new_int(n_history), new_int(n_aliases), hashes));
  return hashes;
}

// What a call has taken from a session or its stream and must put somewhere
// on every way out, an error included: tasks the session keeps go back into
// its queue, tasks it must not be sent go back to the shared stream for the
// others (with overlap nobody else reads that stream, and they are dropped).
struct Holdings {
  Holdings(const FeedState& feed, const SessionView& session, py::handle session_id)
      : feed(feed), session(session), session_id(session_id) {}

  void keep(py::handle task) { append(kept, task); }
  void pass_on(py::handle task) {
    if (!feed.overlap) append(for_others, task);
  }
  void settle() {
    py::object tasks = std::move(kept);
    kept = new_list();
    Iter it(tasks);
    while (py::object task = it.next()) session.enqueue(task);
    if (length(for_others) == 0) return;
    py::object others = std::move(for_others);
    for_others = new_list();
    feed.put_back(get_attr(feed.self, k_Stream), session_id, others);
  }

  const FeedState& feed;
  const SessionView& session;
  py::handle session_id;
  py::object kept = new_list(), for_others = new_list();
};

// ---------------------------------------------------------------------------
// Pulling tasks into a session's queue

py::object feed_enqueue_tasks(Args& a) {
  py::handle self = a[0], session_id = a[1], batch_size = a[2], exclude_attr = a[3], exclude_hashes = a[4];
  const Globals& g = a.globals();
  py::object key = truthy(exclude_attr) ? a.object(3) : get_attr(self, k_ExcludeAttr);
  const Py_ssize_t wanted = count_limit(truthy(batch_size) ? a.object(2) : get_attr(self, k_BatchSize));
  py::object session_obj = call_method(self, kGetSession, {session_id});
  py::object stream = get_attr(session_obj, kStream);
  SessionView session(session_obj);
  FeedState feed(self, g);
  Membership excluded = exclude_hashes.is_none() ? Membership() : Membership(exclude_hashes);

  py::object set_hashes = g.get(kSetHashes);
  py::object validator = get_attr(self, k_Validator);
  py::object check = validator.is_none() ? py::object() : get_attr(validator, kCheck);
  py::object view_key = g.get(kViewIdAttr);
  py::object view_id = get_attr(self, k_ViewId);
  py::object task_key = g.get(kTaskHashAttr);

  // Tasks this session must not see go on to the others once the call is
  // done, also when the stream or the validator fails on the way.
  Holdings holdings(feed, session, session_id);
  try {
    Py_ssize_t count = 0;
    while (count < wanted && !truthy(get_attr(stream, kEmpty))) {
      if (!PyIter_Check(stream.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(stream.ptr())->tp_name);
        throw_python_error();
      }
      PyObject* next = PyIter_Next(stream.ptr());
      if (!next) {
        if (PyErr_Occurred()) throw_python_error();
        g.log("FEED: Stream is empty");
        break;
      }
      py::object task = call(set_hashes, {py::reinterpret_steal<py::object>(next)});
      if (check) call(check, {task});
      setitem(task, view_key, view_id);
      if (excluded.contains(getitem(task, key))) {
        holdings.pass_on(task);
        continue;
      }
      if (feed.answered_copy(session_id, getitem(task, task_key))) continue;
      session.enqueue(task);
      ++count;
    }
  } catch (...) {
    holdings.settle();
    throw;
  }
  holdings.settle();
  return py::none();
}

const Def kFeedEnqueueTasksDef{
    "_enqueue_tasks",
    "Feed._enqueue_tasks(self, session_id: Optional[str] = None, batch_size: Optional[int] = None, "
    "exclude_attr: Optional[str] = None, exclude_hashes: Optional[Set[int]] = {}) -> None\n"
    "Add a batch of tasks to a session's internal queue.\n"
    "        If session_id is None, assume we're using the default session\n"
    "        session_id (Optional[str]): Id of the session to add the task to\n"
    "        batch_size (Optional[int]): Number of tasks to queue, defaults to class batch size\n"
    "        ",
    locked<feed_enqueue_tasks>};

// ---------------------------------------------------------------------------
// Handing out a batch

py::object feed_get_batch(Args& a) {
  py::handle self = a[0], session_id = a[1], client_hashes = a[2];
  const Globals& g = a.globals();
  g.log("FEED: Finding next batch of questions in stream");
  py::list results;
  py::object session_obj = call_method(self, kGetSession, {session_id}, kCreate, {Py_True});
  call_method(self, k_RequeueExpiredOpenTasks);

  // What the client holds, and what this session must not be sent.
  Membership client = truthy(client_hashes) ? Membership(client_hashes) : Membership();
  py::object excludes_obj = session_excludes(self, session_id);
  Membership excludes = excludes_obj ? Membership(excludes_obj) : Membership();

  FeedState feed(self, g);
  SessionView session(session_obj);
  const Py_ssize_t limit = count_limit(get_attr(self, k_BatchSize));
  py::object task_key = g.get(kTaskHashAttr);
  py::object exclude_key = get_attr(self, k_ExcludeAttr);
  ValueSet in_batch;
  auto size = [&] { return PyList_GET_SIZE(results.ptr()); };
  auto add_result = [&](py::handle task, py::handle task_hash) {
    append(results, task);
    in_batch.add(task_hash);
  };
  auto excluded_for_session = [&](py::handle task) {
    return excludes_obj && excludes.contains(getitem(task, exclude_key));
  };
  // What the request takes out of the session's hands stays with it, and
  // what it must not be sent goes on to the others, on every way out.
  Holdings holdings(feed, session, session_id);
  py::object in_hand;  // taken from the queue, not yet placed
  auto not_for_session = [&](py::handle task, py::handle task_hash) {
    session.close(task_hash);
    holdings.pass_on(task);
  };
  try {
    // Send again the open tasks that the client does not hold, up to a batch.
    if (session.open_count() > 0) {
      session.touch(g);
      for (py::handle task : session.open_tasks()) {
        py::object task_hash = getitem(task, task_key);
        if (client.contains(task_hash)) continue;
        if (excluded_for_session(task)) {
          not_for_session(task, task_hash);
          continue;
        }
        if (size() < limit) add_result(task, task_hash);
      }
    }

    // Top up the queue from the session's stream.
    if (size() < limit && session.queued() < limit - size()) {
      py::object nothing = py::tuple();
      call_method(self, k_EnqueueTasks, {session_id}, kExcludeHashes, {excludes_obj ? excludes_obj : nothing});
    }

    // Take over work from other sessions when this one has run dry.
    if (!feed.overlap && session.queued() < limit && truthy(get_attr(get_attr(session_obj, kStream), kEmpty))) {
      call_method(self, k_QueueOpenTasksFromOtherSessions, {session_id});
    }

    // Hand out queued tasks; each one skipped is replaced by one more task
    // from the stream. A task pushed out of the open buffer, and a task the
    // client holds that finds no room there, stays with this session: it is
    // queued again once the batch is made. Those, and copies dropped, are
    // replaced only where the queue cannot fill the batch without them.
    py::object one = new_int(1);
    py::object timer = g.get(kTimer);
    py::object queued_by_session = get_attr(self, k_SessionQueuedBySession);
    auto pull_one_more = [&] { call_method(self, k_EnqueueTasks, {session_id, one}); };
    auto pull_if_short = [&] {
      if (session.queued() < limit - size()) pull_one_more();
    };
    while (size() < limit && session.queued() >= 1) {
      session.touch_with(timer);
      py::object task = session.take();
      py::object task_hash = getitem(task, task_key);  // a task without one is gone, as in get_task
      in_hand = task;
      if (feed.answered_copy(session_id, task_hash) || in_batch.contains(task_hash)) {
        in_hand = py::object();
        pull_if_short();  // answered meanwhile, or a copy of a task in this batch
        continue;
      }
      if (excluded_for_session(task)) {  // in the session's own dataset
        in_hand = py::object();
        not_for_session(task, task_hash);
        pull_one_more();
        continue;
      }
      const bool held = client.contains(task_hash);
      if (held && !session.is_open(task_hash) && session.open_full()) {
        in_hand = py::object();
        holdings.keep(task);
        pull_if_short();
        continue;
      }
      py::object pushed_out = session.make_open(task_hash, task, &in_batch);
      in_hand = py::object();
      if (pushed_out) holdings.keep(pushed_out);
      if (held) {  // the client holds it: it stays open
        pull_one_more();
        continue;
      }
      add_to_item(queued_by_session, session_id, one);
      add_result(task, task_hash);
    }
  } catch (...) {
    if (in_hand) holdings.keep(in_hand);
    holdings.settle();
    throw;
  }
  holdings.settle();

  g.log("FEED: batch of questions requested for session " + format(session_id) + ": " + std::to_string(size()));
  return results;
}

const Def kFeedGetBatchDef{
    "get_batch",
    "Feed.get_batch(self, session_id: Optional[str] = None, exclude_hashes: Optional[List[int]] = None) "
    "-> List[TaskType]\n"
    "Return a batch_size list of questions specific to the given session_id.\n"
    "        Accepts an optional list of integer Task Hash IDs to exclude from consideration\n"
    "        for sending to the requesting client.\n"
    "\n"
    "        session_id (Optional[str]): Id of the session to add the task to\n"
    "        exclude_hashes (Optional[List[int]]): List of hashes to exclude from queued tasks\n"
    "        RETURNS (List[TaskType]): Batch of tasks to send for annotation\n"
    "        ",
    locked<feed_get_batch>};

// ---------------------------------------------------------------------------
// Receiving answers

py::object feed_receive_answers(Args& a) {
  py::handle self = a[0], answers = a[1], session_id = a[2];
  const Globals& g = a.globals();
  const Py_ssize_t declared = length(answers);
  g.log("FEED: received answers for session " + format(session_id) + ": " + std::to_string(declared));
  py::object session_obj = call_method(self, kGetSession, {session_id});

  // Every answer must name a task before anything changes.
  py::object task_key = g.get(kTaskHashAttr);
  std::vector<py::object> hashes;
  Iter it(answers);
  while (py::object answer = it.next()) {
    py::object task_hash = getitem(answer, task_key);
    if (PyObject_Hash(task_hash.ptr()) == -1) throw_python_error();
    hashes.push_back(std::move(task_hash));
  }
  if (hashes.empty()) return py::none();

  // The tasks are closed before the answers are counted, so a call that
  // fails on its way and is sent again counts each answer once.
  FeedState feed(self, g);
  SessionView session(session_obj);
  std::vector<SessionView> others;
  bool others_read = false;
  for (const py::object& task_hash : hashes) {
    const bool closed = static_cast<bool>(session.close(task_hash));
    const bool copies = feed.mark_answered(session_id, task_hash, closed);
    // Without overlap a task may be open in other sessions too (it was put
    // back or taken over, or answered under another id): close it there.
    if (feed.overlap || !copies) continue;
    if (!others_read) {
      for (const py::object& other : feed.all_sessions()) {
        if (other.ptr() != session_obj.ptr()) others.emplace_back(other, false);
      }
      others_read = true;
    }
    for (const SessionView& other : others) other.close(task_hash);
  }

  py::object count = new_int(static_cast<long long>(hashes.size()));
  add_to_attr(self, k_TotalAnnotated, count);
  add_to_attr(self, k_SessionAnnotated, count);
  add_to_item(get_attr(self, k_TotalAnnotatedBySession), session_id, count);
  add_to_item(get_attr(self, k_SessionAnnotatedBySession), session_id, count);
  return py::none();
}

const Def kFeedReceiveAnswersDef{
    "receive_answers",
    "Feed.receive_answers(self, answers: List[Dict[str, Any]], session_id: Optional[str] = None) -> None\n"
    "Receive a batch of answers and track annotation progress.\n"
    "        answers (List[Dict[str, Any]]): List of annotated tasks\n"
    "        session_id (Optional[str]): Id of the session to add the task to\n"
    "        ",
    locked<feed_receive_answers>};

}  // namespace tessary::feeds
