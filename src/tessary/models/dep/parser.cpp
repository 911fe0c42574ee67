// DependencyParser: the dependency model a recipe keeps for an annotation
// job. Suggests arcs with the live pipeline, merges and remembers answers, and
// trains the live pipeline on a sample of everything taught so far, on the
// best analysis of a private, untrained copy that agrees with the answers.
#include "tessary/models/dep/dep.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tessary::dep {
namespace {

const Name kNlp("nlp"), kLabels("labels"), kOrigNlp("orig_nlp"), kOptimizer("optimizer");
const Name kMakeDoc("make_doc"), kFromDict("from_dict"), kHeads("heads"), kDeps("deps"), kSkipped("skipped");
const KwNames kAnswered({"answered"});

// ---------------------------------------------------------------------------
// __init__, __call__

py::object parser_init(Args& a) {
  py::handle self = a[0], nlp = a[1], label = a[2];
  check_assert(!nlp.is_none());
  models::keep_model_state(a.globals(), self, nlp, label, models::LabelsSet::kBeforeCopy);
  return py::none();
}

// ---------------------------------------------------------------------------
// update

// What training reads of each answer: the text and every arc's label (a str
// subclass taken, trained as its exact value); the arc's head and child are
// token indices of the text, which the model's own check reads
// (arc_answer_check).
const models::AnswerShape kArcAnswer{kArcs, {}, {&kLabel}, true};

// The texts of one update as the live pipeline tokenizes them, each once.
class Tokenized {
 public:
  explicit Tokenized(py::handle nlp) : make_doc_(get_attr(nlp, kMakeDoc)) {}

  // make_doc(text) of an exact str; a null object, with `why` set, for a
  // text that the pipeline refuses (one longer than its max_length, say).
  py::object doc(py::handle text, std::string* why) {
    PyObject* kept = PyDict_GetItemWithError(docs_.ptr(), text.ptr());  // exact strs: no host code runs
    if (kept) return borrow(kept);
    if (PyErr_Occurred()) throw_python_error();
    try {
      py::object doc = call(make_doc_, {text});
      setitem(docs_, text, doc);
      return doc;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      *why = "the pipeline cannot tokenize the text: " + std::string(Py_TYPE(e.value().ptr())->tp_name) + ": " +
             models::shorten(e.value());
      return {};
    }
  }

 private:
  py::object make_doc_;
  py::object docs_ = new_dict();  // text -> doc
};

// Why the answer's own "tokens", where it has them, are not the pipeline's
// tokens of its text: the arcs' token indices would then name other tokens.
// Each token must be a dict; its "start", "end" and "text", where it has
// them, must be those of the pipeline's token at its position.
std::string tokens_fault(py::handle answer, py::handle doc) {
  static const Name kTokens("tokens"), kStart("start"), kEnd("end"), kIdx("idx");
  if (!contains(answer, kTokens)) return {};
  py::object tokens = getitem(answer, kTokens);
  if (!PyList_Check(tokens.ptr()))
    return "'tokens' is a " + std::string(Py_TYPE(tokens.ptr())->tp_name) + ", not a list";
  const Py_ssize_t n = length(doc);
  if (PyList_GET_SIZE(tokens.ptr()) != n)
    return "'tokens' holds " + std::to_string(PyList_GET_SIZE(tokens.ptr())) +
           " tokens, but the pipeline makes " + std::to_string(n) + " of the text";
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::object token = item(tokens, k), own = item(doc, k);
    const std::string where = "tokens[" + std::to_string(k) + "]";
    if (!PyDict_Check(token.ptr())) return where + " is a " + Py_TYPE(token.ptr())->tp_name + ", not a dict";
    py::object text = get_attr(own, kText);
    const long long start = as_index(get_attr(own, kIdx));
    const long long end = start + static_cast<long long>(PyUnicode_GET_LENGTH(text.ptr()));
    struct Bound {
      const Name* key;
      long long expected;
      const char* says;
    };
    for (const Bound& bound : {Bound{&kStart, start, " starts at "}, Bound{&kEnd, end, " ends at "}}) {
      if (!contains(token, *bound.key)) continue;
      py::object value = getitem(token, *bound.key);
      long long given;
      bool fits;
      if (models::integer_field(value, &given, &fits) && fits && given == bound.expected) continue;
      return where + "['" + bound.key->c_str() + "'] is " + models::short_repr(value) + ", but the pipeline's token " +
             std::to_string(k) + bound.says + std::to_string(bound.expected);
    }
    if (!contains(token, kText)) continue;
    py::object token_text = getitem(token, kText);
    if (PyUnicode_CheckExact(token_text.ptr()) && PyUnicode_Compare(token_text.ptr(), text.ptr()) == 0) continue;
    if (PyErr_Occurred()) throw_python_error();
    return where + "['text'] is " + models::short_repr(token_text) + ", but the pipeline's token " +
           std::to_string(k) + " is " + models::short_repr(text);
  }
  return {};
}

