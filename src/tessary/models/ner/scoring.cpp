// Scoring analyses against answers: answered span dicts as offset triples or
// spans, one parse scored against them, the parses of a document ranked, and
// one parse chosen per document.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {

PyObject* g_score_ents = nullptr;

namespace {

const Name kIdx("idx"), kI("i"), kCharSpan("char_span"), kO_("O");
const Name kDocs("docs"), kParses("parses"), kScores("scores"), kFormatParse("format_parse"),
    kEvaluateParses("evaluate_parses");
const Name kAcc("acc"), kRight("right"), kWrong("wrong"), kUnk("unk"), kProb("prob");
const KwNames kMaxMinNoMissing({"max_wrong", "min_right", "no_missing"});

py::object label_o() { return py::reinterpret_borrow<py::object>(kO_.get()); }

// ---------------------------------------------------------------------------
// Span dicts to triples or spans

enum class Route { kCorrect, kIncorrect, kDrop };

Route route(py::handle span_dict, bool answered) {
  py::object answer = getitem_default(span_dict, kAnswer);
  if (compare(answer, kAccept, Py_EQ)) return Route::kCorrect;
  if (compare(answer, kReject, Py_EQ)) return Route::kIncorrect;
  return answered ? Route::kDrop : Route::kCorrect;
}

py::object pair_of(py::object a, py::object b) { return checked(PyTuple_Pack(2, a.ptr(), b.ptr())); }

py::object span_dicts_to_tuples(Args& a) {
  const bool answered = truthy(a[1]);
  py::object correct = new_list(), incorrect = new_list();
  Iter it(a[0]);
  while (py::object d = it.next()) {
    py::object value = checked(
        PyTuple_Pack(3, getitem(d, kStart).ptr(), getitem(d, kEnd).ptr(), getitem(d, kLabel).ptr()));
    Route r = route(d, answered);
    if (r == Route::kCorrect) append(correct, value);
    if (r == Route::kIncorrect) append(incorrect, value);
  }
  return pair_of(correct, incorrect);
}

py::object span_dicts_to_spans(Args& a) {
  py::handle doc = a[0];
  const bool answered = truthy(a[2]);
  py::object char_span = get_attr(doc, kCharSpan);
  py::object correct = new_list(), incorrect = new_list();
  Iter it(a[1]);
  while (py::object d = it.next()) {
    py::object start = getitem(d, kStart), end = getitem(d, kEnd), label = getitem(d, kLabel);
    py::object value = call(char_span, {start, end, label});
    if (value.is_none()) {
      // Offsets inside a token: no span of the document holds them.
      a.log("MODEL: Skipping span that does not match token boundaries: " +
            tessary::repr(checked(PyTuple_Pack(3, start.ptr(), end.ptr(), label.ptr()))));
      continue;
    }
    Route r = route(d, answered);
    if (r == Route::kCorrect) append(correct, value);
    if (r == Route::kIncorrect) append(incorrect, value);
  }
  return pair_of(correct, incorrect);
}

}  // namespace

// ---------------------------------------------------------------------------
// _score_ents

TokenTable make_token_table(py::handle doc) {
  TokenTable table;
  table.starts = new_dict();
  table.ends = new_dict();
  Iter it(doc);
  while (py::object token = it.next()) {
    py::object idx = get_attr(token, kIdx), i = get_attr(token, kI);
    py::object length = new_int(static_cast<long long>(tessary::length(token)));
    setitem(table.starts, idx, i);
    py::object one = new_int(1);
    setitem(table.ends, checked(PyNumber_Add(idx.ptr(), length.ptr())), checked(PyNumber_Add(i.ptr(), one.ptr())));
    table.offsets.push_back(std::move(idx));
  }
  return table;
}

namespace {

// The start offsets of the tokens from the one starting at `start` to the one
// ending at `end`: doc[starts[start]:ends[end]].
template <class F>
void for_words(const TokenTable& t, py::handle start, py::handle end, F&& f) {
  py::object a = getitem(t.starts, start), b = getitem(t.ends, end);
  Py_ssize_t from = PyLong_AsSsize_t(a.ptr()), to = PyLong_AsSsize_t(b.ptr());
  if ((from == -1 || to == -1) && PyErr_Occurred()) throw_python_error();
  const Py_ssize_t n = static_cast<Py_ssize_t>(t.offsets.size());
  from = std::clamp<Py_ssize_t>(from, 0, n);
  to = std::clamp<Py_ssize_t>(to, from, n);
  for (Py_ssize_t k = from; k < to; ++k)
    if (f(t.offsets[static_cast<size_t>(k)])) return;
}

py::object new_set() { return checked(PySet_New(nullptr)); }
void set_add(py::handle set, py::handle value) {
  if (PySet_Add(set.ptr(), value.ptr()) < 0) throw_python_error();
}
bool in_set(py::handle set, py::handle value) {
  int r = PySet_Contains(set.ptr(), value.ptr());
  if (r < 0) throw_python_error();
  return r == 1;
}

// [t for t in triples if t[2] in labels]
py::object with_labels(py::handle triples, py::handle labels) {
  py::object out = new_list();
  Iter it(triples);
  while (py::object t = it.next()) {
    auto [s, e, l] = unpack<3>(t);
    if (contains(labels, l)) append(out, t);
  }
  return out;
}

}  // namespace

