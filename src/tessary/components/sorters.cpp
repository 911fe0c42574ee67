// Sorters: turn a scored stream of (score, task) pairs into a stream of task
// records. The preference functions rewrite the scores and pick a sorter; the
// sorter classes are iterables whose every __iter__ call starts a new pass.
// A sorter never reads, copies or changes a task: it yields the very record
// that arrived with its score.
#include "core/core.hpp"

#include <cmath>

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
Kept g_first_item;       // operator.itemgetter(0): the sort key
Kept g_min_probability;  // 0.0001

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
  return is_instance(score,
                     tuple_of(reinterpret_cast<PyObject*>(&PyFloat_Type), reinterpret_cast<PyObject*>(&PyLong_Type)));
}

[[noreturn]] void raise_not_numeric(py::handle score, const char* prefix) {
  raise(PyExc_ValueError, prefix + str(reinterpret_cast<PyObject*>(Py_TYPE(score.ptr()))));
}

// prefer_uncertain / get_uncertainty ------------------------------------------

// 1.0 - abs(score - 0.5) * 2, then (1 - bias) * uncertainty + bias * score.
py::object uncertainty(py::handle score, py::handle bias) {
  const Num s(score), b(bias);
  const Num unsure = Num(1.0) - (s - Num(0.5)).abs() * Num::of_int(2);
  return ((Num::of_int(1) - b) * unsure + b * s).object();
}

// The task of a (score, task) pair.
py::object task_of(py::handle pair) { return unpack<2>(pair)[1]; }

// (new_score(score), task) of a (score, task) pair.
template <class Rescore>
py::object rescored(py::handle pair, Rescore new_score) {
  auto [score, task] = unpack<2>(pair);
  return make_pair(new_score(score), task);
}

Gen uncertain_pairs(py::object stream, py::object bias) {
  Iter it(stream);
  FrameRef pair;
  while (it.next(pair)) co_yield rescored(pair, [&](py::handle score) { return uncertainty(score, bias); });
}

Gen negated_pairs(py::object stream) {
  Iter it(stream);
  FrameRef pair;
  while (it.next(pair)) co_yield rescored(pair, [](py::handle score) { return (-Num(score)).object(); });
}

std::string bias_note(py::handle bias) { return " (bias " + str(bias) + ")"; }

const Name kProbabilityAlgorithm("probability");

py::object prefer_uncertain(Args& a) {
  py::handle stream = a[0], bias = a[1], algorithm = a[2];
  py::object pairs = make_generator(uncertain_pairs(borrow(stream), borrow(bias)), "<genexpr>",
                                    "prefer_uncertain.<locals>.<genexpr>");
  a.log("SORTER: Resort stream to prefer uncertain scores" + bias_note(bias));
  if (equals(algorithm, kProbabilityAlgorithm)) return call(a.global(kProbability), {pairs});
  return call(a.global(kExpMovingAverage), {pairs});
}

const Def kPreferUncertainDef{
    "prefer_uncertain",
    "prefer_uncertain(stream: StreamType, bias: float = 0.0, algorithm: Union[str, object] = UNSET) -> StreamType",
    prefer_uncertain};

py::object get_uncertainty(Args& a) { return uncertainty(a[0], a[1]); }

const Def kGetUncertaintyDef{"get_uncertainty", "get_uncertainty(score: float, bias: float = 0.0) -> float",
                             get_uncertainty};

py::object prefer_high_scores(Args& a) {
  py::handle stream = a[0], bias = a[1];
  a.log("SORTER: Resort stream to prefer high scores" + bias_note(bias));
  return call(a.global(kExpMovingAverage), {stream});
}

const Def kPreferHighScoresDef{"prefer_high_scores",
                               "prefer_high_scores(stream: StreamType, bias: float = 0.0) -> StreamType",
                               prefer_high_scores};

py::object prefer_low_scores(Args& a) {
  py::handle stream = a[0], bias = a[1];
  py::object pairs = make_generator(negated_pairs(borrow(stream)), "<genexpr>", "prefer_low_scores.<locals>.<genexpr>");
  a.log("SORTER: Resort stream to prefer low scores" + bias_note(bias));
  return call(a.global(kExpMovingAverage), {pairs});
}

const Def kPreferLowScoresDef{"prefer_low_scores",
                              "prefer_low_scores(stream: StreamType, bias: float = 0.0) -> StreamType",
                              prefer_low_scores};

// Linear -----------------------------------------------------------------------

// pairs.sort(key=lambda pair: pair[0], reverse=True): by score alone, highest
// first, stable, so equal scores keep their order and tasks are never compared.
void sort_by_score(py::handle pairs) {
  static const KwNames kw{"key", "reverse"};
  call_method(pairs, kSort, {}, kw, {g_first_item, Py_True});
}

py::object init_stream_only(Args& a) {
  py::handle self = a[0], stream = a[1];
  set_attr(self, kStream, stream);
  return {};
}

