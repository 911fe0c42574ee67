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
// C API helpers

py::object get_attr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }

py::object get_attr(py::handle obj, const char* name) { return checked(PyObject_GetAttrString(obj.ptr(), name)); }

void set_attr(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) < 0) throw_python_error();
}

void setitem(py::handle obj, py::handle key, py::handle value) {
  int r = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw_python_error();
}

py::object setdefault(py::handle obj, py::handle key, py::handle default_) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject* value = PyDict_SetDefault(obj.ptr(), key.ptr(), default_.ptr());  // borrowed
    if (!value) throw_python_error();
    return py::reinterpret_borrow<py::object>(value);
  }
  static const Name name("setdefault");
  return call_method(obj, name, {key, default_});
}

void append(py::handle list, py::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw_python_error();
    return;
  }
  static const Name name("append");
  call_method(list, name, {value});
}

Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw_python_error();
  return n;
}

py::object item(py::handle obj, Py_ssize_t i) {
  if (PyList_CheckExact(obj.ptr()) && i >= 0 && i < PyList_GET_SIZE(obj.ptr()))
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), i));
  py::object index = new_int(i);
  return checked(PyObject_GetItem(obj.ptr(), index.ptr()));
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw_python_error();
  return r == 1;
}

py::object to_list(py::handle iterable) { return checked(PySequence_List(iterable.ptr())); }

py::object dict_copy(py::handle obj) {
  if (PyDict_CheckExact(obj.ptr())) return checked(PyDict_Copy(obj.ptr()));
  return call(reinterpret_cast<PyObject*>(&PyDict_Type), {obj});
}

void unpack_into(py::handle value, py::object* out, Py_ssize_t n) {
  PyObject* v = value.ptr();
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size == n) {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, i));
      return;
    }
    if (size < n)
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
    else
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw_python_error();
  }
  PyObject* it = PyObject_GetIter(v);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(v)->tp_name);
    }
    throw_python_error();
  }
  Iter iter(py::reinterpret_steal<py::object>(it));
  for (Py_ssize_t got = 0; got < n; ++got) {
    out[got] = iter.next();
    if (!out[got]) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
      throw_python_error();
    }
  }
  if (iter.next()) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw_python_error();
  }
}

py::object new_int(long long value) { return checked(PyLong_FromLongLong(value)); }
py::object new_float(double value) { return checked(PyFloat_FromDouble(value)); }
py::object new_list() { return checked(PyList_New(0)); }
py::object new_dict() { return checked(PyDict_New()); }

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args) {
  PyObject* argv[8];
  size_t n = 0;
  argv[n++] = obj.ptr();
  for (auto a : args) argv[n++] = a.ptr();
  return checked(PyObject_VectorcallMethod(name.get(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyObject* KwNames::get() const {
  if (!tuple_) {
    py::tuple t(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) t[i] = py::reinterpret_steal<py::str>(PyUnicode_InternFromString(names_[i]));
    tuple_ = t.release().ptr();
  }
  return tuple_;
}

py::object call_kwnames(py::handle callable, std::initializer_list<py::handle> args, const KwNames& kwnames,
                        std::initializer_list<py::handle> kwvalues) {
  PyObject* argv[16];
  size_t n = 0;
  for (auto a : args) argv[n++] = a.ptr();
  for (auto v : kwvalues) argv[n++] = v.ptr();
  return checked(PyObject_Vectorcall(callable.ptr(), argv, args.size(), kwnames.get()));
}

bool as_u64(py::handle value, std::uint64_t* out) {
  if (!PyLong_CheckExact(value.ptr())) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative or too large: compared as host objects instead
    return false;
  }
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Defaults as attributes

namespace {

py::object defaults_tuple(const std::vector<Param>& params) {
  std::vector<py::object> values;
  for (const auto& p : params)
    if (p.has_default) values.push_back(p.default_);
  if (values.empty()) return py::none();
  py::tuple t(values.size());
  for (size_t i = 0; i < values.size(); ++i) t[i] = values[i];
  return t;
}

}  // namespace

py::object def_fn(py::module_& m, Def def) {
  py::object defaults = defaults_tuple(def.params);
  py::object fn = def_function(m, std::move(def));
  static const Name name("__defaults__");
  set_attr(fn, name, defaults);
  return fn;
}

Methods& Methods::method(Def def) {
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

// `from module import names...`, failing like the host's import statement.
void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::object mod = checked(PyImport_ImportModule(module));
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
      throw_python_error();
    }
    m.attr(name) = py::reinterpret_steal<py::object>(value);
  }
}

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

  import_from(m, "typing", {"Iterable", "List", "Dict", "Optional", "Any", "Union", "Tuple"});
  m.attr("random") = py::module_::import("random");
  import_from(m, "collections", {"Counter", "defaultdict"});
  m.attr("copy") = py::module_::import("copy");
  m.attr("toolz") = py::module_::import("toolz");
  import_from(m, "toolz", {"partition_all"});
  import_from(m, "spacy.training", {"Example"});
  import_from(m, "spacy.tokens", {"Span", "Doc", "Token"});
  import_from(m, "spacy.tokens.doc", {"SetEntsDefault"});
  import_from(m, "spacy.language", {"Language"});
  import_from(m, "spacy.util", {"filter_spans"});
  import_from(m, "thinc.api", {"Adam"});
  import_from(m, "tessary.util", {"set_hashes", "INPUT_HASH_ATTR", "log", "copy_nlp"});
  import_from(m, "tessary.util", {"NER_DEFAULT_INCORRECT_KEY", "NER_DEFAULT_BEAM_DENSITY", "BINARY_ATTR"});
  import_from(m, "tessary.types", {"TaskType", "StreamType", "ScoredStreamType"});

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
