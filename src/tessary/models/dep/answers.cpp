// Answers: merged by text, turned into arc triples or per-token gold arrays,
// and one parse scored against them.
#include "tessary/models/dep/dep.hpp"

#include <algorithm>

namespace tessary::dep {
namespace {

// ---------------------------------------------------------------------------
// merge_arcs

py::object merge_arcs(Args& a) { return models::merge_by_text(a.globals(), a[0], {kArcs, "arc annotations"}); }

// ---------------------------------------------------------------------------
// _arc_dicts_to_tuples / _arc_dicts_to_arrays

py::object arc_triple(py::handle arc) {
  py::object head = getitem(arc, kHead), child = getitem(arc, kChild), label = getitem(arc, kLabel);
  return tuple_of(head, child, label);
}

// An arc skipped for its answer is not read further.
py::object arc_dicts_to_tuples(Args& a) {
  return models::route_items(a[0], truthy(a[1]), models::MakeValue::kWhenKept, arc_triple);
}

// list[child] = value, refusing a negative position as one past the end is
// refused: the host would count it from the end and write another token's
// entry.
void set_at_child(py::handle list, py::handle child, py::handle value) {
  if (PyIndex_Check(child.ptr())) {
    const Py_ssize_t i = PyNumber_AsSsize_t(child.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw_python_error();
    if (i < 0) raise(PyExc_IndexError, "list assignment index out of range");
  }
  if (PyObject_SetItem(list.ptr(), child.ptr(), value.ptr()) < 0) throw_python_error();
}

py::object arc_dicts_to_arrays(Args& a) {
  py::handle arc_dicts = a[0], nr_token = a[1], answered = a[2];
  const Py_ssize_t n = std::max<Py_ssize_t>(as_index(nr_token), 0);
  py::object missing = a.global(kMissingValue);
  py::object heads = checked(PyList_New(n)), deps = checked(PyList_New(n));
  for (Py_ssize_t t = 0; t < n; ++t) {
    PyList_SET_ITEM(heads.ptr(), t, new_int(t).release().ptr());
    PyList_SET_ITEM(deps.ptr(), t, Py_NewRef(missing.ptr()));
  }
  models::for_each(arc_dicts, [&](py::handle arc) {
    // Answers give only their accepted arcs; a parse gives every arc.
    if (models::route(arc, true) != models::Route::kCorrect && truthy(answered)) return;
    py::object head = getitem(arc, kHead);
    set_at_child(heads, getitem(arc, kChild), head);
    py::object label = getitem(arc, kLabel);
    set_at_child(deps, getitem(arc, kChild), label);
  });
  for (py::handle array : {py::handle(heads), py::handle(deps)}) {
    py::object size = new_int(static_cast<long long>(length(array)));
    check_assert(compare(size, nr_token, Py_EQ));
  }
  return tuple_of(heads, deps);
}

// ---------------------------------------------------------------------------
// _score_deps

py::object score_deps(Args& a) {
  py::handle guesses = a[0], gold_annots = a[1], incorrect_annots = a[2];
  double right = 0.0, wrong = 0.0, unk = 0.0;
  Iter it(guesses);
  while (py::object guess = it.next()) {
    auto [head, child, label] = unpack<3>(guess);
    py::object triple = tuple_of(head, child, label);
    if (contains(gold_annots, triple))
      right += 1.0;
    else if (contains(incorrect_annots, triple))
      wrong += 1.0;
    else
      unk += 1.0;
  }
  // Accepted arcs the parse lacks count against it.
  Iter gold_it(gold_annots);
  while (py::object gold = gold_it.next())
    if (!contains(guesses, gold)) wrong += 1.0;
  return tuple_of(new_float(right), new_float(wrong), new_float(unk));
}

}  // namespace

const Def kMergeArcsDef{"merge_arcs", "merge_arcs(examples: Iterable[TaskType]) -> List[TaskType]", merge_arcs};

const Def kArcDictsToTuplesDef{
    "_arc_dicts_to_tuples",
    "_arc_dicts_to_tuples(arc_dicts: Iterable[Dict[str, Any]], answered: bool = False) "
    "-> Tuple[List[Tuple[int, int, str]], List[Tuple[int, int, str]]]",
    arc_dicts_to_tuples};

const Def kArcDictsToArraysDef{
    "_arc_dicts_to_arrays",
    "_arc_dicts_to_arrays(arc_dicts: Iterable[Dict[str, Any]], nr_token: int, answered: bool = False) "
    "-> Tuple[List[int], List[str]]",
    arc_dicts_to_arrays};

const Def kScoreDepsDef{
    "_score_deps",
    "_score_deps(guesses: List[Tuple[int, int, str]], gold_annots: List[Tuple[int, int, str]], "
    "incorrect_annots: List[Tuple[int, int, str]]) -> Tuple[int, int, int]",
    score_deps};

}  // namespace tessary::dep
