// Beam analyses of a batch: construction steps, query helpers and ranking.
#include "tessary/models/common/beam.hpp"

namespace tessary::models {
namespace {

const Name kPipe("pipe"), kBeamParse("beam_parse"), kMoves("moves"), kGetBeamParses("get_beam_parses"),
    kFormatParse("format_parse"), kSort("sort"), kAcc("acc"), kRight("right"), kWrong("wrong"), kUnk("unk"),
    kProb("prob"), kRank("rank");
const KwNames kDisable({"disable"}), kBeamArgs({"beam_width", "beam_density"}), kReverse({"reverse"});

}  // namespace

// ---------------------------------------------------------------------------
// Construction

py::object pipe_docs(py::handle nlp, py::handle texts, py::handle disable) {
  py::object pipe = get_attr(nlp, kPipe);
  // Without a non-empty `disable`, pipe is called with its own default.
  return to_list(length(disable) > 0 ? call(pipe, {texts}, kDisable, {disable}) : call(pipe, {texts}));
}

py::object beam_parse(py::handle component, py::handle docs, py::handle width, py::handle density) {
  // An empty batch gives an empty list and never reaches beam_parse.
  if (length(docs) == 0) return new_list();
  return call(get_attr(component, kBeamParse), {docs}, kBeamArgs, {width, density});
}

BeamParses::BeamParses(py::handle component, py::handle docs, py::handle beams)
    : component_(borrow(component)), docs_(docs), beams_(beams) {}

bool BeamParses::next_doc(py::object& doc) {
  // Clearing the current parses first means next_parse returns false once documents run out, not
  // the pairs of the previous document.
  parses_.reset();
  doc = docs_.next();
  if (!doc) return false;
  py::object beam = beams_.next();
  // When beams run out before documents, the document already taken is dropped and false is
  // returned, as zip stops.
  if (!beam) return false;
  // The lookup waits for the first beam, so a batch without beams never reads component.moves.
  if (!get_beam_parses_) get_beam_parses_ = get_attr(get_attr(component_, kMoves), kGetBeamParses);
  parses_.emplace(call(get_beam_parses_, {beam}));
  return true;
}

bool BeamParses::next_parse(py::object& prob, py::object& parse) {
  if (!parses_) return false;
  py::object pair = parses_->next();
  if (!pair) return false;
  auto [p, entries] = unpack<2>(pair);
  prob = std::move(p);
  parse = std::move(entries);
  return true;
}

// ---------------------------------------------------------------------------
// Queries

py::object first_items(py::object seq, py::handle stop) {
  // The shortcut applies only to an exact list with an exact int stop. Example: a 3-item list with
  // stop 5 returns the list itself. A stop too large for Py_ssize_t clears the error and falls
  // back to slicing, as does a negative stop.
  if (PyList_CheckExact(seq.ptr()) && PyLong_CheckExact(stop.ptr())) {
    const Py_ssize_t n = PyLong_AsSsize_t(stop.ptr());
    if (n == -1 && PyErr_Occurred())
      PyErr_Clear();
    else if (n >= PyList_GET_SIZE(seq.ptr()))
      return seq;
  }
  // A slice with no start or step is seq[:stop]; a None stop gives a full copy.
  py::object slice = checked(PySlice_New(nullptr, stop.ptr(), nullptr));
  return getitem(seq, slice);
}

// ---------------------------------------------------------------------------
// Ranking

py::object rank_entry(const std::array<py::object, 3>& counts, py::handle prob, py::handle j) {
  const auto& [right, wrong, unk] = counts;
  // Negating wrong makes fewer wrong sort higher under a descending sort; ties fall to right, then
  // prob, then unk, then j.
  py::object neg_wrong = checked(PyNumber_Negative(wrong.ptr()));
  py::object key = tuple_of(neg_wrong, right, prob, unk);
  return tuple_of(key, j);
}

py::object rank_parses(py::handle beam, py::handle i, py::handle entries) {
  // Sorts the caller's list in place, descending.
  call(get_attr(entries, kSort), {}, kReverse, {Py_True});
  py::object output = new_list();
  // The epsilon keeps the division defined when right + wrong is 0 (acc is then 0). Example: right
  // 3, wrong 1 gives 3 / 4.00000001, about 0.75.
  py::object epsilon = new_float(1e-8);
  Iter entry_it(entries);
  while (py::object entry = entry_it.next()) {
    auto [key, j] = unpack<2>(entry);
    auto [neg_wrong, right, prob, unk] = unpack<4>(key);
    // The key holds -wrong, so wrong is recovered by negating it back.
    py::object wrong = checked(PyNumber_Negative(neg_wrong.ptr()));
    py::object sum = checked(PyNumber_Add(right.ptr(), wrong.ptr()));
    py::object denominator = checked(PyNumber_Add(sum.ptr(), epsilon.ptr()));
    py::object stats = new_dict();
    setitem(stats, kAcc, checked(PyNumber_TrueDivide(right.ptr(), denominator.ptr())));
    setitem(stats, kRight, right);
    setitem(stats, kWrong, wrong);
    setitem(stats, kUnk, unk);
    setitem(stats, kProb, prob);
    setitem(stats, kRank, j);
    // format_parse runs once per entry, in ranked order.
    py::object parse = call_method(beam, kFormatParse, {i, j});
    append(output, tuple_of(stats, parse));
  }
  return output;
}

py::object first_within_limits(py::handle ranked, py::handle max_wrong, py::handle min_right) {
  Iter it(ranked);
  while (py::object pair = it.next()) {
    auto [stats, parse] = unpack<2>(pair);
    // Example: max_wrong 0 and min_right None return the first parse with no wrong items; both
    // None return the first parse.
    if ((max_wrong.is_none() || compare(getitem(stats, kWrong), max_wrong, Py_LE)) &&
        (min_right.is_none() || compare(getitem(stats, kRight), min_right, Py_GE)))
      return parse;
  }
  return py::none();
}

}  // namespace tessary::models
