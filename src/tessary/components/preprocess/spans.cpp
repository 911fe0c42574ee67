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

Gen split_spans_gen(Globals g, py::object stream, py::object labels) {
  g.log("PREPROCESS: Splitting stream into examples with one span per task");
  py::object set_hashes = g.get(kSetHashes);
  py::object default_score = new_float(1.0);
  Iter it(stream);
  while (py::object eg = it.next()) {
    py::object spans = getitem_default(eg, kSpans, new_list());
    if (truthy(labels)) {
      py::object kept = new_list();
      Iter sit(spans);
      while (py::object span = sit.next()) {
        if (contains(labels, getitem(span, kLabel))) append(kept, span);
      }
      spans = kept;
    }
    if (length(spans) == 1) {
      py::object span = item(spans, 0);
      py::object score = getitem_default(span, kScore, default_score);
      if (!contains(eg, kMeta)) setitem(eg, kMeta, new_dict());
      py::object meta = getitem(eg, kMeta);
      if (!contains(meta, kScore)) setitem(meta, kScore, score);
      setitem(eg, kSpans, spans);
      eg = call(set_hashes, {eg});
      co_yield eg;
      continue;
    }
    py::object base_meta = getitem_default(eg, kMeta, new_dict());
    Iter sit(spans);
    while (py::object span = sit.next()) {
      py::object meta = shallow_copy(base_meta);
      py::object task = new_dict();
      setitem(task, kText, getitem(eg, kText));
      setitem(task, kSpans, list_of(span));
      setitem(task, kMeta, meta);
      task = call(set_hashes, {task});
      setitem(meta, kScore, getitem_default(span, kScore, default_score));
      co_yield task;
    }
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
