// What a model keeps beside a beam object about the analyses it made: the
// tables live as long as the beam and let its queries skip host calls that
// would give the same answers.
#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tessary::models {

// ---------------------------------------------------------------------------
// Tables by beam object

// One model's tables of one beam object.
class SideTable {
 public:
  virtual ~SideTable() = default;
};

// The tables of one kind, by the object they belong to. A table goes when
// its object goes (the callback of a weak reference); the registry itself
// lives as long as the process.
class SideTableRegistry {
 public:
  // Makes `table` the one of `owner`, replacing one it had (__init__ called
  // again). Null when the owner cannot be weakly referenced: it then has none.
  SideTable* attach(py::handle owner, std::unique_ptr<SideTable> table);
  SideTable* find(py::handle owner) const;
  void drop(PyObject* ref);  // the weak reference's callback

 private:
  std::unordered_map<PyObject*, std::unique_ptr<SideTable>> by_owner_;
  std::unordered_map<PyObject*, PyObject*> owner_of_ref_;  // weak reference -> owner
  std::unordered_map<PyObject*, py::object> ref_of_owner_;
  Kept callback_;
};

// The tables of type T (a SideTable) of beam objects.
template <class T>
class BeamTables {
 public:
  static T* attach(py::handle beam) { return static_cast<T*>(registry().attach(beam, std::make_unique<T>())); }
  static T* find(py::handle beam) { return static_cast<T*>(registry().find(beam)); }

 private:
  static SideTableRegistry& registry() {
    static auto* tables = new SideTableRegistry;  // never destroyed, like the module
    return *tables;
  }
};

// ---------------------------------------------------------------------------
// The parses of one document

// The key of a parse entry in a probability table: up to three 64-bit parts
// (a text's and a label's hash; a head, a child and a label).
struct EntryKey {
  std::uint64_t a = 0, b = 0, c = 0;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const {
    return std::hash<std::uint64_t>()(k.a) * 1000003u ^ std::hash<std::uint64_t>()(k.b) * 31u ^
           std::hash<std::uint64_t>()(k.c);
  }
};

// The parses of one document as the beam made them: the document's list of
// parses, each parse's list and one Item per entry. An Item is what the
// model knows of an entry; `item.object()` is the entry itself, which the
// Item holds (a strong reference, so an address always names the same entry).
// The record is valid while the lists hold the very objects they held when
// it was made: a caller that changed them gets the host's slow walk.
template <class Item>
class DocParses {
 public:
  explicit DocParses(py::object doc_parses) : parses_(std::move(doc_parses)) {}

  // Records parse j: its list (an exact list, else the record never holds)
  // and its items, in order.
  void add_parse(py::object list, std::vector<Item> items) {
    lists_.push_back(std::move(list));
    items_.push_back(std::move(items));
  }

  bool valid() const {
    PyObject* p = parses_.ptr();
    if (!PyList_CheckExact(p) || static_cast<size_t>(PyList_GET_SIZE(p)) != lists_.size()) return false;
    for (size_t j = 0; j < lists_.size(); ++j) {
      PyObject* list = PyList_GET_ITEM(p, static_cast<Py_ssize_t>(j));
      if (list != lists_[j].ptr() || !PyList_CheckExact(list) ||
          static_cast<size_t>(PyList_GET_SIZE(list)) != items_[j].size())
        return false;
      for (size_t k = 0; k < items_[j].size(); ++k)
        if (PyList_GET_ITEM(list, static_cast<Py_ssize_t>(k)) != items_[j][k].object()) return false;
    }
    return true;
  }

  const std::vector<std::vector<Item>>& items() const { return items_; }

  // The product of (1 - p) over the entries with `key` in the first `stop`
  // parses (a slice bound, as in parses[:stop] and scores[:stop]), p being
  // the parse's probability in `doc_scores`, multiplied as the host would in
  // parse and entry order (core Num). The products of all keys are made at
  // the first question and kept while the probabilities are the same objects.
  // `key_of(item, &key)` gives an entry's key, false for one that has none:
  // the table then does not apply, and neither does it for scores that are
  // not an exact list of floats; each gives an empty result, and the caller
  // walks the parses as the host does.
  template <class KeyOf>
  std::optional<Num> not_prob(py::handle doc_scores, Py_ssize_t stop, const EntryKey& key, KeyOf&& key_of) {
    if (!PyList_CheckExact(doc_scores.ptr())) return std::nullopt;
    Py_ssize_t start = 0, stop_scores = stop, stop_parses = stop;
    PySlice_AdjustIndices(PyList_GET_SIZE(doc_scores.ptr()), &start, &stop_scores, 1);
    start = 0;
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(lists_.size()), &start, &stop_parses, 1);
    const Py_ssize_t count = std::min(stop_scores, stop_parses);
    if (!fresh(doc_scores, count)) {
      count_ = -1;
      probs_.clear();
      table_.clear();
      for (Py_ssize_t j = 0; j < count; ++j) {
        py::object prob = borrow(PyList_GET_ITEM(doc_scores.ptr(), j));
        // Only floats: the host's walk reads the probability of a parse
        // only where it holds the entry, and another value may fail there.
        const Num p(prob);
        if (!p.is_double()) return std::nullopt;
        const Num factor = Num(1.0) - p;
        probs_.push_back(std::move(prob));
        for (const Item& item : items_[static_cast<size_t>(j)]) {
          EntryKey k;
          if (!key_of(item, &k)) return std::nullopt;
          table_.try_emplace(k, Num(1.0)).first->second *= factor;
        }
      }
      count_ = count;
      scores_ = borrow(doc_scores);
    }
    auto it = table_.find(key);
    return it == table_.end() ? Num(1.0) : it->second;
  }

 private:
  bool fresh(py::handle doc_scores, Py_ssize_t count) const {
    if (count_ != count || scores_.ptr() != doc_scores.ptr()) return false;
    for (Py_ssize_t j = 0; j < count; ++j)
      if (PyList_GET_ITEM(doc_scores.ptr(), j) != probs_[static_cast<size_t>(j)].ptr()) return false;
    return true;
  }

  py::object parses_;
  std::vector<py::object> lists_;
  std::vector<std::vector<Item>> items_;
  Py_ssize_t count_ = -1;
  py::object scores_;
  std::vector<py::object> probs_;  // held: their addresses name them
  std::unordered_map<EntryKey, Num, EntryKeyHash> table_;
};

// The DocParses of a beam's documents, by the document's list of parses.
template <class Item>
class ParseIndex {
 public:
  // The record of `doc_parses`, or null when it has none or no longer holds.
  DocParses<Item>* find(py::handle doc_parses) {
    if (!PyList_CheckExact(doc_parses.ptr())) return nullptr;
    auto it = by_list_.find(doc_parses.ptr());
    if (it == by_list_.end() || !it->second.valid()) return nullptr;
    return &it->second;
  }
  DocParses<Item>& add(py::object doc_parses) {
    PyObject* key = doc_parses.ptr();  // held by the record
    return by_list_.insert_or_assign(key, DocParses<Item>(std::move(doc_parses))).first->second;
  }

 private:
  std::unordered_map<PyObject*, DocParses<Item>> by_list_;
};

// ---------------------------------------------------------------------------
// String store keys

// strings[value] of a string store (a spaCy vocabulary's), a str's key read
// once while the store is the same object.
class StoreKeys {
 public:
  py::object get(py::handle strings, py::handle value);

 private:
  py::object store_, keys_;
};

}  // namespace tessary::models
