// The host layer: the one place where the system talks to the C API.
//
// "Host" means the Python interpreter that imports the system's modules, and
// a host object is any Python object. Every helper here does what the host's
// own statement does (`obj.name`, `obj[key] = value`, `a == b`, `a, b = x`,
// `from m import n`, `with closing(f)`, `with manager:`), with the host's
// errors, and takes a fast road only where the answer is the same. A failed C
// API call becomes a C++ exception (py::error_already_set) holding the host's
// error; the core's function and generator types turn it back into a Python
// exception.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tessary {

// ---------------------------------------------------------------------------
// Errors

// Throws the host error that is currently set.
[[noreturn]] inline void throw_python_error() { throw py::error_already_set(); }
// Sets a host exception of `type` with `text` and throws it.
[[noreturn]] void raise(PyObject* type, const std::string& text);
// Sets a host exception of `type` whose single argument is `value`.
[[noreturn]] void raise_value(PyObject* type, py::handle value);
// `raise exc` for an exception instance.
[[noreturn]] void raise_instance(py::handle exc);

// Turns the C++ exception being handled into the current host error.
// Call only inside a catch block. The unwinding that ends a thread
// (pthread_exit, or a thread cancelled) is no host error and passes on: a
// handler that kept it would abort the process. A handler of every exception
// that does anything else lets it through first:
// `catch (abi::__forced_unwind&) { throw; }`. (When the host ends a daemon
// thread at exit, which it does without the interpreter's lock, no cleanup of
// these modules runs at all: see thread_exit.cpp.)
void set_error_from_current_exception();

// The host's `assert`: active unless the interpreter runs with -O.
bool assertions_enabled() noexcept;
void check_assert(bool condition, const char* text = nullptr);

// Keeps the current host error aside for a scope and puts it back at its end,
// so cleanup code can call into the host while an exception is on its way.
class ErrorStash {
 public:
  ErrorStash() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;

 private:
  PyObject *type_, *value_, *traceback_;
};

// Guards one level of a recursive C++ routine (copies, hashing, parsing):
// raises the host's RecursionError when the interpreter's recursion limit is
// reached or when the thread's own C stack is nearly used up, whichever comes
// first, so deep input never overflows the stack, even on a small thread.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where);
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};
// The lowest address this thread's C stack may reach before a guard raises,
// found once per thread (null where the system cannot tell): below it is the
// room kept for raising, unwinding and reporting.
const char* stack_floor();

// ---------------------------------------------------------------------------
// References

