// The entity model: what the files of tessary.models.ner share.
#pragma once

#include "core/core.hpp"
#include "tessary/models/common/common.hpp"

#include <cstdint>
#include <unordered_map>

namespace tessary::ner {

// Module-level names, looked up when they are used.
extern const Name kSetHashes, kInputHashAttr, kBinaryAttr, kNerDefaultBeamDensity, kNerDefaultIncorrectKey, kNumerics,
    kPartitionAll, kCounter, kSpan, k_BatchBeam, kMergeSpans, k_SpanDictsToSpans, k_SpanDictsToTuples, k_ScoreEnts,
    kFilterSpans, kExample, kSetEntsDefault;

// Task and span keys.
extern const Name kText, kSpans, kMeta, kScore, kStart, kEnd, kLabel, kRank, kSource, kInputHash;

// ---------------------------------------------------------------------------
// What a beam object knows about the spans it made itself.
//
// A beam holds one Span per entity of every parse, and its queries read their
// text, offsets and labels over and over. A spaCy span answers each of those
// through a host call (its text is joined from its tokens), so the values are
// read once and kept here. The beam makes one Span object per distinct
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

// An entry of a parse as the document's parse record holds it.
struct SpanRef {
  SpanRec* rec;
  PyObject* object() const { return rec->span.ptr(); }
};

// The side tables of one beam object: its spans, its documents' texts and
// parses, and the string store keys its queries ask for.
class EntityTables : public models::SideTable {
 public:
  SpanRec* find(PyObject* span) {
    auto it = spans_.find(span);
    return it == spans_.end() ? nullptr : &it->second;
  }
  SpanRec& add(py::object span);  // the record's address stays valid
  // doc.text, read once per document.
  const py::object& doc_text(PyObject* doc);
  // doc.vocab.strings of the given document, read again only for another.
  const py::object& strings_of(py::handle doc);
  // strings[value] of the store strings_of gave last.
  py::object key_of(py::handle value) { return keys_.get(strings_, value); }

  models::ParseIndex<SpanRef> parses;  // by the list of each document's parses

 private:
  py::object strings_doc_, strings_;
  models::StoreKeys keys_;
  std::unordered_map<PyObject*, SpanRec> spans_;
  std::unordered_map<PyObject*, py::object> doc_texts_;  // the docs are held by the spans
};

using Tables = models::BeamTables<EntityTables>;

// Reads span attributes through the tables where they know the span.
class SpanReader {
 public:
  explicit SpanReader(EntityTables* tables) : tables_(tables) {}
  SpanRec* find(py::handle span) const { return tables_ ? tables_->find(span.ptr()) : nullptr; }
  py::object text(py::handle span) const;
  py::object start_char(py::handle span) const;
  py::object end_char(py::handle span) const;
  py::object label_(py::handle span) const;
  py::object start(py::handle span) const;
  py::object end(py::handle span) const;
  py::object label(py::handle span) const;
  // strings[span.text] of the given string store, for a span of the tables.
  const py::object& text_key(SpanRec& rec, py::handle strings) const;

 private:
  const py::object& text(SpanRec& rec) const;
  EntityTables* tables_;
};

// ---------------------------------------------------------------------------
// Objects the module keeps for the process

// spacy.tokens.Span, whose text is a slice of its document's text.
extern Kept g_span_type;
// The module's own _score_ents and _BatchBeam.get_prob_by_index: a fast path
// applies while the module's name (the class's attribute) is that object.
// Kept, so another object can never take its address.
extern Kept g_score_ents, g_get_prob_by_index;

// ---------------------------------------------------------------------------
// The public surface, in the module's order

extern const Def kGuessBatchSizeDef, kMergeSpansDef;
extern const Def kBatchBeamInitDef, kBatchBeamLenDef, kPredictBestDef, kEvaluateParsesDef, kGetEntitiesDef,
    kGetProbDef, kGetProbByIndexDef, kFormatParseDef;
extern const Def kPredictDef, kEnsureSentencizerDef;
extern const Def kRecognizerInitDef, kRecognizerCallDef, kMakeBestDef, kUpdateDef, kPrivateUpdateDef;
extern const Def kSpanDictsToSpansDef, kSpanDictsToTuplesDef, kScoreEntsDef;

}  // namespace tessary::ner
