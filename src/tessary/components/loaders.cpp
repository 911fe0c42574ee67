// Loaders: a source named by a recipe (a file, a folder of media, a dataset,
// standard input or any iterable) becomes a lazy stream of task records.
//
// The module holds the resolution layer (`get_stream`, `get_loader` and the
// two wrapping steps), the text-file loaders, the media-folder loaders and the
// comment-dump loader, and registers the loaders by name when it is imported.
// Every loader is lazy: nothing is opened or read before the first pull, and a
// file a loader opened is closed when its stream ends or is dropped.
#include "core/core.hpp"
#include "core/json.hpp"

#include <string>

namespace tessary {
namespace {

// Module globals, read when they are used.
const Name kMsg("msg");
// Each name below refers to a module attribute bound in the module init, such as get_config from
// tessary.util or Path from pathlib. Rebinding that attribute changes what the loaders call.
const Name kGetConfig("get_config");
const Name kRegistry("registry");
const Name kSetHashes("set_hashes");
const Name kFileToB64("file_to_b64");
const Name kUnset("UNSET");
const Name kBinaryAttr("BINARY_ATTR");
const Name kConnect("connect");
const Name kFilterEmpty("filter_empty");
const Name kFilterDuplicates("filter_duplicates");
const Name kMountUserFiles("mount_user_files");
const Name kSys("sys");
const Name kPathClass("Path");
const Name kCsv("csv");
const Name kBz2("bz2");
const Name kOpen("open");
const Name kGetLoader("get_loader");
const Name kRehashStream("_rehash_stream");
const Name kAddAttrs("_add_attrs");

// Attributes and methods of host objects.
const Name kFail("fail");
// These are looked up on objects the host passes in: the registry tables, the database, paths,
// files, csv readers and Reddit instances.
const Name kLoaders("loaders");
const Name kApis("apis");
const Name kGet("get");
const Name kGetDataset("get_dataset");
const Name kStdin("stdin");
const Name kSuffix("suffix");
const Name kExists("exists");
const Name kResolve("resolve");
const Name kIsDir("is_dir");
const Name kIsFile("is_file");
const Name kIterdir("iterdir");
const Name kRead("read");
const Name kClose("close");
const Name kLower("lower");
const Name kStrip("strip");
const Name kIter("__iter__");
const Name kDictReader("DictReader");
const Name kFieldnames("fieldnames");
const Name kMeta("meta");
const Name kFiles("files");
const Name kIterFiles("iter_files");
const Name kIsValid("is_valid");
const Name kStripTags("strip_tags");
const Name kGetMeta("get_meta");

// Task keys.
const Name kText("text");
const Name kLabel("label");
const Name kFile("file");
const Name kPathKey("path");
const Name kAnswer("answer");
const Name kApiKeys("api_keys");
const Name kBody("body");

// Host functions the module calls directly, set once at import and kept for
// the life of the process.
struct Host {
  // Each pointer owns one reference, taken with release() in the module init; nothing here gives
  // it back.
  PyObject* quote = nullptr;       // urllib.parse.quote
  PyObject* listdir = nullptr;     // os.listdir
  // The keyword-name tuple for a vectorcall, so rehash_gen can pass overwrite=True without
  // building a dict for each task.
  PyObject* overwrite_kw = nullptr;  // ("overwrite",), for set_hashes
};
Host host;

// Passed as the second argument of msg.fail when a JSONL line fails to parse.
const char* const kInvalidJsonHint =
    "This error pretty much always means that there's something wrong with this line of JSON and Python can't "
    "load it. Even if you think it's correct, something must confuse it. Try calling json.loads(line) on each "
    "line or use a JSON linter.";

// ---------------------------------------------------------------------------
// Small helpers

py::object steal(PyObject* p) { return py::reinterpret_steal<py::object>(p); }



// obj.name(*args), without making a bound method.


bool equals(py::handle a, py::handle b) {
  // Compares with the host's == and turns the -1 error result into a C++ throw; 1 means equal.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw_python_error();
  return r == 1;
}

// PyObject_SetItem works on any mapping, such as the config returned by get_config. dict_set below
// is used for the dicts this module builds itself.
void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw_python_error();
}

void dict_set(py::handle dict, py::handle key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_python_error();
}


// The host's str() of a value, as text for a message.
std::string text_of(py::handle value) { return tessary::str(value); }

// The str() of the value's type object, e.g. "<class 'list'>" for a list, used in the "expected
// dict, got" messages.
std::string type_text(py::handle value) { return tessary::str(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))); }

// msg.fail(title[, text], exits=1): prints and ends the process. A patched
// printer may return; the callers then stop what they were doing.
void fail(const Globals& g, const std::string& title) {
  // The two overloads differ only in whether a second positional text is passed after the title.
  py::object one = checked(PyLong_FromLong(1));
  call_kw(get_attr(g.get(kMsg), kFail), {to_str(title)}, {{"exits", one}});
}

void fail(const Globals& g, const std::string& title, py::handle text) {
  py::object one = checked(PyLong_FromLong(1));
  call_kw(get_attr(g.get(kMsg), kFail), {to_str(title), text}, {{"exits", one}});
}

// line.strip(): str lines are stripped here with the host's notion of
// whitespace; anything else (bytes from a binary file) by its own strip().
py::object strip_line(py::handle line) {
  PyObject* s = line.ptr();
  if (!PyUnicode_Check(s)) return call_method(line, kStrip);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // i and j close in from both ends. Example: '  hi\n' has length 5; i stops at 2 and j at 4,
  // giving 'hi'.
  Py_ssize_t i = 0, j = n;
  while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
  while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j - 1))) --j;
  // An exact str with no surrounding whitespace is returned as the same object rather than copied.
  if (i == 0 && j == n && PyUnicode_CheckExact(s)) return borrow(line);
  return checked(PyUnicode_Substring(s, i, j));
}

