// The session feed: hands the tasks of one stream out in batches to named
// annotator sessions, keeps each session's open (sent, unanswered) tasks, puts
// the tasks of idle or ended sessions back into circulation, lets a session
// whose stream ran dry take over open tasks of others, and counts answers.
//
// Where a task can be in the feed (without overlap):
//   - in the shared stream (new, or put back at its front),
//   - queued in one session (pulled, not yet handed out),
//   - open in one or more sessions (handed out, not yet answered),
//   - answered.
// A task leaves the first three only by an answer, so none is lost: a session
// that idles, ends, is replaced, or pushes a task out of its open buffer gives
// its tasks back to the front of the shared stream. A task that was put back
// or taken over may exist twice; `_requeued_hashes` remembers those, so that
// once one copy is answered the others are closed and never handed out.
#include "core/core.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

// Module names, looked up when they are used.
const Name kTimer("timer");
// Each of these is read from the module's globals through Globals::get at the moment of use, not
// bound once, so rebinding the module attribute (for instance `timer`) changes what later calls
// use.
const Name kQueue("Queue");
const Name kFIFOCache("FIFOCache");
const Name kCounter("Counter");
const Name kItertools("itertools");
const Name kStreamClass("Stream");
const Name kSessionClass("Session");
const Name kSetHashes("set_hashes");
const Name kGetDb("get_db");
const Name kFilterDatasets("filter_datasets");
const Name kFetchExcludeHashes("fetch_exclude_hashes");
const Name kTaskHashAttr("TASK_HASH_ATTR");
const Name kInputHashAttr("INPUT_HASH_ATTR");
const Name kViewIdAttr("VIEW_ID_ATTR");
const Name kMaxSessionsExceeded("MaxSessionsExceededException");
const Name kNoSessionOverlap("NoSessionFeedOverlapException");
const Name kRound("round");
const Name kSorted("sorted");

// Session attributes.
const Name kStream_("_stream");
// Stored on the Session instance with set_attr, so host code reading `_tasks` or `_open_tasks`
// sees the same queue and buffer that SessionView works on.
const Name kBatchSize_("_batch_size");
const Name kTimestamp_("_timestamp");
const Name kTasks_("_tasks");
const Name kOpenTasks_("_open_tasks");

// Feed attributes (the session's `_stream` and `_batch_size` share their names).
const Name kOriginalData_("_original_data");
const Name kProgressTotal_("_progress_total");
const Name kMaxSessions_("_max_sessions");
const Name kViewId_("_view_id");
const Name kAutoCountStream_("_auto_count_stream");
const Name kExclude_("_exclude");
const Name kExcludeBy_("_exclude_by");
const Name kExcludeAttr_("_exclude_attr");
const Name kDb_("_db");
const Name kDataset_("_dataset");
const Name kValidator_("_validator");
const Name kOverlap_("_overlap");
const Name kTimeoutSeconds_("_timeout_seconds");
const Name kTargetAnnotated_("_target_annotated");
const Name kTotalAnnotated_("_total_annotated");
const Name kTotalAnnotatedBySession_("_total_annotated_by_session");
const Name kSessionAnnotated_("_session_annotated");
const Name kSessionAnnotatedBySession_("_session_annotated_by_session");
const Name kSessionQueuedBySession_("_session_queued_by_session");
const Name kSessions_("_sessions");
const Name kDefaultSession_("_default_session");
const Name kSessionHistoryExcludes_("_session_history_excludes");
const Name kSessionAliasExcludes_("_session_alias_excludes");
// A dict from task hash to the id of the session that took the task over; feed_queue_from_others
// skips any hash already in it.
const Name kQueuedDuringWorkStealing_("_queued_during_work_stealing");
// A dict from requeue key to False (put back or taken over, not yet answered) or True (one copy
// answered); FeedState reads and writes it.
const Name kRequeuedHashes_("_requeued_hashes");
// Per session id, a five-item tuple (history list, alias list, their two lengths, the built
// membership collection) kept by session_excludes.
const Name kSessionExcludeSets_("_session_exclude_sets");

// Methods and attributes of host objects.
const Name kQsize("qsize");
const Name kPut("put");
const Name kGetNowait("get_nowait");
const Name kPop("pop");
const Name kMaxsize("maxsize");
const Name kExtendleft("extendleft");
const Name kEmpty("empty");
const Name kTotal("total");
const Name kApply("apply");
const Name kCheck("check");
const Name kTee("tee");
const Name kStream("stream");
const Name kTimestamp("timestamp");
const Name kGetSession("get_session");
const Name kAddSession("add_session");
const Name kInitStream("_init_stream");
const Name kCopyStream("_copy_stream");
const Name kEnqueueTasks("_enqueue_tasks");
const Name kRequeueExpired("_requeue_expired_open_tasks");
const Name kQueueFromOthers("_queue_open_tasks_from_other_sessions");

// ---------------------------------------------------------------------------
// Small helpers





py::object call_method_kw(py::handle obj, const Name& name, std::initializer_list<py::handle> args,
                          std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
  // Looks the method up on the object and calls it with positional and keyword arguments; used
  // where a keyword such as create or exclude_hashes must be passed.
  return call_kw(get_attr(obj, name), args, kwargs);
}


// A new host int; checked turns a failed allocation into a thrown host error.
py::object int_object(Py_ssize_t value) { return checked(PyLong_FromSsize_t(value)); }

Py_ssize_t size_of(py::handle obj) {
  // PyObject_Size reports -1 with an error set for an object without a length (a generator, for
  // example), which becomes a thrown host error here.
  Py_ssize_t n = PyObject_Size(obj.ptr());
  if (n < 0) throw_python_error();
  return n;
}

Py_ssize_t as_index(py::handle value) {
  // PyNumber_Index accepts ints and objects with __index__ but raises TypeError for a float, so a
  // batch size of 10.0 fails here rather than being truncated.
  py::object index = checked(PyNumber_Index(value.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
  // An int too large for Py_ssize_t raises OverflowError in the conversion, which is rethrown.
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  return n;
}

// obj[key] += amount, as the host does it (a Counter gives 0 for a new key).
void add_to_item(py::handle obj, py::handle key, py::handle amount) {
  // The read goes through __getitem__, so a Counter gives 0 for a new key and 0 + amount is
  // stored; a plain dict without the key raises KeyError instead.
  py::object value = checked(PyObject_GetItem(obj.ptr(), key.ptr()));
  py::object sum = checked(PyNumber_InPlaceAdd(value.ptr(), amount.ptr()));
  if (PyObject_SetItem(obj.ptr(), key.ptr(), sum.ptr()) < 0) throw_python_error();
}

// self.name += amount
void add_to_attr(py::handle obj, const Name& name, py::handle amount) {
  // The in-place add produces a new object for an int, so the attribute must be set again
  // afterwards; for a mutable value the same object may come back.
  py::object value = get_attr(obj, name);
  set_attr(obj, name, checked(PyNumber_InPlaceAdd(value.ptr(), amount.ptr())));
}

void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_python_error();
}

// Adds `key` to the set; false when it was there already.
bool set_add_new(py::handle set, py::handle key) {
  // Membership is tested first because PySet_Add does not tell whether the key was new; an
  // unhashable key raises TypeError already here.
  int r = PySet_Contains(set.ptr(), key.ptr());
  if (r < 0) throw_python_error();
  if (r) return false;
  if (PySet_Add(set.ptr(), key.ptr()) < 0) throw_python_error();
  return true;
}

bool set_contains(py::handle set, py::handle key) {
  int r = PySet_Contains(set.ptr(), key.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

// Raises an instance of the module's exception class `cls` built from `args`.
[[noreturn]] void raise_instance(py::handle cls, std::initializer_list<py::handle> args) {
  // The exception is built by calling its class with the arguments, then raised with the
  // instance's own type, so a subclass instance keeps its type and its arguments.
  py::object exc = call(cls, args);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw_python_error();
}

// A collection of hashes to test membership in: hashed lookups for sets and
// dicts, a set built once for a list or tuple (the answer is the same), the
// collection's own `in` for anything else or for values that cannot be hashed.
class Membership {
 public:
  // Holds no collection: empty() is true and contains() answers false for every value.
  Membership() = default;
  // Chooses once how lookups will run: a set or dict is asked directly, a list or tuple through a
  // set copy when all members hash, anything else through its own `in`.
  explicit Membership(py::handle collection) {
    // A null handle or None holds nothing, so every question answers false.
    if (!collection || collection.is_none()) return;
    PyObject* p = collection.ptr();
    // A collection of length 0 also holds nothing; a collection without a length raises here, so a
    // generator cannot be passed.
    if (size_of(collection) == 0) return;
    items_ = borrow(collection);
    // Sets, frozensets and dicts are kept as they are and answer by hashing, dicts by their keys.
    if (PyAnySet_Check(p) || PyDict_Check(p)) return;
    if (PyList_Check(p) || PyTuple_Check(p)) {
      // The copy is a snapshot: members appended to the list after this point are not seen by this
      // Membership.
      PyObject* set = PySet_New(p);
      if (set) {
        items_ = py::reinterpret_steal<py::object>(set);
      } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
      } else {
        throw_python_error();
      }
    }
  }

  // True when nothing is held: no collection, None, or one of length 0.
  bool empty() const { return !items_; }

  // Dispatches on the kind of collection held; when a list was copied into a set, items_ is that
  // set and takes the hashed branch.
  bool contains(py::handle value) const {
    if (!items_) return false;
    PyObject* p = items_.ptr();
    int r;
    if (PyAnySet_Check(p)) {
      r = PySet_Contains(p, value.ptr());
    } else if (PyDict_Check(p)) {
      r = PyDict_Contains(p, value.ptr());
    } else {
      r = PySequence_Contains(p, value.ptr());
    }
    if (r < 0) {
      // Only a hashed collection swallows TypeError, the error an unhashable value raises, and
      // answers false; a sequence's `in` that fails propagates its error.
      if (PyErr_ExceptionMatches(PyExc_TypeError) && (PyAnySet_Check(p) || PyDict_Check(p))) {
        PyErr_Clear();  // an unhashable value is in no hashed collection
        return false;
      }
      throw_python_error();
    }
    return r == 1;
  }

 private:
  py::object items_;
};

// ---------------------------------------------------------------------------
// The host classes whose instances the feed may work on directly, set when
// the module is imported and kept for the life of the process.
struct HostTypes {
  // Each is a reference taken at import and kept for the life of the process; the direct paths
  // compare exact types against these before touching internals.
  PyObject* queue = nullptr;         // queue.Queue
  // Raised by TaskQueue::take when the direct path finds the deque empty, the same class
  // get_nowait raises.
  PyObject* empty = nullptr;         // queue.Empty
  PyObject* fifo_cache = nullptr;    // cachetools.FIFOCache
  PyObject* deque = nullptr;         // collections.deque
  PyObject* ordered_dict = nullptr;  // collections.OrderedDict
};
// Filled in by the module body before either class is built, so every TaskQueue and OpenBuffer
// sees it set.
HostTypes host;

const Name kAcquire("acquire");
const Name kRelease("release");
const Name kAppend("append");
const Name kPopleft("popleft");
const Name kNotify("notify");
const Name kWaiters("_waiters");
const Name kQueueDeque("queue");
const Name kMutex("mutex");
const Name kNotEmpty("not_empty");
const Name kNotFull("not_full");
const Name kUnfinishedTasks("unfinished_tasks");
// The name-mangled private attributes of the cache classes (`__data` declared inside class Cache
// is stored as `_Cache__data`); OpenBuffer reads and writes them directly.
const Name kCacheData("_Cache__data");
const Name kCacheSize("_Cache__size");
const Name kCacheMaxsize("_Cache__maxsize");
const Name kCacheCurrsize("_Cache__currsize");
const Name kFIFOOrder("_FIFOCache__order");
const Name kMoveToEnd("move_to_end");

// obj.name, or a null object when it has no such attribute.

// The instance dict of `obj`, where its plain attributes live.
py::object instance_dict(py::handle obj) { return checked(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

// dict[key] += delta for an int counter kept in an instance dict.
void add_to_counter(py::handle dict, const Name& key, long delta) {
  // Reads from the instance dict rather than through getattr, so a property or class attribute of
  // the same name is never consulted; a missing key raises AttributeError naming the key.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.get());
  if (!value) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key.get());
    throw_python_error();
  }
  py::object sum;
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long current = PyLong_AsLongLongAndOverflow(value, &overflow);
    // The C sum is taken only for an exact int whose magnitude is below 2**62, so adding the
    // callers' delta of 1 or -1 cannot overflow; for example 5 with -1 stores 4. Anything else,
    // int subclasses included, uses the host's +=.
    if (!overflow && current > -(1LL << 62) && current < (1LL << 62)) sum = checked(PyLong_FromLongLong(current + delta));
  }
  if (!sum) sum = checked(PyNumber_InPlaceAdd(value, int_object(delta).ptr()));
  if (PyDict_SetItem(dict.ptr(), key.get(), sum.ptr()) < 0) throw_python_error();
}

// Holds a host lock, given its bound acquire and release, for a scope.
class HostLock {
 public:
  // Acquire runs in the constructor; if it raises, no HostLock exists and the destructor never
  // runs, so a lock that was not taken is not released.
  HostLock(py::handle acquire, py::handle release) : release_(release) {
    checked(PyObject_CallNoArgs(acquire.ptr()));
  }
  // Stashes any pending host error so release runs with a clear error state, reports a failing
  // release as unraisable instead of throwing from a destructor, then restores the stashed error
  // so the exception that ended the scope still propagates.
  ~HostLock() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* done = PyObject_CallNoArgs(release_.ptr());
    if (done) {
      Py_DECREF(done);
    } else {
      PyErr_WriteUnraisable(release_.ptr());
    }
    PyErr_Restore(type, value, traceback);
  }
  // A copy would release the lock a second time.
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  // A borrowed handle: the bound release stays alive because the TaskQueue that creates the lock
  // owns it for longer than the lock's scope.
  py::handle release_;
};