// Owns a new reference returned by the C API; throws when it is null.
inline py::object checked(PyObject* result) {
  if (!result) throw_python_error();
  return py::reinterpret_steal<py::object>(result);
}
// A new owning reference to a borrowed object.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// An interned host string made on first use and kept for the life of the
// process: the names of attributes, keys and module globals.
class Name {
 public:
  explicit constexpr Name(const char* text) : text_(text) {}
  PyObject* get() const;
  operator py::handle() const { return get(); }
  const char* c_str() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

// A host object made once, when a module is imported, and kept for the life
// of the process: never freed, so a borrowed handle to it stays valid, and an
// object compared by address can never be replaced by another at that address.
class Kept {
 public:
  void set(py::object value);
  PyObject* ptr() const { return obj_; }
  py::handle get() const { return obj_; }
  operator py::handle() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Imports

// `import name`
py::object import_module(const char* name);
// `from module import name`, with the host's ImportError.
py::object import_attr(const char* module, const char* name);
// `from module import a, b, ...` into the namespace of `target`.
void import_into(py::handle target, const char* module, std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------
// Iteration and unpacking

// A reference that the cyclic garbage collector sees while it sits in the
// frame of a suspended lazy step (a coroutine, core.hpp): made during a step
// of the coroutine, in its frame, it is reported through the generator object
// that runs it, so a cycle through what it holds is freed. Anywhere else it
// is a plain reference. Each FrameRef is reported from its own place, so a
// copy or a move made in the frame is reported as well, and assigning to it
// changes what is reported from that place.
// (Implemented with the generator type, generator.cpp.)
class FrameRef {
 public:
  FrameRef() : FrameRef(py::object()) {}
  explicit FrameRef(py::object obj);
  FrameRef(const FrameRef& other) : FrameRef(other.obj_) {}
  FrameRef(FrameRef&& other) : FrameRef(std::move(other.obj_)) {}
  ~FrameRef();
  FrameRef& operator=(const FrameRef& other) {
    obj_ = other.obj_;
    return *this;
  }
  FrameRef& operator=(FrameRef&& other) {
    obj_ = std::move(other.obj_);
    return *this;
  }
  FrameRef& operator=(py::object obj) {
    obj_ = std::move(obj);
    return *this;
  }
  py::handle get() const { return obj_; }
  PyObject* ptr() const { return obj_.ptr(); }
  operator py::handle() const { return obj_; }
  explicit operator bool() const { return static_cast<bool>(obj_); }
  // The object, leaving this reference null.
  py::object take() { return std::move(obj_); }

 private:
  py::object obj_;
  void* watcher_;  // the coroutine that reports obj_, or null
};

// The host's iteration protocol: `next()` returns a null object at the end.
// A lazy step holds the streams it reads in an Iter (a FrameRef), and the
// items it keeps across a yield in FrameRefs, which next(item) fills, so that
// a cycle through them is freed.
class Iter {
 public:
  explicit Iter(py::handle iterable) : it_(checked(PyObject_GetIter(iterable.ptr()))) {}
  py::object next() {
    PyObject* item = PyIter_Next(it_.ptr());
    if (!item && PyErr_Occurred()) throw_python_error();
    return py::reinterpret_steal<py::object>(item);
  }
  // The next item into `item`; false (and `item` null) at the end.
  bool next(FrameRef& item) {
    item = next();
    return static_cast<bool>(item);
  }
  py::handle iterator() const { return it_; }

 private:
  FrameRef it_;
};

// The host's `a, b, c = value` with its errors; fills out[0..n).
void unpack_into(py::handle value, py::object* out, Py_ssize_t n);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> out;
  unpack_into(value, out.data(), static_cast<Py_ssize_t>(N));
  return out;
}
// `a, b = value` into references a lazy step keeps across a yield.
template <class... Refs>
void unpack_to(py::handle value, Refs&... out) {
  auto values = unpack<sizeof...(Refs)>(value);
  size_t i = 0;
  ((out = std::move(values[i++])), ...);
}

// ---------------------------------------------------------------------------
// Attributes, items and containers (fast for exact dicts and lists)

py::object get_attr(py::handle obj, const Name& name);
py::object get_attr(py::handle obj, const char* name);
// obj.name, or a null object when it has no such attribute (AttributeError).
py::object get_attr_or_null(py::handle obj, const Name& name);
// hasattr(obj, name): only an AttributeError means no.
bool has_attr(py::handle obj, const Name& name);
void set_attr(py::handle obj, const Name& name, py::handle value);

// obj[key], with the host's KeyError.
py::object getitem(py::handle obj, py::handle key);
// obj.get(key, fallback) for mappings; a null `fallback` is None.
py::object getitem_default(py::handle obj, py::handle key, py::handle fallback = {});
void setitem(py::handle obj, py::handle key, py::handle value);
// obj.setdefault(key, fallback)
py::object setdefault(py::handle obj, py::handle key, py::handle fallback);
// obj[key] += amount, as the host's augmented assignment does it (a Counter
// gives 0 for a key it lacks).
void add_to_item(py::handle obj, py::handle key, py::handle amount);
// obj.name += amount
void add_to_attr(py::handle obj, const Name& name, py::handle amount);
// obj[i] for a C++ index.
py::object item(py::handle obj, Py_ssize_t i);
// key in obj
bool contains(py::handle obj, py::handle key);
Py_ssize_t length(py::handle obj);
// obj.append(value)
void append(py::handle list, py::handle value);
// list(iterable)
py::object to_list(py::handle iterable);
// dict(obj): a shallow copy.
py::object dict_copy(py::handle obj);
// [item]
py::object list_of(py::handle item);
// (items...): a new tuple holding a reference to each item.
template <typename... Items>
py::object tuple_of(const Items&... items) {
  return checked(PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(Items)), py::handle(items).ptr()...));
}
// isinstance(obj, cls)
bool is_instance(py::handle obj, py::handle cls);

