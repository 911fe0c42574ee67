// predict: the stream of yes/no questions about candidate entity spans.
//
// Three lazy stages, as one chain: predict_spans adds the beam's candidate
// spans to a copy of each record (one beam per batch of `batch_size` records),
// get_tasks turns records into one task per span and pairs them with scores
// (in batches of 32 records, sorted by entity text), and predict drops pairs
// below the minimum score or outside the requested labels.
#include "tessary/models/ner/ner.hpp"

#include <memory>
#include <optional>
#include <unordered_map>

namespace tessary::ner {
namespace {

const Name kGetEntities("get_entities"), kGetProb("get_prob"), kMostCommon("most_common");
const KwNames kOverwrite({"overwrite"}), kProbArgs({"i", "text", "label"}), kBeamArgs({"w", "b"});

// What predict_spans tells get_tasks: the records to which it appended
// candidates, held until get_tasks takes them.
struct Chain {
  std::unordered_map<PyObject*, py::object> gained;
};

Gen predict_spans(Globals g, std::shared_ptr<Chain> chain, py::object nlp, py::object stream, py::object batch_size,
                  py::object beam_width) {
  py::object source = models::model_name(nlp);
  py::object one = new_float(1.0);
  Iter batches(call(g.get(kPartitionAll), {batch_size, stream}));
  while (py::object batch_items = batches.next()) {
    g.log("MODEL: Predicting spans for batch (batch size " + format(batch_size) + ")");
    models::BatchColumns columns = models::split_batch(batch_items);
    py::object batch = columns.records;
    const Py_ssize_t n = length(batch);
    py::object beam =
        call(g.get(k_BatchBeam), {nlp, columns.texts}, kBeamArgs, {beam_width, g.get(kNerDefaultBeamDensity)});
    SpanReader reader(Tables::find(beam));
    py::object get_entities = get_attr(beam, kGetEntities), get_prob = get_attr(beam, kGetProb);
    py::object input_key = g.get(kInputHashAttr);

    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<GcPause> no_gc(std::in_place);  // the record and its spans outlive this step
      py::object eg = item(batch, i);
      py::object task = dict_copy(eg);
      py::object spans = setdefault(task, kSpans, new_list());
      {
        Iter preset(spans);
        while (py::object span = preset.next())
          if (!contains(span, kScore)) setitem(span, kScore, one);
      }
      py::object index = new_int(i);
      bool added = false;
      Iter ents(call(get_entities, {index}));
      while (py::object pair = ents.next()) {
        auto rank_span = unpack<2>(pair);
        py::handle span = rank_span[1];
        py::object d = new_dict();
        setitem(d, kStart, reader.start_char(span));
        setitem(d, kEnd, reader.end_char(span));
        py::object text = reader.text(span);
        setitem(d, kText, text);
        setitem(d, kRank, rank_span[0]);
        py::object label = reader.label_(span);
        setitem(d, kLabel, label);
        setitem(d, kScore, call(get_prob, {}, kProbArgs, {index, text, label}));
        setitem(d, kSource, source);
        setitem(d, kInputHash, getitem(eg, input_key));
        append(spans, d);
        added = true;
      }
      if (added) chain->gained[task.ptr()] = task;
      no_gc.reset();
      co_yield task;
    }
  }
}

// Orders one batch of tasks: the tasks of each entity text together, the
// texts with the highest summed score first, with the tasks without spans
// spread among them at about their share of the batch.
py::object sort_by_entity(const Globals& g, py::handle batch, py::handle batch_size, bool include_empty) {
  g.log("MODEL: Sorting batch by entity type (batch size " + format(batch_size) + ")");
  py::object ent_tasks = new_dict();
  py::object ent_scores = call(g.get(kCounter), {});
  py::object empty_output = new_list();
  py::object zero = new_int(0);
  Iter it(batch);
  while (py::object eg = it.next()) {
    py::object spans = getitem_default(eg, kSpans);
    if (truthy(spans)) {
      py::object ent = item(spans, 0);
      if (!contains(ent, kText)) {
        py::object slice = checked(PySlice_New(getitem(ent, kStart).ptr(), getitem(ent, kEnd).ptr(), nullptr));
        setitem(ent, kText, getitem(getitem(eg, kText), slice));
      }
      py::object text = getitem(ent, kText);
      append(setdefault(ent_tasks, text, new_list()), eg);
      // ent_scores[text] += score, on the Counter's own dict
      PyObject* current = PyDict_GetItemWithError(ent_scores.ptr(), text.ptr());
      if (!current && PyErr_Occurred()) throw_python_error();
      const Num sum = Num(current ? current : zero.ptr()) + Num(getitem(ent, kScore));
      if (PyDict_SetItem(ent_scores.ptr(), text.ptr(), sum.object().ptr()) < 0) throw_python_error();
    } else if (include_empty) {
      append(empty_output, eg);
    }
  }

  const Py_ssize_t n_empty = length(empty_output);
  const Py_ssize_t denominator = length(batch) + n_empty;
  py::object output = new_list();
  if (denominator == 0) return output;
  const double emptiness_perc = static_cast<double>(n_empty) / static_cast<double>(denominator);
  Py_ssize_t empty = 0;
  Iter ranked(call_method(ent_scores, kMostCommon, {}));
  while (py::object entry = ranked.next()) {
    auto [ent, total] = unpack<2>(entry);
    py::object tasks = getitem(ent_tasks, ent);
    Iter task_it(tasks);
    while (py::object task = task_it.next()) append(output, task);
    while (empty < n_empty &&
           static_cast<double>(empty) / static_cast<double>(length(output)) < emptiness_perc) {
      append(output, item(empty_output, empty));
      ++empty;
    }
  }
  for (; empty < n_empty; ++empty) append(output, item(empty_output, empty));
  return output;
}

Gen get_tasks(Globals g, std::shared_ptr<Chain> chain, py::object stream, py::object batch_size, bool return_scores,
              bool include_empty) {
  py::object one = new_float(1.0);
  Iter batches(call(g.get(kPartitionAll), {batch_size, stream}));
  while (py::object batch_items = batches.next()) {
    std::optional<GcPause> no_gc(std::in_place);  // the tasks made here are handed on
    py::object batch = to_list(batch_items);
    py::object output = new_list();
    const Py_ssize_t n = length(batch);
    for (Py_ssize_t b = 0; b < n; ++b) {
      py::object eg = item(batch, b);
      auto gained = chain->gained.extract(eg.ptr());
      py::object spans = getitem_default(eg, kSpans, new_list());
      const Py_ssize_t n_spans = length(spans);
      if (n_spans == 0 && include_empty) {
        setdefault(setdefault(eg, kMeta, new_dict()), kScore, one);
        setitem(eg, g.get(kBinaryAttr), py::bool_(false));
        append(output, eg);
      } else if (n_spans == 1) {
        py::object score = getitem_default(item(spans, 0), kScore, one);
        setdefault(setdefault(eg, kMeta, new_dict()), kScore, score);
        setitem(eg, g.get(kBinaryAttr), py::bool_(true));
        // A record that gained its span from the beam asks a new question.
        if (gained) eg = call(g.get(kSetHashes), {eg}, kOverwrite, {Py_True});
        append(output, eg);
      } else {
        py::object meta = getitem_default(eg, kMeta, new_dict());
        Iter span_it(spans);
        while (py::object span = span_it.next()) {
          py::object task = models::copy_record_without(eg, {&kSpans, &kMeta});
          py::object task_spans = new_list();
          append(task_spans, span);
          setitem(task, kSpans, task_spans);
          py::object task_meta = dict_copy(meta);
          setitem(task, kMeta, task_meta);
          setitem(task_meta, kScore, getitem_default(span, kScore, one));
          task = call(g.get(kSetHashes), {task}, kOverwrite, {Py_True});
          setitem(task, g.get(kBinaryAttr), py::bool_(true));
          append(output, task);
        }
      }
    }
    output = sort_by_entity(g, output, batch_size, include_empty);
    no_gc.reset();
    Iter out_it(output);
    while (py::object task = out_it.next()) {
      if (return_scores) {
        py::object score = getitem(getitem(task, kMeta), kScore);
        co_yield tuple_of(score, task);
      } else {
        co_yield task;
      }
    }
  }
}

Gen predict_gen(Globals g, py::object stream, py::object nlp, py::object labels, py::object batch_size,
                py::object beam_width, py::object min_score) {
  auto chain = std::make_shared<Chain>();
  // The streams this step reads are held by its Iter alone (see Gen).
  py::object spans = make_generator(predict_spans(g, chain, nlp, stream, batch_size, beam_width), "predict_spans",
                                    "predict.<locals>.predict_spans");
  Iter pairs(make_generator(get_tasks(g, chain, std::move(spans), new_int(32), true, true), "get_tasks",
                            "predict.<locals>.get_tasks"));
  while (py::object pair = pairs.next()) {
    py::handle score = PyTuple_GET_ITEM(pair.ptr(), 0), task = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (compare(score, min_score, Py_LE)) continue;
    if (truthy(labels)) {
      py::object task_spans = getitem_default(task, kSpans);
      if (truthy(task_spans) && !contains(labels, getitem(item(task_spans, 0), kLabel))) continue;
    }
    co_yield pair;
  }
}

}  // namespace

const Def kPredictDef{"predict",
                      "predict(stream: StreamType, nlp: Language, labels: Optional[Iterable[str]], batch_size: int, "
                      "beam_width: int, min_score: int) -> ScoredStreamType",
                      models::predict_entry<predict_gen>};

}  // namespace tessary::ner
