// Scoring analyses against answers: answered span dicts as offset triples or
// spans, one parse scored against them, the parses of a document ranked, and
// one parse chosen per document.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {
namespace {

const Name kIdx("idx"), kI("i"), kCharSpan("char_span"), kO("O");
const Name kDocs("docs"), kParses("parses"), kScores("scores"), kEvaluateParses("evaluate_parses");

// ---------------------------------------------------------------------------
// Span dicts to triples or spans

// The value of every span dict is made before its answer is read.
py::object span_dicts_to_tuples(Args& a) {
  // Returns the (correct, incorrect) pair named in the signature. Each triple keeps the dict's
  // start, end and label in that order, the order that make_answer_sets and score_parse unpack.
  return models::route_items(a[0], truthy(a[1]), models::MakeValue::kFirst, [](py::handle d) {
    return tuple_of(getitem(d, kStart), getitem(d, kEnd), getitem(d, kLabel));
  });
}

py::object span_dicts_to_spans(Args& a) {
  py::object char_span = get_attr(a[0], kCharSpan);
  // Only the spans that char_span can build take part. The recognizer detects a skipped accepted
  // dict by comparing its own count of correct dicts with the length of the correct list.
  return models::route_items(a[1], truthy(a[2]), models::MakeValue::kFirst, [&](py::handle d) {
    py::object start = getitem(d, kStart), end = getitem(d, kEnd), label = getitem(d, kLabel);
    py::object span = call(char_span, {start, end, label});
    if (span.is_none()) {
      // Offsets inside a token: no span of the document holds them.
      a.log("MODEL: Skipping span that does not match token boundaries: " +
            models::short_repr(tuple_of(start, end, label)));
      // An empty object makes route_items leave the dict out of both lists, so the caller sees one
      // span fewer than it sent.
      return py::object();
    }
    return span;
  });
}

// ---------------------------------------------------------------------------
// _score_ents

// The tokens of a document by character offsets: starts[idx] = i and
// ends[idx + len] = i + 1, and each token's idx.
struct TokenTable {
  py::object starts, ends;
  std::vector<py::object> offsets;
};

// Example: tokens "New York is" at idx 0, 4 and 9 give starts {0:0, 4:1, 9:2}, ends {3:1, 8:2,
// 11:3} and offsets [0, 4, 9].
TokenTable make_token_table(py::handle doc) {
  TokenTable table{new_dict(), new_dict(), {}};
  py::object one = new_int(1);
  Iter it(doc);
  while (py::object token = it.next()) {
    py::object idx = get_attr(token, kIdx), i = get_attr(token, kI);
    py::object size = new_int(static_cast<long long>(length(token)));
    setitem(table.starts, idx, i);
    // len(token) is the token's length in characters, so the key is the character just past the
    // token. The value i + 1 is the exclusive token end.
    setitem(table.ends, checked(PyNumber_Add(idx.ptr(), size.ptr())), checked(PyNumber_Add(i.ptr(), one.ptr())));
    table.offsets.push_back(std::move(idx));
  }
  return table;
}

// The start offsets of the tokens from the one starting at `start` to the one
// ending at `end`: doc[starts[start]:ends[end]]. Stops when f returns true.
template <class F>
void for_words(const TokenTable& t, py::handle start, py::handle end, F&& f) {
  // An offset that is not a token boundary is not in the table, so its lookup fails rather than
  // giving a range. The clamps keep from within [0, n] and give an empty range when the end comes
  // before the start. Example with the table above: start 4 and end 11 give from 1 and to 3, which
  // visits offsets 4 and 9.
  Py_ssize_t from = as_index(getitem(t.starts, start)), to = as_index(getitem(t.ends, end));
  const Py_ssize_t n = static_cast<Py_ssize_t>(t.offsets.size());
  from = std::clamp<Py_ssize_t>(from, 0, n);
  to = std::clamp<Py_ssize_t>(to, from, n);
  for (Py_ssize_t k = from; k < to; ++k)
    if (f(t.offsets[static_cast<size_t>(k)])) return;
}

// The answers of one document as sets: entities and the starts of "O" spans.
struct AnswerSets {
  // The "O" sets keep only each span's start offset. An "O" answer therefore speaks for the token
  // at its start, not for every token it spans.
  py::object true_ents, false_ents, true_Os, false_Os;
};

AnswerSets make_answer_sets(py::handle gold_annots, py::handle incorrect_annots) {
  AnswerSets sets{new_set(), new_set(), new_set(), new_set()};
  // Accepted triples fill the true sets and rejected ones the false sets, by the same label test.
  for (auto [annots, ents, os] : {std::tuple{gold_annots, &sets.true_ents, &sets.true_Os},
                                  std::tuple{incorrect_annots, &sets.false_ents, &sets.false_Os}}) {
    Iter it(annots);
    while (py::object t = it.next()) {
      auto [s, e, l] = unpack<3>(t);
      if (compare(l, kO, Py_EQ))
        set_add(*os, s);
      else
        set_add(*ents, tuple_of(s, e, l));
    }
  }
  return sets;
}

// [t for t in triples if t[2] in labels]
py::object with_labels(py::handle triples, py::handle labels) {
  // Both the guess and the accepted triples are filtered this way, but the rejected triples are
  // not.
  py::object out = new_list();
  Iter it(triples);
  while (py::object t = it.next()) {
    auto [s, e, l] = unpack<3>(t);
    if (contains(labels, l)) append(out, t);
  }
  return out;
}

// (right, wrong, unk) of one parse's triples.
py::object score_parse(const Globals& g, const TokenTable& tokens, const AnswerSets& sets, py::handle guess_ents,
                       py::handle no_missing) {
  // Example: accepted (0,8,"GPE") and an accepted "O" at 9, with guess [(0,8,"GPE"),
  // (9,11,"ORG")]. The first guess is right. The second is in neither set, and word 9 is in
  // true_Os, so it is wrong. The result is (1, 1, 0).
  long long right = 0, wrong = 0, unk = 0;
  py::object numerics;
  const bool missing_is_wrong = truthy(no_missing);
  Iter it(guess_ents);
  while (py::object t = it.next()) {
    auto [s, e, l] = unpack<3>(t);
    py::object triple = tuple_of(s, e, l);
    if (contains(sets.true_ents, triple)) {
      ++right;
      continue;
    }
    if (contains(sets.false_ents, triple)) {
      ++wrong;
      continue;
    }
    // The numeric labels are fetched only when some guess matches neither answer set.
    if (!numerics) numerics = g.get(kNumerics);
    bool on_outside = false;
    // A numeric label skips the outside test, so it counts as unk unless no_missing makes every
    // unknown guess wrong. The lambda stops the walk at the first word found in true_Os.
    if (!contains(numerics, l))
      for_words(tokens, s, e, [&](const py::object& idx) { return on_outside = contains(sets.true_Os, idx); });
    if (on_outside || missing_is_wrong)
      ++wrong;
    else
      ++unk;
  }
  // Accepted entities the parse missed.
  Iter gold_it(sets.true_ents);
  // Each accepted entity that is absent from the guess adds one wrong, whether or not a guess
  // overlaps it.
  while (py::object t = gold_it.next())
    if (!contains(guess_ents, t)) ++wrong;
  // Tokens answered as outside an entity that the parse leaves uncovered.
  py::object ent_words = new_set();
  Iter guess_it(guess_ents);
  // ent_words collects the start offset of every word that any guess covers, whatever the guess's
  // label.
  while (py::object t = guess_it.next()) {
    auto [s, e, l] = unpack<3>(t);
    for_words(tokens, s, e, [&](const py::object& idx) {
      set_add(ent_words, idx);
      return false;
    });
  }
  Iter o_it(sets.false_Os);
  // A rejected "O" says its token belongs to an entity. Example: a rejected "O" at 9 with the only
  // guess (0,8,"GPE") leaves 9 uncovered and adds one wrong.
  while (py::object start = o_it.next())
    if (!contains(ent_words, start)) ++wrong;
  return tuple_of(new_int(right), new_int(wrong), new_int(unk));
}

py::object score_ents(Args& a) {
  enum { kDocArg, kGuessEntsArg, kGoldAnnotsArg, kIncorrectAnnotsArg, kLabelsArg, kNoMissingArg };
  py::handle doc = a[kDocArg], labels = a[kLabelsArg], no_missing = a[kNoMissingArg];
  py::object guess = a.object(kGuessEntsArg), gold = a.object(kGoldAnnotsArg);
  // An empty or None labels argument keeps every triple.
  if (truthy(labels)) {
    gold = with_labels(gold, labels);
    guess = with_labels(guess, labels);
  }
  AnswerSets sets = make_answer_sets(gold, a[kIncorrectAnnotsArg]);
  TokenTable tokens = make_token_table(doc);
  return score_parse(a.globals(), tokens, sets, guess, no_missing);
}

// ---------------------------------------------------------------------------
// _BatchBeam.evaluate_parses / predict_best

py::object batch_beam_evaluate_parses(Args& a) {
  py::handle self = a[0], i = a[1], gold = a[2], incorrect = a[3];
  py::object doc = getitem(get_attr(self, kDocs), i);
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  py::object doc_scores = getitem(get_attr(self, kScores), i);
  py::object score_fn = a.global(k_ScoreEnts);
  // With the module's own _score_ents, the document's tokens and the answers
  // are read once for all its parses.
  const bool own_scorer = score_fn.ptr() == g_score_ents.ptr();
  std::optional<TokenTable> tokens;
  std::optional<AnswerSets> sets;
  if (own_scorer) {
    tokens = make_token_table(doc);
    sets = make_answer_sets(gold, incorrect);
  }
  // The start character, end character and label of each span are read through the tables found
  // for this beam. Each parse becomes a list of triples like the answers.
  SpanReader reader(Tables::find(self));
  py::object entries = new_list();
  long long j = 0;
  Iter parse_it(doc_parses);
  while (py::object parse = parse_it.next()) {
    py::object guess = new_list();
    Iter span_it(parse);
    while (py::object span = span_it.next())
      append(guess, tuple_of(reader.start_char(span), reader.end_char(span), reader.label_(span)));
    auto counts = unpack<3>(own_scorer ? score_parse(a.globals(), *tokens, *sets, guess, Py_False)
                                       : call(score_fn, {doc, guess, gold, incorrect}));
    py::object j_obj = new_int(j);
    // The j-th score of the document belongs to the j-th parse. rank_entry keeps j so that
    // rank_parses can relate each entry to its parse.
    py::object prob = getitem(doc_scores, j_obj);
    append(entries, models::rank_entry(counts, prob, j_obj));
    ++j;
  }
  return models::rank_parses(self, i, entries);
}

py::object batch_beam_predict_best(Args& a) {
  enum { kSelf, kGoldEntsArg, kMaxWrongArg, kMinRightArg, kNoMissingArg };
  py::handle self = a[kSelf], gold_ents = a[kGoldEntsArg], max_wrong = a[kMaxWrongArg], min_right = a[kMinRightArg],
             no_missing = a[kNoMissingArg];
  py::object output = new_list();
  const Py_ssize_t n = length(get_attr(self, kDocs));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object index = new_int(i);
    // When no_missing is not None, it is indexed per document. A true entry passes gold_ents[i]
    // through unscored.
    if (!no_missing.is_none() && truthy(getitem(no_missing, index))) {
      append(output, getitem(gold_ents, index));
      continue;
    }
    // Every document that is scored needs an entry in gold_ents.
    check_assert(length(gold_ents) > i);
    // Looked up on the module at each call and given one argument, so answered stays False.
    py::object tuples = call(a.global(k_SpanDictsToTuples), {getitem(gold_ents, index)});
    auto [gold, incorrect] = unpack<2>(tuples);
    // Called as a method, so a subclass's evaluate_parses is used here.
    py::object ranked = call_method(self, kEvaluateParses, {index, gold, incorrect});
    // One entry is appended per document, so the output lines up with self.docs.
    append(output, models::first_within_limits(ranked, max_wrong, min_right));
  }
  return output;
}

}  // namespace

