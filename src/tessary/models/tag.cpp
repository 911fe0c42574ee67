// tessary.models.tag: the tagger in the loop.
//
// `Tagger` asks one yes/no question per token and tag label, scored by the
// live pipeline's tagger, and trains the pipeline from the answers: an
// accepted tag becomes the token's gold tag, a rejected one its negative form
// (`merge_tag_annotations`). `merge_tags` folds answered questions into one
// record per text for callers that store them; the tagger does not use it.
#include "core/core.hpp"
#include "tessary/models/common/common.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace tessary {
namespace {

// Module-level names, looked up when they are used.
const Name kSetHashes("set_hashes"), kBinaryAttr("BINARY_ATTR"), kMissingValue("MISSING_VALUE"),
    kPosToNegLabel("pos_to_neg_label"), kExample("Example"), kDoc("Doc"), kAdam("Adam"),
    kMergeTagAnnotations("merge_tag_annotations");

// Task, token and span keys.
const Name kText("text"), kTokens("tokens"), kSpans("spans"), kMeta("meta"), kScore("score"), kStart("start"),
    kEnd("end"), kTokenStart("token_start"), kTokenEnd("token_end"), kLabel("label"), kWs("ws"),
    kAnswer("answer"), kAccept("accept"), kReject("reject"), kIgnore("ignore"), kTags("tags");

// Tagger's attributes.
const Name kNlp("nlp"), kLabels("labels"), kName("name"), kOptimizer("optimizer"), k_Update("_update");

// spaCy and the host.
const Name kPipeNames("pipe_names"), kGetPipe("get_pipe"), kPipeline("pipeline"), kMakeDoc("make_doc"),
    kModel("model"), kPredict("predict"), kShape("shape"), kIdx("idx"), kI("i"), kVocab("vocab"),
    kFromDict("from_dict"), kUpdate("update"), kIndex("index"), kItems("items"), kExtend("extend"),
    kCopy("copy");

const KwNames kOverwrite({"overwrite"}), kWordsSpaces({"words", "spaces"}), kLossesSgd({"losses", "sgd"});


// merge_tags -------------------------------------------------------------------

py::object merge_tags(Args& a) { return models::merge_by_text(a.globals(), a[0], {kSpans, "tag spans"}); }

const Def kMergeTagsDef{"merge_tags", "merge_tags(examples: Iterable[TaskType]) -> List[TaskType]", merge_tags};

// merge_tag_annotations --------------------------------------------------------

// Per token: the label of the last accept that names it, else the negative
// form of the first reject's label, else the missing value. Every span must
// be the exact character extent of one token, whatever its answer.
py::object merge_tag_annotations(Args& a) {
  py::handle doc = a[0], span_tuples = a[1];
  py::object output = new_list();

  py::object token_map = new_dict();
  {
    long long i = 0;
    Iter tokens(doc);
    while (py::object token = tokens.next()) {
      py::object idx = get_attr(token, kIdx);
      py::object end = checked(PyNumber_Add(idx.ptr(), new_int(length(get_attr(token, kText))).ptr()));
      setitem(token_map, tuple_of(idx, end), new_int(i++));
    }
  }

  py::object missing = a.global(kMissingValue);
  const Py_ssize_t n = length(doc);
  py::object tags = checked(PyList_New(n));
  for (Py_ssize_t k = 0; k < n; ++k) PyList_SET_ITEM(tags.ptr(), k, borrow(missing).release().ptr());

  Iter pairs(span_tuples);
  while (py::object pair = pairs.next()) {
    auto [answer, spans] = unpack<2>(pair);
    Iter span_it(spans);
    while (py::object span = span_it.next()) {
      auto [start, end, label] = unpack<3>(span);
      py::object tag_index = getitem(token_map, tuple_of(start, end));
      if (equals(answer, kAccept)) {
        setitem(tags, tag_index, label);
      } else if (equals(answer, kReject) && equals(getitem(tags, tag_index), missing)) {
        setitem(tags, tag_index, call(a.global(kPosToNegLabel), {label}));
      }
    }
  }

  py::object annotations = new_dict();
  setitem(annotations, kTags, tags);
  append(output, call(get_attr(a.global(kExample), kFromDict), {doc, annotations}));
  return output;
}

const Def kMergeTagAnnotationsDef{
    "merge_tag_annotations",
    "merge_tag_annotations(doc: Doc, span_tuples: List[Tuple[str, List[Tuple]]]) -> List[Example]",
    merge_tag_annotations};

// ensure_tagger ----------------------------------------------------------------

py::object ensure_tagger(Args& a) {
  py::handle nlp = a[0], name = a[1];
  py::object names = get_attr(nlp, kPipeNames);
  if (contains(names, name)) return call_method(nlp, kGetPipe, {name});
  const std::string n = str(name);
  raise(PyExc_KeyError, "No component '" + n + "' found in pipeline. The '" + n +
                            "' may be missing or disabled in this pipeline. Available enabled names: " + str(names));
}

const Def kEnsureTaggerDef{"ensure_tagger", "ensure_tagger(nlp: Language, name: str) -> Callable", ensure_tagger};

// Scores -----------------------------------------------------------------------

// One document's score matrix, read a row at a time. A tagger's model gives
// unnormalised scores at prediction time unless it was built to normalise
// them, so each row becomes a probability distribution (softmax) unless it
// already is one: every score then lies in [0, 1] and the sorters compare
// like with like. The entries are read from the array's buffer when it holds
// floats or doubles in the expected shape, else by the two-index lookup.
class ScoreRows {
 public:
  ScoreRows(py::object matrix, Py_ssize_t rows, Py_ssize_t cols) : matrix_(std::move(matrix)), cols_(cols) {
    if (!PyObject_CheckBuffer(matrix_.ptr())) return;
    if (PyObject_GetBuffer(matrix_.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
      PyErr_Clear();  // the lookup below raises whatever the entries raise
      return;
    }
    held_ = true;
    const char* f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=') ++f;
    if (std::strcmp(f, "f") == 0 && view_.itemsize == sizeof(float)) kind_ = kFloat;
    if (std::strcmp(f, "d") == 0 && view_.itemsize == sizeof(double)) kind_ = kDouble;
    if (view_.ndim != 2 || view_.shape[0] != rows || view_.shape[1] != cols) kind_ = kLookup;
  }
  ~ScoreRows() {
    if (held_) PyBuffer_Release(&view_);
  }
  ScoreRows(const ScoreRows&) = delete;
  ScoreRows& operator=(const ScoreRows&) = delete;

  // Row i as probabilities.
  const std::vector<double>& row(Py_ssize_t i) {
    row_.assign(static_cast<size_t>(cols_), 0.0);
    for (Py_ssize_t j = 0; j < cols_; ++j) row_[static_cast<size_t>(j)] = entry(i, j);
    normalise();
    return row_;
  }

 private:
  enum Kind { kLookup, kFloat, kDouble };

  double entry(Py_ssize_t i, Py_ssize_t j) const {
    if (kind_ != kLookup && i >= 0 && i < view_.shape[0]) {
      const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1];
      if (kind_ == kFloat) {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
      }
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    py::object value = getitem(matrix_, tuple_of(new_int(i), new_int(j)));
    const double v = PyFloat_AsDouble(checked(PyNumber_Float(value.ptr())).ptr());
    return v;
  }

  void normalise() {
    bool distribution = true;
    double sum = 0.0, top = -HUGE_VAL;
    for (double v : row_) {
      if (!(v >= 0.0 && v <= 1.0)) distribution = false;
      sum += v;
      if (v > top) top = v;
    }
    if (row_.empty() || (distribution && std::fabs(sum - 1.0) <= kTolerance)) return;
    sum = 0.0;
    for (double& v : row_) {
      v = std::exp(v - top);
      sum += v;
    }
    for (double& v : row_) v /= sum;
  }

  // How far the sum of a row of single-precision probabilities strays from 1.
  static constexpr double kTolerance = 1e-4;

  py::object matrix_;
  Py_ssize_t cols_;
  Py_buffer view_{};
  bool held_ = false;
  Kind kind_ = kLookup;
  std::vector<double> row_;
};

// The span dicts of one token's questions, keys in the order tasks show
// them: each is a copy of the token's own dict with the label and score
// filled in, which spares the building of a dict per question. A lazy step
// keeps it across its yields: its dict is a FrameRef.
class TokenSpans {
 public:
  explicit TokenSpans(py::handle token) : span_(new_dict()) {
    py::object i = get_attr(token, kI), text = get_attr(token, kText), start = get_attr(token, kIdx);
    py::object end = checked(PyNumber_Add(start.ptr(), new_int(length(text)).ptr()));
    index_ = as_index(i);
    setitem(span_, kStart, start);
    setitem(span_, kEnd, end);
    setitem(span_, kTokenStart, i);
    setitem(span_, kTokenEnd, i);
    setitem(span_, kLabel, Py_None);
    setitem(span_, kText, text);
    setitem(span_, kScore, Py_None);
  }
  py::object make(py::handle label, py::handle score) const {
    py::object span = checked(PyDict_Copy(span_.ptr()));
    setitem(span, kLabel, label);
    setitem(span, kScore, score);
    return span;
  }
  // The token's index in its document.
  Py_ssize_t index() const { return index_; }

