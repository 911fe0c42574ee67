// Preprocessing: declarations shared by the files of tessary.components.preprocess.
//
// Which steps change a task in place and which copy it:
//   in place:  _add_tokens / add_tokens, add_label_options, split_spans (one
//              span), add_labels_to_stream (fewer than two labels);
//   copies:    split_sentences, fetch_task_media / fetch_media,
//              add_labels_to_stream (two or more labels), convert_options_to_cats.
#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tessary::preprocess {

// Task, span and token keys.
extern const Name kText, kStart, kEnd, kId, kWs, kTokens, kSpans, kEntities, kTokenStart, kTokenEnd, kLabel,
    kScore, kMeta;

// Module globals and host attributes used by more than one step.
extern const Name kSetHashes, kPipe;

// The debug line of a span that matches no token boundary.
extern const char* const kSkipMismatch;

// ---------------------------------------------------------------------------
// Tokens (tokens.cpp)

// What the token dicts need of one spaCy token, read once.
struct TokenInfo {
  py::object text;
  Py_ssize_t idx;
  Py_ssize_t len;  // characters of text
  bool ws;
};

// Reads the tokens of a Doc from one array of their attributes, the texts
// through a cache from orth id to string (token.text is the vocab's string of
// the orth id, decoded anew on every access); any other iterable of tokens is
// read token by token. One reader serves a whole stream.
class TokenReader {
 public:
  std::vector<TokenInfo> read(py::handle tokens);

 private:
  std::vector<TokenInfo> read_doc(py::handle doc);

  std::unordered_map<uint64_t, py::object> texts_;
};

// Token dicts of tokens[first:last], ids from 0, offsets reduced by `offset`.
py::object token_dicts(const std::vector<TokenInfo>& tokens, size_t first, size_t last, Py_ssize_t offset);

// The text of tokens[first:last] with the whitespace between them, as
// spaCy's Span.text gives it: without the whitespace after the last token.
py::object span_text(const std::vector<TokenInfo>& tokens, size_t first, size_t last);

// ---------------------------------------------------------------------------
// Span alignment (tokens.cpp)

// Which token starts or ends at a character offset. Where two tokens share an
// offset, the later one wins. The tokens of a Doc are in text order, so an
// offset that is an int is found by binary search over them; other offsets,
// and the token dicts of a task, go through dicts from offset to id, which
// answer with the host's equality and hashing.
class Boundaries {
 public:
  // Over the token dicts of a task.
  static Boundaries of_dicts(py::handle tokens);
  // Over tokens read from a Doc, ids counted from 0; `tokens` must outlive it.
  explicit Boundaries(const std::vector<TokenInfo>& tokens);

  // The id of the token that starts (ends) at `offset`, or a null object.
  py::object start_id(py::handle offset) { return find(offset, false); }
  py::object end_id(py::handle offset) { return find(offset, true); }

 private:
  Boundaries() = default;

  Py_ssize_t end_of(size_t k) const { return (*tokens_)[k].idx + (*tokens_)[k].len; }
  Py_ssize_t key(size_t k, bool end) const { return end ? end_of(k) : (*tokens_)[k].idx; }
  void add(py::handle start, py::handle end, py::handle id);
  py::object find(py::handle offset, bool end);

  const std::vector<TokenInfo>* tokens_ = nullptr;
  bool in_order_ = false;
  FrameRef starts_, ends_;  // kept by a lazy step across its yields
};

// The spans aligned to the boundaries, in order: each missing token index is
// written into its span dict. A span that matches no boundary raises
// ValueError, or under `skip` is logged and left out.
py::object sync_spans(const Globals& g, py::handle spans, Boundaries& b, bool skip);

// ---------------------------------------------------------------------------
// The public functions, each defined beside its implementation.

extern const Def kGetTokenDef, kGetCharTokensDef, kMakeRawDocDef, kCheckRetokenizesDef, kSyncSpansToTokensDef,
    k_AddTokensDef, kAddTokensDef;                                      // tokens.cpp
extern const Def kSplitSentencesDef;                                     // sentences.cpp
extern const Def kSplitSpansDef;                                         // spans.cpp
extern const Def kFetchTaskMediaDef, kFetchMediaDef, kFetchImagesDef;    // media.cpp
extern const Def kAddLabelOptionsDef, kAddLabelsToStreamDef, kConvertOptionsToCatsDef;  // labels.cpp

}  // namespace tessary::preprocess
