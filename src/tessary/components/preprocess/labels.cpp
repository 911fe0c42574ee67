// Label options and choice answers: one options list for a whole stream, one
// task per label, and category dicts made from answered choice and yes/no tasks.
#include "tessary/components/preprocess/preprocess.hpp"

namespace tessary::preprocess {
namespace {

const Name kOptions("options");
const Name kAccept("accept");
const Name kReject("reject");
const Name kIgnore("ignore");
const Name kAnswer("answer");
const Name kCats("cats");
// Passed with True to set_hashes, so a task's existing hashes are replaced by ones that take its
// new label into account.
const KwNames kOverwriteKw{"overwrite"};

// [{"id": label, "text": label} for label in labels]
py::object label_options(py::handle labels) {
  // Labels are read in order, and each one becomes one option; no labels give an empty list.
  py::object options = new_list();
  Iter it(labels);
  while (py::object label = it.next()) {
    py::object option = new_dict();
    setitem(option, kId, label);
    setitem(option, kText, label);
    append(options, option);
  }
  return options;
}

Gen add_label_options_gen(Globals g, py::object stream, py::object labels) {
  g.log("PREPROCESS: Add multiple choice options for " + std::to_string(length(labels)) + " labels");
  // The options list is built once, and the same list object is set on every task, so changing the
  // list on one task changes it on all of them.
  FrameRef options(label_options(labels)), eg;
  Iter it(stream);
  while (it.next(eg)) {
    // Each task is changed in place rather than copied.
    setitem(eg, kOptions, options);
    co_yield eg;
  }
}

py::object add_label_options(Args& a) {
  return make_generator(add_label_options_gen(a.globals(), a.object(0), a.object(1)), "add_label_options");
}

// The task of `eg` with `label`: eg itself, or a copy when it gets more
// than one label, hashed anew.
py::object labelled(py::handle set_hashes, py::handle eg, py::handle label, bool copy) {
  // With a single label, the task from the stream is itself changed and rehashed. With two or more
  // labels, each task is deep-copied so that the tasks made from one input don't share state.
  py::object task = copy ? deep_copy(eg) : borrow(eg);
  setitem(task, kLabel, label);
  return call(set_hashes, {task}, kOverwriteKw, {Py_True});
}

Gen add_labels_to_stream_gen(Globals g, py::object stream, py::object labels) {
  const Py_ssize_t n = length(labels);
  g.log("PREPROCESS: Adding " + std::to_string(n) + " labels to examples in stream");
  // Example: 3 tasks and 2 labels give 6 deep copies. With 0 labels, nothing is yielded, so the
  // whole stream is dropped.
  const bool copy = n >= 2;
  FrameRef set_hashes(g.get(kSetHashes)), eg, label;
  Iter it(stream);
  while (it.next(eg)) {
    // Labels are iterated anew for each task, so they must be re-iterable; a one-shot iterator
    // would give labels only to the first task.
    Iter lit(labels);
    while (lit.next(label)) co_yield labelled(set_hashes, eg, label, copy);
  }
}

py::object add_labels_to_stream(Args& a) {
  return make_generator(add_labels_to_stream_gen(a.globals(), a.object(0), a.object(1)), "add_labels_to_stream");
}

py::object convert_options_to_cats(Args& a) {
  const bool exclusive = truthy(a[1]);
  py::object result = new_list();
  py::object one = new_float(1.0);
  py::object zero = new_float(0.0);
  // The default when "accept" is missing, so that no option counts as chosen.
  py::object no_choices = new_list();
  long long converted = 0;
  Iter it(a[0]);
  while (py::object eg = it.next()) {
    py::object cats = new_dict();
    // A missing "answer" counts as "ignore", and ignored tasks are left out of the result.
    py::object answer = getitem_default(eg, kAnswer, kIgnore);
    if (equals(answer, kIgnore)) continue;
    if (contains(eg, kOptions)) {
      py::object accept = getitem_default(eg, kAccept, no_choices);
      const bool accepted = equals(answer, kAccept);
      // Any answer other than accept or reject still yields a copy with empty cats, and it is
      // counted below.
      const bool rejected = !accepted && equals(answer, kReject);
      if (accepted || rejected) {
        Iter opts(getitem(eg, kOptions));
        while (py::object option = opts.next()) {
          py::object id = getitem(option, kId);
          // Example: options a, b, c and accept [a]. Accepted and exclusive gives {"a": 1.0, "b":
          // 0.0, "c": 0.0}. Accepted without exclusive gives {"a": 1.0}. Rejected gives {"a":
          // 0.0}. Keys are str(id), but membership is tested with the raw id.
          const bool chosen = contains(accept, id);
          if (accepted && chosen)
            setitem(cats, checked(PyObject_Str(id.ptr())), one);
          else if (chosen || (accepted && exclusive))
            setitem(cats, checked(PyObject_Str(id.ptr())), zero);
        }
      }
      // Counts every choice task that was not ignored, whatever its answer.
      ++converted;
    } else if (!contains(eg, kLabel)) {
      a.log("Skipping example: no \"label\" or \"options\" found", eg);
      continue;
    } else if (equals(answer, kAccept)) {
      // The label is used as the key as it stands, without the str() conversion applied to option
      // ids.
      setitem(cats, getitem(eg, kLabel), one);
    } else if (equals(answer, kReject)) {
      setitem(cats, getitem(eg, kLabel), zero);
    }
    // The copy keeps the input task unchanged. The one and zero float objects are shared by all
    // cats dicts.
    py::object copy = deep_copy(eg);
    setitem(copy, kCats, cats);
    append(result, copy);
  }
  // Logged only when at least one choice task was converted.
  if (converted != 0)
    a.log("PREPROCESS: Converted " + std::to_string(converted) +
          " examples with multiple-choice options to Doc.cats dictionaries.");
  return result;
}

}  // namespace

const Def kAddLabelOptionsDef{
    "add_label_options",
    "add_label_options(stream: StreamType, labels: Iterable[str]) -> StreamType\n\n"
    "Add the labels as multiple-choice options to every task.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "labels (Iterable[str]): The labels, one option each.\n"
    "YIELDS (TaskType): The same tasks, sharing one \"options\" list.",
    add_label_options};

const Def kAddLabelsToStreamDef{
    "add_labels_to_stream",
    "add_labels_to_stream(stream: StreamType, labels: Iterable[str] = tuple()) -> StreamType\n\n"
    "Make one task per label of every task in the stream.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "labels (Iterable[str]): The labels.\n"
    "YIELDS (TaskType): One task per task and label, with new hashes.",
    add_labels_to_stream};

const Def kConvertOptionsToCatsDef{
    "convert_options_to_cats",
    "convert_options_to_cats(answers: Iterable[TaskType], exclusive: bool = True) -> List[TaskType]\n\n"
    "Convert answered choice and yes/no tasks to copies with a \"cats\" dict.\n\n"
    "answers (Iterable[TaskType]): The answered tasks; they are not changed.\n"
    "exclusive (bool): Whether the options of a choice task exclude each other.\n"
    "RETURNS (List[TaskType]): Copies of the converted answers, with \"cats\".",
    convert_options_to_cats};

}  // namespace tessary::preprocess
