// Media fetching: paths and web URLs under a task's media keys become base64
// data URIs, on a copy of the task.
#include "tessary/components/preprocess/preprocess.hpp"

namespace tessary::preprocess {
namespace {

const Name kPath("path");
const Name kContentType("content-type");
const Name kGet("get");
const Name kStatusCode("status_code");
const Name kHeaders("headers");
const Name kContent("content");
const Name kExists("exists");
const Name kStartswith("startswith");
const Name kFileToB64("file_to_b64");
const Name kBytesToB64("bytes_to_b64");
const Name kPathClass("Path");
const Name kRequests("requests");
const Name kFetchTimeout("_FETCH_TIMEOUT");
const Name kDataPrefix("data:");
const Name kHttpPrefix("http://");
const Name kHttpsPrefix("https://");
const KwNames kGetKw{"stream", "timeout"};

// value.startswith(prefix), as the host answers it.
bool startswith(py::handle value, const Name& prefix) { return truthy(call_method(value, kStartswith, {prefix})); }

py::object fetch_one(const Globals& g, py::handle eg, py::handle input_key, bool skip) {
  py::object copy = deep_copy(eg);
  py::object value = getitem(copy, input_key);
  if (startswith(value, kDataPrefix)) return copy;
  if (startswith(value, kHttpPrefix) || startswith(value, kHttpsPrefix)) {
    // The response is closed on every way out, so that its connection goes
    // back to the pool or is dropped, also when reading it failed.
    Closing response(call_method(g.get(kRequests), kGet, {value}, kGetKw, {Py_True, g.get(kFetchTimeout)}));
    py::object status = get_attr(response.get(), kStatusCode);
    if (compare(status, new_int(200), Py_NE)) {
      if (!skip) raise(PyExc_ValueError, "Can't download media: " + format(input_key));
      g.log("PREPROCESS: Skipping media (status " + format(status) + "): " + format(value), copy);
      return copy;
    }
    py::object mimetype = getitem(get_attr(response.get(), kHeaders), kContentType);
    py::object body = get_attr(response.get(), kContent);
    response.close();
    setitem(copy, input_key, call(g.get(kBytesToB64), {body, mimetype}));
    setitem(copy, kPath, value);
    return copy;
  }
  py::object path = call(g.get(kPathClass), {value});
  if (truthy(call_method(path, kExists))) {
    setitem(copy, input_key, call(g.get(kFileToB64), {path}));
    setitem(copy, kPath, value);
    return copy;
  }
  if (!skip)
    raise(PyExc_ValueError, "Invalid '" + format(input_key) +
                                "' - doesn't seem to be a data URI, URL or local path: " + format(value));
  g.log("PREPROCESS: Skipping '" + format(input_key) + "' (no data URI, URL or path)", value);
  return copy;
}

py::object fetch_task_media(Args& a) { return fetch_one(a.globals(), a[0], a[1], truthy(a[2])); }

Gen fetch_media_gen(Globals g, py::object stream, py::object input_keys, py::object skip) {
  py::dict details;
  details["stream"] = stream;
  details["input_keys"] = input_keys;
  details["skip"] = skip;
  g.log("PREPROCESS: Fetching media if necessary: " + str(input_keys), details);
  const bool skip_flag = truthy(skip);
  Iter it(stream);
  while (py::object eg = it.next()) {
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