// A file opened by a loader. It is closed when the stream ends (close(), whose
// errors reach the puller) or, when the stream fails or is dropped, by the
// destructor, which runs with the coroutine's other locals.
class OwnedFile {
 public:
  // Copying is deleted, so an owner cannot be duplicated along with the file it holds.
  OwnedFile() = default;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  // The destructor may run while an exception is leaving the coroutine. The pending error is
  // fetched before close() and restored after it, so the close neither hides nor replaces that
  // error; a close that fails is only reported as unraisable.
  ~OwnedFile() {
    if (!file_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(file_.ptr(), kClose.get());
    if (!r)
      PyErr_WriteUnraisable(file_.ptr());
    else
      Py_DECREF(r);
    PyErr_Restore(type, value, tb);
  }
  void own(py::object file) { file_ = std::move(file); }
  void close() {
    if (!file_) return;
    // The file is moved out before close() is called. If close() raises, the destructor does not
    // try again, and the error reaches the puller.
    py::object file = std::move(file_);
    file_ = py::object();
    call_method(file, kClose);
  }

 private:
  py::object file_;
};

// ---------------------------------------------------------------------------
// Stream resolution

bool in_registry(py::handle table, py::handle id) { return contains(table, id); }


// Resolution order: an API id wins over a loader id. A loader id that is not registered is
// replaced by the file's extension when a path is given. If both fail, msg.fail is called, and
// None is returned if it comes back.
py::object get_loader(Args& a) {
  py::object loader_id = borrow(a[0]);
  py::handle file_path = a[1];
  py::object registry = a.global(kRegistry);
  py::object apis = get_attr(registry, kApis);
  py::object loaders = get_attr(registry, kLoaders);
  if (in_registry(apis, loader_id)) {
    a.log("LOADER: Loading stream from API '" + text_of(loader_id) + "'");
    return call_method(apis, kGet, {loader_id});
  }
  // Example: loader_id None with file_path 'data/news.jsonl' gives suffix '.jsonl', sliced from
  // index 1 to 'jsonl'. A path without a suffix yields '', and that lookup fails.
  if (!in_registry(loaders, loader_id) && truthy(file_path)) {
    py::object suffix = get_attr(call(a.global(kPathClass), {file_path}), kSuffix);
    loader_id = checked(PySequence_GetSlice(suffix.ptr(), 1, PY_SSIZE_T_MAX));
    a.log("LOADER: Using file extension '" + text_of(loader_id) + "' to find loader", file_path);
  }
  if (in_registry(loaders, loader_id)) {
    a.log("LOADER: Loading stream from " + text_of(loader_id));
    return call_method(loaders, kGet, {loader_id});
  }
  fail(a.globals(), "No loader found for '" + text_of(loader_id) + "'");
  return py::none();
}

// The records of a dataset, optionally only those with one answer.
py::object dataset_stream(Args& a, py::handle source) {
  // Called only for str sources that start with 'dataset:'; index 8 is the length of that prefix.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(source.ptr());
  py::object name = checked(PyUnicode_Substring(source.ptr(), 8, n));  // after "dataset:"
  py::object answer = py::str("all");
  // Direction -1 searches from the end, so the last colon splits. 'dataset:news:accept' gives name
  // 'news' and answer 'accept'; 'dataset:a:b:c' gives name 'a:b' and answer 'c'. A result of -2
  // signals an error, -1 means no colon.
  const Py_ssize_t colon = PyUnicode_FindChar(name.ptr(), ':', 0, PyUnicode_GET_LENGTH(name.ptr()), -1);
  if (colon == -2) throw_python_error();
  if (colon >= 0) {
    answer = checked(PyUnicode_Substring(name.ptr(), colon + 1, PyUnicode_GET_LENGTH(name.ptr())));
    name = checked(PyUnicode_Substring(name.ptr(), 0, colon));
  }
  a.log("LOADER: Loading stream from dataset " + text_of(name) + " (answer: " + text_of(answer) + ")");
  // connect() is called with no arguments, and the database must contain the name. If msg.fail
  // returns, the null object tells get_stream to return None.
  py::object db = call(a.global(kConnect), {});
  if (!contains(db, name)) {
    fail(a.globals(), "Can't find dataset " + text_of(name) + " in database");
    return py::object();
  }
  py::object stream = call_method(db, kGetDataset, {name});
  // 'all', the default answer, returns the database's dataset object unfiltered. Any other answer
  // reads the whole dataset into a list holding only the records whose 'answer' equals it.
  if (equals(answer, py::str("all"))) return stream;
  py::object kept = checked(PyList_New(0));
  Iter it(stream);
  while (py::object eg = it.next()) {
    if (equals(getitem_default(eg, kAnswer), answer) && PyList_Append(kept.ptr(), eg.ptr()) < 0) throw_python_error();
  }
  return kept;
}

// Argument positions follow the get_stream signature registered in the module init.
py::object get_stream(Args& a) {
  py::object source = borrow(a[0]);
  py::handle api = a[1], loader = a[2], rehash = a[3], dedup = a[4], input_key = a[5], skip_invalid = a[6],
             is_binary = a[7];
  const Globals& g = a.globals();
  py::object stream;
  py::object loader_fn;
  // is_text is computed once, because a str also has __iter__ and must not be taken as an iterable
  // of tasks.
  const bool is_text = PyUnicode_Check(source.ptr());

  // The branches are tried in order: a non-str iterable, a 'dataset:' string, an API, standard
  // input, a file path, and last a bare loader id. The first three set stream directly; the others
  // choose loader_fn, which is applied after the chain.
  if (has_attr(source, kIter) && !is_text) {
    a.log("LOADER: Using supplied iterable source as stream", to_str(tessary::repr(source)));
    stream = source;
  } else if (is_text && PyUnicode_Tailmatch(source.ptr(), py::str("dataset:").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    stream = dataset_stream(a, source);
    if (!stream) return py::none();
  } else if (truthy(api) || (PyUnicode_Check(loader.ptr()) && in_registry(get_attr(a.global(kRegistry), kApis), loader))) {
    py::object api_loader = call(a.global(kGetLoader), {truthy(api) ? api : loader});
    py::object config = call(a.global(kGetConfig), {});
    if (!contains(config, kApiKeys)) set_item(config, kApiKeys, new_dict());
    py::object key = getitem_default(getitem(config, kApiKeys), api);
    stream = call_kw(api_loader, {}, {{"query", source}, {"key", key}});
    a.log("LOADER: Using API '" + text_of(api) + "' with query '" + text_of(source) + "'");
  } else if (source.is_none() || equals(source, py::str("-"))) {
    loader_fn = call(a.global(kGetLoader), {truthy(loader) ? loader : py::str("jsonl")});
    source = get_attr(a.global(kSys), kStdin);
    a.log("LOADER: Reading stream from sys.stdin");
  } else if (is_text || is_instance(source, a.global(kPathClass))) {
    loader_fn = call_kw(a.global(kGetLoader), {loader}, {{"file_path", source}});
  } else {
    loader_fn = call(a.global(kGetLoader), {loader});
  }
  // Only branches that left stream empty reach the call. The loader gets the source, which for
  // standard input is now sys.stdin.
  if (!stream) stream = call(loader_fn, {source});

  // The wrapping order matters. Rehashing first means filter_empty and filter_duplicates see the
  // new hashes, and dedup counts only tasks that passed the empty check. _add_attrs is always the
  // outermost step.
  if (truthy(rehash)) {
    a.log("LOADER: Rehashing stream");
    stream = call(a.global(kRehashStream), {stream});
  }
  // Compared by identity with the UNSET object. Any other value, None included, is used as the key
  // to filter on.
  if (input_key.ptr() != g.get(kUnset).ptr())
    stream = call_kw(a.global(kFilterEmpty), {stream}, {{"key", input_key}, {"skip", skip_invalid}});
  // Only by_input is set here; by_task keeps the default of filter_duplicates.
  if (truthy(dedup)) stream = call_kw(a.global(kFilterDuplicates), {stream}, {{"by_input", py::bool_(true)}});
  return call_kw(a.global(kAddAttrs), {stream}, {{"is_binary", is_binary}});
}

// set_hashes is fetched once, before the first task, and the stream yields whatever it returns.
Gen rehash_gen(Globals g, py::object stream) {
  py::object set_hashes = g.get(kSetHashes);
  Iter it(stream);
  while (py::object task = it.next()) {
    // argv holds the task and True. nargs 1 plus the ('overwrite',) names tuple make the call
    // set_hashes(task, overwrite=True).
    PyObject* argv[2] = {task.ptr(), Py_True};
    co_yield checked(PyObject_Vectorcall(set_hashes.ptr(), argv, 1, host.overwrite_kw));
  }
}

py::object rehash_stream(Args& a) {
  return make_generator(rehash_gen(a.globals(), borrow(a[0])), "_rehash_stream");
}

Gen add_attrs_gen(Globals g, py::object stream, py::object is_binary) {
  // With is_binary None, no key is set and each task passes untouched. Otherwise the flag is
  // written into the task object itself.
  const bool set_flag = !is_binary.is_none();
  py::object key = set_flag ? g.get(kBinaryAttr) : py::object();
  Iter it(stream);
  while (py::object task = it.next()) {
    if (set_flag) set_item(task, key, is_binary);
    co_yield task;
  }
}

py::object add_attrs(Args& a) {
  return make_generator(add_attrs_gen(a.globals(), borrow(a[0]), borrow(a[1])), "_add_attrs");
}

// ---------------------------------------------------------------------------
// Text-file loaders

// The text source of a loader: a path (str or Path) is checked and opened
// into `owned`; anything else is an open text source used as it is. Returns
// null when the path is missing and msg.fail returned.
py::object open_text_source(const Globals& g, py::handle f, OwnedFile& owned) {
  // Only a str or Path is opened here. Open files, StringIO objects or lists of lines are iterated
  // as given, and the loader does not close them.
  py::object path_class = g.get(kPathClass);
  if (!PyUnicode_Check(f.ptr()) && !is_instance(f, path_class)) return borrow(f);
  py::object path = call(path_class, {f});
  // For a missing path, the fail text is the resolved path. The null return makes the loader end
  // with no tasks if msg.fail comes back.
  if (!truthy(call_method(path, kExists))) {
    fail(g, "Can't find file " + text_of(f), to_str(text_of(call_method(path, kResolve))));
    return py::object();
  }
  // Opened in text mode as utf8 whatever the platform default is; owned closes it when the stream
  // ends or is dropped.
  py::object file = call_kw(g.get(kOpen), {path, py::str("r")}, {{"encoding", py::str("utf8")}});
  owned.own(file);
  return file;
}

Gen jsonl_gen(Globals g, py::object f) {
  OwnedFile owned;
  py::object source = open_text_source(g, f, owned);
  if (!source) co_return;
  Iter lines(source);
  // Every line read is counted, blank ones too, so the number in the message is the line's
  // position in the file.
  long long line_number = 0;
  while (py::object line = lines.next()) {
    ++line_number;
    py::object text = strip_line(line);
    // A blank line strips to '' and fails as invalid JSON like any other bad line.
    PyObject* parsed = json_loads(text.ptr());
    if (!parsed) {
      // Only ValueError, the family of JSON decoding errors, becomes a msg.fail message; any other
      // error propagates unchanged.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python_error();
      PyErr_Clear();
      fail(g, "Failed to load task (invalid JSON on line " + std::to_string(line_number) + ")",
           to_str(kInvalidJsonHint));
      co_return;
    }
    py::object task = steal(parsed);
    // Each line must hold an object. A line such as [1, 2] stops the stream with the value's type
    // and repr.
    if (!PyDict_Check(parsed)) {
      fail(g, "Invalid task: expected dict, got " + type_text(task), to_str(tessary::repr(task)));
      co_return;
    }
    co_yield task;
  }
  // Reached only after the last line; on an early exit, the OwnedFile destructor closes the file
  // instead.
  owned.close();
}

Gen json_gen(Globals g, py::object f) {
  OwnedFile owned;
  py::object source = open_text_source(g, f, owned);
  if (!source) co_return;
  // The whole text is read before parsing, so a JSON file is held in memory at once. A decoding
  // error here raises directly instead of going through msg.fail.
  py::object data = call_method(source, kRead);
  owned.close();  // the whole text is read
  py::object value = checked(json_loads(data.ptr()));
  if (!PyList_Check(value.ptr())) {
    fail(g, "Invalid JSON file: expected list, got " + type_text(value));
    co_return;
  }
  // Each element is checked only when it is reached, so the dicts before a bad element have
  // already been yielded.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    py::object task = borrow(PyList_GET_ITEM(value.ptr(), i));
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
  // Acts only when fieldnames is a non-empty list whose first name is a str starting with U+FEFF;
  // anything else is left alone.
  py::object names = get_attr(reader, kFieldnames);
  if (!PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) == 0) return;
  PyObject* first = PyList_GET_ITEM(names.ptr(), 0);
  if (!PyUnicode_Check(first) || PyUnicode_GET_LENGTH(first) == 0 || PyUnicode_READ_CHAR(first, 0) != 0xFEFF)
    return;
  // A copy of the list gets the fixed first name and is set back on the reader as its field names.
  py::object fixed = checked(PyList_GetSlice(names.ptr(), 0, PyList_GET_SIZE(names.ptr())));
  py::object name = checked(PyUnicode_Substring(first, 1, PyUnicode_GET_LENGTH(first)));
  if (PyList_SetItem(fixed.ptr(), 0, name.release().ptr()) < 0) throw_python_error();
  set_attr(reader, kFieldnames, fixed);
}

Gen csv_gen(Globals g, py::object f) {
  OwnedFile owned;
  py::object source = open_text_source(g, f, owned);
  if (!source) co_return;
  py::object reader = call(get_attr(g.get(kCsv), kDictReader), {source});
  drop_byte_order_mark(reader);
  // Field names repeat on every row: lower-case each one once.
  py::object lowered = new_dict();
  // The default text for a row without a text column, so such rows are skipped like rows whose
  // text is empty.
  py::object empty = checked(PyUnicode_FromStringAndSize("", 0));
  Iter rows(reader);
  while (py::object row = rows.next()) {
    py::object fields = new_dict();
    // The row's (key, value) pairs. Lower-cased names make 'Text', 'TEXT' and 'text' all map to
    // text, and a later column overwrites an earlier one with the same lowered name.
    py::object items = checked(PyMapping_Items(row.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) continue;  // the surplus values of a long row
      // On a cache miss with no error set, the name is lowered once and stored; later rows reuse
      // the stored str.
      PyObject* lower = PyDict_GetItemWithError(lowered.ptr(), key);
      if (!lower) {
        if (PyErr_Occurred()) throw_python_error();
        py::object made = call_method(key, kLower);
        dict_set(lowered, key, made);
        lower = made.ptr();
      }
      dict_set(fields, lower, PyTuple_GET_ITEM(pair, 1));
    }
    py::object text = getitem_default(fields, kText, empty);
    // Only an empty str is skipped. A value that is not a str, such as DictReader's filler for a
    // short row, is kept as the task's text.
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
    py::object task = new_dict();
    dict_set(task, kText, text);
    // label is copied only when the column exists. A meta column is nested as {'meta': value}
    // under the task's meta key.
    if (PyObject* label = PyDict_GetItemWithError(fields.ptr(), kLabel.get())) dict_set(task, kLabel, label);
    if (PyObject* meta = PyDict_GetItemWithError(fields.ptr(), kMeta.get())) {
      py::object nested = new_dict();
      dict_set(nested, kMeta, meta);
      dict_set(task, kMeta, nested);
    }
    // Both lookups above return null on a miss; this turns an error set by either of them into a
    // throw.
    if (PyErr_Occurred()) throw_python_error();
    co_yield task;
  }
  owned.close();
}

Gen txt_gen(Globals g, py::object f) {
  OwnedFile owned;
  py::object source = open_text_source(g, f, owned);
  if (!source) co_return;
  Iter lines(source);
  while (py::object line = lines.next()) {
    py::object text = strip_line(line);
    // Lines that strip to an empty string are dropped.
    if (!truthy(text)) continue;
    py::object task = new_dict();
    dict_set(task, kText, text);
    co_yield task;
  }
  owned.close();
}

// Instantiated once per text loader, so each coroutine body is fixed at compile time and the
// wrapper only supplies the name passed to make_generator.
template <Gen (*body)(Globals, py::object)>
py::object text_loader(Args& a, const char* name) {
  return make_generator(body(a.globals(), borrow(a[0])), name);
}

py::object JSONL(Args& a) { return text_loader<jsonl_gen>(a, "JSONL"); }
py::object JSON(Args& a) { return text_loader<json_gen>(a, "JSON"); }
py::object CSV(Args& a) { return text_loader<csv_gen>(a, "CSV"); }
py::object TXT(Args& a) { return text_loader<txt_gen>(a, "TXT"); }

// ---------------------------------------------------------------------------
// Media-folder loaders

struct MediaArgs {
  // f is the folder, input_key the task key for the file's URL or data URI, and file_ext the
  // allowed suffixes or None.
  py::object f, input_key, file_ext;
};

// The suffix of a file name as pathlib defines it: from the last dot on,
// unless that dot is the first or the last character.
Py_ssize_t suffix_start(PyObject* name) {
  // Example: 'photo.JPG' gives 5, and 'a.tar.gz' gives 5 because only '.gz' counts. '.profile' and
  // 'notes.' give the full length, meaning no suffix.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, n, -1);
  if (dot == -2) throw_python_error();
  return dot > 0 && dot < n - 1 ? dot : n;
}

// One stream over a folder for both readers: `served` puts each file's URL in
// its task, otherwise its content as a data URI.
Gen media_gen(Globals g, MediaArgs a, bool served) {
  // f becomes a Path; a path that is not an existing directory ends the stream through msg.fail.
  py::object dir = call(g.get(kPathClass), {a.f});
  if (!truthy(call_method(dir, kIsDir))) {
    fail(g, "Can't load from directory: " + text_of(a.f), to_str(text_of(call_method(dir, kResolve))));
    co_return;
  }
  py::object base_url;
  // Only the served form mounts the folder, and the value it returns is the base of every file
  // URL.
  if (served) base_url = call(g.get(kMountUserFiles), {dir});
  py::object file_to_b64 = served ? py::object() : g.get(kFileToB64);
  // Names are sorted so tasks come in the same order across runs. The sort is by code point, so
  // 'B.png' comes before 'a.png'.
  py::object names = call(host.listdir, {dir});
  if (PyList_Sort(names.ptr()) < 0) throw_python_error();
  const bool any_suffix = a.file_ext.is_none();
  // quote() gets an empty safe set, so even '/' is encoded. surrogateescape turns names that
  // listdir decoded with escapes back into their original bytes.
  py::object safe = checked(PyUnicode_FromStringAndSize("", 0));
  py::object escape = checked(PyUnicode_FromString("surrogateescape"));

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
    py::object name = borrow(PyList_GET_ITEM(names.ptr(), i));
    py::object entry = checked(PyNumber_TrueDivide(dir.ptr(), name.ptr()));
    // Sub-directories and other non-files are skipped first, then names that start with a dot.
    if (!truthy(call_method(entry, kIsFile))) continue;
    if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '.') continue;
    const Py_ssize_t dot = suffix_start(name.ptr());
    // The suffix is lowered before the membership test, so file_ext entries need the dot and lower
    // case, like '.jpg'; 'photo.JPG' then matches '.jpg'.
    if (!any_suffix) {
      py::object suffix = checked(PyUnicode_Substring(name.ptr(), dot, PyUnicode_GET_LENGTH(name.ptr())));
      if (!contains(a.file_ext, call_method(suffix, kLower))) continue;
    }
    py::object meta = new_dict();
    dict_set(meta, kFile, name);
    py::object task = new_dict();
    if (served) {
      // The file name is percent-encoded, so that names holding "#", "?",
      // "%" or spaces still address the file.
      py::object quoted = call_kw(host.quote, {name}, {{"safe", safe}, {"errors", escape}});
      // Example: base URL B and the name 'my pic.png' give 'B/my%20pic.png'.
      py::object url = checked(PyUnicode_Concat(base_url.ptr(), py::str("/").ptr()));
      dict_set(task, a.input_key, checked(PyUnicode_Concat(url.ptr(), quoted.ptr())));
    } else {
      // file_to_b64 receives the full path. The text is the name without its suffix, so
      // 'photo.jpg' gives 'photo'.
      dict_set(task, a.input_key, call(file_to_b64, {entry}));
      dict_set(task, kText, checked(PyUnicode_Substring(name.ptr(), 0, dot)));
    }
    // Both forms carry meta {'file': name} and path, which is the str of the full path.
    dict_set(task, kMeta, meta);
    dict_set(task, kPathKey, checked(PyObject_Str(entry.ptr())));
    co_yield task;
  }
}

