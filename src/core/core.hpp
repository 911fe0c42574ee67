// The core every system module is written against.
//
// "Host" means the Python interpreter that imports the modules; host objects
// are Python objects, host semantics are what Python itself would do.
//
// Which file holds what:
//   host.hpp       the C API layer: references, errors, names, imports,
//                  attribute and item access, comparison, unpacking, calls,
//                  text, cleanup guards, numbers, copies (host.cpp, copy.cpp,
//                  number.cpp, errors.cpp; FrameRef in generator.cpp; a
//                  thread ended at exit, thread_exit.cpp)
//   core.hpp       module globals looked up at call time, lazy steps
//                  (generator.cpp; text_pairs, the pairs nlp.pipe reads),
//                  and the public surface: functions, methods and plain
//                  classes built from a `Def`, with the signature the host's
//                  inspect reads (function.cpp, signature.cpp)
//   valueset.hpp   sets of task hashes and `in` over a caller's collection
//   json.hpp       srsly.json_loads for hot loops
//
// Names: a `Name` constant is `k` and the host text in CamelCase (kTaskHash
// for "task_hash"); a host name that begins with an underscore keeps it after
// the k (k_Stream for "_stream"), and one in capitals is CamelCased too
// (kTaskHashAttr for "TASK_HASH_ATTR"). Where two host names differ only in
// case, the class takes the word Class (kPathClass for "Path" beside kPath);
// a text that is no name (a prefix, a separator, an option's value) is named
// for what it is (kHttpPrefix, kProbabilityAlgorithm). A trailing underscore
// marks a data member of a C++ class and nothing else.
#pragma once

#include "core/host.hpp"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary {

// ---------------------------------------------------------------------------
// Module globals, looked up when they are used.

class Globals {
 public:
  Globals() = default;
  explicit Globals(py::handle module_dict) : dict_(borrow(module_dict)) {}
  // globals()[name] (then builtins), raising NameError like the host.
  py::object get(const Name& name) const;
  py::handle dict() const { return dict_; }
  // log(message) / log(message, details) through the module's `log`.
  void log(const std::string& message) const;
  void log(const std::string& message, py::handle details) const;
  // log(message, {name: value, ...}): the details dict, in this order, made
  // for the call alone (a lazy step keeps no reference to it).
  void log(const std::string& message, std::initializer_list<std::pair<const char*, py::handle>> details) const;
  // What a lazy step that takes a Globals shows the collector (see Gen).
  auto objects() { return std::tie(dict_); }

 private:
  py::object dict_;
};

