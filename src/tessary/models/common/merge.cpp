// The merge of answered tasks by text.
#include "tessary/models/common/merge.hpp"

namespace tessary::models {
namespace {

const Name kAnswer("answer"), kText("text"), kIgnore("ignore"), kSetHashes("set_hashes"), kExtend("extend");
const KwNames kOverwrite({"overwrite"});

}  // namespace

py::object merge_by_text(const Globals& g, py::handle examples, const MergeKey& key) {
  // The length is taken before the first log line, so an iterable without one raises TypeError
  // before anything is logged.
  const Py_ssize_t n = length(examples);
  g.log(std::string("MODEL: Merging ") + key.what + " of " + std::to_string(n) + " examples");
  py::object kept = new_list();
  {
    Iter it(examples);
    while (py::object eg = it.next())
      if (compare(getitem_default(eg, kAnswer), kIgnore, Py_NE)) append(kept, deep_copy(eg));
  }
  g.log("MODEL: Using " + std::to_string(length(kept)) + " examples (without 'ignore')");

  Iter copies(kept);
  while (py::object eg = copies.next()) {
    setdefault(eg, key.items, new_list());
    if (contains(eg, kAnswer)) {
      py::object answer = getitem(eg, kAnswer);
      Iter items(getitem(eg, key.items));
      while (py::object item = items.next()) setdefault(item, kAnswer, answer);
    }
  }

  // The copies by text, the texts in the order first met.
  py::object by_input = new_dict();
  Iter grouping(kept);
  while (py::object eg = grouping.next()) append(setdefault(by_input, getitem(eg, kText), new_list()), eg);

  py::object output = new_list();
  py::object set_hashes = g.get(kSetHashes);
  Iter groups(by_input);
  while (py::object text = groups.next()) {
    py::object group = getitem(by_input, text);
    py::object others = new_list();
    const Py_ssize_t size = length(group);
    // The count starts at 1: the first copy's items stay in its own list, and only the other
    // copies' items are gathered.
    for (Py_ssize_t k = 1; k < size; ++k) {
      Iter it(getitem(item(group, k), key.items));
      while (py::object other = it.next()) append(others, other);
    }
    // The shallow copy shares the first copy's item list, so the extend grows that list, which
    // belongs to the copy, not the caller.
    py::object merged = dict_copy(item(group, 0));
    call_method(setdefault(merged, key.items, new_list()), kExtend, {others});
    // overwrite=True makes set_hashes recompute the hashes of the merged record.
    append(output, call(set_hashes, {merged}, kOverwrite, {Py_True}));
  }
  return output;
}

}  // namespace tessary::models