// Fixed-key loaders: input_key comes from the caller in C++ (image, audio or video), and file_ext
// is the second argument.
py::object media(Args& a, const char* name, const char* input_key, bool served) {
  MediaArgs args{borrow(a[0]), py::str(input_key), borrow(a[1])};
  return make_generator(media_gen(a.globals(), std::move(args), served), name);
}

// General loaders: the caller supplies input_key as the second argument and file_ext as the third.
py::object reader(Args& a, const char* name, bool served) {
  MediaArgs args{borrow(a[0]), borrow(a[1]), borrow(a[2])};
  return make_generator(media_gen(a.globals(), std::move(args), served), name);
}

py::object Base64(Args& a) { return reader(a, "Base64", false); }
py::object Server(Args& a) { return reader(a, "Server", true); }
py::object Images(Args& a) { return media(a, "Images", "image", false); }
py::object Audio(Args& a) { return media(a, "Audio", "audio", false); }
py::object Video(Args& a) { return media(a, "Video", "video", false); }
py::object ImageServer(Args& a) { return media(a, "ImageServer", "image", true); }
py::object AudioServer(Args& a) { return media(a, "AudioServer", "audio", true); }
py::object VideoServer(Args& a) { return media(a, "VideoServer", "video", true); }

// ---------------------------------------------------------------------------
// Comment-dump loader

