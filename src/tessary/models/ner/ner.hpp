// The entity model: declarations shared by the files of tessary.models.ner.
#pragma once

#include "core/core.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace tessary::ner {

// Module-level names, looked up when they are used.
extern const Name kSetHashes, kInputHashAttr, kBinaryAttr, kBeamDensity, kIncorrectKey, kNumerics,
    kPartitionAll, kCounter, kSpan, kBatchBeam, kMergeSpans, kSpanDictsToSpans, kSpanDictsToTuples, kScoreEnts,
    kFilterSpans, kExample, kSetEntsDefault, kToolz, kRandom, kCopyNlp, kAdam, kPredict;

// Task and span keys.
extern const Name kText, kSpans, kMeta, kScore, kStart, kEnd, kLabel, kRank, kSource, kInputHash, kAnswer,
    kAccept, kReject;

// ---------------------------------------------------------------------------
// What the beam object knows about the spans it made itself.
//
// A beam holds one Span per entity of every parse, and its queries read their
// text, offsets and labels over and over. A spaCy span answers each of those
// through a Python call (its text is joined from its tokens), so the values
// are read once and kept here. The beam makes one Span object per distinct
// (start, end, label) of a document and puts that object in every parse that
// holds the entity; the record keeps a strong reference to it, so the span's
// address names it for as long as the beam lives. Spans that the beam did not
// make (a caller's own objects in `parses`) are read through their attributes.
struct SpanRec {
  py::object span;
  PyObject* doc = nullptr;       // borrowed: the span holds it
  py::object start, end, label;  // as given to the Span constructor
  std::uint64_t label_u = 0;
  bool label_is_u = false;
  py::object counter_key;  // (start, end, label), shared by every parse that holds it
  // Read on first use:
  py::object text, start_char, end_char, label_;
  py::object text_key;  // string store value of the text
  std::uint64_t text_key_u = 0;
  bool text_key_is_u = false;
};

class BeamCache;

// The cache of a beam object, or null when it has none.
BeamCache* find_cache(py::handle beam);

// Reads span attributes through the cache where it knows the span.
class SpanReader {
 public:
  explicit SpanReader(BeamCache* cache) : cache_(cache) {}
  SpanRec* find(py::handle span) const;
  py::object text(py::handle span) const;
  py::object start_char(py::handle span) const;
  py::object end_char(py::handle span) const;
  py::object label_(py::handle span) const;
  py::object start(py::handle span) const;
  py::object end(py::handle span) const;
  py::object label(py::handle span) const;
  // strings[span.text] of the given string store, for a span of the cache.
  const py::object& text_key(SpanRec& rec, py::handle strings) const;

 private:
  const py::object& text(SpanRec& rec) const;
  BeamCache* cache_;
};


// ---------------------------------------------------------------------------
// Scoring parses against answers: the working sets of one document.

struct TokenTable {
  py::object starts, ends;         // dicts: char offset -> token index (end: index + 1)
  std::vector<py::object> offsets;  // Token.idx of every token
};

TokenTable make_token_table(py::handle doc);

struct AnswerSets {
  py::object true_ents, false_ents, true_Os, false_Os;  // sets
};

AnswerSets make_answer_sets(py::handle gold_annots, py::handle incorrect_annots);

// right, wrong, unk of one parse's triples.
struct Counts {
  long long right = 0, wrong = 0, unk = 0;
};
Counts score_parse(const Globals& g, const TokenTable& tokens, const AnswerSets& sets, py::handle guess_ents,
                   py::handle no_missing);

// _BatchBeam.evaluate_parses and _BatchBeam.predict_best.
py::object batch_beam_evaluate_parses(Args& a);
py::object batch_beam_predict_best(Args& a);

// The function objects the module made, for fast paths that apply only while
// the module's names still point at them.
extern PyObject* g_score_ents;

// ---------------------------------------------------------------------------
// Registration, in the module's order.

void add_merge_spans(py::module_& m);
void add_batch_beam(py::module_& m);
void add_predict(py::module_& m);
void add_entity_recognizer(py::module_& m);
void add_scoring(py::module_& m);

// Module functions and class methods that also carry their defaults as
// __defaults__ (the objects the calls use), for introspection.
py::object def_fn(py::module_& m, LegacyDef def);
class Methods {
 public:
  Methods(py::module_& m, const char* name) : builder_(m, name) {}
  Methods& doc(const char* text) {
    builder_.doc(text);
    return *this;
  }
  Methods& method(LegacyDef def);
  py::object finish();

 private:
  ClassBuilder builder_;
  std::vector<std::pair<std::string, py::object>> defaults_;
};

}  // namespace tessary::ner
