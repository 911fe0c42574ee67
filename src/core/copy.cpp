// The deep copy of JSON-like task records.
#include "core/host.hpp"

#include <unordered_map>

namespace tessary {
namespace {

// str, int, float, bool and None: immutable, so a copy shares them.
bool is_atom(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || v == Py_None;
}

// A dict or list that holds atoms only (keys included): its shallow copy is
// already a deep one, and the host makes it in one step. Most containers of
// a task record are such leaves (token and span dicts, lists of ids).
bool dict_of_atoms(PyObject* v) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v, &pos, &key, &value))
    if (!is_atom(value) || !is_atom(key)) return false;
  return true;
}

bool list_of_atoms(PyObject* v) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
    if (!is_atom(PyList_GET_ITEM(v, i))) return false;
  return true;
}

class Copier {
 public:
  PyObject* copy(PyObject* v) {
    if (is_atom(v)) return Py_NewRef(v);
    PyTypeObject* t = Py_TYPE(v);
    try {
      RecursionGuard guard(" while copying a task");
      return copy_container(v, t);
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }

 private:
  PyObject* copy_container(PyObject* v, PyTypeObject* t) {
    // A container held only by its parent cannot recur elsewhere in the record.
    const bool shared = Py_REFCNT(v) > 1;
    if (shared && (t == &PyDict_Type || t == &PyList_Type)) {
      auto it = memo_.find(v);
      if (it != memo_.end()) return Py_NewRef(it->second);
    }
    if (t == &PyDict_Type) return copy_dict(v, shared);
    if (t == &PyList_Type) return copy_list(v, shared);
    if (t == &PyTuple_Type) return copy_tuple(v);
    return fallback(v);
  }

  PyObject* remember(PyObject* v, bool shared, PyObject* out) {
    if (out && shared) memo_[v] = out;
    return out;
  }

  PyObject* copy_dict(PyObject* v, bool shared) {
    if (dict_of_atoms(v)) return remember(v, shared, PyDict_Copy(v));
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    if (shared) memo_[v] = out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      Py_INCREF(key);
      Py_INCREF(value);
      PyObject* copied = copy(value);
      PyObject* key_copy = copied ? copy(key) : nullptr;
      int r = copied && key_copy ? PyDict_SetItem(out, key_copy, copied) : -1;
      Py_XDECREF(copied);
      Py_XDECREF(key_copy);
      Py_DECREF(key);
      Py_DECREF(value);
      if (r < 0) {
        Py_DECREF(out);
        return nullptr;
      }
    }
    return out;
  }

  PyObject* copy_list(PyObject* v, bool shared) {
    if (list_of_atoms(v)) return remember(v, shared, PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    if (shared) memo_[v] = out;
    // The list may change while a fallback copy runs host code: index anew.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      PyObject* item = Py_NewRef(PyList_GET_ITEM(v, i));
      PyObject* copied = copy(item);
      Py_DECREF(item);
      if (!copied || PyList_Append(out, copied) < 0) {
        Py_XDECREF(copied);
        Py_DECREF(out);
        return nullptr;
      }
      Py_DECREF(copied);
    }
    return out;
  }

  PyObject* copy_tuple(PyObject* v) {
    const Py_ssize_t n = PyTuple_GET_SIZE(v);
    PyObject* out = PyTuple_New(n);
    if (!out) return nullptr;
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* copied = copy(PyTuple_GET_ITEM(v, i));
      if (!copied) {
        Py_DECREF(out);
        return nullptr;
      }
      same = same && copied == PyTuple_GET_ITEM(v, i);
      PyTuple_SET_ITEM(out, i, copied);
    }
    if (same) {  // like copy.deepcopy: an immutable tuple is its own copy
      Py_DECREF(out);
      return Py_NewRef(v);
    }
    return out;
  }

  PyObject* fallback(PyObject* v) {
    if (!deepcopy_) {
      PyObject* copy_module = PyImport_ImportModule("copy");
      if (!copy_module) return nullptr;
      deepcopy_ = py::reinterpret_steal<py::object>(PyObject_GetAttrString(copy_module, "deepcopy"));
      Py_DECREF(copy_module);
      if (!deepcopy_) return nullptr;
      memo_dict_ = py::reinterpret_steal<py::object>(PyDict_New());
      if (!memo_dict_) return nullptr;
    }
    PyObject* argv[2] = {v, memo_dict_.ptr()};
    return PyObject_Vectorcall(deepcopy_.ptr(), argv, 2, nullptr);
  }

  std::unordered_map<PyObject*, PyObject*> memo_;  // borrowed: each value is owned by its parent copy
  py::object deepcopy_;
  py::object memo_dict_;
};

}  // namespace

py::object deep_copy(py::handle value) {
  Copier copier;
  return checked(copier.copy(value.ptr()));
}

}  // namespace tessary
