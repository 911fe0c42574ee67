// Training a model's pipeline from its history of answers: the update loop,
// the best analyses that agree with the answers, and the training step inside
// a `select_pipes` context (the host layer's with_context).
#pragma once

#include "core/core.hpp"

namespace tessary::models {

// ---------------------------------------------------------------------------
// The update loop

// What a model's update hands its private `_update` and what it returns.
struct Replay {
  const Name& items;     // handed to _update beside the texts: "spans", "arcs"
  py::handle loss_name;  // the entry of `losses` that the update returns
  py::handle losses;     // the call's losses dict, its entries seeded
};

// The arguments of an update, checked before anything trains or is kept:
// `drop` must be a real number (else TypeError) in [0, 1) (else ValueError),
// since spaCy stores it on the layers before it fails on a bad one, and every
// later update and prediction would then fail too (a NaN trains every weight
// to NaN without an error). Each model's update checks it first, whatever the
// answers, and so does its `_update`, which callers may call on their own.
void check_drop(py::handle drop);
// `batch_size` must be an integer (else TypeError), not 0
// (ZeroDivisionError), at least 1 (ValueError).
void check_batch_size(py::handle batch_size);

// The update of a model that keeps a history of merged answers, given the
// call's merged answers (not empty) and the `drop` and `batch_size` that the
// update checked first (check_drop, check_batch_size):
//   1. candidates = self.history + merged; random.shuffle(candidates): the
//      draws and the order of extending the history and shuffling it;
//   2. for each of the first len(candidates) // (10 * batch_size) + 1 chunks
//      of batch_size records (toolz.take of partition_all, the module's
//      names): self._update(texts, items, losses, drop=drop), counting the
//      records;
//   3. once every chunk has trained, self.history[:] = candidates: a call
//      that fails leaves the history as it was, and no later update replays
//      answers that failed;
//   4. losses[loss_name] divided by that count, stored back and returned as
//      a float.
py::object update_from_history(const Globals& g, py::handle self, py::handle merged, py::handle drop,
                               py::handle batch_size, const Replay& replay);

// The best analysis of each text that agrees with its answers:
// _BatchBeam(nlp, texts, w=width, b=density).predict_best(annots,
// max_wrong=max_wrong, min_right=min_right[, no_missing=no_missing]), the
// class being the module's `_BatchBeam`. A null `no_missing` is not passed.
py::object best_parses(const Globals& g, py::handle nlp, py::handle texts, py::handle annots, py::handle width,
                       py::handle density, py::handle max_wrong, py::handle min_right, py::handle no_missing = {});

// ---------------------------------------------------------------------------
// The training step

// ["transformer", "tok2vec", name]: a trained component with the shared
// layers it may listen to.
py::object with_shared_layers(py::handle name);

// with nlp.select_pipes(enable=enable):
//     nlp.update(examples, losses=losses, sgd=sgd, drop=drop)
// Leaving the context restores the other components on every way out.
void update_selected(py::handle nlp, py::handle enable, py::handle examples, py::handle losses, py::handle sgd,
                     py::handle drop);

}  // namespace tessary::models