py::object reddit_init(Args& a) {
  // Stores meta_keys and the file list on the instance. A missing path raises OSError rather than
  // calling msg.fail.
  py::handle self = a[0], file_path = a[1], meta_keys = a[2];
  set_attr(self, kMeta, meta_keys);
  py::object path = call(a.global(kPathClass), {file_path});
  if (!truthy(call_method(path, kExists))) raise(PyExc_OSError, "Can't find file path: " + text_of(path));
  py::object files;
  // For a directory, every entry from iterdir is kept and sorted, with no check of suffix or type.
  // A single file becomes a one-item list.
  if (truthy(call_method(path, kIsDir))) {
    files = checked(PySequence_List(call_method(path, kIterdir).ptr()));
    if (PyList_Sort(files.ptr()) < 0) throw_python_error();
  } else {
    files = checked(PyList_New(0));
    if (PyList_Append(files.ptr(), path.ptr()) < 0) throw_python_error();
  }
  set_attr(self, kFiles, files);
  return py::none();
}

// self.files is read when iteration starts, so that is the list used even if the instance's list
// was replaced after __init__.
Gen iter_files_gen(py::object self) {
  py::object files = get_attr(self, kFiles);
  Iter it(files);
  while (py::object path = it.next()) co_yield path;
}

py::object reddit_iter_files(Args& a) { return make_generator(iter_files_gen(borrow(a[0])), "iter_files", "Reddit.iter_files"); }

