// Batches of task records: their texts and items side by side, the copy of a
// record for one of its questions, and the name a model writes as the source
// of its suggestions.
#pragma once

#include "core/core.hpp"

#include <initializer_list>

namespace tessary::models {

// One batch of records as the models read it. A lazy step keeps it across
// its yields: the lists are FrameRefs.
struct BatchColumns {
  FrameRef records;  // list(batch)
  FrameRef texts;    // [eg["text"] for eg in records]
  FrameRef items;    // [eg[key] for eg in records], when a key was given; else null
};

// Splits a batch (any iterable of records, such as a tuple of partition_all)
// into its texts and, with `key`, the record's list under it ("spans",
// "arcs"). Plain subscripts: a record without the key raises KeyError, the
// texts of the whole batch being read before the items.
BatchColumns split_batch(py::handle batch, const Name* key = nullptr);

// A deep copy of a record for a question of its own, made without copying
// what the caller replaces: the values under `keys` stand as None in the copy
// until the caller sets them. A record that is not an exact dict is copied
// whole.
py::object copy_record_without(py::handle record, std::initializer_list<const Name*> keys);

// The name of a pipeline as its suggestions carry it ("source"):
// meta["lang"] + "_" + meta["name"], or "?" when meta lacks either key.
py::object model_name(py::handle nlp);

}  // namespace tessary::models
