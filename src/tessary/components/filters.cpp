// Stream steps that drop task records: empty inputs, duplicates and tasks whose
// hashes are listed by the caller or stored in datasets. A filter never copies
// or changes a task; it passes on the very record it received, or drops it.
#include "core/core.hpp"
#include "core/valueset.hpp"

#include <optional>

namespace tessary {
namespace {

const Name kInputHash("INPUT_HASH_ATTR");
const Name kTaskHash("TASK_HASH_ATTR");
const Name kFilterTasks("filter_tasks");
const Name kFilterInputs("filter_inputs");
const Name kReconnect("reconnect");
const Name kGetTaskHashes("get_task_hashes");
const Name kGetInputHashes("get_input_hashes");

// filter_empty ---------------------------------------------------------------

Gen filter_empty_gen(Globals g, py::object stream, py::object key, py::object skip) {
  const std::string key_text = format(key);
  g.log("FILTER: Filtering out empty examples for key '" + key_text + "'");
  Iter it(stream);
  while (py::object task = it.next()) {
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
  return make_generator(filter_empty_gen(a.globals(), py::reinterpret_borrow<py::object>(a[0]),
                                         py::reinterpret_borrow<py::object>(a[1]),
                                         py::reinterpret_borrow<py::object>(a[2])),
                        "filter_empty");
}

// filter_duplicates ------------------------------------------------------------

struct DuplicateArgs {
  py::object stream, by_input, by_task, warn_threshold, warn_fn;
};

Gen filter_duplicates_gen(Globals g, DuplicateArgs args) {
  py::dict details;
  details["stream"] = args.stream;
  details["by_input"] = args.by_input;
  details["by_task"] = args.by_task;
  details["warn_threshold"] = args.warn_threshold;
  details["warn_fn"] = args.warn_fn;
  g.log("FILTER: Filtering duplicates from stream", details);

  const bool by_input = truthy(args.by_input);
  const bool by_task = truthy(args.by_task);
  py::object input_key = g.get(kInputHash);
  py::object task_key = g.get(kTaskHash);
  ValueSet seen;
  long long total = 0, skipped = 0, yielded = 0;

  auto in_seen = [&](py::handle task, py::handle key) { return seen.contains(getitem(task, key)); };
  auto add_seen = [&](py::handle task, py::handle key) { seen.add(getitem(task, key)); };

  Iter it(args.stream);
  while (py::object task = it.next()) {
    ++total;
    if ((by_input && in_seen(task, input_key)) || (by_task && in_seen(task, task_key))) {
      ++skipped;
      continue;
    }
    co_yield task;
    ++yielded;
    if (by_input) add_seen(task, input_key);
    if (by_task) add_seen(task, task_key);
  }

  const double ratio = total == 0 ? 0.0 : static_cast<double>(skipped) / static_cast<double>(total);
  py::object ratio_obj = checked(PyFloat_FromDouble(ratio));
  int above = PyObject_RichCompareBool(ratio_obj.ptr(), args.warn_threshold.ptr(), Py_GT);
  if (above < 0) throw_python_error();
  if (above) {
    call(args.warn_fn, {to_str("Warning: filtered " + format(ratio_obj, ".0%") +
                               " of entries because they were duplicates. Only " + std::to_string(yielded) +
                               " items were shown out of " + std::to_string(total) +
                               ". You may want to deduplicate your dataset ahead of time to get a better "
                               "understanding of your dataset size.")});
  }
}

py::object filter_duplicates(Args& a) {
  DuplicateArgs args{py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                     py::reinterpret_borrow<py::object>(a[2]), py::reinterpret_borrow<py::object>(a[3]),
                     py::reinterpret_borrow<py::object>(a[4])};
  return make_generator(filter_duplicates_gen(a.globals(), std::move(args)), "filter_duplicates");
}

// filter_inputs / filter_tasks -------------------------------------------------

// The ids to exclude, read when the filter starts. A one-shot iterator is read
// into a collection once; a list or tuple is answered from a set built once
// (hash values are hashable, so the answer is the same), falling back to the
// sequence itself for ids or values that cannot be hashed.
class Exclusion {
 public:
  explicit Exclusion(py::handle ids) : ids_(py::reinterpret_borrow<py::object>(ids)) {
    PyObject* p = ids.ptr();
    if (PyIter_Check(p) && !PySequence_Check(p) && !PyAnySet_Check(p) && !PyDict_Check(p)) {
      ids_ = checked(PySequence_List(p));
      p = ids_.ptr();
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
      try {
        set_.emplace(ids_);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        set_.reset();  // unhashable ids: ask the sequence itself
      }
    }
  }

  bool contains(py::handle value) {
    if (set_) {
      try {
        return set_->contains(value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an unhashable value: ask the sequence itself
      }
    }
    return tessary::contains(ids_, value);
  }

 private:
  py::object ids_;
  std::optional<ValueSet> set_;
};

Gen filter_by_hash_gen(Globals g, const Name* attr, py::object stream, py::object ids) {
  py::object key = g.get(*attr);
  Iter it(stream);
  Exclusion excluded(ids);
  while (py::object task = it.next()) {
    if (!excluded.contains(getitem_default(task, key))) co_yield task;
  }
}

py::object filter_inputs(Args& a) {
  return make_generator(filter_by_hash_gen(a.globals(), &kInputHash, py::reinterpret_borrow<py::object>(a[0]),
                                           py::reinterpret_borrow<py::object>(a[1])),
                        "filter_inputs");
}

py::object filter_tasks(Args& a) {
  return make_generator(filter_by_hash_gen(a.globals(), &kTaskHash, py::reinterpret_borrow<py::object>(a[0]),
                                           py::reinterpret_borrow<py::object>(a[1])),
                        "filter_tasks");
}

// filter_datasets / fetch_exclude_hashes ---------------------------------------

bool equals(py::handle value, const char* text) {
  py::object other = checked(PyUnicode_FromString(text));
  int r = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
  if (r < 0) throw_python_error();
  return r == 1;
}

py::object filter_datasets(Args& a) {
  py::handle stream = a[0], db = a[1], names = a[2], exclude_by = a[3];
  if (PyObject_HasAttr(db.ptr(), kReconnect.get())) call(checked(PyObject_GetAttr(db.ptr(), kReconnect.get())), {});
  if (!truthy(names) || !truthy(db)) return py::reinterpret_borrow<py::object>(stream);
  if (equals(exclude_by, "task")) {
    py::object hashes = call_star(checked(PyObject_GetAttr(db.ptr(), kGetTaskHashes.get())), names);
    return call(a.global(kFilterTasks), {stream, hashes});
  }
  if (equals(exclude_by, "input")) {
    py::object hashes = call_star(checked(PyObject_GetAttr(db.ptr(), kGetInputHashes.get())), names);
    return call(a.global(kFilterInputs), {stream, hashes});
  }
  return py::reinterpret_borrow<py::object>(stream);
}

py::object fetch_exclude_hashes(Args& a) {
  py::handle db = a[0], names = a[1], exclude_by = a[2];
  const bool by_task = equals(exclude_by, "task");
  if (!by_task && !equals(exclude_by, "input"))
    raise(PyExc_ValueError, "Argument `exclude_by` must be one of 'task' or 'input'");
  if (!truthy(names) || !truthy(db)) return py::list();
  const Name& getter = by_task ? kGetTaskHashes : kGetInputHashes;
  return call_star(checked(PyObject_GetAttr(db.ptr(), getter.get())), names);
}

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(filters, m) {
  using namespace tessary;
  init_core();
  py::module_ util = py::module_::import("tessary.util");
  for (const char* name : {"log", "msg", "INPUT_HASH_ATTR", "TASK_HASH_ATTR"}) m.attr(name) = util.attr(name);
  m.attr("Database") = py::module_::import("tessary.components.db").attr("Database");
  m.attr("StreamType") = py::module_::import("tessary.types").attr("StreamType");

  def_function(m, {"filter_empty",
                   "filter_empty(stream: StreamType, key: str, skip: bool = True) -> StreamType\n\n"
                   "Filter out empty examples from stream.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "key (str): The key whose value must be true for a task to pass.\n"
                   "skip (bool): Drop (and log) an empty task instead of raising ValueError.\n"
                   "YIELDS (dict): The tasks whose value under the key is not empty.",
                   {"stream", "key", {"skip", py::bool_(true)}},
                   filter_empty});
  def_function(m, {"filter_duplicates",
                   "filter_duplicates(stream: StreamType, by_input: bool = False, by_task: bool = True, "
                   "warn_threshold: float = 0.4, warn_fn: Callable[[str], None] = msg.warn) -> StreamType\n\n"
                   "Filter duplicates from an incoming stream.\n\n"
                   "stream (StreamType): The stream of hashed tasks.\n"
                   "by_input (bool): Drop a task whose input hash was seen before.\n"
                   "by_task (bool): Drop a task whose task hash was seen before.\n"
                   "warn_threshold (float): Warn when more than this share of tasks was dropped.\n"
                   "warn_fn (Callable[[str], None]): Called with the warning when the stream ends.\n"
                   "YIELDS (dict): The tasks that are not duplicates.",
                   {"stream",
                    {"by_input", py::bool_(false)},
                    {"by_task", py::bool_(true)},
                    {"warn_threshold", py::float_(0.4)},
                    {"warn_fn", util.attr("msg").attr("warn")}},
                   filter_duplicates});
  def_function(m, {"filter_inputs",
                   "filter_inputs(stream: StreamType, input_ids: Iterable[int]) -> StreamType\n\n"
                   "Filter out specific input hashes from a stream.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "input_ids (Iterable[int]): The input hashes to exclude.\n"
                   "YIELDS (dict): The tasks whose input hash is not excluded.",
                   {"stream", "input_ids"},
                   filter_inputs});
  def_function(m, {"filter_tasks",
                   "filter_tasks(stream: StreamType, task_ids: Iterable[int]) -> StreamType\n\n"
                   "Filter out specific task hashes from a stream.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "task_ids (Iterable[int]): The task hashes to exclude.\n"
                   "YIELDS (dict): The tasks whose task hash is not excluded.",
                   {"stream", "task_ids"},
                   filter_tasks});
  def_function(m, {"filter_datasets",
                   "filter_datasets(stream: StreamType, db: Database, dataset_names: Iterable[str], "
                   "exclude_by: str = 'task') -> StreamType\n\n"
                   "Filter out tasks based on a the hashes from a list of dataset_names\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "db (Database): The database, or None.\n"
                   "dataset_names (Iterable[str]): The datasets whose tasks to exclude.\n"
                   "exclude_by (str): 'task' or 'input': which hash to compare.\n"
                   "RETURNS (StreamType): The filtered stream, or the stream itself when there is nothing to do.",
                   {"stream", "db", "dataset_names", {"exclude_by", py::str("task")}},
                   filter_datasets});
  def_function(m, {"fetch_exclude_hashes",
                   "fetch_exclude_hashes(db: Database, dataset_names: Iterable[str], "
                   "exclude_by: Optional[str] = 'task') -> Iterable[str]\n\n"
                   "Fetch hashes for examples in multiple datasets\n\n"
                   "db (Database): The database, or None.\n"
                   "dataset_names (Iterable[str]): The datasets to read.\n"
                   "exclude_by (Optional[str]): 'task' or 'input': which hashes to fetch.\n"
                   "RETURNS (Iterable[str]): The hashes, as the database returns them.",
                   {"db", "dataset_names", {"exclude_by", py::str("task")}},
                   fetch_exclude_hashes});
}