// ---------------------------------------------------------------------------
// Lazy steps: coroutine-backed generators
//
// A lazy step takes its arguments by value. The generator object that runs
// it takes part in garbage collection: the collector sees the host objects
// among the step's arguments (a py::object, a Globals, or a struct that lists
// its objects with `auto objects() { return std::tie(a, b); }`) and the
// references in its frame held by a FrameRef. A cycle through any other
// reference the frame holds is never found, so everything a step keeps
// across a yield is held in FrameRefs: the streams and callables it reads
// and the items it works on (Iter::next(FrameRef&), unpack_to), directly or
// through the core's holders built on them (Iter, Closing, ValueSet,
// Membership) or a module's own (a struct of FrameRefs). A py::object local
// ends before the yield, or is moved into it (`co_yield std::move(task)`).
// A yield's operand makes no temporary host object either, as a temporary
// lives until the step resumes: the work that makes one goes into a plain
// function whose result is yielded. tests/test_lazy_step_sources.py reads
// every lazy step for these rules.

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
    // The references in the frame that the collector sees (generator.cpp).
    const char* frame_begin = nullptr;
    const char* frame_end = nullptr;
    std::vector<const py::handle*> watched;

    // The frame's extent is noted when it is allocated, so that the promise
    // (made next, inside it) and a FrameRef can tell what lives in it.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;
    // Made with the coroutine's own copies of its arguments.
    template <class... Params>
    explicit promise_type(Params&... params) {
      note_frame();
      (watch_param(params), ...);
    }
    void note_frame();
    // Reports *slot to the collector when it lies in this frame.
    bool watch(const py::handle* slot);
    void unwatch(const py::handle* slot) noexcept;
    template <class T>
    void watch_param(T& param) {
      if constexpr (std::is_same_v<std::remove_const_t<T>, py::object>)
        watch(&param);
      else if constexpr (requires { param.objects(); })
        std::apply([this](auto&... members) { (watch_param(members), ...); }, param.objects());
    }

    Gen get_return_object() { return Gen(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // An error of the body is kept for the host; the unwinding that ends the
    // thread passes on (see set_error_from_current_exception).
    void unhandled_exception() {
      try {
        throw;
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        error = std::current_exception();
      }
    }
    YieldAwaiter yield_value(py::object value) noexcept {
      current = value.release().ptr();
      return YieldAwaiter{this};
    }
    YieldAwaiter yield_value(py::handle value) noexcept { return yield_value(borrow(value)); }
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

// Wraps a coroutine into a host generator object (registered as a
// collections.abc.Generator). Nothing of the body runs before the first pull.
py::object make_generator(Gen gen, const char* name, const std::string& qualname = {});

// (record[key], record) for each record of `stream`, read as the pairs are
// pulled: what nlp.pipe(..., as_tuples=True) reads. A generator named
// "<genexpr>" (qualified by `qualname` when one is given).
py::object text_pairs(py::handle stream, py::handle key, const std::string& qualname = {});

// ---------------------------------------------------------------------------
// Functions, methods and plain classes

struct Function;

// The bound arguments of one call, in parameter order (borrowed). A
// signature that ends in `**name` gets one more argument after the others:
// a new dict of the keyword arguments that no parameter took.
class Args {
 public:
  py::handle operator[](size_t i) const { return values_[i]; }
  // The i-th argument as an owning reference, to keep beyond the call.
  py::object object(size_t i) const { return borrow(values_[i]); }
  size_t size() const { return count_; }
  const Globals& globals() const;
  // What a function made by make_closure was made over (null for others).
  py::handle closure() const;
  // Names of the module, looked up at call time.
  py::object global(const Name& name) const { return globals().get(name); }
  void log(const std::string& message) const { globals().log(message); }
  void log(const std::string& message, py::handle details) const { globals().log(message, details); }

  static constexpr size_t kMaxParams = 16;

 private:
  friend struct Function;
  PyObject* values_[kMaxParams];
  size_t count_ = 0;
  const Function* fn_ = nullptr;
  py::object extra_keywords_;  // owns the `**name` dict, when there is one
};

using Impl = py::object (*)(Args&);

// One public function or method. Its parameters, defaults and annotations
// all come from one source, the documented signature on the first line of
// `doc`: the core evaluates that signature in the module's namespace when the
// function is made (at import), so defaults are created once and shared by
// all calls, and `__defaults__` and `__annotations__` are those objects.
// The signature may end in `**name` (see Args); *args and keyword-only
// parameters are not supported.
struct Def {
  const char* name;
  const char* doc;  // exact docstring; first line "name(params) -> result"
  Impl impl;
  int positional_only = 0;  // leading parameters that cannot be named
  // Defaults that must be particular objects rather than what the
  // signature's text evaluates to (a value shared with other functions).
  std::vector<std::pair<const char*, py::object>> defaults = {};
  // The documented signature of a function without a docstring (`doc` null):
  // its `__doc__` is None.
  const char* signature = nullptr;
};

// A module-level function in `module` (its globals serve call-time lookups).
py::object make_function(py::handle module, Def def);
// Adds `def` to the module under its name and returns it.
py::object def_function(py::handle module, Def def);

// A function that the host would define inside another at each of its calls
// (a closure). make_local_function makes the pattern once, at import, with
// the qualified name "<enclosing>.<locals>.<name>" and the signature
// evaluated in the module; make_closure makes a new function of that pattern
// over `state` (a tuple of what the function closes over, say), which its
// implementation reads as Args::closure(). Closures share the pattern's
// parameters and defaults; each has its own `__annotations__` dict.
py::object make_local_function(py::handle module, Def def, const char* enclosing);
py::object make_closure(py::handle pattern, py::handle state);

// Builds `type(name, (base,), namespace)` with methods whose first parameter
// is the instance, read-only properties and class attributes.
class ClassBuilder {
 public:
  ClassBuilder(py::handle module, const char* name, py::handle base = {});
  ClassBuilder& doc(const char* text);
  ClassBuilder& method(Def def);
  ClassBuilder& staticmethod(Def def);
  // A read-only property whose getter is `impl(self)`.
  ClassBuilder& property(const char* name, const char* doc, Impl getter);
  ClassBuilder& attr(const char* name, py::object value);
  // Creates the class, binds it in the module and returns it.
  py::object finish();

 private:
  py::object module_;
  std::string name_;
  py::object base_;
  py::dict namespace_;
};

// Must be called first in every module's init: readies the core types.
void init_core();

// True in a subinterpreter, with an ImportError set that says `module` runs
// in the main interpreter only. The core keeps objects for the life of the
// process (types, interned names, imported callables) and the binding layer
// takes the lock through the GIL-state API, which knows the main interpreter
// alone: in another interpreter the first would be shared objects of the
// wrong interpreter, and the second waits for ever on the lock its own
// thread holds.
bool refuse_subinterpreter(const char* module);

}  // namespace tessary

// The entry point of a system module: PYBIND11_MODULE's, which refuses a
// subinterpreter before the binding layer is touched. The module's init is
// the body that follows, as with PYBIND11_MODULE; TESSARY_MODULE_NAME (the
// dotted name, set by the build) names it in the refusal.
#define TESSARY_MODULE(name, variable)                                                                  \
  static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                          \
  PYBIND11_PLUGIN_IMPL(name) {                                                                          \
    PYBIND11_CHECK_PYTHON_VERSION                                                                       \
    if (::tessary::refuse_subinterpreter(TESSARY_MODULE_NAME)) return nullptr;                          \
    try {                                                                                               \
      ::pybind11::detail::ensure_internals();                                                           \
      static ::pybind11::detail::slots_array slots =                                                    \
          ::pybind11::detail::init_slots(&PYBIND11_CONCAT(pybind11_exec_, name));                       \
      static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,       \
                             slots.data(), nullptr, nullptr, nullptr};                                  \
      return PyModuleDef_Init(&def);                                                                    \
    }                                                                                                   \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                                      \
    return nullptr;                                                                                     \
  }                                                                                                     \
  PYBIND11_MODULE_EXEC(name, variable)

// What a lazy step may take, by value: a host object as a py::object (a
// reference of its own, which the collector sees), a Globals or a struct that
// lists its objects (see Gen), or a plain C++ value that holds no host object
// (a number, a flag, a pointer to a Name kept for the process). A bare handle
// or PyObject* would be a reference the frame does not own, and a reference
// (or a C++ object holding host objects that it does not list) one the
// collector cannot see.
namespace tessary {
template <class T>
concept LazyStepParam =
    !std::is_reference_v<T> &&
    (std::is_same_v<T, py::object> || requires(T& t) { t.objects(); } || std::is_same_v<T, std::string> ||
     (std::is_trivially_copyable_v<T> && !std::is_base_of_v<py::handle, T> && !std::is_same_v<T, PyObject*>));
}  // namespace tessary

template <class... Params>
struct std::coroutine_traits<tessary::Gen, Params...> {
  static_assert((tessary::LazyStepParam<Params> && ...),
                "a lazy step takes host objects as py::object, or structs that list them, by value");
  using promise_type = tessary::Gen::promise_type;
};
