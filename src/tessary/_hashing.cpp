// Fast task hashing behind tessary.util.set_hashes.
//
// A value is hashed through its canonical bytes (a type tag, then the payload;
// dict items sorted by the text of their keys) with 64-bit FNV-1a, finished by
// the splitmix64 mixer and folded into +-(2**53 - 1), the integers a browser's
// JSON numbers hold exactly. util.py holds the same algorithm in Python as the
// reference; the two must agree bit for bit.
#include "core/core.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tessary {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;
constexpr uint64_t kTaskBasis = kOffsetBasis ^ 0x5bd1e995ULL;
constexpr int64_t kHashMax = (int64_t{1} << 53) - 1;

class Hasher {
 public:
  explicit Hasher(uint64_t basis) : h_(basis) {}

  void bytes(const char* data, size_t n) {
    uint64_t h = h_;
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(data[i]);
      h *= kPrime;
    }
    h_ = h;
  }
  void byte(char c) { bytes(&c, 1); }
  void text(const std::string& s) { bytes(s.data(), s.size()); }

  void unicode(PyObject* s) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    py::object encoded;
    if (!data) {
      // Lone surrogates (which JSON can carry) are hashed as their surrogatepass bytes.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
      PyErr_Clear();
      encoded = checked(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
      data = PyBytes_AS_STRING(encoded.ptr());
      size = PyBytes_GET_SIZE(encoded.ptr());
    }
    char head[32];
    head[0] = 's';
    char* end = std::to_chars(head + 1, head + sizeof head - 1, size).ptr;
    *end++ = ':';
    bytes(head, static_cast<size_t>(end - head));
    bytes(data, static_cast<size_t>(size));
  }

  void value(PyObject* v) {
    if (v == Py_None) return byte('n');
    if (v == Py_True) return byte('t');
    if (v == Py_False) return byte('f');
    if (PyUnicode_Check(v)) return unicode(v);
    if (PyLong_Check(v)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (x == -1 && PyErr_Occurred()) throw_python_error();
      if (overflow) {
        byte('i');
        text(str(v));
        return byte(';');
      }
      char buf[32];
      buf[0] = 'i';
      char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, x).ptr;
      *end++ = ';';
      return bytes(buf, static_cast<size_t>(end - buf));
    }
    if (PyFloat_Check(v)) {
      char* r = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!r) throw_python_error();
      byte('d');
      bytes(r, strlen(r));
      PyMem_Free(r);
      return byte(';');
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
      RecursionGuard guard(" while hashing a task");
      py::object seq = borrow(v);  // keep it alive while we walk it
      byte('l');
      // An item's str() may run host code that changes the list: hold each item.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
        py::object item = borrow(PySequence_Fast_GET_ITEM(v, i));
        value(item.ptr());
      }
      return byte(']');
    }
    if (PyDict_Check(v)) {
      RecursionGuard guard(" while hashing a task");
      return dict(v);
    }
    py::object text_form = checked(PyObject_Str(v));
    return unicode(text_form.ptr());
  }

  void dict(PyObject* d) {
    struct Item {
      std::string_view key;  // UTF-8 of key_text, alive as long as key_text
      py::object key_text;
      py::object value;
    };
    std::vector<Item> items;
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &val)) {
      py::object key_text = PyUnicode_Check(k) ? borrow(k) : checked(PyObject_Str(k));
      Py_ssize_t size;
      const char* data = PyUnicode_AsUTF8AndSize(key_text.ptr(), &size);
      py::object encoded;
      if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
        PyErr_Clear();
        encoded = checked(PyUnicode_AsEncodedString(key_text.ptr(), "utf-8", "surrogatepass"));
        // Keep the bytes alive with the item: store them as its key text's owner.
        data = PyBytes_AS_STRING(encoded.ptr());
        size = PyBytes_GET_SIZE(encoded.ptr());
        keep_.push_back(encoded);
      }
      items.push_back({std::string_view(data, static_cast<size_t>(size)), key_text,
                       borrow(val)});
    }
    // UTF-8 byte order is code point order, the order of sorted() on str.
    // (Keys are compared as UTF-8; a key with lone surrogates sorts by its
    // surrogatepass bytes, which keeps that order too.)
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    byte('m');
    for (const auto& item : items) {
      unicode(item.key_text.ptr());
      value(item.value.ptr());
    }
    byte('}');
  }

  // Within [-kHashMax, kHashMax].
  int64_t digest() const {
    uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    return static_cast<int64_t>(z % static_cast<uint64_t>(2 * kHashMax + 1)) - kHashMax;
  }

 private:
  uint64_t h_;
  std::vector<py::object> keep_;  // encodings that sort keys point into
};

