// The update loop over a history of answers, best analyses, and the training
// step inside a `select_pipes` context.
#include "tessary/models/common/training.hpp"

#include "tessary/models/common/batch.hpp"
#include "tessary/models/common/messages.hpp"

namespace tessary::models {
namespace {

const Name kHistory("history"), k_Update("_update"), kExtend("extend"), kRandom("random"), kShuffle("shuffle"),
    kToolz("toolz"), kTake("take"), kPartitionAll("partition_all"), k_BatchBeam("_BatchBeam"),
    kPredictBest("predict_best"), kSelectPipes("select_pipes"), kUpdate("update");
const KwNames kDrop({"drop"}), kBeamArgs({"w", "b"}), kLimits({"max_wrong", "min_right"}),
    kLimitsMissing({"max_wrong", "min_right", "no_missing"}), kEnable({"enable"}),
    kUpdateArgs({"losses", "sgd", "drop"});

// len(history) // (10 * batch_size) + 1, for a batch size that
// check_batch_size took.
py::object chunks_to_replay(py::handle history, py::handle batch_size) {
  // Worked example: 45 records with batch_size 2 gives 45 // 20 + 1 = 3 chunks; host number
  // operations keep any integer type working.
  py::object ten = new_int(10), one = new_int(1);
  py::object per_chunk = checked(PyNumber_Multiply(ten.ptr(), batch_size.ptr()));
  py::object total = new_int(static_cast<long long>(length(history)));
  py::object whole = checked(PyNumber_FloorDivide(total.ptr(), per_chunk.ptr()));
  return checked(PyNumber_Add(whole.ptr(), one.ptr()));
}

}  // namespace

void check_drop(py::handle drop) {
  // Bool passes as an int subclass; other numbers.Real instances are turned into a double by
  // PyFloat_AsDouble.
  const bool real = PyFloat_Check(drop.ptr()) || PyLong_Check(drop.ptr()) ||
                    is_instance(drop, import_attr("numbers", "Real"));
  if (!real) raise(PyExc_TypeError, "drop must be a real number in [0, 1), not " + short_repr(drop));
  const double value = PyFloat_AsDouble(drop.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  // Written as a negated range so NaN, which fails every comparison, also raises; 1.0 is out of
  // range.
  if (!(value >= 0.0 && value < 1.0))
    raise(PyExc_ValueError, "drop must be a real number in [0, 1), not " + short_repr(drop));
}

void check_batch_size(py::handle batch_size) {
  // The result is dropped: the call only raises TypeError for a value that is not an integer.
  checked(PyNumber_Index(batch_size.ptr()));
  py::object zero = new_int(0), one = new_int(1);
  // Zero is tested before the lower bound so it gives the same ZeroDivisionError the host's floor
  // division would.
  if (equals(batch_size, zero)) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  if (compare(batch_size, one, Py_LT))
    raise(PyExc_ValueError, "batch_size must be a positive integer, not " + short_repr(batch_size));
}

py::object update_from_history(const Globals& g, py::handle self, py::handle merged, py::handle drop,
                               py::handle batch_size, const Replay& replay) {
  // The history with the call's answers, shuffled as the history itself
  // would be (the same draws, the same order); it becomes the history once
  // they have trained, so a call that fails keeps none of them.
  py::object history = get_attr(self, kHistory);
  // A copy: the history itself is untouched until every chunk has trained.
  py::object candidates = to_list(history);
  call_method(candidates, kExtend, {merged});
  call(get_attr(g.get(kRandom), kShuffle), {candidates});
  py::object nr_update = chunks_to_replay(candidates, batch_size);

  double n = 0.0;
  // partition_all may make a last chunk shorter than batch_size, and take stops after nr_update
  // chunks even when more remain.
  py::object chunks =
      call(get_attr(g.get(kToolz), kTake), {nr_update, call(g.get(kPartitionAll), {batch_size, candidates})});
  py::object update = get_attr(self, k_Update);
  Iter it(chunks);
  while (py::object chunk = it.next()) {
    BatchColumns batch = split_batch(chunk, &replay.items);
    call(update, {batch.texts, batch.items, replay.losses}, kDrop, {drop});
    // The chunk's own record count is added, so a short last chunk is counted exactly.
    n += static_cast<double>(PyList_GET_SIZE(batch.records.ptr()));
  }
  py::object everything = checked(PySlice_New(nullptr, nullptr, nullptr));
  // Slice assignment replaces the contents in place, so anything else holding the history list
  // sees the new records.
  setitem(history, everything, candidates);  // history[:] = candidates
  // With no record counted the loss is returned undivided rather than divided by zero.
  if (n != 0.0) {
    py::object count = new_float(n);
    py::object loss = getitem(replay.losses, replay.loss_name);
    setitem(replay.losses, replay.loss_name, checked(PyNumber_TrueDivide(loss.ptr(), count.ptr())));
  }
  // The stored loss is returned as a float.
  return checked(PyNumber_Float(getitem(replay.losses, replay.loss_name).ptr()));
}

py::object best_parses(const Globals& g, py::handle nlp, py::handle texts, py::handle annots, py::handle width,
                       py::handle density, py::handle max_wrong, py::handle min_right, py::handle no_missing) {
  py::object beam = call(g.get(k_BatchBeam), {nlp, texts}, kBeamArgs, {width, density});
  py::object predict_best = get_attr(beam, kPredictBest);
  // A null `no_missing` leaves the keyword out, so predict_best uses its own default.
  if (!no_missing) return call(predict_best, {annots}, kLimits, {max_wrong, min_right});
  return call(predict_best, {annots}, kLimitsMissing, {max_wrong, min_right, no_missing});
}

// ---------------------------------------------------------------------------
// The training step

py::object with_shared_layers(py::handle name) {
  py::object enable = new_list();
  append(enable, py::str("transformer"));
  append(enable, py::str("tok2vec"));
  // The trained component comes last, after the shared layers.
  append(enable, name);
  return enable;
}

void update_selected(py::handle nlp, py::handle enable, py::handle examples, py::handle losses, py::handle sgd,
                     py::handle drop) {
  py::object context = call(get_attr(nlp, kSelectPipes), {}, kEnable, {enable});
  // The update runs inside the context, which with_context leaves on every way out.
  with_context(context, [&] { call(get_attr(nlp, kUpdate), {examples}, kUpdateArgs, {losses, sgd, drop}); });
}

}  // namespace tessary::models