AnswerSets make_answer_sets(py::handle gold_annots, py::handle incorrect_annots) {
  AnswerSets sets{new_set(), new_set(), new_set(), new_set()};
  py::object o = label_o();
  for (auto [annots, ents, os] : {std::tuple{gold_annots, &sets.true_ents, &sets.true_Os},
                                  std::tuple{incorrect_annots, &sets.false_ents, &sets.false_Os}}) {
    Iter it(annots);
    while (py::object t = it.next()) {
      auto [s, e, l] = unpack<3>(t);
      if (compare(l, o, Py_EQ))
        set_add(*os, s);
      else
        set_add(*ents, checked(PyTuple_Pack(3, s.ptr(), e.ptr(), l.ptr())));
    }
  }
  return sets;
}

Counts score_parse(const Globals& g, const TokenTable& tokens, const AnswerSets& sets, py::handle guess_ents,
                   py::handle no_missing) {
  Counts c;
  py::object numerics;
  const bool missing_is_wrong = truthy(no_missing);
  Iter it(guess_ents);
  while (py::object t = it.next()) {
    auto [s, e, l] = unpack<3>(t);
    py::object triple = checked(PyTuple_Pack(3, s.ptr(), e.ptr(), l.ptr()));
    if (in_set(sets.true_ents, triple)) {
      ++c.right;
      continue;
    }
    if (in_set(sets.false_ents, triple)) {
      ++c.wrong;
      continue;
    }
    if (!numerics) numerics = g.get(kNumerics);
    bool on_outside = false;
    if (!contains(numerics, l))
      for_words(tokens, s, e, [&](const py::object& idx) { return on_outside = in_set(sets.true_Os, idx); });
    if (on_outside || missing_is_wrong)
      ++c.wrong;
    else
      ++c.unk;
  }
  // Accepted entities the parse missed.
  Iter gold_it(sets.true_ents);
  while (py::object t = gold_it.next())
    if (!contains(guess_ents, t)) ++c.wrong;
  // Tokens answered as outside an entity that the parse leaves uncovered.
  py::object ent_words = new_set();
  Iter guess_it(guess_ents);
  while (py::object t = guess_it.next()) {
    auto [s, e, l] = unpack<3>(t);
    for_words(tokens, s, e, [&](const py::object& idx) {
      set_add(ent_words, idx);
      return false;
    });
  }
  Iter o_it(sets.false_Os);
  while (py::object start = o_it.next())
    if (!in_set(ent_words, start)) ++c.wrong;
  return c;
}

namespace {

py::object counts_tuple(const Counts& c) {
  return checked(PyTuple_Pack(3, new_int(c.right).ptr(), new_int(c.wrong).ptr(), new_int(c.unk).ptr()));
}

py::object score_ents(Args& a) {
  py::handle doc = a[0], labels = a[4], no_missing = a[5];
  py::object guess = py::reinterpret_borrow<py::object>(a[1]);
  py::object gold = py::reinterpret_borrow<py::object>(a[2]);
  if (truthy(labels)) {
    gold = with_labels(gold, labels);
    guess = with_labels(guess, labels);
  }
  AnswerSets sets = make_answer_sets(gold, a[3]);
  TokenTable tokens = make_token_table(doc);
  return counts_tuple(score_parse(a.globals(), tokens, sets, guess, no_missing));
}

}  // namespace

// ---------------------------------------------------------------------------
// _BatchBeam.evaluate_parses / predict_best

