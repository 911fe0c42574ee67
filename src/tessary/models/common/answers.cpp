// Answers checked before a model keeps or trains on them.
#include "tessary/models/common/answers.hpp"

namespace tessary::models {
namespace {

const Name kText("text"), kAnswer("answer"), kIgnore("ignore"), kAccept("accept"), kReject("reject");

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// An offset as an integer, or a null object (with `why` set) when it is not
// one. Bools are refused: True is no character position an annotator meant.
py::object offset_value(py::handle value, const std::string& where, std::string* why) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    *why = where + " is a " + type_name(value) + ", not an integer";
    return py::object();
  }
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    PyErr_Clear();
    *why = where + " is a " + type_name(value) + ", not an integer";
    return py::object();
  }
  return py::reinterpret_steal<py::object>(index);
}

// The offset as a C++ number; `fits` false when it needs more than 64 bits.
long long offset_number(py::handle index, bool* fits) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  *fits = overflow == 0;
  return overflow < 0 ? -1 : n;
}

std::string offset_text(long long n, bool fits) { return fits ? std::to_string(n) : "a number beyond 64 bits"; }

std::string item_fault(py::handle item, const std::string& where, Py_ssize_t text_length, const AnswerShape& shape) {
  if (!PyDict_Check(item.ptr())) return where + " is a " + type_name(item) + ", not a dict";
  for (const auto& [start_key, end_key] : shape.offsets) {
    long long bounds[2];
    bool fits[2];
    const Name* keys[2] = {start_key, end_key};
    for (int k = 0; k < 2; ++k) {
      const std::string field = where + "['" + keys[k]->c_str() + "']";
      if (!contains(item, *keys[k])) return where + " has no '" + keys[k]->c_str() + "'";
      std::string why;
      py::object index = offset_value(getitem(item, *keys[k]), field, &why);
      if (!index) return why;
      bounds[k] = offset_number(index, &fits[k]);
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
    if (!PyUnicode_Check(label.ptr())) return field + " is a " + type_name(label) + ", not a str";
    if (!encodable_str(label)) return field + " holds a surrogate, which the pipeline cannot encode";
  }
  return {};
}

}  // namespace

bool encodable_str(py::handle value) {
  PyObject* s = value.ptr();
  if (!PyUnicode_Check(s)) return false;
  const int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND) return true;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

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

py::object trainable_answers(const Globals& g, py::handle examples, const AnswerShape& shape, AnswerCheck extra) {
  static_cast<void>(length(examples));  // TypeError for an iterable without a length
  py::object kept = new_list();
  Iter it(examples);
  while (py::object answer = it.next()) {
    // The merge's own test: it keeps what is != "ignore".
    if (!compare(getitem_default(answer, kAnswer), kIgnore, Py_NE)) {
      append(kept, answer);
      continue;
    }
    std::string why = answer_fault(answer, shape);
    if (why.empty() && extra) why = extra(answer);
    if (why.empty())
      append(kept, answer);
    else
      g.log("MODEL: Skipping answer that cannot be trained on: " + why, answer);
  }
  return kept;
}

Route route(py::handle item, bool answered) {
  py::object answer = getitem_default(item, kAnswer);
  if (compare(answer, kAccept, Py_EQ)) return Route::kCorrect;
  if (compare(answer, kReject, Py_EQ)) return Route::kIncorrect;
  return answered ? Route::kDrop : Route::kCorrect;
}

}  // namespace tessary::models
