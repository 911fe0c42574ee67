// Progress of an annotation job, estimated from the losses of model updates:
// a line from log-loss to update number, refitted from zero at every call by
// stochastic gradient descent, predicts when the loss will have fallen to its
// current level.
#include "core/core.hpp"

namespace tessary {
namespace {

const Name kI("i");
const Name kData("data");
const Name kMath("math");
const Name kRandom("random");
const Name kLog("log");
const Name kShuffle("shuffle");
const Name k_Randbelow("_randbelow");
const Name kGetrandbits("getrandbits");

constexpr int kEpochs = 100;
constexpr double kLearnRate = 0.001;

// Objects made once at import and kept for the life of the process.
Kept g_one;               // 1
Kept g_ten;               // 10
Kept g_epsilon;           // 1e-8
Kept g_floor;             // 0.01
Kept g_stdlib_shuffle;    // random.Random.shuffle
Kept g_stdlib_randbelow;  // random.Random._randbelow_with_getrandbits

// The host's max(a, b): the first argument unless the second is greater.
py::handle host_max(py::handle a, py::handle b) { return compare(b, a, Py_GT) ? b : a; }

// Shuffling ------------------------------------------------------------------------

// random.shuffle(items). When `shuffle` is the standard library's method of an
// ordinary generator, its loop runs here, drawing exactly the numbers it would
// draw (`self._randbelow(i + 1)` through `self.getrandbits`) and swapping the
// same items; anything else (a patched function, a generator with its own
// draws, a sequence that is not a list) is simply called.
void shuffle_in_place(py::handle shuffle, py::handle items) {
  PyObject* fn = shuffle.ptr();
  bool standard = PyMethod_Check(fn) && PyMethod_GET_FUNCTION(fn) == g_stdlib_shuffle.ptr() && PyList_CheckExact(items.ptr());
  py::object getrandbits;
  if (standard) {
    py::object generator = borrow(PyMethod_GET_SELF(fn));
    py::object randbelow = get_attr(generator, k_Randbelow);
    standard = PyMethod_Check(randbelow.ptr()) && PyMethod_GET_FUNCTION(randbelow.ptr()) == g_stdlib_randbelow.ptr() &&
               PyMethod_GET_SELF(randbelow.ptr()) == generator.ptr();
    if (standard) {
      getrandbits = get_attr(generator, kGetrandbits);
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

// w and b follow the host's arithmetic: plain doubles while every sample is a
// float and an int that a double holds exactly, host objects (Num) from the
// first sample that is not.
struct Line {
  bool plain = true;
  double wd = 0.0, bd = 0.0;  // while plain
  Num w{0.0}, b{0.0};         // once not

  Num weight() const { return plain ? Num(wd) : w; }
  Num bias() const { return plain ? Num(bd) : b; }

  // One gradient step on the sample (x, t):
  //   predict_i = w * x + b; gradient = predict_i - t;
  //   w = w - (0.001 * gradient) * x; b = b - 0.001 * gradient
  void step(py::handle sample) {
    py::object pair[2];
    py::handle x_obj, t_obj;
    if (PyTuple_CheckExact(sample.ptr()) && PyTuple_GET_SIZE(sample.ptr()) == 2) {
      x_obj = PyTuple_GET_ITEM(sample.ptr(), 0);
      t_obj = PyTuple_GET_ITEM(sample.ptr(), 1);
    } else {
      unpack_into(sample, pair, 2);
      x_obj = pair[0];
      t_obj = pair[1];
    }
    if (plain) {
      double x, t;
      bool x_int, t_int;
      if (Num::read_plain(x_obj, &x, &x_int) && Num::read_plain(t_obj, &t, &t_int)) {
        const double gradient = wd * x + bd - t;
        wd = wd - kLearnRate * gradient * x;
        bd = bd - kLearnRate * gradient;
        return;
      }
      w = Num(wd);
      b = Num(bd);
      plain = false;
    }
    const Num learn_rate(kLearnRate);
    const Num x(x_obj), t(t_obj);
    const Num gradient = w * x + b - t;
    w = w - learn_rate * gradient * x;
    b = b - learn_rate * gradient;
  }
};

// ProgressEstimator -------------------------------------------------------------------

py::object estimator_init(Args& a) {
  py::handle self = a[0];
  set_attr(self, kI, new_int(0));
  set_attr(self, kData, new_list());
  return {};
}

const Def kEstimatorInitDef{"__init__", "ProgressEstimator.__init__(self) -> None", estimator_init};

py::object estimator_call(Args& a) {
  py::handle self = a[0], loss = a[2];  // a[1], the controller, is not read
  if (loss.is_none()) return new_bool(false);

  py::object i = (Num(get_attr(self, kI)) + Num(g_one)).object();
  set_attr(self, kI, i);
  py::object log_fn = get_attr(a.global(kMath), kLog);
  py::object logloss = call(log_fn, {(Num(loss) + Num(g_epsilon)).object()});
  py::object data = get_attr(self, kData);
  append(data, tuple_of(logloss, i));

  Line line;
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    py::object random = a.global(kRandom);
    shuffle_in_place(get_attr(random, kShuffle), data);
    if (PyList_CheckExact(data.ptr())) {
      // Indexed anew at every step, as the host's list iterator does: a
      // sample of another type may run code that changes the list.
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(data.ptr()); ++k) {
        py::object sample = borrow(PyList_GET_ITEM(data.ptr(), k));
        line.step(sample);
      }
    } else {
      Iter it(data);
      while (py::object s = it.next()) line.step(s);
    }
  }

  py::object at = call(get_attr(a.global(kMath), kLog), {host_max(loss, g_floor)});
  py::object predicted_finish = (line.weight() * Num(at) + line.bias()).object();
  py::object i_plus_ten = (Num(i) + Num(g_ten)).object();
  py::handle divisor = host_max(i_plus_ten, predicted_finish);
  py::object progress = checked(PyNumber_TrueDivide(i.ptr(), divisor.ptr()));
  py::object line_text = checked(PyUnicode_Format(to_str("PROGRESS: Estimating progress of %.4f").ptr(), progress.ptr()));
  call(a.global(kLog), {line_text});
  return progress;
}

const Def kEstimatorCallDef{"__call__",
                            "ProgressEstimator.__call__(self, ctrl, update_return_value: Optional[int] = None) -> "
                            "Union[bool, None, float]",
                            estimator_call};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(progress, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "ProgressEstimator: the progress of an annotation job, estimated from the losses of the model's updates. "
      "A line from log-loss to update number, refitted at every call, predicts when the loss will have fallen "
      "to its current level.";
  import_into(m, "typing", {"Union", "Optional"});
  m.attr("math") = import_module("math");
  m.attr("random") = import_module("random");
  import_into(m, "tessary.util", {"log"});

  g_one.set(new_int(1));
  g_ten.set(new_int(10));
  g_epsilon.set(new_float(1e-8));
  g_floor.set(new_float(0.01));
  py::object generator_class = import_attr("random", "Random");
  g_stdlib_shuffle.set(get_attr(generator_class, "shuffle"));
  g_stdlib_randbelow.set(get_attr(generator_class, "_randbelow_with_getrandbits"));

  ClassBuilder(m, "ProgressEstimator").method(kEstimatorInitDef).method(kEstimatorCallDef).finish();
}
