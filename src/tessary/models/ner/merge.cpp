// merge_spans: one training record per text from the answered tasks of a
// batch, each span dict carrying the answer of the task it came from. Works on
// deep copies: the caller's records are never changed.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {
namespace {

const KwNames kOverwrite({"overwrite"});

py::object merge_spans(Args& a) {
  py::handle examples = a[0];
  const Py_ssize_t n = length(examples);
  a.log("MODEL: Merging entity spans of " + std::to_string(n) + " examples");
  py::object ignore = py::str("ignore");
  py::object kept = new_list();
  {
    Iter it(examples);
    while (py::object eg = it.next())
      if (compare(getitem_default(eg, kAnswer), ignore, Py_NE)) append(kept, deep_copy(eg));
  }
  a.log("MODEL: Using " + std::to_string(length(kept)) + " examples (without 'ignore')");

  Iter copies(kept);
  while (py::object eg = copies.next()) {
    setdefault(eg, kSpans, new_list());
    if (contains(eg, kAnswer)) {
      py::object answer = getitem(eg, kAnswer);
      Iter spans(getitem(eg, kSpans));
      while (py::object span = spans.next()) setdefault(span, kAnswer, answer);
    }
  }

  // Tasks by text, the texts in the order first met.
  py::object by_input = new_dict();
  Iter grouping(kept);
  while (py::object eg = grouping.next()) append(setdefault(by_input, getitem(eg, kText), new_list()), eg);

  py::object output = new_list();
  py::object set_hashes = a.global(kSetHashes);
  Iter groups(by_input);
  while (py::object text = groups.next()) {
    py::object group = getitem(by_input, text);
    py::object spans = new_list();
    const Py_ssize_t size = length(group);
    for (Py_ssize_t k = 1; k < size; ++k) {
      Iter it(getitem(item(group, k), kSpans));
      while (py::object span = it.next()) append(spans, span);
    }
    py::object merged = dict_copy(item(group, 0));
    py::object merged_spans = setdefault(merged, kSpans, new_list());
    static const Name kExtend("extend");
    call_method(merged_spans, kExtend, {spans});
    append(output, call(set_hashes, {merged}, kOverwrite, {Py_True}));
  }
  return output;
}

}  // namespace

void add_merge_spans(py::module_& m) {
  def_fn(m, {"merge_spans", "merge_spans(examples: Iterable[TaskType]) -> List[TaskType]", {"examples"}, merge_spans,
             1});
}

}  // namespace tessary::ner
