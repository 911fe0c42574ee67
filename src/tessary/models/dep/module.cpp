// tessary.models.dep: the dependency parsing model in the loop.
//
// This file builds the module's namespace in its documented order: the
// imports, then the functions and the two classes, whose code and contracts
// live in the other files of this folder.
#include "tessary/models/dep/dep.hpp"

namespace tessary::dep {

// Module-level names are looked up in the module's namespace when they are used, so the imports
// below must bind each of them, for example set_hashes and INPUT_HASH_ATTR from tessary.util.
const Name kSetHashes("set_hashes"), kInputHashAttr("INPUT_HASH_ATTR"), kLog("log"),
    kMissingValue("MISSING_VALUE"), kPartitionAll("partition_all"), kExample("Example"),
    kMergeArcs("merge_arcs"), k_BatchBeam("_BatchBeam"), k_ArcDictsToTuples("_arc_dicts_to_tuples"),
    k_ArcDictsToArrays("_arc_dicts_to_arrays"), k_ScoreDeps("_score_deps");

// Task and arc keys; predict writes head, child, label, rank, score, source and input_hash on
// every candidate arc.
const Name kText("text"), kArcs("arcs"), kMeta("meta"), kHead("head"), kChild("child"), kLabel("label"),
    kRank("rank"), kScore("score"), kSource("source"), kInputHash("input_hash");

namespace {

// Names bound to whole modules rather than to names imported from them.
const Name kRandom("random"), kCopy("copy"), kToolz("toolz");

}  // namespace
}  // namespace tessary::dep

TESSARY_MODULE(dep, m) {
  using namespace tessary;
  using namespace tessary::dep;
  init_core();
  m.doc() =
      "The dependency parsing model in the loop: predict streams yes/no questions about candidate dependency "
      "arcs from a beam search, scored by the pipeline; DependencyParser suggests arcs, merges and remembers "
      "the answers (merge_arcs) and trains the pipeline from them; _BatchBeam holds the beam analyses of one "
      "batch of texts.";

  import_into(m, "typing", {"Iterable", "List", "Tuple", "Dict", "Union", "Optional", "Any"});
  set_attr(m, kRandom, import_module("random"));
  import_into(m, "collections", {"defaultdict"});
  set_attr(m, kToolz, import_module("toolz"));
  // toolz is bound whole and partition_all by name; predict batches its stream through
  // partition_all.
  import_into(m, "toolz", {"partition_all"});
  set_attr(m, kCopy, import_module("copy"));
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "thinc.api", {"Adam"});
  // predict reads set_hashes and INPUT_HASH_ATTR by name, and _update reads MISSING_VALUE.
  import_into(m, "tessary.util", {"set_hashes", "INPUT_HASH_ATTR", "log", "copy_nlp", "MISSING_VALUE"});
  import_into(m, "tessary.types", {"StreamType", "ScoredStreamType", "TaskType"});

  // update calls merge_arcs through the module's namespace, by this name.
  def_function(m, kMergeArcsDef);
  // predict_arcs builds _BatchBeam by name, from nlp, the texts, w and b, then reads its get_arcs
  // and get_prob.
  ClassBuilder(m, "_BatchBeam")
      .doc("Manage a set of analyses for a batch of texts.")
      .method(kBatchBeamInitDef)
      .method(kBatchBeamLenDef)
      .method(kPredictBestDef)
      .method(kEvaluateParsesDef)
      .method(kGetArcsDef)
      .method(kGetProbDef)
      .method(kFormatParseDef)
      .finish();
  def_function(m, kPredictDef);
  ClassBuilder(m, "DependencyParser")
      .method(kParserInitDef)
      .method(kParserCallDef)
      .method(kUpdateDef)
      .method(kPrivateUpdateDef)
      .finish();
  // _update reads _arc_dicts_to_arrays from the module's namespace when it runs.
  def_function(m, kArcDictsToTuplesDef);
  def_function(m, kArcDictsToArraysDef);
  def_function(m, kScoreDepsDef);
}