const Def kLinearInitDef{"__init__", "Linear.__init__(self, stream: StreamType) -> None", init_stream_only};

Gen linear_pass(py::object self) {
  FrameRef pairs(to_list(get_attr(self, kStream)));
  sort_by_score(pairs);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) co_yield task_of(PyList_GET_ITEM(pairs.ptr(), i));
}

py::object linear_iter(Args& a) { return make_generator(linear_pass(a.object(0)), "__iter__", "Linear.__iter__"); }

const Def kLinearIterDef{"__iter__", "Linear.__iter__(self) -> StreamType", linear_iter};

// Threshold --------------------------------------------------------------------

py::object threshold_init(Args& a) {
  py::handle self = a[0], stream = a[1], minimum = a[2], maximum = a[3];
  set_attr(self, kStream, stream);
  set_attr(self, kMinimum, minimum);
  set_attr(self, kMaximum, maximum);
  return {};
}

const Def kThresholdInitDef{
    "__init__", "Threshold.__init__(self, stream: StreamType, minimum: float = 0.0, maximum: float = 1.0) -> None",
    threshold_init};

// Both bounds are exclusive and read anew for every pair.
Gen threshold_pass(py::object self) {
  Iter it(get_attr(self, kStream));
  FrameRef pair, score, task;
  while (it.next(pair)) {
    unpack_to(pair, score, task);
    if (!compare(get_attr(self, kMinimum), score, Py_LT)) continue;
    if (!compare(score, get_attr(self, kMaximum), Py_LT)) continue;
    co_yield task;
  }
}

py::object threshold_iter(Args& a) {
  return make_generator(threshold_pass(a.object(0)), "__iter__", "Threshold.__iter__");
}

const Def kThresholdIterDef{"__iter__", "Threshold.__iter__(self) -> StreamType", threshold_iter};

// Probability ------------------------------------------------------------------

py::object probability_init(Args& a) {
  py::handle self = a[0], stream = a[1];
  a.log("SORTER: Randomly select questions using their score as the selection probability");
  set_attr(self, kStream, stream);
  return {};
}

const Def kProbabilityInitDef{"__init__", "Probability.__init__(self, stream: StreamType) -> None", probability_init};

// Whether a pair after the first is asked: with probability
// max(0.0001, score), one draw of the host's random.random().
bool drawn(const Globals& g, py::handle score) {
  py::handle probability = compare(score, g_min_probability, Py_GT) ? score : g_min_probability.get();
  py::object draw = call_method(g.get(kRandom), kRandom);
  return compare(draw, probability, Py_LT);
}

// The first pair of a pass is always asked, every later one when drawn.
Gen probability_pass(Globals g, py::object self) {
  Iter it(get_attr(self, kStream));
  bool first = true;
  FrameRef pair, score, task;
  while (it.next(pair)) {
    unpack_to(pair, score, task);
    if (!is_numeric(score)) raise_not_numeric(score, "Sorting priority needs to be numeric, not ");
    if (first) {
      first = false;
      co_yield task;
      continue;
    }
    if (drawn(g, score)) co_yield task;
  }
}

py::object probability_iter(Args& a) {
  return make_generator(probability_pass(a.globals(), a.object(0)), "__iter__", "Probability.__iter__");
}

const Def kProbabilityIterDef{"__iter__", "Probability.__iter__(self) -> StreamType", probability_iter};

// ExpMovingAverage ---------------------------------------------------------------

py::object ema_init(Args& a) {
  py::handle self = a[0], stream = a[1];
  set_attr(self, kStream, stream);
  set_attr(self, kV, new_int(0));
  set_attr(self, kM, new_int(0));
  set_attr(self, kFirstN, new_int(64));
  return {};
}

const Def kEmaInitDef{"__init__", "ExpMovingAverage.__init__(self, stream: StreamType) -> None", ema_init};

bool is_nan_score(py::handle score) {
  return PyFloat_Check(score.ptr()) && std::isnan(PyFloat_AS_DOUBLE(score.ptr()));
}

// One main-phase update of the running mean and variance, then the test:
//   diff = score - m;  incr = decay * diff;  m = m + incr;
//   v = (1 - decay) * (v + diff * incr);  passes: score >= m + v * patience
bool ema_update(py::handle self, py::handle score, double decay, double patience) {
  // NumPy's first mean and variance are read as the floats they are.
  const Num s = Num::float_value(score), m = Num::float_value(get_attr(self, kM)),
            v = Num::float_value(get_attr(self, kV));
  const Num diff = s - m;
  const Num incr = Num(decay) * diff;
  const Num m_new = m + incr;
  set_attr(self, kM, m_new.object());
  const Num v_new = Num(1.0 - decay) * (v + diff * incr);
  set_attr(self, kV, v_new.object());
  return s.compare(m_new + v_new * Num(patience), Py_GE);
}

