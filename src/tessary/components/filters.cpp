// Stream steps that drop task records: empty inputs, duplicates and tasks whose
// hashes are listed by the caller or stored in datasets. A filter never copies
// or changes a task; it passes on the very record it received, or drops it.
#include "core/core.hpp"
#include "core/valueset.hpp"

namespace tessary {
namespace {

// Names of module globals that the module init imports from tessary.util. g.get resolves each one
// to its current value, and that value, not the name's own text, is the task key holding the hash.
const Name kInputHashAttr("INPUT_HASH_ATTR");
const Name kTaskHashAttr("TASK_HASH_ATTR");
// These two are looked up through the module's globals when filter_datasets runs, so it calls
// whatever filter_tasks and filter_inputs are bound to at that moment.
const Name kFilterTasks("filter_tasks");
const Name kFilterInputs("filter_inputs");
const Name kReconnect("reconnect");
const Name kGetTaskHashes("get_task_hashes");
const Name kGetInputHashes("get_input_hashes");
const Name kTask("task");
const Name kInput("input");

// filter_empty ---------------------------------------------------------------

Gen filter_empty_gen(Globals g, py::object stream, py::object key, py::object skip) {
  // Formatted once and reused by the log line and by the skip and error messages.
  const std::string key_text = format(key);
  g.log("FILTER: Filtering out empty examples for key '" + key_text + "'");
  Iter it(stream);
  FrameRef task;
  while (it.next(task)) {
    // The contains test comes first, so a task without the key counts as empty and its value is
    // never read. A value is empty when the host finds it false, so '', [], {}, 0 and None all
    // fail.
    if (contains(task, key) && truthy(getitem(task, key))) {
      co_yield task;
    } else if (truthy(skip)) {
      g.log("FILTER: Skipping invalid '" + key_text + "' task", task);
    } else {
      raise(PyExc_ValueError, "Invalid '" + key_text + "' task: " + str(task));
    }
  }
}

py::object filter_empty(Args& a) {
  // Positions 0, 1 and 2 are stream, key and skip, in the order of the signature in
  // kFilterEmptyDef.
  return make_generator(filter_empty_gen(a.globals(), a.object(0), a.object(1), a.object(2)), "filter_empty");
}

const Def kFilterEmptyDef{
    "filter_empty",
    "filter_empty(stream: StreamType, key: str, skip: bool = True) -> StreamType\n\n"
    "Filter out empty examples from stream.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "key (str): The key whose value must be true for a task to pass.\n"
    "skip (bool): Drop (and log) an empty task instead of raising ValueError.\n"
    "YIELDS (dict): The tasks whose value under the key is not empty.",
    filter_empty};

// filter_duplicates ------------------------------------------------------------

struct DuplicateArgs {
  // The five arguments stay host objects, so warn_threshold is compared and warn_fn called by the
  // host's own rules. objects() returns references to all five as a tuple.
  py::object stream, by_input, by_task, warn_threshold, warn_fn;
  auto objects() { return std::tie(stream, by_input, by_task, warn_threshold, warn_fn); }
};

Gen filter_duplicates_gen(Globals g, DuplicateArgs args) {
  g.log("FILTER: Filtering duplicates from stream", {{"stream", args.stream},
                                                      {"by_input", args.by_input},
                                                      {"by_task", args.by_task},
                                                      {"warn_threshold", args.warn_threshold},
                                                      {"warn_fn", args.warn_fn}});

  // Both flags are read once, before the first task, so the choice holds for the whole stream.
  const bool by_input = truthy(args.by_input);
  const bool by_task = truthy(args.by_task);
  FrameRef input_key(g.get(kInputHashAttr)), task_key(g.get(kTaskHashAttr));
  // Both kinds of hash go into this one set. With both flags on, a value counts as seen whichever
  // kind added it.
  ValueSet seen;
  // total counts every task pulled, skipped the dropped ones and yielded the ones passed on. After
  // the loop they feed the ratio and the warning text.
  long long total = 0, skipped = 0, yielded = 0;

  // Both helpers read the hash with getitem, so every enabled key is looked up on each task.
  auto in_seen = [&](py::handle task, py::handle key) { return seen.contains(getitem(task, key)); };
  auto add_seen = [&](py::handle task, py::handle key) { seen.add(getitem(task, key)); };

  Iter it(args.stream);
  FrameRef task;
  while (it.next(task)) {
    ++total;
    // A task is dropped when any enabled hash was seen before; the input check runs first and
    // short-circuits. Example with both flags on: A has input 1 and task 10, B has input 1 and
    // task 11. B is dropped because input 1 was seen.
    if ((by_input && in_seen(task, input_key)) || (by_task && in_seen(task, task_key))) {
      ++skipped;
      continue;
    }
    // Hashes are recorded only for tasks that are passed on, and only once the consumer asks for
    // the next task. A dropped task adds nothing, so its other hash stays unseen.
    co_yield task;
    ++yielded;
    if (by_input) add_seen(task, input_key);
    if (by_task) add_seen(task, task_key);
  }

  // The guard gives 0 for an empty stream. Example: 10 tasks with 5 dropped gives 0.5, which
  // exceeds the default threshold of 0.4; the message then reads "filtered 50%" and "5 items were
  // shown out of 10".
  const double ratio = total == 0 ? 0.0 : static_cast<double>(skipped) / static_cast<double>(total);
  py::object ratio_obj = new_float(ratio);
  // Reached only when the input stream is exhausted, so a consumer that stops early gets no
  // warning. Py_GT is strict, so a ratio equal to the threshold does not warn.
  if (compare(ratio_obj, args.warn_threshold, Py_GT)) {
    call(args.warn_fn, {to_str("Warning: filtered " + format(ratio_obj, ".0%") +
                               " of entries because they were duplicates. Only " + std::to_string(yielded) +
                               " items were shown out of " + std::to_string(total) +
                               ". You may want to deduplicate your dataset ahead of time to get a better "
                               "understanding of your dataset size.")});
  }
}

py::object filter_duplicates(Args& a) {
  // Argument positions, matching the order of the filter_duplicates signature in its Def.
  enum { kStreamArg, kByInputArg, kByTaskArg, kWarnThresholdArg, kWarnFnArg };
  DuplicateArgs args{a.object(kStreamArg), a.object(kByInputArg), a.object(kByTaskArg), a.object(kWarnThresholdArg),
                     a.object(kWarnFnArg)};
  return make_generator(filter_duplicates_gen(a.globals(), std::move(args)), "filter_duplicates");
}

const Def kFilterDuplicatesDef{
    "filter_duplicates",
    "filter_duplicates(stream: StreamType, by_input: bool = False, by_task: bool = True, "
    "warn_threshold: float = 0.4, warn_fn: Callable[[str], None] = msg.warn) -> StreamType\n\n"
    "Filter duplicates from an incoming stream.\n\n"
    "stream (StreamType): The stream of hashed tasks.\n"
    "by_input (bool): Drop a task whose input hash was seen before.\n"
    "by_task (bool): Drop a task whose task hash was seen before.\n"
    "warn_threshold (float): Warn when more than this share of tasks was dropped.\n"
    "warn_fn (Callable[[str], None]): Called with the warning when the stream ends.\n"
    "YIELDS (dict): The tasks that are not duplicates.",
    filter_duplicates};

// filter_inputs / filter_tasks -------------------------------------------------

// The ids are read when the filter starts (a one-shot iterator once).
Gen filter_by_hash_gen(Globals g, const Name* attr, py::object stream, py::object ids) {
  // attr chooses which hash global is read, so one body serves both filter_inputs and
  // filter_tasks.
  FrameRef key(g.get(*attr));
  Iter it(stream);
  Membership excluded(ids);
  FrameRef task;
  while (it.next(task)) {
    // Each task is passed on as the same object unless its hash is in the excluded set.
    if (!excluded.contains(getitem_default(task, key))) co_yield task;
  }
}

py::object filter_inputs(Args& a) {
  return make_generator(filter_by_hash_gen(a.globals(), &kInputHashAttr, a.object(0), a.object(1)), "filter_inputs");
}

const Def kFilterInputsDef{
    "filter_inputs",
    "filter_inputs(stream: StreamType, input_ids: Iterable[int]) -> StreamType\n\n"
    "Filter out specific input hashes from a stream.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "input_ids (Iterable[int]): The input hashes to exclude.\n"
    "YIELDS (dict): The tasks whose input hash is not excluded.",
    filter_inputs};

py::object filter_tasks(Args& a) {
  return make_generator(filter_by_hash_gen(a.globals(), &kTaskHashAttr, a.object(0), a.object(1)), "filter_tasks");
}

const Def kFilterTasksDef{
    "filter_tasks",
    "filter_tasks(stream: StreamType, task_ids: Iterable[int]) -> StreamType\n\n"
    "Filter out specific task hashes from a stream.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "task_ids (Iterable[int]): The task hashes to exclude.\n"
    "YIELDS (dict): The tasks whose task hash is not excluded.",
    filter_tasks};

// filter_datasets / fetch_exclude_hashes ---------------------------------------

py::object filter_datasets(Args& a) {
  // Argument positions: stream, db, dataset_names, exclude_by.
  enum { kStreamArg, kDbArg, kNamesArg, kExcludeByArg };
  py::handle stream = a[kStreamArg], db = a[kDbArg], names = a[kNamesArg], exclude_by = a[kExcludeByArg];
  // reconnect is called whenever the database offers it, before the checks below, so it also runs
  // when nothing is filtered.
  if (has_attr(db, kReconnect)) call_method(db, kReconnect);
  // With no dataset names or a false db such as None, the stream is returned as it came, not
  // wrapped in a filter.
  if (!truthy(names) || !truthy(db)) return a.object(kStreamArg);
  // The names are spread as positional arguments: ['a', 'b'] calls db.get_task_hashes('a', 'b').
  // The result becomes the excluded hashes of filter_tasks, which is found as a module global.
  if (equals(exclude_by, kTask))
    return call(a.global(kFilterTasks), {stream, call_star(get_attr(db, kGetTaskHashes), names)});
  if (equals(exclude_by, kInput))
    return call(a.global(kFilterInputs), {stream, call_star(get_attr(db, kGetInputHashes), names)});
  // Any exclude_by other than 'task' or 'input' leaves the stream as it is, while
  // fetch_exclude_hashes raises ValueError for the same value.
  return a.object(kStreamArg);
}

const Def kFilterDatasetsDef{
    "filter_datasets",
    "filter_datasets(stream: StreamType, db: Database, dataset_names: Iterable[str], "
    "exclude_by: str = 'task') -> StreamType\n\n"
    "Filter out tasks based on a the hashes from a list of dataset_names\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "db (Database): The database, or None.\n"
    "dataset_names (Iterable[str]): The datasets whose tasks to exclude.\n"
    "exclude_by (str): 'task' or 'input': which hash to compare.\n"
    "RETURNS (StreamType): The filtered stream, or the stream itself when there is nothing to do.",
    filter_datasets};

py::object fetch_exclude_hashes(Args& a) {
  py::handle db = a[0], names = a[1], exclude_by = a[2];
  const bool by_task = equals(exclude_by, kTask);
  // exclude_by is checked before db and names, so a bad value raises even when there is no
  // database.
  if (!by_task && !equals(exclude_by, kInput))
    raise(PyExc_ValueError, "Argument `exclude_by` must be one of 'task' or 'input'");
  // An empty list lets the result be iterated like the database's answer.
  if (!truthy(names) || !truthy(db)) return new_list();
  return call_star(get_attr(db, by_task ? kGetTaskHashes : kGetInputHashes), names);
}

const Def kFetchExcludeHashesDef{
    "fetch_exclude_hashes",
    "fetch_exclude_hashes(db: Database, dataset_names: Iterable[str], "
    "exclude_by: Optional[str] = 'task') -> Iterable[str]\n\n"
    "Fetch hashes for examples in multiple datasets\n\n"
    "db (Database): The database, or None.\n"
    "dataset_names (Iterable[str]): The datasets to read.\n"
    "exclude_by (Optional[str]): 'task' or 'input': which hashes to fetch.\n"
    "RETURNS (Iterable[str]): The hashes, as the database returns them.",
    fetch_exclude_hashes};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(filters, m) {
  using namespace tessary;
  // init_core runs before any import or definition below.
  init_core();
  m.doc() =
      "Stream steps that drop task records: empty inputs (filter_empty), duplicates (filter_duplicates), tasks "
      "whose input or task hashes the caller lists (filter_inputs, filter_tasks) or a database holds in its "
      "datasets (filter_datasets, fetch_exclude_hashes). A filter never copies or changes a task; it passes on "
      "the very record it received, or drops it.";
  // These names become module globals, which g.get and a.global read by name when a filter runs.
  import_into(m, "tessary.util", {"log", "msg", "INPUT_HASH_ATTR", "TASK_HASH_ATTR"});
  import_into(m, "tessary.components.db", {"Database"});
  import_into(m, "tessary.types", {"StreamType"});
  // Each Def pairs an exported name with its docstring, which carries the signature, and with the
  // implementation.
  for (const Def* def : {&kFilterEmptyDef, &kFilterDuplicatesDef, &kFilterInputsDef, &kFilterTasksDef,
                         &kFilterDatasetsDef, &kFetchExcludeHashesDef})
    def_function(m, *def);
}