py::object batch_beam_evaluate_parses(Args& a) {
  py::handle self = a[0], i = a[1], gold = a[2], incorrect = a[3];
  py::object doc = checked(PyObject_GetItem(get_attr(self, kDocs).ptr(), i.ptr()));
  py::object doc_parses = checked(PyObject_GetItem(get_attr(self, kParses).ptr(), i.ptr()));
  py::object doc_scores = checked(PyObject_GetItem(get_attr(self, kScores).ptr(), i.ptr()));
  py::object score_fn = a.global(kScoreEnts);
  // With the module's own _score_ents, the document's tokens and the answers
  // are read once for all its parses.
  const bool own_scorer = score_fn.ptr() == g_score_ents;
  std::optional<TokenTable> tokens;
  std::optional<AnswerSets> sets;
  if (own_scorer) {
    tokens = make_token_table(doc);
    sets = make_answer_sets(gold, incorrect);
  }
  SpanReader reader(find_cache(self));
  py::object entries = new_list();
  long long j = 0;
  Iter parse_it(doc_parses);
  while (py::object parse = parse_it.next()) {
    py::object guess = new_list();
    Iter span_it(parse);
    while (py::object span = span_it.next())
      append(guess, checked(PyTuple_Pack(3, reader.start_char(span).ptr(), reader.end_char(span).ptr(),
                                         reader.label_(span).ptr())));
    py::object counts = own_scorer ? counts_tuple(score_parse(a.globals(), *tokens, *sets, guess, Py_False))
                                   : call(score_fn, {doc, guess, gold, incorrect});
    auto [right, wrong, unk] = unpack<3>(counts);
    py::object j_obj = new_int(j);
    py::object prob = checked(PyObject_GetItem(doc_scores.ptr(), j_obj.ptr()));
    py::object neg_wrong = checked(PyNumber_Negative(wrong.ptr()));
    py::object key = checked(PyTuple_Pack(4, neg_wrong.ptr(), right.ptr(), prob.ptr(), unk.ptr()));
    append(entries, checked(PyTuple_Pack(2, key.ptr(), j_obj.ptr())));
    ++j;
  }
  static const Name kSort("sort");
  call_kw(get_attr(entries, kSort), {}, {{"reverse", Py_True}});

  py::object output = new_list();
  py::object epsilon = new_float(1e-8);
  Iter entry_it(entries);
  while (py::object entry = entry_it.next()) {
    auto [key, j_obj] = unpack<2>(entry);
    auto [neg_wrong, right, prob, unk] = unpack<4>(key);
    py::object wrong = checked(PyNumber_Negative(neg_wrong.ptr()));
    py::object denominator = checked(PyNumber_Add(checked(PyNumber_Add(right.ptr(), wrong.ptr())).ptr(), epsilon.ptr()));
    py::object stats = new_dict();
    setitem(stats, kAcc, checked(PyNumber_TrueDivide(right.ptr(), denominator.ptr())));
    setitem(stats, kRight, right);
    setitem(stats, kWrong, wrong);
    setitem(stats, kUnk, unk);
    setitem(stats, kProb, prob);
    setitem(stats, kRank, j_obj);
    append(output, pair_of(stats, call_method(self, kFormatParse, {i, j_obj})));
  }
  return output;
}

py::object batch_beam_predict_best(Args& a) {
  py::handle self = a[0], gold_ents = a[1], max_wrong = a[2], min_right = a[3], no_missing = a[4];
  py::object output = new_list();
  const Py_ssize_t n = length(get_attr(self, kDocs));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object index = new_int(i);
    if (!no_missing.is_none() && truthy(checked(PyObject_GetItem(no_missing.ptr(), index.ptr())))) {
      append(output, checked(PyObject_GetItem(gold_ents.ptr(), index.ptr())));
      continue;
    }
    check_assert(length(gold_ents) > i);
    py::object tuples = call(a.global(kSpanDictsToTuples), {checked(PyObject_GetItem(gold_ents.ptr(), index.ptr()))});
    auto [gold, incorrect] = unpack<2>(tuples);
    py::object ranked = call_method(self, kEvaluateParses, {index, gold, incorrect});
    py::object chosen = py::none();
    Iter it(ranked);
    while (py::object pair = it.next()) {
      auto [stats, parse] = unpack<2>(pair);
      if ((max_wrong.is_none() || compare(getitem(stats, kWrong), max_wrong, Py_LE)) &&
          (min_right.is_none() || compare(getitem(stats, kRight), min_right, Py_GE))) {
        chosen = parse;
        break;
      }
    }
    append(output, chosen);
  }
  return output;
}

void add_scoring(py::module_& m) {
  def_fn(m, {"_span_dicts_to_spans",
             "_span_dicts_to_spans(doc: Doc, span_dicts: Iterable[Dict[str, Any]], answered: bool = False) "
             "-> Tuple[List[Span], List[Span]]",
             {"doc", "span_dicts", {"answered", py::bool_(false)}},
             span_dicts_to_spans});
  def_fn(m, {"_span_dicts_to_tuples",
             "_span_dicts_to_tuples(span_dicts: Iterable[Dict[str, Any]], answered: bool = False) "
             "-> Tuple[List[Tuple[int, int, str]], List[Tuple[int, int, str]]]",
             {"span_dicts", {"answered", py::bool_(false)}},
             span_dicts_to_tuples});
  py::object score = def_fn(
      m, {"_score_ents",
          "_score_ents(doc: Doc, guess_ents: List[Tuple[int, int, str]], gold_annots: List[Tuple[int, int, str]], "
          "incorrect_annots: List[Tuple[int, int, str]], labels: Optional[Iterable[str]] = None, "
          "no_missing: bool = False) -> Tuple[int, int, int]",
          {"doc", "guess_ents", "gold_annots", "incorrect_annots", {"labels", py::none()},
           {"no_missing", py::bool_(false)}},
          score_ents});
  g_score_ents = score.ptr();  // the module keeps it
}

}  // namespace tessary::ner
