// The host layer's object helpers: names, imports, unpacking, attribute and
// item access, comparison, text, calls and cleanup guards.
#include "core/host.hpp"

namespace tessary {

// Interns the text on first use and caches it in obj_, so later calls are a plain pointer read.
// The pointer returned is borrowed from the cache. If interning fails, obj_ stays null and the
// next call tries again.
PyObject* Name::get() const {
  if (!obj_) {
    obj_ = PyUnicode_InternFromString(text_);  // kept for the life of the process
    if (!obj_) throw_python_error();
  }
  return obj_;
}

// The reference moves out of value into obj_ without a count change, and release leaves value
// empty.
void Kept::set(py::object value) {
  // Set once per import; an object set before is never freed either.
  obj_ = value.release().ptr();
}

// ---------------------------------------------------------------------------
// Imports

py::object import_module(const char* name) { return checked(PyImport_ImportModule(name)); }

// Acts like "from module import name". A missing attribute becomes ImportError, so
// import_attr("os", "nope") raises "cannot import name 'nope' from 'os'". Any other error raised
// by the lookup passes through unchanged.
py::object import_attr(const char* module, const char* name) {
  py::object mod = import_module(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_python_error();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Names are imported and set one at a time, in order. A failure stops the loop, and the names set
// before it stay on target.
void import_into(py::handle target, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (PyObject_SetAttrString(target.ptr(), name, import_attr(module, name).ptr()) < 0) throw_python_error();
  }
}

// ---------------------------------------------------------------------------
// Unpacking

void unpack_into(py::handle value, py::object* out, Py_ssize_t n) {
  PyObject* v = value.ptr();
  // Exact tuples and lists are read in place without iterating. Subclasses take the iterator path
  // below, so an overridden __iter__ is honoured.
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size == n) {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = borrow(PySequence_Fast_GET_ITEM(v, i));
      return;
    }
    // With n = 3, a 2-item tuple gives "expected 3, got 2". A 4-item tuple gives only "(expected
    // 3)".
    if (size < n)
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
    else
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw_python_error();
  }
  // The host rewrites the error only for a value that has no way to be
  // iterated; an error raised by its own __iter__ passes through unchanged.
  if (!Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
    // %.200s caps the type name at 200 bytes in the message.
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
    throw_python_error();
  }
  Iter iter(value);
  for (Py_ssize_t got = 0; got < n; ++got) {
    out[got] = iter.next();
    // An empty result means the iterator ran out. got counts the values already taken, so an
    // iterator yielding 2 of 3 reports "got 2".
    if (!out[got]) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
      throw_python_error();
    }
  }
  // One extra pull detects surplus values, so an endless iterator costs one item, not a hang. By
  // this point out is already filled.
  if (iter.next()) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw_python_error();
  }
}

// ---------------------------------------------------------------------------
// Attributes, items and containers

py::object get_attr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }

// Builds a temporary name string on every call. The Name overload above uses the interned, cached
// one.
py::object get_attr(py::handle obj, const char* name) { return checked(PyObject_GetAttrString(obj.ptr(), name)); }

// Returns an empty object when the attribute is absent. Errors other than AttributeError are
// thrown.
py::object get_attr_or_null(py::handle obj, const Name& name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.get());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Fetches the value, so a property getter runs and its errors propagate.
bool has_attr(py::handle obj, const Name& name) { return static_cast<bool>(get_attr_or_null(obj, name)); }

void set_attr(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw_python_error();
}

py::object getitem(py::handle obj, py::handle key) {
  // An exact dict skips the __getitem__ lookup; only subclasses can define __missing__.
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return borrow(value);
    if (PyErr_Occurred()) throw_python_error();
    // The key is wrapped in a tuple so that a tuple key stays whole. Passing (1, 2) directly would
    // make KeyError's args (1, 2) rather than ((1, 2),).
    PyObject* tuple = PyTuple_Pack(1, key.ptr());  // KeyError(key), as dict.__getitem__ raises it
    if (!tuple) throw_python_error();
    PyErr_SetObject(PyExc_KeyError, tuple);
    Py_DECREF(tuple);
    throw_python_error();
  }
  return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// A null fallback means None. A non-dict object goes through its own get method, so one without
