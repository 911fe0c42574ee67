// Text-file loaders: JSONL, JSON, CSV and plain text, from a path or from an
// open text source.
#include "tessary/components/loaders/loaders.hpp"
#include "core/json.hpp"

#include <cstring>

namespace tessary::loaders {
namespace {

const Name kCsv("csv");
const Name kDictReader("DictReader");
const Name kFieldnames("fieldnames");
const Name kExists("exists");
const Name kResolve("resolve");
const Name kRead("read");
const Name kLower("lower");
const Name kStrip("strip");
const Name kR("r");
const Name kUtf8("utf8");
const Name kEmptyText("");  // the text of a row without one
const KwNames kEncodingKw{"encoding"};

const char* const kInvalidJsonHint =
    "This error pretty much always means that there's something wrong with this line of JSON and Python can't "
    "load it. Even if you think it's correct, something must confuse it. Try calling json.loads(line) on each "
    "line or use a JSON linter.";

// The host's printed form of a value's type, for a message.
std::string type_text(py::handle value) { return str(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))); }

// line.strip(): str lines are stripped here with the host's notion of
// whitespace; anything else (bytes from a binary file) by its own strip().
py::object strip_line(py::handle line) {
  PyObject* s = line.ptr();
  if (!PyUnicode_Check(s)) return call_method(line, kStrip);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t i = 0, j = n;
  while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
  while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
  if (i == 0 && j == n && PyUnicode_CheckExact(s)) return borrow(line);
  return checked(PyUnicode_Substring(s, i, j));
}

// Whether a stripped line is empty (false in the host's sense).
bool is_empty(py::handle text) {
  return PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) == 0 : !truthy(text);
}

// A text without the byte-order mark that editors and spreadsheet programs
// write at the start of a file, which the "utf8" codec keeps.
py::object without_bom(py::handle text) {
  PyObject* t = text.ptr();
  if (PyUnicode_Check(t) && PyUnicode_GET_LENGTH(t) > 0 && PyUnicode_READ_CHAR(t, 0) == 0xFEFF)
    return checked(PyUnicode_Substring(t, 1, PyUnicode_GET_LENGTH(t)));
  if (PyBytes_Check(t) && PyBytes_GET_SIZE(t) >= 3 && std::memcmp(PyBytes_AS_STRING(t), "\xEF\xBB\xBF", 3) == 0)
    return checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(t) + 3, PyBytes_GET_SIZE(t) - 3));
  return borrow(text);
}

// The text source of a loader: a path (str or Path) is checked and opened
// into `owned`; anything else is an open text source used as it is. Returns
// null when the path is missing and msg.fail returned.
py::object open_text_source(const Globals& g, py::handle f, Closing& owned) {
  py::object path_class = g.get(kPathClass);
  if (!PyUnicode_Check(f.ptr()) && !is_instance(f, path_class)) return borrow(f);
  py::object path = call(path_class, {f});
  if (!truthy(call_method(path, kExists))) {
    fail(g, "Can't find file " + str(f), to_str(str(call_method(path, kResolve))));
    return py::object();
  }
  py::object file = call(g.get(kOpen), {path, kR}, kEncodingKw, {kUtf8});
  owned.reset(file);
  return file;
}

// The task of one line of a JSONL file, or null for a blank line. A line
// that is no JSON object is reported through fail(), which ends the process;
// where it returns, `failed` is set and the stream ends.
py::object jsonl_task(const Globals& g, py::handle line, long long line_number, bool& failed) {
  py::object text = line_number == 1 ? strip_line(without_bom(line)) : strip_line(line);
  if (is_empty(text)) return {};  // a blank line, wherever it is
  PyObject* parsed = json_loads(text.ptr());
  if (!parsed) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python_error();
    PyErr_Clear();
    fail(g, "Failed to load task (invalid JSON on line " + std::to_string(line_number) + ")",
         to_str(kInvalidJsonHint));
    failed = true;
    return {};
  }
  py::object task = checked(parsed);
  if (!PyDict_Check(parsed)) {
    fail(g, "Invalid task: expected dict, got " + type_text(task), to_str(tessary::repr(task)));
    failed = true;
    return {};
  }
  return task;
}

Gen jsonl_gen(Globals g, py::object f) {
  Closing owned;
  FrameRef source(open_text_source(g, f, owned));  // a caller's file: seen by the collector (see Gen)
  if (!source) co_return;
  Iter lines(source);
  long long line_number = 0;
  bool failed = false;
  FrameRef line;
  while (lines.next(line)) {
    py::object task = jsonl_task(g, line, ++line_number, failed);
    if (failed) co_return;
    if (!task) continue;
    co_yield std::move(task);
  }
  owned.close();
}

Gen json_gen(Globals g, py::object f) {
  FrameRef value;
  {
    Closing owned;
    py::object source = open_text_source(g, f, owned);
    if (!source) co_return;
    py::object data = without_bom(call_method(source, kRead));
    owned.close();  // the whole text is read
    value = checked(json_loads(data.ptr()));
  }
  if (!PyList_Check(value.ptr())) {
    fail(g, "Invalid JSON file: expected list, got " + type_text(value));
    co_return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    py::handle task = PyList_GET_ITEM(value.ptr(), i);
    if (!PyDict_Check(task.ptr())) {
      fail(g, "Invalid task: expected dict, got type " + type_text(task), to_str(tessary::repr(task)));
      co_return;
    }
    co_yield task;
  }
}

