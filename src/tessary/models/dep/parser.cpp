// DependencyParser: the dependency model a recipe keeps for an annotation
// job. Suggests arcs with the live pipeline, merges and remembers answers, and
// trains the live pipeline on a sample of everything taught so far, on the
// best analysis of a private, untrained copy that agrees with the answers.
#include "tessary/models/dep/dep.hpp"

#include <vector>

namespace tessary::dep {
namespace {

const Name kNlp("nlp"), kLabels("labels"), kOrigNlp("orig_nlp"), kHistory("history"), kOptimizer("optimizer");
const Name kMakeDoc("make_doc"), kFromDict("from_dict"), kHeads("heads"), kDeps("deps"), kSkipped("skipped");
const KwNames kAnswered({"answered"});

// ---------------------------------------------------------------------------
// __init__, __call__

py::object parser_init(Args& a) {
  py::handle self = a[0], nlp = a[1], label = a[2];
  check_assert(!nlp.is_none());
  set_attr(self, kNlp, nlp);
  set_attr(self, kLabels, label);
  set_attr(self, kOrigNlp, call(a.global(kCopyNlp), {nlp}));
  set_attr(self, kHistory, new_list());
  set_attr(self, kOptimizer, call(a.global(kAdam), {}));
  return py::none();
}

py::object parser_call(Args& a) {
  enum { kSelf, kStreamArg, kBatchSizeArg, kBeamWidthArg, kMinScoreArg };
  py::handle self = a[kSelf];
  return call(a.global(kPredict), {a[kStreamArg], get_attr(self, kNlp), get_attr(self, kLabels), a[kBatchSizeArg],
                                   a[kBeamWidthArg], a[kMinScoreArg]});
}

// ---------------------------------------------------------------------------
// update

// The token index that `value` names in a text of `n` tokens, or -1.
long long token_index(py::handle value, Py_ssize_t n) {
  if (!PyLong_Check(value.ptr())) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  return !overflow && v >= 0 && v < n ? v : -1;
}

// The number of tokens of the text, or -1 for a text the pipeline cannot
// tokenize (not a str, or one that does not encode).
Py_ssize_t token_count(py::handle make_doc, py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return -1;
  try {
    return length(call(make_doc, {text}));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return -1;
  }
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

// The merged answers that can train, each as it came or with the arcs that
// cannot train taken out. Such an answer, kept in the history, would fail
// every later update that draws it, so it is dropped here, before anything
// changes: a text that cannot be tokenized, an arc whose head or child is not
// a token index of the text or whose label is not a str (or not a dict at
// all), and an accepted arc that would close a cycle with the text's accepted
// arcs before it (spaCy finds no transitions for a cyclic gold tree). A merged
// task whose arcs were all dropped is dropped.
py::object answers_that_train(const Globals& g, py::handle nlp, py::handle merged) {
  py::object make_doc = get_attr(nlp, kMakeDoc);
  py::object usable = new_list();
  Iter tasks(merged);
  while (py::object task = tasks.next()) {
    py::object text = getitem(task, kText);
    const Py_ssize_t n = token_count(make_doc, text);
    if (n < 0) {
      g.log("MODEL: Skipping answers on a text that cannot be tokenized", text);
      continue;
    }
    py::object arcs = getitem(task, kArcs);
    py::object kept = new_list();
    std::vector<long long> heads(static_cast<size_t>(n), -1);
    bool dropped = false;
    Iter arc_it(arcs);
    while (py::object arc = arc_it.next()) {
      long long head = -1, child = -1;
      if (PyDict_Check(arc.ptr()) && contains(arc, kHead) && contains(arc, kChild) && contains(arc, kLabel)) {
        head = token_index(getitem(arc, kHead), n);
        child = token_index(getitem(arc, kChild), n);
        if (!models::encodable_str(getitem(arc, kLabel))) head = -1;
      }
      if (head < 0 || child < 0) {
        g.log("MODEL: Skipping arc that does not fit its text (head and child token indices, a str label)", arc);
        dropped = true;
        continue;
      }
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

py::object parser_update(Args& a) {
  py::handle self = a[0], drop = a[2], batch_size = a[3];
  const Globals& g = a.globals();
  py::object merged = call(a.global(kMergeArcs), {a[1]});
  if (length(merged) == 0) return new_float(0.0);
  py::object usable = answers_that_train(g, get_attr(self, kNlp), merged);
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
                         parser_call};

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