// bytes.strip() of a dump line.
py::object strip_bytes(py::handle line) {
  // The six ASCII whitespace bytes are the ones bytes.strip() removes by default. A line that is
  // not bytes falls back to its own strip().
  PyObject* b = line.ptr();
  if (!PyBytes_Check(b)) return call_method(line, kStrip);
  const char* data = PyBytes_AS_STRING(b);
  Py_ssize_t i = 0, j = PyBytes_GET_SIZE(b);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < j && space(data[i])) ++i;
  while (j > i && space(data[j - 1])) --j;
  // A line with nothing to strip is returned as the same object.
  if (i == 0 && j == PyBytes_GET_SIZE(b)) return borrow(line);
  return checked(PyBytes_FromStringAndSize(data + i, j - i));
}

Gen reddit_iter_gen(Globals g, py::object self) {
  // iter_files, is_valid, strip_tags and get_meta are called through self, so a subclass that
  // overrides them changes which files are read and how comments become tasks.
  py::object paths_gen = call_method(self, kIterFiles);
  Iter paths(paths_gen);
  while (py::object path = paths.next()) {
    // Each dump gets a fresh owner. A file is closed when its lines run out, before the next one
    // opens, and by the destructor if the stream stops partway.
    OwnedFile owned;
    // bz2.open gets the path as a str and uses its default binary mode, so lines are bytes.
    py::object file = call(get_attr(g.get(kBz2), kOpen), {checked(PyObject_Str(path.ptr()))});
    owned.own(file);
    Iter lines(file);
    while (py::object line = lines.next()) {
      py::object data = strip_bytes(line);
      // Blank lines are skipped. Every other line must be valid JSON, and a parse error propagates
      // to the puller.
      if (!truthy(data)) continue;
      py::object comment = checked(json_loads(data.ptr()));
      if (!truthy(call_method(self, kIsValid, {comment}))) continue;
      // body is read with getitem, after is_valid has accepted the comment.
      py::object text = call_method(self, kStripTags, {getitem(comment, kBody)});
      py::object meta = call_method(self, kGetMeta, {comment});
      py::object task = new_dict();
      dict_set(task, kText, text);
      dict_set(task, kMeta, meta);
      co_yield task;
    }
    owned.close();
  }
}

py::object reddit_iter(Args& a) { return make_generator(reddit_iter_gen(a.globals(), borrow(a[0])), "__iter__", "Reddit.__iter__"); }

