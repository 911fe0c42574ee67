// EntityRecognizer: the entity model a recipe keeps for an annotation job.
// Suggests spans with the live pipeline, merges and remembers answers, and
// trains the live pipeline on a sample of everything taught so far, on the
// best analysis of a private, untrained copy that agrees with the answers.
#include "tessary/models/ner/ner.hpp"

#include <algorithm>

namespace tessary::ner {
namespace {

const Name kNlp("nlp"), kOrigNlp("orig_nlp"), kLabels("labels"), kOptimizer("optimizer");
const Name kPipeNames("pipe_names"), kGetPipe("get_pipe"), kMakeDoc("make_doc"), kReference("reference"),
    kSetEnts("set_ents"), kCfg("cfg"), kName("name"), kMissing("missing"), kOutside("outside"), kLabelStr("label_"),
    kSkipped("skipped"), kIncorrectSpansKey("incorrect_spans_key");
const KwNames kAnswered({"answered"}), kDefault({"default"}), kOutsideDefault({"outside", "default"});

// What training reads of each answer: the text, and the offsets and label of
// every span.
const models::AnswerShape kEntityAnswer{kSpans, {{&kStart, &kEnd}}, {&kLabel}};

// The name of the live pipeline's entity component: "ner", else "beam_ner".
py::object ner_component_name(py::handle nlp) {
  py::object names = get_attr(nlp, kPipeNames);
  for (const char* name : {"ner", "beam_ner"}) {
    py::object n = py::str(name);
    if (contains(names, n)) return n;
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// __init__, __call__, make_best

py::object recognizer_init(Args& a) {
  models::keep_model_state(a.globals(), a[0], a[1], a[2], models::LabelsSet::kAfterCopy);
  return py::none();
}

// The task of a best parse of the i-th text: its spans, not binary, hashed.
py::object best_task(const Globals& g, py::handle texts, Py_ssize_t i, py::handle parse) {
  py::object eg = new_dict();
  setitem(eg, kText, item(texts, i));
  setitem(eg, kSpans, parse);
  setitem(eg, g.get(kBinaryAttr), Py_False);
  return call(g.get(kSetHashes), {eg});
}

Gen make_best_gen(Globals g, py::object self, py::object examples) {
  g.log("MODEL: Get best predictions for examples");
  FrameRef golds(call(g.get(kMergeSpans), {examples}));
  FrameRef size(new_int(32)), width(new_int(16)), batch_items, parse;
  Iter batches(call(g.get(kPartitionAll), {size, golds}));
  while (batches.next(batch_items)) {
    models::BatchColumns batch = models::split_batch(batch_items, &kSpans);
    Iter parses(models::best_parses(g, get_attr(self, kNlp), batch.texts, batch.items, width,
                                    g.get(kNerDefaultBeamDensity), Py_None, Py_None));
    Py_ssize_t i = 0;
    while (parses.next(parse)) co_yield best_task(g, batch.texts, i++, parse);
  }
}

py::object recognizer_make_best(Args& a) {
  return make_generator(make_best_gen(a.globals(), a.object(0), a.object(1)), "make_best",
                        "EntityRecognizer.make_best");
}

// ---------------------------------------------------------------------------
// update

// The arguments are checked first, whatever the answers. An answer that
// cannot be trained on is left out before the merge, so the history never
// holds a record that would fail every update replaying it; the other
// answers of the call, those on the same text included, train.
py::object recognizer_update(Args& a) {
  py::handle self = a[0], drop = a[2], batch_size = a[3];
  models::check_drop(drop);
  models::check_batch_size(batch_size);
  py::object answers = models::trainable_answers(a.globals(), a[1], kEntityAnswer);
  py::object merged = call(a.global(kMergeSpans), {answers});
  if (length(merged) == 0) return new_float(0.0);
  // The loss of the component that is trained, under its own name.
  py::object ner_key = py::str("ner");
  py::object name = ner_component_name(get_attr(self, kNlp));
  if (name.is_none()) name = ner_key;
  py::object losses = new_dict();
  setitem(losses, ner_key, new_float(1e-8));
  setitem(losses, kSkipped, new_float(0.0));
  if (!equals(name, ner_key)) setitem(losses, name, new_float(1e-8));
  return models::update_from_history(a.globals(), self, merged, drop, batch_size, {kSpans, name, losses});
}

// ---------------------------------------------------------------------------
// _update

// The live pipeline's entity component, asserted to be there.
py::object entity_component(py::handle nlp) {
  py::object name = ner_component_name(nlp);
  py::object pipe = name.is_none() ? py::none() : call(get_attr(nlp, kGetPipe), {name});
  check_assert(truthy(pipe), "Could not identify an NER component in the pipeline");
  return pipe;
}

// The span group of rejected spans: the component's "incorrect_spans_key"
// when it is set, else the module's default.
py::object incorrect_spans_key(const Globals& g, py::handle component) {
  py::object key = getitem_default(get_attr(component, kCfg), kIncorrectSpansKey);
  return truthy(key) ? key : g.get(kNerDefaultIncorrectKey);
}

// How many span dicts the conversion routes to the correct list.
Py_ssize_t count_correct(py::handle span_dicts, bool answered) {
  Py_ssize_t n = 0;
  Iter it(span_dicts);
  while (py::object d = it.next())
    if (models::route(d, answered) == models::Route::kCorrect) ++n;
  return n;
}

bool is_outside_label(py::handle span) {
  static const Name kO("O");
  return compare(get_attr(span, kLabelStr), kO, Py_EQ);
}

// doc[t:t + 1] for every token that an outside answer covers and no entity
// does.
py::object outside_tokens(py::handle reference, py::handle entities, py::handle outside_spans) {
  py::object tokens = new_list();
  if (length(outside_spans) == 0) return tokens;
  std::vector<bool> in_entity(static_cast<size_t>(length(reference)), false), marked(in_entity.size(), false);
  auto mark = [](py::handle spans, std::vector<bool>& flags) {
    Iter it(spans);
    while (py::object span = it.next()) {
      const long long s = as_index(get_attr(span, kStart)), e = as_index(get_attr(span, kEnd));
      for (long long t = std::max(s, 0LL); t < e && t < static_cast<long long>(flags.size()); ++t)
        flags[static_cast<size_t>(t)] = true;
    }
  };
  mark(entities, in_entity);
  mark(outside_spans, marked);
  for (size_t t = 0; t < marked.size(); ++t) {
    if (!marked[t] || in_entity[t]) continue;
    py::object start = new_int(static_cast<long long>(t)), end = new_int(static_cast<long long>(t) + 1);
    py::object slice = checked(PySlice_New(start.ptr(), end.ptr(), nullptr));
    append(tokens, getitem(reference, slice));
  }
  return tokens;
}

// The training examples of one _update call, built text by text.
class ExampleBuilder {
 public:
  ExampleBuilder(const Globals& g, py::handle nlp, py::handle incorrect_key, py::handle max_missing)
      : incorrect_key_(borrow(incorrect_key)),
        max_missing_(borrow(max_missing)),
        make_doc_(get_attr(nlp, kMakeDoc)),
        example_type_(g.get(kExample)),
        to_spans_(g.get(k_SpanDictsToSpans)),
        filter_spans_(g.get(kFilterSpans)) {
    py::object defaults = g.get(kSetEntsDefault);
    missing_ = get_attr(defaults, kMissing);
    outside_ = get_attr(defaults, kOutside);
  }

  // The example of one text: its best analysis where there is one (all of it
  // correct), else its answers (accepted correct, rejected incorrect). Spans
  // labelled "O" say their tokens are outside any entity: they are never
  // entities, and a rejected "O" is no label to rule out. It still says its
  // tokens are not outside, so it decides between missing and outside as
  // every rejected span does.
  void add(py::handle text, py::handle annot, py::handle best_parse) {
    py::object example = call(example_type_, {call(make_doc_, {text}), call(make_doc_, {text})});
    py::object reference = get_attr(example, kReference);
    const bool answered = best_parse.is_none();
    py::handle span_dicts = answered ? annot : best_parse;
    auto [correct, incorrect] = unpack<2>(answered ? call(to_spans_, {reference, annot}, kAnswered, {Py_True})
                                                   : call(to_spans_, {reference, best_parse}));
    if (!answered) check_assert(length(incorrect) == 0);
    // A span dict whose offsets fit no tokens was skipped: the example no
    // longer says everything that was accepted.
    const bool lost_accepted = count_correct(span_dicts, answered) > length(correct);

    py::object entities = new_list(), outside_spans = new_list(), incorrect_spans = new_list();
    Iter c_it(correct);
    while (py::object span = c_it.next()) append(is_outside_label(span) ? outside_spans : entities, span);
    Iter i_it(incorrect);
    while (py::object span = i_it.next())
      if (!is_outside_label(span)) append(incorrect_spans, span);

    last_correct_ = call(filter_spans_, {entities});
    const double perc_with_missing_ner =
        static_cast<double>(with_missing_) / (static_cast<double>(length(examples_)) + 0.0001);
    setitem(get_attr(reference, kSpans), incorrect_key_, incorrect_spans);

    py::object outside = outside_tokens(reference, last_correct_, outside_spans);
    py::object perc = new_float(perc_with_missing_ner);
    const bool mark_missing = lost_accepted || (length(incorrect) > 0 && compare(perc, max_missing_, Py_LT));
    py::handle fill = mark_missing ? missing_ : outside_;
    py::object set_ents = get_attr(reference, kSetEnts);
    if (length(outside) > 0)
      call(set_ents, {last_correct_}, kOutsideDefault, {outside, fill});
    else
      call(set_ents, {last_correct_}, kDefault, {fill});
    if (mark_missing) ++with_missing_;
    append(examples_, example);
  }

  py::handle examples() const { return examples_; }
  // The filtered correct spans of the last example, for the failure's log line.
  py::handle last_correct() const { return last_correct_; }

 private:
  py::object incorrect_key_, max_missing_, make_doc_, example_type_, to_spans_, filter_spans_, missing_, outside_;
  py::object examples_ = new_list();
  py::object last_correct_ = new_list();
  long long with_missing_ = 0;
};

// "MODEL: [(start, end, label), ...]" of the given spans.
void log_spans(const Globals& g, py::handle spans) {
  py::object triples = new_list();
  Iter it(spans);
  while (py::object span = it.next())
    append(triples, tuple_of(get_attr(span, kStart), get_attr(span, kEnd), get_attr(span, kLabelStr)));
  g.log("MODEL: " + str(triples));
}

py::object private_update(Args& a) {
  enum {
    kSelf, kTextsArg, kAnnotsArg, kLossesArg, kDropArg, kBeamWidthArg, kBeamDensityArg, kNoMissingArg,
    kMaxExamplesWithMissingArg
  };
  py::handle self = a[kSelf], texts = a[kTextsArg], annots = a[kAnnotsArg], losses = a[kLossesArg],
             drop = a[kDropArg], beam_width = a[kBeamWidthArg], beam_density = a[kBeamDensityArg],
             no_missing = a[kNoMissingArg], max_missing = a[kMaxExamplesWithMissingArg];
  models::check_drop(drop);
  const Globals& g = a.globals();
  setdefault(losses, kSkipped, new_float(0.0));
  py::object zero = new_int(0), one = new_int(1);
  py::object best = models::best_parses(g, get_attr(self, kOrigNlp), texts, annots, beam_width, beam_density, zero,
                                        one, no_missing);

  py::object nlp = get_attr(self, kNlp);
  py::object component = entity_component(nlp);
  ExampleBuilder examples(g, nlp, incorrect_spans_key(g, component), max_missing);
  Iter text_it(texts), annot_it(annots), best_it(best);
  while (true) {
    py::object text = text_it.next();
    if (!text) break;
    py::object annot = annot_it.next();
    if (!annot) break;
    py::object best_parse = best_it.next();
    if (!best_parse) break;
    examples.add(text, annot, best_parse);
  }

  // Train the entity component (with the shared layers it listens to) only.
  try {
    py::object enable = models::with_shared_layers(get_attr(component, kName));
    models::update_selected(nlp, enable, examples.examples(), losses, get_attr(self, kOptimizer), drop);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_spans(g, examples.last_correct());
    throw;
  }
  return py::none();
}

}  // namespace

const Def kRecognizerInitDef{
    "__init__", "EntityRecognizer.__init__(self, nlp: Language, label: Optional[Iterable[str]] = None) -> None",
    recognizer_init};

const Def kRecognizerCallDef{"__call__",
                             "EntityRecognizer.__call__(self, stream: StreamType, batch_size: int = 64, "
                             "beam_width: int = 16, min_score: float = 0.001) -> StreamType",
                             models::call_predict};

const Def kMakeBestDef{"make_best",
                       "EntityRecognizer.make_best(self, examples: StreamType) -> StreamType\n"
                       "Add spans to a dataset for the best predictions, using the model and\n"
                       "        previous annotation decisions.\n"
                       "        ",
                       recognizer_make_best};

const Def kUpdateDef{"update",
                     "EntityRecognizer.update(self, examples: Iterable[TaskType], drop: float = 0.0, "
                     "batch_size: int = 8) -> float",
                     recognizer_update};

const Def kPrivateUpdateDef{"_update",
                            "EntityRecognizer._update(self, texts: List[str], annots: List[Dict[str, Any]], "
                            "losses: Dict[str, float], drop: float = 0.0, beam_width: int = 16, "
                            "beam_density: float = NER_DEFAULT_BEAM_DENSITY, no_missing: Optional[bool] = None, "
                            "max_examples_with_missing_ner: float = 0.8) -> None",
                            private_update};

}  // namespace tessary::ner
