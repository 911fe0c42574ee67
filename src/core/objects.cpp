// Host-object helpers: lookups, formatting, calls and the task-record copy.
#include "core/core.hpp"

#include <unordered_map>

namespace tessary {

// Interns the text on first use and keeps that pointer from then on; if interning fails, obj_
// stays null, so a later call tries again.
PyObject* Name::get() const {
  if (!obj_) {
    obj_ = PyUnicode_InternFromString(text_);  // kept for the life of the process
    if (!obj_) throw_python_error();
  }
  return obj_;
}

py::object getitem(py::handle obj, py::handle key) {
  // For an exact dict, the lookup skips dict subclasses' __getitem__ and __missing__; any other
  // object goes through the generic item protocol at the end.
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw_python_error();
    PyObject* tuple = PyTuple_Pack(1, key.ptr());  // KeyError(key), as dict.__getitem__ raises it
    if (!tuple) throw_python_error();
    // PyErr_SetObject treats a tuple value as the exception's args, so wrapping the key keeps a
    // tuple key as the single argument instead of spreading it.
    PyErr_SetObject(PyExc_KeyError, tuple);
    Py_DECREF(tuple);
    throw_python_error();
  }
  return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// A null default stands for None, as with dict.get; a non-exact mapping is asked through its own
// get method.
py::object getitem_default(py::handle obj, py::handle key, py::handle default_) {
  py::handle fallback = default_ ? default_ : py::handle(Py_None);
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw_python_error();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  static const Name get_name("get");
  py::object method = checked(PyObject_GetAttr(obj.ptr(), get_name.get()));
  return call(method, {key, fallback});
}

bool contains(py::handle obj, py::handle key) {
  // For an exact dict this tests keys only; anything else uses the `in` protocol, which may call
  // __contains__ or iterate.
  int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), key.ptr()) : PySequence_Contains(obj.ptr(), key.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

static std::string utf8(py::handle text) {
  Py_ssize_t size;
  // The returned buffer belongs to the str object, so it is copied into the std::string while the
  // caller still holds that object.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw_python_error();
  return std::string(data, static_cast<size_t>(size));
}

std::string format(py::handle value, const char* spec) {
  // Shortcut: format(s, "") of an exact str is s itself, so no format call or spec object is
  // needed.
  if (PyUnicode_CheckExact(value.ptr()) && !*spec) return utf8(value);
  py::object spec_obj = checked(PyUnicode_FromString(spec));
  return utf8(checked(PyObject_Format(value.ptr(), spec_obj.ptr())));
}

std::string str(py::handle value) { return utf8(checked(PyObject_Str(value.ptr()))); }
std::string repr(py::handle value) { return utf8(checked(PyObject_Repr(value.ptr()))); }

py::str to_str(const std::string& text) {
  PyObject* obj = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!obj) throw_python_error();
  return py::reinterpret_steal<py::str>(obj);
}

py::object call(py::handle callable, std::initializer_list<py::handle> args) {
  PyObject* argv[16];
  size_t n = 0;
  for (auto a : args) argv[n++] = a.ptr();
  return checked(PyObject_Vectorcall(callable.ptr(), argv, n, nullptr));
}

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
  PyObject* argv[24];
  size_t n = 0;
  for (auto a : args) argv[n++] = a.ptr();
  py::tuple names(kwargs.size());
  size_t k = 0;
  for (auto& kw : kwargs) {
    names[k++] = py::str(kw.first);
    argv[n++] = kw.second.ptr();
  }
  // argv holds the positional values followed by the keyword values; nargs counts only the
  // positionals, and the rest pair with `names` in order.
  return checked(PyObject_Vectorcall(callable.ptr(), argv, args.size(), names.ptr()));
}

py::object call_star(py::handle callable, py::handle iterable) {
  // f(*iterable): the iterable is consumed into a tuple first, so a generator is read once.
  py::object args = checked(PySequence_Tuple(iterable.ptr()));
  return checked(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// ---------------------------------------------------------------------------

namespace {

// Deep-copies a record: exact dicts, lists and tuples are walked here, exact str, int, float, bool
// and None are shared, and every other object goes to copy.deepcopy.
class Copier {
 public:
  PyObject* copy(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || v == Py_None)
      return Py_NewRef(v);
    // A container held only by its parent cannot recur elsewhere in the record.
    const bool shared = Py_REFCNT(v) > 1;
    if (shared && (t == &PyDict_Type || t == &PyList_Type)) {
      auto it = memo_.find(v);
      // A dict or list met again maps to the same copy, so aliasing in the record is kept and a
      // cycle ends instead of recursing.
      if (it != memo_.end()) return Py_NewRef(it->second);
    }
    if (t == &PyDict_Type) return copy_dict(v, shared);
    if (t == &PyList_Type) return copy_list(v, shared);
    // Tuples are never memoized; an identical tuple comes back through copy_tuple's own check.
    if (t == &PyTuple_Type) return copy_tuple(v);
    return fallback(v);
  }

 private:
  PyObject* copy_dict(PyObject* v, bool shared) {
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    // Registering before the items are copied lets a cycle that leads back to v find this copy.
    if (shared) memo_[v] = out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      // PyDict_Next hands out borrowed references; holding them keeps key and value alive if a
      // fallback copy runs Python code that changes the dict.
      Py_INCREF(key);
      Py_INCREF(value);
      PyObject* copied = copy(value);
      // The key is copied only after the value succeeds; a failure in either leaves r at -1 with
      // the Python error already set.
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
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    if (shared) memo_[v] = out;
    // The list may change while a fallback copy runs Python code: index anew.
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
      // `same` stays true only while every element came back as the very object it was, e.g. a
      // tuple of ints and strs.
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
    // copy is imported on the first object without a native path; the one memo dict then serves
    // every later fallback in this copy, so an object reached twice through deepcopy is copied
    // once.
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
  // Each call makes a fresh Copier, so nothing is memoized across calls; a null result becomes the
  // raised Python error.
  Copier copier;
  return checked(copier.copy(value.ptr()));
}

// ---------------------------------------------------------------------------

py::object Globals::get(const Name& name) const {
  // Looks in the module dict, then the builtins, and raises NameError worded as the interpreter
  // words it when neither has the name.
  PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name.get());
  if (value) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw_python_error();
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  value = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
  if (value) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw_python_error();
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
  throw_python_error();
}

py::object Globals::get(const char* name) const {
  py::object key = checked(PyUnicode_InternFromString(name));
  // This overload looks only in the module dict, with no builtins fallback.
  PyObject* value = PyDict_GetItemWithError(dict_.ptr(), key.ptr());
  if (value) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw_python_error();
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw_python_error();
}

void Globals::log(const std::string& message) const {
  static const Name log_name("log");
  // Calls the module's own global `log`, found afresh on each call, with the message as a str.
  call(get(log_name), {to_str(message)});
}

void Globals::log(const std::string& message, py::handle details) const {
  static const Name log_name("log");
  // Same as above, with `details` passed as the second positional argument.
  call(get(log_name), {to_str(message), details});
}

}  // namespace tessary
