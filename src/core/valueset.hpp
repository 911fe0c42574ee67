// A set of host values with the host's membership semantics, stored compactly
// while every value is a plain int that fits 64 bits (the usual task hashes).
#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tessary {

class ValueSet {
 public:
  ValueSet() = default;
  // The members of an iterable (the host's set(iterable)); raises TypeError
  // for an unhashable member.
  explicit ValueSet(py::handle iterable);

  // `value in set`; raises TypeError for an unhashable value, like the host.
  bool contains(py::handle value);
  // set.add(value)
  void add(py::handle value);
  size_t size() const;

 private:
  static bool as_int(PyObject* value, int64_t& out);
  bool table_contains(int64_t key) const;
  void table_insert(int64_t key);
  void grow();
  // Moves every int into a host set; from then on all values live there.
  void to_host_set();

  static constexpr int64_t kEmpty = INT64_MIN;
  std::vector<int64_t> table_ = std::vector<int64_t>(16, kEmpty);
  size_t used_ = 0;
  bool has_empty_key_ = false;  // INT64_MIN itself is a member
  FrameRef host_set_;           // set once the values stopped being plain ints
};

// `value in collection` for a caller's collection of hashes, answered as the
// host answers it, from a hashed set wherever the answer is the same:
//   - a set, frozenset or dict is asked directly;
//   - a list or tuple through a set built from it, built anew when a list's
//     length has changed (ids the caller appends while a stream runs count);
//     a member that cannot be hashed sends every question to the sequence;
//   - a one-shot iterator is read into a list once (it could not be asked
//     twice), then as a list;
//   - anything else through its own `in`.
// An unhashable value is asked of the sequence itself where there is one;
// of a set or dict it raises TypeError, as in the host.
class Membership {
 public:
  Membership() = default;  // holds nothing
  explicit Membership(py::handle collection);
  bool contains(py::handle value);

 private:
  void build();

  FrameRef items_;
  std::optional<ValueSet> set_;
  Py_ssize_t built_size_ = -1;  // the list's length when set_ was built
  bool hashable_ = true;        // false once a member could not be hashed
};

}  // namespace tessary
