// The feed of one annotation job: its construction over a stream, its
// counters and progress figure, the registry of named sessions, and the
// bookkeeping of tasks put back into circulation.
#include "tessary/components/feeds/feeds.hpp"

namespace tessary::feeds {
namespace {

// The feed object of one annotation job. Construction creates its reentrant lock first, builds the
// stream through `_init_stream`, filters it against the database when sessions do not overlap, and
// then sets every attribute the other methods read. FeedState wraps the feed's requeued map. Each
// key in it is a task hash, or a (session id, hash) pair when sessions overlap. A key maps to
// False once its task is put back and to True once a copy of it is answered. The registry methods
// add, look up and end sessions. On a non-overlapping feed, a replaced or ended session hands its
// open and queued tasks back to the shared stream.
const Name kStream("Stream");
const Name kTotal("total");
const Name kApply("apply");
const Name kTee("tee");
const Name kGetProgress("get_progress");
const Name kRound("round");
const Name k_InitStream("_init_stream");
const Name kLen("__len__");
const Name kTask("task");
const Name kAcquire("acquire");
const Name kRelease("release");
// Keyword names passed to the stream's `apply`: recount gets auto_count_stream and args gets the
// filter's arguments.
const KwNames kApplyArgs({"recount", "args"});
const KwNames kStreamArgs({"total", "count_stream"});

// The threading.RLock class. Being reentrant, it lets one thread acquire it again while already
// holding it, for example when get_session calls add_session.
Kept lock_type;

}  // namespace

// ---------------------------------------------------------------------------
// The feed's lock

void import_lock_type() { lock_type.set(import_attr("threading", "RLock")); }

// Each feed gets a lock of its own, made in `__init__` before anything else.
py::object new_lock() { return call(lock_type, {}); }

// The lock is acquired before it is handed to `held_`. If the acquire fails, there is nothing yet
// to release; once held, `held_` calls release when the FeedLock goes away.
FeedLock::FeedLock(py::handle feed) {
  py::object lock = get_attr(feed, k_Lock);
  call_method(lock, kAcquire);
  held_.reset(std::move(lock), &kRelease);
}

// ---------------------------------------------------------------------------
// Bookkeeping of tasks that may exist twice

FeedState::FeedState(py::handle feed, const Globals& globals)
    : self(feed), g(globals), overlap(truthy(get_attr(feed, k_Overlap))), requeued(get_attr(feed, k_RequeuedHashes)) {}

py::object FeedState::requeue_key(py::handle session_id, py::handle task_hash) const {
  // Without overlap there is a single shared stream, so the hash alone is the key. With overlap
  // each session has its own copy, so the key becomes, for example, ("a", h).
  if (!overlap) return borrow(task_hash);
  return tuple_of(session_id, task_hash);
}

void FeedState::mark_requeued(py::handle session_id, py::handle task_hash) const {
  // setdefault leaves an existing True in place, so a task that was answered and is put back again
  // still counts as answered.
  setdefault(requeued, requeue_key(session_id, task_hash), Py_False);
}

bool FeedState::answered_copy(py::handle session_id, py::handle task_hash) const {
  // Shortcut for the common empty map, which avoids building a key tuple.
  if (length(requeued) == 0) return false;
  // Identity with True: only an answered copy counts. False (put back but unanswered) and a
  // missing key both give false.
  return getitem_default(requeued, requeue_key(session_id, task_hash)).ptr() == Py_True;
}

// Returns whether the answer was recorded. When not closed, the key is always set to True. When
// closed, it is set only if the task was put back earlier; for example, a closed answer to a task
// never requeued returns false and leaves the map unchanged.
bool FeedState::mark_answered(py::handle session_id, py::handle task_hash, bool closed) const {
  py::object key = requeue_key(session_id, task_hash);
  // An answer that closed the only copy there is leaves nothing to remember.
  if (closed && (length(requeued) == 0 || !contains(requeued, key))) return false;
  setitem(requeued, key, Py_True);
  return true;
}

// Every task is marked as requeued for this session before the whole list goes to the front of the
// stream through its extendleft.
void FeedState::put_back(py::handle stream, py::handle session_id, py::handle tasks) const {
  py::object task_key = g.get(kTaskHashAttr);
  Iter it(tasks);
  while (py::object task = it.next()) mark_requeued(session_id, getitem(task, task_key));
  call_method(stream, kExtendleft, {tasks});
}

// Collects a session's tasks to hand back: its open tasks first when `with_open` is set, then
// everything drained from its queue. Tasks are de-duplicated by hash across both sources, and any
// task whose copy is already answered is dropped.
py::list FeedState::gather(const SessionView& session, py::handle session_id, bool with_open) const {
  py::object task_key = g.get(kTaskHashAttr);
  py::list out;
  ValueSet seen;
  auto add = [&](py::handle task) {
    py::object task_hash = getitem(task, task_key);
    if (seen.contains(task_hash) || answered_copy(session_id, task_hash)) return;
    seen.add(task_hash);
    append(out, task);
  };
  if (with_open) {
    // The session is touched before its open tasks are read, as work stealing also does.
    session.touch(g);
    for (py::handle task : session.open_tasks()) add(task);
  }
  for (py::handle task : session.drain()) add(task);
  return out;
}

// The registered sessions in dict order, with the default session always appended last.
std::vector<py::object> FeedState::all_sessions() const {
  std::vector<py::object> out;
  py::object sessions = get_attr(self, k_Sessions);
  Iter it(checked(PyDict_Values(sessions.ptr())));
  while (py::object session = it.next()) out.push_back(std::move(session));
  out.push_back(get_attr(self, k_DefaultSession));
  return out;
}

// ---------------------------------------------------------------------------
// Construction

const char* const kFeedDoc =
    "A Feed manages a stream of examples and handles sending batches\n"
    "    of questions to annotator sessions as well as tracking answers and\n"
    "    progress.";

py::object feed_init(Args& a) {
  // Positions of the constructor's arguments in `a`, in the order of the signature in the Def
  // below.
  enum {
    kSelf, kStreamArg, kValidatorArg, kMaxSessionsArg, kBatchSizeArg, kDbArg, kViewIdArg, kDatasetArg, kOverlapArg,
    kAutoCountArg, kExcludeByArg, kExcludeArg, kTimeoutArg, kTargetArg, kTotalArg, kTotalBySessionArg
  };
  py::handle self = a[kSelf];
  const Globals& g = a.globals();
  set_attr(self, k_Lock, new_lock());  // before any method can run

  g.log("FEED: Initializing from controller", {{"auto_count_stream", a[kAutoCountArg]},
                                               {"batch_size", a[kBatchSizeArg]},
                                               {"dataset", a[kDatasetArg]},
                                               {"db", a[kDbArg]},
                                               {"exclude", a[kExcludeArg]},
                                               {"exclude_by", a[kExcludeByArg]},
                                               {"max_sessions", a[kMaxSessionsArg]},
                                               {"overlap", a[kOverlapArg]},
                                               {"self", self},
                                               {"stream", a[kStreamArg]},
                                               {"target_total_annotated", a[kTargetArg]},
                                               {"timeout_seconds", a[kTimeoutArg]},
                                               {"total_annotated", a[kTotalArg]},
                                               {"total_annotated_by_session", a[kTotalBySessionArg]},
                                               {"validator", a[kValidatorArg]},
                                               {"view_id", a[kViewIdArg]}});

  // `_init_stream` returns a pair: the Stream, and the untouched tee branch kept for copying (None
  // without overlap).
  py::object streams = call_method(self, k_InitStream, {a[kStreamArg], a[kOverlapArg], a[kAutoCountArg]});
  auto [stream, kept] = unpack<2>(streams);
  set_attr(self, k_Stream, stream);
  set_attr(self, k_OriginalData, kept);

  // The construction filter and the sessions read the same database.
  py::object db = a.object(kDbArg);
  bool have_db = !db.is_none();
  // Without overlap, a database is fetched if none was given. The shared stream is then filtered
  // by filter_datasets with (db, exclude, exclude_by), recounting when auto_count_stream is set.
  if (!truthy(a[kOverlapArg])) {
    if (!have_db) {
      db = call(g.get(kGetDb), {});
      have_db = true;
    }
    py::object filter_args = tuple_of(db, a[kExcludeArg], a[kExcludeByArg]);
    call_method(get_attr(self, k_Stream), kApply, {g.get(kFilterDatasets)}, kApplyArgs,
                {a[kAutoCountArg], filter_args});
  }

  set_attr(self, k_ProgressTotal, py::none());
  set_attr(self, k_BatchSize, a[kBatchSizeArg]);
  set_attr(self, k_MaxSessions, a[kMaxSessionsArg]);
  set_attr(self, k_ViewId, a[kViewIdArg]);
  set_attr(self, k_AutoCountStream, a[kAutoCountArg]);
  // A None exclude becomes a fresh empty list, so later code can always iterate it.
  set_attr(self, k_Exclude, a[kExcludeArg].is_none() ? new_list() : a.object(kExcludeArg));
  set_attr(self, k_ExcludeBy, a[kExcludeByArg]);
  // exclude_by equal to "task" selects the task hash attribute; any other value selects the input
  // hash attribute.
  const bool by_task = equals(get_attr(self, k_ExcludeBy), kTask);
  set_attr(self, k_ExcludeAttr, g.get(by_task ? kTaskHashAttr : kInputHashAttr));
  // Reuses the database fetched for the filter. Only an overlapping feed given no db fetches one
  // here.
  set_attr(self, k_Db, have_db ? db : call(g.get(kGetDb), {}));
  set_attr(self, k_Dataset, a[kDatasetArg]);
  set_attr(self, k_Validator, a[kValidatorArg]);
  set_attr(self, k_Overlap, a[kOverlapArg]);
  set_attr(self, k_TimeoutSeconds, a[kTimeoutArg]);
  set_attr(self, k_TargetAnnotated, a[kTargetArg]);
  // None for either total becomes 0 or an empty Counter. The session counters always start from
  // zero.
  set_attr(self, k_TotalAnnotated, a[kTotalArg].is_none() ? new_int(0) : a.object(kTotalArg));
  set_attr(self, k_TotalAnnotatedBySession,
           a[kTotalBySessionArg].is_none() ? call(g.get(kCounter), {}) : a.object(kTotalBySessionArg));
  set_attr(self, k_SessionAnnotated, new_int(0));
  set_attr(self, k_SessionAnnotatedBySession, call(g.get(kCounter), {}));
  set_attr(self, k_SessionQueuedBySession, call(g.get(kCounter), {}));
  set_attr(self, k_Sessions, new_dict());
  // The default session reads the shared stream with the feed's batch size.
  set_attr(self, k_DefaultSession, call(g.get(kSession), {get_attr(self, k_Stream), a[kBatchSizeArg]}));
  set_attr(self, k_SessionHistoryExcludes, new_dict());
  set_attr(self, k_SessionAliasExcludes, new_dict());
  set_attr(self, k_QueuedDuringWorkStealing, new_dict());
  set_attr(self, k_RequeuedHashes, new_dict());
  set_attr(self, k_SessionExcludeSets, new_dict());
  return py::none();
}

const Def kFeedInitDef{
    "__init__",
    "Feed.__init__(self, stream: StreamType, validator: Optional[Validator] = None, max_sessions: int = 10, "
    "batch_size: int = 10, db: Optional[Database] = None, view_id: Optional[str] = None, "
    "dataset: Optional[str] = None, overlap: float = 0.0, auto_count_stream: bool = False, "
    "exclude_by: str = 'task', exclude: Optional[List[str]] = [], timeout_seconds: int = 3600, "
    "target_total_annotated: Optional[int] = None, total_annotated: Optional[int] = 0, "
    "total_annotated_by_session: Optional[Counter] = Counter())",
    feed_init};

// Without overlap, the data goes straight into a Stream with total None and nothing kept.
py::object feed_init_stream(Args& a) {
  enum { kSelf, kDataArg, kOverlapArg, kAutoCountArg };
  const Globals& g = a.globals();
  py::object data = a.object(kDataArg);
  py::object total = py::none();
  py::object kept = py::none();
  if (truthy(a[kOverlapArg])) {
    // The total is known only when the data has `__len__`, as a list does; a plain iterator leaves
    // it None.
    if (has_attr(data, kLen)) total = new_int(length(data));
    // After tee the original iterator must not be read again, so `data` is replaced by one branch
    // and the other is kept for later sessions.
    auto [first, second] = unpack<2>(call_method(g.get(kItertools), kTee, {data}));
    data = first;
    kept = second;
  }
  py::object stream = call(g.get(kStream), {data}, kStreamArgs, {total, a[kAutoCountArg]});
  return tuple_of(stream, kept);
}

const Def kFeedInitStreamDef{
    "_init_stream",
    "Feed._init_stream(self, data: StreamType, overlap: bool, auto_count_stream: bool)\n"
    "Initialize a Stream object based on the data stream passed to Feed.\n"
    "        If feed_overlap is set, copy the original data to initialize new streams from.",
    locked<feed_init_stream>};

py::object feed_copy_stream(Args& a) {
  py::handle self = a[0];
  const Globals& g = a.globals();
  // The kept branch is split again each time: one half becomes the new kept original and the other
  // feeds the new session. Every new session therefore receives the data from its start.
  auto [kept, copy] = unpack<2>(call_method(g.get(kItertools), kTee, {get_attr(self, k_OriginalData)}));
  set_attr(self, k_OriginalData, kept);
  // The new stream reuses the main stream's total and the feed's auto-count setting.
  py::object total = get_attr(get_attr(self, k_Stream), kTotal);
  return call(g.get(kStream), {copy}, kStreamArgs, {total, get_attr(self, k_AutoCountStream)});
}

const Def kFeedCopyStreamDef{
    "_copy_stream",
    "Feed._copy_stream(self)\n"
    "Copy the original data into a new Stream.\n"
    "        Used by `Feed.add_session` when feed_overlap is set, and a new session is added",
    locked<feed_copy_stream>};

// ---------------------------------------------------------------------------
// Properties and progress

py::object feed_stream(Args& a) { return get_attr(a[0], k_Stream); }
const Def kFeedStreamDef{"stream", "Feed.stream(self) -> Stream\nThe stream of tasks", feed_stream};

py::object feed_batch_size(Args& a) { return get_attr(a[0], k_BatchSize); }
const Def kFeedBatchSizeDef{"batch_size", "Feed.batch_size(self) -> int\nBatch size of tasks to send to annotator",
                            feed_batch_size};

// A tuple of the keys of the sessions dict, which are the session ids.
py::object feed_session_ids(Args& a) { return checked(PySequence_Tuple(get_attr(a[0], k_Sessions).ptr())); }
const Def kFeedSessionIdsDef{"session_ids", "Feed.session_ids(self) -> Tuple[str]\nTuple of all session ids",
                             feed_session_ids};

py::object feed_progress(Args& a) { return call_method(a[0], kGetProgress); }
const Def kFeedProgressDef{"progress",
                           "Feed.progress(self) -> Optional[float]\n"
                           "Progress as a percentage (between 0.0 - 1.0).\n"
                           "        Returns None if unable to calculate lenght of stream",
                           feed_progress};

py::object feed_target_annotated(Args& a) { return get_attr(a[0], k_TargetAnnotated); }
const Def kFeedTargetAnnotatedDef{"target_annotated",
                                  "Feed.target_annotated(self) -> Optional[int]\n"
                                  "Target number of examples annotated. Can be set\n"
                                  "        by the user in the `total_examples_target` setting.\n"
                                  "        Used for progress tracking.",
                                  feed_target_annotated};

py::object feed_total_annotated(Args& a) { return get_attr(a[0], k_TotalAnnotated); }
const Def kFeedTotalAnnotatedDef{"total_annotated",
                                 "Feed.total_annotated(self) -> int\nTotal examples annotated for this dataset.",
                                 feed_total_annotated};

py::object feed_total_annotated_by_session(Args& a) { return get_attr(a[0], k_TotalAnnotatedBySession); }
const Def kFeedTotalAnnotatedBySessionDef{"total_annotated_by_session",
                                          "Feed.total_annotated_by_session(self) -> Counter\n"
                                          "Map of session_id: total number of\n"
                                          "        examples annotated by that session",
                                          feed_total_annotated_by_session};

py::object feed_session_annotated(Args& a) { return get_attr(a[0], k_SessionAnnotated); }
const Def kFeedSessionAnnotatedDef{"session_annotated",
                                   "Feed.session_annotated(self) -> int\n"
                                   "Total number of examples annotated in this session.\n"
                                   "        This will be reset to 0 if the Tessary process is ended\n"
                                   "        then restarted.",
                                   feed_session_annotated};

py::object feed_session_annotated_by_session(Args& a) { return get_attr(a[0], k_SessionAnnotatedBySession); }
const Def kFeedSessionAnnotatedBySessionDef{"session_annotated_by_session",
                                            "Feed.session_annotated_by_session(self) -> Counter\n"
                                            "Map of session_id: total number of\n"
                                            "        examples annotated in this Tessary process.",
                                            feed_session_annotated_by_session};

// The target is chosen in this order: a truthy progress total, then target_annotated, then the
// stream's total. A missing target, or one of zero or less, gives None.
py::object feed_get_progress(Args& a) {
  py::handle self = a[0], session_id = a[1];
  py::object target = get_attr(self, k_ProgressTotal);
  if (!truthy(target)) {
    target = get_attr(self, k_TargetAnnotated);
    if (target.is_none()) target = get_attr(get_attr(self, k_Stream), kTotal);
  }
  if (target.is_none()) return py::none();
  if (!compare(target, new_int(0), Py_GT)) return py::none();
  py::object done;
  // With overlap, progress belongs to one session, so a falsy id gives None and an unknown id
  // counts as 0 done.
  if (truthy(get_attr(self, k_Overlap))) {
    if (!truthy(session_id)) return py::none();
    done = getitem_default(get_attr(self, k_TotalAnnotatedBySession), session_id, new_int(0));
  } else {
    done = get_attr(self, k_TotalAnnotated);
  }
  py::object progress = checked(PyNumber_TrueDivide(done.ptr(), target.ptr()));
  // A zero ratio is returned as computed. Any other ratio is rounded to two places and capped at
  // 1.0; for example, 7 / 3 rounds to 2.33 and becomes 1.0, while 1 / 3 gives 0.33.
  if (truthy(progress)) {
    progress = call(a.global(kRound), {progress, new_int(2)});
    py::object one = new_float(1.0);
    if (compare(one, progress, Py_LT)) progress = one;
  }
  return progress;
}

const Def kFeedGetProgressDef{
    "get_progress",
    "Feed.get_progress(self, session_id: Optional[Iterable[str]] = None) -> Optional[float]\n"
    "Get the annotation progress as a percentage between 0.0 and 1.0. If it's\n"
    "        not possible to get the stream length and no target number of annotations\n"
    "        is set, return None.\n"
    "        session_id (Optional[Iterable[str]]): Id of the session to calculate progress for\n"
    "        RETURNS (Optional[float]): Progress percentage as a float between 0.0 and 1.0\n"
    "        ",
    locked<feed_get_progress>};

// ---------------------------------------------------------------------------
// Session registry

py::object feed_add_session(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  py::object sessions = get_attr(self, k_Sessions);
  py::object limit = get_attr(self, k_MaxSessions);
  // The limit counts every session already registered, including one whose id is about to be
  // replaced.
  if (compare(new_int(length(sessions)), limit, Py_GE))
    raise_instance(call(g.get(kMaxSessionsExceededException), {session_id, limit}));

  // Everything that can fail comes before the session is registered.
  py::object fetched =
      call(g.get(kFetchExcludeHashes), {get_attr(self, k_Db), list_of(session_id), get_attr(self, k_ExcludeBy)});
  py::object history = to_list(fetched);
  FeedState feed(self, g);
  // With overlap the new session gets a fresh copy of the data; otherwise it shares the feed's
  // stream.
  py::object stream = feed.overlap ? call_method(self, k_CopyStream) : get_attr(self, k_Stream);
  py::object session = call(g.get(kSession), {stream, get_attr(self, k_BatchSize)});

  py::object replaced = getitem_default(sessions, session_id);
  setitem(sessions, session_id, session);
  setitem(get_attr(self, k_SessionHistoryExcludes), session_id, history);
  // With overlap the replaced session's tasks are simply dropped together with it, since they
  // belong to its own copy of the stream.
  if (!replaced.is_none() && !feed.overlap) {
    // The session that was replaced hands its tasks back to the shared stream.
    py::list tasks = feed.gather(SessionView(replaced), session_id, true);
    if (length(tasks) > 0) feed.put_back(get_attr(self, k_Stream), session_id, tasks);
  }
  return py::none();
}

const Def kFeedAddSessionDef{"add_session",
                             "Feed.add_session(self, session_id: str)\n"
                             "Add a new session if the total number of sessions is less than max_sessions\n"
                             "        session_id (str): Session ID to add\n"
                             "        ",
                             locked<feed_add_session>};

py::object feed_get_session(Args& a) {
  py::handle self = a[0], session_id = a[1], create = a[2];
  // A call without an id is allowed only on a non-overlapping feed, where the default session
  // serves it.
  if (session_id.is_none()) {
    py::object overlap = get_attr(self, k_Overlap);
    if (truthy(overlap)) raise_instance(call(a.global(kNoSessionFeedOverlapException), {overlap}));
    return get_attr(self, k_DefaultSession);
  }
  py::object sessions = get_attr(self, k_Sessions);
  // A session is added only when the id is missing and `create` is truthy; add_session may raise
  // at the session limit.
  if (!contains(sessions, session_id) && truthy(create)) call_method(self, kAddSession, {session_id});
  py::object session = getitem_default(sessions, session_id);
  // An unknown id without `create` falls back to the default session.
  return session.is_none() ? get_attr(self, k_DefaultSession) : session;
}

const Def kFeedGetSessionDef{
    "get_session",
    "Feed.get_session(self, session_id: Optional[str] = None, create: bool = False)\n"
    "Get the current session based on a session_id.\n"
    "        If no session_id and no overlap, assume this is a single annotator project\n"
    "        and return the default session.\n"
    "        If overlap is set and no session_id provided raise exception.\n"
    "        session_id (Optional[str]): The Session ID\n"
    "        create: (bool): Create session if it doesn't exist. If False, return the default session\n"
    "        RETURNS (Session): Current session\n"
    "        ",
    locked<feed_get_session>};

py::object feed_end_session(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: Ending session " + format(session_id));
  py::object sessions = get_attr(self, k_Sessions);
  // An unknown id returns False and changes nothing.
  if (!contains(sessions, session_id)) return new_bool(false);
  py::object session = getitem(sessions, session_id);
  // The session leaves the registry before its tasks are gathered and put back.
  if (PyObject_DelItem(sessions.ptr(), session_id.ptr()) < 0) throw_python_error();
  FeedState feed(self, g);
  if (!feed.overlap) {
    // Its queued and open tasks go back to the front of the shared stream.
    py::list tasks = feed.gather(SessionView(session), session_id, true);
    if (length(tasks) > 0) feed.put_back(get_attr(self, k_Stream), session_id, tasks);
  }
  return new_bool(true);
}

const Def kFeedEndSessionDef{"end_session",
                             "Feed.end_session(self, session_id: str) -> Optional[bool]\n"
                             "End a session, and optionally return a bool\n"
                             "        that indicates if any resources were freed.",
                             locked<feed_end_session>};

py::object feed_set_session_aliases(Args& a) {
  py::handle self = a[0], session_id = a[1], related = a[2];
  // The names to look up are the feed's exclude datasets other than its own dataset, followed by
  // the related sessions.
  py::object own = get_attr(self, k_Dataset);
  py::object names = new_list();
  Iter excluded(get_attr(self, k_Exclude));
  while (py::object name = excluded.next()) {
    if (compare(name, own, Py_NE)) append(names, name);
  }
  Iter others(related);
  while (py::object name = others.next()) append(names, name);
  py::object fetched = call(a.global(kFetchExcludeHashes), {get_attr(self, k_Db), names, get_attr(self, k_ExcludeBy)});
  // Stored per session id; a later call for the same id replaces the earlier list.
  setitem(get_attr(self, k_SessionAliasExcludes), session_id, to_list(fetched));
  return py::none();
}

const Def kFeedSetSessionAliasesDef{
    "set_session_aliases",
    "Feed.set_session_aliases(self, session_id: str, related_sessions: Set[str]) -> None\n"
    "Specify the sessions that belong to the same user as the given session_id",
    locked<feed_set_session_aliases>};

}  // namespace tessary::feeds