// A session's queue, a host queue.Queue. For the standard class without a
// size limit, put() and get_nowait() run their own steps here: under the
// queue's mutex, on its deque, counting unfinished tasks and waking a waiting
// thread through its conditions. Any other queue goes through its methods.
class TaskQueue {
 public:
  // Only an exact queue.Queue takes the direct path; a subclass may override put or get_nowait, so
  // it keeps the method path.
  TaskQueue(py::handle queue, bool direct) : queue_(borrow(queue)) {
    if (!direct || reinterpret_cast<PyObject*>(Py_TYPE(queue.ptr())) != host.queue) return;
    py::object maxsize = get_attr_or_null(queue, kMaxsize);
    deque_ = get_attr_or_null(queue, kQueueDeque);
    py::object mutex = get_attr_or_null(queue, kMutex);
    py::object not_empty = get_attr_or_null(queue, kNotEmpty);
    py::object not_full = get_attr_or_null(queue, kNotFull);
    // The queue must be unbounded (maxsize an exact int not above 0, e.g. the default 0) with a
    // plain deque behind it, because the direct put never waits for room the way Queue.put does on
    // a full bounded queue.
    if (!maxsize || !PyLong_CheckExact(maxsize.ptr()) || compare(maxsize, int_object(0), Py_GT) || !deque_ ||
        reinterpret_cast<PyObject*>(Py_TYPE(deque_.ptr())) != host.deque || !mutex || !not_empty || !not_full) {
      return;
    }
    // `_waiters` are the waiter lists of the queue's two conditions; when either is missing, the
    // queue stays on the method path.
    waiting_for_item_ = get_attr_or_null(not_empty, kWaiters);
    waiting_for_room_ = get_attr_or_null(not_full, kWaiters);
    if (!waiting_for_item_ || !waiting_for_room_) return;
    notify_item_ = get_attr(not_empty, kNotify);
    notify_room_ = get_attr(not_full, kNotify);
    acquire_ = get_attr(mutex, kAcquire);
    release_ = get_attr(mutex, kRelease);
    append_ = get_attr(deque_, kAppend);
    popleft_ = get_attr(deque_, kPopleft);
    attrs_ = instance_dict(queue);
    // fast_ is set last and only when unfinished_tasks lives in the instance dict, where
    // add_to_counter can raise it as put() does, so task_done and join keep counting correctly.
    fast_ = contains(attrs_, kUnfinishedTasks);
  }

  // The direct size is the deque's length; the method path converts qsize() through as_index, so a
  // non-integer result raises.
  Py_ssize_t size() const { return fast_ ? size_of(deque_) : as_index(call_method(queue_, kQsize)); }

  // Replays Queue.put for an unbounded queue: append under the mutex, unfinished_tasks plus one,
  // and wake one thread waiting on not_empty; the notify is skipped when no thread waits.
  void put(py::handle task) const {
    if (!fast_) {
      call_method(queue_, kPut, {task});
      return;
    }
    HostLock lock(acquire_, release_);
    call(append_, {task});
    add_to_counter(attrs_, kUnfinishedTasks, 1);
    if (size_of(waiting_for_item_) > 0) call(notify_item_, {});
  }

  // Never waits: an empty queue raises the host's queue.Empty.
  py::object take() const {
    // The method path raises whatever get_nowait raises, queue.Empty for a standard queue.
    if (!fast_) return call_method(queue_, kGetNowait);
    HostLock lock(acquire_, release_);
    // Checked under the mutex, so another thread cannot empty the deque between this test and
    // popleft.
    if (size_of(deque_) == 0) {
      PyErr_SetNone(host.empty);
      throw_python_error();
    }
    py::object task = call(popleft_, {});
    // Wakes one thread waiting on not_full, as get_nowait does, only when one is waiting.
    if (size_of(waiting_for_room_) > 0) call(notify_room_, {});
    return task;
  }

 private:
  py::object queue_, deque_, attrs_;
  py::object acquire_, release_, append_, popleft_;
  py::object waiting_for_item_, waiting_for_room_, notify_item_, notify_room_;
  bool fast_ = false;
};

// A session's buffer of open tasks, a cachetools FIFOCache keyed by task hash.
// For that class with unit sizes, lookups read its dict, and storing and
// removing keep its dict, current size and insertion order exactly as its
// __setitem__ and pop do. Any other mapping goes through its methods.
class OpenBuffer {
 public:
  // Only an exact FIFOCache takes the direct path: its data must be an exact dict, its order an
  // OrderedDict, and its size table None (unit sizes), so the current size equals the number of
  // entries.
  OpenBuffer(py::handle cache, bool direct) : cache_(borrow(cache)) {
    if (!direct || reinterpret_cast<PyObject*>(Py_TYPE(cache.ptr())) != host.fifo_cache) return;
    data_ = get_attr_or_null(cache, kCacheData);
    order_ = get_attr_or_null(cache, kFIFOOrder);
    py::object sizes = get_attr_or_null(cache, kCacheSize);
    maxsize_ = get_attr_or_null(cache, kCacheMaxsize);
    if (!data_ || !PyDict_CheckExact(data_.ptr()) || !order_ ||
        !PyObject_TypeCheck(order_.ptr(), reinterpret_cast<PyTypeObject*>(host.ordered_dict)) || !sizes ||
        !sizes.is_none() || !maxsize_ || !PyLong_CheckExact(maxsize_.ptr())) {
      return;
    }
    int overflow = 0;
    limit_ = PyLong_AsLongLongAndOverflow(maxsize_.ptr(), &overflow);
    // The limit must fit a long long and be at least 1; for example maxsize 20 gives limit_ 20,
    // while 0 keeps the method path.
    if (overflow || limit_ < 1) return;
    attrs_ = instance_dict(cache);
    move_to_end_ = get_attr(order_, kMoveToEnd);
    // fast_ is set last and needs the current size in the instance dict, where add_to_counter
    // keeps it equal to the entry count.
    fast_ = tessary::contains(attrs_, kCacheCurrsize);
  }

  // The direct size counts the data dict's entries, which equals the current size under unit
  // sizes.
  Py_ssize_t size() const { return fast_ ? PyDict_GET_SIZE(data_.ptr()) : size_of(cache_); }

  // Whether storing a new key would first push one out.
  bool full() const {
    // Direct: full once the entries reach the limit, e.g. 20 of 20. Method path: only a positive
    // maxsize can be full, tested against len().
    if (fast_) return PyDict_GET_SIZE(data_.ptr()) >= limit_;
    py::object maxsize = get_attr(cache_, kMaxsize);
    return compare(maxsize, int_object(0), Py_GT) && compare(int_object(size()), maxsize, Py_GE);
  }

  bool contains(py::handle key) const {
    // The method path asks the cache's `in`, which for a mapping tests its keys.
    int r = fast_ ? PyDict_Contains(data_.ptr(), key.ptr()) : PySequence_Contains(cache_.ptr(), key.ptr());
    if (r < 0) throw_python_error();
    return r == 1;
  }

  // The open tasks in the buffer's order, the earliest stored first.
  py::list values() const {
    // The data dict's values in its insertion order.
    if (fast_) return py::reinterpret_steal<py::list>(checked(PyDict_Values(data_.ptr())).release());
    py::list out;
    // The method path walks the cache's keys and reads each value through __getitem__, so a cache
    // of another kind keeps its own order.
    Iter keys(cache_);
    while (py::object key = keys.next()) {
      py::object task = checked(PyObject_GetItem(cache_.ptr(), key.ptr()));
      if (PyList_Append(out.ptr(), task.ptr()) < 0) throw_python_error();
    }
    return out;
  }

