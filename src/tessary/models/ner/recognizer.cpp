// EntityRecognizer: the entity model a recipe keeps for an annotation job.
// Suggests spans with the live pipeline, merges and remembers answers, and
// trains the live pipeline on a sample of everything taught so far, on the
// best analysis of a private, untrained copy that agrees with the answers.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {
namespace {

const Name kNlp("nlp"), kOrigNlp("orig_nlp"), kLabels("labels"), kHistory("history"), kOptimizer("optimizer");
const Name kPipeNames("pipe_names"), kGetPipe("get_pipe"), kMakeDoc("make_doc"), kReference("reference"),
    kSpansAttr("spans"), kSetEnts("set_ents"), kCfg("cfg"), kName("name"), kSelectPipes("select_pipes"),
    kUpdate("update"), kUpdatePrivate("_update"), kPredictBest("predict_best"), kMissing("missing"),
    kOutside("outside"), kShuffle("shuffle"), kTake("take"), kLabelStr("label_"), kStartAttr("start"),
    kEndAttr("end"), kSkipped("skipped"), kExtend("extend");
const KwNames kBeamArgs({"w", "b"}), kBestArgs({"max_wrong", "min_right"}),
    kBestArgsMissing({"max_wrong", "min_right", "no_missing"}), kAnswered({"answered"}),
    kUpdateArgs({"losses", "sgd", "drop"}), kDrop({"drop"}), kEnable({"enable"});

// The name of the live pipeline's entity component: "ner", else "beam_ner".
py::object ner_component_name(py::handle nlp) {
  py::object names = get_attr(nlp, kPipeNames);
  for (const char* name : {"ner", "beam_ner"}) {
    py::object n = py::str(name);
    if (contains(names, n)) return n;
  }
  return py::none();
}

py::object recognizer_init(Args& a) {
  py::handle self = a[0], nlp = a[1], label = a[2];
  set_attr(self, kNlp, nlp);
  set_attr(self, kOrigNlp, call(a.global(kCopyNlp), {nlp}));
  set_attr(self, kLabels, label);
  set_attr(self, kHistory, new_list());
  set_attr(self, kOptimizer, call(a.global(kAdam), {}));
  return py::none();
}

py::object recognizer_call(Args& a) {
  py::handle self = a[0];
  return call(a.global(kPredict),
              {a[1], get_attr(self, kNlp), get_attr(self, kLabels), a[2], a[3], a[4]});
}

// _BatchBeam(nlp, texts, w=16, b=NER_DEFAULT_BEAM_DENSITY)
py::object make_beam(const Globals& g, py::handle nlp, py::handle texts) {
  py::object width = new_int(16), density = g.get(kBeamDensity);
  return call(g.get(kBatchBeam), {nlp, texts}, kBeamArgs, {width, density});
}

Gen make_best_gen(Globals g, py::object self, py::object examples) {
  g.log("MODEL: Get best predictions for examples");
  py::object golds = call(g.get(kMergeSpans), {examples});
  py::object size = new_int(32);
  Iter batches(call(g.get(kPartitionAll), {size, golds}));
  while (py::object batch_items = batches.next()) {
    py::object batch = to_list(batch_items);
    py::object texts = new_list(), annots = new_list();
    Iter it(batch);
    while (py::object eg = it.next()) {
      append(texts, getitem(eg, kText));
      append(annots, getitem(eg, kSpans));
    }
    py::object beam = make_beam(g, get_attr(self, kNlp), texts);
    py::object best = call(get_attr(beam, kPredictBest), {annots}, kBestArgs, {Py_None, Py_None});
    Py_ssize_t i = 0;
    Iter parses(best);
    while (py::object parse = parses.next()) {
      py::object eg = new_dict();
      setitem(eg, kText, item(texts, i++));
      setitem(eg, kSpans, parse);
      setitem(eg, g.get(kBinaryAttr), Py_False);
      py::object task = call(g.get(kSetHashes), {eg});
      co_yield task;
    }
  }
}

py::object recognizer_make_best(Args& a) {
  return make_generator(make_best_gen(a.globals(), py::reinterpret_borrow<py::object>(a[0]),
                                      py::reinterpret_borrow<py::object>(a[1])),
                        "make_best", "EntityRecognizer.make_best");
}

py::object recognizer_update(Args& a) {
  py::handle self = a[0], drop = a[2], batch_size = a[3];
  py::object examples = call(a.global(kMergeSpans), {a[1]});
  const Py_ssize_t n_examples = length(examples);
  if (n_examples == 0) return new_float(0.0);

  // The batch size is checked before the history changes, so a call that
  // fails here leaves the history as it was.
  py::object history = get_attr(self, kHistory);
  checked(PyNumber_Index(batch_size.ptr()));
  py::object ten = new_int(10), one = new_int(1);
  py::object per_update = checked(PyNumber_Multiply(ten.ptr(), batch_size.ptr()));
  py::object total = new_int(static_cast<long long>(length(history) + n_examples));
  py::object nr_update =
      checked(PyNumber_Add(checked(PyNumber_FloorDivide(total.ptr(), per_update.ptr())).ptr(), one.ptr()));
  if (compare(batch_size, one, Py_LT))
    raise(PyExc_ValueError, "batch_size must be a positive integer, not " + tessary::repr(batch_size));

  call_method(history, kExtend, {examples});
  call(get_attr(a.global(kRandom), kShuffle), {history});

  // The loss of the component that is trained, under its own name.
  py::object name = ner_component_name(get_attr(self, kNlp));
  py::object ner_key = py::str("ner");
  if (name.is_none()) name = ner_key;
  py::object losses = new_dict();
  setitem(losses, ner_key, new_float(1e-8));
  setitem(losses, kSkipped, new_float(0.0));
  if (!compare(name, ner_key, Py_EQ)) setitem(losses, name, new_float(1e-8));

  double n = 0.0;
  py::object chunks = call(get_attr(a.global(kToolz), kTake),
                           {nr_update, call(a.global(kPartitionAll), {batch_size, history})});
  py::object update = get_attr(self, kUpdatePrivate);
  Iter it(chunks);
  while (py::object chunk = it.next()) {
    py::object batch = to_list(chunk);
    py::object texts = new_list(), spans = new_list();
    Iter egs(batch);
    while (py::object eg = egs.next()) {
      append(texts, getitem(eg, kText));
      append(spans, getitem(eg, kSpans));
    }
    call(update, {texts, spans, losses}, kDrop, {drop});
    n += static_cast<double>(length(batch));
  }
  if (n != 0.0) {
    py::object count = new_float(n);
    setitem(losses, name, checked(PyNumber_TrueDivide(getitem(losses, name).ptr(), count.ptr())));
  }
  return checked(PyNumber_Float(getitem(losses, name).ptr()));
}

// How many span dicts the conversion routes to the correct list.
Py_ssize_t count_correct(py::handle span_dicts, bool answered) {
  Py_ssize_t n = 0;
  Iter it(span_dicts);
  while (py::object d = it.next()) {
    py::object answer = getitem_default(d, kAnswer);
    if (compare(answer, kAccept, Py_EQ) || (!answered && !compare(answer, kReject, Py_EQ))) ++n;
  }
  return n;
}

bool is_outside_label(py::handle span) {
  static const Name kO("O");
  return compare(get_attr(span, kLabelStr), kO, Py_EQ);
}

py::object private_update(Args& a) {
  py::handle self = a[0], texts = a[1], annots = a[2], losses = a[3], drop = a[4], beam_width = a[5],
             beam_density = a[6], no_missing = a[7], max_missing = a[8];
  const Globals& g = a.globals();
  py::object examples = new_list();
  long long examples_with_missing_ner = 0;
  setdefault(losses, kSkipped, new_float(0.0));

  py::object beam = call(g.get(kBatchBeam), {get_attr(self, kOrigNlp), texts}, kBeamArgs,
                                 {beam_width, beam_density});
  py::object best_parses = call(get_attr(beam, kPredictBest), {annots}, kBestArgsMissing,
                                        {new_int(0).ptr(), new_int(1).ptr(), no_missing.ptr()});

  py::object nlp = get_attr(self, kNlp);
  py::object name = ner_component_name(nlp);
  py::object ner_pipe = name.is_none() ? py::none() : call(get_attr(nlp, kGetPipe), {name});
  check_assert(truthy(ner_pipe), "Could not identify an NER component in the pipeline");
  static const Name kIncorrectSpansKey("incorrect_spans_key");
  py::object incorrect_key = getitem_default(get_attr(ner_pipe, kCfg), kIncorrectSpansKey);
  if (!truthy(incorrect_key)) incorrect_key = g.get(kIncorrectKey);

  py::object make_doc = get_attr(nlp, kMakeDoc);
  py::object example_type = g.get(kExample), to_spans = g.get(kSpanDictsToSpans);
  py::object set_ents_default = g.get(kSetEntsDefault);
  py::object missing = get_attr(set_ents_default, kMissing), outside = get_attr(set_ents_default, kOutside);
  py::object correct_spans = new_list();  // of the last example, for the failure's log line

  Iter text_it(texts), annot_it(annots), best_it(best_parses);
  while (true) {
    py::object text = text_it.next();
    if (!text) break;
    py::object annot = annot_it.next();
    if (!annot) break;
    py::object best_parse = best_it.next();
    if (!best_parse) break;

    py::object example = call(example_type, {call(make_doc, {text}), call(make_doc, {text})});
    py::object reference = get_attr(example, kReference);
    py::object span_dicts = best_parse.is_none() ? annot : best_parse;
    const bool answered = best_parse.is_none();
    py::object pair = answered ? call(to_spans, {reference, annot}, kAnswered, {Py_True})
                               : call(to_spans, {reference, best_parse});
    auto [correct, incorrect] = unpack<2>(pair);
    if (!answered) check_assert(length(incorrect) == 0);
    // A span dict whose offsets fit no tokens was skipped: the example no
    // longer says everything that was accepted.
    const bool lost_accepted = count_correct(span_dicts, answered) > length(correct);

    // Spans labelled "O" say their tokens are outside any entity: they are
    // never entities, and a rejected "O" says nothing to train on.
    py::object entities = new_list(), outside_spans = new_list(), incorrect_spans = new_list();
    Iter c_it(correct);
    while (py::object span = c_it.next()) append(is_outside_label(span) ? outside_spans : entities, span);
    Iter i_it(incorrect);
    while (py::object span = i_it.next())
      if (!is_outside_label(span)) append(incorrect_spans, span);

    correct_spans = call(g.get(kFilterSpans), {entities});
    const double perc_with_missing_ner =
        static_cast<double>(examples_with_missing_ner) / (static_cast<double>(length(examples)) + 0.0001);
    setitem(get_attr(reference, kSpansAttr), incorrect_key, incorrect_spans);

    // Tokens of outside answers that no entity covers.
    py::object outside_tokens = new_list();
    if (length(outside_spans) > 0) {
      std::vector<bool> in_entity(static_cast<size_t>(length(reference)), false), marked(in_entity.size(), false);
      auto mark = [&](py::handle spans, std::vector<bool>& flags) {
        Iter it(spans);
        while (py::object span = it.next()) {
          const long long s = get_attr(span, kStartAttr).cast<long long>(), e = get_attr(span, kEndAttr).cast<long long>();
          for (long long t = std::max(s, 0LL); t < e && t < static_cast<long long>(flags.size()); ++t)
            flags[static_cast<size_t>(t)] = true;
        }
      };
      mark(correct_spans, in_entity);
      mark(outside_spans, marked);
      for (size_t t = 0; t < marked.size(); ++t) {
        if (!marked[t] || in_entity[t]) continue;
        py::object start = new_int(static_cast<long long>(t)), end = new_int(static_cast<long long>(t) + 1);
        py::object slice = checked(PySlice_New(start.ptr(), end.ptr(), nullptr));
        append(outside_tokens, checked(PyObject_GetItem(reference.ptr(), slice.ptr())));
      }
    }

    py::object perc = new_float(perc_with_missing_ner);
    const bool mark_missing =
        lost_accepted || (length(incorrect_spans) > 0 && compare(perc, max_missing, Py_LT));
    py::object set_ents = get_attr(reference, kSetEnts);
    if (length(outside_tokens) > 0)
      call_kw(set_ents, {correct_spans}, {{"outside", outside_tokens}, {"default", mark_missing ? missing : outside}});
    else
      call_kw(set_ents, {correct_spans}, {{"default", mark_missing ? missing : outside}});
    if (mark_missing) ++examples_with_missing_ner;
    append(examples, example);
  }

  // Train the entity component (with the shared layers it listens to) only.
  py::object enable = new_list();
  append(enable, py::str("transformer"));
  append(enable, py::str("tok2vec"));
  append(enable, get_attr(ner_pipe, kName));
  try {
    py::object context = call(get_attr(nlp, kSelectPipes), {}, kEnable, {enable});
    static const Name kEnter("__enter__"), kExit("__exit__");
    py::object exit = get_attr(checked(PyObject_Type(context.ptr())), kExit);
    call(get_attr(checked(PyObject_Type(context.ptr())), kEnter), {context});
    try {
      call(get_attr(nlp, kUpdate), {examples}, kUpdateArgs, {losses, get_attr(self, kOptimizer), drop});
    } catch (py::error_already_set& e) {
      // The context sees the error as a with statement would hand it over.
      py::object suppressed = call(exit, {context, e.type(), e.value(), e.trace()});
      if (!truthy(suppressed)) throw;
      return py::none();
    }
    call(exit, {context, Py_None, Py_None, Py_None});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object spans = new_list();
    Iter it(correct_spans);
    while (py::object span = it.next())
      append(spans, checked(PyTuple_Pack(3, get_attr(span, kStartAttr).ptr(), get_attr(span, kEndAttr).ptr(),
                                         get_attr(span, kLabelStr).ptr())));
    g.log("MODEL: " + str(spans));
    throw;
  }
  return py::none();
}

}  // namespace

