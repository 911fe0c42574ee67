// Texts quoted in messages. A refusal or a log line names what it refuses,
// and a text from a user's file may be megabytes long: a message quotes at
// most about kQuoteLimit characters of it, its start and its end.
#pragma once

#include "core/core.hpp"

#include <string>

namespace tessary::models {

inline constexpr Py_ssize_t kQuoteLimit = 200;

// str(value) for a message: whole when it has at most kQuoteLimit
// characters; else its first and last characters with
// "[... N more characters ...]" between them.
inline std::string shorten(py::handle value) {
  py::object text = PyUnicode_Check(value.ptr()) ? borrow(value) : checked(PyObject_Str(value.ptr()));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  // Substrings are exact strs: a subclass's own methods never run here.
  if (n <= kQuoteLimit) return format(checked(PyUnicode_Substring(text.ptr(), 0, n)));
  constexpr Py_ssize_t kHead = kQuoteLimit * 3 / 4, kTail = kQuoteLimit - kHead;
  py::object head = checked(PyUnicode_Substring(text.ptr(), 0, kHead));
  py::object tail = checked(PyUnicode_Substring(text.ptr(), n - kTail, n));
  return format(head) + "[... " + std::to_string(n - kHead - kTail) + " more characters ...]" + format(tail);
}

// repr(value) for a message, shortened likewise.
inline std::string short_repr(py::handle value) { return shorten(checked(PyObject_Repr(value.ptr()))); }

}  // namespace tessary::models
