// The direct ways into a session's task queue and open-task buffer. Each
// step does under the container's own rules what its method would do: the
// queue's steps under its mutex, counting unfinished tasks and waking a
// waiting thread; the buffer's keeping its dict, size and order together.
#include "tessary/components/feeds/containers.hpp"

namespace tessary::feeds {
namespace {

// The classes whose instances are worked on directly, read at import and
// kept for the life of the process.
Kept queue_type, empty_error, fifo_cache_type, deque_type, ordered_dict_type;

const Name kAcquire("acquire");
const Name kRelease("release");
const Name kAppend("append");
const Name kPopleft("popleft");
const Name kNotify("notify");
const Name k_Waiters("_waiters");
const Name kQueue("queue");
const Name kMutex("mutex");
const Name kNotEmpty("not_empty");
const Name kNotFull("not_full");
const Name kUnfinishedTasks("unfinished_tasks");
const Name kQsize("qsize");
const Name kPut("put");
const Name kGetNowait("get_nowait");
const Name kMaxsize("maxsize");
const Name kPop("pop");
const Name k_CacheData("_Cache__data");
const Name k_CacheSize("_Cache__size");
const Name k_CacheMaxsize("_Cache__maxsize");
const Name k_CacheCurrsize("_Cache__currsize");
const Name k_FIFOCacheOrder("_FIFOCache__order");
const Name kMoveToEnd("move_to_end");

bool is_exactly(py::handle obj, const Kept& type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type.ptr(); }

// The instance dict of `obj`, where its plain attributes live.
py::object instance_dict(py::handle obj) { return checked(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

// A counter the container keeps in its instance dict, moved by `delta`.
void add_to_counter(py::handle dict, const Name& key, long long delta) { add_to_item(dict, key, new_int(delta)); }

}  // namespace

void import_container_types() {
  queue_type.set(import_attr("queue", "Queue"));
  empty_error.set(import_attr("queue", "Empty"));
  fifo_cache_type.set(import_attr("cachetools", "FIFOCache"));
  deque_type.set(import_attr("collections", "deque"));
  ordered_dict_type.set(import_attr("collections", "OrderedDict"));
}

// ---------------------------------------------------------------------------
// Task queue

TaskQueue::TaskQueue(py::handle queue, bool direct) : queue_(borrow(queue)) {
  if (!direct || !is_exactly(queue, queue_type)) return;
  py::object maxsize = get_attr_or_null(queue, kMaxsize);
  deque_ = get_attr_or_null(queue, kQueue);
  mutex_ = get_attr_or_null(queue, kMutex);
  py::object not_empty = get_attr_or_null(queue, kNotEmpty);
  py::object not_full = get_attr_or_null(queue, kNotFull);
  if (!maxsize || !PyLong_CheckExact(maxsize.ptr()) || compare(maxsize, new_int(0), Py_GT) || !deque_ ||
      !is_exactly(deque_, deque_type) || !mutex_ || !not_empty || !not_full) {
    return;
  }
  waiting_for_item_ = get_attr_or_null(not_empty, k_Waiters);
  waiting_for_room_ = get_attr_or_null(not_full, k_Waiters);
  if (!waiting_for_item_ || !waiting_for_room_) return;
  notify_item_ = get_attr(not_empty, kNotify);
  notify_room_ = get_attr(not_full, kNotify);
  append_ = get_attr(deque_, kAppend);
  popleft_ = get_attr(deque_, kPopleft);
  attrs_ = instance_dict(queue);
  fast_ = contains(attrs_, kUnfinishedTasks);
}

Py_ssize_t TaskQueue::size() const { return fast_ ? length(deque_) : as_index(call_method(queue_, kQsize)); }

void TaskQueue::put(py::handle task) const {
  if (!fast_) {
    call_method(queue_, kPut, {task});
    return;
  }
  call_method(mutex_, kAcquire);
  Closing held(mutex_, &kRelease);
  call(append_, {task});
  add_to_counter(attrs_, kUnfinishedTasks, 1);
  if (length(waiting_for_item_) > 0) call(notify_item_, {});
}

py::object TaskQueue::take() const {
  if (!fast_) return call_method(queue_, kGetNowait);
  call_method(mutex_, kAcquire);
  Closing held(mutex_, &kRelease);
  if (length(deque_) == 0) {
    PyErr_SetNone(empty_error.ptr());
    throw_python_error();
  }
  py::object task = call(popleft_, {});
  if (length(waiting_for_room_) > 0) call(notify_room_, {});
  return task;
}

// ---------------------------------------------------------------------------
// Open-task buffer

OpenBuffer::OpenBuffer(py::handle cache, bool direct) : cache_(borrow(cache)) {
  if (!direct || !is_exactly(cache, fifo_cache_type)) return;
  data_ = get_attr_or_null(cache, k_CacheData);
  order_ = get_attr_or_null(cache, k_FIFOCacheOrder);
  py::object sizes = get_attr_or_null(cache, k_CacheSize);
  maxsize_ = get_attr_or_null(cache, k_CacheMaxsize);
  if (!data_ || !PyDict_CheckExact(data_.ptr()) || !order_ || !is_instance(order_, ordered_dict_type) || !sizes ||
      !sizes.is_none() || !maxsize_ || !PyLong_CheckExact(maxsize_.ptr())) {
    return;
  }
  int overflow = 0;
  limit_ = PyLong_AsLongLongAndOverflow(maxsize_.ptr(), &overflow);
  if (overflow || limit_ < 1) return;
  attrs_ = instance_dict(cache);
  move_to_end_ = get_attr(order_, kMoveToEnd);
  fast_ = tessary::contains(attrs_, k_CacheCurrsize);
}

Py_ssize_t OpenBuffer::size() const { return fast_ ? PyDict_GET_SIZE(data_.ptr()) : length(cache_); }

bool OpenBuffer::full() const {
  if (fast_) return PyDict_GET_SIZE(data_.ptr()) >= limit_;
  // The cache's own rule for an entry of size 1, so that it never evicts by
  // itself: with any maxsize (a float one too) the caller pushes out first.
  const Py_ssize_t n = size();
  return n > 0 && Num(new_int(n + 1)).compare(Num(get_attr(cache_, kMaxsize)), Py_GT);
}

bool OpenBuffer::contains(py::handle key) const {
  if (fast_) {
    int r = PyDict_Contains(data_.ptr(), key.ptr());
    if (r < 0) throw_python_error();
    return r == 1;
  }
  return tessary::contains(cache_, key);
}

py::list OpenBuffer::values() const {
  if (fast_) return py::reinterpret_steal<py::list>(checked(PyDict_Values(data_.ptr())).release());
  py::list out;
  Iter keys(cache_);
  while (py::object key = keys.next()) append(out, getitem(cache_, key));
  return out;
}

py::object OpenBuffer::earliest_key(ValueSet* keep) const {
  py::object first;
  Iter keys(fast_ ? data_ : cache_);
  while (py::object key = keys.next()) {
    if (!first) first = key;
    if (!keep || !keep->contains(key)) return key;
  }
  return first;
}

py::object OpenBuffer::pop(py::handle key) const {
  if (!fast_) return contains(key) ? call_method(cache_, kPop, {key}) : py::object();
  PyObject* found = PyDict_GetItemWithError(data_.ptr(), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw_python_error();
    return {};
  }
  py::object task = borrow(found);
  if (PyDict_DelItem(data_.ptr(), key.ptr()) < 0) throw_python_error();
  add_to_counter(attrs_, k_CacheCurrsize, -1);
  if (PyObject_DelItem(order_.ptr(), key.ptr()) < 0) throw_python_error();
  return task;
}

void OpenBuffer::store(py::handle key, py::handle task) const {
  if (fast_) {
    if (contains(key)) {
      setitem(data_, key, task);
      call(move_to_end_, {key});
      return;
    }
    if (!full()) {
      setitem(data_, key, task);
      add_to_counter(attrs_, k_CacheCurrsize, 1);
      setitem(order_, key, py::none());
      return;
    }
  }
  setitem(cache_, key, task);  // the cache's own way, evicting as it does
}

}  // namespace tessary::feeds