// get raises AttributeError.
py::object getitem_default(py::handle obj, py::handle key, py::handle fallback) {
  py::handle otherwise = fallback ? fallback : py::handle(Py_None);
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value) return borrow(value);
    if (PyErr_Occurred()) throw_python_error();
    return borrow(otherwise);
  }
  static const Name kGet("get");
  return call_method(obj, kGet, {key, otherwise});
}

void setitem(py::handle obj, py::handle key, py::handle value) {
  int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw_python_error();
}

py::object setdefault(py::handle obj, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(obj.ptr())) {
    // Returns the stored value if key is present, else inserts fallback and returns it.
    PyObject* value = PyDict_SetDefault(obj.ptr(), key.ptr(), fallback.ptr());  // borrowed
    if (!value) throw_python_error();
    return borrow(value);
  }
  static const Name kSetdefault("setdefault");
  return call_method(obj, kSetdefault, {key, fallback});
}

// Works like obj[key] += amount. The in-place add may change a list in place, but the result is
// still stored back, which immutable values such as int need. A missing key raises KeyError.
void add_to_item(py::handle obj, py::handle key, py::handle amount) {
  py::object value = getitem(obj, key);
  setitem(obj, key, checked(PyNumber_InPlaceAdd(value.ptr(), amount.ptr())));
}

void add_to_attr(py::handle obj, const Name& name, py::handle amount) {
  py::object value = get_attr(obj, name);
  set_attr(obj, name, checked(PyNumber_InPlaceAdd(value.ptr(), amount.ptr())));
}

// Only in-range, non-negative list indices take the fast path. For -1 or out-of-range indices
// PyObject_GetItem applies the usual rules: -1 gives the last item, and out of range raises
// IndexError.
py::object item(py::handle obj, Py_ssize_t i) {
  if (PyList_CheckExact(obj.ptr()) && i >= 0 && i < PyList_GET_SIZE(obj.ptr()))
    return borrow(PyList_GET_ITEM(obj.ptr(), i));
  py::object index = new_int(i);
  return checked(PyObject_GetItem(obj.ptr(), index.ptr()));
}

bool contains(py::handle obj, py::handle key) {
  // For a dict this tests keys; for other objects it uses the `in` protocol.
  int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), key.ptr()) : PySequence_Contains(obj.ptr(), key.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw_python_error();
  return n;
}

void append(py::handle list, py::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw_python_error();
    return;
  }
  static const Name kAppend("append");
  call_method(list, kAppend, {value});
}

py::object to_list(py::handle iterable) { return checked(PySequence_List(iterable.ptr())); }

// Either way the result is a plain dict: a shallow copy for an exact dict, and dict(obj) for
// anything else.
py::object dict_copy(py::handle obj) {
  if (PyDict_CheckExact(obj.ptr())) return checked(PyDict_Copy(obj.ptr()));
  return call(reinterpret_cast<PyObject*>(&PyDict_Type), {obj});
}

py::object list_of(py::handle item) {
  py::object list = checked(PyList_New(1));
  // PyList_SET_ITEM takes over the reference, hence the new reference to item.
  PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(item.ptr()));
  return list;
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

// Each constructor returns a new reference and throws if the host cannot allocate.
py::object new_int(long long value) { return checked(PyLong_FromLongLong(value)); }
py::object new_float(double value) { return checked(PyFloat_FromDouble(value)); }
py::object new_list() { return checked(PyList_New(0)); }
py::object new_dict() { return checked(PyDict_New()); }
py::object new_set() { return checked(PySet_New(nullptr)); }

void set_add(py::handle set, py::handle value) {
  if (PySet_Add(set.ptr(), value.ptr()) < 0) throw_python_error();
}

