// Sorters: turn a scored stream of (score, task) pairs into a stream of task
// records. The preference functions rewrite the scores and pick a sorter; the
// sorter classes are iterables whose every __iter__ call starts a new pass.
// A sorter never reads, copies or changes a task: it yields the very record
// that arrived with its score.
#include "core/core.hpp"

#include <cmath>

// Score arithmetic must round exactly as the host's floats do: one IEEE
// operation per step, never fused into a multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace tessary {
namespace {

const Name kStream("stream");
const Name kM("m");
const Name kV("v");
const Name kFirstN("first_n");
const Name kMinimum("minimum");
const Name kMaximum("maximum");
const Name kRandom("random");
const Name kToolz("toolz");
const Name kNumpy("numpy");
const Name kTake("take");
const Name kConcat("concat");
const Name kAsarray("asarray");
const Name kMean("mean");
const Name kVar("var");
const Name kSort("sort");
const Name kProbability("Probability");
const Name kExpMovingAverage("ExpMovingAverage");

// Objects made once at import and kept for the life of the process.
PyObject* g_first_item = nullptr;     // operator.itemgetter(0): the sort key
PyObject* g_numpy_float64 = nullptr;  // numpy.float64, whose arithmetic is the host's
PyObject* g_half = nullptr;           // 0.5
PyObject* g_two = nullptr;            // 2
PyObject* g_one_float = nullptr;      // 1.0
PyObject* g_one_int = nullptr;        // 1
PyObject* g_ten = nullptr;            // 10
PyObject* g_min_probability = nullptr;  // 0.0001

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object getattr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }
void setattr(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw_python_error();
}
py::object new_float(double value) { return checked(PyFloat_FromDouble(value)); }
bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw_python_error();
  return r == 1;
}

// `score, task = item`, with the host's errors for anything that is not a pair.
void unpack_pair(PyObject* item, py::object& score, py::object& task) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
    score = borrow(PyTuple_GET_ITEM(item, 0));
    task = borrow(PyTuple_GET_ITEM(item, 1));
    return;
  }
  if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2) {
    score = borrow(PyList_GET_ITEM(item, 0));
    task = borrow(PyList_GET_ITEM(item, 1));
    return;
  }
  PyObject* it = PyObject_GetIter(item);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
    }
    throw_python_error();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object values[2];
  for (int n = 0; n < 2; ++n) {
    PyObject* value = PyIter_Next(it);
    if (!value) {
      if (PyErr_Occurred()) throw_python_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
      throw_python_error();
    }
    values[n] = py::reinterpret_steal<py::object>(value);
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw_python_error();
  score = std::move(values[0]);
  task = std::move(values[1]);
}

py::object make_pair(py::object score, py::handle task) {
  PyObject* pair = PyTuple_New(2);
  if (!pair) throw_python_error();
  PyTuple_SET_ITEM(pair, 0, score.release().ptr());
  PyTuple_SET_ITEM(pair, 1, Py_NewRef(task.ptr()));
  return py::reinterpret_steal<py::object>(pair);
}

// isinstance(score, (float, int)): bools pass, being ints.
bool is_numeric(py::handle score) {
  PyObject* p = score.ptr();
  if (PyFloat_Check(p) || PyLong_Check(p)) return true;
  py::object types = py::make_tuple(borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)),
                                    borrow(reinterpret_cast<PyObject*>(&PyLong_Type)));
  int r = PyObject_IsInstance(p, types.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

[[noreturn]] void raise_not_numeric(py::handle score, const char* prefix) {
  raise(PyExc_ValueError, prefix + str(reinterpret_cast<PyObject*>(Py_TYPE(score.ptr()))));
}

// The value of a number whose host arithmetic with floats is plain IEEE double
// arithmetic: floats (and NumPy's float64) and ints small enough to convert
// exactly, so that comparisons with floats stay exact too.
bool as_exact_double(PyObject* p, double& out) {
  PyTypeObject* t = Py_TYPE(p);
  if (t == &PyFloat_Type || reinterpret_cast<PyObject*>(t) == g_numpy_float64) {
    out = PyFloat_AS_DOUBLE(p);
    return true;
  }
  if (t == &PyLong_Type || t == &PyBool_Type) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    constexpr long long kExact = 1LL << 53;
    if (overflow || value > kExact || value < -kExact) return false;
    out = static_cast<double>(value);
    return true;
  }
  return false;
}

