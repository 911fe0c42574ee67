// tessary.models.textcat: the text classifier in the loop.
//
// The set-up functions make sure the caller's pipeline holds a classification
// component; `predict` asks one yes/no question per record and label, scored
// by the pipeline; `TextClassifier` trains the component from the answers,
// optionally replaying a random sample of earlier ones.
#include "core/core.hpp"

namespace tessary {
namespace {

// Module-level names, looked up when they are used.
const Name kRandom("random"), kPartial("partial"), kAdam("Adam"), kExample("Example"),
    kConvertOptionsToCats("convert_options_to_cats"), kSetHashes("set_hashes"), kCreateExamples("create_examples"),
    kInferExclusive("infer_exclusive"), kPredict("predict"), kCopy("copy");

// Task keys and the classifier's configuration.
const Name kText("text"), kLabel("label"), kScore("score"), kPriority("priority"), kSpans("spans"), kMeta("meta"),
    kCats("cats"), kModel("model"), kExclusiveClasses("exclusive_classes");

// TextClassifier's attributes.
const Name kNlp("nlp"), kPipeName("pipe_name"), kLabels("labels"), kHistory("history"), kOptimizer("optimizer"),
    k_Update("_update");

// spaCy and the host.
const Name kPipeNames("pipe_names"), kPipeFactories("pipe_factories"), kGetPipeConfig("get_pipe_config"),
    kAddPipe("add_pipe"), kGetPipe("get_pipe"), kReplacePipe("replace_pipe"), kInitialize("initialize"),
    kMakeDoc("make_doc"), kFromDict("from_dict"), kPipe("pipe"), kUpdate("update"), kShuffle("shuffle"),
    kExtend("extend");

const Name kParser("parser"), kTextcat("textcat"), kTextcatMultilabel("textcat_multilabel");

const KwNames kNlpLabels({"nlp", "labels"}), kPipeTuples({"batch_size", "as_tuples"}), kBatchSize({"batch_size"}),
    kComponentUpdate({"losses", "sgd", "drop"}), kExclusive({"exclusive"}), kDrop({"drop"}),
    kOverwrite({"overwrite"});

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

// An existing classifier is compared by its distinct labels, and the caller's
// list gains only the labels it lacks: a call repeated with the same list
// finds the classifier equal and keeps what it has learned.
py::object add_text_classifier(Args& a) {
  py::handle nlp = a[0], labels = a[1], exclusive_classes = a[2], sbd_name = a[3];
  py::object names = get_attr(nlp, kPipeNames);
  if (!contains(names, kParser) && !contains(names, sbd_name)) call_method(nlp, kAddPipe, {sbd_name});

  py::object name = borrow(truthy(exclusive_classes) ? kTextcat.get() : kTextcatMultilabel.get());
  if (!contains(get_attr(nlp, kPipeNames), name)) {
    py::object component = call_method(nlp, kAddPipe, {name});
    initialize_classifier(a, component, nlp, labels);
    return name;
  }

  py::object component = call_method(nlp, kGetPipe, {name});
  py::object own = checked(PySet_New(labels.ptr()));
  py::object theirs = get_attr(component, kLabels);
  if (equals(own, checked(PySet_New(theirs.ptr())))) return name;

  py::object missing = new_list();
  Iter it(theirs);
  while (py::object label = it.next()) {
    if (contains(own, label)) continue;
    append(missing, label);
    set_add(own, label);
  }
  if (length(missing) > 0) call_method(labels, kExtend, {missing});
  component = call_method(nlp, kReplacePipe, {name, name});
  initialize_classifier(a, component, nlp, labels);
  return name;
}

const Def kAddTextClassifierDef{
    "add_text_classifier",
    "add_text_classifier(nlp: Language, labels: Iterable[str], exclusive_classes: bool = False, "
    "sbd_name: str = 'sentencizer', **kwargs) -> str",
    add_text_classifier};

// predict -----------------------------------------------------------------------

// (record["text"], record) for each record, as the pipeline asks for them.
Gen text_pairs_gen(py::object stream) {
  Iter it(stream);
  while (py::object record = it.next()) {
    py::object text = getitem(record, kText);
    py::object pair = tuple_of(text, record);
    co_yield pair;
  }
}

// Each question about one text gets a task hash of its own (the input hash
// stays that of the text), so the feed can tell the label questions apart.
Gen predict_gen(Globals g, py::object stream, py::object nlp, py::object labels, py::object batch_size) {
  // The streams this step reads are held by its Iter alone (see Gen).
  Iter it(call(get_attr(nlp, kPipe),
               {make_generator(text_pairs_gen(std::move(stream)), "<genexpr>", "predict.<locals>.<genexpr>")},
               kPipeTuples, {batch_size, Py_True}));
  while (py::object processed = it.next()) {
    auto [doc, record] = unpack<2>(processed);
    py::object cats = get_attr(doc, kCats);
    py::object text = get_attr(doc, kText);
    Iter label_it(labels);
    while (py::object label = label_it.next()) {
      py::object score = getitem(cats, label);
      py::object task = deep_copy(record);
      setitem(task, kText, text);
      setitem(task, kLabel, label);
      setitem(task, kScore, score);
      setitem(task, kPriority, score);
      setitem(task, kSpans, new_list());
      setitem(setdefault(task, kMeta, new_dict()), kScore, score);
      task = call(g.get(kSetHashes), {task}, kOverwrite, {Py_True});
      py::object pair = tuple_of(getitem(task, kPriority), task);
      co_yield pair;
    }
  }
}

py::object predict(Args& a) {
  return make_generator(predict_gen(a.globals(), a.object(0), a.object(1), a.object(2), a.object(3)), "predict");
}

const Def kPredictDef{
    "predict",
    "predict(stream: StreamType, nlp: Language, labels: Iterable[str], batch_size: int) -> ScoredStreamType",
    predict};

// TextClassifier ------------------------------------------------------------------

py::object classifier_init(Args& a) {
  py::handle self = a[0], nlp = a[1], labels = a[2], pipe_name = a[3];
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
  py::handle self = a[0];
  return call(a.global(kPredict), {a[1], get_attr(self, kNlp), get_attr(self, kLabels), a[2]});
}

const Def kCallDef{"__call__",
                   "TextClassifier.__call__(self, stream: StreamType, batch_size: int = 32) -> ScoredStreamType",
                   classifier_call};

// Every answer of the batch is read and turned into an example before the
// component's update changes any weights, and spaCy checks the categories
// before it trains; the history grows only once all training of the call has
// succeeded. So a bad answer fails its own update and is never replayed.
py::object classifier_update(Args& a) {
  py::handle self = a[0], examples = a[1], revise = a[2], drop = a[3];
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
  if (truthy(revise) && length(history) >= n) {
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

py::object classifier_private_update(Args& a) {
  py::handle self = a[0], texts = a[1], cats_dicts = a[2], losses = a[3], drop = a[4];
  py::object nlp = get_attr(self, kNlp);
  py::object batch_size = new_int(64);
  py::object docs = to_list(call(get_attr(nlp, kPipe), {texts}, kBatchSize, {batch_size}));

  py::object from_dict = get_attr(a.global(kExample), kFromDict);
  py::object examples = new_list();
  Iter doc_it(docs), cats_it(cats_dicts);
  while (py::object doc = doc_it.next()) {
    py::object cats = cats_it.next();
    if (!cats) break;
    py::object annotations = new_dict();
    setitem(annotations, kCats, cats);
    append(examples, call(from_dict, {doc, annotations}));
  }

  py::object component = call_method(nlp, kGetPipe, {get_attr(self, kPipeName)});
  call(get_attr(component, kUpdate), {examples}, kComponentUpdate, {losses, get_attr(self, kOptimizer), drop});
  return py::none();
}

const Def kPrivateUpdateDef{"_update",
                            "TextClassifier._update(self, texts: Iterable[str], "
                            "cats_dicts: Iterable[Dict[str, float]], losses: Dict[str, float], "
                            "drop: float = 0.0) -> None",
                            classifier_private_update};

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(textcat, m) {
  using namespace tessary;
  init_core();
  m.doc() = "The text classifier in the loop: add_text_classifier and infer_exclusive make sure a pipeline holds a text classification component and read how it is set up; predict asks one yes/no question per record and label, scored by the pipeline; TextClassifier trains the component from the answers, optionally replaying a random sample of earlier ones.";
  import_into(m, "typing", {"Iterable", "List", "Dict"});
  set_attr(m, kCopy, import_module("copy"));
  set_attr(m, kRandom, import_module("random"));
  import_into(m, "functools", {"partial"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "thinc.api", {"Adam"});
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "tessary.components.preprocess", {"convert_options_to_cats"});
  import_into(m, "tessary.types", {"StreamType", "ScoredStreamType", "TaskType"});
  import_into(m, "tessary.util", {"set_hashes"});
  for (const Def* def : {&kCreateExamplesDef, &kInferExclusiveDef, &kAddTextClassifierDef, &kPredictDef})
    def_function(m, *def);
  ClassBuilder(m, "TextClassifier")
      .method(kInitDef)
      .method(kCallDef)
      .method(kUpdateDef)
      .method(kPrivateUpdateDef)
      .finish();
}
