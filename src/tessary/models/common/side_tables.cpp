// Tables kept beside beam objects, and string store keys.
#include "tessary/models/common/side_tables.hpp"

namespace tessary::models {
namespace {

// Weak reference callback: the capsule bound as the function's self carries the registry, and
// `ref` is the weak reference whose object is going.
PyObject* drop_table(PyObject* capsule, PyObject* ref) {
  auto* registry = static_cast<SideTableRegistry*>(PyCapsule_GetPointer(capsule, nullptr));
  if (registry) registry->drop(ref);
  Py_RETURN_NONE;
}

// METH_O makes the host call it with one argument, the dead object's weak reference.
PyMethodDef drop_table_def = {"_drop_side_table", drop_table, METH_O, nullptr};

}  // namespace

SideTable* SideTableRegistry::attach(py::handle owner, std::unique_ptr<SideTable> table) {
  // The callback is made once per registry, on the first attach, and serves every weak reference
  // it makes.
  if (!callback_) {
    py::object capsule = checked(PyCapsule_New(this, nullptr, nullptr));
    callback_.set(checked(PyCFunction_New(&drop_table_def, capsule.ptr())));
  }
  auto old = ref_of_owner_.find(owner.ptr());
  // On a repeated attach the old table and weak reference go first, so the owner never has two
  // entries.
  if (old != ref_of_owner_.end()) drop(old->second.ptr());
  PyObject* ref = PyWeakref_NewRef(owner.ptr(), callback_.ptr());
  // An owner that refuses weak references keeps no table: the error is cleared and `table` is
  // freed on return.
  if (!ref) {
    PyErr_Clear();
    return nullptr;
  }
  SideTable* raw = table.get();
  owner_of_ref_[ref] = owner.ptr();
  // The weak reference is held strongly here so it lives to fire its callback when the owner dies.
  ref_of_owner_[owner.ptr()] = py::reinterpret_steal<py::object>(ref);
  by_owner_[owner.ptr()] = std::move(table);
  return raw;
}

SideTable* SideTableRegistry::find(py::handle owner) const {
  auto it = by_owner_.find(owner.ptr());
  return it == by_owner_.end() ? nullptr : it->second.get();
}

void SideTableRegistry::drop(PyObject* ref) {
  auto it = owner_of_ref_.find(ref);
  if (it == owner_of_ref_.end()) return;
  PyObject* owner = it->second;
  owner_of_ref_.erase(it);
  // Taken out first: releasing the table's objects may run host code.
  auto table = by_owner_.extract(owner);
  // Both nodes are released on return, after all three maps have stopped naming the owner.
  auto weakref = ref_of_owner_.extract(owner);
}

py::object StoreKeys::get(py::handle strings, py::handle value) {
  // Only exact str values are cached; anything else is looked up on every call.
  if (!PyUnicode_CheckExact(value.ptr())) return getitem(strings, value);
  // A different store object starts an empty cache, so keys of one store never answer for another.
  if (strings.ptr() != store_.ptr()) {
    store_ = borrow(strings);
    keys_ = new_dict();
  }
  PyObject* hit = PyDict_GetItemWithError(keys_.ptr(), value.ptr());
  if (hit) return borrow(hit);
  if (PyErr_Occurred()) throw_python_error();
  py::object key = getitem(strings, value);
  setitem(keys_, value, key);
  return key;
}

}  // namespace tessary::models
