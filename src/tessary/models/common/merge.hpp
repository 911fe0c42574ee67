// Merging answered tasks by text: one training record per distinct text.
#pragma once

#include "core/core.hpp"

namespace tessary::models {

// What one model's merge reads and names in its log lines.
struct MergeKey {
  const Name& items;  // the task's list of answered items: "spans", "arcs"
  const char* what;   // named in the first log line: "entity spans", "arc annotations"
};

// The merge of answered tasks that every model makes before it trains:
//   1. log "MODEL: Merging <what> of <len(examples)> examples" (a collection
//      without a length, a generator say, raises TypeError before anything);
//   2. keep deep copies of the tasks whose get("answer") is not "ignore", and
//      log "MODEL: Using <n> examples (without 'ignore')";
//   3. give each copy an empty item list where it has none and, where the
//      task has an "answer", setdefault it on every item;
//   4. group the copies by "text" (first-met order) and make one record per
//      text: a shallow copy of the group's first copy whose item list (that
//      copy's own list) is extended by the items of the others, then
//      set_hashes(record, overwrite=True).
// Only the copies change: the caller's tasks and items never do. `log` and
// `set_hashes` are the module's, looked up through `g` when they are used.
py::object merge_by_text(const Globals& g, py::handle examples, const MergeKey& key);

}  // namespace tessary::models