  // The earliest stored key that is not in `keep` (a set, may be null), else
  // the earliest stored key.
  py::object earliest_key(py::handle keep) const {
    // Walks keys from the earliest stored; for keys [a, b, c] and keep {a} it returns b, for keep
    // {a, b, c} it falls back to a, and for an empty buffer it returns a null object.
    py::object first;
    Iter keys(fast_ ? data_ : cache_);
    while (py::object key = keys.next()) {
      if (!first) first = key;
      if (!keep || !set_contains(keep, key)) return key;
    }
    return first;
  }

  // Removes the entry of `key` and returns its task, or a null object.
  py::object pop(py::handle key) const {
    // contains is asked first, so a missing key gives a null object rather than pop's KeyError.
    if (!fast_) return contains(key) ? call_method(cache_, kPop, {key}) : py::object();
    PyObject* found = PyDict_GetItemWithError(data_.ptr(), key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw_python_error();
      return {};
    }
    py::object task = borrow(found);
    // Removes the key from the data dict, lowers the current size and removes it from the order,
    // leaving the same three pieces of state that the cache's own pop leaves.
    if (PyDict_DelItem(data_.ptr(), key.ptr()) < 0) throw_python_error();
    add_to_counter(attrs_, kCacheCurrsize, -1);
    if (PyObject_DelItem(order_.ptr(), key.ptr()) < 0) throw_python_error();
    return task;
  }

  void store(py::handle key, py::handle task) const {
    if (fast_) {
      // A key already present keeps the size: its value is replaced and it moves to the end of the
      // order.
      if (contains(key)) {
        if (PyDict_SetItem(data_.ptr(), key.ptr(), task.ptr()) < 0) throw_python_error();
        call(move_to_end_, {key});
        return;
      }
      // A new key with room: stored in data, current size plus one, and appended to the order with
      // None as its value.
      if (!full()) {
        if (PyDict_SetItem(data_.ptr(), key.ptr(), task.ptr()) < 0) throw_python_error();
        add_to_counter(attrs_, kCacheCurrsize, 1);
        set_item(order_, key, py::none());
        return;
      }
    }
    // The method path, and a full direct buffer, go through the cache's own __setitem__, which
    // does the storing and any eviction itself.
    set_item(cache_, key, task);  // the cache's own way, evicting as it does
  }

 private:
  py::object cache_, data_, order_, maxsize_, attrs_, move_to_end_;
  long long limit_ = 0;
  bool fast_ = false;
};

// A session as the feed works on it: its queue and its buffer of open tasks,
// each read from the session when first used. Setting up the direct ways
// costs more than one call through the host methods saves, so a view for a
// single step (`direct` false) goes through the methods.
class SessionView {
 public:
  // Holds its own reference to the session; the queue and buffer wrappers are built on first use
  // and reused for the rest of this view.
  explicit SessionView(py::handle session, bool direct = true) : self_(borrow(session)), direct_(direct) {}

  py::handle self() const { return self_; }
  // Read on every call, so a session whose `_stream` was replaced is seen at once.
  py::object stream() const { return get_attr(self_, kStream_); }
  // touch stores the current timer value as `_timestamp`, the value idle_longer_than measures
  // idleness from.
  void touch(const Globals& g) const { touch_with(g.get(kTimer)); }
  void touch_with(py::handle timer) const { set_attr(self_, kTimestamp_, call(timer, {})); }

  // Counts the queue through TaskQueue::size, the deque's length or qsize().
  Py_ssize_t queued() const { return tasks().size(); }
  void enqueue(py::handle task) const { tasks().put(task); }
  // Never waits: an empty queue raises the host's queue.Empty.
  py::object take() const { return tasks().take(); }

  Py_ssize_t open_count() const { return open().size(); }
  bool is_open(py::handle task_hash) const { return open().contains(task_hash); }
  py::list open_tasks() const { return open().values(); }

  // Closes an open task: returns it, or a null object when it was not open.
  py::object close(py::handle task_hash) const { return open().pop(task_hash); }

  // Makes `task` open under `task_hash`. When the buffer is full and the hash
  // is new, the earliest open task whose hash is not in `keep` (a set, may be
  // null) leaves the buffer first and is returned, so the caller can put it
  // back into circulation; otherwise returns a null object.
  py::object make_open(py::handle task_hash, py::handle task, py::handle keep = {}) const {
    // For a buffer of 20 holding h1..h20 and keep {h1}, storing new h21 first pops h2 and returns
    // its task; a hash already open is stored again in place and nothing is pushed out.
    const OpenBuffer& buffer = open();
    py::object pushed_out;
    if (!buffer.contains(task_hash) && buffer.full()) pushed_out = buffer.pop(buffer.earliest_key(keep));
    buffer.store(task_hash, task);
    return pushed_out;
  }

  // Takes every queued task off the queue, in queue order.
  py::list drain() const {
    // Loops on the size rather than on queue.Empty, each take holding the queue's mutex
    // separately.
    py::list out;
    while (queued() > 0) {
      py::object task = take();
      if (PyList_Append(out.ptr(), task.ptr()) < 0) throw_python_error();
    }
    return out;
  }

 private:
  // Built lazily, so a view that only touches the queue never reads `_open_tasks`.
  const TaskQueue& tasks() const {
    if (!tasks_) tasks_.emplace(get_attr(self_, kTasks_), direct_);
    return *tasks_;
  }
  const OpenBuffer& open() const {
    if (!open_) open_.emplace(get_attr(self_, kOpenTasks_), direct_);
    return *open_;
  }

  // The lazily built wrappers are mutable so that the const accessors can fill them.
  py::object self_;
  bool direct_;
  mutable std::optional<TaskQueue> tasks_;
  mutable std::optional<OpenBuffer> open_;
};

// ---------------------------------------------------------------------------
// Session

py::object session_init(Args& a) {
  // The arguments are self, the stream the session pulls from, and the batch size.
  py::handle self = a[0], stream = a[1], batch_size = a[2];
  const Globals& g = a.globals();
  set_attr(self, kStream_, stream);
  set_attr(self, kBatchSize_, batch_size);
  // A new session starts touched now, with its own empty Queue built from the module's `Queue`.
  set_attr(self, kTimestamp_, call(g.get(kTimer), {}));
  set_attr(self, kTasks_, call(g.get(kQueue), {}));
  // Room for two batches: a client that asks again before answering holds
  // one batch while the next goes out, and neither may be forgotten.
  py::object room = checked(PyNumber_Multiply(batch_size.ptr(), int_object(2).ptr()));
  // FIFOCache's maxsize is the batch size doubled; a batch size of 10 holds 20 open tasks before
  // the earliest is pushed out.
  set_attr(self, kOpenTasks_, call(g.get(kFIFOCache), {room}));
  return py::none();
}

py::object session_stream(Args& a) { return get_attr(a[0], kStream_); }
py::object session_timestamp(Args& a) { return get_attr(a[0], kTimestamp_); }

// A view with direct false, because one size query does not repay reading the buffer's internals.
py::object session_has_open_tasks(Args& a) { return py::bool_(SessionView(a[0], false).open_count() > 0); }

// Reading the open tasks counts as activity and refreshes the session's timestamp first.
py::object session_get_open_tasks(Args& a) {
  SessionView session(a[0], false);
  session.touch(a.globals());
  return session.open_tasks();
}

py::object session_has_tasks(Args& a) {
  // Compares qsize() with n using the host's >=, so has_tasks(3) is true for 3 or more queued
  // tasks.
  py::object size = call_method(get_attr(a[0], kTasks_), kQsize);
  return py::bool_(compare(size, a[1], Py_GE));
}

// Refreshes the timestamp, takes one queued task (queue.Empty when there is none) and makes it
// open under its task hash, which must be present or KeyError is raised.
py::object session_get_task(Args& a) {
  const Globals& g = a.globals();
  SessionView session(a[0], false);
  session.touch(g);
  py::object task = session.take();
  py::object task_hash = getitem(task, g.get(kTaskHashAttr));
  if (py::object pushed_out = session.make_open(task_hash, task)) {
    // A task pushed out of the full buffer goes to the front of the session's stream as a one-item
    // list; unlike FeedState::put_back, nothing is recorded in `_requeued_hashes` here.
    call_method(session.stream(), kExtendleft, {py::list(py::make_tuple(pushed_out))});
  }
  return task;
}

py::object session_add_task(Args& a) {
  // Puts the task on the session's queue through the queue's own put.
  SessionView(a[0], false).enqueue(a[1]);
  return py::none();
}

py::object session_answer_task(Args& a) {
  // Closes the open task of that hash and returns it, or None when it was not open.
  py::object task = SessionView(a[0], false).close(a[1]);
  return task ? task : py::none();
}

// ---------------------------------------------------------------------------
// Feed: shared state of one request

struct FeedState {
  // Built per request and holds a borrowed handle to the feed; overlap is read by truthiness, so
  // the default 0.0 means no overlap and any nonzero value turns it on.
  FeedState(py::handle feed, const Globals& globals)
      : self(feed), g(globals), overlap(truthy(get_attr(feed, kOverlap_))), requeued(get_attr(feed, kRequeuedHashes_)) {}

  // The key under which a put-back or taken-over task is remembered: its task
  // hash, or with overlap, where every session has its own copy of every task,
  // the session id and the task hash.
  py::object requeue_key(py::handle session_id, py::handle task_hash) const {
    // Without overlap the bare task hash is the key, so every copy of a task, in any session,
    // shares one entry; with overlap each session keeps its own entry.
    if (!overlap) return borrow(task_hash);
    return py::make_tuple(borrow(session_id), borrow(task_hash));
  }

  void mark_requeued(py::handle session_id, py::handle task_hash) const {
    py::object key = requeue_key(session_id, task_hash);
    // setdefault leaves an existing True in place, so putting back a task already answered does
    // not mark it unanswered again.
    if (!PyDict_SetDefault(requeued.ptr(), key.ptr(), Py_False)) throw_python_error();
  }

