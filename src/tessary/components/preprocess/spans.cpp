// Span splitting: examples with several spans become tasks with one span each.
#include "tessary/components/preprocess/preprocess.hpp"

namespace tessary::preprocess {
namespace {

const Name kCopy("copy");

// meta.copy(): a dict is copied here, anything else by its own copy().
py::object shallow_copy(py::handle meta) {
  if (PyDict_Check(meta.ptr())) return dict_copy(meta);
  return call_method(meta, kCopy);
}

// The example's spans, only those of the labels when labels are given.
py::object kept_spans(py::handle eg, py::handle labels) {
  py::object spans = getitem_default(eg, kSpans, new_list());
  if (!truthy(labels)) return spans;
  py::object kept = new_list();
  Iter it(spans);
  while (py::object span = it.next()) {
    if (contains(labels, getitem(span, kLabel))) append(kept, span);
  }
  return kept;
}

// An example with one span is its own task: it keeps that span, and its
// score as the meta's score unless the meta has one.
py::object single_span_task(py::handle set_hashes, py::handle eg, py::handle spans, py::handle default_score) {
  py::object span = item(spans, 0);
  py::object score = getitem_default(span, kScore, default_score);
  if (!contains(eg, kMeta)) setitem(eg, kMeta, new_dict());
  py::object meta = getitem(eg, kMeta);
  if (!contains(meta, kScore)) setitem(meta, kScore, score);
  setitem(eg, kSpans, spans);
  return call(set_hashes, {eg});
}

// A new task with the example's text and one of its spans, the meta a copy
// of the example's with the span's score.
py::object span_task(py::handle set_hashes, py::handle eg, py::handle span, py::handle base_meta,
                     py::handle default_score) {
  py::object meta = shallow_copy(base_meta);
  py::object task = new_dict();
  setitem(task, kText, getitem(eg, kText));
  setitem(task, kSpans, list_of(span));
  setitem(task, kMeta, meta);
  task = call(set_hashes, {task});
  setitem(meta, kScore, getitem_default(span, kScore, default_score));
  return task;
}

Gen split_spans_gen(Globals g, py::object stream, py::object labels) {
  g.log("PREPROCESS: Splitting stream into examples with one span per task");
  FrameRef set_hashes(g.get(kSetHashes)), default_score(new_float(1.0));
  FrameRef eg, spans, base_meta, span;
  Iter it(stream);
  while (it.next(eg)) {
    spans = kept_spans(eg, labels);
    if (length(spans) == 1) {
      co_yield single_span_task(set_hashes, eg, spans, default_score);
      continue;
    }
    base_meta = getitem_default(eg, kMeta, new_dict());
    Iter sit(spans);
    while (sit.next(span)) co_yield span_task(set_hashes, eg, span, base_meta, default_score);
  }
}

py::object split_spans(Args& a) {
  return make_generator(split_spans_gen(a.globals(), a.object(0), a.object(1)), "split_spans");
}

}  // namespace

const Def kSplitSpansDef{
    "split_spans",
    "split_spans(stream: StreamType, labels: Optional[Iterable[str]] = None) -> StreamType\n\n"
    "Split a stream of examples with several spans into tasks with one span each.\n\n"
    "stream (StreamType): The stream of tasks.\n"
    "labels (Optional[Iterable[str]]): Keep only spans of these labels.\n"
    "YIELDS (TaskType): Tasks with exactly one span.",
    split_spans};

}  // namespace tessary::preprocess