// prefer_uncertain / get_uncertainty ------------------------------------------

// 1.0 - abs(score - 0.5) * 2, then (1 - bias) * uncertainty + bias * score.
py::object uncertainty(py::handle score, py::handle bias) {
  if (PyFloat_CheckExact(score.ptr()) && PyFloat_CheckExact(bias.ptr())) {
    const double s = PyFloat_AS_DOUBLE(score.ptr());
    const double b = PyFloat_AS_DOUBLE(bias.ptr());
    double distance = s - 0.5;
    distance = std::fabs(distance);
    double spread = distance * 2.0;
    const double unsure = 1.0 - spread;
    double kept = 1.0 - b;
    kept = kept * unsure;
    const double mixed = b * s;
    return new_float(kept + mixed);
  }
  py::object distance = checked(PyNumber_Subtract(score.ptr(), g_half));
  distance = checked(PyNumber_Absolute(distance.ptr()));
  py::object spread = checked(PyNumber_Multiply(distance.ptr(), g_two));
  py::object unsure = checked(PyNumber_Subtract(g_one_float, spread.ptr()));
  py::object kept = checked(PyNumber_Subtract(g_one_int, bias.ptr()));
  kept = checked(PyNumber_Multiply(kept.ptr(), unsure.ptr()));
  py::object mixed = checked(PyNumber_Multiply(bias.ptr(), score.ptr()));
  return checked(PyNumber_Add(kept.ptr(), mixed.ptr()));
}

Gen uncertain_pairs(py::object stream, py::object bias) {
  Iter it(stream);
  py::object score, task;
  while (py::object item = it.next()) {
    unpack_pair(item.ptr(), score, task);
    co_yield make_pair(uncertainty(score, bias), task);
  }
}

Gen negated_pairs(py::object stream) {
  Iter it(stream);
  py::object score, task;
  while (py::object item = it.next()) {
    unpack_pair(item.ptr(), score, task);
    py::object negated = PyFloat_CheckExact(score.ptr()) ? new_float(-PyFloat_AS_DOUBLE(score.ptr()))
                                                         : checked(PyNumber_Negative(score.ptr()));
    co_yield make_pair(std::move(negated), task);
  }
}

std::string bias_note(py::handle bias) { return " (bias " + str(bias) + ")"; }

py::object prefer_uncertain(Args& a) {
  py::object stream = borrow(a[0].ptr()), bias = borrow(a[1].ptr());
  py::object pairs = make_generator(uncertain_pairs(stream, bias), "<genexpr>", "prefer_uncertain.<locals>.<genexpr>");
  a.log("SORTER: Resort stream to prefer uncertain scores" + bias_note(bias));
  py::object probability = to_str("probability");
  if (compare(a[2], probability, Py_EQ)) return call(a.global(kProbability), {pairs});
  return call(a.global(kExpMovingAverage), {pairs});
}

py::object get_uncertainty(Args& a) { return uncertainty(a[0], a[1]); }

py::object prefer_high_scores(Args& a) {
  a.log("SORTER: Resort stream to prefer high scores" + bias_note(a[1]));
  return call(a.global(kExpMovingAverage), {a[0]});
}

py::object prefer_low_scores(Args& a) {
  py::object pairs = make_generator(negated_pairs(borrow(a[0].ptr())), "<genexpr>", "prefer_low_scores.<locals>.<genexpr>");
  a.log("SORTER: Resort stream to prefer low scores" + bias_note(a[1]));
  return call(a.global(kExpMovingAverage), {pairs});
}

// Linear -----------------------------------------------------------------------

// pairs.sort(key=lambda pair: pair[0], reverse=True): by score alone, highest
// first, stable, so equal scores keep their order and tasks are never compared.
void sort_by_score(py::handle pairs) {
  py::object sort = getattr(pairs, kSort);
  call_kw(sort, {}, {{"key", g_first_item}, {"reverse", Py_True}});
}

py::object init_stream_only(Args& a) {
  setattr(a[0], kStream, a[1]);
  return {};
}