// The signature strings are the texts Python shows for these functions. The two _BatchBeam entries
// name methods that take self.
const Def kSpanDictsToSpansDef{
    "_span_dicts_to_spans",
    "_span_dicts_to_spans(doc: Doc, span_dicts: Iterable[Dict[str, Any]], answered: bool = False) "
    "-> Tuple[List[Span], List[Span]]",
    span_dicts_to_spans};

const Def kSpanDictsToTuplesDef{
    "_span_dicts_to_tuples",
    "_span_dicts_to_tuples(span_dicts: Iterable[Dict[str, Any]], answered: bool = False) "
    "-> Tuple[List[Tuple[int, int, str]], List[Tuple[int, int, str]]]",
    span_dicts_to_tuples};

const Def kScoreEntsDef{
    "_score_ents",
    "_score_ents(doc: Doc, guess_ents: List[Tuple[int, int, str]], gold_annots: List[Tuple[int, int, str]], "
    "incorrect_annots: List[Tuple[int, int, str]], labels: Optional[Iterable[str]] = None, "
    "no_missing: bool = False) -> Tuple[int, int, int]",
    score_ents};

const Def kEvaluateParsesDef{
    "evaluate_parses",
    "_BatchBeam.evaluate_parses(self, i: int, gold_tuples: List[Tuple[int, int, str]], "
    "incorrect_tuples: List[Tuple[int, int, str]]) "
    "-> List[Tuple[Dict[str, Union[float, int]], List[Dict[str, Any]]]]",
    batch_beam_evaluate_parses};

const Def kPredictBestDef{
    "predict_best",
    "_BatchBeam.predict_best(self, gold_ents: Iterable[Dict[str, Any]] = tuple(), max_wrong: int = 0, "
    "min_right: int = 1, no_missing: Optional[bool] = None)",
    batch_beam_predict_best};

}  // namespace tessary::ner
