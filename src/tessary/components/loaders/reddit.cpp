// The comment-dump loader: bz2-compressed dumps of comments, one JSON object a
// line, become plain-text tasks with the comment's markdown cleaned away.
#include "tessary/components/loaders/loaders.hpp"
#include "core/json.hpp"

#include <string>

namespace tessary::loaders {
namespace {

const Name kBz2("bz2");
const Name kExists("exists");
const Name kIsDir("is_dir");
const Name kIterdir("iterdir");
const Name kStrip("strip");
const Name kFiles("files");
const Name kIterFiles("iter_files");
const Name kIsValid("is_valid");
const Name kStripTags("strip_tags");
const Name kGetMeta("get_meta");
const Name kBody("body");
const Name kNotAvailable("n/a");
const Name kDeleted("[deleted]");
const Name kRemoved("[removed]");

py::object reddit_init(Args& a) {
  // a[0] is self, a[1] the path and a[2] the mapping of meta keys. meta is stored before the path
  // check, so it is set on self even when the check raises.
  py::handle self = a[0], file_path = a[1], meta_keys = a[2];
  set_attr(self, kMeta, meta_keys);
  py::object path = call(a.global(kPathClass), {file_path});
  // A missing path raises OSError here, whereas the text loaders report a missing file through
  // fail().
  if (!truthy(call_method(path, kExists))) raise(PyExc_OSError, "Can't find file path: " + str(path));
  py::object files;
  // A directory contributes every entry of iterdir, sorted so that dumps are read in name order.
  // No entry is filtered by suffix or kind.
  if (truthy(call_method(path, kIsDir))) {
    files = to_list(call_method(path, kIterdir));
    if (PyList_Sort(files.ptr()) < 0) throw_python_error();
  } else {
    // A single file becomes a one-item list, so iter_files and __iter__ treat both cases alike.
    files = list_of(path);
  }
  set_attr(self, kFiles, files);
  return py::none();
}

Gen iter_files_gen(py::object self) {
  Iter it(get_attr(self, kFiles));
  FrameRef path;
  while (it.next(path)) co_yield path;
}

py::object reddit_iter_files(Args& a) {
  return make_generator(iter_files_gen(a.object(0)), "iter_files", "Reddit.iter_files");
}

// bytes.strip() of a dump line.
py::object strip_bytes(py::handle line) {
  PyObject* b = line.ptr();
  // Lines that aren't bytes fall back to their own strip(). Dump lines from bz2.open are bytes, so
  // they take the loop below.
  if (!PyBytes_Check(b)) return call_method(line, kStrip);
  const char* data = PyBytes_AS_STRING(b);
  Py_ssize_t i = 0, j = PyBytes_GET_SIZE(b);
  // These are the six ASCII whitespace bytes, the same set bytes.strip() removes when given no
  // argument.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < j && space(data[i])) ++i;
  while (j > i && space(data[j - 1])) --j;
  // When there is nothing to strip, the same object is returned without a copy. For example, b'
  // x\n' gives i=2 and j=3, and a new b'x'.
  if (i == 0 && j == PyBytes_GET_SIZE(b)) return borrow(line);
  return checked(PyBytes_FromStringAndSize(data + i, j - i));
}

// The task of one line of a dump, or null for a blank line or a comment
// that is not valid.
py::object comment_task(py::handle self, py::handle line) {
  py::object data = strip_bytes(line);
  // A blank line strips to empty bytes, which is false, and gives no task.
  if (!truthy(data)) return {};
  // A line that isn't JSON is not skipped: the parse error propagates out of the iteration.
  py::object comment = checked(json_loads(data.ptr()));
  // These are called as methods on self, so a subclass's is_valid, strip_tags or get_meta is the
  // one used.
  if (!truthy(call_method(self, kIsValid, {comment}))) return {};
  // is_valid has already read body, so a comment without one fails there first.
  py::object text = call_method(self, kStripTags, {getitem(comment, kBody)});
  py::object meta = call_method(self, kGetMeta, {comment});
  py::object task = new_dict();
  setitem(task, kText, text);
  setitem(task, kMeta, meta);
  return task;
}

Gen reddit_iter_gen(Globals g, py::object self) {
  // The files come from self.iter_files, so overriding it changes which dumps are read.
  Iter paths(call_method(self, kIterFiles));
  FrameRef path, line;
  while (paths.next(path)) {
    // bz2.open with no mode reads in binary, so each line is bytes and keeps its line end.
    Closing file(call(get_attr(g.get(kBz2), kOpen), {checked(PyObject_Str(path.ptr()))}));
    Iter lines(file.get());
    while (lines.next(line)) {
      py::object task = comment_task(self, line);
      if (!task) continue;
      co_yield std::move(task);
    }
    // Each file is closed once its lines are used up, before the next path is opened.
    file.close();
  }
}

py::object reddit_iter(Args& a) {
  return make_generator(reddit_iter_gen(a.globals(), a.object(0)), "__iter__", "Reddit.__iter__");
}

// self.meta maps a comment key to its display name, and the result is keyed by the display name.
// For example, meta {'subreddit': 'section'} with a comment {'subreddit': 'pics'} gives
// {'section': 'pics'}, and a comment without subreddit gives {'section': 'n/a'}. If two keys share
// one display name, the later one's value is kept.
py::object reddit_get_meta(Args& a) {
  py::handle self = a[0], item = a[1];
  py::object result = new_dict();
  py::object items = checked(PyMapping_Items(get_attr(self, kMeta).ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    setitem(result, PyTuple_GET_ITEM(pair, 1), getitem_default(item, PyTuple_GET_ITEM(pair, 0), kNotAvailable));
  }
  return result;
}

// body != "[deleted]" and body != "[removed]", with the host's operators.
py::object reddit_is_valid(Args& a) {
  py::object body = getitem(a[1], kBody);
  // A null body, JSON null, is never valid.
  if (body.is_none()) return new_bool(false);
  py::object not_deleted = checked(PyObject_RichCompare(body.ptr(), kDeleted.get(), Py_NE));
  // This short-circuits as `and` does: a body equal to '[deleted]' returns that false comparison
  // result without testing '[removed]'.
  if (!truthy(not_deleted)) return not_deleted;
  return checked(PyObject_RichCompare(body.ptr(), kRemoved.get(), Py_NE));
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
  size_t close_bracket = 0, close_paren = 0;  // memos of the next "]" and ")"
  // Once no ']' or no ')' is left past some point, no later '[' can complete a link, so the rest
  // is copied as it is.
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
        continue;
      }
    }
    const size_t j = close_bracket;
    size_t p = j + 1;
    // j > i + 1 requires at least one character between the brackets, and '(' must follow ']'
    // directly.
    bool ok = j > i + 1 && p < n && s[p] == '(' && s.compare(p + 1, kScheme.size(), kScheme) == 0;
    if (ok) {
      p += 1 + kScheme.size();
      // One optional 's' allows https.
      if (p < n && s[p] == 's') ++p;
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
      ok = close_paren > p;
    }
    if (!ok) {
      // Only the '[' is copied and the scan moves on by one, so a later '[' inside it can still
      // start a link, as the regex scan allows.
      out.push_back(s[i++]);
      continue;
    }
    out.append(s, i + 1, j - i - 1);
    i = close_paren + 1;
  }
  return out;
}