// Spreadsheet programs write a byte-order mark before the header, which the
// "utf8" codec keeps as part of the first field name; drop it, so that a first
// column named text is found.
void drop_byte_order_mark(py::handle reader) {
  py::object names = get_attr(reader, kFieldnames);
  if (!PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) == 0) return;
  PyObject* first = PyList_GET_ITEM(names.ptr(), 0);
  if (!PyUnicode_Check(first) || PyUnicode_GET_LENGTH(first) == 0 || PyUnicode_READ_CHAR(first, 0) != 0xFEFF)
    return;
  py::object fixed = checked(PyList_GetSlice(names.ptr(), 0, PyList_GET_SIZE(names.ptr())));
  py::object name = checked(PyUnicode_Substring(first, 1, PyUnicode_GET_LENGTH(first)));
  if (PyList_SetItem(fixed.ptr(), 0, name.release().ptr()) < 0) throw_python_error();
  set_attr(reader, kFieldnames, fixed);
}

// The task of one row of a CSV file, or null for a row without text. Field
// names repeat on every row: `lowered` keeps each one's lower case.
py::object csv_task(py::handle row, py::handle lowered) {
  py::object fields = new_dict();
  py::object items = checked(PyMapping_Items(row.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) continue;  // the surplus values of a long row
    PyObject* lower = PyDict_GetItemWithError(lowered.ptr(), key);
    if (!lower) {
      if (PyErr_Occurred()) throw_python_error();
      py::object made = call_method(key, kLower);
      setitem(lowered, key, made);
      lower = made.ptr();
    }
    setitem(fields, lower, PyTuple_GET_ITEM(pair, 1));
  }
  PyObject* text = PyDict_GetItemWithError(fields.ptr(), kText.get());
  if (!text && PyErr_Occurred()) throw_python_error();
  if (!text) text = kEmptyText.get();
  if (PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) == 0) return {};
  py::object task = new_dict();
  setitem(task, kText, text);
  if (PyObject* label = PyDict_GetItemWithError(fields.ptr(), kLabel.get())) setitem(task, kLabel, label);
  if (PyObject* meta = PyDict_GetItemWithError(fields.ptr(), kMeta.get())) {
    py::object nested = new_dict();
    setitem(nested, kMeta, meta);
    setitem(task, kMeta, nested);
  }
  if (PyErr_Occurred()) throw_python_error();
  return task;
}

Gen csv_gen(Globals g, py::object f) {
  Closing owned;
  FrameRef source(open_text_source(g, f, owned));  // a caller's file: seen by the collector (see Gen)
  if (!source) co_return;
  FrameRef reader(call(get_attr(g.get(kCsv), kDictReader), {source}));
  drop_byte_order_mark(reader);
  FrameRef lowered(new_dict()), row;
  Iter rows(reader);
  while (rows.next(row)) {
    py::object task = csv_task(row, lowered);
    if (!task) continue;
    co_yield std::move(task);
  }
  owned.close();
}

// The task of one line of a text file, or null for a blank line.
py::object txt_task(py::handle line, bool first) {
  py::object text = first ? strip_line(without_bom(line)) : strip_line(line);
  if (is_empty(text)) return {};
  py::object task = new_dict();
  setitem(task, kText, text);
  return task;
}

Gen txt_gen(Globals g, py::object f) {
  Closing owned;
  FrameRef source(open_text_source(g, f, owned));  // a caller's file: seen by the collector (see Gen)
  if (!source) co_return;
  Iter lines(source);
  bool first = true;
  FrameRef line;
  while (lines.next(line)) {
    py::object task = txt_task(line, first);
    first = false;
    if (!task) continue;
    co_yield std::move(task);
  }
  owned.close();
}

template <Gen (*body)(Globals, py::object)>
py::object text_loader(Args& a, const char* name) {
  return make_generator(body(a.globals(), a.object(0)), name);
}

py::object JSONL(Args& a) { return text_loader<jsonl_gen>(a, "JSONL"); }
py::object JSON(Args& a) { return text_loader<json_gen>(a, "JSON"); }
py::object CSV(Args& a) { return text_loader<csv_gen>(a, "CSV"); }
py::object TXT(Args& a) { return text_loader<txt_gen>(a, "TXT"); }

}  // namespace

const Def kJSONLDef{"JSONL",
                    "JSONL(f: Union[str, Path, TextIO]) -> StreamType\n\n"
                    "Stream JSONL.\n\n"
                    "f (str / Path / file): The JSONL file to read in.\n"
                    "YIELDS (dict): The annotation tasks.",
                    JSONL, 1};

const Def kJSONDef{"JSON",
                   "JSON(f: Union[str, Path, TextIO]) -> StreamType\n\n"
                   "Stream JSON.\n\n"
                   "f (str / Path / file): The JSON file to read in.\n"
                   "YIELDS (dict): The annotation tasks.",
                   JSON, 1};

const Def kCSVDef{"CSV",
                  "CSV(f: Union[str, Path, TextIO]) -> StreamType\n\n"
                  "Read CSV and parse contents as dict, keyed by title row.\n\n"
                  "f (str / Path / file): The CSV file to read in.\n"
                  "YIELDS (dict): The annotation tasks.",
                  CSV, 1};

const Def kTXTDef{"TXT",
                  "TXT(f: Union[str, Path, TextIO]) -> StreamType\n\n"
                  "Read TXT line by line and yield text task.\n\n"
                  "f (str / Path / file): The text file to read in.\n"
                  "YIELDS (dict): The annotation tasks.",
                  TXT, 1};

}  // namespace tessary::loaders
