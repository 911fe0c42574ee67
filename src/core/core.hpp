// Shared mechanisms of the tessary extension modules.
//
// Every system module is written against this header:
//   - generator functions are C++20 coroutines returning `Gen`, wrapped into
//     Python generator objects by `make_generator`;
//   - public functions and methods are `Function` objects built from a `Def`
//     (exact docstring, argument binding, call-time lookup of module globals);
//   - classes are plain Python classes built with `ClassBuilder`;
//   - errors are Python exceptions carried through C++ as exceptions.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace tessary {

// ---------------------------------------------------------------------------
// Errors

// Sets a Python exception of `type` with `text` and throws it into C++.
[[noreturn]] void raise(PyObject* type, const std::string& text);
// Sets a Python exception of `type` whose single argument is `value`.
[[noreturn]] void raise_value(PyObject* type, py::handle value);
// Throws the Python error that is currently set.
[[noreturn]] inline void throw_python_error() { throw py::error_already_set(); }

// Turns the C++ exception being handled into the current Python error.
// Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// Python's `assert`: active unless the interpreter runs with -O.
bool assertions_enabled() noexcept;
inline void check_assert(bool condition, const char* text = nullptr) {
  if (!condition && assertions_enabled()) {
    if (text) raise(PyExc_AssertionError, text);
    PyErr_SetNone(PyExc_AssertionError);
    throw_python_error();
  }
}

// Owns a new reference returned by the C API; throws when it is null.
inline py::object checked(PyObject* result) {
  if (!result) throw_python_error();
  return py::reinterpret_steal<py::object>(result);
}

// ---------------------------------------------------------------------------
// Small helpers over the C API

// An interned Python string created once, for hot-path dict lookups.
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

// The host's iteration protocol: `next()` returns a null object at the end.
class Iter {
 public:
  explicit Iter(py::handle iterable) : it_(checked(PyObject_GetIter(iterable.ptr()))) {}
  py::object next() {
    PyObject* item = PyIter_Next(it_.ptr());
    if (!item && PyErr_Occurred()) throw_python_error();
    return py::reinterpret_steal<py::object>(item);
  }
  py::handle iterator() const { return it_; }

 private:
  py::object it_;
};

// task[key] with the host's KeyError; fast for plain dicts.
py::object getitem(py::handle obj, py::handle key);
// task.get(key, default) for mappings; `default_` may be null for None.
py::object getitem_default(py::handle obj, py::handle key, py::handle default_ = {});
// key in obj (the host's `in`).
bool contains(py::handle obj, py::handle key);
bool truthy(py::handle obj);
// format(value, spec): "{}" formatting of host values.
std::string format(py::handle value, const char* spec = "");
std::string str(py::handle value);
std::string repr(py::handle value);
py::str to_str(const std::string& text);
// Calls `callable(*args)`, vectorcall.
py::object call(py::handle callable, std::initializer_list<py::handle> args);
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs);
// callable(*args) where args come from an iterable (the host's f(*names)).
py::object call_star(py::handle callable, py::handle iterable);

// A deep copy of a JSON-like task record: dicts, lists and tuples are copied,
// str, int, float, bool and None are shared (they are immutable), anything else
// goes through copy.deepcopy. Containers referenced more than once inside the
// record stay shared in the copy, as with copy.deepcopy.
py::object deep_copy(py::handle value);

// ---------------------------------------------------------------------------
// Module globals, looked up when they are used.

class Globals {
 public:
  Globals() = default;
  explicit Globals(py::handle module_dict) : dict_(py::reinterpret_borrow<py::object>(module_dict)) {}
  // globals()[name], raising NameError like the host.
  py::object get(const Name& name) const;
  py::object get(const char* name) const;
  py::handle dict() const { return dict_; }
  // log(message) / log(message, details) through the module's `log`.
  void log(const std::string& message) const;
  void log(const std::string& message, py::handle details) const;

