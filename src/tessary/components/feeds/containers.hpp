// The two host containers of a session, worked on directly: its task queue
// (a queue.Queue) and its buffer of open tasks (a cachetools FIFOCache).
//
// The direct ways rely on the private layout of the pinned versions:
//   - CPython 3.11's queue.Queue: `mutex`, the conditions `not_empty` and
//     `not_full` with their `_waiters` deques, the deque `queue`,
//     `unfinished_tasks` and `maxsize` (no size limit: 0 or less);
//   - cachetools 8.0.5's FIFOCache: `_Cache__data` (a dict),
//     `_Cache__currsize`, `_Cache__maxsize`, `_Cache__size` (None, every
//     entry of size 1) and `_FIFOCache__order` (an OrderedDict).
// Each is used only when every one of these parts is found as expected on
// the very class; any other queue or mapping goes through its own methods.
#pragma once

#include "core/core.hpp"
#include "core/valueset.hpp"

namespace tessary::feeds {

// Reads the container classes; called once, when the module is imported.
void import_container_types();

// A session's queue of tasks, first in, first out.
class TaskQueue {
 public:
  // `direct` false: always through the queue's methods (cheaper for one step).
  TaskQueue(py::handle queue, bool direct);

  Py_ssize_t size() const;
  void put(py::handle task) const;
  // Never waits: an empty queue raises the host's queue.Empty.
  py::object take() const;

 private:
  py::object queue_, deque_, attrs_, mutex_;
  py::object append_, popleft_;
  py::object waiting_for_item_, waiting_for_room_, notify_item_, notify_room_;
  bool fast_ = false;
};

// A session's buffer of open tasks, keyed by task hash, earliest stored first.
class OpenBuffer {
 public:
  OpenBuffer(py::handle cache, bool direct);

  Py_ssize_t size() const;
  // Whether storing a new key would push one out (never when it is empty).
  bool full() const;
  bool contains(py::handle key) const;
  // The open tasks in the buffer's order.
  py::list values() const;
  // The earliest stored key that is not in `keep` (may be null), else the
  // earliest stored key.
  py::object earliest_key(ValueSet* keep) const;
  // Removes the entry of `key` and returns its task, or a null object.
  py::object pop(py::handle key) const;
  void store(py::handle key, py::handle task) const;

 private:
  py::object cache_, data_, order_, maxsize_, attrs_, move_to_end_;
  long long limit_ = 0;
  bool fast_ = false;
};

}  // namespace tessary::feeds