py::object reddit_get_meta(Args& a) {
  py::handle self = a[0], item = a[1];
  // Example: with meta_keys {'subreddit': 'section'}, a comment whose subreddit is 'news' gives
  // {'section': 'news'}, and one without a subreddit gives {'section': 'n/a'}.
  py::object result = new_dict();
  py::object missing = py::str("n/a");
  py::object items = checked(PyMapping_Items(get_attr(self, kMeta).ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    dict_set(result, PyTuple_GET_ITEM(pair, 1), getitem_default(item, PyTuple_GET_ITEM(pair, 0), missing));
  }
  return result;
}

// body != "[deleted]" and body != "[removed]", with the host's operators.
py::object reddit_is_valid(Args& a) {
  // A comment without body raises through getitem, and a None body is rejected.
  py::object body = getitem(a[1], kBody);
  if (body.is_none()) return py::bool_(false);
  py::object not_deleted = checked(PyObject_RichCompare(body.ptr(), py::str("[deleted]").ptr(), Py_NE));
  // Returns as soon as the '[deleted]' test is false; otherwise the '[removed]' test decides.
  if (!truthy(not_deleted)) return not_deleted;
  return checked(PyObject_RichCompare(body.ptr(), py::str("[removed]").ptr(), Py_NE));
}

// The cleaning of a comment body, done in one pass per step over its code
// points. It applies exactly the class patterns: `link_re` (a markdown link to
// an http(s) target becomes its text), then the two character references,
// then `pre_format_re` and `post_format_re` (one format character at either
// end, the end being the last character or the one before a final line feed),
// then whitespace runs (Unicode whitespace, as the host's `\s`) become one
// space, and the ends are stripped.
bool is_format_char(Py_UCS4 c) { return c == '`' || c == '*' || c == '~'; }

std::u32string replace_links(const std::u32string& s) {
  static const std::u32string kScheme = U"http";
  std::u32string out;
  out.reserve(s.size());
  const size_t n = s.size();
  // Both memos only move forward. A later '[' cannot be closed by a ']' or ')' that lies before
  // one already found, so each search covers a stretch of text once.
  size_t close_bracket = 0, close_paren = 0;  // memos of the next "]" and ")"
  // Once no ']' remains after some '[', or no ')' remains after some target, no later '[' can
  // complete a link, and the rest of the text is copied unchanged.
  bool no_bracket = false, no_paren = false;
  size_t i = 0;
  while (i < n) {
    if (s[i] != '[' || no_bracket || no_paren) {
      out.push_back(s[i++]);
      continue;
    }
    // "[" then one or more characters other than "]", then "]".
    if (close_bracket <= i) {
      close_bracket = s.find(U']', i + 1);
      if (close_bracket == std::u32string::npos) {
        no_bracket = true;
        // continue leaves i unchanged; the next pass sees no_bracket and copies this '[' as plain
        // text.
        continue;
      }
    }
    const size_t j = close_bracket;
    size_t p = j + 1;
    // The compare at p + 1 stays in range because p < n is checked first.
    bool ok = j > i + 1 && p < n && s[p] == '(' && s.compare(p + 1, kScheme.size(), kScheme) == 0;
    if (ok) {
      p += 1 + kScheme.size();
      if (p < n && s[p] == 's') ++p;
      // After 'http' comes an optional 's', then '://' must follow. The compare simply fails when
      // fewer than three characters remain.
      ok = s.compare(p, 3, U"://") == 0;
      p += 3;
    }
    if (ok) {
      // One or more characters other than ")", then ")".
      if (close_paren < p) {
        close_paren = s.find(U')', p);
        if (close_paren == std::u32string::npos) {
          no_paren = true;
          continue;
        }
      }
      // The target needs at least one character, so close_paren must lie beyond the end of '://'.
      ok = close_paren > p;
    }
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    // Keeps the text between the brackets and resumes just after the ')'.
    out.append(s, i + 1, j - i - 1);
    i = close_paren + 1;
  }
  return out;
}

// Scans left to right without overlap, replacing each match by one code point. i stays 0 only when
// nothing matched, and then s is left untouched.
void replace_all(std::u32string& s, const std::u32string& from, Py_UCS4 to) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    size_t k = s.find(from, i);
    if (k == std::u32string::npos) break;
    out.append(s, i, k - i);
    out.push_back(to);
    i = k + from.size();
  }
  if (i == 0) return;
  out.append(s, i, std::u32string::npos);
  s.swap(out);
}

