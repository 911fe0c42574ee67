// tessary.models.textcat: the text classifier in the loop.
//
// The set-up functions make sure the caller's pipeline holds a classification
// component; `predict` asks one yes/no question per record and label, scored
// by the pipeline; `TextClassifier` trains the component from the answers,
// optionally replaying a random sample of earlier ones.
#include "core/core.hpp"
#include "tessary/models/common/messages.hpp"
#include "tessary/models/common/training.hpp"

#include <string>

namespace tessary {
namespace {

// Module-level names, looked up when they are used.
const Name kRandom("random"), kPartial("partial"), kAdam("Adam"), kExample("Example"),
    kConvertOptionsToCats("convert_options_to_cats"), kSetHashes("set_hashes"), kInputHashAttr("INPUT_HASH_ATTR"),
    kTaskHashAttr("TASK_HASH_ATTR"), kCreateExamples("create_examples"), kInferExclusive("infer_exclusive"),
    kPredict("predict"), kCopy("copy");

// Task keys and the classifier's configuration.
const Name kText("text"), kLabel("label"), kScore("score"), kPriority("priority"), kSpans("spans"), kMeta("meta"),
    kCats("cats"), kModel("model"), kExclusiveClasses("exclusive_classes");

// TextClassifier's attributes.
const Name kNlp("nlp"), kPipeName("pipe_name"), kLabels("labels"), kHistory("history"), kOptimizer("optimizer"),
    k_Update("_update");

// spaCy and the host.
const Name kPipeNames("pipe_names"), kComponentNames("component_names"), kPipeFactories("pipe_factories"),
    kGetPipeConfig("get_pipe_config"), kAddPipe("add_pipe"), kGetPipe("get_pipe"), kRenamePipe("rename_pipe"),
    kRemovePipe("remove_pipe"), kInitialize("initialize"), kMakeDoc("make_doc"), kFromDict("from_dict"),
    kPipe("pipe"), kUpdate("update"), kShuffle("shuffle"), kExtend("extend"), kReference("reference"),
    kPredicted("predicted");

const Name kParser("parser"), kTextcat("textcat"), kTextcatMultilabel("textcat_multilabel");

const KwNames kNlpLabels({"nlp", "labels"}), kPipeTuples({"batch_size", "as_tuples"}), kBatchSize({"batch_size"}),
    kComponentUpdate({"losses", "sgd", "drop"}), kExclusive({"exclusive"}), kDrop({"drop"}), kBefore({"before"});

// create_examples ---------------------------------------------------------------

// Every label is 0.0 ("not this category"): spaCy refuses any value but 0 and 1
// when it initialises a classifier from the example.
py::object create_examples(Args& a) {
  py::handle nlp = a[0], labels = a[1];
  py::object doc = call_method(nlp, kMakeDoc, {py::str("This is an example document to support shape inference.")});
  py::object cats = new_dict();
  py::object zero = new_float(0.0);
  Iter it(labels);
  while (py::object label = it.next()) setitem(cats, label, zero);
  py::object annotations = new_dict();
  setitem(annotations, kCats, cats);
  return list_of(call_method(a.global(kExample), kFromDict, {doc, annotations}));
}

const Def kCreateExamplesDef{"create_examples",
                             "create_examples(nlp: Language, labels: Iterable[str]) -> List[Example]",
                             create_examples};

// infer_exclusive ---------------------------------------------------------------

py::object infer_exclusive(Args& a) {
  py::handle nlp = a[0], pipe_name = a[1], default_value = a[2];
  py::object names = get_attr(nlp, kPipeNames);
  if (!contains(names, pipe_name))
    raise(PyExc_ValueError, "Can't infer exclusive vs. non-exclusive categories from '" + format(pipe_name) +
                                "': not in the pipeline. Available: " + str(to_list(names)));
  py::object factory = getitem(get_attr(nlp, kPipeFactories), pipe_name);
  if (equals(factory, kTextcatMultilabel)) return new_bool(false);
  py::object config = call_method(nlp, kGetPipeConfig, {pipe_name});
  py::object model = getitem_default(config, kModel, new_dict());
  return getitem_default(model, kExclusiveClasses, default_value);
}

const Def kInferExclusiveDef{
    "infer_exclusive",
    "infer_exclusive(nlp: Language, pipe_name: str, default_value: bool = True) -> bool\n\n"
    "Infer whether categories are mutually exclusive based on the component.",
    infer_exclusive};

// add_text_classifier -----------------------------------------------------------

// component.initialize(partial(create_examples, nlp, labels), nlp=nlp, labels=labels)
void initialize_classifier(const Args& a, py::handle component, py::handle nlp, py::handle labels) {
  py::object get_examples = call(a.global(kPartial), {a.global(kCreateExamples), nlp, labels});
  call(get_attr(component, kInitialize), {get_examples}, kNlpLabels, {nlp, labels});
}

// Extends the caller's list by the component's labels that it lacks, in the
// component's order. Returns whether the list holds a label that the
// component lacks, which only a new classifier can learn.
bool extend_to_component_labels(py::handle labels, py::handle component_labels) {
  py::object own = checked(PySet_New(labels.ptr()));
  py::object theirs = checked(PySet_New(component_labels.ptr()));
  py::object missing = new_list();
  Iter it(component_labels);
  while (py::object label = it.next()) {
    if (contains(own, label)) continue;
    append(missing, label);
    set_add(own, label);
  }
  if (length(missing) > 0) call_method(labels, kExtend, {missing});
  return !equals(own, theirs);
}

// A name that no component of the pipeline has, disabled ones included.
py::object unused_name(py::handle nlp, py::handle name) {
  std::string candidate = str(name) + "_replaced";
  py::object taken = get_attr(nlp, kComponentNames);
  while (contains(taken, to_str(candidate))) candidate += "_";
  return to_str(candidate);
}

// A new, untrained classifier of the factory `name` in place of the one of
// that name, set up for `labels`. The old one is set aside under another
// name until the new one is set up, so that a failed set-up puts it back as
// it was: its object, weights, configuration and place.
void replace_classifier(const Args& a, py::handle nlp, py::handle name, py::handle labels) {
  py::object aside = unused_name(nlp, name);
  call_method(nlp, kRenamePipe, {name, aside});
  try {
    py::object component = call_method(nlp, kAddPipe, {name}, kBefore, {aside});
    initialize_classifier(a, component, nlp, labels);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (contains(get_attr(nlp, kComponentNames), name)) call_method(nlp, kRemovePipe, {name});
    call_method(nlp, kRenamePipe, {aside, name});
    throw;
  }
  call_method(nlp, kRemovePipe, {aside});
}

// An existing classifier is compared by its distinct labels, and the caller's
// list gains only the labels it lacks. A classifier that knows every label
// the caller asks for keeps what it has learned; a new one is made only for
// a label it lacks. A classifier that fails to set up leaves the pipeline
// as it found it (but for the sentence boundaries).
py::object add_text_classifier(Args& a) {
  enum { kNlpArg, kLabelsArg, kExclusiveClassesArg, kSbdNameArg };
  py::handle nlp = a[kNlpArg], labels = a[kLabelsArg], sbd_name = a[kSbdNameArg];
  py::object names = get_attr(nlp, kPipeNames);
  if (!contains(names, kParser) && !contains(names, sbd_name)) call_method(nlp, kAddPipe, {sbd_name});

  py::object name = borrow(truthy(a[kExclusiveClassesArg]) ? kTextcat.get() : kTextcatMultilabel.get());
  if (!contains(get_attr(nlp, kPipeNames), name)) {
    py::object component = call_method(nlp, kAddPipe, {name});
    try {
      initialize_classifier(a, component, nlp, labels);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      call_method(nlp, kRemovePipe, {name});
      throw;
    }
    return name;
  }

  py::object component = call_method(nlp, kGetPipe, {name});
  if (extend_to_component_labels(labels, get_attr(component, kLabels)))
    replace_classifier(a, nlp, name, labels);
  return name;
}

const Def kAddTextClassifierDef{
    "add_text_classifier",
    "add_text_classifier(nlp: Language, labels: Iterable[str], exclusive_classes: bool = False, "
    "sbd_name: str = 'sentencizer', **kwargs) -> str",
    add_text_classifier};

// predict -----------------------------------------------------------------------

// Each question about one text gets a task hash of its own, so the feed can
// tell the label questions apart; the input hash stays the record's (made
// from its text when it has none), so exclusion by input hash still matches
// the record. Both keys stay where the record had them.
py::object hash_question(const Globals& g, py::object task) {
  py::object task_key = g.get(kTaskHashAttr);
  if (!contains(task, task_key)) return call(g.get(kSetHashes), {task});
  // set_hashes keeps a task hash that is there: it hashes a copy without it.
  py::object scratch = dict_copy(task);
  if (PyObject_DelItem(scratch.ptr(), task_key.ptr()) < 0) throw_python_error();
  scratch = call(g.get(kSetHashes), {scratch});
  py::object input_key = g.get(kInputHashAttr);
  setitem(task, input_key, getitem(scratch, input_key));
  setitem(task, task_key, getitem(scratch, task_key));
  return task;
}

// The question whether the record's text has `label`: a copy of the record
// with the label and its score, hashed, paired with its priority.
py::object label_question(const Globals& g, py::handle record, py::handle text, py::handle cats,
                          py::handle label) {
  py::object score = getitem(cats, label);
  py::object task = deep_copy(record);
  setitem(task, kText, text);
  setitem(task, kLabel, label);
  setitem(task, kScore, score);
  setitem(task, kPriority, score);
  setitem(task, kSpans, new_list());
  setitem(setdefault(task, kMeta, new_dict()), kScore, score);
  task = hash_question(g, std::move(task));
  return tuple_of(getitem(task, kPriority), task);
}

Gen predict_gen(Globals g, py::object stream, py::object nlp, py::object labels, py::object batch_size) {
  // The pipe this step reads is held by its Iter alone (see Gen).
  Iter it(call(get_attr(nlp, kPipe), {text_pairs(stream, kText, "predict.<locals>.<genexpr>")},
               kPipeTuples, {batch_size, Py_True}));
  FrameRef processed, doc, record, cats, text, label;
  while (it.next(processed)) {
    unpack_to(processed, doc, record);
    cats = get_attr(doc, kCats);
    text = get_attr(doc, kText);
    Iter label_it(labels);
    while (label_it.next(label)) co_yield label_question(g, record, text, cats, label);
  }
}

py::object predict(Args& a) {
  enum { kStreamArg, kNlpArg, kLabelsArg, kBatchSizeArg };
  return make_generator(predict_gen(a.globals(), a.object(kStreamArg), a.object(kNlpArg), a.object(kLabelsArg),
                                    a.object(kBatchSizeArg)),
                        "predict");
}

const Def kPredictDef{
    "predict",
    "predict(stream: StreamType, nlp: Language, labels: Iterable[str], batch_size: int) -> ScoredStreamType",
    predict};

// TextClassifier ------------------------------------------------------------------

py::object classifier_init(Args& a) {
  enum { kSelf, kNlpArg, kLabelsArg, kPipeNameArg };
  py::handle self = a[kSelf], nlp = a[kNlpArg], labels = a[kLabelsArg], pipe_name = a[kPipeNameArg];
  set_attr(self, kExclusiveClasses, call(a.global(kInferExclusive), {nlp, pipe_name}));
  set_attr(self, kNlp, nlp);
  set_attr(self, kPipeName, pipe_name);
  set_attr(self, kLabels, labels);
  set_attr(self, kHistory, new_list());
  set_attr(self, kOptimizer, call(a.global(kAdam), {}));
  return py::none();
}

const Def kInitDef{"__init__",
                   "TextClassifier.__init__(self, nlp: Language, labels: Iterable[str], pipe_name: str) -> None",
                   classifier_init};

py::object classifier_call(Args& a) {
  enum { kSelf, kStreamArg, kBatchSizeArg };
  py::handle self = a[kSelf];
  return call(a.global(kPredict), {a[kStreamArg], get_attr(self, kNlp), get_attr(self, kLabels), a[kBatchSizeArg]});
}

const Def kCallDef{"__call__",
                   "TextClassifier.__call__(self, stream: StreamType, batch_size: int = 32) -> ScoredStreamType",
                   classifier_call};

// Every answer of the batch is read and turned into an example before the
// component's update changes any weights, and its categories are checked (by
// _update and by spaCy) before it trains; `drop` is checked and `revise` read
// before the first step, and the history grows only once all training of the
// call has succeeded. So a bad answer or argument fails its own update,
// changes nothing and is never replayed.
py::object classifier_update(Args& a) {
  enum { kSelf, kExamplesArg, kReviseArg, kDropArg };
  py::handle self = a[kSelf], examples = a[kExamplesArg], drop = a[kDropArg];
  models::check_drop(drop);
  const bool revise = truthy(a[kReviseArg]);
  py::object answers =
      call(a.global(kConvertOptionsToCats), {examples}, kExclusive, {get_attr(self, kExclusiveClasses)});
  if (!truthy(answers)) return new_float(0.0);

  const Py_ssize_t n = length(answers);
  py::object texts = new_list(), cats_dicts = new_list();
  Iter it(answers);
  while (py::object answer = it.next()) {
    append(texts, getitem(answer, kText));
    append(cats_dicts, getitem(answer, kCats));
  }

  py::object losses = new_dict();
  py::object update = get_attr(self, k_Update);
  call(update, {texts, cats_dicts, losses}, kDrop, {drop});

  py::object history = get_attr(self, kHistory);
  if (revise && length(history) >= n) {
    py::object random = a.global(kRandom);
    py::object stop_below = new_float(0.2);
    while (true) {
      py::object draw = call_method(random, kRandom);
      if (compare(draw, stop_below, Py_LT)) break;
      call_method(random, kShuffle, {history});
      py::object sample_texts = checked(PyTuple_New(n)), sample_cats = checked(PyTuple_New(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        auto [text, cats] = unpack<2>(item(history, i));
        PyTuple_SET_ITEM(sample_texts.ptr(), i, text.release().ptr());
        PyTuple_SET_ITEM(sample_cats.ptr(), i, cats.release().ptr());
      }
      call(update, {sample_texts, sample_cats, losses}, kDrop, {drop});
    }
  }

  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object pair = tuple_of(item(texts, i), item(cats_dicts, i));
    append(history, pair);
  }
  return getitem_default(losses, get_attr(self, kPipeName), new_float(0.0));
}

const Def kUpdateDef{"update",
                     "TextClassifier.update(self, examples: Iterable[TaskType], revise: bool = False, "
                     "drop: float = 0.0) -> float",
                     classifier_update};

// spaCy trains a category that the component lacks (None, 3, a misspelt
// label) without complaint: an exclusive classifier learns an all-zero
// target from it. An example with such a category (as the example holds
// them, whatever form the caller gave) is refused before anything trains, as
// the tagger refuses a tag that its component lacks.
void check_categories(py::handle example, py::handle labels, py::handle pipe_name) {
  Iter it(get_attr(get_attr(example, kReference), kCats));
  while (py::object label = it.next()) {
    if (contains(labels, label)) continue;
    py::object text = get_attr(get_attr(example, kPredicted), kText);
    raise(PyExc_ValueError, "Can't train on the answer for the text " + models::short_repr(text) + ": the component '" +
                                str(pipe_name) + "' has no label " + models::short_repr(label) +
                                ". Available labels: " + str(to_list(labels)));
  }
}

py::object classifier_private_update(Args& a) {
  enum { kSelf, kTextsArg, kCatsDictsArg, kLossesArg, kDropArg };
  py::handle self = a[kSelf], drop = a[kDropArg];
  models::check_drop(drop);
  py::object nlp = get_attr(self, kNlp), pipe_name = get_attr(self, kPipeName);
  py::object batch_size = new_int(64);
  py::object docs = to_list(call(get_attr(nlp, kPipe), {a[kTextsArg]}, kBatchSize, {batch_size}));

  py::object component = call_method(nlp, kGetPipe, {pipe_name});
  py::object labels = get_attr_or_null(component, kLabels);
  py::object from_dict = get_attr(a.global(kExample), kFromDict);
  py::object examples = new_list();
  Iter doc_it(docs), cats_it(a[kCatsDictsArg]);
  while (py::object doc = doc_it.next()) {
    py::object cats = cats_it.next();
    if (!cats) break;
    py::object annotations = new_dict();
    setitem(annotations, kCats, cats);
    py::object example = call(from_dict, {doc, annotations});
    if (labels) check_categories(example, labels, pipe_name);
    append(examples, example);
  }

  call(get_attr(component, kUpdate), {examples}, kComponentUpdate,
       {a[kLossesArg], get_attr(self, kOptimizer), drop});
  return py::none();
}

const Def kPrivateUpdateDef{"_update",
                            "TextClassifier._update(self, texts: Iterable[str], "
                            "cats_dicts: Iterable[Dict[str, float]], losses: Dict[str, float], "
                            "drop: float = 0.0) -> None",
                            classifier_private_update};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(textcat, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "The text classifier in the loop: add_text_classifier and infer_exclusive make sure a pipeline holds a "
      "text classification component and read how it is set up; predict asks one yes/no question per record and"
      " label, scored by the pipeline; TextClassifier trains the component from the answers, optionally "
      "replaying a random sample of earlier ones.";
  import_into(m, "typing", {"Iterable", "List", "Dict"});
  set_attr(m, kCopy, import_module("copy"));
  set_attr(m, kRandom, import_module("random"));
  import_into(m, "functools", {"partial"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "thinc.api", {"Adam"});
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "tessary.components.preprocess", {"convert_options_to_cats"});
  import_into(m, "tessary.types", {"StreamType", "ScoredStreamType", "TaskType"});
  import_into(m, "tessary.util", {"set_hashes", "INPUT_HASH_ATTR", "TASK_HASH_ATTR"});
  for (const Def* def : {&kCreateExamplesDef, &kInferExclusiveDef, &kAddTextClassifierDef, &kPredictDef})
    def_function(m, *def);
  ClassBuilder(m, "TextClassifier")
      .method(kInitDef)
      .method(kCallDef)
      .method(kUpdateDef)
      .method(kPrivateUpdateDef)
      .finish();
}
