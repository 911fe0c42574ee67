// predict: the stream of yes/no questions about candidate entity spans.
//
// Three lazy stages, as one chain: predict_spans adds the beam's candidate
// spans to a copy of each record (one beam per batch of `batch_size` records),
// get_tasks turns records into one task per span and pairs them with scores
// (in batches of 32 records, sorted by entity text), and predict drops pairs
// below the minimum score or outside the requested labels.
#include "tessary/models/ner/ner.hpp"

#include <optional>

namespace tessary::ner {
namespace {

const Name kGetEntities("get_entities"), kGetProb("get_prob"), kMostCommon("most_common");
const KwNames kOverwrite({"overwrite"}), kProbArgs({"i", "text", "label"}), kBeamArgs({"w", "b"});

// What predict_spans tells get_tasks: the records to which it appended
// candidates, held until get_tasks takes them, in a dict by the record's
// address (id()). Each of the two steps holds the dict as an argument, so the
// collector sees both references.
py::object record_id(py::handle record) { return checked(PyLong_FromVoidPtr(record.ptr())); }

// A copy of the record with the beam's candidate spans for the i-th text of
// its batch appended to its "spans" (a preset span without a score gets 1.0).
// A record that gained a span is noted in `gained`.
py::object with_candidate_spans(const SpanReader& reader, py::handle records, Py_ssize_t i, py::handle get_entities,
                                py::handle get_prob, py::handle source, py::handle input_key, py::handle one,
                                py::handle gained) {
  GcPause no_gc;  // the record and its spans outlive this step
  py::object eg = item(records, i);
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
  if (added) setitem(gained, record_id(task), task);
  return task;
}

Gen predict_spans(Globals g, py::object gained, py::object nlp, py::object stream, py::object batch_size,
                  py::object beam_width) {
  FrameRef source(models::model_name(nlp)), one(new_float(1.0)), batch_items;
  Iter batches(call(g.get(kPartitionAll), {batch_size, stream}));
  while (batches.next(batch_items)) {
    g.log("MODEL: Predicting spans for batch (batch size " + format(batch_size) + ")");
    models::BatchColumns columns = models::split_batch(batch_items);
    const Py_ssize_t n = length(columns.records);
    FrameRef beam(
        call(g.get(k_BatchBeam), {nlp, columns.texts}, kBeamArgs, {beam_width, g.get(kNerDefaultBeamDensity)}));
    const SpanReader reader(Tables::find(beam));
    FrameRef get_entities(get_attr(beam, kGetEntities)), get_prob(get_attr(beam, kGetProb));
    FrameRef input_key(g.get(kInputHashAttr));
    for (Py_ssize_t i = 0; i < n; ++i)
      co_yield with_candidate_spans(reader, columns.records, i, get_entities, get_prob, source, input_key, one,
                                    gained);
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

// The tasks of one batch of records, ordered by sort_by_entity: a record
// without spans is its own task (when empty ones are included), one with a
// span too (hashed anew when it gained that span from the beam), and one with
// several spans gives a new task per span.
py::object batch_tasks(const Globals& g, py::handle gained, py::handle batch_items, py::handle batch_size,
                       bool include_empty, py::handle one) {
  std::optional<GcPause> no_gc(std::in_place);  // the tasks made here are handed on
  py::object batch = to_list(batch_items);
  py::object output = new_list();
  const Py_ssize_t n = length(batch);
  for (Py_ssize_t b = 0; b < n; ++b) {
    py::object eg = item(batch, b);
    py::object key = record_id(eg);
    const int was_gained = PyDict_Contains(gained.ptr(), key.ptr());
    if (was_gained < 0 || (was_gained && PyDict_DelItem(gained.ptr(), key.ptr()) < 0)) throw_python_error();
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
      if (was_gained) eg = call(g.get(kSetHashes), {eg}, kOverwrite, {Py_True});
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
  return output;
}

// (task["meta"]["score"], task)
py::object scored(py::handle task) { return tuple_of(getitem(getitem(task, kMeta), kScore), task); }

Gen get_tasks(Globals g, py::object gained, py::object stream, py::object batch_size, bool return_scores,
              bool include_empty) {
  FrameRef one(new_float(1.0)), batch_items, task;
  Iter batches(call(g.get(kPartitionAll), {batch_size, stream}));
  while (batches.next(batch_items)) {
    Iter out_it(batch_tasks(g, gained, batch_items, batch_size, include_empty, one));
    while (out_it.next(task)) {
      if (return_scores)
        co_yield scored(task);
      else
        co_yield task;
    }
  }
}

// Whether predict passes a (score, task) pair on: its score is above
// `min_score`, and its span's label is among `labels` when there are any.
bool wanted_pair(py::handle pair, py::handle labels, py::handle min_score) {
  py::handle score = PyTuple_GET_ITEM(pair.ptr(), 0), task = PyTuple_GET_ITEM(pair.ptr(), 1);
  if (compare(score, min_score, Py_LE)) return false;
  if (!truthy(labels)) return true;
  py::object task_spans = getitem_default(task, kSpans);
  return !truthy(task_spans) || contains(labels, getitem(item(task_spans, 0), kLabel));
}

// The chain of predict_spans and get_tasks over the stream: the scored
// tasks of every candidate span.
py::object scored_tasks(const Globals& g, py::handle stream, py::handle nlp, py::handle batch_size,
                        py::handle beam_width) {
  py::object gained = new_dict();
  py::object spans = make_generator(predict_spans(g, gained, borrow(nlp), borrow(stream), borrow(batch_size),
                                                  borrow(beam_width)),
                                    "predict_spans", "predict.<locals>.predict_spans");
  return make_generator(get_tasks(g, gained, std::move(spans), new_int(32), true, true), "get_tasks",
                        "predict.<locals>.get_tasks");
}

Gen predict_gen(Globals g, py::object stream, py::object nlp, py::object labels, py::object batch_size,
                py::object beam_width, py::object min_score) {
  // The streams this step reads are held by its Iter alone (see Gen).
  Iter pairs(scored_tasks(g, stream, nlp, batch_size, beam_width));
  FrameRef pair;
  while (pairs.next(pair)) {
    if (wanted_pair(pair, labels, min_score)) co_yield pair;
  }
}

}  // namespace

const Def kPredictDef{"predict",
                      "predict(stream: StreamType, nlp: Language, labels: Optional[Iterable[str]], batch_size: int, "
                      "beam_width: int, min_score: int) -> ScoredStreamType",
                      models::predict_entry<predict_gen>};

}  // namespace tessary::ner
