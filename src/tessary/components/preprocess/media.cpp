// Media fetching: paths and web URLs under a task's media keys become base64
// data URIs, on a copy of the task.
//
// A local value is read only when it names a regular file, and no read or
// download takes more than _FETCH_MAX_BYTES; a download also ends after
// _FETCH_TIME_LIMIT seconds in all. With `skip`, a value that can't be
// fetched for any reason stays as it was and the task goes on.
#include "tessary/components/preprocess/preprocess.hpp"

#include <sys/stat.h>

#include <chrono>

namespace tessary::preprocess {
namespace {

const Name kPath("path");
const Name kContentType("content-type");
const Name kGet("get");
const Name kStatusCode("status_code");
const Name kHeaders("headers");
const Name kRaw("raw");
const Name kRead1("read1");
const Name kJoin("join");
const Name kExceptions("exceptions");
const Name kTimeout("Timeout");
const Name kStMode("st_mode");
const Name kStSize("st_size");
const Name kName("__name__");
const Name kStartswith("startswith");
const Name kFileToB64("file_to_b64");
const Name kBytesToB64("bytes_to_b64");
const Name kPathClass("Path");
const Name kRequests("requests");
const Name k_FetchTimeout("_FETCH_TIMEOUT");
const Name k_FetchTimeLimit("_FETCH_TIME_LIMIT");
const Name k_FetchMaxBytes("_FETCH_MAX_BYTES");
const Name kDataPrefix("data:");
const Name kHttpPrefix("http://");
const Name kHttpsPrefix("https://");
const KwNames kGetKw{"stream", "timeout"};
const KwNames kDecodeKw{"decode_content"};

// Bytes asked of a response per read; a read returns what has arrived.
constexpr long long kChunk = 64 * 1024;

enum class Kind { kDataUri, kWebUrl, kOther };

// value.startswith(prefix), as the host answers it.
bool startswith(py::handle value, const Name& prefix) { return truthy(call_method(value, kStartswith, {prefix})); }

Kind kind_of(py::handle value) {
  if (startswith(value, kDataPrefix)) return Kind::kDataUri;
  if (startswith(value, kHttpPrefix) || startswith(value, kHttpsPrefix)) return Kind::kWebUrl;
  return Kind::kOther;
}

[[noreturn]] void raise_too_large(py::handle key, long long max_bytes) {
  raise(PyExc_ValueError, "Media too large: '" + format(key) + "' holds more than " + std::to_string(max_bytes) +
                              " bytes");
}

// The body of a response, read as it arrives: at most _FETCH_MAX_BYTES of it,
// and no more reads once _FETCH_TIME_LIMIT seconds have passed (one read
// waits at most the request's own time-out), so that a server that sends a
// byte now and then can't hold the stream. Raises ValueError when the body is
// larger and requests' Timeout when it takes longer.
py::object read_body(const Globals& g, py::handle response, py::handle key) {
  using Clock = std::chrono::steady_clock;
  const long long max_bytes = as_index(g.get(k_FetchMaxBytes));
  py::object limit = g.get(k_FetchTimeLimit);
  const double seconds = PyFloat_AsDouble(limit.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw_python_error();
  // A limit of more than a year (or infinity) is none.
  const bool bounded = seconds < 3.2e7;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(bounded ? seconds : 0.0));
  py::object raw = get_attr(response, kRaw);
  py::object chunk_size = new_int(kChunk);
  py::object chunks = new_list();
  long long total = 0;
  while (true) {
    if (bounded && Clock::now() > deadline) {
      py::object timeout = get_attr(get_attr(g.get(kRequests), kExceptions), kTimeout);
      raise_instance(call(timeout, {to_str("Media download too slow: '" + format(key) + "' took more than " +
                                           format(limit) + " seconds")}));
    }
    py::object data = call_method(raw, kRead1, {chunk_size}, kDecodeKw, {Py_True});
    const Py_ssize_t n = length(data);
    if (n == 0) break;
    total += n;
    if (total > max_bytes) raise_too_large(key, max_bytes);
    append(chunks, data);
  }
  py::object empty = checked(PyBytes_FromStringAndSize(nullptr, 0));
  return call_method(empty, kJoin, {chunks});
}

// os.stat(path), or a null object when there is nothing to stat: no such
// entry, or a value that can't be a path (too long, a null character).
py::object stat_or_null(py::handle path) {
  static Kept os_stat;
  if (!os_stat) os_stat.set(import_attr("os", "stat"));
  try {
    return call(os_stat, {path});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return {};
  }
}

// The reason a fetch failed, for the log line: "Type: text".
std::string describe(const py::error_already_set& e) {
  return str(get_attr(e.type(), kName)) + ": " + str(e.value());
}

py::object no_media(const Globals& g, py::handle copy, py::handle key, py::handle value, bool skip) {
  if (!skip)
    raise(PyExc_ValueError,
          "Invalid '" + format(key) + "' - doesn't seem to be a data URI, URL or local path: " + format(value));
  g.log("PREPROCESS: Skipping '" + format(key) + "' (no data URI, URL or path)", value);
  return borrow(copy);
}

py::object fetch_one(const Globals& g, py::handle eg, py::handle key, bool skip) {
  py::object copy = deep_copy(eg);
  py::object value = getitem(copy, key);
  Kind kind;
  try {
    kind = kind_of(value);
  } catch (py::error_already_set& e) {
    if (!skip || !e.matches(PyExc_Exception)) throw;  // a value that is not text
    return no_media(g, copy, key, value, true);
  }
  if (kind == Kind::kDataUri) return copy;

  py::object uri;
  try {
    if (kind == Kind::kWebUrl) {
      // The response is closed on every way out, so that its connection goes
      // back to the pool or is dropped, also when reading it failed.
      Closing response(call_method(g.get(kRequests), kGet, {value}, kGetKw, {Py_True, g.get(k_FetchTimeout)}));
      py::object status = get_attr(response.get(), kStatusCode);
      if (compare(status, new_int(200), Py_NE)) {
        if (!skip) raise(PyExc_ValueError, "Can't download media: " + format(key));
        g.log("PREPROCESS: Skipping media (status " + format(status) + "): " + format(value), copy);
        return copy;
      }
      py::object mimetype = getitem(get_attr(response.get(), kHeaders), kContentType);
      py::object body = read_body(g, response.get(), key);
      response.close();
      uri = call(g.get(kBytesToB64), {body, mimetype});
    } else {
      py::object path = call(g.get(kPathClass), {value});
      py::object st = stat_or_null(path);
      // Only a regular file is read: a folder, a device or a pipe is no media.
      if (!st || !S_ISREG(static_cast<mode_t>(as_index(get_attr(st, kStMode)))))
        return no_media(g, copy, key, value, skip);
      const long long max_bytes = as_index(g.get(k_FetchMaxBytes));
      if (as_index(get_attr(st, kStSize)) > max_bytes) raise_too_large(key, max_bytes);
      uri = call(g.get(kFileToB64), {path});
    }
  } catch (py::error_already_set& e) {
    if (!skip || !e.matches(PyExc_Exception)) throw;
    g.log("PREPROCESS: Skipping media (" + describe(e) + "): " + format(value), copy);
    return copy;
  }
  setitem(copy, key, uri);
  setitem(copy, kPath, value);
  return copy;
}

py::object fetch_task_media(Args& a) { return fetch_one(a.globals(), a[0], a[1], truthy(a[2])); }

Gen fetch_media_gen(Globals g, py::object stream, py::object input_keys, py::object skip) {
  g.log("PREPROCESS: Fetching media if necessary: " + str(input_keys),
        {{"stream", stream}, {"input_keys", input_keys}, {"skip", skip}});
  const bool skip_flag = truthy(skip);
  Iter it(stream);
  FrameRef eg;
  while (it.next(eg)) {
    Iter keys(input_keys);
    while (py::object key = keys.next()) {
      if (contains(eg, key)) eg = fetch_one(g, eg, key, skip_flag);
    }
    co_yield eg;
  }
}

py::object fetch_media(Args& a) {
  return make_generator(fetch_media_gen(a.globals(), a.object(0), a.object(1), a.object(2)), "fetch_media");
}

py::object fetch_images(Args& a) {
  return make_generator(fetch_media_gen(a.globals(), a.object(0), list_of(a[1]), a.object(2)), "fetch_media");
}

}  // namespace

const Def kFetchTaskMediaDef{
    "fetch_task_media",
    "fetch_task_media(eg: TaskType, input_key: str, skip: bool = False) -> TaskType\n\n"
    "Replace a task's media path or URL by a base64 data URI.\n\n"
    "eg (TaskType): The task; it is copied, never changed.\n"
    "input_key (str): The key of the media value.\n"
    "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
    "RETURNS (TaskType): A copy of the task with the data URI and its \"path\".",
    fetch_task_media};

const Def kFetchMediaDef{
    "fetch_media",
    "fetch_media(stream: StreamType, input_keys: Iterable[str] = ('image', 'audio', 'video'), "
    "skip: bool = False) -> StreamType\n\n"
    "Replace media paths and URLs in a stream by base64 data URIs.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "input_keys (Iterable[str]): The keys of the media values.\n"
    "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
    "YIELDS (TaskType): The tasks, copied where media was fetched.",
    fetch_media};

const Def kFetchImagesDef{
    "fetch_images",
    "fetch_images(stream: StreamType, image_key: str = 'image', skip: bool = False) -> StreamType\n\n"
    "Replace image paths and URLs in a stream by base64 data URIs.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "image_key (str): The key of the image value.\n"
    "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
    "RETURNS (StreamType): The stream.",
    fetch_images};

}  // namespace tessary::preprocess
