// merge_spans: one training record per text from the answered tasks of a
// batch, each span dict carrying the answer of the task it came from.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {
namespace {

py::object merge_spans(Args& a) {
  return models::merge_by_text(a.globals(), a[0], {kSpans, "entity spans"});
}

}  // namespace

const Def kMergeSpansDef{"merge_spans", "merge_spans(examples: Iterable[TaskType]) -> List[TaskType]", merge_spans, 1};

}  // namespace tessary::ner
