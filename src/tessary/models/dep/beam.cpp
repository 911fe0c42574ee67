// _BatchBeam: the beam analyses of one batch of texts, kept in host lists, and
// the queries that the suggestion stream and the training step ask of them.
#include "tessary/models/dep/dep.hpp"

#include <limits>
#include <optional>
#include <vector>

namespace tessary::dep {

// ---------------------------------------------------------------------------
// Side tables

namespace {

// Only exact ints fit a key: bool and int subclasses are refused, and so is a value beyond long
// long, which reports overflow.
bool plain_int(py::handle value, std::uint64_t* out) {
  if (!PyLong_CheckExact(value.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is a valid value, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  if (overflow) return false;
  *out = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace

// Label ids are handed out in order of first sight: the first label gets 0, the next new one 1. A
// lookup with `add` false gets the maximum value for an unseen label, which no handed-out id
// reaches, so the table misses and the product is 1.0, a probability of 0.
bool ArcTables::key_of(py::handle head, py::handle child, py::handle label, bool add, models::EntryKey* key) {
  if (!plain_int(head, &key->a) || !plain_int(child, &key->b) || !PyUnicode_CheckExact(label.ptr())) return false;
  PyObject* id = PyDict_GetItemWithError(label_ids_.ptr(), label.ptr());
  if (!id && PyErr_Occurred()) throw_python_error();
  if (id) {
    // Every stored id was made here from the dict size, so it is never negative.
    key->c = PyLong_AsUnsignedLongLong(id);
  } else if (add) {
    key->c = static_cast<std::uint64_t>(PyDict_GET_SIZE(label_ids_.ptr()));
    setitem(label_ids_, label, new_int(static_cast<long long>(key->c)));
  } else {
    key->c = std::numeric_limits<std::uint64_t>::max();
  }
  return true;
}

namespace {

const Name kDocs("docs"), kParses("parses"), kScores("scores"), kW("w"), kB("b");
const Name kGetPipe("get_pipe"), kGetProb("get_prob"), kEvaluateParses("evaluate_parses");
const KwNames kProbArgs({"i", "dep", "label"});

// ---------------------------------------------------------------------------
// __init__

// The components that must not run before the beam: the parser itself (its
// greedy analysis would fix the sentence boundaries that the beam searches
// over) and those that read or set annotations of the same kinds.
py::object components_left_out() {
  py::object names = new_list();
  for (const char* name : {"ner", "parser", "tagger", "lemmatizer"}) append(names, py::str(name));
  return names;
}

// The parse's arcs as the side table keeps them; a parse that is not an
// exact list is never looked up there.
std::vector<ArcRef> arc_refs(ArcTables& tables, py::handle parse) {
  std::vector<ArcRef> refs;
  // An empty result for a list subclass is harmless: valid() refuses a record whose parse list is
  // not an exact list.
  if (!PyList_CheckExact(parse.ptr())) return refs;
  const Py_ssize_t n = PyList_GET_SIZE(parse.ptr());
  refs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    ArcRef ref;
    ref.arc = borrow(PyList_GET_ITEM(parse.ptr(), k));
    PyObject* arc = ref.arc.ptr();
    // An arc that is not a 3-tuple of plain ints and a str is kept unkeyed; not_prob then refuses
    // the whole table and the host walk answers.
    ref.keyed = PyTuple_CheckExact(arc) && PyTuple_GET_SIZE(arc) == 3 &&
                tables.key_of(PyTuple_GET_ITEM(arc, 0), PyTuple_GET_ITEM(arc, 1), PyTuple_GET_ITEM(arc, 2), true,
                              &ref.key);
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Docs are made without the left-out components and beam-parsed by the pipeline's parser.
// parses[i][j] and scores[i][j] are filled side by side, so an index names the same parse in both.
// Attaching replaces any table from an earlier __init__; with no table, every query takes the host
// walk.
py::object batch_beam_init(Args& a) {
  enum { kSelf, kNlpArg, kTextsArg, kWArg, kBArg };
  py::handle self = a[kSelf], nlp = a[kNlpArg], texts = a[kTextsArg], w = a[kWArg], b = a[kBArg];
  py::object docs = models::pipe_docs(nlp, texts, components_left_out());
  py::object parser = call(get_attr(nlp, kGetPipe), {py::str("parser")});
  py::object beams = models::beam_parse(parser, docs, w, b);

  py::object parses = new_list(), scores = new_list();
  ArcTables* tables = Tables::attach(self);
  models::BeamParses walk(parser, docs, beams);
  py::object doc, prob, parse;
  while (walk.next_doc(doc)) {
    py::object doc_parses = new_list(), doc_scores = new_list();
    append(parses, doc_parses);
    append(scores, doc_scores);
    // Parses are gathered first, because the record is keyed by doc_parses and made only once the
    // document's list is complete.
    std::vector<std::pair<py::object, std::vector<ArcRef>>> lists;
    while (walk.next_parse(prob, parse)) {
      append(doc_scores, prob);
      append(doc_parses, parse);
      if (tables) lists.emplace_back(parse, arc_refs(*tables, parse));
    }
    if (tables) {
      // The record is keyed by the list object's address and holds that list, so the address keeps
      // naming it.
      auto& record = tables->parses.add(doc_parses);
      for (auto& [list, refs] : lists) record.add_parse(std::move(list), std::move(refs));
    }
  }

  set_attr(self, kDocs, docs);
  set_attr(self, kParses, parses);
  set_attr(self, kScores, scores);
  set_attr(self, kW, w);
  set_attr(self, kB, b);
  return py::none();
}

// The number of documents in the batch.
py::object batch_beam_len(Args& a) { return new_int(length(get_attr(a[0], kDocs))); }

// ---------------------------------------------------------------------------
// Queries

py::object batch_beam_get_arcs(Args& a) {
  py::object doc_parses = getitem(get_attr(a[0], kParses), a[1]);
  // Arcs that repeat in the document's parses are kept once, at their first occurrence.
  return models::first_occurrences(doc_parses, [](py::handle arc) { return borrow(arc); });
}

// The product of (1 - p) of document i from its side table, when the table
// applies to the question.
std::optional<Num> tabled_not_prob(py::handle self, py::handle i, py::handle dep, py::handle label, py::handle w) {
  ArcTables* tables = Tables::find(self);
  // The table answers only one document at an exact-int width; i=None spans every document and
  // goes to the host walk.
  if (!tables || i.is_none() || !PyLong_CheckExact(w.ptr())) return std::nullopt;
  if (!PyTuple_CheckExact(dep.ptr()) || PyTuple_GET_SIZE(dep.ptr()) != 2) return std::nullopt;
  models::EntryKey key;
  if (!tables->key_of(PyTuple_GET_ITEM(dep.ptr(), 0), PyTuple_GET_ITEM(dep.ptr(), 1), label, false, &key))
    return std::nullopt;
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  auto* record = tables->parses.find(doc_parses);
  if (!record) return std::nullopt;
  // A width too large for Py_ssize_t falls back to the host walk rather than failing.
  const Py_ssize_t stop = PyLong_AsSsize_t(w.ptr());
  if (stop == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object doc_scores = getitem(get_attr(self, kScores), i);
  // Keys were made in __init__, so the lambda only hands them back along with whether each arc had
  // one.
  return record->not_prob(doc_scores, stop, key, [](const ArcRef& ref, models::EntryKey* k) {
    *k = ref.key;
    return ref.keyed;
  });
}

py::object batch_beam_get_prob(Args& a) {
  enum { kSelf, kDepArg, kLabelArg, kIArg, kWArg };
  py::handle self = a[kSelf], dep = a[kDepArg], label = a[kLabelArg], i = a[kIArg];
  // A falsy w, None or 0 alike, falls back to the beam's own width.
  py::object w = truthy(a[kWArg]) ? a.object(kWArg) : get_attr(self, kW);
  const Num one(1.0);
  // Worked example: w=2, three parses with probabilities 0.5, 0.3 and 0.2, and the arc in parses 0
  // and 2: only parse 0 is within the width, so not_prob is 0.5 and the result is 0.5.
  if (auto not_prob = tabled_not_prob(self, i, dep, label, w)) return (one - *not_prob).object();

  py::object parses = get_attr(self, kParses), scores = get_attr(self, kScores);
  py::object batch_parses, batch_scores;
  if (i.is_none()) {
    batch_parses = parses;
    batch_scores = scores;
  } else {
    // One document is wrapped in a one-item list so that the same loop serves both cases.
    batch_parses = list_of(getitem(parses, i));
    batch_scores = list_of(getitem(scores, i));
  }
  Num not_prob(1.0);
  Iter parses_it(batch_parses), scores_it(batch_scores);
  // The loops stop at the shorter side, as zip does.
  while (true) {
    py::object doc_parses = parses_it.next();
    if (!doc_parses) break;
    py::object doc_scores = scores_it.next();
    if (!doc_scores) break;
    // zip(doc_scores[:w], doc_parses[:w])
    Iter prob_it(models::first_items(doc_scores, w)), parse_it(models::first_items(doc_parses, w));
    while (true) {
      py::object prob = prob_it.next();
      if (!prob) break;
      py::object parse = parse_it.next();
      if (!parse) break;
      models::for_each(parse, [&](py::handle arc) {
        auto [head, child, arc_label] = unpack<3>(arc);
        // A None dep or label matches any arc. Each matching arc multiplies once, so an arc
        // repeated in one parse counts twice.
        if (!dep.is_none()) {
          py::object pair = tuple_of(head, child);
          if (!compare(dep, pair, Py_EQ)) return;
        }
        if (!label.is_none() && !compare(label, arc_label, Py_EQ)) return;
        // Worked example: matches in parses with probabilities 0.5 and 0.4 give 0.5 * 0.6 = 0.3,
        // so get_prob returns 0.7.
        not_prob *= one - Num(prob);
      });
    }
  }
  return (one - not_prob).object();
}

py::object batch_beam_format_parse(Args& a) {
  py::handle self = a[0], i = a[1], j = a[2];
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  py::object parse = getitem(doc_parses, j);
  py::object get_prob;
  py::object output = new_list();
  Iter it(parse);
  while (py::object arc = it.next()) {
    auto [head, child, label] = unpack<3>(arc);
    // get_prob is read from the instance, on the first arc only, so an empty parse never reads it;
    // it is called at the beam's default width.
    if (!get_prob) get_prob = get_attr(self, kGetProb);
    py::object d = new_dict();
    setitem(d, kHead, head);
    setitem(d, kChild, child);
    setitem(d, kLabel, label);
    py::object pair = tuple_of(head, child);
    setitem(d, kScore, call(get_prob, {}, kProbArgs, {i, pair, label}));
    append(output, d);
  }
  return output;
}

// ---------------------------------------------------------------------------
// Ranking against answers

py::object batch_beam_evaluate_parses(Args& a) {
  py::handle self = a[0], i = a[1], golds = a[2], incorrect_golds = a[3];
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  py::object doc_scores, score_deps;
  py::object entries = new_list();
  long long j = 0;
  Iter it(doc_parses);
  while (py::object parse = it.next()) {
    // Read on the first parse, so a document with no parses reads neither _score_deps nor its
    // scores.
    if (!score_deps) score_deps = a.global(k_ScoreDeps);
    auto counts = unpack<3>(call(score_deps, {parse, golds, incorrect_golds}));
    if (!doc_scores) doc_scores = getitem(get_attr(self, kScores), i);
    py::object rank = new_int(j++);
    // The rank is the parse's position j, and its probability is scores[i][j].
    py::object prob = getitem(doc_scores, rank);
    append(entries, models::rank_entry(counts, prob, rank));
  }
  // Ordering and formatting of the entries is left to rank_parses.
  return models::rank_parses(self, i, entries);
}

py::object batch_beam_predict_best(Args& a) {
  py::handle self = a[0], gold_arcs = a[1], max_wrong = a[2], min_right = a[3];
  py::object output = new_list();
  const Py_ssize_t n = length(get_attr(self, kDocs));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object index = new_int(i);
    py::object answers = getitem(gold_arcs, index);
    // Document i's answers become accepted and rejected triples, with `answered` left at its
    // default.
    auto [golds, incorrect_golds] = unpack<2>(call(a.global(k_ArcDictsToTuples), {answers}));
    // Called as a method, so an override of evaluate_parses on the instance is used.
    py::object ranked = call_method(self, kEvaluateParses, {index, golds, incorrect_golds});
    // Each document gives the first ranked parse within max_wrong and min_right.
    append(output, models::first_within_limits(ranked, max_wrong, min_right));
  }
  return output;
}

}  // namespace

// Each Def pairs the name the host sees and its signature text with the function that implements
// it.
const Def kBatchBeamInitDef{
    "__init__", "_BatchBeam.__init__(self, nlp: Language, texts: Iterable[str], w: int = 4, b: float = 0.0) -> None",
    batch_beam_init};

const Def kBatchBeamLenDef{"__len__", "_BatchBeam.__len__(self) -> int", batch_beam_len};

const Def kPredictBestDef{
    "predict_best",
    "_BatchBeam.predict_best(self, gold_arcs: Iterable[Dict[str, Any]] = tuple(), max_wrong: int = 0, "
    "min_right: int = 1) -> List[Optional[Dict[str, Union[int, str, float]]]]",
    batch_beam_predict_best};

const Def kEvaluateParsesDef{
    "evaluate_parses",
    "_BatchBeam.evaluate_parses(self, i: int, golds: List[Tuple[int, int, str]], "
    "incorrect_golds: List[Tuple[int, int, str]]) "
    "-> List[Tuple[Dict[str, Union[int, float]], Dict[str, Union[int, str, float]]]]",
    batch_beam_evaluate_parses};

const Def kGetArcsDef{"get_arcs", "_BatchBeam.get_arcs(self, i: int) -> List[Tuple[int, Tuple[int, int, str]]]",
                      batch_beam_get_arcs};

const Def kGetProbDef{"get_prob",
                      "_BatchBeam.get_prob(self, dep: Optional[Tuple[int, int]] = None, label: Optional[str] = None, "
                      "i: Optional[int] = None, w: Optional[int] = None) -> float",
                      batch_beam_get_prob};

const Def kFormatParseDef{"format_parse",
                          "_BatchBeam.format_parse(self, i: int, j: int) -> Dict[str, Union[int, str, float]]",
                          batch_beam_format_parse};

}  // namespace tessary::dep
