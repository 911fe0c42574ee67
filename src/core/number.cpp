// Numbers computed as the host computes them.
#include "core/host.hpp"

#include <cmath>

// Each step must round exactly as the host's floats do: one IEEE operation
// per step, never fused into a multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace tessary {
namespace {

// An int or bool that a double holds exactly (|v| <= 2**53).
bool exact_int(PyObject* v, double* out) {
  if (!PyLong_Check(v) || !(PyLong_CheckExact(v) || PyBool_Check(v))) return false;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (i == -1 && PyErr_Occurred()) throw_python_error();
  constexpr long long kExact = 1LL << 53;
  if (overflow || i > kExact || i < -kExact) return false;
  *out = static_cast<double>(i);
  return true;
}

}  // namespace

Num::Num(py::handle value) {
  if (PyFloat_CheckExact(value.ptr()))
    value_ = PyFloat_AS_DOUBLE(value.ptr());
  else
    obj_ = borrow(value);
}

bool Num::operand(double* out) const {
  if (!obj_) {
    *out = value_;
    return true;
  }
  return exact_int(obj_.ptr(), out);
}

py::object Num::object() const { return obj_ ? obj_ : new_float(value_); }

Num Num::host_op(const Num& other, binaryfunc op) const {
  py::object a = object(), b = other.object();
  return Num(checked(op(a.ptr(), b.ptr())));
}

// A double step applies when one side is a float and the other a float or
// an exactly held int (two ints stay ints in the host).
bool Num::doubles(const Num& other, double* a, double* b) const {
  return (is_double() || other.is_double()) && operand(a) && other.operand(b);
}

Num Num::operator+(const Num& other) const {
  double a, b;
  return doubles(other, &a, &b) ? Num(a + b) : host_op(other, PyNumber_Add);
}

Num Num::operator-(const Num& other) const {
  double a, b;
  return doubles(other, &a, &b) ? Num(a - b) : host_op(other, PyNumber_Subtract);
}

Num Num::operator*(const Num& other) const {
  double a, b;
  return doubles(other, &a, &b) ? Num(a * b) : host_op(other, PyNumber_Multiply);
}

Num Num::operator/(const Num& other) const {
  double a, b;
  return doubles(other, &a, &b) && b != 0.0 ? Num(a / b) : host_op(other, PyNumber_TrueDivide);
}

Num Num::operator-() const {
  if (!obj_) return Num(-value_);
  return Num(checked(PyNumber_Negative(obj_.ptr())));
}

Num Num::abs() const {
  if (!obj_) return Num(std::fabs(value_));
  return Num(checked(PyNumber_Absolute(obj_.ptr())));
}

bool Num::compare(const Num& other, int op) const {
  double a, b;
  if (doubles(other, &a, &b)) {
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
