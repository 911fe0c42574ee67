/*
 * Keeps a set of values compact while every value added is an exact int in the 64-bit range: such
 * values live in an open-addressed table of int64 keys. The first value that is not one converts
 * the whole set into a host set, for good, and later calls go straight to it. Membership puts this
 * under a list or tuple, rebuilding it when the sequence's length changes and falling back to a
 * plain `in` test when an item or a probe is unhashable.
 */
#include "core/valueset.hpp"

namespace tessary {
namespace {

inline size_t slot_of(int64_t key, size_t mask) {
  uint64_t z = static_cast<uint64_t>(key);
  // Mixes all 64 bits so that nearby keys spread across slots; the mask works as a modulus only
  // for a power-of-two size, which doubling keeps.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31)) & mask;
}

}  // namespace

ValueSet::ValueSet(py::handle iterable) {
  Iter it(iterable);
  while (py::object value = it.next()) add(value);
}

bool ValueSet::as_int(PyObject* value, int64_t& out) {
  // Only exact ints qualify, so True, False and int subclasses take the host set.
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow) return false;
  out = v;
  return true;
}

bool ValueSet::table_contains(int64_t key) const {
  // The sentinel that marks free slots cannot be stored in the table, so that key is tracked by a
  // flag of its own.
  if (key == kEmpty) return has_empty_key_;
  const size_t mask = table_.size() - 1;
  for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (table_[i] == key) return true;
    if (table_[i] == kEmpty) return false;
  }
}

void ValueSet::table_insert(int64_t key) {
  if (key == kEmpty) {
    has_empty_key_ = true;
    return;
  }
  // The table is kept at most half full, so a probe always reaches a free slot: at size 8 with 4
  // used, (4+1)*2 = 10 > 8 and it grows to 16.
  if ((used_ + 1) * 2 > table_.size()) grow();
  const size_t mask = table_.size() - 1;
  for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (table_[i] == key) return;
    if (table_[i] == kEmpty) {
      table_[i] = key;
      ++used_;
      return;
    }
  }
}

void ValueSet::grow() {
  std::vector<int64_t> old(table_.size() * 2, kEmpty);
  old.swap(table_);
  used_ = 0;
  for (int64_t key : old)
    if (key != kEmpty) table_insert(key);
}

void ValueSet::to_host_set() {
  host_set_ = checked(PySet_New(nullptr));
  auto put = [&](int64_t key) {
    py::object v = checked(PyLong_FromLongLong(key));
    if (PySet_Add(host_set_.ptr(), v.ptr()) < 0) throw_python_error();
  };
  for (int64_t key : table_)
    if (key != kEmpty) put(key);
  if (has_empty_key_) put(kEmpty);
  // Swapping with an empty vector frees the table's memory.
  std::vector<int64_t>().swap(table_);
}

bool ValueSet::contains(py::handle value) {
  int64_t key;
  if (!host_set_) {
    if (as_int(value.ptr(), key)) return table_contains(key);
    // None and text never equal an int: no need to leave the compact form.
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return false;
    to_host_set();
  }
  int r = PySet_Contains(host_set_.ptr(), value.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

void ValueSet::add(py::handle value) {
  int64_t key;
  if (!host_set_) {
    if (as_int(value.ptr(), key)) return table_insert(key);
    to_host_set();
  }
  if (PySet_Add(host_set_.ptr(), value.ptr()) < 0) throw_python_error();
}

size_t ValueSet::size() const {
  if (host_set_) return static_cast<size_t>(PySet_GET_SIZE(host_set_.ptr()));
  return used_ + (has_empty_key_ ? 1 : 0);
}

Membership::Membership(py::handle collection) : items_(borrow(collection)) {
  PyObject* p = collection.ptr();
  // A bare iterator is read into a list once, so repeated tests do not consume it.
  if (PyIter_Check(p) && !PySequence_Check(p) && !PyAnySet_Check(p) && !PyDict_Check(p)) items_ = to_list(collection);
}

void Membership::build() {
  built_size_ = PySequence_Fast_GET_SIZE(items_.ptr());
  try {
    set_.emplace(items_);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    set_.reset();
    // An unhashable item disables the set for good, and every later test scans the sequence.
    hashable_ = false;
  }
}

bool Membership::contains(py::handle value) {
  if (!items_) return false;
  PyObject* p = items_.ptr();
  if (hashable_ && (PyList_Check(p) || PyTuple_Check(p))) {
    // A change in length triggers a rebuild, so items appended after the set was built are seen.
    if (PySequence_Fast_GET_SIZE(p) != built_size_) build();
    if (set_) {
      try {
        return set_->contains(value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an unhashable value: ask the sequence itself
      }
    }
  }
  return tessary::contains(items_, value);
}

}  // namespace tessary
