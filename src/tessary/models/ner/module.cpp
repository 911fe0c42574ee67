// tessary.models.ner: the entity recognition model in the loop.
//
// This file builds the module's namespace in its documented order (imports,
// NUMERICS, the functions and the two classes) and holds the two pipeline
// helpers and the small C API helpers the other files share.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {

const Name kSetHashes("set_hashes"), kInputHashAttr("INPUT_HASH_ATTR"), kBinaryAttr("BINARY_ATTR"),
    kBeamDensity("NER_DEFAULT_BEAM_DENSITY"), kIncorrectKey("NER_DEFAULT_INCORRECT_KEY"), kNumerics("NUMERICS"),
    kPartitionAll("partition_all"), kCounter("Counter"), kSpan("Span"), kBatchBeam("_BatchBeam"),
    kMergeSpans("merge_spans"), kSpanDictsToSpans("_span_dicts_to_spans"), kSpanDictsToTuples("_span_dicts_to_tuples"),
    kScoreEnts("_score_ents"), kFilterSpans("filter_spans"), kExample("Example"), kSetEntsDefault("SetEntsDefault"),
    kToolz("toolz"), kRandom("random"), kCopyNlp("copy_nlp"), kAdam("Adam"), kPredict("predict");

const Name kText("text"), kSpans("spans"), kMeta("meta"), kScore("score"), kStart("start"), kEnd("end"),
    kLabel("label"), kRank("rank"), kSource("source"), kInputHash("input_hash"), kAnswer("answer"), kAccept("accept"),
    kReject("reject");

// ---------------------------------------------------------------------------
// Defaults as attributes

namespace {

py::object defaults_tuple(const std::vector<LegacyParam>& params) {
  std::vector<py::object> values;
  for (const auto& p : params)
    if (p.has_default) values.push_back(p.value);
  if (values.empty()) return py::none();
  py::tuple t(values.size());
  for (size_t i = 0; i < values.size(); ++i) t[i] = values[i];
  return t;
}

}  // namespace

py::object def_fn(py::module_& m, LegacyDef def) {
  py::object defaults = defaults_tuple(def.params);
  py::object fn = def_function(m, std::move(def));
  static const Name name("__defaults__");
  set_attr(fn, name, defaults);
  return fn;
}

Methods& Methods::method(LegacyDef def) {
  defaults_.emplace_back(def.name, defaults_tuple(def.params));
  builder_.method(std::move(def));
  return *this;
}

py::object Methods::finish() {
  py::object cls = builder_.finish();
  static const Name name("__defaults__");
  py::object ns = get_attr(cls, "__dict__");
  for (auto& [method, defaults] : defaults_) set_attr(getitem(ns, py::str(method)), name, defaults);
  return cls;
}

namespace {

// ---------------------------------------------------------------------------
// guess_batch_size / ensure_sentencizer

py::object guess_batch_size(Args& a) {
  py::object twenty = new_int(20), four = new_int(4), sixteen = new_int(16);
  py::object q = checked(PyNumber_FloorDivide(a[0].ptr(), twenty.ptr()));
  py::object value = compare(q, four, Py_GT) ? q : four;
  return compare(sixteen, value, Py_LT) ? sixteen : value;
}

py::object ensure_sentencizer(Args& a) {
  static const Name kPipeNames("pipe_names"), kAddPipe("add_pipe");
  py::handle nlp = a[0];
  py::object sentencizer = py::str("sentencizer");
  if (contains(get_attr(nlp, kPipeNames), sentencizer)) return py::none();
  call_kw(get_attr(nlp, kAddPipe), {sentencizer}, {{"first", py::bool_(true)}});
  a.log("MODEL: Added sentence boundary detector to model pipeline", get_attr(nlp, kPipeNames));
  return py::none();
}

// ---------------------------------------------------------------------------
// Import-time set-up

// The annotations of a class's methods are built when the class is made, so
// a name that cannot take part in them fails the import as it would there.
void build_annotations(py::module_& m, std::initializer_list<const char*> expressions) {
  // A copy of the namespace, so evaluating adds no __builtins__ to the module.
  py::object globals = checked(PyDict_Copy(PyModule_GetDict(m.ptr())));
  for (const char* expr : expressions) checked(PyRun_String(expr, Py_eval_input, globals.ptr(), globals.ptr()));
}

}  // namespace
}  // namespace tessary::ner

PYBIND11_MODULE(ner, m) {
  using namespace tessary;
  using namespace tessary::ner;
  init_core();

  import_into(m, "typing", {"Iterable", "List", "Dict", "Optional", "Any", "Union", "Tuple"});
  m.attr("random") = py::module_::import("random");
  import_into(m, "collections", {"Counter", "defaultdict"});
  m.attr("copy") = py::module_::import("copy");
  m.attr("toolz") = py::module_::import("toolz");
  import_into(m, "toolz", {"partition_all"});
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "spacy.tokens", {"Span", "Doc", "Token"});
  import_into(m, "spacy.tokens.doc", {"SetEntsDefault"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "spacy.util", {"filter_spans"});
  import_into(m, "thinc.api", {"Adam"});
  import_into(m, "tessary.util", {"set_hashes", "INPUT_HASH_ATTR", "log", "copy_nlp"});
  import_into(m, "tessary.util", {"NER_DEFAULT_INCORRECT_KEY", "NER_DEFAULT_BEAM_DENSITY", "BINARY_ATTR"});
  import_into(m, "tessary.types", {"TaskType", "StreamType", "ScoredStreamType"});

  py::set numerics;
  for (const char* label : {"QUANTITY", "DATE", "CARDINAL", "TIME", "MONEY", "ORDINAL", "PERCENT"})
    numerics.add(py::str(label));
  m.attr("NUMERICS") = numerics;

  def_fn(m, {"guess_batch_size",
             "guess_batch_size(n_examples: int) -> int\n"
             "Heuristic to guess batch size: min(n_examples / 20, 16)",
             {"n_examples"},
             guess_batch_size,
             1});
  add_merge_spans(m);
  build_annotations(m, {"Iterable[str]", "Iterable[Dict[str, Any]]", "Optional[bool]", "List[Tuple[int, int, str]]",
                        "List[Tuple[Dict[str, Union[float, int]], List[Dict[str, Any]]]]", "List[Tuple[int, Span]]",
                        "Optional[str]", "Optional[int]", "List[Dict[str, Any]]"});
  add_batch_beam(m);
  add_predict(m);
  def_fn(m, {"ensure_sentencizer", "ensure_sentencizer(nlp: Language) -> None", {"nlp"}, ensure_sentencizer, 1});
  build_annotations(m, {"Optional[Iterable[str]]", "Iterable[TaskType]", "List[str]", "List[Dict[str, Any]]",
                        "Dict[str, float]", "Optional[bool]"});
  add_entity_recognizer(m);
  add_scoring(m);
}