Gen linear_pass(py::object self) {
  py::object pairs = checked(PySequence_List(getattr(self, kStream).ptr()));
  sort_by_score(pairs);
  py::object score, task;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
    unpack_pair(PyList_GET_ITEM(pairs.ptr(), i), score, task);
    co_yield task;
  }
}

py::object linear_iter(Args& a) {
  return make_generator(linear_pass(borrow(a[0].ptr())), "__iter__", "Linear.__iter__");
}

// Threshold --------------------------------------------------------------------

py::object threshold_init(Args& a) {
  setattr(a[0], kStream, a[1]);
  setattr(a[0], kMinimum, a[2]);
  setattr(a[0], kMaximum, a[3]);
  return {};
}

// Both bounds are exclusive and read anew for every pair.
Gen threshold_pass(py::object self) {
  Iter it(getattr(self, kStream));
  py::object score, task;
  while (py::object item = it.next()) {
    unpack_pair(item.ptr(), score, task);
    if (!compare(getattr(self, kMinimum), score, Py_LT)) continue;
    if (!compare(score, getattr(self, kMaximum), Py_LT)) continue;
    co_yield task;
  }
}

py::object threshold_iter(Args& a) {
  return make_generator(threshold_pass(borrow(a[0].ptr())), "__iter__", "Threshold.__iter__");
}

// Probability ------------------------------------------------------------------

py::object probability_init(Args& a) {
  a.log("SORTER: Randomly select questions using their score as the selection probability");
  setattr(a[0], kStream, a[1]);
  return {};
}

// The first pair of a pass is always asked; every later one with probability
// max(0.0001, score), one draw of the host's random.random() per pair.
Gen probability_pass(Globals g, py::object self) {
  static const Name random_name("random");
  Iter it(getattr(self, kStream));
  py::object score, task;
  bool first = true;
  while (py::object item = it.next()) {
    unpack_pair(item.ptr(), score, task);
    if (!is_numeric(score)) raise_not_numeric(score, "Sorting priority needs to be numeric, not ");
    if (first) {
      first = false;
      co_yield task;
      continue;
    }
    py::handle probability = compare(score, g_min_probability, Py_GT) ? score : py::handle(g_min_probability);
    py::object draw = call(getattr(g.get(kRandom), random_name), {});
    if (compare(draw, probability, Py_LT)) co_yield task;
  }
}

py::object probability_iter(Args& a) {
  return make_generator(probability_pass(a.globals(), borrow(a[0].ptr())), "__iter__", "Probability.__iter__");
}

// ExpMovingAverage ---------------------------------------------------------------

py::object ema_init(Args& a) {
  setattr(a[0], kStream, a[1]);
  setattr(a[0], kV, checked(PyLong_FromLong(0)));
  setattr(a[0], kM, checked(PyLong_FromLong(0)));
  setattr(a[0], kFirstN, checked(PyLong_FromLong(64)));
  return {};
}

bool is_nan_score(py::handle score) {
  return PyFloat_Check(score.ptr()) && std::isnan(PyFloat_AS_DOUBLE(score.ptr()));
}

// One main-phase update of the running mean and variance, then the test:
//   diff = score - m;  incr = decay * diff;  m = m + incr;
//   v = (1 - decay) * (v + diff * incr);  passes: score >= m + v * patience
bool ema_update(py::handle self, py::handle score, double decay, double patience) {
  py::object m = getattr(self, kM);
  py::object v = getattr(self, kV);
  double s, md, vd;
  if (as_exact_double(score.ptr(), s) && as_exact_double(m.ptr(), md) && as_exact_double(v.ptr(), vd)) {
    const double diff = s - md;
    const double incr = decay * diff;
    const double m_new = md + incr;
    const double spread = diff * incr;
    const double kept = 1.0 - decay;
    double v_new = vd + spread;
    v_new = kept * v_new;
    setattr(self, kM, new_float(m_new));
    setattr(self, kV, new_float(v_new));
    double bar = v_new * patience;
    bar = m_new + bar;
    return s >= bar;
  }
  // Other number types: the host's own arithmetic, step by step.
  py::object decay_obj = new_float(decay);
  py::object diff = checked(PyNumber_Subtract(score.ptr(), m.ptr()));
  py::object incr = checked(PyNumber_Multiply(decay_obj.ptr(), diff.ptr()));
  py::object m_new = checked(PyNumber_Add(m.ptr(), incr.ptr()));
  setattr(self, kM, m_new);
  py::object spread = checked(PyNumber_Multiply(diff.ptr(), incr.ptr()));
  py::object v_new = checked(PyNumber_Add(v.ptr(), spread.ptr()));
  v_new = checked(PyNumber_Multiply(new_float(1.0 - decay).ptr(), v_new.ptr()));
  setattr(self, kV, v_new);
  py::object bar = checked(PyNumber_Multiply(v_new.ptr(), new_float(patience).ptr()));
  bar = checked(PyNumber_Add(m_new.ptr(), bar.ptr()));
  return compare(score, bar, Py_GE);
}

