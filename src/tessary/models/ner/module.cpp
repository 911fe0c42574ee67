// tessary.models.ner: the entity recognition model in the loop.
//
// This file builds the module's namespace in its documented order: the
// imports, NUMERICS, then the functions and the two classes, whose code and
// contracts live in the other files of this folder.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {

// Defined here once and shared with the other files of the folder through ner.hpp.
const Name kSetHashes("set_hashes"), kInputHashAttr("INPUT_HASH_ATTR"), kBinaryAttr("BINARY_ATTR"),
    kNerDefaultBeamDensity("NER_DEFAULT_BEAM_DENSITY"), kNerDefaultIncorrectKey("NER_DEFAULT_INCORRECT_KEY"),
    kNumerics("NUMERICS"), kPartitionAll("partition_all"), kCounter("Counter"), kSpan("Span"),
    k_BatchBeam("_BatchBeam"), kMergeSpans("merge_spans"), k_SpanDictsToSpans("_span_dicts_to_spans"),
    k_SpanDictsToTuples("_span_dicts_to_tuples"), k_ScoreEnts("_score_ents"), kFilterSpans("filter_spans"),
    kExample("Example"), kSetEntsDefault("SetEntsDefault");

const Name kText("text"), kSpans("spans"), kMeta("meta"), kScore("score"), kStart("start"), kEnd("end"),
    kLabel("label"), kRank("rank"), kSource("source"), kInputHash("input_hash");

// All three are empty until the module body sets them: g_span_type after the spaCy imports,
// g_get_prob_by_index once _BatchBeam exists, g_score_ents when _score_ents is defined.
Kept g_span_type, g_score_ents, g_get_prob_by_index;

namespace {

const Name kRandom("random"), kCopy("copy"), kToolz("toolz"), kDict("__dict__"),
    kGetProbByIndex("get_prob_by_index");

// Builds a new set of the seven numeric entity labels on each call; the module body calls it once
// and stores the set as NUMERICS.
py::object numerics() {
  py::object labels = new_set();
  for (const char* label : {"QUANTITY", "DATE", "CARDINAL", "TIME", "MONEY", "ORDINAL", "PERCENT"})
    set_add(labels, py::str(label));
  return labels;
}

}  // namespace
}  // namespace tessary::ner

TESSARY_MODULE(ner, m) {
  using namespace tessary;
  using namespace tessary::ner;
  init_core();
  m.doc() =
      "The entity recognition model in the loop: predict streams yes/no questions about candidate entity spans "
      "from a beam search, scored by the pipeline; EntityRecognizer suggests spans, merges and remembers the "
      "answers (merge_spans) and trains the pipeline from them; _BatchBeam holds the beam analyses of one batch"
      " of texts.";

  // The imports come first because later steps read names from the module itself, such as Span.
  import_into(m, "typing", {"Iterable", "List", "Dict", "Optional", "Any", "Union", "Tuple"});
  set_attr(m, kRandom, import_module("random"));
  import_into(m, "collections", {"Counter", "defaultdict"});
  set_attr(m, kCopy, import_module("copy"));
  set_attr(m, kToolz, import_module("toolz"));
  import_into(m, "toolz", {"partition_all"});
  import_into(m, "spacy.training", {"Example"});
  import_into(m, "spacy.tokens", {"Span", "Doc", "Token"});
  import_into(m, "spacy.tokens.doc", {"SetEntsDefault"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "spacy.util", {"filter_spans"});
  import_into(m, "thinc.api", {"Adam"});
  import_into(m, "tessary.util", {"set_hashes", "INPUT_HASH_ATTR", "log", "copy_nlp"});
  import_into(m, "tessary.util", {"NER_DEFAULT_INCORRECT_KEY", "NER_DEFAULT_BEAM_DENSITY", "BINARY_ATTR"});
  import_into(m, "tessary.types", {"TaskType", "StreamType", "ScoredStreamType"});
  // Must follow the spacy.tokens import above, since it reads Span back from the module; moved
  // earlier, the attribute would not exist yet.
  g_span_type.set(get_attr(m, kSpan));
  set_attr(m, kNumerics, numerics());

  // The functions and classes are added in the module's documented order, with the two classes
  // interleaved among the functions.
  def_function(m, kGuessBatchSizeDef);
  def_function(m, kMergeSpansDef);
  py::object beam = ClassBuilder(m, "_BatchBeam")
                        .doc("Manage a set of analyses for a batch of texts.")
                        .method(kBatchBeamInitDef)
                        .method(kBatchBeamLenDef)
                        .method(kPredictBestDef)
                        .method(kEvaluateParsesDef)
                        .method(kGetEntitiesDef)
                        .method(kGetProbDef)
                        .method(kGetProbByIndexDef)
                        .method(kFormatParseDef)
                        .finish();
  // Reads the entry from the class's __dict__, so it keeps the object stored on the class rather
  // than whatever attribute lookup returns; it can only run after finish() has created the class.
  g_get_prob_by_index.set(getitem(get_attr(beam, kDict), kGetProbByIndex));
  def_function(m, kPredictDef);
  def_function(m, kEnsureSentencizerDef);
  ClassBuilder(m, "EntityRecognizer")
      .method(kRecognizerInitDef)
      .method(kRecognizerCallDef)
      .method(kMakeBestDef)
      .method(kUpdateDef)
      .method(kPrivateUpdateDef)
      .finish();
  def_function(m, kSpanDictsToSpansDef);
  def_function(m, kSpanDictsToTuplesDef);
  // def_function returns the function object it put on the module; keeping it lets the fast path
  // check whether the module's _score_ents is still this same object.
  g_score_ents.set(def_function(m, kScoreEntsDef));
}
