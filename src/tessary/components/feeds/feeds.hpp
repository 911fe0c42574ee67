// The session feed: declarations shared by the files of
// tessary.components.feeds.
//
//   containers.cpp  a session's task queue and open-task buffer, directly
//   session.cpp     the Session class and the view of a session the feed uses
//   feed.cpp        the Feed's construction, counters, progress, the session
//                   registry and the bookkeeping of tasks put back
//   batches.cpp     handing out batches and receiving answers
//   expiry.cpp      expiry of idle sessions and work stealing
//   module.cpp      the module table
//
// Where a task can be in the feed (without overlap):
//   - in the shared stream (new, or put back at its front),
//   - queued in one session (pulled, not yet handed out, or handed out and
//     pushed out of its open buffer by a client that asks ahead),
//   - open in one or more sessions (handed out, not yet answered),
//   - answered.
// A task leaves the first three only by an answer, so none is lost. What a
// session holds (queued or open) goes to no other session until it idles
// past the timeout, ends or is replaced, when it goes back to the front of
// the shared stream; only work stealing, once the stream has run dry, hands
// an open task on earlier. A task that one session must not see (its own
// dataset holds it) goes back to the shared stream for the others.
//
// Two attributes of the feed serve this bookkeeping:
//   - `_requeued_hashes`: a task (by its requeue key) that may exist twice,
//     because it was put back or taken over, or because an answer came for
//     it where it was not open, mapped to whether it has been answered; a
//     copy of an answered task is closed where it is open and never handed
//     out again.
//   - `_session_exclude_sets`: per session id, the hashed set of what the
//     session must not be sent, built again only when the lists it was built
//     from change.
// Every method of the feed runs under `_lock`, the feed's own reentrant lock,
// so calls from a server's threads behave as if they ran one after another.
#pragma once

#include "tessary/components/feeds/containers.hpp"

#include <optional>
#include <vector>

namespace tessary::feeds {

// Module names, looked up when they are used.
inline const Name kTimer("timer");
inline const Name kQueue("Queue");
inline const Name kFIFOCache("FIFOCache");
inline const Name kCounter("Counter");
inline const Name kItertools("itertools");
inline const Name kSession("Session");
inline const Name kSetHashes("set_hashes");
inline const Name kGetDb("get_db");
inline const Name kFilterDatasets("filter_datasets");
inline const Name kFetchExcludeHashes("fetch_exclude_hashes");
inline const Name kTaskHashAttr("TASK_HASH_ATTR");
inline const Name kInputHashAttr("INPUT_HASH_ATTR");
inline const Name kViewIdAttr("VIEW_ID_ATTR");
inline const Name kMaxSessionsExceededException("MaxSessionsExceededException");
inline const Name kNoSessionFeedOverlapException("NoSessionFeedOverlapException");

// Session attributes.
inline const Name k_Stream("_stream");
inline const Name k_BatchSize("_batch_size");
inline const Name k_Timestamp("_timestamp");
inline const Name k_Tasks("_tasks");
inline const Name k_OpenTasks("_open_tasks");

// Feed attributes (`_stream` and `_batch_size` are named as the session's).
inline const Name k_OriginalData("_original_data");
inline const Name k_ProgressTotal("_progress_total");
inline const Name k_MaxSessions("_max_sessions");
inline const Name k_ViewId("_view_id");
inline const Name k_AutoCountStream("_auto_count_stream");
inline const Name k_Exclude("_exclude");
inline const Name k_ExcludeBy("_exclude_by");
inline const Name k_ExcludeAttr("_exclude_attr");
inline const Name k_Db("_db");
inline const Name k_Dataset("_dataset");
inline const Name k_Validator("_validator");
inline const Name k_Overlap("_overlap");
inline const Name k_TimeoutSeconds("_timeout_seconds");
inline const Name k_TargetAnnotated("_target_annotated");
inline const Name k_TotalAnnotated("_total_annotated");
inline const Name k_TotalAnnotatedBySession("_total_annotated_by_session");
inline const Name k_SessionAnnotated("_session_annotated");
inline const Name k_SessionAnnotatedBySession("_session_annotated_by_session");
inline const Name k_SessionQueuedBySession("_session_queued_by_session");
inline const Name k_Sessions("_sessions");
inline const Name k_DefaultSession("_default_session");
inline const Name k_SessionHistoryExcludes("_session_history_excludes");
inline const Name k_SessionAliasExcludes("_session_alias_excludes");
inline const Name k_QueuedDuringWorkStealing("_queued_during_work_stealing");
inline const Name k_RequeuedHashes("_requeued_hashes");
inline const Name k_SessionExcludeSets("_session_exclude_sets");
inline const Name k_Lock("_lock");

// Members reached through the host, so that a subclass's own are used.
inline const Name kTimestamp("timestamp");
inline const Name kExtendleft("extendleft");
inline const Name kEmpty("empty");
inline const Name kGetSession("get_session");
inline const Name kAddSession("add_session");
inline const Name k_CopyStream("_copy_stream");
inline const Name k_EnqueueTasks("_enqueue_tasks");
inline const Name k_RequeueExpiredOpenTasks("_requeue_expired_open_tasks");
inline const Name k_QueueOpenTasksFromOtherSessions("_queue_open_tasks_from_other_sessions");

// How many times `while count < value` runs for a count that starts at 0 and
// grows by one, as the host compares: a batch size may be any number.
Py_ssize_t count_limit(py::handle value);

// ---------------------------------------------------------------------------
// The feed's own lock: a host threading.RLock, reentrant (the feed's methods
// call each other through the host), whose acquire tries first and then
// waits with the interpreter lock released, so a thread that holds it can
// finish a database call while others wait.

// Reads the lock's class; called once, when the module is imported.
void import_lock_type();
py::object new_lock();

// Holds the feed's lock for a scope.
class FeedLock {
 public:
  explicit FeedLock(py::handle feed);

