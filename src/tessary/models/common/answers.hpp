// Answers checked before a model keeps or trains on them: one answer that no
// pipeline can train on (reversed or missing offsets, a label that is not a
// str, a text the tokenizer refuses) is left out of the update, with a log
// line, instead of failing that update and every later one that replays it.
// And the one rule by which answered items become gold.
#pragma once

#include "core/core.hpp"
#include "tessary/models/common/beam.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::models {

// What a model reads of each answer when it trains.
struct AnswerShape {
  const Name& items;  // the answer's item list: "spans", "arcs"
  // Pairs of item fields holding character offsets into the text, end
  // exclusive: integers (operator.index, bools refused) with
  // 0 <= start <= end <= len(text).
  std::vector<std::pair<const Name*, const Name*>> offsets;
  // Item fields holding a label: an exact str (a subclass may compare or
  // hash as no str does; but see subclass_labels) that the pipeline's string
  // store takes (no lone surrogates).
  std::vector<const Name*> labels;
  // Whether a label may also be of a str subclass (NumPy's str_, which a
  // NumPy array or a pandas column gives): the model then trains on its exact
  // value (exact_str), never on the subclass object.
  bool subclass_labels = false;
};

// Whether `value` is a str the pipeline can store: it encodes every text and
// label as UTF-8, which has no form for a lone surrogate.
bool encodable_str(py::handle value);

// A str as an exact str: the same object when it is one, else a new str of
// its characters, copied from its data without calling any of its methods.
py::object exact_str(py::handle value);

// Why `answer` (a mapping) cannot be trained on, or an empty string when it
// can: its "text" must be there and be an exact str without lone surrogates;
// its item list, where it has one, a list of dicts; each item must hold the
// shape's fields with the values described above. Every item is checked,
// whatever its own answer: the models read each item's fields before they
// look at the answer. Reading the answer's keys may raise the errors of a
// mapping that is not a dict.
std::string answer_fault(py::handle answer, const AnswerShape& shape);

// The value of an integer field of an answer (an offset, a token index):
// operator.index of `value`, bools refused (True is no position an annotator
// meant). False when the value is no such integer; else `*out` is its value
// and `*fits` false when it needs more than 64 bits (`*out` then -1 for a
// negative one).
bool integer_field(py::handle value, long long* out, bool* fits);

// Why item[key] is no index of a token of a text of `n_tokens` tokens, or an
// empty string when it is one: it must be there and be an integer
// (operator.index, bools refused) with 0 <= index < n_tokens. `where` names
// the item in the message.
std::string token_index_fault(py::handle item, const Name& key, const std::string& where, Py_ssize_t n_tokens);

// A model's own check of an answer on top of the shape's (the tokens it reads,
// say), run once the shape's check found nothing: why the answer cannot be
// trained on, or an empty string.
using AnswerCheck = std::function<std::string(py::handle answer)>;

// The answers of `examples` that a model can train on, as a new list in their
// order, for the model's merge:
//   1. len(examples) first, so an iterable without a length raises TypeError
//      before anything is logged, as the merge would;
//   2. an answer that is neither a dict nor another mapping is left out
//      with a log line (step 4);
//   3. an answer whose get("answer") is "ignore" is kept unchecked (the
//      merge drops it);
//   4. every other answer is kept when answer_fault (and `extra`, when
//      given) finds nothing; else it is left out and logged as
//      "MODEL: Skipping answer that cannot be trained on: <why>", with the
//      answer as the line's details.
// The answers themselves are neither copied nor changed.
py::object trainable_answers(const Globals& g, py::handle examples, const AnswerShape& shape,
                             const AnswerCheck& extra = {});

// ---------------------------------------------------------------------------
// Answers as gold

// Where an answered item (a span or arc dict) goes when items become gold: its
// get("answer") "accept" to the correct ones, "reject" to the incorrect ones;
// any other answer, or none, to the correct ones when the items are an
// analysis taken as it stands (`answered` false), and nowhere when they are
// answers (`answered` true).
enum class Route { kCorrect, kIncorrect, kDrop };
Route route(py::handle item, bool answered);

// When route_items makes an item's value: before the item's answer is read
// (every item then needs what the value reads, also one that is dropped), or
// only for an item that goes to one of the lists.
enum class MakeValue { kFirst, kWhenKept };

// (correct, incorrect): value_of(item) of each item of `items`, in order, on
// the list that its route gives it. A null value leaves the item out.
template <class ValueOf>
py::object route_items(py::handle items, bool answered, MakeValue when, ValueOf&& value_of) {
  py::object correct = new_list(), incorrect = new_list();
  for_each(items, [&](py::handle item) {
    py::object value;
    if (when == MakeValue::kFirst && !(value = value_of(item))) return;
    const Route r = route(item, answered);
    if (r == Route::kDrop) return;
    if (when == MakeValue::kWhenKept && !(value = value_of(item))) return;
    append(r == Route::kCorrect ? correct : incorrect, value);
  });
  return tuple_of(correct, incorrect);
}

}  // namespace tessary::models
