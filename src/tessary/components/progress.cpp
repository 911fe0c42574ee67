// Progress of an annotation job, estimated from the losses of model updates:
// a line from log-loss to update number, refitted from zero at every call by
// stochastic gradient descent, predicts when the loss will have fallen to its
// current level.
#include "core/core.hpp"

#include <cmath>

// The fit must round exactly as the host's floats do: one IEEE operation per
// step, never fused into a multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace tessary {
namespace {

const Name kI("i");
const Name kData("data");
const Name kMath("math");
const Name kRandom("random");
const Name kLog("log");
const Name kShuffle("shuffle");
const Name kAppend("append");
const Name kRandbelow("_randbelow");
const Name kGetrandbits("getrandbits");

constexpr int kEpochs = 100;
constexpr double kLearnRate = 0.001;

// Objects made once at import and kept for the life of the process.
PyObject* g_one = nullptr;                 // 1
PyObject* g_ten = nullptr;                 // 10
PyObject* g_epsilon = nullptr;             // 1e-8
PyObject* g_floor = nullptr;               // 0.01
PyObject* g_learn_rate = nullptr;          // 0.001
PyObject* g_stdlib_shuffle = nullptr;      // random.Random.shuffle
PyObject* g_stdlib_randbelow = nullptr;    // random.Random._randbelow_with_getrandbits

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object getattr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }
void setattr(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw_python_error();
}
py::object new_float(double value) { return checked(PyFloat_FromDouble(value)); }
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
bool greater(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw_python_error();
  return r == 1;
}

// The host's max(a, b): the first argument unless the second is greater.
py::handle host_max(py::handle a, py::handle b) { return greater(b, a) ? b : a; }

// Shuffling ------------------------------------------------------------------------

// random.shuffle(items). When `shuffle` is the standard library's method of an
// ordinary generator, its loop runs here, drawing exactly the numbers it would
// draw (`self._randbelow(i + 1)` through `self.getrandbits`) and swapping the
// same items; anything else (a patched function, a generator with its own
// draws, a sequence that is not a list) is simply called.
void shuffle_in_place(py::handle shuffle, py::handle items) {
  PyObject* fn = shuffle.ptr();
  bool standard = PyMethod_Check(fn) && PyMethod_GET_FUNCTION(fn) == g_stdlib_shuffle && PyList_CheckExact(items.ptr());
  py::object getrandbits;
  if (standard) {
    py::object generator = borrow(PyMethod_GET_SELF(fn));
    py::object randbelow = getattr(generator, kRandbelow);
    standard = PyMethod_Check(randbelow.ptr()) && PyMethod_GET_FUNCTION(randbelow.ptr()) == g_stdlib_randbelow &&
               PyMethod_GET_SELF(randbelow.ptr()) == generator.ptr();
    if (standard) {
      getrandbits = getattr(generator, kGetrandbits);
      standard = PyCFunction_Check(getrandbits.ptr()) && PyCFunction_GET_SELF(getrandbits.ptr()) == generator.ptr();
    }
  }
  if (!standard) {
    call(shuffle, {items});
    return;
  }
  PyObject* list = items.ptr();
  for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 1; --i) {
    const unsigned long long n = static_cast<unsigned long long>(i) + 1;
    const int bits = 64 - __builtin_clzll(n);  // n.bit_length()
    py::object k = checked(PyLong_FromLong(bits));
    Py_ssize_t j;
    for (;;) {
      py::object r = call(getrandbits, {k});
      j = PyLong_AsSsize_t(r.ptr());
      if (j == -1 && PyErr_Occurred()) throw_python_error();
      if (j >= 0 && static_cast<unsigned long long>(j) < n) break;
    }
    // The generator is the host's; make sure the list still has both places.
    if (i < PyList_GET_SIZE(list) && j < PyList_GET_SIZE(list)) {
      PyObject* a = PyList_GET_ITEM(list, i);
      PyList_SET_ITEM(list, i, PyList_GET_ITEM(list, j));
      PyList_SET_ITEM(list, j, a);
    } else {
      raise(PyExc_IndexError, "list index out of range");
    }
  }
}

// The line ------------------------------------------------------------------------

// w and b as doubles while every sample is a (float, small int) pair; the
// host's arithmetic on boxed values otherwise.
struct Line {
  double w = 0.0, b = 0.0;
  py::object w_obj, b_obj;  // set while boxed

  bool boxed() const { return static_cast<bool>(w_obj); }

  // One gradient step on the sample (x, t):
  //   predict_i = w * x + b; gradient = predict_i - t;
  //   w = w - (0.001 * gradient) * x; b = b - 0.001 * gradient
  void step(PyObject* sample) {
    if (!boxed() && PyTuple_CheckExact(sample) && PyTuple_GET_SIZE(sample) == 2) {
      PyObject* xo = PyTuple_GET_ITEM(sample, 0);
      PyObject* to = PyTuple_GET_ITEM(sample, 1);
      if (PyFloat_CheckExact(xo) && PyLong_CheckExact(to)) {
        int overflow = 0;
        const long long tv = PyLong_AsLongLongAndOverflow(to, &overflow);
        constexpr long long kExact = 1LL << 53;
        if (!overflow && tv <= kExact && tv >= -kExact) {
          const double x = PyFloat_AS_DOUBLE(xo);
          const double t = static_cast<double>(tv);
          double predict_i = w * x;
          predict_i = predict_i + b;
          const double gradient = predict_i - t;
          double w_step = kLearnRate * gradient;
          w_step = w_step * x;
          w = w - w_step;
          const double b_step = kLearnRate * gradient;
          b = b - b_step;
          return;
        }
      }
      if (PyErr_Occurred()) throw_python_error();
    }
    step_boxed(sample);
  }