  // A copy of a task that was put back or taken over, answered since.
  bool answered_copy(py::handle session_id, py::handle task_hash) const {
    // Nothing has been put back or taken over yet, so no key has to be built.
    if (PyDict_GET_SIZE(requeued.ptr()) == 0) return false;
    py::object key = requeue_key(session_id, task_hash);
    PyObject* value = PyDict_GetItemWithError(requeued.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw_python_error();
    // Only True counts; False means put back or taken over but not yet answered.
    return value == Py_True;
  }

  // Records an answer; true when other copies of the task may be about.
  bool mark_answered(py::handle session_id, py::handle task_hash) const {
    // Flips an existing entry to True; a task that was never put back or taken over has no entry
    // and gives false, so the caller need not look in other sessions for copies.
    if (PyDict_GET_SIZE(requeued.ptr()) == 0) return false;
    py::object key = requeue_key(session_id, task_hash);
    int r = PyDict_Contains(requeued.ptr(), key.ptr());
    if (r < 0) throw_python_error();
    if (!r) return false;
    if (PyDict_SetItem(requeued.ptr(), key.ptr(), Py_True) < 0) throw_python_error();
    return true;
  }

  // Puts tasks back at the front of `stream`, remembering them as requeued.
  void put_back(py::handle stream, py::handle session_id, py::list tasks) const {
    // Every task is marked before the stream call, so the marks exist even when the stream raises
    // while taking the tasks.
    py::object task_key = g.get(kTaskHashAttr);
    for (py::handle task : tasks) mark_requeued(session_id, getitem(task, task_key));
    call_method(stream, kExtendleft, {tasks});
  }

  // A session's open tasks (when asked) and its queued tasks, each task hash
  // once and without copies answered elsewhere; the queue is left empty.
  py::list gather(const SessionView& session, py::handle session_id, bool with_open) const {
    // Open tasks come first, then the drained queue; each hash appears once and answered copies
    // are left out. Open [t1, t2] and queue [t2, t3] with t3 an answered copy give [t1, t2].
    py::object task_key = g.get(kTaskHashAttr);
    py::list out;
    py::object seen = checked(PySet_New(nullptr));
    auto add = [&](py::handle task) {
      py::object task_hash = getitem(task, task_key);
      if (!set_add_new(seen, task_hash) || answered_copy(session_id, task_hash)) return;
      if (PyList_Append(out.ptr(), task.ptr()) < 0) throw_python_error();
    };
    if (with_open) {
      // Only the open-task read touches the session; a queue-only gather leaves its timestamp as
      // it was.
      session.touch(g);
      for (py::handle task : session.open_tasks()) add(task);
    }
    // The queue is drained even of tasks that are left out, so duplicates and answered copies
    // leave circulation here.
    for (py::handle task : session.drain()) add(task);
    return out;
  }

  // Every session of the feed, the default session last.
  std::vector<py::object> all_sessions() const {
    // Sessions in the order of the `_sessions` dict, then the default session.
    std::vector<py::object> out;
    py::object sessions = get_attr(self, kSessions_);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(sessions.ptr(), &pos, &key, &value)) out.push_back(borrow(value));
    out.push_back(get_attr(self, kDefaultSession_));
    return out;
  }

  py::handle self;
  const Globals& g;
  bool overlap;
  py::object requeued;
};

// The hashes that a session must not be sent, from its aliases and its own
// dataset, as one membership test (null when there are none). The set is kept
// in `_session_exclude_sets` and built again only when one of the two lists
// was replaced or changed its length.
py::object session_excludes(py::handle self, py::handle session_id) {
  // An id without an entry reads as None, which the length checks below treat as an empty list.
  py::object history = getitem_default(get_attr(self, kSessionHistoryExcludes_), session_id);
  py::object aliases = getitem_default(get_attr(self, kSessionAliasExcludes_), session_id);
  const Py_ssize_t n_history = history.is_none() ? 0 : size_of(history);
  const Py_ssize_t n_aliases = aliases.is_none() ? 0 : size_of(aliases);
  // No history and no aliases: a null object, which Membership treats as holding nothing.
  if (n_history == 0 && n_aliases == 0) return {};

  py::object cache = get_attr(self, kSessionExcludeSets_);
  py::object entry = getitem_default(cache, session_id);
  // The cache answers only while both lists are the very same objects with the same lengths; a
  // history of 40 hashes that grows to 41, or a new alias list from set_session_aliases, rebuilds
  // the set.
  if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 5 &&
      PyTuple_GET_ITEM(entry.ptr(), 0) == history.ptr() && PyTuple_GET_ITEM(entry.ptr(), 1) == aliases.ptr() &&
      PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.ptr(), 2)) == n_history &&
      PyLong_AsSsize_t(PyTuple_GET_ITEM(entry.ptr(), 3)) == n_aliases) {
    return borrow(PyTuple_GET_ITEM(entry.ptr(), 4));
  }

  // Aliases, then history, go into one set; the first value that cannot be hashed stops the
  // filling.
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
  // With an unhashable value the two lists are joined, aliases first, and Membership searches the
  // joined list linearly.
  if (!hashable) {  // values that cannot be hashed: search the joined list
    hashes = py::list();
    for (py::handle part : {aliases, history}) {
      if (part.is_none()) continue;
      py::object items = checked(PySequence_List(part.ptr()));
      hashes = checked(PyNumber_InPlaceAdd(hashes.ptr(), items.ptr()));
    }
  }
  // The cache entry holds the lists themselves, which keeps them alive for the identity checks
  // above.
  set_item(cache, session_id,
           py::make_tuple(history, aliases, int_object(n_history), int_object(n_aliases), hashes));
  return hashes;
}

// ---------------------------------------------------------------------------
// Feed construction, counters and progress

py::object feed_init(Args& a) {
  // Positions in the argument pack, in the order of the parameters registered for Feed.__init__ at
  // import.
  enum {
    kSelf, kStreamArg, kValidatorArg, kMaxSessionsArg, kBatchSizeArg, kDbArg, kViewIdArg, kDatasetArg, kOverlapArg,
    kAutoCountArg, kExcludeByArg, kExcludeArg, kTimeoutArg, kTargetArg, kTotalArg, kTotalBySessionArg
  };
  py::handle self = a[kSelf];
  const Globals& g = a.globals();

  // Every constructor argument, keyed by parameter name, goes to the log.
  py::dict details;
  details["auto_count_stream"] = a[kAutoCountArg];
  details["batch_size"] = a[kBatchSizeArg];
  details["dataset"] = a[kDatasetArg];
  details["db"] = a[kDbArg];
  details["exclude"] = a[kExcludeArg];
  details["exclude_by"] = a[kExcludeByArg];
  details["max_sessions"] = a[kMaxSessionsArg];
  details["overlap"] = a[kOverlapArg];
  details["self"] = self;
  details["stream"] = a[kStreamArg];
  details["target_total_annotated"] = a[kTargetArg];
  details["timeout_seconds"] = a[kTimeoutArg];
  details["total_annotated"] = a[kTotalArg];
  details["total_annotated_by_session"] = a[kTotalBySessionArg];
  details["validator"] = a[kValidatorArg];
  details["view_id"] = a[kViewIdArg];
  g.log("FEED: Initializing from controller", details);

  // Called as a method so that a subclass's override is used; the result must unpack into exactly
  // two items, the stream and the kept copy (None without overlap).
  py::object streams = call_method(self, kInitStream, {a[kStreamArg], a[kOverlapArg], a[kAutoCountArg]});
  py::object pair = checked(PySequence_Tuple(streams.ptr()));
  if (PyTuple_GET_SIZE(pair.ptr()) != 2) raise(PyExc_ValueError, "_init_stream must return a stream and a copy");
  set_attr(self, kStream_, PyTuple_GET_ITEM(pair.ptr(), 0));
  set_attr(self, kOriginalData_, PyTuple_GET_ITEM(pair.ptr(), 1));

  // The construction filter and the sessions read the same database.
  py::object db = borrow(a[kDbArg]);
  bool have_db = !db.is_none();
  // Without overlap the shared stream is filtered against the database once, through
  // stream.apply(filter_datasets, recount=..., args=(db, exclude, exclude_by)).
  if (!truthy(a[kOverlapArg])) {
    // A database fetched here is reused for `_db` below, so the filter and the sessions read the
    // same one.
    if (!have_db) {
      db = call(g.get(kGetDb), {});
      have_db = true;
    }
    call_kw(get_attr(get_attr(self, kStream_), kApply), {g.get(kFilterDatasets)},
            {{"recount", a[kAutoCountArg]}, {"args", py::make_tuple(db, borrow(a[kExcludeArg]), borrow(a[kExcludeByArg]))}});
  }

  set_attr(self, kProgressTotal_, py::none());
  set_attr(self, kBatchSize_, a[kBatchSizeArg]);
  set_attr(self, kMaxSessions_, a[kMaxSessionsArg]);
  set_attr(self, kViewId_, a[kViewIdArg]);
  set_attr(self, kAutoCountStream_, a[kAutoCountArg]);
  // None becomes a new empty list; a list given is kept as the same object.
  set_attr(self, kExclude_, a[kExcludeArg].is_none() ? py::object(py::list()) : borrow(a[kExcludeArg]));
  set_attr(self, kExcludeBy_, a[kExcludeByArg]);
  // exclude_by equal to "task" compares tasks by TASK_HASH_ATTR; any other value compares them by
  // INPUT_HASH_ATTR.
  const bool by_task = compare(get_attr(self, kExcludeBy_), py::str("task"), Py_EQ);
  set_attr(self, kExcludeAttr_, g.get(by_task ? kTaskHashAttr : kInputHashAttr));
  // With overlap and no database given, get_db is called only here.
  set_attr(self, kDb_, have_db ? db : call(g.get(kGetDb), {}));
  set_attr(self, kDataset_, a[kDatasetArg]);
  set_attr(self, kValidator_, a[kValidatorArg]);
  set_attr(self, kOverlap_, a[kOverlapArg]);
  set_attr(self, kTimeoutSeconds_, a[kTimeoutArg]);
  set_attr(self, kTargetAnnotated_, a[kTargetArg]);
  // None gives 0 and a new Counter; a value passed in is kept as given, not copied.
  set_attr(self, kTotalAnnotated_, a[kTotalArg].is_none() ? int_object(0) : borrow(a[kTotalArg]));
  set_attr(self, kTotalAnnotatedBySession_,
           a[kTotalBySessionArg].is_none() ? call(g.get(kCounter), {}) : borrow(a[kTotalBySessionArg]));
  set_attr(self, kSessionAnnotated_, int_object(0));
  set_attr(self, kSessionAnnotatedBySession_, call(g.get(kCounter), {}));
  set_attr(self, kSessionQueuedBySession_, call(g.get(kCounter), {}));
  set_attr(self, kSessions_, py::dict());
  // The default session pulls from the shared stream with the feed's batch size.
  set_attr(self, kDefaultSession_, call(g.get(kSessionClass), {get_attr(self, kStream_), a[kBatchSizeArg]}));
  set_attr(self, kSessionHistoryExcludes_, py::dict());
  set_attr(self, kSessionAliasExcludes_, py::dict());
  set_attr(self, kQueuedDuringWorkStealing_, py::dict());
  set_attr(self, kRequeuedHashes_, py::dict());
  set_attr(self, kSessionExcludeSets_, py::dict());
  return py::none();
}

