// Errors between C++ and the host: raising, assertions and the recursion guard.
#include "core/host.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace tessary {

void raise(PyObject* type, const std::string& text) {
  PyErr_SetObject(type, to_str(text).ptr());
  throw_python_error();
}

void raise_value(PyObject* type, py::handle value) {
  PyErr_SetObject(type, value.ptr());
  throw_python_error();
}

void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw_python_error();
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

bool assertions_enabled() noexcept {
  // -O sets sys.flags.optimize; read it once, the interpreter cannot change it.
  static int enabled = [] {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return 1;
    PyObject* optimize = PyObject_GetAttrString(flags, "optimize");
    if (!optimize) {
      PyErr_Clear();
      return 1;
    }
    long level = PyLong_AsLong(optimize);
    Py_DECREF(optimize);
    if (level == -1 && PyErr_Occurred()) PyErr_Clear();
    return level > 0 ? 0 : 1;
  }();
  return enabled != 0;
}

void check_assert(bool condition, const char* text) {
  if (condition || !assertions_enabled()) return;
  if (text) raise(PyExc_AssertionError, text);
  PyErr_SetNone(PyExc_AssertionError);
  throw_python_error();
}

const char* stack_floor() {
  // Room kept free below the guard for the host to raise, unwind and report:
  // a quarter of a small stack (16 KiB of a 64 KiB thread), at most 96 KiB.
  // Raising and unwinding from the deepest level takes a few KiB (twice that
  // under AddressSanitizer); the rest is margin for what one level calls.
  static constexpr size_t kReserve = 96 * 1024;
  thread_local const char* floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<const char*>(nullptr);
    void* base = nullptr;
    size_t size = 0;
    const int r = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || !base) return static_cast<const char*>(nullptr);
    return static_cast<const char*>(base) + std::min(kReserve, size / 4);
  }();
  return floor;
}

RecursionGuard::RecursionGuard(const char* where) {
  if (Py_EnterRecursiveCall(where)) throw_python_error();
  const char here = 0;
  const char* floor = stack_floor();
  if (floor && &here < floor) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw_python_error();
  }
}

}  // namespace tessary