 private:
  py::object dict_;
};

// ---------------------------------------------------------------------------
// Lazy steps: coroutine-backed generators

class Gen {
 public:
  struct promise_type;
  using handle_type = std::coroutine_handle<promise_type>;

  struct YieldAwaiter {
    promise_type* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(handle_type) const noexcept {}
    // Returns the value passed to send() (None for next()); raises inside the
    // coroutine what throw() or close() handed in.
    py::object await_resume() const;
  };

  struct promise_type {
    PyObject* current = nullptr;  // yielded value, owned until taken
    PyObject* sent = nullptr;     // value of send(), owned
    PyObject* thrown = nullptr;   // exception instance of throw()/close(), owned
    std::exception_ptr error;

    Gen get_return_object() { return Gen(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    YieldAwaiter yield_value(py::object value) noexcept {
      current = value.release().ptr();
      return YieldAwaiter{this};
    }
    YieldAwaiter yield_value(py::handle value) noexcept {
      return yield_value(py::reinterpret_borrow<py::object>(value));
    }
  };

  Gen(Gen&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;
  ~Gen() {
    if (handle_) handle_.destroy();
  }
  handle_type release() noexcept {
    auto h = handle_;
    handle_ = {};
    return h;
  }

 private:
  explicit Gen(handle_type h) : handle_(h) {}
  handle_type handle_;
};

// Wraps a coroutine into a Python generator object (registered as a
// collections.abc.Generator). Nothing of the body runs before the first pull.
py::object make_generator(Gen gen, const char* name, const std::string& qualname = {});

// ---------------------------------------------------------------------------
// Functions, methods and plain classes

struct Param {
  Param(const char* n) : name(n) {}  // required
  Param(const char* n, py::object default_value) : name(n), default_(std::move(default_value)), has_default(true) {}
  const char* name;
  py::object default_;
  bool has_default = false;
};

struct Function;

// The bound arguments of one call, in parameter order (borrowed).
class Args {
 public:
  py::handle operator[](size_t i) const { return values_[i]; }
  size_t size() const { return count_; }
  const Globals& globals() const;
  // Names of the module, looked up at call time.
  py::object global(const Name& name) const { return globals().get(name); }
  py::object global(const char* name) const { return globals().get(name); }
  void log(const std::string& message) const { globals().log(message); }
  void log(const std::string& message, py::handle details) const { globals().log(message, details); }

 private:
  friend struct Function;
  static constexpr size_t kMaxParams = 16;
  PyObject* values_[kMaxParams];
  size_t count_ = 0;
  const Function* fn_ = nullptr;
};

using Impl = py::object (*)(Args&);

struct Def {
  const char* name;
  const char* doc;  // exact docstring; first line is the documented signature
  std::vector<Param> params;
  Impl impl;
  int positional_only = 0;  // leading parameters that cannot be named
};

// A module-level function in `module` (its globals serve call-time lookups).
py::object make_function(py::handle module, Def def);
// Adds `def` to the module under its name and returns it.
py::object def_function(py::module_& module, Def def);

// Builds `type(name, (base,), namespace)` with methods whose first parameter
// is the instance, read-only or plain properties, and class attributes.
class ClassBuilder {
 public:
  ClassBuilder(py::module_& module, const char* name, py::handle base = {});
  ClassBuilder& doc(const char* text);
  ClassBuilder& method(Def def);
  ClassBuilder& staticmethod(Def def);
  // A read-only property whose getter is `impl(self)`.
  ClassBuilder& property(const char* name, const char* doc, Impl getter);
  ClassBuilder& attr(const char* name, py::object value);
  // Creates the class, binds it in the module and returns it.
  py::object finish();

 private:
  py::module_& module_;
  std::string name_;
  py::object base_;
  py::dict namespace_;
};

// Must be called first in every module's init: readies the core types.
void init_core();

}  // namespace tessary