  void step_boxed(PyObject* sample) {
    if (!boxed()) {
      w_obj = new_float(w);
      b_obj = new_float(b);
    }
    PyObject* x;
    PyObject* t;
    py::object x_own, t_own;
    if (PyTuple_CheckExact(sample) && PyTuple_GET_SIZE(sample) == 2) {
      x = PyTuple_GET_ITEM(sample, 0);
      t = PyTuple_GET_ITEM(sample, 1);
    } else {
      py::object seq = checked(PySequence_Tuple(sample));
      if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
        if (PyTuple_GET_SIZE(seq.ptr()) < 2)
          PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", PyTuple_GET_SIZE(seq.ptr()));
        else
          PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw_python_error();
      }
      x_own = borrow(PyTuple_GET_ITEM(seq.ptr(), 0));
      t_own = borrow(PyTuple_GET_ITEM(seq.ptr(), 1));
      x = x_own.ptr();
      t = t_own.ptr();
    }
    py::object x_ref = borrow(x), t_ref = borrow(t);
    py::object predict_i = add(mul(w_obj, x_ref), b_obj);
    py::object gradient = sub(predict_i, t_ref);
    w_obj = sub(w_obj, mul(mul(borrow(g_learn_rate), gradient), x_ref));
    b_obj = sub(b_obj, mul(borrow(g_learn_rate), gradient));
    if (PyFloat_CheckExact(w_obj.ptr()) && PyFloat_CheckExact(b_obj.ptr())) {
      w = PyFloat_AS_DOUBLE(w_obj.ptr());
      b = PyFloat_AS_DOUBLE(b_obj.ptr());
      w_obj = py::object();
      b_obj = py::object();
    }
  }

  py::object w_value() const { return boxed() ? w_obj : new_float(w); }
  py::object b_value() const { return boxed() ? b_obj : new_float(b); }
};

// ProgressEstimator -------------------------------------------------------------------

py::object estimator_init(Args& a) {
  setattr(a[0], kI, checked(PyLong_FromLong(0)));
  setattr(a[0], kData, checked(PyList_New(0)));
  return {};
}

py::object estimator_call(Args& a) {
  py::handle self = a[0];
  py::handle loss = a[2];
  if (loss.is_none()) return borrow(Py_False);

  py::object i = add(getattr(self, kI), borrow(g_one));
  setattr(self, kI, i);
  py::object log_fn = getattr(a.global(kMath), kLog);
  py::object logloss = call(log_fn, {add(loss, borrow(g_epsilon))});
  py::object data = getattr(self, kData);
  py::object sample = py::make_tuple(logloss, i);
  if (PyList_CheckExact(data.ptr())) {
    if (PyList_Append(data.ptr(), sample.ptr()) < 0) throw_python_error();
  } else {
    call(getattr(data, kAppend), {sample});
  }

  Line line;
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    py::object random = a.global(kRandom);
    shuffle_in_place(getattr(random, kShuffle), data);
    if (PyList_CheckExact(data.ptr())) {
      // Indexed anew at every step, as the host's list iterator does: a
      // sample of another type may run code that changes the list.
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(data.ptr()); ++k) {
        py::object sample = borrow(PyList_GET_ITEM(data.ptr(), k));
        line.step(sample.ptr());
      }
    } else {
      Iter it(data);
      while (py::object s = it.next()) line.step(s.ptr());
    }
  }

  py::object at = call(getattr(a.global(kMath), kLog), {host_max(loss, g_floor)});
  py::object predicted_finish = add(mul(line.w_value(), at), line.b_value());
  py::object i_plus_ten = add(i, borrow(g_ten));
  py::handle divisor = host_max(i_plus_ten, predicted_finish);
  py::object progress = checked(PyNumber_TrueDivide(i.ptr(), divisor.ptr()));
  py::object line_text = checked(PyUnicode_Format(to_str("PROGRESS: Estimating progress of %.4f").ptr(), progress.ptr()));
  call(a.global(kLog), {line_text});
  return progress;
}

PyObject* keep(py::object value) { return value.release().ptr(); }

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(progress, m) {
  using namespace tessary;
  init_core();
  py::module_ typing = py::module_::import("typing");
  m.attr("Union") = typing.attr("Union");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("math") = py::module_::import("math");
  py::module_ random = py::module_::import("random");
  m.attr("random") = random;
  m.attr("log") = py::module_::import("tessary.util").attr("log");

  g_one = keep(py::int_(1));
  g_ten = keep(py::int_(10));
  g_epsilon = keep(py::float_(1e-8));
  g_floor = keep(py::float_(0.01));
  g_learn_rate = keep(py::float_(kLearnRate));
  py::object generator_class = random.attr("Random");
  g_stdlib_shuffle = keep(generator_class.attr("shuffle"));
  g_stdlib_randbelow = keep(generator_class.attr("_randbelow_with_getrandbits"));

  ClassBuilder(m, "ProgressEstimator")
      .method({"__init__", "ProgressEstimator.__init__(self) -> None", {"self"}, estimator_init})
      .method({"__call__",
               "ProgressEstimator.__call__(self, ctrl, update_return_value: Optional[int] = None) -> "
               "Union[bool, None, float]",
               {"self", "ctrl", {"update_return_value", py::none()}},
               estimator_call})
      .finish();
}