// With overlap, a data object that has __len__ gives the Stream's total, and itertools.tee splits
// the data into the feed's stream and a copy kept for sessions added later; without overlap the
// data is used as it is.
py::object feed_init_stream(Args& a) {
  py::handle data_arg = a[1], overlap = a[2], auto_count = a[3];
  const Globals& g = a.globals();
  py::object data = borrow(data_arg);
  py::object total = py::none();
  py::object kept = py::none();
  if (truthy(overlap)) {
    if (PyObject_HasAttrString(data.ptr(), "__len__")) {
      Py_ssize_t n = PyObject_Length(data.ptr());
      if (n < 0) throw_python_error();
      total = int_object(n);
    }
    py::object copies = call_method(g.get(kItertools), kTee, {data});
    // tee returns a tuple of two iterators; the first feeds this stream, the second is kept.
    data = borrow(PyTuple_GET_ITEM(copies.ptr(), 0));
    kept = borrow(PyTuple_GET_ITEM(copies.ptr(), 1));
  }
  py::object stream = call_kw(g.get(kStreamClass), {data}, {{"total", total}, {"count_stream", auto_count}});
  return py::make_tuple(stream, kept);
}

py::object feed_copy_stream(Args& a) {
  py::handle self = a[0];
  const Globals& g = a.globals();
  // Tees the kept data again, keeping one half as the new original for the next session and giving
  // the other to a new Stream with the shared stream's total.
  py::object copies = call_method(g.get(kItertools), kTee, {get_attr(self, kOriginalData_)});
  set_attr(self, kOriginalData_, PyTuple_GET_ITEM(copies.ptr(), 0));
  py::object total = get_attr(get_attr(self, kStream_), kTotal);
  return call_kw(g.get(kStreamClass), {PyTuple_GET_ITEM(copies.ptr(), 1)},
                 {{"total", total}, {"count_stream", get_attr(self, kAutoCountStream_)}});
}

py::object feed_stream(Args& a) { return get_attr(a[0], kStream_); }
py::object feed_batch_size(Args& a) { return get_attr(a[0], kBatchSize_); }
// The ids are the keys of `_sessions`, in its order; the default session has none.
py::object feed_session_ids(Args& a) { return checked(PySequence_Tuple(get_attr(a[0], kSessions_).ptr())); }
py::object feed_progress(Args& a) {
  // The property calls get_progress as a method, so a subclass's override is used.
  static const Name get_progress("get_progress");
  return call_method(a[0], get_progress);
}
py::object feed_target_annotated(Args& a) { return get_attr(a[0], kTargetAnnotated_); }
py::object feed_total_annotated(Args& a) { return get_attr(a[0], kTotalAnnotated_); }
py::object feed_total_annotated_by_session(Args& a) { return get_attr(a[0], kTotalAnnotatedBySession_); }
py::object feed_session_annotated(Args& a) { return get_attr(a[0], kSessionAnnotated_); }
py::object feed_session_annotated_by_session(Args& a) { return get_attr(a[0], kSessionAnnotatedBySession_); }

// The target is `_progress_total` when truthy, else `_target_annotated`, else the stream's total;
// None or a target not above 0 gives None.
py::object feed_get_progress(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  py::object target = get_attr(self, kProgressTotal_);
  if (!truthy(target)) {
    target = get_attr(self, kTargetAnnotated_);
    if (target.is_none()) target = get_attr(get_attr(self, kStream_), kTotal);
  }
  if (target.is_none()) return py::none();
  if (!compare(target, int_object(0), Py_GT)) return py::none();
  py::object done;
  if (truthy(get_attr(self, kOverlap_))) {
    // With overlap progress is per session, so a falsy session id gives None.
    if (!truthy(session_id)) return py::none();
    done = getitem_default(get_attr(self, kTotalAnnotatedBySession_), session_id, int_object(0));
  } else {
    done = get_attr(self, kTotalAnnotated_);
  }
  // Progress is done divided by target, rounded to two places and capped at 1.0: 1 of 3 gives
  // 0.33, 7 of 3 gives 2.33 and then 1.0. A zero result is returned without rounding.
  py::object progress = checked(PyNumber_TrueDivide(done.ptr(), target.ptr()));
  if (truthy(progress)) {
    progress = call(g.get(kRound), {progress, int_object(2)});
    py::object one = checked(PyFloat_FromDouble(1.0));
    if (compare(one, progress, Py_LT)) progress = one;
  }
  return progress;
}

// ---------------------------------------------------------------------------
// Session registry

py::object feed_add_session(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  py::object sessions = get_attr(self, kSessions_);
  py::object limit = get_attr(self, kMaxSessions_);
  // The existing sessions are counted as they stand, so with max_sessions 10 and 10 sessions, even
  // an id that is already present raises MaxSessionsExceededException.
  if (compare(int_object(size_of(sessions)), limit, Py_GE)) raise_instance(g.get(kMaxSessionsExceeded), {session_id, limit});

  // Everything that can fail comes before the session is registered.
  py::list names;
  names.append(borrow(session_id));
  // The session's history is fetch_exclude_hashes(db, [session_id], exclude_by), turned into a
  // list so session_excludes can count it.
  py::object fetched = call(g.get(kFetchExcludeHashes), {get_attr(self, kDb_), names, get_attr(self, kExcludeBy_)});
  py::object history = checked(PySequence_List(fetched.ptr()));
  FeedState feed(self, g);
  // With overlap each session gets its own copy of the data through _copy_stream; without it all
  // share the feed's stream.
  py::object stream = feed.overlap ? call_method(self, kCopyStream) : get_attr(self, kStream_);
  py::object session = call(g.get(kSessionClass), {stream, get_attr(self, kBatchSize_)});

  py::object replaced = getitem_default(sessions, session_id);
  set_item(sessions, session_id, session);
  set_item(get_attr(self, kSessionHistoryExcludes_), session_id, history);
  // A replaced session's open and queued tasks go back to the front of the shared stream and are
  // marked requeued under this id; with overlap its stream copy simply goes with it.
  if (!replaced.is_none() && !feed.overlap) {
    // The session that was replaced hands its tasks back to the shared stream.
    py::list tasks = feed.gather(SessionView(replaced), session_id, true);
    if (PyList_GET_SIZE(tasks.ptr()) > 0) feed.put_back(get_attr(self, kStream_), session_id, tasks);
  }
  return py::none();
}

py::object feed_get_session(Args& a) {
  py::handle self = a[0], session_id = a[1], create = a[2];
  const Globals& g = a.globals();
  // A None id is allowed only without overlap, where it means the default session; with overlap it
  // raises NoSessionFeedOverlapException with the overlap value.
  if (session_id.is_none()) {
    py::object overlap = get_attr(self, kOverlap_);
    if (truthy(overlap)) raise_instance(g.get(kNoSessionOverlap), {overlap});
    return get_attr(self, kDefaultSession_);
  }
  py::object sessions = get_attr(self, kSessions_);
  // add_session is called as a method, so its limit check and history fetch apply to sessions
  // created here.
  if (!contains(sessions, session_id) && truthy(create)) call_method(self, kAddSession, {session_id});
  py::object session = getitem_default(sessions, session_id);
  // An unknown id without create gives the default session, not an error.
  return session.is_none() ? get_attr(self, kDefaultSession_) : session;
}

py::object feed_end_session(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: Ending session " + format(session_id));
  py::object sessions = get_attr(self, kSessions_);
  // An unknown id returns False and changes nothing.
  if (!contains(sessions, session_id)) return py::bool_(false);
  py::object session = checked(PyObject_GetItem(sessions.ptr(), session_id.ptr()));
  // The session is removed before its tasks are gathered, so a failure while putting them back
  // still leaves it ended.
  if (PyObject_DelItem(sessions.ptr(), session_id.ptr()) < 0) throw_python_error();
  FeedState feed(self, g);
  if (!feed.overlap) {
    // Its queued and open tasks go back to the front of the shared stream.
    py::list tasks = feed.gather(SessionView(session), session_id, true);
    if (PyList_GET_SIZE(tasks.ptr()) > 0) feed.put_back(get_attr(self, kStream_), session_id, tasks);
  }
  return py::bool_(true);
}

py::object feed_set_session_aliases(Args& a) {
  py::handle self = a[0], session_id = a[1], related = a[2];
  const Globals& g = a.globals();
  py::object own = get_attr(self, kDataset_);
  py::list names;
  Iter excluded(get_attr(self, kExclude_));
  while (py::object name = excluded.next()) {
    // Excluded datasets other than this feed's own dataset become alias datasets; with dataset
    // None every name is kept.
    if (compare(name, own, Py_NE)) names.append(name);
  }
  Iter others(related);
  while (py::object name = others.next()) names.append(name);
  py::object fetched = call(g.get(kFetchExcludeHashes), {get_attr(self, kDb_), names, get_attr(self, kExcludeBy_)});
  // The alias list replaces any earlier one, so session_excludes sees a new object and rebuilds
  // its set.
  set_item(get_attr(self, kSessionAliasExcludes_), session_id, checked(PySequence_List(fetched.ptr())));
  return py::none();
}

// ---------------------------------------------------------------------------
// Handing out batches and receiving answers

py::object feed_enqueue_tasks(Args& a) {
  py::handle self = a[0], session_id = a[1], batch_size = a[2], exclude_attr = a[3], exclude_hashes = a[4];
  const Globals& g = a.globals();
  // A falsy exclude_attr uses the feed's `_exclude_attr`, TASK_HASH_ATTR or INPUT_HASH_ATTR.
  py::object key = truthy(exclude_attr) ? borrow(exclude_attr) : get_attr(self, kExcludeAttr_);
  // A falsy batch size, None or 0, means the feed's batch size, so 0 cannot ask for zero tasks.
  const Py_ssize_t wanted = as_index(truthy(batch_size) ? borrow(batch_size) : get_attr(self, kBatchSize_));
  // Without create an unknown id gets the default session, whose stream is the shared one.
  py::object session_obj = call_method(self, kGetSession, {session_id});
  py::object stream = get_attr(session_obj, kStream);
  SessionView session(session_obj);
  FeedState feed(self, g);
  // The exclude_hashes argument's default is an empty dict, and get_batch passes an empty tuple
  // when a session has no excludes; both hold nothing.
  Membership excluded(exclude_hashes);

  py::object set_hashes = g.get(kSetHashes);
  py::object validator = get_attr(self, kValidator_);
  py::object check = validator.is_none() ? py::object() : get_attr(validator, kCheck);
  py::object view_key = g.get(kViewIdAttr);
  py::object view_id = get_attr(self, kViewId_);
  py::object task_key = g.get(kTaskHashAttr);

  Py_ssize_t count = 0;
  // The stream's `empty` attribute is read before each pull; the loop ends when enough tasks are
  // queued or it turns truthy.
  while (count < wanted && !truthy(get_attr(stream, kEmpty))) {
    // PyIter_Next needs an iterator; a stream that is only iterable raises the same TypeError
    // next() would.
    if (!PyIter_Check(stream.ptr())) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(stream.ptr())->tp_name);
      throw_python_error();
    }
    // An exhausted stream ends the loop; an error raised by the stream propagates.
    PyObject* next = PyIter_Next(stream.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw_python_error();
      g.log("FEED: Stream is empty");
      break;
    }
    // Hashes are added in place by set_hashes; a skipped task has still been consumed, so with 3
    // wanted and the first of t1..t4 excluded, four tasks are pulled to queue t2, t3 and t4.
    py::object task = call(set_hashes, {py::reinterpret_steal<py::object>(next)});
    // A validator's check may raise; the task is already consumed from the stream when it does.
    if (check) call(check, {task});
    // Every pulled task gets the feed's view id, even one that is then skipped.
    set_item(task, view_key, view_id);
    // Exclusion compares the task's exclude attribute, its task or input hash.
    if (excluded.contains(getitem(task, key))) continue;
    // A copy of a task answered meanwhile is dropped rather than queued.
    if (feed.answered_copy(session_id, getitem(task, task_key))) continue;
    session.enqueue(task);
    ++count;
  }
  return py::none();
}

