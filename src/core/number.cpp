// Numbers computed as the host computes them.
#include "core/host.hpp"

#include <cmath>

namespace tessary {
namespace {

// NumPy's float64 is a float subclass whose arithmetic is the float's own.
bool is_numpy_float64(PyObject* v) {
  static PyObject* float64 = nullptr;  // kept for the life of the process
  if (!float64) {
    PyObject* numpy = PyImport_GetModule(PyUnicode_InternFromString("numpy"));
    if (!numpy) {
      PyErr_Clear();
      return false;  // not imported, so no value can be one
    }
    float64 = PyObject_GetAttrString(numpy, "float64");
    Py_DECREF(numpy);
    if (!float64) {
      PyErr_Clear();
      return false;
    }
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(v)) == float64;
}

}  // namespace

Num::Num(py::handle value) {
  bool is_int = false;
  if (read_plain(value, &value_, &is_int)) {
    if (is_int) kind_ = kExactInt;
    return;
  }
  kind_ = kObject;
  obj_ = borrow(value);
}

Num Num::of_int(long long value) {
  Num n(static_cast<double>(value));
  n.kind_ = kExactInt;
  return n;
}

Num Num::float_value(py::handle value) {
  if (PyFloat_Check(value.ptr()) && is_numpy_float64(value.ptr())) return Num(PyFloat_AS_DOUBLE(value.ptr()));
  return Num(value);
}

py::object Num::object() const {
  switch (kind_) {
    case kDouble: return new_float(value_);
    case kExactInt: return new_int(static_cast<long long>(value_));
    default: return obj_;
  }
}

Num Num::host_op(const Num& other, binaryfunc op) const {
  py::object a = object(), b = other.object();
  return Num(checked(op(a.ptr(), b.ptr())));
}

Num Num::operator-() const {
  if (kind_ == kDouble) return Num(-value_);
  return Num(checked(PyNumber_Negative(object().ptr())));
}

Num Num::abs() const {
  if (kind_ == kDouble) return Num(std::fabs(value_));
  return Num(checked(PyNumber_Absolute(object().ptr())));
}

bool Num::compare(const Num& other, int op) const {
  double a, b;
  if (kind_ != kObject && other.kind_ != kObject) {  // exact ints compare exactly as doubles too
    a = value_;
    b = other.value_;
    switch (op) {
      case Py_LT: return a < b;
      case Py_LE: return a <= b;
      case Py_EQ: return a == b;
      case Py_NE: return a != b;
      case Py_GT: return a > b;
      case Py_GE: return a >= b;
    }
  }
  return tessary::compare(object(), other.object(), op);
}

}  // namespace tessary
