// Moving tasks out of the feed and answers back in: pulling tasks from a
// session's stream into its queue, handing out a batch to a session, and
// counting the answers and closing their tasks.
#include "tessary/components/feeds/feeds.hpp"

#include <cmath>

namespace tessary::feeds {
namespace {

const Name kCheck("check");
const Name kStream("stream");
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
  setitem(cache, session_id, tuple_of(history, aliases, new_int(n_history), new_int(n_aliases), hashes));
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
  enum { kSelf, kSessionIdArg, kBatchSizeArg, kExcludeAttrArg, kExcludeHashesArg };
  py::handle self = a[kSelf], session_id = a[kSessionIdArg], exclude_hashes = a[kExcludeHashesArg];
  const Globals& g = a.globals();
  py::object key = truthy(a[kExcludeAttrArg]) ? a.object(kExcludeAttrArg) : get_attr(self, k_ExcludeAttr);
  const Py_ssize_t wanted =
      count_limit(truthy(a[kBatchSizeArg]) ? a.object(kBatchSizeArg) : get_attr(self, k_BatchSize));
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
  } catch (abi::__forced_unwind&) {
    throw;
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

// A task taken off the session's queue and not yet placed (handed out,
// opened, passed on, dropped, or kept for the queue). When an error unwinds
// the step before it is placed, it is kept: it stays with the session.
class InHand {
 public:
  InHand(Holdings& holdings, py::handle task) : holdings_(holdings), task_(task) {}
  ~InHand() {
    if (!task_) return;
    ErrorStash stash;
    if (PyList_Append(holdings_.kept.ptr(), task_.ptr()) < 0) PyErr_WriteUnraisable(task_.ptr());
  }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

  // The task is placed, or gone.
  void release() { task_ = {}; }
  // The task stays with the session: it is queued again once the batch is made.
  void keep() {
    holdings_.keep(task_);
    task_ = {};
  }

 private:
  Holdings& holdings_;
  py::handle task_;  // borrowed from the step that took it
};

// One request for a batch, in four steps: send again the open tasks the
// client does not hold, top up the queue from the stream, take over work
// from other sessions once the stream has run dry, hand out queued tasks.
// What the request takes out of the session's hands stays with it, and what
// the session must not be sent goes on to the others, on every way out.
class BatchRequest {
 public:
  BatchRequest(py::handle feed, py::handle session_id, py::handle session, py::handle client_hashes,
               const Globals& g)
      : self_(feed),
        session_id_(session_id),
        session_obj_(session),
        g_(g),
        client_(truthy(client_hashes) ? Membership(client_hashes) : Membership()),
        excludes_obj_(session_excludes(feed, session_id)),
        excludes_(excludes_obj_ ? Membership(excludes_obj_) : Membership()),
        feed_(feed, g),
        session_(session),
        limit_(count_limit(get_attr(feed, k_BatchSize))),
        task_key_(g.get(kTaskHashAttr)),
        exclude_key_(get_attr(feed, k_ExcludeAttr)),
        holdings_(feed_, session_, session_id) {}
  BatchRequest(const BatchRequest&) = delete;
  BatchRequest& operator=(const BatchRequest&) = delete;

  py::list make() {
    try {
      resend();
      top_up();
      steal();
      hand_out();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      holdings_.settle();
      throw;
    }
    holdings_.settle();
    return results_;
  }

 private:
  Py_ssize_t size() const { return PyList_GET_SIZE(results_.ptr()); }
  void add_result(py::handle task, py::handle task_hash) {
    append(results_, task);
    in_batch_.add(task_hash);
  }
  // In the session's own dataset (or an alias's, with overlap).
  bool excluded_for_session(py::handle task) {
    return excludes_obj_ && excludes_.contains(getitem(task, exclude_key_));
  }
  void not_for_session(py::handle task, py::handle task_hash) {
    session_.close(task_hash);
    holdings_.pass_on(task);
  }

  // Sends again the open tasks that the client does not hold, up to a batch.
  void resend() {
    if (session_.open_count() == 0) return;
    session_.touch(g_);
    for (py::handle task : session_.open_tasks()) {
      py::object task_hash = getitem(task, task_key_);
      if (client_.contains(task_hash)) continue;
      if (excluded_for_session(task)) {
        not_for_session(task, task_hash);
        continue;
      }
      if (size() < limit_) add_result(task, task_hash);
    }
  }

  // Tops up the queue from the session's stream.
  void top_up() {
    if (size() >= limit_ || session_.queued() >= limit_ - size()) return;
    py::object nothing = py::tuple();
    call_method(self_, k_EnqueueTasks, {session_id_}, kExcludeHashes, {excludes_obj_ ? excludes_obj_ : nothing});
  }

  // Takes over work from other sessions when this one has run dry.
  void steal() {
    if (feed_.overlap || session_.queued() >= limit_) return;
    if (!truthy(get_attr(get_attr(session_obj_, kStream), kEmpty))) return;
    call_method(self_, k_QueueOpenTasksFromOtherSessions, {session_id_});
  }

  // Where a task taken off the queue went: into the batch (open in this
  // session), elsewhere (passed on to the others, or open for the client that
  // holds it), or skipped (dropped as a copy, or kept to be queued again).
  enum class Placed { kInBatch, kElsewhere, kSkipped };

  // Hands out queued tasks; each one skipped is replaced by one more task
  // from the stream. A task pushed out of the open buffer, and a task the
  // client holds that finds no room there, stays with this session: it is
  // queued again once the batch is made. Those, and copies dropped, are
  // replaced only where the queue cannot fill the batch without them.
  void hand_out() {
    py::object one = new_int(1);
    py::object timer = g_.get(kTimer);
    py::object queued_by_session = get_attr(self_, k_SessionQueuedBySession);
    while (size() < limit_ && session_.queued() >= 1) {
      session_.touch_with(timer);
      py::object task = session_.take();
      py::object task_hash = getitem(task, task_key_);  // a task without one is gone, as in get_task
      const Placed placed = place(task, task_hash);
      if (placed == Placed::kInBatch) {
        add_to_item(queued_by_session, session_id_, one);
        add_result(task, task_hash);
      } else if (placed == Placed::kElsewhere || session_.queued() < limit_ - size()) {
        call_method(self_, k_EnqueueTasks, {session_id_, one});
      }
    }
  }

  Placed place(py::handle task, py::handle task_hash) {
    InHand hand(holdings_, task);
    if (feed_.answered_copy(session_id_, task_hash) || in_batch_.contains(task_hash)) {
      hand.release();  // answered meanwhile, or a copy of a task in this batch
      return Placed::kSkipped;
    }
    if (excluded_for_session(task)) {
      hand.release();
      not_for_session(task, task_hash);
      return Placed::kElsewhere;
    }
    const bool held = client_.contains(task_hash);
    if (held && !session_.is_open(task_hash) && session_.open_full()) {
      hand.keep();
      return Placed::kSkipped;
    }
    py::object pushed_out = session_.make_open(task_hash, task, &in_batch_);
    hand.release();
    if (pushed_out) holdings_.keep(pushed_out);
    return held ? Placed::kElsewhere : Placed::kInBatch;  // a task the client holds stays open
  }

  py::handle self_, session_id_, session_obj_;
  const Globals& g_;
  Membership client_;  // what the client holds
  py::object excludes_obj_;
  Membership excludes_;  // what this session must not be sent
  FeedState feed_;
  SessionView session_;
  const Py_ssize_t limit_;
  py::object task_key_, exclude_key_;
  py::list results_;
  ValueSet in_batch_;
  Holdings holdings_;
};

py::object feed_get_batch(Args& a) {
  py::handle self = a[0], session_id = a[1], client_hashes = a[2];
  const Globals& g = a.globals();
  g.log("FEED: Finding next batch of questions in stream");
  py::object session = call_method(self, kGetSession, {session_id}, kCreate, {Py_True});
  call_method(self, k_RequeueExpiredOpenTasks);
  py::list results = BatchRequest(self, session_id, session, client_hashes, g).make();
  g.log("FEED: batch of questions requested for session " + format(session_id) + ": " +
        std::to_string(PyList_GET_SIZE(results.ptr())));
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
