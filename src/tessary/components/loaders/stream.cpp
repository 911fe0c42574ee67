// Stream resolution: the kind of a source told apart, its loader found, and the
// raw stream wrapped in rehashing, the empty-input filter, deduplication and the
// binary flag, each on request and in that order.
#include "tessary/components/loaders/loaders.hpp"

namespace tessary::loaders {
namespace {

// Each of these names is looked up in the module's globals at call time, and module.cpp binds them
// on import.
const Name kGetConfig("get_config");
const Name kRegistry("registry");
const Name kSetHashes("set_hashes");
const Name kUnset("UNSET");
const Name kBinaryAttr("BINARY_ATTR");
const Name kConnect("connect");
const Name kFilterEmpty("filter_empty");
const Name kFilterDuplicates("filter_duplicates");
const Name kSys("sys");
const Name kGetLoader("get_loader");
const Name k_RehashStream("_rehash_stream");
const Name k_AddAttrs("_add_attrs");
const Name kLoaders("loaders");
const Name kApis("apis");
const Name kGet("get");
const Name kGetDataset("get_dataset");
const Name kStdin("stdin");
const Name kSuffix("suffix");
const Name kIter("__iter__");
const Name kAnswer("answer");
const Name kApiKeys("api_keys");
const Name kAll("all");
const Name kDash("-");
const Name kJsonl("jsonl");
const Name kDatasetPrefix("dataset:");
const Name kLog("log");
const Name kIsEnabledFor("isEnabledFor");
const Name kTessary("tessary");
constexpr long long kDebugLevel = 10;  // logging.DEBUG
const KwNames kFilePathKw{"file_path"};
// Keyword names pair with a call's value list by position; for example, query and key pair with
// {source, key}.
const KwNames kApiKw{"query", "key"};
const KwNames kFilterEmptyKw{"key", "skip"};
const KwNames kByInputKw{"by_input"};
const KwNames kIsBinaryKw{"is_binary"};
const KwNames kOverwriteKw{"overwrite"};

// Whether the text of a debug line's details is worth making: the module's
// `log` is a caller's own, or it is the package's and its logger writes
// debug lines. (The text of a large iterable source costs time and memory.)
bool debug_text_wanted(const Args& a) {
  // Both statics are set together on the first call, so testing logger alone tells whether they
  // are ready.
  static Kept package_log, logger;
  if (!logger) {
    package_log.set(import_attr("tessary.util", "log"));
    logger.set(call(import_attr("logging", "getLogger"), {kTessary}));
  }
  // Compared by identity: once the module's log is rebound, the text is always made.
  if (a.global(kLog).ptr() != package_log.ptr()) return true;
  return truthy(call_method(logger, kIsEnabledFor, {new_int(kDebugLevel)}));
}

py::object get_loader(Args& a) {
  py::object loader_id = a.object(0);
  py::handle file_path = a[1];
  py::object registry = a.global(kRegistry);
  py::object apis = get_attr(registry, kApis);
  py::object loaders = get_attr(registry, kLoaders);
  // APIs are checked first, so an id found in both tables resolves to the API.
  if (contains(apis, loader_id)) {
    a.log("LOADER: Loading stream from API '" + str(loader_id) + "'");
    return call_method(apis, kGet, {loader_id});
  }
  // The extension is used only when loader_id names no loader and a path was given. For example,
  // 'data.jsonl' has suffix '.jsonl', and slicing from 1 drops the dot to give 'jsonl'. A file
  // without a suffix gives '' and ends in fail.
  if (!contains(loaders, loader_id) && truthy(file_path)) {
    py::object suffix = get_attr(call(a.global(kPathClass), {file_path}), kSuffix);
    loader_id = checked(PySequence_GetSlice(suffix.ptr(), 1, PY_SSIZE_T_MAX));
    a.log("LOADER: Using file extension '" + str(loader_id) + "' to find loader", file_path);
  }
  if (contains(loaders, loader_id)) {
    a.log("LOADER: Loading stream from " + str(loader_id));
    return call_method(loaders, kGet, {loader_id});
  }
  // If fail() returns, the result is None.
  fail(a.globals(), "No loader found for '" + str(loader_id) + "'");
  return py::none();
}

// The records of a dataset, optionally only those with one answer.
py::object dataset_stream(Args& a, py::handle source) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(source.ptr());
  // 8 is the length of 'dataset:', which get_stream has already matched.
  py::object name = checked(PyUnicode_Substring(source.ptr(), 8, n));  // after "dataset:"
  py::object answer = borrow(kAll);
  // Direction -1 finds the last colon; a result of -2 means an error and -1 means none.
  // 'dataset:news:accept' gives name 'news' and answer 'accept', and 'dataset:a:b:c' gives name
  // 'a:b' and answer 'c'.
  const Py_ssize_t colon = PyUnicode_FindChar(name.ptr(), ':', 0, PyUnicode_GET_LENGTH(name.ptr()), -1);
  if (colon == -2) throw_python_error();
  if (colon >= 0) {
    answer = checked(PyUnicode_Substring(name.ptr(), colon + 1, PyUnicode_GET_LENGTH(name.ptr())));
    name = checked(PyUnicode_Substring(name.ptr(), 0, colon));
  }
  a.log("LOADER: Loading stream from dataset " + str(name) + " (answer: " + str(answer) + ")");
  py::object db = call(a.global(kConnect), {});
  if (!contains(db, name)) {
    fail(a.globals(), "Can't find dataset " + str(name) + " in database");
    // A null result tells get_stream to return None.
    return py::object();
  }
  py::object stream = call_method(db, kGetDataset, {name});
  // 'all', whether given or by default, returns the dataset's stream unchanged. Any other answer
  // reads the whole stream into a list of the tasks whose answer equals it.
  if (equals(answer, kAll)) return stream;
  py::object kept = new_list();
  Iter it(stream);
  while (py::object eg = it.next()) {
    if (equals(getitem_default(eg, kAnswer), answer)) append(kept, eg);
  }
  return kept;
}

py::object get_stream(Args& a) {
  py::object source = a.object(0);
  py::handle api = a[1], loader = a[2], rehash = a[3], dedup = a[4], input_key = a[5], skip_invalid = a[6],
             is_binary = a[7];
  py::object stream;
  py::object loader_fn;
  const bool is_text = PyUnicode_Check(source.ptr());

  // A str has __iter__ too, so text is excluded here. A pathlib.Path has no __iter__ and reaches
  // the path branch.
  if (has_attr(source, kIter) && !is_text) {
    if (debug_text_wanted(a))
      a.log("LOADER: Using supplied iterable source as stream", to_str(tessary::repr(source)));
    stream = source;
  } else if (is_text && PyUnicode_Tailmatch(source.ptr(), kDatasetPrefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
    stream = dataset_stream(a, source);
    if (!stream) return py::none();
  } else if (truthy(api) ||
             (PyUnicode_Check(loader.ptr()) && contains(get_attr(a.global(kRegistry), kApis), loader))) {
    // The API id comes from api when it is set, and otherwise from loader.
    py::object api_loader = call(a.global(kGetLoader), {truthy(api) ? api : loader});
    py::object config = call(a.global(kGetConfig), {});
    // api_keys is added to the config as an empty dict when missing, so the lookup below can't
    // fail on it.
    if (!contains(config, kApiKeys)) setitem(config, kApiKeys, new_dict());
    py::object key = getitem_default(getitem(config, kApiKeys), api);
    stream = call(api_loader, {}, kApiKw, {source, key});
    a.log("LOADER: Using API '" + str(api) + "' with query '" + str(source) + "'");
  } else if (source.is_none() || equals(source, kDash)) {
    // None or '-' reads standard input with the given loader, or with 'jsonl' when none is given.
    loader_fn = call(a.global(kGetLoader), {truthy(loader) ? loader : py::handle(kJsonl)});
    source = get_attr(a.global(kSys), kStdin);
    a.log("LOADER: Reading stream from sys.stdin");
  } else if (is_text || is_instance(source, a.global(kPathClass))) {
    // A path lets get_loader guess the loader from its extension when loader is None or unknown.
    loader_fn = call(a.global(kGetLoader), {loader}, kFilePathKw, {source});
  } else {
    // Any other source needs a registered loader; without one, get_loader fails on the id.
    loader_fn = call(a.global(kGetLoader), {loader});
  }
  // Only the branches that picked a loader function leave stream null.
  if (!stream) stream = call(loader_fn, {source});

  // The order matters: dedup runs after rehash, so it sees the new hashes, and the binary flag is
  // set last, on the tasks that remain.
  if (truthy(rehash)) {
    a.log("LOADER: Rehashing stream");
    stream = call(a.global(k_RehashStream), {stream});
  }
  // Compared by identity with the UNSET sentinel, so an input_key of None still turns the filter
  // on.
  if (input_key.ptr() != a.global(kUnset).ptr())
    stream = call(a.global(kFilterEmpty), {stream}, kFilterEmptyKw, {input_key, skip_invalid});
  if (truthy(dedup)) stream = call(a.global(kFilterDuplicates), {stream}, kByInputKw, {Py_True});
  // The stream is always wrapped; with is_binary None, the tasks pass through unchanged.
  return call(a.global(k_AddAttrs), {stream}, kIsBinaryKw, {is_binary});
}

// set_hashes(task, overwrite=True)
py::object rehashed(py::handle set_hashes, py::handle task) {
  return call(set_hashes, {task}, kOverwriteKw, {Py_True});
}

Gen rehash_gen(Globals g, py::object stream) {
  // set_hashes is looked up once for each stream.
  FrameRef set_hashes(g.get(kSetHashes));
  Iter it(stream);
  FrameRef task;
  while (it.next(task)) co_yield rehashed(set_hashes, task);
}

py::object rehash_stream(Args& a) { return make_generator(rehash_gen(a.globals(), a.object(0)), "_rehash_stream"); }

Gen add_attrs_gen(Globals g, py::object stream, py::object is_binary) {
  // Tasks are changed in place: the flag is written into each task under BINARY_ATTR before it is
  // yielded.
  const bool set_flag = !is_binary.is_none();
  FrameRef key(set_flag ? g.get(kBinaryAttr) : py::object());
  Iter it(stream);
  FrameRef task;
  while (it.next(task)) {
    if (set_flag) setitem(task, key, is_binary);
    co_yield task;
  }
}

py::object add_attrs(Args& a) {
  return make_generator(add_attrs_gen(a.globals(), a.object(0), a.object(1)), "_add_attrs");
}

}  // namespace

const Def kGetStreamDef{
    "get_stream",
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
    get_stream};

const Def kGetLoaderDef{
    "get_loader",
    "get_loader(loader_id: str, file_path: Optional[Union[str, Path]] = None) -> "
    "Callable[[Union[str, Path]], StreamType]\n\n"
    "Get the respective loader based on a loader or API ID and/or file path.\n"
    "If no loader is set, it will be guessed based on the file extension.\n\n"
    "loader_id (str): The loader or API ID.\n"
    "file_path (str / Path): Optional file path whose extension names the loader.\n"
    "RETURNS (callable): The loader.",
    get_loader};

const Def k_RehashStreamDef{"_rehash_stream", "_rehash_stream(stream: StreamType) -> StreamType", rehash_stream, 1};

const Def k_AddAttrsDef{"_add_attrs", "_add_attrs(stream: StreamType, is_binary: Optional[bool] = None) -> StreamType",
                        add_attrs};

}  // namespace tessary::loaders
