// The dependency model: what the files of tessary.models.dep share.
#pragma once

#include "core/core.hpp"
#include "tessary/models/common/common.hpp"

namespace tessary::dep {

// Module-level names, looked up when they are used.
extern const Name kSetHashes, kInputHashAttr, kLog, kMissingValue, kPartitionAll, kExample,
    kMergeArcs, k_BatchBeam, k_ArcDictsToTuples, k_ArcDictsToArrays, k_ScoreDeps;

// Task and arc keys.
extern const Name kText, kArcs, kMeta, kHead, kChild, kLabel, kRank, kScore, kSource, kInputHash;

// ---------------------------------------------------------------------------
// What a beam object knows about the parses it made.
//
// predict asks for the probability of every distinct arc of a document, and
// format_parse for that of every arc of every parse: each question walks all
// of the document's parses. An arc the parser made is a tuple (head, child,
// label) of two plain ints and a str, so it has a key of three numbers; the
// document's record (models::DocParses) multiplies the factors of each key
// once and answers the later questions from that table, for as long as the
// beam's lists hold the objects it made.
struct ArcRef {
  py::object arc;  // the parse's own tuple, held so its address names it
  models::EntryKey key;
  bool keyed = false;
  PyObject* object() const { return arc.ptr(); }
};

class ArcTables : public models::SideTable {
 public:
  // The key of a (head, child) pair and a label, when all three are plain
  // values: exact ints that fit 64 bits and an exact str. `add` gives a new
  // label a number of its own (the beam's arcs); otherwise a label that no
  // arc has gets a number no arc has (a question).
  bool key_of(py::handle head, py::handle child, py::handle label, bool add, models::EntryKey* key);

  models::ParseIndex<ArcRef> parses;  // by the list of each document's parses

 private:
  py::object label_ids_ = new_dict();  // label -> its number, in the order made
};

using Tables = models::BeamTables<ArcTables>;

// ---------------------------------------------------------------------------
// The public surface, in the module's order

extern const Def kMergeArcsDef;
extern const Def kBatchBeamInitDef, kBatchBeamLenDef, kPredictBestDef, kEvaluateParsesDef, kGetArcsDef, kGetProbDef,
    kFormatParseDef;
extern const Def kPredictDef;
extern const Def kParserInitDef, kParserCallDef, kUpdateDef, kPrivateUpdateDef;
extern const Def kArcDictsToTuplesDef, kArcDictsToArraysDef, kScoreDepsDef;

}  // namespace tessary::dep