py::object feed_get_batch(Args& a) {
  py::handle self = a[0], session_id = a[1], client_hashes = a[2];
  const Globals& g = a.globals();
  g.log("FEED: Finding next batch of questions in stream");
  py::list results;
  // create=True, so a new id is registered as a session before anything is handed out.
  py::object session_obj = call_method_kw(self, kGetSession, {session_id}, {{"create", py::bool_(true)}});
  // Expired sessions are checked first, all of them, since no session id is passed.
  call_method(self, kRequeueExpired);

  // What the client holds, and what this session must not be sent.
  Membership client(truthy(client_hashes) ? client_hashes : py::handle());
  py::object excludes_obj = session_excludes(self, session_id);
  Membership excludes(excludes_obj);

  FeedState feed(self, g);
  SessionView session(session_obj);
  const Py_ssize_t batch_size = as_index(get_attr(self, kBatchSize_));
  py::object task_key = g.get(kTaskHashAttr);
  py::object exclude_key = get_attr(self, kExcludeAttr_);
  // Hashes already in this batch; they prevent the same hash twice and are passed as `keep` so
  // that opening a task never pushes out one that is being sent.
  py::object in_batch = checked(PySet_New(nullptr));
  auto size = [&] { return PyList_GET_SIZE(results.ptr()); };
  auto add_result = [&](py::handle task, py::handle task_hash) {
    if (PyList_Append(results.ptr(), task.ptr()) < 0) throw_python_error();
    if (PySet_Add(in_batch.ptr(), task_hash.ptr()) < 0) throw_python_error();
  };
  auto excluded_for_session = [&](py::handle task) {
    return !excludes.empty() && excludes.contains(getitem(task, exclude_key));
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
    // An empty tuple stands in when the session has no excludes, because the keyword needs a
    // collection.
    call_method_kw(self, kEnqueueTasks, {session_id}, {{"exclude_hashes", excludes_obj ? excludes_obj : nothing}});
  }

  // Take over work from other sessions when this one has run dry.
  if (!feed.overlap && session.queued() < batch_size && truthy(get_attr(get_attr(session_obj, kStream), kEmpty))) {
    call_method(self, kQueueFromOthers, {session_id});
  }

  // Hand out queued tasks. A task that is skipped is replaced by one more
  // task from the stream, except when making it open pushed another task out
  // of the buffer: that task went back to the front of the stream, and
  // pulling it again would go round in circles.
  py::object one = int_object(1);
  py::object timer = g.get(kTimer);
  py::object queued_by_session = get_attr(self, kSessionQueuedBySession_);
  auto pull_one_more = [&] { call_method(self, kEnqueueTasks, {session_id, one}); };
  // Each pass takes one queued task; each skip below pulls one more task from the stream, and the
  // loop ends once the batch is full or the queue is empty.
  while (size() < batch_size && session.queued() >= 1) {
    session.touch_with(timer);
    py::object task = session.take();
    py::object task_hash = getitem(task, task_key);
    // The answered copy is dropped without being opened.
    if (feed.answered_copy(session_id, task_hash)) {  // a copy of a task answered meanwhile
      pull_one_more();
      continue;
    }
    // Closed in case an earlier batch left it open.
    if (excluded_for_session(task)) {  // already in the session's history
      session.close(task_hash);
      pull_one_more();
      continue;
    }
    if (set_contains(in_batch, task_hash)) {  // already in this batch
      pull_one_more();
      continue;
    }
    // Opening may push the earliest open task not in this batch out of the full buffer.
    py::object pushed_out = session.make_open(task_hash, task, in_batch);
    if (pushed_out) {
      py::list back;
      back.append(pushed_out);
      // The pushed-out task returns to the front of the session's stream, marked as requeued under
      // this session.
      feed.put_back(session.stream(), session_id, back);
    }
    if (client.contains(task_hash)) {  // the client holds it: it stays open
      if (!pushed_out) pull_one_more();
      continue;
    }
    // Counts each task handed out for this session; the Counter gives 0 for a new id.
    add_to_item(queued_by_session, session_id, one);
    add_result(task, task_hash);
  }

  // Logs the number of tasks actually returned, which may be below the batch size.
  g.log("FEED: batch of questions requested for session " + format(session_id) + ": " + std::to_string(size()));
  return results;
}