py::object new_int(long long value);
py::object new_float(double value);
py::object new_list();
py::object new_dict();
py::object new_set();
// set.add(value), for an exact set or frozenset being built.
void set_add(py::handle set, py::handle value);
inline py::object new_bool(bool value) { return borrow(value ? Py_True : Py_False); }
// operator.index(value) as a C++ size.
Py_ssize_t as_index(py::handle value);
// An unsigned 64-bit value of an exact int, when it has one.
bool as_u64(py::handle value, std::uint64_t* out);

// ---------------------------------------------------------------------------
// Truth and comparison

bool truthy(py::handle obj);
// a <op> b, op one of Py_EQ, Py_LT, ...
bool compare(py::handle a, py::handle b, int op);
// a == b (exact strings take the short road).
bool equals(py::handle a, py::handle b);

// ---------------------------------------------------------------------------
// Text. Every host str converts, lone surrogates included: text taken from
// the host is carried as UTF-8 with surrogates passed through, and goes back
// to the host unchanged, so a message or log line never fails on a str.

// format(value, spec): the host's "{}" formatting.
std::string format(py::handle value, const char* spec = "");
std::string str(py::handle value);
std::string repr(py::handle value);
py::str to_str(const std::string& text);

// The text as a terminal shows it rather than acts on it: each control
// character (C0 other than line end and tab, DEL, C1) and each lone surrogate
// (which UTF-8 cannot encode) is written as the escape the host's repr gives
// it ("\r", "\x1b", "\x7f", "\x9b", "\ud800"); every other character is kept,
// and so is the "\r" of a "\r\n" line end. A str with nothing to escape comes
// back as the same object. Anything but a str raises TypeError.
py::object visible_text(py::handle text);

// ---------------------------------------------------------------------------
// Calls (vectorcall, no bound methods)

// The keyword names of a call site, made into a host tuple once.
class KwNames {
 public:
  KwNames(std::initializer_list<const char*> names) : names_(names) {}
  PyObject* get() const;
  size_t size() const { return names_.size(); }

 private:
  std::vector<const char*> names_;
  mutable PyObject* tuple_ = nullptr;  // kept for the life of the process
};

// callable(*args)
py::object call(py::handle callable, std::initializer_list<py::handle> args);
// callable(*args, **dict(zip(kwnames, kwvalues)))
py::object call(py::handle callable, std::initializer_list<py::handle> args, const KwNames& kwnames,
                std::initializer_list<py::handle> kwvalues);
// obj.name(*args)
py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args = {});
py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args,
                       const KwNames& kwnames, std::initializer_list<py::handle> kwvalues);
// callable(*iterable)
py::object call_star(py::handle callable, py::handle iterable);

// ---------------------------------------------------------------------------
// Cleanup

// Calls `obj.<method>()` (close by default) when the scope ends: a file a
// step opened, a download's response, a lock it took. `close()` does it at
// once and lets its errors reach the caller. When the scope ends by an error,
// that error is kept; a failing close is then reported as unraisable (written
// to stderr by the host) and never replaces it.
class Closing {
 public:
  Closing() = default;
  explicit Closing(py::object obj, const Name* method = nullptr) : obj_(std::move(obj)), method_(method) {}
  ~Closing();
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  // Takes `obj` over (after closing anything held before).
  void reset(py::object obj, const Name* method = nullptr);
  void close();
  py::handle get() const { return obj_; }
  explicit operator bool() const { return static_cast<bool>(obj_); }

 private:
  FrameRef obj_;  // a file a lazy step keeps open across its yields
  const Name* method_ = nullptr;
};

// One `with` statement: __enter__ when made, __exit__ on every way out, both
// looked up on the manager's type as the host does.
class ContextScope {
 public:
  explicit ContextScope(py::handle manager);
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  // __exit__(None, None, None), on the way out without an error.
  void exit();
  // Call only in a catch block: hands the exception being handled to
  // __exit__ as (type, value, traceback). Returns when __exit__ suppressed it
  // (a true result); otherwise raises it again, the very exception object, or
  // the error that __exit__ raised (with the first as its context).
  void exit_with_current_exception();
  py::handle value() const { return value_; }  // what __enter__ returned

 private:
  py::object manager_, exit_, value_;
};

