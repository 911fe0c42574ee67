// Answers checked before a model keeps or trains on them.
#include "tessary/models/common/answers.hpp"

namespace tessary::models {
namespace {

const Name kText("text"), kAnswer("answer"), kIgnore("ignore"), kAccept("accept"), kReject("reject");

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Why item[key] is no integer field, or an empty string (and the value read).
std::string integer_fault(py::handle item, const Name& key, const std::string& where, long long* out, bool* fits) {
  // An empty result means item[key] is an integer, and out and fits are filled by integer_field;
  // otherwise the text names the place, such as spans[0] has no 'start'.
  if (!contains(item, key)) return where + " has no '" + key.c_str() + "'";
  py::object value = getitem(item, key);
  if (integer_field(value, out, fits)) return {};
  return where + "['" + key.c_str() + "'] is a " + type_name(value) + ", not an integer";
}

// A value that overflowed is described in words rather than by the number read in its place.
std::string offset_text(long long n, bool fits) { return fits ? std::to_string(n) : "a number beyond 64 bits"; }

// The first fault wins, checked in order: the item must be a dict, then every start/end pair of
// shape.offsets, then every label key. For a text of length 5 with start 2 and end 7, it reports
// offsets 2 to 7 not in order within 0 to 5; start equal to end passes.
std::string item_fault(py::handle item, const std::string& where, Py_ssize_t text_length, const AnswerShape& shape) {
  if (!PyDict_Check(item.ptr())) return where + " is a " + type_name(item) + ", not a dict";
  for (const auto& [start_key, end_key] : shape.offsets) {
    long long bounds[2];
    bool fits[2];
    const Name* keys[2] = {start_key, end_key};
    for (int k = 0; k < 2; ++k) {
      std::string why = integer_fault(item, *keys[k], where, &bounds[k], &fits[k]);
      if (!why.empty()) return why;
    }
    const long long size = static_cast<long long>(text_length);
    const bool within = fits[0] && fits[1] && 0 <= bounds[0] && bounds[0] <= bounds[1] && bounds[1] <= size;
    if (!within)
      return where + " offsets " + offset_text(bounds[0], fits[0]) + " to " + offset_text(bounds[1], fits[1]) +
             " are not in order within the text (0 to " + std::to_string(size) + ")";
  }
  for (const Name* key : shape.labels) {
    const std::string field = where + "['" + key->c_str() + "']";
    if (!contains(item, *key)) return where + " has no '" + key->c_str() + "'";
    py::object label = getitem(item, *key);
    // shape.subclass_labels decides whether str subclasses count as labels; otherwise only exact
    // str passes.
    const bool str = shape.subclass_labels ? PyUnicode_Check(label.ptr()) : PyUnicode_CheckExact(label.ptr());
    if (!str) return field + " is a " + type_name(label) + ", not a str";
    if (!encodable_str(label)) return field + " holds a surrogate, which the pipeline cannot encode";
  }
  return {};
}

}  // namespace

bool integer_field(py::handle value, long long* out, bool* fits) {
  // Bools are refused even though they are ints. A TypeError from __index__ also means no integer,
  // but any other error propagates.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return false;
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    PyErr_Clear();
    return false;
  }
  py::object owned = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  // -1 is also a real value, so only a pending error marks a failure.
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  *fits = overflow == 0;
  *out = overflow < 0 ? -1 : n;
  return true;
}

// The index must lie in [0, n_tokens): with 4 tokens, an index of 4 is reported as 4, but the text
// has 4 tokens.
std::string token_index_fault(py::handle item, const Name& key, const std::string& where, Py_ssize_t n_tokens) {
  long long i;
  bool fits;
  std::string why = integer_fault(item, key, where, &i, &fits);
  if (!why.empty() || (fits && 0 <= i && i < static_cast<long long>(n_tokens))) return why;
  return where + "['" + key.c_str() + "'] is " + offset_text(i, fits) + ", but the text has " +
         std::to_string(n_tokens) + " tokens";
}

bool encodable_str(py::handle value) {
  PyObject* s = value.ptr();
  if (!PyUnicode_Check(s)) return false;
  const int kind = PyUnicode_KIND(s);
  // A one-byte string cannot hold a surrogate code point (U+D800 to U+DFFF), so its scan is
  // skipped.
  if (kind == PyUnicode_1BYTE_KIND) return true;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

// An exact str is returned as it is; a subclass is copied into a new plain str with the same
// characters. The value must already be a str.
py::object exact_str(py::handle value) {
  PyObject* s = value.ptr();
  if (PyUnicode_CheckExact(s)) return borrow(s);
  return checked(PyUnicode_FromKindAndData(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s)));
}

// The text is checked first: present, an exact str, and free of surrogates. A missing items key
// passes, but a present one must be a list whose entries are checked as name[i].
std::string answer_fault(py::handle answer, const AnswerShape& shape) {
  if (!contains(answer, kText)) return "no 'text'";
  py::object text = getitem(answer, kText);
  if (!PyUnicode_CheckExact(text.ptr())) return "'text' is a " + type_name(text) + ", not a str";
  if (!encodable_str(text)) return "'text' holds a surrogate, which the pipeline cannot encode";

  const std::string name = shape.items.c_str();
  if (!contains(answer, shape.items)) return {};  // the merge gives it an empty list
  py::object items = getitem(answer, shape.items);
  if (!PyList_Check(items.ptr())) return "'" + name + "' is a " + type_name(items) + ", not a list";
  const Py_ssize_t text_length = PyUnicode_GET_LENGTH(text.ptr());
  // By index, the length read each time: a key's __eq__ may run host code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    std::string why = item_fault(item(items, i), name + "[" + std::to_string(i) + "]", text_length, shape);
    if (!why.empty()) return why;
  }
  return {};
}

py::object trainable_answers(const Globals& g, py::handle examples, const AnswerShape& shape,
                             const AnswerCheck& extra) {
  // The length is taken only for this check, and its value is thrown away.
  static_cast<void>(length(examples));  // TypeError for an iterable without a length
  py::object kept = new_list();
  py::object mapping;
  Iter it(examples);
  while (py::object answer = it.next()) {
    std::string why;
    if (!PyDict_Check(answer.ptr())) {
      // Mapping is imported on the first answer that is not a dict and then reused for the rest.
      if (!mapping) mapping = import_attr("collections.abc", "Mapping");
      if (!is_instance(answer, mapping)) why = "the answer is a " + type_name(answer) + ", not a dict";
    }
    // The merge's own test: it keeps what is != "ignore".
    if (why.empty() && !compare(getitem_default(answer, kAnswer), kIgnore, Py_NE)) {
      append(kept, answer);
      continue;
    }
    if (why.empty()) why = answer_fault(answer, shape);
    // The caller's extra check runs only on answers that passed the shape checks. Any answer with
    // a reason is logged with that reason and left out of the result.
    if (why.empty() && extra) why = extra(answer);
    if (why.empty())
      append(kept, answer);
    else
      g.log("MODEL: Skipping answer that cannot be trained on: " + why, answer);
  }
  return kept;
}

// accept routes to kCorrect and reject to kIncorrect. Any other answer is dropped when answered is
// set and counted as correct when it is not.
Route route(py::handle item, bool answered) {
  py::object answer = getitem_default(item, kAnswer);
  if (compare(answer, kAccept, Py_EQ)) return Route::kCorrect;
  if (compare(answer, kReject, Py_EQ)) return Route::kIncorrect;
  return answered ? Route::kDrop : Route::kCorrect;
}

}  // namespace tessary::models
