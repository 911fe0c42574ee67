// Moving tasks out of the feed and answers back in: pulling tasks from a
// session's stream into its queue, handing out a batch to a session, and
// counting the answers and closing their tasks.
#include "tessary/components/feeds/feeds.hpp"

namespace tessary::feeds {
namespace {

const Name kCheck("check");
const KwNames kCreate({"create"});
const KwNames kExcludeHashes({"exclude_hashes"});

}  // namespace

py::object session_excludes(py::handle feed, py::handle session_id) {
  py::object history = getitem_default(get_attr(feed, k_SessionHistoryExcludes), session_id);
  py::object aliases = getitem_default(get_attr(feed, k_SessionAliasExcludes), session_id);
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

// ---------------------------------------------------------------------------
// Pulling tasks into a session's queue

py::object feed_enqueue_tasks(Args& a) {
  py::handle self = a[0], session_id = a[1], batch_size = a[2], exclude_attr = a[3], exclude_hashes = a[4];
  const Globals& g = a.globals();
  py::object key = truthy(exclude_attr) ? a.object(3) : get_attr(self, k_ExcludeAttr);
  const Py_ssize_t wanted = as_index(truthy(batch_size) ? a.object(2) : get_attr(self, k_BatchSize));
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
    if (excluded.contains(getitem(task, key))) continue;
    if (feed.answered_copy(session_id, getitem(task, task_key))) continue;
    session.enqueue(task);
    ++count;
  }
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
    feed_enqueue_tasks};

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
  const Py_ssize_t batch_size = as_index(get_attr(self, k_BatchSize));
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

  // Send again the open tasks that the client does not hold, up to a batch.
  if (session.open_count() > 0) {
    session.touch(g);
    for (py::handle task : session.open_tasks()) {
      py::object task_hash = getitem(task, task_key);
      if (client.contains(task_hash)) continue;
      if (excluded_for_session(task)) {
        session.close(task_hash);
        continue;
      }
      if (size() < batch_size) add_result(task, task_hash);
    }
  }

  // Top up the queue from the session's stream.
  if (size() < batch_size && session.queued() < batch_size - size()) {
    py::object nothing = py::tuple();
    call_method(self, k_EnqueueTasks, {session_id}, kExcludeHashes, {excludes_obj ? excludes_obj : nothing});
  }

  // Take over work from other sessions when this one has run dry.
  if (!feed.overlap && session.queued() < batch_size && truthy(get_attr(get_attr(session_obj, kStream), kEmpty))) {
    call_method(self, k_QueueOpenTasksFromOtherSessions, {session_id});
  }

  // Hand out queued tasks. A task that is skipped is replaced by one more
  // task from the stream, except when making it open pushed another task out
  // of the buffer: that task went back to the front of the stream, and
  // pulling it again would go round in circles.
  py::object one = new_int(1);
  py::object timer = g.get(kTimer);
  py::object queued_by_session = get_attr(self, k_SessionQueuedBySession);
  auto pull_one_more = [&] { call_method(self, k_EnqueueTasks, {session_id, one}); };
  while (size() < batch_size && session.queued() >= 1) {
    session.touch_with(timer);
    py::object task = session.take();
    py::object task_hash = getitem(task, task_key);
    if (feed.answered_copy(session_id, task_hash)) {  // a copy of a task answered meanwhile
      pull_one_more();
      continue;
    }
    if (excluded_for_session(task)) {  // already in the session's history
      session.close(task_hash);
      pull_one_more();
      continue;
    }
    if (in_batch.contains(task_hash)) {  // already in this batch
      pull_one_more();
      continue;
    }
    py::object pushed_out = session.make_open(task_hash, task, &in_batch);
    if (pushed_out) feed.put_back(session.stream(), session_id, list_of(pushed_out));
    if (client.contains(task_hash)) {  // the client holds it: it stays open
      if (!pushed_out) pull_one_more();
      continue;
    }
    add_to_item(queued_by_session, session_id, one);
    add_result(task, task_hash);
  }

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
    feed_get_batch};

// ---------------------------------------------------------------------------
// Receiving answers

py::object feed_receive_answers(Args& a) {
  py::handle self = a[0], answers = a[1], session_id = a[2];
  const Globals& g = a.globals();
  const Py_ssize_t declared = length(answers);
  g.log("FEED: received answers for session " + format(session_id) + ": " + std::to_string(declared));
  py::object session_obj = call_method(self, kGetSession, {session_id});

  // Every answer must name a task before anything is counted.
  py::object task_key = g.get(kTaskHashAttr);
  std::vector<py::object> hashes;
  Iter it(answers);
  while (py::object answer = it.next()) {
    py::object task_hash = getitem(answer, task_key);
    if (PyObject_Hash(task_hash.ptr()) == -1) throw_python_error();
    hashes.push_back(std::move(task_hash));
  }
  if (hashes.empty()) return py::none();

  py::object count = new_int(static_cast<long long>(hashes.size()));
  add_to_attr(self, k_TotalAnnotated, count);
  add_to_attr(self, k_SessionAnnotated, count);
  add_to_item(get_attr(self, k_TotalAnnotatedBySession), session_id, count);
  add_to_item(get_attr(self, k_SessionAnnotatedBySession), session_id, count);

  FeedState feed(self, g);
  SessionView session(session_obj);
  std::vector<SessionView> others;
  bool others_read = false;
  for (const py::object& task_hash : hashes) {
    const bool closed = static_cast<bool>(session.close(task_hash));
    const bool copies = feed.mark_answered(session_id, task_hash);
    // Without overlap a task may be open in other sessions too (it was put
    // back or taken over, or answered under another id): close it there.
    if (feed.overlap || (closed && !copies)) continue;
    if (!others_read) {
      for (const py::object& other : feed.all_sessions()) {
        if (other.ptr() != session_obj.ptr()) others.emplace_back(other, false);
      }
      others_read = true;
    }
    for (const SessionView& other : others) other.close(task_hash);
  }
  return py::none();
}

const Def kFeedReceiveAnswersDef{
    "receive_answers",
    "Feed.receive_answers(self, answers: List[Dict[str, Any]], session_id: Optional[str] = None) -> None\n"
    "Receive a batch of answers and track annotation progress.\n"
    "        answers (List[Dict[str, Any]]): List of annotated tasks\n"
    "        session_id (Optional[str]): Id of the session to add the task to\n"
    "        ",
    feed_receive_answers};

}  // namespace tessary::feeds