// Replaces left to right without overlap, as str.replace does. i stays 0 only when nothing
// matched, and s is then left as it is.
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

// Produces one element per code point, whatever the string's storage width, so positions match the
// host's string indices.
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
  // Only str is accepted; bytes raise here as well.
  if (!PyUnicode_Check(text))
    raise(PyExc_TypeError, std::string("expected string or bytes-like object, got '") + Py_TYPE(text)->tp_name + "'");
  std::u32string s = replace_links(to_u32(text));
  replace_all(s, U"&gt;", '>');
  replace_all(s, U"&lt;", '<');
  // At most one format character is removed at each end; for example, '**bold**' becomes '*bold*'.
  if (!s.empty() && is_format_char(s[0])) s.erase(0, 1);
  // A format character before a final line feed counts as the end. For example, 'x~\n' loses the
  // '~' and keeps the line feed, which the whitespace step below then drops.
  if (!s.empty() && is_format_char(s.back()))
    s.pop_back();
  else if (s.size() >= 2 && s.back() == '\n' && is_format_char(s[s.size() - 2]))
    s.erase(s.size() - 2, 1);

  std::u32string out;
  out.reserve(s.size());
  // A space is written only before a following non-space character and after some output. So runs
  // of whitespace become one space and both ends are stripped; for example, ' a \n\t b ' gives 'a
  // b'.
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
  // Built from 4-byte code points; the host picks the narrowest storage for the resulting string.
  return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

// ClassBuilder in module.cpp attaches these as methods of Reddit, and each body takes self as
// a[0].
const Def kRedditInitDef{
    "__init__",
    "Reddit.__init__(self, file_path: Union[str, Path], meta_keys: Dict[str, str] = "
    "{'subreddit': 'section'}) -> None\n\n"
    "Read one comment dump or every entry of a directory of dumps.\n\n"
    "file_path (str / Path): A bz2-compressed dump, or a directory of dumps.\n"
    "meta_keys (dict): Comment keys to copy into the task's meta, mapped to their display names.",
    reddit_init};

const Def kRedditIterDef{"__iter__",
                         "Reddit.__iter__(self) -> StreamType\n\n"
                         "Stream a task for every valid comment of the dumps, in order.\n\n"
                         "YIELDS (dict): The annotation tasks.",
                         reddit_iter};

const Def kRedditGetMetaDef{"get_meta",
                            "Reddit.get_meta(self, item: Dict[str, Any]) -> Dict[str, Any]\n\n"
                            "Get the display fields of a comment, \"n/a\" for the ones it lacks.\n\n"
                            "item (dict): The comment.\n"
                            "RETURNS (dict): The task's meta.",
                            reddit_get_meta};

const Def kRedditIterFilesDef{"iter_files",
                              "Reddit.iter_files(self) -> Iterator[Path]\n\n"
                              "Iterate over the paths of the dumps to read.\n\n"
                              "YIELDS (Path): The dump paths.",
                              reddit_iter_files};

const Def kRedditStripTagsDef{"strip_tags",
                              "Reddit.strip_tags(self, text: str) -> str\n\n"
                              "Clean the markdown of a comment body into plain text.\n\n"
                              "text (str): The comment body.\n"
                              "RETURNS (str): The cleaned text.",
                              reddit_strip_tags};

const Def kRedditIsValidDef{"is_valid",
                            "Reddit.is_valid(self, comment: Dict[str, Any]) -> bool\n\n"
                            "Check whether a comment has a body that wasn't deleted or removed.\n\n"
                            "comment (dict): The comment.\n"
                            "RETURNS (bool): Whether the comment becomes a task.",
                            reddit_is_valid};

}  // namespace tessary::loaders
