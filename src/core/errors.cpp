#include "core/core.hpp"

#include <new>

namespace tessary {

void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw_python_error();
}

void raise_value(PyObject* type, py::handle value) {
  PyErr_SetObject(type, value.ptr());
  throw_python_error();
}

void set_error_from_current_exception() noexcept {
  try {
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

}  // namespace tessary