// `with manager: body()`. Returns false when __exit__ suppressed an error of
// the body, true when the body ran to its end.
template <class Body>
bool with_context(py::handle manager, Body&& body) {
  ContextScope scope(manager);
  try {
    body();
  } catch (...) {
    scope.exit_with_current_exception();
    return false;
  }
  scope.exit();
  return true;
}

// Pauses the cyclic garbage collector for a scope that allocates many
// long-lived containers at once (it has nothing to find there).
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// ---------------------------------------------------------------------------
// Numbers

// A number as the host computes it. While the operands are host floats, or
// ints that a double holds exactly mixed with a float, each step is one IEEE
// operation in a C double, which is what the host's float does; two ints, or
// any other operand (a bool, a NumPy scalar, a Decimal), go through the host's
// number protocol, so results keep the host's types. Division by zero goes to
// the host, which raises.
class Num {
 public:
  explicit Num(double value) : value_(value) {}
  explicit Num(py::handle value);
  // The host int `value` (|value| <= 2**53), as a literal int of host code.
  static Num of_int(long long value);
  // Like Num(value), but NumPy's float64 (a float subclass with the float's
  // own arithmetic) is read as its double: the value is the same, the result
  // a host float. For running state whose type does not matter to callers.
  static Num float_value(py::handle value);

  // The double steps are inline: they run in the hot loops of the models and
  // sorters; everything else goes to the host out of line.
  Num operator+(const Num& other) const {
    double a, b;
    return doubles(other, &a, &b) ? Num(a + b) : host_op(other, PyNumber_Add);
  }
  Num operator-(const Num& other) const {
    double a, b;
    return doubles(other, &a, &b) ? Num(a - b) : host_op(other, PyNumber_Subtract);
  }
  Num operator*(const Num& other) const {
    double a, b;
    return doubles(other, &a, &b) ? Num(a * b) : host_op(other, PyNumber_Multiply);
  }
  Num operator/(const Num& other) const {
    double a, b;
    return doubles(other, &a, &b) && b != 0.0 ? Num(a / b) : host_op(other, PyNumber_TrueDivide);
  }
  Num& operator+=(const Num& other) { return *this = *this + other; }
  Num& operator-=(const Num& other) { return *this = *this - other; }
  Num& operator*=(const Num& other) { return *this = *this * other; }
  Num operator-() const;
  Num abs() const;
  // a <op> b with the host's comparison.
  bool compare(const Num& other, int op) const;

  // The value of a host float, or of an int that a double holds exactly,
  // with the kind it would get as a Num: for loops that stay in doubles
  // while every value allows it. False (and nothing read) otherwise.
  static bool read_plain(py::handle value, double* out, bool* is_int) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) {
      *out = PyFloat_AS_DOUBLE(v);
      *is_int = false;
      return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (i == -1 && PyErr_Occurred()) throw_python_error();
    constexpr long long kExact = 1LL << 53;
    if (overflow || i > kExact || i < -kExact) return false;
    *out = static_cast<double>(i);
    *is_int = true;
    return true;
  }

  bool is_double() const { return kind_ == kDouble; }
  double as_double() const { return value_; }  // only when is_double()
  py::object object() const;

 private:
  enum Kind { kDouble, kExactInt, kObject };
  // A double step applies when one side is a float and the other a float or
  // an exactly held int (two ints stay ints in the host).
  bool doubles(const Num& other, double* a, double* b) const {
    if (kind_ == kObject || other.kind_ == kObject || (kind_ == kExactInt && other.kind_ == kExactInt)) return false;
    *a = value_;
    *b = other.value_;
    return true;
  }
  Num host_op(const Num& other, binaryfunc op) const;

  double value_ = 0.0;  // the value, for kDouble and kExactInt
  Kind kind_ = kDouble;
  py::object obj_;  // the value, for kObject (anything but a float or an exactly held int)
};

// ---------------------------------------------------------------------------
// Copies

// A deep copy of a JSON-like task record: dicts, lists and tuples are copied,
// str, int, float, bool and None are shared (they are immutable), anything else
// goes through copy.deepcopy. Containers referenced more than once inside the
// record stay shared in the copy, as with copy.deepcopy; nesting deeper than
// the host allows raises RecursionError.
py::object deep_copy(py::handle value);

}  // namespace tessary
