// The state and the call of the beam models' objects.
#include "tessary/models/common/model.hpp"

namespace tessary::models {
namespace {

const Name kNlp("nlp"), kOrigNlp("orig_nlp"), kLabels("labels"), kHistory("history"), kOptimizer("optimizer"),
    kCopyNlp("copy_nlp"), kAdam("Adam"), kPredict("predict");

}  // namespace

void keep_model_state(const Globals& g, py::handle self, py::handle nlp, py::handle labels, LabelsSet when) {
  set_attr(self, kNlp, nlp);
  // With kBeforeCopy, self.labels is already set if copy_nlp raises; with kAfterCopy, it is not.
  if (when == LabelsSet::kBeforeCopy) set_attr(self, kLabels, labels);
  set_attr(self, kOrigNlp, call(g.get(kCopyNlp), {nlp}));
  if (when == LabelsSet::kAfterCopy) set_attr(self, kLabels, labels);
  set_attr(self, kHistory, new_list());
  set_attr(self, kOptimizer, call(g.get(kAdam), {}));
}

py::object call_predict(Args& a) {
  // Positions of __call__'s arguments in `a`, self first.
  enum { kSelf, kStreamArg, kBatchSizeArg, kBeamWidthArg, kMinScoreArg };
  py::handle self = a[kSelf];
  // Passes nlp and labels from self, between the stream and the batch size, to the calling
  // module's predict.
  return call(a.global(kPredict), {a[kStreamArg], get_attr(self, kNlp), get_attr(self, kLabels), a[kBatchSizeArg],
                                   a[kBeamWidthArg], a[kMinScoreArg]});
}

}  // namespace tessary::models
