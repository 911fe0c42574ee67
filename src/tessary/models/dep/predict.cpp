// predict: the stream of yes/no questions about candidate dependency arcs.
//
// Two lazy stages, as one chain: predict_arcs adds the beam's candidate arcs
// to a copy of each record (one beam per batch of `batch_size` records), and
// predict turns every arc that passes the score, label and "punct" filters
// into a task of its own, paired with the arc's score.
#include "tessary/models/dep/dep.hpp"

namespace tessary::dep {
namespace {

const Name kGetArcs("get_arcs"), kGetProb("get_prob");
const KwNames kOverwrite({"overwrite"}), kProbArgs({"i", "dep", "label"}), kBeamArgs({"w", "b"});

// A copy of the i-th record of a batch with the beam's candidate arcs for its
// text appended to its "arcs".
py::object with_candidate_arcs(py::handle records, Py_ssize_t i, py::handle get_arcs, py::handle get_prob,
                               py::handle source, py::handle input_key) {
  py::object task = deep_copy(item(records, i));
  py::object arcs = setdefault(task, kArcs, new_list());
  py::object index = new_int(i);
  Iter found(call(get_arcs, {index}));
  while (py::object pair = found.next()) {
    auto [rank, arc] = unpack<2>(pair);
    auto [head, child, label] = unpack<3>(arc);
    py::object d = new_dict();
    setitem(d, kHead, head);
    setitem(d, kChild, child);
    setitem(d, kLabel, label);
    setitem(d, kRank, rank);
    py::object dep = tuple_of(head, child);
    setitem(d, kScore, call(get_prob, {}, kProbArgs, {index, dep, label}));
    setitem(d, kSource, source);
    setitem(d, kInputHash, getitem(task, input_key));
    append(arcs, d);
  }
  return task;
}

Gen predict_arcs(Globals g, py::object nlp, py::object stream, py::object batch_size, py::object beam_width) {
  FrameRef source(models::model_name(nlp)), density(new_float(1e-05)), group;
  Iter batches(call(g.get(kPartitionAll), {batch_size, stream}));
  while (batches.next(group)) {
    g.log("MODEL: Predicting arcs for batch (batch size " + format(batch_size) + ")");
    models::BatchColumns columns = models::split_batch(group);
    FrameRef beam(call(g.get(k_BatchBeam), {nlp, columns.texts}, kBeamArgs, {beam_width, density}));
    FrameRef get_arcs(get_attr(beam, kGetArcs)), get_prob(get_attr(beam, kGetProb));
    FrameRef input_key(g.get(kInputHashAttr));
    const Py_ssize_t n = length(columns.records);
    for (Py_ssize_t i = 0; i < n; ++i)
      co_yield with_candidate_arcs(columns.records, i, get_arcs, get_prob, source, input_key);
  }
}

// The question about one candidate arc of a record, paired with its score:
// null for an arc whose score is not above `min_score`, whose label is not
// among `labels` (when there are any), or that is "punct".
py::object arc_question(const Globals& g, py::handle eg, py::handle arc, py::handle labels, py::handle min_score,
                        py::handle one, py::handle punct) {
  py::object score = getitem_default(arc, kScore, one);
  if (compare(score, min_score, Py_LE)) return {};
  if (truthy(labels) && !contains(labels, getitem(arc, kLabel))) return {};
  if (compare(getitem(arc, kLabel), punct, Py_EQ)) return {};
  py::object task = models::copy_record_without(eg, {&kArcs});
  setitem(task, kArcs, list_of(arc));
  py::object meta = setdefault(task, kMeta, new_dict());
  setitem(meta, kScore, score);
  setitem(meta, kRank, getitem(arc, kRank));
  task = call(g.get(kSetHashes), {task}, kOverwrite, {Py_True});
  return tuple_of(score, task);
}

Gen predict_gen(Globals g, py::object stream, py::object nlp, py::object labels, py::object batch_size,
                py::object beam_width, py::object min_score) {
  // The streams this step reads are held by its Iter alone (see Gen).
  Iter groups(call(g.get(kPartitionAll),
                   {batch_size, make_generator(predict_arcs(g, nlp, stream, batch_size, beam_width), "predict_arcs",
                                               "predict.<locals>.predict_arcs")}));
  FrameRef one(new_float(1.0)), punct(py::str("punct")), no_arcs(new_list()), group, batch, eg, arc;
  while (groups.next(group)) {
    batch = to_list(group);
    const Py_ssize_t n = length(batch);
    for (Py_ssize_t b = 0; b < n; ++b) {
      eg = item(batch, b);
      Iter arcs(getitem_default(eg, kArcs, no_arcs));
      while (arcs.next(arc)) {
        py::object pair = arc_question(g, eg, arc, labels, min_score, one, punct);
        if (!pair) continue;
        co_yield std::move(pair);
      }
    }
  }
}

}  // namespace

const Def kPredictDef{"predict",
                      "predict(stream: StreamType, nlp: Language, labels: Iterable[str], batch_size: int, "
                      "beam_width: int, min_score: float) -> ScoredStreamType",
                      models::predict_entry<predict_gen>};

}  // namespace tessary::dep