// The dependency model's check of an answer on top of the shape's: a text
// the pipeline tokenizes, "tokens" (where given) that are the pipeline's,
// and arcs whose head and child are token indices of the text.
models::AnswerCheck arc_answer_check(Tokenized& tokenized) {
  return [&tokenized](py::handle answer) -> std::string {
    std::string why;
    py::object doc = tokenized.doc(getitem(answer, kText), &why);
    if (!doc) return why;
    why = tokens_fault(answer, doc);
    if (!why.empty() || !contains(answer, kArcs)) return why;
    const Py_ssize_t n = length(doc);
    py::object arcs = getitem(answer, kArcs);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arcs.ptr()); ++i) {
      py::object arc = item(arcs, i);
      const std::string where = "arcs[" + std::to_string(i) + "]";
      for (const Name* key : {&kHead, &kChild}) {
        why = models::token_index_fault(arc, *key, where, n);
        if (!why.empty()) return why;
      }
    }
    return {};
  };
}

// Whether head -> child, added to the accepted heads so far (-1: none),
// would close a cycle: the path up from `head` reaches `child`. A token that
// is its own head is the root, as the pipeline writes it: no cycle.
bool closes_cycle(const std::vector<long long>& heads, long long head, long long child) {
  if (head == child) return false;
  long long x = head;
  for (size_t steps = 0; steps <= heads.size(); ++steps) {
    if (x == child) return true;
    const long long up = heads[static_cast<size_t>(x)];
    if (up < 0 || up == x) return false;
    x = up;
  }
  return false;
}

// The merged answers (of answers that passed the check) as they train:
// token indices of another integer type become ints, a label of a str
// subclass its exact str (the history holds plain values), and an accepted
// arc that would close a cycle with the text's accepted arcs before it is
// taken out (spaCy finds no transitions for a cyclic gold tree); a merged
// task whose arcs were all taken out is dropped. Only the merge's copies
// change.
py::object answers_that_train(const Globals& g, Tokenized& tokenized, py::handle merged) {
  py::object usable = new_list();
  Iter tasks(merged);
  while (py::object task = tasks.next()) {
    std::string why;
    py::object doc = tokenized.doc(getitem(task, kText), &why);
    if (!doc) raise(PyExc_ValueError, why);  // only a merge that is not the module's own makes such a text
    const long long n = static_cast<long long>(length(doc));
    std::vector<long long> heads(static_cast<size_t>(n), -1);
    py::object kept = new_list();
    bool dropped = false;
    Iter arc_it(getitem(task, kArcs));
    while (py::object arc = arc_it.next()) {
      long long ends[2];
      int k = 0;
      for (const Name* key : {&kHead, &kChild}) {
        py::object value = getitem(arc, *key);
        long long& end = ends[k++];
        bool fits;
        if (!models::integer_field(value, &end, &fits) || !fits || end < 0 || end >= n)
          raise(PyExc_IndexError, "arc outside its text");  // as for the text above
        if (!PyLong_CheckExact(value.ptr())) setitem(arc, *key, new_int(end));
      }
      py::object label = getitem_default(arc, kLabel);
      if (PyUnicode_Check(label.ptr()) && !PyUnicode_CheckExact(label.ptr()))
        setitem(arc, kLabel, models::exact_str(label));
      const long long head = ends[0], child = ends[1];
      if (models::route(arc, true) == models::Route::kCorrect) {
        if (closes_cycle(heads, head, child)) {
          g.log("MODEL: Skipping accepted arc that closes a cycle of accepted heads", arc);
          dropped = true;
          continue;
        }
        heads[static_cast<size_t>(child)] = head;
      }
      append(kept, arc);
    }
    if (dropped) {
      if (length(kept) == 0) continue;
      setitem(task, kArcs, kept);
    }
    append(usable, task);
  }
  return usable;
}

