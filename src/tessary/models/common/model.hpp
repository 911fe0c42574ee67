// What the objects of the beam models (entities, arcs) share: the state their
// __init__ keeps, their __call__, and the entry point of their predict.
#pragma once

#include "core/core.hpp"

namespace tessary::models {

// self.nlp = nlp; self.orig_nlp = copy_nlp(nlp); self.labels = labels;
// self.history = []; self.optimizer = Adam(): copy_nlp and Adam are the
// calling module's names. Each model sets labels and the copy in its own
// documented order.
enum class LabelsSet { kAfterCopy, kBeforeCopy };
void keep_model_state(const Globals& g, py::handle self, py::handle nlp, py::handle labels, LabelsSet when);

// __call__(self, stream, batch_size, beam_width, min_score):
// predict(stream, self.nlp, self.labels, batch_size, beam_width, min_score),
// `predict` being the calling module's name.
py::object call_predict(Args& a);

// predict(stream, nlp, labels, batch_size, beam_width, min_score): the lazy
// step `Step` over its arguments, as the generator named "predict".
using PredictStep = Gen (*)(Globals, py::object, py::object, py::object, py::object, py::object, py::object);
template <PredictStep Step>
py::object predict_entry(Args& a) {
  enum { kStreamArg, kNlpArg, kLabelsArg, kBatchSizeArg, kBeamWidthArg, kMinScoreArg };
  return make_generator(Step(a.globals(), a.object(kStreamArg), a.object(kNlpArg), a.object(kLabelsArg),
                             a.object(kBatchSizeArg), a.object(kBeamWidthArg), a.object(kMinScoreArg)),
                        "predict");
}

}  // namespace tessary::models