void add_entity_recognizer(py::module_& m) {
  py::object density = m.attr("NER_DEFAULT_BEAM_DENSITY");
  Methods(m, "EntityRecognizer")
      .method({"__init__",
               "EntityRecognizer.__init__(self, nlp: Language, label: Optional[Iterable[str]] = None) -> None",
               {"self", "nlp", {"label", py::none()}},
               recognizer_init})
      .method({"__call__",
               "EntityRecognizer.__call__(self, stream: StreamType, batch_size: int = 64, beam_width: int = 16, "
               "min_score: float = 0.001) -> StreamType",
               {"self", "stream", {"batch_size", new_int(64)}, {"beam_width", new_int(16)},
                {"min_score", new_float(0.001)}},
               recognizer_call})
      .method({"make_best",
               "EntityRecognizer.make_best(self, examples: StreamType) -> StreamType\n"
               "Add spans to a dataset for the best predictions, using the model and\n"
               "        previous annotation decisions.\n"
               "        ",
               {"self", "examples"},
               recognizer_make_best})
      .method({"update",
               "EntityRecognizer.update(self, examples: Iterable[TaskType], drop: float = 0.0, batch_size: int = 8) "
               "-> float",
               {"self", "examples", {"drop", new_float(0.0)}, {"batch_size", new_int(8)}},
               recognizer_update})
      .method({"_update",
               "EntityRecognizer._update(self, texts: List[str], annots: List[Dict[str, Any]], "
               "losses: Dict[str, float], drop: float = 0.0, beam_width: int = 16, "
               "beam_density: float = NER_DEFAULT_BEAM_DENSITY, no_missing: Optional[bool] = None, "
               "max_examples_with_missing_ner: float = 0.8) -> None",
               {"self", "texts", "annots", "losses", {"drop", new_float(0.0)}, {"beam_width", new_int(16)},
                {"beam_density", density}, {"no_missing", py::none()},
                {"max_examples_with_missing_ner", new_float(0.8)}},
               private_update})
      .finish();
}

}  // namespace tessary::ner