// The first batch: up to first_n pairs of one iterator of the stream, so a
// collection is read once per pass, sorted by score. Pairs scored NaN are
// left out: they would make the mean and variance NaN for the rest of the
// pass.
py::object first_batch(const Globals& g, py::handle first_n, py::handle rest_of_stream) {
  py::object prebatch = new_list();
  Iter it(call(get_attr(g.get(kToolz), kTake), {first_n, rest_of_stream}));
  while (py::object pair = it.next()) {
    if (is_nan_score(item(pair, 0))) continue;
    append(prebatch, pair);
  }
  sort_by_score(prebatch);
  return prebatch;
}

// prebatch[start:stop], either bound None when null.
py::object slice_of(py::handle prebatch, py::handle start, py::handle stop) {
  py::object range = checked(PySlice_New(start ? start.ptr() : Py_None, stop ? stop.ptr() : Py_None, Py_None));
  return getitem(prebatch, range);
}

// After the top tasks: the rest of the first batch goes back in front of
// the stream (a stream the holder replaced meanwhile is taken as it now
// stands), and the running mean and variance start as NumPy's of the whole
// first batch.
void start_main_phase(const Globals& g, py::handle self, py::handle source, py::handle rest_of_stream,
                      py::handle prebatch, py::handle n_top) {
  py::object put_back = slice_of(prebatch, n_top, {});
  py::object current = get_attr(self, kStream);
  py::handle behind = current.is(source) ? rest_of_stream : py::handle(current);
  set_attr(self, kStream, call(get_attr(g.get(kToolz), kConcat), {tuple_of(put_back, behind)}));

  py::object scores = new_list();
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prebatch.ptr()); ++k)
    append(scores, unpack<2>(PyList_GET_ITEM(prebatch.ptr(), k))[0]);
  py::object priorities = call(get_attr(g.get(kNumpy), kAsarray), {scores});
  set_attr(self, kM, call_method(priorities, kMean));
  set_attr(self, kV, call_method(priorities, kVar));
}

Gen ema_pass(Globals g, py::object self) {
  FrameRef first_n(get_attr(self, kFirstN));
  FrameRef source(get_attr(self, kStream));
  FrameRef rest_of_stream(checked(PyObject_GetIter(source.ptr())));
  FrameRef prebatch(first_batch(g, first_n, rest_of_stream));

  // Top tasks: the highest first_n // 10 scores, asked without a test.
  FrameRef n_top(checked(PyNumber_FloorDivide(first_n.ptr(), new_int(10).ptr())));
  {
    Iter top(slice_of(prebatch, {}, n_top));
    FrameRef pair;
    while (top.next(pair)) co_yield task_of(pair);
  }
  start_main_phase(g, self, source, rest_of_stream, prebatch, n_top);

  // Main phase.
  double patience = 0.0;
  Iter it(get_attr(self, kStream));
  long long i = -1;
  FrameRef pair, score, task;
  while (it.next(pair)) {
    ++i;
    unpack_to(pair, score, task);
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
  return make_generator(ema_pass(a.globals(), a.object(0)), "__iter__", "ExpMovingAverage.__iter__");
}

const Def kEmaIterDef{"__iter__", "ExpMovingAverage.__iter__(self) -> StreamType", ema_iter};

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

}  // namespace
}  // namespace tessary

TESSARY_MODULE(sorters, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "Sorters: from a scored stream of (score, task) pairs to a stream of tasks. The preference functions "
      "(prefer_uncertain, prefer_high_scores, prefer_low_scores) pick a sorter and hand it the scores they "
      "prefer (the uncertainty of get_uncertainty, the scores as they are or negated); the sorter classes "
      "(Linear, Threshold, Probability, ExpMovingAverage) are iterables whose every pass decides which tasks to"
      " ask about, in which order.";
  import_into(m, "typing", {"Union"});
  m.attr("random") = import_module("random");
  m.attr("toolz") = import_module("toolz");
  m.attr("numpy") = import_module("numpy");
  import_into(m, "tessary.util", {"log", "UNSET"});
  import_into(m, "tessary.types", {"StreamType"});

  g_first_item.set(call(import_attr("operator", "itemgetter"), {new_int(0)}));
  g_min_probability.set(new_float(0.0001));

  for (const Def* def : {&kPreferUncertainDef, &kGetUncertaintyDef, &kPreferHighScoresDef, &kPreferLowScoresDef})
    def_function(m, *def);
  ClassBuilder(m, "Linear").method(kLinearInitDef).method(kLinearIterDef).finish();
  ClassBuilder(m, "Threshold").method(kThresholdInitDef).method(kThresholdIterDef).finish();
  ClassBuilder(m, "Probability").method(kProbabilityInitDef).method(kProbabilityIterDef).finish();
  ClassBuilder(m, "ExpMovingAverage").doc(kExpMovingAverageDoc).method(kEmaInitDef).method(kEmaIterDef).finish();
}