Gen ema_pass(Globals g, py::object self) {
  // First batch: up to first_n pairs of one iterator of the stream, so a
  // collection is read once per pass. Pairs scored NaN are left out: they
  // would make the mean and variance NaN for the rest of the pass.
  py::object first_n = getattr(self, kFirstN);
  py::object source = getattr(self, kStream);
  py::object rest_of_stream = checked(PyObject_GetIter(source.ptr()));
  py::object taken = call(getattr(g.get(kToolz), kTake), {first_n, rest_of_stream});
  py::object prebatch = checked(PyList_New(0));
  {
    Iter it(taken);
    py::object zero = checked(PyLong_FromLong(0));
    while (py::object item = it.next()) {
      if (is_nan_score(checked(PyObject_GetItem(item.ptr(), zero.ptr())))) continue;
      if (PyList_Append(prebatch.ptr(), item.ptr()) < 0) throw_python_error();
    }
  }
  sort_by_score(prebatch);

  // Top tasks: the highest first_n // 10 scores, asked without a test.
  py::object n_top = checked(PyNumber_FloorDivide(first_n.ptr(), g_ten));
  py::object head = checked(PySlice_New(Py_None, n_top.ptr(), Py_None));
  py::object top = checked(PyObject_GetItem(prebatch.ptr(), head.ptr()));
  py::object score, task;
  {
    Iter it(top);
    while (py::object item = it.next()) {
      unpack_pair(item.ptr(), score, task);
      co_yield task;
    }
  }

  // Put the rest of the first batch back in front of the stream. A stream the
  // holder replaced meanwhile is taken as it now stands.
  py::object tail = checked(PySlice_New(n_top.ptr(), Py_None, Py_None));
  py::object put_back = checked(PyObject_GetItem(prebatch.ptr(), tail.ptr()));
  py::object current = getattr(self, kStream);
  py::object behind = current.is(source) ? rest_of_stream : current;
  setattr(self, kStream, call(getattr(g.get(kToolz), kConcat), {py::make_tuple(put_back, behind)}));

  double patience = 0.0;
  py::object scores = checked(PyList_New(0));
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prebatch.ptr()); ++k) {
    unpack_pair(PyList_GET_ITEM(prebatch.ptr(), k), score, task);
    if (PyList_Append(scores.ptr(), score.ptr()) < 0) throw_python_error();
  }
  py::object priorities = call(getattr(g.get(kNumpy), kAsarray), {scores});
  setattr(self, kM, call(getattr(priorities, kMean), {}));
  setattr(self, kV, call(getattr(priorities, kVar), {}));

  // Main phase.
  Iter it(getattr(self, kStream));
  long long i = -1;
  while (py::object item = it.next()) {
    ++i;
    unpack_pair(item.ptr(), score, task);
    if (!is_numeric(score)) raise_not_numeric(score, "Sorting priority needs to be numeric, not: ");
    if (is_nan_score(score)) continue;
    const double x = static_cast<double>(i);
    const double quotient = (1.0 + x) / (10.0 + x);
    const double decay = 0.9999 < quotient ? 0.9999 : quotient;
    const bool passes = ema_update(self, score, decay, patience);
    const double step = 1.0 / static_cast<double>(i + 10 > 100 ? i + 10 : 100);
    if (passes) {
      co_yield task;
      patience += step;
    } else {
      patience -= step;
    }
  }
}

