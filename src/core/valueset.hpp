// A set of host values with the host's membership semantics, stored compactly
// while every value is a plain int that fits 64 bits (the usual task hashes).
#pragma once

#include "core/core.hpp"

#include <cstdint>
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
  py::object host_set_;         // set once the values stopped being plain ints
};

}  // namespace tessary