// Copies the str into UTF-32 whatever its internal width, so the cleaning steps can index code
// points directly.
std::u32string to_u32(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::u32string s(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  return s;
}

py::object reddit_strip_tags(Args& a) {
  PyObject* text = a[1].ptr();
  if (!PyUnicode_Check(text))
    raise(PyExc_TypeError, std::string("expected string or bytes-like object, got '") + Py_TYPE(text)->tp_name + "'");
  // Order matters: links are replaced before character references, so '&gt;' inside link text is
  // still decoded. The format characters are trimmed after both steps.
  std::u32string s = replace_links(to_u32(text));
  replace_all(s, U"&gt;", '>');
  replace_all(s, U"&lt;", '<');
  // Example: '*bold*' loses both stars. '`x`\n' loses the leading backtick, then the one before
  // the final line feed, leaving 'x\n'; the whitespace pass then removes the line feed.
  if (!s.empty() && is_format_char(s[0])) s.erase(0, 1);
  if (!s.empty() && is_format_char(s.back()))
    s.pop_back();
  else if (s.size() >= 2 && s.back() == '\n' && is_format_char(s[s.size() - 2]))
    s.erase(s.size() - 2, 1);

  std::u32string out;
  out.reserve(s.size());
  // A whitespace run only sets a flag. One space is written before the next non-space character,
  // and only once something has been written, so leading and trailing runs vanish: '  a \n\t b  '
  // gives 'a b'.
  bool pending_space = false;
  for (Py_UCS4 c : s) {
    if (Py_UNICODE_ISSPACE(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// Registers `fn` in the loader table the way a decorator would, and binds the
// module name to what the registration returns.
void register_loader(py::module_& m, py::handle loaders, const char* id, py::object fn) {
  // Static names, built on first use and reused for every registration.
  static const Name kRegister("register");
  static const Name kName("__name__");
  py::object name = get_attr(fn, kName);
  // registry.loaders.register(id) returns a decorator. Its result on fn is what the module exposes
  // under fn's __name__, e.g. JSONL.
  py::object decorator = call_method(loaders, kRegister, {py::str(id)});
  if (PyObject_SetAttr(m.ptr(), name.ptr(), call(decorator, {fn}).ptr()) < 0) throw_python_error();
}

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(loaders, m) {
  using namespace tessary;
  init_core();
  // Each helper the loaders read as a module global is copied in from its home module; the loaders
  // look them up by name when they run.
  py::module_ util = py::module_::import("tessary.util");
  for (const char* name : {"log", "msg", "get_config", "registry", "set_hashes", "file_to_b64", "UNSET", "BINARY_ATTR"})
    m.attr(name) = util.attr(name);
  m.attr("connect") = py::module_::import("tessary.components.db").attr("connect");
  py::module_ filters = py::module_::import("tessary.components.filters");
  m.attr("filter_empty") = filters.attr("filter_empty");
  m.attr("filter_duplicates") = filters.attr("filter_duplicates");
  m.attr("mount_user_files") = py::module_::import("tessary.app").attr("mount_user_files");
  m.attr("StreamType") = py::module_::import("tessary.types").attr("StreamType");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  for (const char* name : {"sys", "csv", "bz2"}) m.attr(name) = py::module_::import(name);

  // release() hands over one reference each, so these three objects stay alive for as long as the
  // host pointers are used.
  host.quote = py::object(py::module_::import("urllib.parse").attr("quote")).release().ptr();
  host.listdir = py::object(py::module_::import("os").attr("listdir")).release().ptr();
  host.overwrite_kw = py::make_tuple(py::str("overwrite")).release().ptr();

  // Suffixes are lower case with the leading dot, the form that media_gen's lowered suffix test
  // compares against.
  m.attr("IMAGE_FILE_EXT") = py::make_tuple(".jpg", ".jpeg", ".png", ".gif", ".svg");
  m.attr("AUDIO_FILE_EXT") = py::make_tuple(".mp3", ".m4a", ".wav");
  m.attr("VIDEO_FILE_EXT") = py::make_tuple(".mpeg", ".mpg", ".mp4");
  // The registry's loader table, written to by register_loader and by the final Reddit
  // registration.
  py::object loaders = util.attr("registry").attr("loaders");
  py::object none = py::none();

  // input_key defaults to the UNSET object itself, so get_stream's identity test skips
  // filter_empty unless a key is given.
  def_function(m, {"get_stream",
                   "get_stream(source: Union[str, Path], api: Optional[str] = None, loader: Optional[str] = None, "
                   "rehash: bool = False, dedup: bool = False, input_key: Union[str, object] = UNSET, "
                   "skip_invalid: bool = True, is_binary: Optional[bool] = None) -> StreamType\n\n"
                   "Get a stream of annotation examples. Mostly used to process arguments\n"
                   "passed in via the command line.\n\n"
                   "source (str / Path / Iterable): The source: a file path, \"-\" or None for standard input,\n"
                   "    \"dataset:name\" or \"dataset:name:answer\", or an iterable of tasks.\n"
                   "api (str): DEPRECATED: Name of API loader, or None.\n"
                   "loader (str): Name of the loader, or None to guess it from the file extension.\n"
                   "rehash (bool): Compute new hashes for every task.\n"
                   "dedup (bool): Drop tasks whose input or task hash was seen before.\n"
                   "input_key (str): Drop tasks whose value under this key is missing or empty.\n"
                   "skip_invalid (bool): Drop such tasks (and log them) instead of raising ValueError.\n"
                   "is_binary (bool): Set the binary flag of every task to this value, unless None.\n"
                   "RETURNS (StreamType): The stream of annotation tasks.",
                   {"source",
                    {"api", none},
                    {"loader", none},
                    {"rehash", py::bool_(false)},
                    {"dedup", py::bool_(false)},
                    {"input_key", util.attr("UNSET")},
                    {"skip_invalid", py::bool_(true)},
                    {"is_binary", none}},
                   get_stream});
  // get_stream calls get_loader through the module global bound by this definition.
  def_function(m, {"get_loader",
                   "get_loader(loader_id: str, file_path: Optional[Union[str, Path]] = None) -> "
                   "Callable[[Union[str, Path]], StreamType]\n\n"
                   "Get the respective loader based on a loader or API ID and/or file path.\n"
                   "If no loader is set, it will be guessed based on the file extension.\n\n"
                   "loader_id (str): The loader or API ID.\n"
                   "file_path (str / Path): Optional file path whose extension names the loader.\n"
                   "RETURNS (callable): The loader.",
                   {"loader_id", {"file_path", none}},
                   get_loader});
  // Steps that get_stream wraps streams in; it finds them through module globals.
  def_function(m, {"_rehash_stream", "_rehash_stream(stream: StreamType) -> StreamType", {"stream"}, rehash_stream, 1});
  def_function(m, {"_add_attrs", "_add_attrs(stream: StreamType, is_binary: Optional[bool] = None) -> StreamType",
                   {"stream", {"is_binary", none}}, add_attrs});

  struct TextLoader {
    const char* id;
    const char* name;
    const char* doc;
    Impl impl;
  };
  const TextLoader text_loaders[] = {
      {"jsonl", "JSONL",
       "JSONL(f: Union[str, Path, TextIO]) -> StreamType\n\n"
       "Stream JSONL.\n\n"
       "f (str / Path / file): The JSONL file to read in.\n"
       "YIELDS (dict): The annotation tasks.",
       JSONL},
      {"json", "JSON",
       "JSON(f: Union[str, Path, TextIO]) -> StreamType\n\n"
       "Stream JSON.\n\n"
       "f (str / Path / file): The JSON file to read in.\n"
       "YIELDS (dict): The annotation tasks.",
       JSON},
      {"csv", "CSV",
       "CSV(f: Union[str, Path, TextIO]) -> StreamType\n\n"
       "Read CSV and parse contents as dict, keyed by title row.\n\n"
       "f (str / Path / file): The CSV file to read in.\n"
       "YIELDS (dict): The annotation tasks.",
       CSV},
      {"txt", "TXT",
       "TXT(f: Union[str, Path, TextIO]) -> StreamType\n\n"
       "Read TXT line by line and yield text task.\n\n"
       "f (str / Path / file): The text file to read in.\n"
       "YIELDS (dict): The annotation tasks.",
       TXT},
  };
  // Each text loader takes the single parameter f. The ids jsonl, json, csv and txt are the
  // suffixes get_loader derives from file names such as 'data.csv'.
  for (const auto& l : text_loaders)
    register_loader(m, loaders, l.id, make_function(m, {l.name, l.doc, {"f"}, l.impl, 1}));

  struct MediaLoader {
    const char* id;
    const char* name;
    const char* doc;
    const char* ext;
    Impl impl;
  };
  const MediaLoader media_loaders[] = {
      {"images", "Images",
       "Images(f: Union[str, Path], file_ext: Optional[Iterable[str]] = IMAGE_FILE_EXT) -> StreamType\n\n"
       "Stream in images from a directory.\n\n"
       "f (str / Path): The directory containing the images.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "IMAGE_FILE_EXT", Images},
      {"audio", "Audio",
       "Audio(f: Union[str, Path], file_ext: Optional[Iterable[str]] = AUDIO_FILE_EXT) -> StreamType\n\n"
       "Stream in audio from a directory.\n\n"
       "f (str / Path): The directory containing the audio files.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "AUDIO_FILE_EXT", Audio},
      {"video", "Video",
       "Video(f: Union[str, Path], file_ext: Optional[Iterable[str]] = VIDEO_FILE_EXT) -> StreamType\n\n"
       "Stream in videos from a directory.\n\n"
       "f (str / Path): The directory containing the videos.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "VIDEO_FILE_EXT", Video},
      {"image-server", "ImageServer",
       "ImageServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = IMAGE_FILE_EXT) -> StreamType\n\n"
       "Serve image files from a local directory.\n\n"
       "f (str / Path): The directory containing the images.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "IMAGE_FILE_EXT", ImageServer},
      {"audio-server", "AudioServer",
       "AudioServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = AUDIO_FILE_EXT) -> StreamType\n\n"
       "Serve audio files from a local directory.\n\n"
       "f (str / Path): The directory containing the audio files.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "AUDIO_FILE_EXT", AudioServer},
      {"video-server", "VideoServer",
       "VideoServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = VIDEO_FILE_EXT) -> StreamType\n\n"
       "Serve video files from a local directory.\n\n"
       "f (str / Path): The directory containing the videos.\n"
       "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
       "YIELDS (dict): The annotation tasks.",
       "VIDEO_FILE_EXT", VideoServer},
  };
  // The default of file_ext is the module's extension tuple named by ext, read once here when the
  // function is made.
  for (const auto& l : media_loaders)
    register_loader(m, loaders, l.id,
                    make_function(m, {l.name, l.doc, {"f", {"file_ext", m.attr(l.ext)}}, l.impl}));

  // General forms of the media loaders: input_key is required, and file_ext defaults to None,
  // which admits every file.
  def_function(m, {"Base64",
                   "Base64(f: Union[str, Path], input_key: str, file_ext: Optional[Iterable[str]] = None) -> "
                   "StreamType\n\n"
                   "Stream in files from a directory and convert them to base64.\n\n"
                   "f (str / Path): The directory containing the files.\n"
                   "input_key (str): The task key of the data URI, e.g. \"image\".\n"
                   "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                   "YIELDS (dict): The annotation tasks.",
                   {"f", "input_key", {"file_ext", none}},
                   Base64});
  def_function(m, {"Server",
                   "Server(f: Union[str, Path], input_key: str, file_ext: Optional[Iterable[str]] = None) -> "
                   "StreamType\n\n"
                   "Load files from a local directory and expose them as static files\n"
                   "through the web application's server, so they don't have to be sent back\n"
                   "and forth as base64, and browsers don't block media embedded from local paths.\n\n"
                   "f (str / Path): The directory containing the files.\n"
                   "input_key (str): The task key of the file's URL, e.g. \"image\".\n"
                   "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                   "YIELDS (dict): The annotation tasks.",
                   {"f", "input_key", {"file_ext", none}},
                   Server});

  py::object compile = py::module_::import("re").attr("compile");
  // Default meta_keys: a comment's subreddit is shown under the name section.
  py::dict default_meta;
  default_meta["subreddit"] = "section";
  // The class gets its methods from the functions above, each of which receives self as its first
  // argument.
  py::object reddit =
      ClassBuilder(m, "Reddit")
          .doc("Stream cleaned comments from Reddit.")
          .attr("pre_format_re", compile("^[`*~]"))
          .attr("post_format_re", compile("[`*~]$"))
          .attr("url_re", compile(R"(\[([^]]+)\]\(%%URL\))"))
          .attr("link_re", compile(R"(\[([^]]+)\]\(https?://[^\)]+\))"))
          .method({"__init__",
                   "Reddit.__init__(self, file_path: Union[str, Path], meta_keys: Dict[str, str] = "
                   "{'subreddit': 'section'}) -> None\n\n"
                   "Read one comment dump or every entry of a directory of dumps.\n\n"
                   "file_path (str / Path): A bz2-compressed dump, or a directory of dumps.\n"
                   "meta_keys (dict): Comment keys to copy into the task's meta, mapped to their display names.",
                   {"self", "file_path", {"meta_keys", default_meta}},
                   reddit_init})
          .method({"__iter__",
                   "Reddit.__iter__(self) -> StreamType\n\n"
                   "Stream a task for every valid comment of the dumps, in order.\n\n"
                   "YIELDS (dict): The annotation tasks.",
                   {"self"},
                   reddit_iter})
          .method({"get_meta",
                   "Reddit.get_meta(self, item: Dict[str, Any]) -> Dict[str, Any]\n\n"
                   "Get the display fields of a comment, \"n/a\" for the ones it lacks.\n\n"
                   "item (dict): The comment.\n"
                   "RETURNS (dict): The task's meta.",
                   {"self", "item"},
                   reddit_get_meta})
          .method({"iter_files",
                   "Reddit.iter_files(self) -> Iterator[Path]\n\n"
                   "Iterate over the paths of the dumps to read.\n\n"
                   "YIELDS (Path): The dump paths.",
                   {"self"},
                   reddit_iter_files})
          .method({"strip_tags",
                   "Reddit.strip_tags(self, text: str) -> str\n\n"
                   "Clean the markdown of a comment body into plain text.\n\n"
                   "text (str): The comment body.\n"
                   "RETURNS (str): The cleaned text.",
                   {"self", "text"},
                   reddit_strip_tags})
          .method({"is_valid",
                   "Reddit.is_valid(self, comment: Dict[str, Any]) -> bool\n\n"
                   "Check whether a comment has a body that wasn't deleted or removed.\n\n"
                   "comment (dict): The comment.\n"
                   "RETURNS (bool): Whether the comment becomes a task.",
                   {"self", "comment"},
                   reddit_is_valid})
          .finish();
  // Registered with func= rather than as a decorator, so the registry's reddit entry is the class.
  // Calling it builds a Reddit, which streams tasks when iterated.
  call_kw(get_attr(loaders, Name("register")), {py::str("reddit")}, {{"func", reddit}});
}