py::object ema_iter(Args& a) {
  return make_generator(ema_pass(a.globals(), borrow(a[0].ptr())), "__iter__", "ExpMovingAverage.__iter__");
}

const char* const kExpMovingAverageDoc =
    "\n"
    "    Given a stream of (priority, item) pairs, track the mean and variance\n"
    "    of the priority, and emit items where:\n"
    "\n"
    "    >>> priority >= mean + (variance * patience)\n"
    "\n"
    "    Where patience is a dynamic factor that increases as items are emited,\n"
    "    and decreases as items are skipped.\n"
    "    ";

PyObject* keep(py::object value) { return value.release().ptr(); }

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(sorters, m) {
  using namespace tessary;
  init_core();
  m.attr("Union") = py::module_::import("typing").attr("Union");
  m.attr("random") = py::module_::import("random");
  m.attr("toolz") = py::module_::import("toolz");
  py::module_ numpy = py::module_::import("numpy");
  m.attr("numpy") = numpy;
  py::module_ util = py::module_::import("tessary.util");
  m.attr("log") = util.attr("log");
  m.attr("UNSET") = util.attr("UNSET");
  m.attr("StreamType") = py::module_::import("tessary.types").attr("StreamType");

  g_first_item = keep(py::module_::import("operator").attr("itemgetter")(0));
  g_numpy_float64 = keep(numpy.attr("float64"));
  g_half = keep(py::float_(0.5));
  g_two = keep(py::int_(2));
  g_one_float = keep(py::float_(1.0));
  g_one_int = keep(py::int_(1));
  g_ten = keep(py::int_(10));
  g_min_probability = keep(py::float_(0.0001));

  def_function(m, {"prefer_uncertain",
                   "prefer_uncertain(stream: StreamType, bias: float = 0.0, "
                   "algorithm: Union[str, object] = UNSET) -> StreamType",
                   {"stream", {"bias", py::float_(0.0)}, {"algorithm", util.attr("UNSET")}},
                   prefer_uncertain});
  def_function(m, {"get_uncertainty",
                   "get_uncertainty(score: float, bias: float = 0.0) -> float",
                   {"score", {"bias", py::float_(0.0)}},
                   get_uncertainty});
  def_function(m, {"prefer_high_scores",
                   "prefer_high_scores(stream: StreamType, bias: float = 0.0) -> StreamType",
                   {"stream", {"bias", py::float_(0.0)}},
                   prefer_high_scores});
  def_function(m, {"prefer_low_scores",
                   "prefer_low_scores(stream: StreamType, bias: float = 0.0) -> StreamType",
                   {"stream", {"bias", py::float_(0.0)}},
                   prefer_low_scores});

  ClassBuilder(m, "Linear")
      .method({"__init__", "Linear.__init__(self, stream: StreamType) -> None", {"self", "stream"}, init_stream_only})
      .method({"__iter__", "Linear.__iter__(self) -> StreamType", {"self"}, linear_iter})
      .finish();
  ClassBuilder(m, "Threshold")
      .method({"__init__",
               "Threshold.__init__(self, stream: StreamType, minimum: float = 0.0, maximum: float = 1.0) -> None",
               {"self", "stream", {"minimum", py::float_(0.0)}, {"maximum", py::float_(1.0)}},
               threshold_init})
      .method({"__iter__", "Threshold.__iter__(self) -> StreamType", {"self"}, threshold_iter})
      .finish();
  ClassBuilder(m, "Probability")
      .method({"__init__", "Probability.__init__(self, stream: StreamType) -> None", {"self", "stream"},
               probability_init})
      .method({"__iter__", "Probability.__iter__(self) -> StreamType", {"self"}, probability_iter})
      .finish();
  ClassBuilder(m, "ExpMovingAverage")
      .doc(kExpMovingAverageDoc)
      .method({"__init__", "ExpMovingAverage.__init__(self, stream: StreamType) -> None", {"self", "stream"},
               ema_init})
      .method({"__iter__", "ExpMovingAverage.__iter__(self) -> StreamType", {"self"}, ema_iter})
      .finish();
}