// The keys a task keeps its two hashes under, read from tessary._constants
// when the module is imported and kept for the life of the process.
struct Config {
  Kept input_attr, task_attr;
};
Config config;

// Hashes the keys of `task` named in `keys` that the task holds, in order.
void hash_keys(Hasher& h, py::handle task, py::handle keys) {
  py::object seq = checked(PySequence_Fast(keys.ptr(), "set_hashes() expects a sequence of keys"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    py::object key = borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    PyObject* value = PyDict_GetItemWithError(task.ptr(), key.ptr());
    if (!value) {
      if (PyErr_Occurred()) throw_python_error();
      continue;
    }
    py::object hold = borrow(value);
    h.value(key.ptr());
    h.value(value);
  }
}

py::object set_hashes(Args& a) {
  py::handle task = a[0];
  const bool overwrite = truthy(a[1]);
  const Config& c = config;
  if (!PyDict_Check(task.ptr()))
    raise(PyExc_TypeError, "set_hashes() expects a task dict, not " + std::string(Py_TYPE(task.ptr())->tp_name));
  py::handle input_keys = a[2], task_keys = a[3];

  PyObject* input_hash = PyDict_GetItemWithError(task.ptr(), c.input_attr.ptr());
  if (!input_hash && PyErr_Occurred()) throw_python_error();
  py::object input_value;
  if (overwrite || !input_hash) {
    Hasher h(kOffsetBasis);
    hash_keys(h, task, input_keys);
    input_value = checked(PyLong_FromLongLong(h.digest()));
    if (PyDict_SetItem(task.ptr(), c.input_attr.ptr(), input_value.ptr()) < 0) throw_python_error();
  } else {
    input_value = borrow(input_hash);
  }

  PyObject* task_hash = PyDict_GetItemWithError(task.ptr(), c.task_attr.ptr());
  if (!task_hash && PyErr_Occurred()) throw_python_error();
  if (overwrite || !task_hash) {
    Hasher h(kTaskBasis);
    h.value(input_value.ptr());
    hash_keys(h, task, task_keys);
    int64_t digest = h.digest();
    py::object value = checked(PyLong_FromLongLong(digest));
    const bool same = equals(value, input_value);
    // A task hash never equals its input hash: one step towards zero keeps it in range.
    if (same) value = checked(PyLong_FromLongLong(digest > 0 ? digest - 1 : digest + 1));
    if (PyDict_SetItem(task.ptr(), c.task_attr.ptr(), value.ptr()) < 0) throw_python_error();
  }
  return borrow(task);
}

const Def kSetHashesDef{
    "set_hashes",
    "set_hashes(task: TaskType, overwrite: bool = False, input_keys: Iterable[str] = INPUT_KEYS, "
    "task_keys: Iterable[str] = TASK_KEYS) -> TaskType\n\n"
    "Add the input hash (INPUT_HASH_ATTR) and the task hash (TASK_HASH_ATTR) to the task in place\n"
    "and return it. Hashes already present are kept unless overwrite is true. This is the compiled\n"
    "form of tessary.util._py_set_hashes, whose documentation gives the algorithm; both give the\n"
    "same values.",
    set_hashes};

py::object hash_value(Args& a) {
  py::handle value = a[0], task_basis = a[1];
  Hasher h(truthy(task_basis) ? kTaskBasis : kOffsetBasis);
  h.value(value.ptr());
  return new_int(h.digest());
}

const Def kHashValueDef{"hash_value",
                        "hash_value(value: Any, task_basis: bool = False) -> int\n\n"
                        "The hash of one value's canonical bytes.",
                        hash_value};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(_hashing, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "Fast task hashing behind tessary.util.set_hashes: set_hashes adds a task's input hash and task hash, "
      "hash_value hashes one value. A hash is made from the value's canonical bytes, so it is the same in every"
      " process and lies within +-(2**53 - 1), exact as a JSON number in a browser; tessary.util holds the same"
      " algorithm in Python, and the two agree bit for bit.";
  // Not from tessary.util, which imports this module.
  import_into(m, "tessary._constants", {"INPUT_HASH_ATTR", "TASK_HASH_ATTR", "INPUT_KEYS", "TASK_KEYS"});
  import_into(m, "tessary.types", {"TaskType"});
  config.input_attr.set(borrow(m.attr("INPUT_HASH_ATTR")));
  config.task_attr.set(borrow(m.attr("TASK_HASH_ATTR")));
  def_function(m, kSetHashesDef);
  def_function(m, kHashValueDef);
}