py::object feed_receive_answers(Args& a) {
  py::handle self = a[0], answers = a[1], session_id = a[2];
  const Globals& g = a.globals();
  // The answers must have a length, used only in the log line.
  const Py_ssize_t declared = size_of(answers);
  g.log("FEED: received answers for session " + format(session_id) + ": " + std::to_string(declared));
  py::object session_obj = call_method(self, kGetSession, {session_id});

  // Every answer must name a task before anything is counted.
  py::object task_key = g.get(kTaskHashAttr);
  std::vector<py::object> hashes;
  Iter it(answers);
  // Each answer must carry a hashable task hash; a third answer without one raises KeyError before
  // any counter changes.
  while (py::object answer = it.next()) {
    py::object task_hash = getitem(answer, task_key);
    if (PyObject_Hash(task_hash.ptr()) == -1) throw_python_error();
    hashes.push_back(std::move(task_hash));
  }
  // No answers: nothing is counted or closed.
  if (hashes.empty()) return py::none();

  // All four counters grow by the number of answers; the per-session Counters start at 0 for a new
  // id.
  py::object count = int_object(static_cast<Py_ssize_t>(hashes.size()));
  add_to_attr(self, kTotalAnnotated_, count);
  add_to_attr(self, kSessionAnnotated_, count);
  add_to_item(get_attr(self, kTotalAnnotatedBySession_), session_id, count);
  add_to_item(get_attr(self, kSessionAnnotatedBySession_), session_id, count);

  FeedState feed(self, g);
  SessionView session(session_obj);
  std::vector<SessionView> others;
  bool others_read = false;
  for (const py::object& task_hash : hashes) {
    // Closes the task in the answering session, where it normally is open.
    const bool closed = static_cast<bool>(session.close(task_hash));
    const bool copies = feed.mark_answered(session_id, task_hash);
    // Without overlap a task may be open in other sessions too (it was put
    // back or taken over, or answered under another id): close it there.
    if (feed.overlap || (closed && !copies)) continue;
    // The other sessions are read once per call, on the first answer that needs them, as
    // single-step views.
    if (!others_read) {
      for (const py::object& other : feed.all_sessions()) {
        if (other.ptr() != session_obj.ptr()) others.emplace_back(other, false);
      }
      others_read = true;
    }
    // Closing a hash that a session does not hold open does nothing.
    for (const SessionView& other : others) other.close(task_hash);
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Expiry and work stealing

// now - timestamp > timeout, as the host computes it; plain floats and a
// timeout that a double holds exactly are compared in C.
bool idle_longer_than(py::handle now, py::handle timestamp, py::handle timeout) {
  // Two exact floats are subtracted in C; for now 5000.5 and timestamp 1000.0, an int timeout of
  // 3600 gives 4000.5 > 3600.0, so the session is idle.
  if (PyFloat_CheckExact(now.ptr()) && PyFloat_CheckExact(timestamp.ptr())) {
    const double idle = PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AS_DOUBLE(timestamp.ptr());
    if (PyFloat_CheckExact(timeout.ptr())) return idle > PyFloat_AS_DOUBLE(timeout.ptr());
    if (PyLong_CheckExact(timeout.ptr())) {
      int overflow = 0;
      const long long limit = PyLong_AsLongLongAndOverflow(timeout.ptr(), &overflow);
      // An int timeout below 2**53 in magnitude converts to a double exactly, so the C comparison
      // gives the host's answer.
      if (!overflow && limit > -(1LL << 53) && limit < (1LL << 53)) return idle > static_cast<double>(limit);
      // Overflow sets no error; only a real conversion error is raised, and an overflowing timeout
      // falls through to the host comparison.
      if (PyErr_Occurred()) throw_python_error();
    }
  }
  // Any other combination of types is subtracted and compared by the host.
  py::object idle = checked(PyNumber_Subtract(now.ptr(), timestamp.ptr()));
  return compare(idle, timeout, Py_GT);
}

py::object feed_requeue_expired(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: re-adding open tasks to stream");
  FeedState feed(self, g);
  // With overlap nothing is put back, since each session has its own stream.
  if (feed.overlap) return py::none();
  // A given id alone, else a snapshot of every session id; the default session is not among them.
  py::object ids = truthy(session_id) ? py::object(py::make_tuple(borrow(session_id)))
                                      : checked(PySequence_Tuple(get_attr(self, kSessions_).ptr()));
  py::object timeout = get_attr(self, kTimeoutSeconds_);
  py::object stream = get_attr(self, kStream_);
  py::object timer = g.get(kTimer);
  py::object sessions = get_attr(self, kSessions_);
  for (py::handle id : ids) {
    // An id that is not in `_sessions` raises KeyError.
    py::object session_obj = checked(PyObject_GetItem(sessions.ptr(), id.ptr()));
    // The timer is read per session, so a slow stream call earlier in the loop does not make later
    // sessions look less idle.
    py::object now = call(timer, {});
    if (!idle_longer_than(now, get_attr(session_obj, kTimestamp_), timeout)) continue;
    // The open tasks stay open; the queued ones, never sent, leave the queue.
    py::list tasks = feed.gather(SessionView(session_obj), id, true);
    // The tasks go to the front of the shared stream, marked requeued so that answering one copy
    // lets the other be closed.
    feed.put_back(stream, id, tasks);
  }
  return py::none();
}

py::object feed_queue_from_others(Args& a) {
  py::handle self = a[0], session_id = a[1];
  const Globals& g = a.globals();
  g.log("FEED: adding tasks from other sessions to " + format(session_id) + " queue.");
  // Without create, so an unknown id works on the default session.
  py::object session_obj = call_method(self, kGetSession, {session_id});

  py::list others;
  bool any_open = false;
  {
    py::object sessions = get_attr(self, kSessions_);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Collects every other registered session; the default session is never a candidate.
    while (PyDict_Next(sessions.ptr(), &pos, &key, &value)) {
      if (!compare(key, session_id, Py_NE)) continue;
      others.append(borrow(value));
    }
    // No other session has open tasks, so there is nothing to take over and no sort is needed.
    for (py::handle other : others) {
      if (SessionView(other, false).open_count() > 0) {
        any_open = true;
        break;
      }
    }
  }
  if (!any_open) return py::none();

  // Kept for the life of the process, like the module.
  static PyObject* by_timestamp = py::module_::import("operator").attr("attrgetter")("timestamp").release().ptr();
  // Sessions that were touched longest ago come first.
  py::object ordered = call_kw(g.get(kSorted), {others}, {{"key", by_timestamp}});

  FeedState feed(self, g);
  SessionView session(session_obj);
  py::object taken = get_attr(self, kQueuedDuringWorkStealing_);
  py::object excludes_obj = session_excludes(self, session_id);
  Membership excludes(excludes_obj);
  py::object task_key = g.get(kTaskHashAttr);
  py::object exclude_key = get_attr(self, kExcludeAttr_);
  for (py::handle other_obj : ordered) {
    SessionView other(other_obj, false);
    if (other.open_count() == 0) continue;
    // Reading another session's open tasks touches it, which restarts its idle timer.
    other.touch(g);
    for (py::handle task : other.open_tasks()) {
      py::object task_hash = getitem(task, task_key);
      // A hash taken over by any session before, recorded in `_queued_during_work_stealing`, is
      // not taken again.
      if (contains(taken, task_hash)) continue;
      // Not what the session holds already or must not be sent.
      if (session.is_open(task_hash)) continue;
      if (!excludes.empty() && excludes.contains(getitem(task, exclude_key))) continue;
      // The first eligible task is recorded as taken by this session, marked requeued and queued
      // here, and the call returns; the task stays open in the other session until an answer
      // closes it there.
      set_item(taken, task_hash, session_id);
      feed.mark_requeued(session_id, task_hash);
      session.enqueue(task);
      return py::none();
    }
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Annotations, evaluated at import like those of a class body.

void annotate(py::handle cls, const char* member,
              std::initializer_list<std::pair<const char*, const char*>> annotations, py::handle globals) {
  // For a property the annotations go on its getter, since the property object itself is not a
  // function.
  py::object attr = checked(PyObject_GetAttrString(cls.ptr(), member));
  if (PyObject_TypeCheck(attr.ptr(), &PyProperty_Type)) attr = checked(PyObject_GetAttrString(attr.ptr(), "fget"));
  py::dict result;
  for (const auto& [name, expr] : annotations) {
    // Each annotation is an expression string evaluated in the given namespace, so a name the
    // namespace lacks raises NameError at import.
    result[name] = checked(PyRun_String(expr, Py_eval_input, globals.ptr(), globals.ptr()));
  }
  // Replaces the function's whole annotation dict with the evaluated one.
  if (PyObject_SetAttrString(attr.ptr(), "__annotations__", result.ptr()) < 0) throw_python_error();
}

// `from module import name`, with the host's ImportError for a missing name.
py::object import_name(const char* module, const char* name) {
  // The module is imported, raising ModuleNotFoundError if it cannot be found.
  py::module_ mod = py::module_::import(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    // A missing attribute becomes the ImportError text that a from-import gives.
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace
}  // namespace tessary

// Runs once at import: fills the host types, binds the globals the functions look up, builds both
// classes and sets their annotations, in that order.
PYBIND11_MODULE(feeds, m) {
  using namespace tessary;
  init_core();

  // Set before either class exists, so every TaskQueue and OpenBuffer compares against real types;
  // the references are kept for the life of the process.
  host.queue = import_name("queue", "Queue").release().ptr();
  host.empty = import_name("queue", "Empty").release().ptr();
  host.fifo_cache = import_name("cachetools", "FIFOCache").release().ptr();
  host.deque = import_name("collections", "deque").release().ptr();
  host.ordered_dict = import_name("collections", "OrderedDict").release().ptr();

  // These module attributes are the globals Globals::get reads when a function runs: `timer`,
  // `Queue`, `Counter` and the rest must keep these names.
  m.attr("itertools") = py::module_::import("itertools");
  m.attr("FIFOCache") = import_name("cachetools", "FIFOCache");
  m.attr("Counter") = import_name("collections", "Counter");
  m.attr("Queue") = import_name("queue", "Queue");
  // timeit.default_timer gives the float seconds that session timestamps and idleness are measured
  // in.
  m.attr("timer") = import_name("timeit", "default_timer");
  for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Set", "Tuple"})
    m.attr(name) = import_name("typing", name);
  for (const char* name : {"MaxSessionsExceededException", "NoSessionFeedOverlapException"})
    m.attr(name) = import_name("tessary.errors", name);
  for (const char* name : {"StreamType", "TaskType"}) m.attr(name) = import_name("tessary.types", name);
  // The attribute names are taken from tessary.util, as are log and set_hashes.
  for (const char* name : {"INPUT_HASH_ATTR", "TASK_HASH_ATTR", "VIEW_ID_ATTR"})
    m.attr(name) = import_name("tessary.util", name);
  for (const char* name : {"log", "set_hashes"}) m.attr(name) = import_name("tessary.util", name);
  for (const char* name : {"Database", "get_db"}) m.attr(name) = import_name("tessary.components.db", name);
  for (const char* name : {"fetch_exclude_hashes", "filter_datasets"})
    m.attr(name) = import_name("tessary.components.filters", name);
  m.attr("Stream") = import_name("tessary.components.stream", "Stream");
  m.attr("Validator") = import_name("tessary.components.validate", "Validator");

  // Session gets a constructor, two read-only properties and six methods, each bound to a handler
  // above.
  py::object session =
      ClassBuilder(m, "Session")
          .doc("Representation of a Tessary Annotator Session with a queue of tasks to pull from\n"
               "    as well as temporary storage opened, but unanswered tasks.\n"
               "\n"
               "    Components\n"
               "    Tasks Queue: Annotation Tasks represented as a queue to present to the Annotator\n"
               "    Open Tasks: As a task is pulled off the Tasks queue,\n"
               "        we add it to the Session History. The History is basically a buffer that waits until\n"
               "        answers are actually received from the annotator. If no answers (or only a partial batch\n"
               "        of answers) are received before the annotator asks for more examples\n"
               "        (e.g. they refresh their browser) the Feed will return tasks from the Session History\n"
               "        In practice, Session History will be very small per session (max about Feed batch_size * 2)\n"
               "    ")
          .method({"__init__", "Session.__init__(self, stream: Stream, batch_size: int)",
                   {"self", "stream", "batch_size"}, session_init})
          .property("stream", "Session.stream(self) -> Stream", session_stream)
          .property("timestamp",
                    "Session.timestamp(self) -> float\n"
                    "Timestamp for when this session was last accessed.\n"
                    "        Used to re-queue any tasks that have been open past the\n"
                    "        Feed timeout setting\n"
                    "        RETURNS (float): Time in seconds returned by timeit.default_timer\n"
                    "        ",
                    session_timestamp)
          .method({"has_open_tasks", "Session.has_open_tasks(self) -> bool", {"self"}, session_has_open_tasks})
          .method({"get_open_tasks", "Session.get_open_tasks(self) -> List[TaskType]", {"self"},
                   session_get_open_tasks})
          .method({"has_tasks", "Session.has_tasks(self, n: int = 1) -> bool", {"self", {"n", py::int_(1)}},
                   session_has_tasks})
          .method({"get_task", "Session.get_task(self) -> TaskType", {"self"}, session_get_task})
          .method({"add_task", "Session.add_task(self, task: TaskType) -> None", {"self", "task"}, session_add_task})
          .method({"answer_task", "Session.answer_task(self, task_hash: str) -> Optional[TaskType]",
                   {"self", "task_hash"}, session_answer_task})
          .finish();

  // Shared defaults, created once at import.
  py::list default_exclude;
  // One Counter built at import is the default for total_annotated_by_session, and feed_init keeps
  // a given Counter as it is.
  py::object default_by_session = m.attr("Counter")();
  // An empty dict default, which Membership treats as holding nothing.
  py::dict default_enqueue_excludes;

  // Feed's constructor defaults match the signature text, which is what help() shows.
  py::object feed =
      ClassBuilder(m, "Feed")
          .doc("A Feed manages a stream of examples and handles sending batches\n"
               "    of questions to annotator sessions as well as tracking answers and\n"
               "    progress.")
          .method({"__init__",
                   "Feed.__init__(self, stream: StreamType, validator: Optional[Validator] = None, "
                   "max_sessions: int = 10, batch_size: int = 10, db: Optional[Database] = None, "
                   "view_id: Optional[str] = None, dataset: Optional[str] = None, overlap: float = 0.0, "
                   "auto_count_stream: bool = False, exclude_by: str = 'task', exclude: Optional[List[str]] = [], "
                   "timeout_seconds: int = 3600, target_total_annotated: Optional[int] = None, "
                   "total_annotated: Optional[int] = 0, total_annotated_by_session: Optional[Counter] = Counter())",
                   {"self",
                    "stream",
                    {"validator", py::none()},
                    {"max_sessions", py::int_(10)},
                    {"batch_size", py::int_(10)},
                    {"db", py::none()},
                    {"view_id", py::none()},
                    {"dataset", py::none()},
                    {"overlap", py::float_(0.0)},
                    {"auto_count_stream", py::bool_(false)},
                    {"exclude_by", py::str("task")},
                    {"exclude", default_exclude},
                    {"timeout_seconds", py::int_(3600)},
                    {"target_total_annotated", py::none()},
                    {"total_annotated", py::int_(0)},
                    {"total_annotated_by_session", default_by_session}},
                   feed_init})
          .method({"_init_stream",
                   "Feed._init_stream(self, data: StreamType, overlap: bool, auto_count_stream: bool)\n"
                   "Initialize a Stream object based on the data stream passed to Feed.\n"
                   "        If feed_overlap is set, copy the original data to initialize new streams from.",
                   {"self", "data", "overlap", "auto_count_stream"},
                   feed_init_stream})
          .property("stream", "Feed.stream(self) -> Stream\nThe stream of tasks", feed_stream)
          .property("batch_size", "Feed.batch_size(self) -> int\nBatch size of tasks to send to annotator",
                    feed_batch_size)
          .property("session_ids", "Feed.session_ids(self) -> Tuple[str]\nTuple of all session ids", feed_session_ids)
          .property("progress",
                    "Feed.progress(self) -> Optional[float]\n"
                    "Progress as a percentage (between 0.0 - 1.0).\n"
                    "        Returns None if unable to calculate lenght of stream",
                    feed_progress)
          .property("target_annotated",
                    "Feed.target_annotated(self) -> Optional[int]\n"
                    "Target number of examples annotated. Can be set\n"
                    "        by the user in the `total_examples_target` setting.\n"
                    "        Used for progress tracking.",
                    feed_target_annotated)
          .property("total_annotated",
                    "Feed.total_annotated(self) -> int\nTotal examples annotated for this dataset.",
                    feed_total_annotated)
          .property("total_annotated_by_session",
                    "Feed.total_annotated_by_session(self) -> Counter\n"
                    "Map of session_id: total number of\n"
                    "        examples annotated by that session",
                    feed_total_annotated_by_session)
          .property("session_annotated",
                    "Feed.session_annotated(self) -> int\n"
                    "Total number of examples annotated in this session.\n"
                    "        This will be reset to 0 if the Tessary process is ended\n"
                    "        then restarted.",
                    feed_session_annotated)
          .property("session_annotated_by_session",
                    "Feed.session_annotated_by_session(self) -> Counter\n"
                    "Map of session_id: total number of\n"
                    "        examples annotated in this Tessary process.",
                    feed_session_annotated_by_session)
          .method({"get_progress",
                   "Feed.get_progress(self, session_id: Optional[Iterable[str]] = None) -> Optional[float]\n"
                   "Get the annotation progress as a percentage between 0.0 and 1.0. If it's\n"
                   "        not possible to get the stream length and no target number of annotations\n"
                   "        is set, return None.\n"
                   "        session_id (Optional[Iterable[str]]): Id of the session to calculate progress for\n"
                   "        RETURNS (Optional[float]): Progress percentage as a float between 0.0 and 1.0\n"
                   "        ",
                   {"self", {"session_id", py::none()}},
                   feed_get_progress})
          .method({"add_session",
                   "Feed.add_session(self, session_id: str)\n"
                   "Add a new session if the total number of sessions is less than max_sessions\n"
                   "        session_id (str): Session ID to add\n"
                   "        ",
                   {"self", "session_id"},
                   feed_add_session})
          .method({"_copy_stream",
                   "Feed._copy_stream(self)\n"
                   "Copy the original data into a new Stream.\n"
                   "        Used by `Feed.add_session` when feed_overlap is set, and a new session is added",
                   {"self"},
                   feed_copy_stream})
          .method({"get_session",
                   "Feed.get_session(self, session_id: Optional[str] = None, create: bool = False)\n"
                   "Get the current session based on a session_id.\n"
                   "        If no session_id and no overlap, assume this is a single annotator project\n"
                   "        and return the default session.\n"
                   "        If overlap is set and no session_id provided raise exception.\n"
                   "        session_id (Optional[str]): The Session ID\n"
                   "        create: (bool): Create session if it doesn't exist. If False, return the default session\n"
                   "        RETURNS (Session): Current session\n"
                   "        ",
                   {"self", {"session_id", py::none()}, {"create", py::bool_(false)}},
                   feed_get_session})
          .method({"end_session",
                   "Feed.end_session(self, session_id: str) -> Optional[bool]\n"
                   "End a session, and optionally return a bool\n"
                   "        that indicates if any resources were freed.",
                   {"self", "session_id"},
                   feed_end_session})
          .method({"set_session_aliases",
                   "Feed.set_session_aliases(self, session_id: str, related_sessions: Set[str]) -> None\n"
                   "Specify the sessions that belong to the same user as the given session_id",
                   {"self", "session_id", "related_sessions"},
                   feed_set_session_aliases})
          .method({"_enqueue_tasks",
                   "Feed._enqueue_tasks(self, session_id: Optional[str] = None, batch_size: Optional[int] = None, "
                   "exclude_attr: Optional[str] = None, exclude_hashes: Optional[Set[int]] = {}) -> None\n"
                   "Add a batch of tasks to a session's internal queue.\n"
                   "        If session_id is None, assume we're using the default session\n"
                   "        session_id (Optional[str]): Id of the session to add the task to\n"
                   "        batch_size (Optional[int]): Number of tasks to queue, defaults to class batch size\n"
                   "        ",
                   {"self",
                    {"session_id", py::none()},
                    {"batch_size", py::none()},
                    {"exclude_attr", py::none()},
                    {"exclude_hashes", default_enqueue_excludes}},
                   feed_enqueue_tasks})
          .method({"get_batch",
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
                   {"self", {"session_id", py::none()}, {"exclude_hashes", py::none()}},
                   feed_get_batch})
          .method({"receive_answers",
                   "Feed.receive_answers(self, answers: List[Dict[str, Any]], session_id: Optional[str] = None) "
                   "-> None\n"
                   "Receive a batch of answers and track annotation progress.\n"
                   "        answers (List[Dict[str, Any]]): List of annotated tasks\n"
                   "        session_id (Optional[str]): Id of the session to add the task to\n"
                   "        ",
                   {"self", "answers", {"session_id", py::none()}},
                   feed_receive_answers})
          .method({"_requeue_expired_open_tasks",
                   "Feed._requeue_expired_open_tasks(self, session_id: Optional[str] = None)\n"
                   "Find any sessions that have exceeded timeout\n"
                   "        and add them back to the global stream\n"
                   "        session_id (Optional[str]): Current session id.\n"
                   "        ",
                   {"self", {"session_id", py::none()}},
                   feed_requeue_expired})
          .method({"_queue_open_tasks_from_other_sessions",
                   "Feed._queue_open_tasks_from_other_sessions(self, session_id: str) -> None\n"
                   "Used for work stealing from other sessions. This can happen in a\n"
                   "        multi-annotator, non-overlapping feed when.\n"
                   "        1. Session \"a\" opens a batch but doesn't complete annotations\n"
                   "        2. Session \"b\" answers all questions left in the stream until it's empty.\n"
                   "        Each task in the feed needs to annotated at least once so we allow\n"
                   "        Session \"b\" to \"steal\" work from Session \"a\". Tasks are queued 1 at a time.\n"
                   "        session_id (str): Current session_id\n"
                   "        ",
                   {"self", "session_id"},
                   feed_queue_from_others})
          .finish();

  // Evaluated in a copy of the namespace, which gains `__builtins__`.
  py::object ns = m.attr("__dict__").attr("copy")();
  // Expressions such as "List[TaskType]" resolve in a copy of the module's namespace, where the
  // typing names and classes bound above live.
  annotate(session, "__init__", {{"stream", "Stream"}, {"batch_size", "int"}}, ns);
  annotate(session, "stream", {{"return", "Stream"}}, ns);
  annotate(session, "timestamp", {{"return", "float"}}, ns);
  annotate(session, "has_open_tasks", {{"return", "bool"}}, ns);
  annotate(session, "get_open_tasks", {{"return", "List[TaskType]"}}, ns);
  annotate(session, "has_tasks", {{"n", "int"}, {"return", "bool"}}, ns);
  annotate(session, "get_task", {{"return", "TaskType"}}, ns);
  annotate(session, "add_task", {{"task", "TaskType"}, {"return", "None"}}, ns);
  annotate(session, "answer_task", {{"task_hash", "str"}, {"return", "Optional[TaskType]"}}, ns);

  // One annotation per constructor parameter, and none for the return value.
  annotate(feed, "__init__",
           {{"stream", "StreamType"},
            {"validator", "Optional[Validator]"},
            {"max_sessions", "int"},
            {"batch_size", "int"},
            {"db", "Optional[Database]"},
            {"view_id", "Optional[str]"},
            {"dataset", "Optional[str]"},
            {"overlap", "float"},
            {"auto_count_stream", "bool"},
            {"exclude_by", "str"},
            {"exclude", "Optional[List[str]]"},
            {"timeout_seconds", "int"},
            {"target_total_annotated", "Optional[int]"},
            {"total_annotated", "Optional[int]"},
            {"total_annotated_by_session", "Optional[Counter]"}},
           ns);
  annotate(feed, "_init_stream", {{"data", "StreamType"}, {"overlap", "bool"}, {"auto_count_stream", "bool"}}, ns);
  annotate(feed, "stream", {{"return", "Stream"}}, ns);
  annotate(feed, "batch_size", {{"return", "int"}}, ns);
  annotate(feed, "session_ids", {{"return", "Tuple[str]"}}, ns);
  annotate(feed, "progress", {{"return", "Optional[float]"}}, ns);
  annotate(feed, "target_annotated", {{"return", "Optional[int]"}}, ns);
  annotate(feed, "total_annotated", {{"return", "int"}}, ns);
  annotate(feed, "total_annotated_by_session", {{"return", "Counter"}}, ns);
  annotate(feed, "session_annotated", {{"return", "int"}}, ns);
  annotate(feed, "session_annotated_by_session", {{"return", "Counter"}}, ns);
  annotate(feed, "get_progress", {{"session_id", "Optional[Iterable[str]]"}, {"return", "Optional[float]"}}, ns);
  annotate(feed, "add_session", {{"session_id", "str"}}, ns);
  // _copy_stream gets an empty annotation dict.
  annotate(feed, "_copy_stream", {}, ns);
  annotate(feed, "get_session", {{"session_id", "Optional[str]"}, {"create", "bool"}}, ns);
  annotate(feed, "end_session", {{"session_id", "str"}, {"return", "Optional[bool]"}}, ns);
  annotate(feed, "set_session_aliases",
           {{"session_id", "str"}, {"related_sessions", "Set[str]"}, {"return", "None"}}, ns);
  annotate(feed, "_enqueue_tasks",
           {{"session_id", "Optional[str]"},
            {"batch_size", "Optional[int]"},
            {"exclude_attr", "Optional[str]"},
            {"exclude_hashes", "Optional[Set[int]]"},
            {"return", "None"}},
           ns);
  annotate(feed, "get_batch",
           {{"session_id", "Optional[str]"}, {"exclude_hashes", "Optional[List[int]]"}, {"return", "List[TaskType]"}},
           ns);
  annotate(feed, "receive_answers",
           {{"answers", "List[Dict[str, Any]]"}, {"session_id", "Optional[str]"}, {"return", "None"}}, ns);
  annotate(feed, "_requeue_expired_open_tasks", {{"session_id", "Optional[str]"}}, ns);
  annotate(feed, "_queue_open_tasks_from_other_sessions", {{"session_id", "str"}, {"return", "None"}}, ns);
}