 private:
  Closing held_;
};

// A feed method that runs under the feed's lock.
template <Impl F>
py::object locked(Args& a) {
  FeedLock hold(a[0]);
  return F(a);
}

// ---------------------------------------------------------------------------
// A session as the feed works on it: its queue and its buffer of open tasks,
// each read from the session when first used. Setting up the direct ways
// costs more than one call through the host methods saves, so a view for a
// single step (`direct` false) goes through the methods.
class SessionView {
 public:
  explicit SessionView(py::handle session, bool direct = true) : self_(borrow(session)), direct_(direct) {}

  py::handle self() const { return self_; }
  py::object stream() const { return get_attr(self_, k_Stream); }
  // Sets the last-access time from the module's `timer`.
  void touch(const Globals& g) const { touch_with(g.get(kTimer)); }
  void touch_with(py::handle timer) const { set_attr(self_, k_Timestamp, call(timer, {})); }

  Py_ssize_t queued() const { return tasks().size(); }
  void enqueue(py::handle task) const { tasks().put(task); }
  // Never waits: an empty queue raises the host's queue.Empty.
  py::object take() const { return tasks().take(); }

  Py_ssize_t open_count() const { return open().size(); }
  bool open_full() const { return open().full(); }
  bool is_open(py::handle task_hash) const { return open().contains(task_hash); }
  py::list open_tasks() const { return open().values(); }
  // Closes an open task: returns it, or a null object when it was not open.
  py::object close(py::handle task_hash) const { return open().pop(task_hash); }

  // Makes `task` open under `task_hash`. When the buffer is full and the hash
  // is new, the earliest open task whose hash is not in `keep` (may be null)
  // leaves the buffer first and is returned, for the caller to queue again
  // in this session; otherwise returns a null object.
  py::object make_open(py::handle task_hash, py::handle task, ValueSet* keep = nullptr) const;
  // Takes every queued task off the queue, in queue order.
  py::list drain() const;

 private:
  const TaskQueue& tasks() const {
    if (!tasks_) tasks_.emplace(get_attr(self_, k_Tasks), direct_);
    return *tasks_;
  }
  const OpenBuffer& open() const {
    if (!open_) open_.emplace(get_attr(self_, k_OpenTasks), direct_);
    return *open_;
  }

  py::object self_;
  bool direct_;
  mutable std::optional<TaskQueue> tasks_;
  mutable std::optional<OpenBuffer> open_;
};

// ---------------------------------------------------------------------------
// The feed's bookkeeping of tasks that may exist twice, for one call.
struct FeedState {
  FeedState(py::handle feed, const Globals& globals);

  // The key under which a put-back or taken-over task is remembered: its task
  // hash, or with overlap, where every session has its own copy of every task,
  // the session id and the task hash.
  py::object requeue_key(py::handle session_id, py::handle task_hash) const;
  void mark_requeued(py::handle session_id, py::handle task_hash) const;
  // A copy of a task that was put back or taken over, answered since.
  bool answered_copy(py::handle session_id, py::handle task_hash) const;
  // Records an answer, which `closed` an open task of the answering session
  // or not; true when other copies of the task may be about.
  bool mark_answered(py::handle session_id, py::handle task_hash, bool closed) const;
  // Puts tasks back at the front of `stream`, remembering them as requeued.
  void put_back(py::handle stream, py::handle session_id, py::handle tasks) const;
  // A session's open tasks (when asked) and its queued tasks, each task hash
  // once and without copies answered elsewhere; the queue is left empty.
  py::list gather(const SessionView& session, py::handle session_id, bool with_open) const;
  // Every session of the feed, the default session last.
  std::vector<py::object> all_sessions() const;

  py::handle self;
  const Globals& g;
  bool overlap;
  py::object requeued;
};

// The hashes that a session must not be sent, from its own dataset and, with
// overlap, its aliases, as a collection to build a Membership from (null when
// there are none).
py::object session_excludes(py::handle feed, py::handle session_id);

// ---------------------------------------------------------------------------
// The public surface, each Def beside its implementation.

extern const char* const kSessionDoc;
extern const Def kSessionInitDef, kSessionStreamDef, kSessionTimestampDef, kSessionHasOpenTasksDef,
    kSessionGetOpenTasksDef, kSessionHasTasksDef, kSessionGetTaskDef, kSessionAddTaskDef, kSessionAnswerTaskDef;

extern const char* const kFeedDoc;
extern const Def kFeedInitDef, kFeedInitStreamDef, kFeedStreamDef, kFeedBatchSizeDef, kFeedSessionIdsDef,
    kFeedProgressDef, kFeedTargetAnnotatedDef, kFeedTotalAnnotatedDef, kFeedTotalAnnotatedBySessionDef,
    kFeedSessionAnnotatedDef, kFeedSessionAnnotatedBySessionDef, kFeedGetProgressDef, kFeedAddSessionDef,
    kFeedCopyStreamDef, kFeedGetSessionDef, kFeedEndSessionDef, kFeedSetSessionAliasesDef, kFeedEnqueueTasksDef,
    kFeedGetBatchDef, kFeedReceiveAnswersDef, kFeedRequeueExpiredOpenTasksDef,
    kFeedQueueOpenTasksFromOtherSessionsDef;

}  // namespace tessary::feeds