// Goes through __index__, so a float raises TypeError. An int outside Py_ssize_t raises
// OverflowError.
Py_ssize_t as_index(py::handle value) {
  py::object index = checked(PyNumber_Index(value.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  return n;
}

bool as_u64(py::handle value, std::uint64_t* out) {
  // bool and int subclasses return false here, as do ints that do not fit.
  if (!PyLong_CheckExact(value.ptr())) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  // All ones is also a valid result (2**64 - 1), so it signals failure only when an error is set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative or too large: the caller compares host objects instead
    return false;
  }
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Truth and comparison

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
  // Identity counts as equal for Py_EQ here, so a NaN equals itself.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw_python_error();
  return r == 1;
}

bool equals(py::handle a, py::handle b) {
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return a.ptr() == b.ptr() || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
  return compare(a, b, Py_EQ);
}

// ---------------------------------------------------------------------------
// Text

namespace {

std::string utf8(py::handle text) {
  Py_ssize_t size;
  // The host caches the UTF-8 form inside the str; lone surrogates cannot be encoded this way.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python_error();
  PyErr_Clear();  // lone surrogates: carried through as their surrogatepass bytes
  py::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

std::string format(py::handle value, const char* spec) {
  // An exact str with an empty spec is its own text. Otherwise this is format(value, spec):
  // format(3.14159, ".2f") gives "3.14".
  if (PyUnicode_CheckExact(value.ptr()) && !*spec) return utf8(value);
  py::object spec_obj = checked(PyUnicode_FromString(spec));
  return utf8(checked(PyObject_Format(value.ptr(), spec_obj.ptr())));
}

std::string str(py::handle value) { return utf8(checked(PyObject_Str(value.ptr()))); }
std::string repr(py::handle value) { return utf8(checked(PyObject_Repr(value.ptr()))); }

py::str to_str(const std::string& text) {
  // surrogatepass undoes what utf8 does, so a lone surrogate survives str to std::string and back.
  PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!obj) {
    // Bytes that are not UTF-8 at all (never made by the helpers above).
    PyErr_Clear();
    obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  }
  if (!obj) throw_python_error();
  return py::reinterpret_steal<py::str>(obj);
}

namespace {

// A character that a terminal acts on (moves the cursor, starts a sequence)
// instead of showing it: C0 but tab and line end, DEL, C1.
template <typename Char>
inline bool is_terminal_control(Char c) {
  // The second term uses wraparound in Char. For c = 0x85 it is 6 <= 0x20, which is true. In a
  // one-byte string 0x41 - 0x7f wraps to 194, which is false. It covers 0x7f through 0x9f.
  return ((c < 0x20) & (c != '\t') & (c != '\n')) | (static_cast<Char>(c - 0x7f) <= 0x9f - 0x7f);
}

// A surrogate, which a str holds only as a lone code point (two that would
// form a pair stay two) and UTF-8 cannot encode. Strings stored one byte a
// character have none.
template <typename Char>
inline bool is_surrogate(Char c) {
  // A one-byte string holds only code points up to 0xff, so no surrogate can occur.
  if constexpr (sizeof(Char) == 1)
    return false;
  else
    return (c & 0xf800) == 0xd800;
}

// A character printed as an escape. Tested in the string's own character
// width, bitwise rather than short-circuit, so that the block scan below
// compiles to vector compares.
template <typename Char>
inline bool is_escaped(Char c) {
  return is_terminal_control(c) | is_surrogate(c);
}

// The index of the first such character, or -1. Text is long and escapes
// are rare: a block of characters is tested at once.
template <typename Char>
Py_ssize_t first_escaped(const void* data, Py_ssize_t n) {
  constexpr Py_ssize_t kBlock = 64;
  const Char* chars = static_cast<const Char*>(data);
  Py_ssize_t i = 0;
  // Whole blocks are OR-ed with no early exit, and a hit leaves i at that block's start. With n =
  // 150 and an escape at 70, block 0 is clean, the loop breaks at i = 64, and the tail loop
  // returns 70. The tail also covers the last partial block.
  for (; i + kBlock <= n; i += kBlock) {
    unsigned any = 0;
    for (Py_ssize_t j = 0; j < kBlock; ++j) any |= is_escaped(chars[i + j]);
    if (any) break;
  }
  for (; i < n; ++i)
    if (is_escaped(chars[i])) return i;
  return -1;
}

}  // namespace

py::object visible_text(py::handle text) {
  PyObject* s = text.ptr();
  if (!PyUnicode_Check(s)) raise(PyExc_TypeError, std::string("expected str, got ") + Py_TYPE(s)->tp_name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t first = kind == PyUnicode_1BYTE_KIND   ? first_escaped<Py_UCS1>(data, n)
                           : kind == PyUnicode_2BYTE_KIND ? first_escaped<Py_UCS2>(data, n)
                                                          : first_escaped<Py_UCS4>(data, n);
  // Nothing to escape: the same object comes back, and nothing is allocated.
  if (first < 0) return borrow(text);

  // Rare: build the escaped text in code points; the host picks its storage.
  // A carriage return that ends a line ("\r\n", as files saved on Windows
  // have them) is a line end and kept: it cannot overwrite what was shown.
  static const char kHex[] = "0123456789abcdef";
  std::u32string out;
  out.reserve(static_cast<size_t>(n) + 16);
  bool escaped = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // Only a \r directly followed by \n counts; a lone \r or one at the end is escaped.
    const bool line_end = c == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n';
    // Characters before first are already known to be clean and are copied without testing.
    if (i < first || !is_escaped(c) || line_end) {
      out.push_back(c);
      continue;
    }
    escaped = true;
    if (c == '\r') {
      out += U"\\r";
    } else {
      // "\x1b" for a control, "\ud800" for a surrogate.
      const int digits = c > 0xff ? 4 : 2;
      out += digits == 4 ? U"\\u" : U"\\x";
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(static_cast<char32_t>(kHex[(c >> shift) & 0xf]));
    }
  }
  // This happens when the only hits were \r before \n, as in "a\r\n", where first is 1 but nothing
  // changes.
  if (!escaped) return borrow(text);
  return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// ---------------------------------------------------------------------------
// Calls

PyObject* KwNames::get() const {
  // The tuple is built once and cached. If an intern fails, t's destructor frees the partial tuple
  // and tuple_ stays null.
  if (!tuple_) {
    py::tuple t(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      PyObject* name = PyUnicode_InternFromString(names_[i]);
      if (!name) throw_python_error();
      PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), name);
    }
    tuple_ = t.release().ptr();
  }
  return tuple_;
}

namespace {

constexpr size_t kMaxArgs = 16;

// argv[0] stays free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
struct Argv {
  PyObject* items[kMaxArgs + 2];
  size_t n = 1;
  void add(py::handle h) {
    // Room for 16 arguments: the 17th add throws.
    if (n > kMaxArgs) throw std::logic_error("too many arguments in a call");
    items[n++] = h.ptr();
  }
  // Skips slot 0, which PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite, for example to
  // put a bound method's self in front without copying.
  PyObject* const* args() { return items + 1; }
};

py::object vectorcall(py::handle callable, Argv& argv, size_t nargs, PyObject* kwnames) {
  return checked(PyObject_Vectorcall(callable.ptr(), argv.args(), nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> args) {
  Argv argv;
  for (auto a : args) argv.add(a);
  return vectorcall(callable, argv, args.size(), nullptr);
}

py::object call(py::handle callable, std::initializer_list<py::handle> args, const KwNames& kwnames,
                std::initializer_list<py::handle> kwvalues) {
  // Keyword values follow the positionals in argv, and kwnames names them. nargs counts only the
  // positionals.
  if (kwnames.size() != kwvalues.size()) throw std::logic_error("keyword names and values differ in number");
  Argv argv;
  for (auto a : args) argv.add(a);
  for (auto v : kwvalues) argv.add(v);
  return vectorcall(callable, argv, args.size(), kwnames.get());
}

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args) {
  Argv argv;
  // The receiver goes first and the method is looked up on it, so the count is args plus one.
  argv.add(obj);
  for (auto a : args) argv.add(a);
  return checked(PyObject_VectorcallMethod(name.get(), argv.args(), (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args,
                       const KwNames& kwnames, std::initializer_list<py::handle> kwvalues) {
  if (kwnames.size() != kwvalues.size()) throw std::logic_error("keyword names and values differ in number");
  Argv argv;
  argv.add(obj);
  for (auto a : args) argv.add(a);
  for (auto v : kwvalues) argv.add(v);
  return checked(PyObject_VectorcallMethod(name.get(), argv.args(), (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames.get()));
}

py::object call_star(py::handle callable, py::handle iterable) {
  // Works like callable(*iterable): the iterable is turned into a tuple first.
  py::object args = checked(PySequence_Tuple(iterable.ptr()));
  return checked(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
}

// ---------------------------------------------------------------------------
// Cleanup

namespace {

// Name interns lazily, so these statics make no host call at static initialization.
const Name kClose("close"), kEnter("__enter__"), kExit("__exit__");

// Whether `exc` is `start` or on the chain of contexts behind it (setting
// it as a context of `start`'s would then make a cycle).
bool in_context_chain(PyObject* start, PyObject* exc) {
  for (PyObject* e = start; e; ) {
    if (e == exc) return true;
    // The context is still held by e, so the new reference can be dropped at once and the walk
    // continues on a borrowed pointer.
    PyObject* next = PyException_GetContext(e);  // new reference or null
    Py_XDECREF(next);  // still held by `e`
    e = next;
  }
  return false;
}

}  // namespace

// A destructor cannot throw: a failing close is reported as unraisable. ErrorStash keeps any error
// already pending across the call.
Closing::~Closing() {
  if (!obj_) return;
  ErrorStash stash;
  PyObject* r = PyObject_CallMethodNoArgs(obj_.ptr(), (method_ ? *method_ : kClose).get());
  if (r)
    Py_DECREF(r);
  else
    PyErr_WriteUnraisable(obj_.ptr());
}

// The current object is closed first. If that throws, obj_ has already been emptied by close and
// the new object is not installed.
void Closing::reset(py::object obj, const Name* method) {
  close();
  obj_ = std::move(obj);
  method_ = method;
}

void Closing::close() {
  if (!obj_) return;
  // Emptying obj_ before the call keeps the destructor from closing again after a failed close.
  py::object obj = obj_.take();
  call_method(obj, method_ ? *method_ : kClose);
}

// As the with statement does, __enter__ and __exit__ are looked up on the type, so instance
// attributes are ignored. __exit__ is fetched before entering, so a manager without one fails
// before __enter__ runs.
ContextScope::ContextScope(py::handle manager) : manager_(borrow(manager)) {
  py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  py::object enter = get_attr(type, kEnter);
  exit_ = get_attr(type, kExit);
  value_ = call(enter, {manager});
}

void ContextScope::exit() { call(exit_, {manager_, Py_None, Py_None, Py_None}); }

void ContextScope::exit_with_current_exception() {
  set_error_from_current_exception();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes value an instance, and attaching the traceback lets __exit__ see it on the
  // exception itself.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  py::object type_obj = py::reinterpret_steal<py::object>(type);
  py::object value_obj = py::reinterpret_steal<py::object>(value);
  py::object traceback_obj = py::reinterpret_steal<py::object>(traceback);
  py::handle tb = traceback_obj ? traceback_obj : py::handle(Py_None);
  PyObject* result = PyObject_CallFunctionObjArgs(exit_.ptr(), manager_.ptr(), type_obj.ptr(), value_obj.ptr(),
                                                  tb.ptr(), nullptr);
  if (!result) {
    // The error of __exit__ replaces the body's, which becomes its context
    // as if __exit__ had been called while the body's error was handled.
    PyObject *exit_type, *exit_value, *exit_tb;
    PyErr_Fetch(&exit_type, &exit_value, &exit_tb);
    PyErr_NormalizeException(&exit_type, &exit_value, &exit_tb);
    // A context that __exit__'s own error already carries is kept.
    py::object exit_context = py::reinterpret_steal<py::object>(PyException_GetContext(exit_value));
    // This check prevents a cycle. If __exit__ re-raises the body's exception, exit_value is
    // value_obj and no context is set.
    if (!exit_context && !in_context_chain(value_obj.ptr(), exit_value))
      PyException_SetContext(exit_value, value_obj.release().ptr());
    PyErr_Restore(exit_type, exit_value, exit_tb);
    throw_python_error();
  }
  // A true result from __exit__ suppresses the body's exception; the caller goes on as if the body
  // had finished.
  const bool suppressed = truthy(py::reinterpret_steal<py::object>(result));
  if (suppressed) return;
  // Not suppressed: the body's original error is raised again, with its traceback.
  PyErr_Restore(type_obj.release().ptr(), value_obj.release().ptr(), traceback_obj.release().ptr());
  throw_python_error();
}

}  // namespace tessary