// The arguments are checked first, whatever the answers. An answer that
// cannot be trained on is left out before the merge, with the entity model's
// log line, so the history never holds a record that would fail every update
// replaying it; the other answers of the call train.
py::object parser_update(Args& a) {
  enum { kSelf, kStreamArg, kDropArg, kBatchSizeArg };
  py::handle self = a[kSelf], drop = a[kDropArg], batch_size = a[kBatchSizeArg];
  models::check_drop(drop);
  models::check_batch_size(batch_size);
  const Globals& g = a.globals();
  Tokenized tokenized(get_attr(self, kNlp));
  py::object answers = models::trainable_answers(g, a[kStreamArg], kArcAnswer, arc_answer_check(tokenized));
  py::object merged = call(a.global(kMergeArcs), {answers});
  if (length(merged) == 0) return new_float(0.0);
  py::object usable = answers_that_train(g, tokenized, merged);
  if (length(usable) == 0) return new_float(0.0);
  py::object parser = py::str("parser");
  py::object losses = new_dict();
  setitem(losses, parser, new_float(1e-8));
  setitem(losses, kSkipped, new_float(0.0));
  return models::update_from_history(g, self, usable, drop, batch_size, {kArcs, parser, losses});
}

// ---------------------------------------------------------------------------
// _update

py::object private_update(Args& a) {
  enum { kSelf, kTextsArg, kAnnotsArg, kLossesArg, kDropArg, kBeamWidthArg, kBeamDensityArg };
  py::handle self = a[kSelf], texts = a[kTextsArg], annots = a[kAnnotsArg], losses = a[kLossesArg],
             drop = a[kDropArg], beam_width = a[kBeamWidthArg], beam_density = a[kBeamDensityArg];
  models::check_drop(drop);
  const Globals& g = a.globals();
  py::object examples = new_list();
  setdefault(losses, kSkipped, new_float(0.0));
  py::object zero = new_int(0), one = new_int(1);
  py::object best = models::best_parses(g, get_attr(self, kOrigNlp), texts, annots, beam_width, beam_density, zero, one);
  const Py_ssize_t n_texts = length(texts), n_best = length(best);
  check_assert(n_texts == n_best && n_best == length(annots));

  py::object nlp = get_attr(self, kNlp);
  py::object make_doc = get_attr(nlp, kMakeDoc);
  py::object to_arrays = g.get(k_ArcDictsToArrays), missing = g.get(kMissingValue);
  py::object from_dict = get_attr(g.get(kExample), kFromDict);
  Iter text_it(texts), annot_it(annots), best_it(best);
  while (true) {
    py::object text = text_it.next();
    if (!text) break;
    py::object annot = annot_it.next();
    if (!annot) break;
    py::object best_parse = best_it.next();
    if (!best_parse) break;
    py::object doc = call(make_doc, {text});
    const Py_ssize_t n = length(doc);
    py::object nr_token = new_int(static_cast<long long>(n));
    // The whole best parse is gold; without one, only the accepted arcs are.
    py::object arrays = best_parse.is_none() ? call(to_arrays, {annot, nr_token}, kAnswered, {Py_True})
                                             : call(to_arrays, {best_parse, nr_token});
    auto [heads, deps] = unpack<2>(arrays);
    py::object all_missing = checked(PyList_New(n));
    for (Py_ssize_t t = 0; t < n; ++t) PyList_SET_ITEM(all_missing.ptr(), t, Py_NewRef(missing.ptr()));
    if (compare(deps, all_missing, Py_EQ)) continue;
    py::object gold = new_dict();
    setitem(gold, kHeads, heads);
    setitem(gold, kDeps, deps);
    append(examples, call(from_dict, {doc, gold}));
  }

  py::object enable = models::with_shared_layers(py::str("parser"));
  models::update_selected(nlp, enable, examples, losses, get_attr(self, kOptimizer), drop);
  return py::none();
}

}  // namespace

const Def kParserInitDef{
    "__init__", "DependencyParser.__init__(self, nlp: Language, label: Optional[Iterable[str]] = None) -> None",
    parser_init};

const Def kParserCallDef{"__call__",
                         "DependencyParser.__call__(self, stream: StreamType, batch_size: int = 64, "
                         "beam_width: int = 32, min_score: float = 0.0) -> ScoredStreamType",
                         models::call_predict};

const Def kUpdateDef{"update",
                     "DependencyParser.update(self, stream: Iterable[TaskType], drop: float = 0.0, "
                     "batch_size: int = 8) -> float",
                     parser_update};

const Def kPrivateUpdateDef{"_update",
                            "DependencyParser._update(self, texts: Iterable[str], annots: Iterable[Dict[str, Any]], "
                            "losses: Dict[str, float], drop: float = 0.0, beam_width: int = 16, "
                            "beam_density: float = 0.0) -> None",
                            private_update};

}  // namespace tessary::dep