 private:
  FrameRef span_;
  Py_ssize_t index_ = 0;
};

// Tagger -----------------------------------------------------------------------

py::object tagger_init(Args& a) {
  enum { kSelf, kNlpArg, kLabelArg, kNameArg };
  py::handle self = a[kSelf];
  set_attr(self, kNlp, a[kNlpArg]);
  set_attr(self, kLabels, a[kLabelArg]);
  set_attr(self, kName, a[kNameArg]);
  set_attr(self, kOptimizer, call(a.global(kAdam), {}));
  return py::none();
}

const Def kInitDef{"__init__",
                   "Tagger.__init__(self, nlp: Language, label: Iterable[str] = None, name: str = 'tagger') -> None",
                   tagger_init};

py::object tagger_get_label_index(Args& a) {
  py::handle self = a[0];
  py::object tagger = call_method(get_attr(self, kNlp), kGetPipe, {get_attr(self, kName)});
  return call_method(get_attr(tagger, kLabels), kIndex, {a[1]});
}

const Def kGetLabelIndexDef{"get_label_index", "Tagger.get_label_index(self, label: str) -> int",
                            tagger_get_label_index};

// The tagger's score matrix of one record's document: the components before
// the tagger run on the document in pipeline order, then the tagger's model
// predicts on it (the tagger and the components after it do not run). Sets
// `found` when the walk met the tagger; a document without tokens gets no
// matrix (null), as there is nothing to ask about.
py::object record_scores(py::handle self, py::handle tagger, py::object& doc, bool& found) {
  py::object name = get_attr(self, kName);
  found = false;
  Iter pipeline(get_attr(get_attr(self, kNlp), kPipeline));
  while (py::object entry = pipeline.next()) {
    auto [pipe_name, component] = unpack<2>(entry);
    if (equals(pipe_name, name)) {
      found = true;
      if (length(doc) == 0) return {};
      py::object predicted = call_method(get_attr(tagger, kModel), kPredict, {list_of(doc)});
      return item(predicted, 0);
    }
    doc = call(component, {doc});
  }
  return {};
}

// The tagger's probabilities for one record: `doc` the record's document
// as the components before the tagger left it, `tag_labels` the tagger's
// labels (a list), `rows` a row of probabilities per token. False for a
// document without tokens, as there is nothing to ask about.
bool token_probabilities(py::handle self, py::handle tagger, py::handle eg, FrameRef& doc, FrameRef& tag_labels,
                         std::vector<std::vector<double>>& rows) {
  py::object walked = call_method(get_attr(self, kNlp), kMakeDoc, {getitem(eg, kText)});
  bool found = false;
  py::object matrix = record_scores(self, tagger, walked, found);
  doc = walked;
  check_assert(found);
  if (!matrix) return false;

  tag_labels = to_list(get_attr(tagger, kLabels));
  const Py_ssize_t n_tokens = length(doc), n_labels = length(tag_labels);
  py::object expected = tuple_of(new_int(n_tokens), new_int(n_labels));
  check_assert(equals(get_attr(matrix, kShape), expected));
  ScoreRows scores(matrix, n_tokens, n_labels);
  rows.clear();
  for (Py_ssize_t i = 0; i < n_tokens; ++i) rows.push_back(scores.row(i));
  return true;
}

// Whether the model asks about `label`: the model's labels, read anew for
// each question, hold it, or there are none.
bool asked(py::handle self, py::handle label) {
  py::object wanted = get_attr(self, kLabels);
  return !truthy(wanted) || contains(wanted, label);
}

// The question whether a token has `label`: a copy of the record with the
// token's span, hashed, paired with its score.
py::object tag_question(const Globals& g, py::handle eg, const TokenSpans& spans, py::handle label,
                        double probability) {
  py::object score = new_float(probability);
  py::object task = deep_copy(eg);
  setitem(task, kSpans, list_of(spans.make(label, score)));
  if (!contains(task, kMeta)) setitem(task, kMeta, new_dict());
  setitem(getitem(task, kMeta), kScore, score);
  task = call(g.get(kSetHashes), {task}, kOverwrite, {Py_True});
  setitem(task, g.get(kBinaryAttr), Py_True);
  return tuple_of(score, task);
}

Gen tagger_call_gen(Globals g, py::object self, py::object stream) {
  FrameRef tagger(call_method(get_attr(self, kNlp), kGetPipe, {get_attr(self, kName)}));
  FrameRef eg, doc, tag_labels, token, label;
  std::vector<std::vector<double>> rows;
  Iter records(stream);
  while (records.next(eg)) {
    if (!token_probabilities(self, tagger, eg, doc, tag_labels, rows)) continue;
    const Py_ssize_t n_labels = length(tag_labels);
    Iter tokens(doc);
    while (tokens.next(token)) {
      const TokenSpans spans(token);
      if (spans.index() < 0 || static_cast<size_t>(spans.index()) >= rows.size())
        raise(PyExc_IndexError, "token index outside its document");
      for (Py_ssize_t j = 0; j < n_labels; ++j) {
        label = item(tag_labels, j);
        if (!asked(self, label)) continue;
        co_yield tag_question(g, eg, spans, label, rows[static_cast<size_t>(spans.index())][static_cast<size_t>(j)]);
      }
    }
  }
}

py::object tagger_call(Args& a) {
  return make_generator(tagger_call_gen(a.globals(), a.object(0), a.object(1)), "__call__", "Tagger.__call__");
}

const Def kCallDef{"__call__",
                   "Tagger.__call__(self, stream: StreamType) -> ScoredStreamType\n"
                   "Apply the tagger, generating a task for each possible tag of each\n"
                   "        token.",
                   tagger_call};

// update -----------------------------------------------------------------------

py::object tagger_update(Args& a) {
  py::handle self = a[0];
  py::object kept = new_list();
  {
    Iter it(a[1]);
    while (py::object eg = it.next())
      if (compare(getitem(eg, kAnswer), kIgnore, Py_NE)) append(kept, eg);
  }
  if (length(kept) == 0) return new_float(0.0);

  py::object tokens_by_text = new_dict(), spans_by_text = new_dict();
  Iter answers(kept);
  while (py::object eg = answers.next()) {
    py::object text = getitem(eg, kText);
    py::object token_tuples = new_list();
    Iter token_it(getitem(eg, kTokens));
    while (py::object t = token_it.next()) {
      py::object word = getitem(t, kText), start = getitem(t, kStart), end = getitem(t, kEnd);
      py::object ws = getitem_default(t, kWs, Py_True);
      append(token_tuples, tuple_of(word, start, end, ws));
    }
    py::object span_tuples = new_list();
    Iter span_it(getitem(eg, kSpans));
    while (py::object s = span_it.next()) {
      py::object start = getitem(s, kStart), end = getitem(s, kEnd), label = getitem(s, kLabel);
      append(span_tuples, tuple_of(start, end, label));
    }
    py::object answer = getitem(eg, kAnswer);
    setitem(tokens_by_text, text, token_tuples);
    append(setdefault(spans_by_text, text, new_list()), tuple_of(answer, span_tuples));
  }

  py::object losses = new_dict();
  call(get_attr(self, k_Update), {tokens_by_text, spans_by_text, losses});
  return getitem_default(losses, get_attr(self, kName), new_float(0.0));
}

const Def kUpdateDef{"update", "Tagger.update(self, batch: Iterable[TaskType]) -> float", tagger_update};

// What the training would fail on once it has begun: spaCy takes a word that
// is not a str for a key of its string store (so an int silently becomes
// whatever string has that key), and a tag the tagger does not know fails in
// its loss after the components before it have taken their training step.
// Both are refused before anything trains.
void check_words(py::handle text, py::handle words) {
  const Py_ssize_t n = length(words);
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::object word = item(words, k);
    if (PyUnicode_Check(word.ptr())) continue;
    const std::string shown_text = models::short_repr(text), shown_word = models::short_repr(word);
    raise(PyExc_ValueError, "Can't build a document for the text " + shown_text + ": the text of token " +
                                std::to_string(k) + " is " + shown_word + ", not a string");
  }
}

// The labels of the enabled component that `update` trains under `name`,
// or null when there is none to check against.
py::object trained_labels(py::handle nlp, py::handle name) {
  if (!contains(get_attr(nlp, kPipeNames), name)) return {};
  return get_attr_or_null(call_method(nlp, kGetPipe, {name}), kLabels);
}

void check_labels(py::handle text, py::handle span_tuples, py::handle labels, py::handle name) {
  Iter pairs(span_tuples);
  while (py::object pair = pairs.next()) {
    auto [answer, spans] = unpack<2>(pair);
    if (!equals(answer, kAccept) && !equals(answer, kReject)) continue;
    Iter span_it(spans);
    while (py::object span = span_it.next()) {
      auto [start, end, label] = unpack<3>(span);
      if (contains(labels, label)) continue;
      const std::string shown_text = models::short_repr(text), shown_label = models::short_repr(label),
                        extent = models::short_repr(tuple_of(start, end));
      raise(PyExc_ValueError, "Can't train on the answers for the text " + shown_text + ": the component '" +
                                  str(name) + "' has no label " + shown_label + " (span " + extent +
                                  "). Available labels: " + str(to_list(labels)));
    }
  }
}

py::object tagger_private_update(Args& a) {
  py::handle self = a[0], tokens_by_text = a[1], spans_by_text = a[2], losses = a[3];
  py::object nlp = get_attr(self, kNlp);
  py::object labels = trained_labels(nlp, get_attr(self, kName));
  py::object vocab = get_attr(nlp, kVocab);
  py::object examples = new_list();
  Iter entries(call_method(tokens_by_text, kItems));
  while (py::object entry = entries.next()) {
    auto [text, token_tuples] = unpack<2>(entry);
    py::object words = new_list(), spaces = new_list();
    Iter token_it(token_tuples);
    while (py::object t = token_it.next()) {
      append(words, item(t, 0));
      append(spaces, item(t, 3));
    }
    check_words(text, words);
    py::object doc = call(a.global(kDoc), {vocab}, kWordsSpaces, {words, spaces});
    py::object span_tuples = getitem(spans_by_text, text);
    call_method(examples, kExtend, {call(a.global(kMergeTagAnnotations), {doc, span_tuples})});
    if (labels) check_labels(text, span_tuples, labels, get_attr(self, kName));
  }
  call(get_attr(nlp, kUpdate), {examples}, kLossesSgd, {losses, get_attr(self, kOptimizer)});
  return py::none();
}

const Def kPrivateUpdateDef{"_update",
                            "Tagger._update(self, tokens_by_text: Dict[str, List[Tuple]], "
                            "spans_by_text: Dict[str, List[Tuple[str, List[Tuple]]]], "
                            "losses: Dict[str, float]) -> None",
                            tagger_private_update};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(tag, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "The tagger in the loop: Tagger asks one yes/no question per token and tag label, scored by the "
      "pipeline's tagger, and trains the pipeline from the answers (merge_tag_annotations: an accepted tag "
      "becomes the token's gold tag, a rejected one its negative form); merge_tags folds answered questions "
      "into one record per text, and ensure_tagger returns the pipeline's named tagger (a KeyError when it has "
      "none).";
  import_into(m, "typing", {"Iterable", "List", "Callable", "Dict", "Tuple"});
  set_attr(m, kCopy, import_module("copy"));
  import_into(m, "collections", {"defaultdict"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "spacy.tokens", {"Doc"});
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "thinc.api", {"Adam"});
  import_into(m, "tessary.util", {"log", "set_hashes", "pos_to_neg_label", "BINARY_ATTR", "MISSING_VALUE"});
  import_into(m, "tessary.types", {"StreamType", "ScoredStreamType", "TaskType"});
  for (const Def* def : {&kMergeTagsDef, &kMergeTagAnnotationsDef, &kEnsureTaggerDef}) def_function(m, *def);
  ClassBuilder(m, "Tagger")
      .method(kInitDef)
      .method(kGetLabelIndexDef)
      .method(kCallDef)
      .method(kUpdateDef)
      .method(kPrivateUpdateDef)
      .finish();
}
