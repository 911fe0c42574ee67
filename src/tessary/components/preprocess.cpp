// Stream steps that reshape task records for a model or an annotation
// interface: tokens with spans aligned to them, one task per sentence, one task
// per span, media fetched into data URIs, label options and one task per label,
// and category dicts made from choice answers.
//
// Which steps change a task in place and which copy it:
//   in place:  _add_tokens / add_tokens, add_label_options, split_spans (one
//              span), add_labels_to_stream (fewer than two labels);
//   copies:    split_sentences, fetch_task_media / fetch_media,
//              add_labels_to_stream (two or more labels), convert_options_to_cats.
#include "core/core.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary {
namespace {

// Task, span and token keys.
const Name kText("text");
const Name kStart("start");
const Name kEnd("end");
const Name kId("id");
const Name kWs("ws");
const Name kTokens("tokens");
const Name kSpans("spans");
const Name kEntities("entities");
const Name kTokenStart("token_start");
const Name kTokenEnd("token_end");
const Name kLabel("label");
const Name kScore("score");
const Name kMeta("meta");
const Name kOptions("options");
const Name kAccept("accept");
const Name kAnswer("answer");
const Name kCats("cats");
const Name kPath("path");
const Name kContentType("content-type");
const Name kSplitSentsThreshold("split_sents_threshold");
const Name kSentStart("SENT_START");
const Name kSummary("summary");
const Name kRetokenizes("retokenizes");
const Name kAnswerAccept("accept");
const Name kAnswerReject("reject");
const Name kAnswerIgnore("ignore");

// spaCy and library attributes.
const Name kIdx("idx");
const Name kWhitespace("whitespace_");
const Name kVocab("vocab");
const Name kMakeDoc("make_doc");
const Name kPipe("pipe");
const Name kPipeNames("pipe_names");
const Name kAnalyzePipes("analyze_pipes");
const Name kHasAnnotation("has_annotation");
const Name kSents("sents");
const Name kStartChar("start_char");
const Name kEndChar("end_char");
const Name kValues("values");
const Name kWarn("warn");
const Name kGet("get");
const Name kStatusCode("status_code");
const Name kHeaders("headers");
const Name kContent("content");
const Name kClose("close");
const Name kExists("exists");
const Name kStartswith("startswith");
const Name kCopy("copy");

// Module globals, looked up when a step runs.
const Name kMsg("msg");
const Name kGetConfig("get_config");
const Name kSetHashes("set_hashes");
const Name kFileToB64("file_to_b64");
const Name kBytesToB64("bytes_to_b64");
const Name kDoc("Doc");
const Name kPath_("Path");
const Name kRequests("requests");
const Name kFetchTimeout("_FETCH_TIMEOUT");

constexpr const char* kNoSentsWarning =
    "The model you're using isn't setting sentence boundaries (e.g. via the parser or sentencizer). "
    "This means that incoming examples won't be split into sentences.";

// Small helpers -----------------------------------------------------------------


py::object getattr(py::handle obj, const Name& name) { return checked(PyObject_GetAttr(obj.ptr(), name.get())); }


py::object new_int(Py_ssize_t value) { return checked(PyLong_FromSsize_t(value)); }

py::object new_bool(bool value) { return borrow(value ? Py_True : Py_False); }





// value == text, with the host's equality (exact strings take the short road).
bool equals(py::handle value, const Name& text) {
  // An exact str is compared code point by code point; a str subclass or any other type goes
  // through rich comparison, so its own __eq__ decides. For example, an answer of "accept" equals
  // kAnswerAccept.
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text.get()) == 0;
  return compare(value, text, Py_EQ);
}

// value.startswith(prefix), as the host answers it.
bool startswith(py::handle value, const char* prefix) {
  // For a str or a str subclass, PyUnicode_Tailmatch with direction -1 tests the prefix at index 0
  // and answers 1, 0, or -1 on error. Any other type answers through its own startswith method,
  // and its result is read with truthy.
  py::object prefix_obj = checked(PyUnicode_FromString(prefix));
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix_obj.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw_python_error();
    return r == 1;
  }
  return truthy(call(getattr(value, kStartswith), {prefix_obj}));
}

py::object length(py::handle obj) {
  // PyObject_Size returns -1 with an error set for an unsized object, so a stream or labels passed
  // here must support len(). The count comes back as a Python int so that it can be compared or
  // formatted by the host.
  Py_ssize_t n = PyObject_Size(obj.ptr());
  if (n < 0) throw_python_error();
  return new_int(n);
}

// Unpacks one (first, second) pair that nlp.pipe yields with as_tuples.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  // An exact two-item tuple is unpacked without copying. Any other iterable is first turned into a
  // tuple and must hold exactly two items. For example, a list [doc, eg] is accepted, while three
  // values raise ValueError.
  if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
    return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
  py::object items = checked(PySequence_Tuple(pair.ptr()));
  if (PyTuple_GET_SIZE(items.ptr()) != 2)
    raise(PyExc_ValueError, "expected a pair of (doc, task), got " + std::to_string(PyTuple_GET_SIZE(items.ptr())) +
                                " values");
  return {borrow(PyTuple_GET_ITEM(items.ptr(), 0)), borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// (task[key], task) for each task of the stream, lazily: what nlp.pipe reads
// with as_tuples.
Gen text_pairs_gen(py::object stream, py::object key) {
  // Each item is (text, task), so nlp.pipe with as_tuples hands back (doc, task) and every doc
  // arrives with its own task. A task that lacks the key makes getitem fail only when the pipeline
  // pulls that task.
  Iter it(stream);
  while (py::object eg = it.next()) {
    py::object text = getitem(eg, key);
    co_yield checked(PyTuple_Pack(2, text.ptr(), eg.ptr()));
  }
}

py::object text_pairs(py::handle stream, py::handle key) {
  return make_generator(text_pairs_gen(borrow(stream), borrow(key)), "<genexpr>");
}

// Tokens ------------------------------------------------------------------------

// Token dicts are made by copying a dict that already holds the five keys in
// their order: the copy clones its key table, which is cheaper than building
// one insert by insert; the values are then replaced in place.
PyObject* token_template = nullptr;

py::object make_token(py::handle text, py::handle start, py::handle end, py::handle id, bool ws) {
  // The template is built on the first call and kept for the life of the process. Its key order
  // (text, start, end, id, ws) is the order of every token dict made here. ws is stored as the
  // True or False singleton.
  if (!token_template) {
    token_template = PyDict_New();
    if (!token_template) throw_python_error();
    for (const Name* key : {&kText, &kStart, &kEnd, &kId, &kWs}) setitem(token_template, *key, Py_None);
  }
  py::object token = checked(PyDict_Copy(token_template));
  setitem(token, kText, text);
  setitem(token, kStart, start);
  setitem(token, kEnd, end);
  setitem(token, kId, id);
  setitem(token, kWs, ws ? Py_True : Py_False);
  return token;
}

// What the token dicts need of one spaCy token, read once.
struct TokenInfo {
  // idx is the character offset of the token in the document's text, and len is its length in
  // characters, so the token ends at idx + len. For example, "there" at idx 3 ends at 8.
  py::object text;
  Py_ssize_t idx;
  Py_ssize_t len;  // characters of text
  bool ws;
};

// Set at import: spaCy's Doc type and the attribute ids (ORTH, IDX, SPACY).
PyObject* doc_type = nullptr;
// Both are set by the module init below, before any reader runs. The tuple's order fixes the
// column layout read_doc expects: row[0] is ORTH, row[1] is IDX and row[2] is SPACY.
PyObject* token_attrs = nullptr;

std::vector<TokenInfo> read_each_token(py::handle tokens) {
  // This path serves any iterable of tokens that is not a Doc, such as a Span or a list of Token
  // objects. It reads text, idx and whitespace_ one attribute at a time, and the length comes from
  // the str length or from len().
  std::vector<TokenInfo> out;
  Iter it(tokens);
  while (py::object token = it.next()) {
    py::object text = getattr(token, kText);
    py::object idx = getattr(token, kIdx);
    py::object ws = getattr(token, kWhitespace);
    Py_ssize_t idx_value = PyLong_AsSsize_t(idx.ptr());
    if (idx_value == -1 && PyErr_Occurred()) throw_python_error();
    Py_ssize_t len = PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : PyObject_Size(text.ptr());
    if (len < 0) throw_python_error();
    out.push_back({std::move(text), idx_value, len, truthy(ws)});
  }
  return out;
}

// Reads the tokens of a Doc from one array of their attributes, the texts
// through a cache from orth id to string (token.text is the vocab's string of
// the orth id, decoded anew on every access); any other iterable of tokens is
// read token by token. One reader serves a whole stream.
class TokenReader {
 public:
  std::vector<TokenInfo> read(py::handle tokens) {
    // PyObject_IsInstance returns -1 on error, 1 for a Doc or a Doc subclass, and 0 otherwise.
    int is_doc = PyObject_IsInstance(tokens.ptr(), doc_type);
    if (is_doc < 0) throw_python_error();
    return is_doc ? read_doc(tokens) : read_each_token(tokens);
  }

 private:
  // This is the number of columns per row of the array that to_array returns. It must match the
  // three ids in token_attrs.
  static constexpr size_t kAttrs = 3;  // ORTH, IDX, SPACY

  std::vector<TokenInfo> read_doc(py::handle doc) {
    static const Name to_array("to_array");
    static const Name strings_name("strings");
    // to_array returns one row of ORTH, IDX and SPACY per token. A text is looked up in the
    // vocab's strings only on a cache miss, and the strings object is fetched at most once per
    // doc. For "the cat the", the string for "the" is looked up once and the third token hits the
    // cache. Because the cache outlives one doc, the docs a reader sees must map an orth id to the
    // same string.
    py::object array = call(getattr(doc, to_array), {token_attrs});
    std::vector<uint64_t> values = copy_values(array);
    const size_t n = values.size() / kAttrs;
    std::vector<TokenInfo> out;
    out.reserve(n);
    py::object strings;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t* row = &values[k * kAttrs];
      auto found = texts_.find(row[0]);
      if (found == texts_.end()) {
        if (!strings) strings = getattr(getattr(doc, kVocab), strings_name);
        py::object orth = checked(PyLong_FromUnsignedLongLong(row[0]));
        found = texts_.emplace(row[0], getitem(strings, orth)).first;
      }
      const Py_ssize_t len = PyUnicode_Check(found->second.ptr()) ? PyUnicode_GET_LENGTH(found->second.ptr())
                                                                   : PyObject_Size(found->second.ptr());
      if (len < 0) throw_python_error();
      // The IDX column gives the token's character offset, cast back to a signed size. A nonzero
      // SPACY value means that whitespace follows the token.
      out.push_back({found->second, static_cast<Py_ssize_t>(row[1]), len, row[2] != 0});
    }
    return out;
  }

  static std::vector<uint64_t> copy_values(py::handle array) {
    Py_buffer view;
    // Only a C-contiguous buffer with 8-byte items, one of the accepted format codes, and a length
    // that divides into rows of kAttrs items is copied. For example, 4 tokens give 96 bytes, which
    // is 12 values or 4 rows. The view is released before the TypeError is raised, so a rejected
    // buffer is not held.
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw_python_error();
    const bool ok = view.itemsize == 8 && view.format && (view.format[0] == 'L' || view.format[0] == 'Q' ||
                                                          view.format[0] == 'K') &&
                    view.len % static_cast<Py_ssize_t>(8 * kAttrs) == 0;
    std::vector<uint64_t> values;
    if (ok) {
      values.resize(static_cast<size_t>(view.len) / 8);
      if (view.len) std::memcpy(values.data(), view.buf, static_cast<size_t>(view.len));
    }
    PyBuffer_Release(&view);
    if (!ok) raise(PyExc_TypeError, "Doc.to_array returned an array of an unexpected type");
    return values;
  }

  // This maps an orth id to its string, for every doc this reader has read.
  std::unordered_map<uint64_t, py::object> texts_;
};

// Token dicts of tokens[first:last], ids from 0, offsets reduced by `offset`.
py::object token_dicts(const std::vector<TokenInfo>& tokens, size_t first, size_t last, Py_ssize_t offset) {
  // The list is created at its final size and each slot is filled with PyList_SET_ITEM, which
  // takes over the token's reference; that is why the token is released. For example, tokens[3:5]
  // with offset 10, where "Bye" has idx 10 and len 3, gives start 0, end 3 and id 0.
  py::object out = checked(PyList_New(static_cast<Py_ssize_t>(last - first)));
  for (size_t k = first; k < last; ++k) {
    const TokenInfo& t = tokens[k];
    py::object token = make_token(t.text, new_int(t.idx - offset), new_int(t.idx + t.len - offset),
                                  new_int(static_cast<Py_ssize_t>(k - first)), t.ws);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k - first), token.release().ptr());
  }
  return out;
}

// The text of tokens[first:last] with the whitespace between them, as
// spaCy's Span.text gives it: without the whitespace after the last token.
py::object span_text(const std::vector<TokenInfo>& tokens, size_t first, size_t last) {
  // The first pass sums the length and the widest character so that one str of the right size and
  // kind is made; the second pass copies into it. A space counts only after a token with ws that
  // is not the last one. For example, "Hi"(ws), "there", "!" gives 2+1+5+1 = 9 characters, "Hi
  // there!".
  Py_ssize_t size = 0;
  Py_UCS4 maxchar = 0;
  for (size_t k = first; k < last; ++k) {
    PyObject* text = tokens[k].text.ptr();
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "token text is not a str");
    size += PyUnicode_GET_LENGTH(text) + (tokens[k].ws && k + 1 < last ? 1 : 0);
    maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(text));
  }
  // The maximum character is raised to at least ' ' so that the written spaces fit the str's kind,
  // even when no token was counted.
  py::object out = checked(PyUnicode_New(size, std::max<Py_UCS4>(maxchar, ' ')));
  Py_ssize_t pos = 0;
  for (size_t k = first; k < last; ++k) {
    PyObject* text = tokens[k].text.ptr();
    if (PyUnicode_CopyCharacters(out.ptr(), pos, text, 0, PyUnicode_GET_LENGTH(text)) < 0) throw_python_error();
    pos += PyUnicode_GET_LENGTH(text);
    if (tokens[k].ws && k + 1 < last) {
      if (PyUnicode_WriteChar(out.ptr(), pos, ' ') < 0) throw_python_error();
      ++pos;
    }
  }
  return out;
}

py::object char_token_dicts(const std::vector<TokenInfo>& tokens) {
  // There is one dict per character of each token, with ids counted across the whole input and
  // offsets idx + j. ws is set only on the last character of a token followed by whitespace, and
  // whitespace characters between tokens get no dict. For example, "ab"(idx 0, ws) and "c"(idx 3)
  // give a 0-1 id 0, b 1-2 id 1 with ws, and c 3-4 id 2.
  py::object out = new_list();
  Py_ssize_t id = 0;
  for (const TokenInfo& t : tokens) {
    for (Py_ssize_t j = 0; j < t.len; ++j) {
      py::object ch = checked(PySequence_GetItem(t.text.ptr(), j));
      const Py_ssize_t start = t.idx + j;
      append(out, make_token(ch, new_int(start), new_int(start + 1), new_int(id++), j + 1 == t.len && t.ws));
    }
  }
  return out;
}

// Span alignment ------------------------------------------------------------------

// Which token starts or ends at a character offset. Where two tokens share an
// offset, the later one wins. The tokens of a Doc are in text order, so an
// offset that is an int is found by binary search over them; other offsets,
// and the token dicts of a task, go through dicts from offset to id, which
// answer with the host's equality and hashing.
class Boundaries {
 public:
  // Over the token dicts of a task.
  static Boundaries of_dicts(py::handle tokens) {
    // This makes one pass over the task's token dicts, mapping start to id and end to id. When a
    // later token shares an offset, it overwrites the earlier one. Each dict must hold "start",
    // "id" and "end". Because tokens_ stays null here, find always answers from these dicts.
    Boundaries b;
    b.starts_ = checked(PyDict_New());
    b.ends_ = checked(PyDict_New());
    Iter it(tokens);
    while (py::object token = it.next()) {
      py::object start = getitem(token, kStart);
      py::object id = getitem(token, kId);
      py::object end = getitem(token, kEnd);
      b.add(start, end, id);
    }
    return b;
  }

  // Over tokens read from a Doc, ids counted from 0; `tokens` must outlive it.
  explicit Boundaries(const std::vector<TokenInfo>& tokens) : tokens_(&tokens), in_order_(true) {
    // Binary search needs both the starts and the ends in non-decreasing order, so a single pair
    // out of order turns it off and find falls back to the dicts. An empty or one-token list
    // counts as in order.
    for (size_t k = 1; k < tokens.size() && in_order_; ++k) {
      in_order_ = tokens[k - 1].idx <= tokens[k].idx && end_of(k - 1) <= end_of(k);
    }
  }

  // The id of the token that starts (ends) at `offset`, or a null object.
  py::object start_id(py::handle offset) { return find(offset, false); }
  py::object end_id(py::handle offset) { return find(offset, true); }

 private:
  Boundaries() = default;

  Py_ssize_t end_of(size_t k) const { return (*tokens_)[k].idx + (*tokens_)[k].len; }
  Py_ssize_t key(size_t k, bool end) const { return end ? end_of(k) : (*tokens_)[k].idx; }

  void add(py::handle start, py::handle end, py::handle id) {
    if (PyDict_SetItem(starts_.ptr(), start.ptr(), id.ptr()) < 0) throw_python_error();
    if (PyDict_SetItem(ends_.ptr(), end.ptr(), id.ptr()) < 0) throw_python_error();
  }

  py::object find(py::handle offset, bool end) {
    // Only an exact int takes the search. A bool, an int subclass or a float goes to the dicts. A
    // value that overflows long long can match no offset and gives the null object.
    if (tokens_ && in_order_ && PyLong_CheckExact(offset.ptr())) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
      if (value == -1 && PyErr_Occurred()) throw_python_error();
      if (overflow) return {};
      // the last token whose key is <= value
      size_t lo = 0, hi = tokens_->size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (key(mid, end) <= value)
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo > 0 && key(lo - 1, end) == value) return new_int(static_cast<Py_ssize_t>(lo - 1));
      return {};
    }
    // The dicts are built on first need from int keys, so host hashing and equality apply. For
    // example, a float offset of 3.0 hashes and compares equal to 3 and finds that token.
    if (!starts_) {
      starts_ = checked(PyDict_New());
      ends_ = checked(PyDict_New());
      for (size_t k = 0; k < tokens_->size(); ++k)
        add(new_int((*tokens_)[k].idx), new_int(end_of(k)), new_int(static_cast<Py_ssize_t>(k)));
    }
    // A miss leaves no error set. It yields the null object that align_boundary and rebase_span
    // test for.
    PyObject* id = PyDict_GetItemWithError(end ? ends_.ptr() : starts_.ptr(), offset.ptr());
    if (!id && PyErr_Occurred()) throw_python_error();
    return borrow(id);
  }

  // tokens_ is set only by the Doc constructor and points into a vector owned elsewhere. starts_
  // and ends_ are null until of_dicts fills them or find builds them.
  const std::vector<TokenInfo>* tokens_ = nullptr;
  bool in_order_ = false;
  py::object starts_, ends_;
};

// This is logged for every span that is dropped, both by sync_spans with skip and by
// SentenceSplitter::rebase_span.
constexpr const char* kSkipMismatch = "PREPROCESS: Skipping mismatched tokens";

[[noreturn]] void raise_mismatch(py::handle offset, py::handle span) {
  // The ValueError text carries the unmatched offset and the whole span dict, so the failing span
  // can be found in the data.
  raise(PyExc_ValueError,
        "Mismatched tokenization. Can't resolve span to token index " + format(offset) +
            ". This can happen if your data contains pre-set spans. Make sure that the spans match spaCy's "
            "tokenization or add a 'tokens' property to your task.\n\n" +
            format(span));
}

// Writes the missing token index of one span boundary. False when the offset
// matches no token and the span is to be skipped.
bool align_boundary(const Globals& g, py::handle span, bool end, Boundaries& boundaries, bool skip) {
  // A span that already has the index keeps it unchecked; only a missing index is resolved.
  // Because sync_spans tries the start first, a span whose start fails never has its end resolved.
  const Name& index_key = end ? kTokenEnd : kTokenStart;
  if (contains(span, index_key)) return true;
  py::object offset = getitem(span, end ? kEnd : kStart);
  py::object id = end ? boundaries.end_id(offset) : boundaries.start_id(offset);
  if (!id) {
    if (!skip) raise_mismatch(offset, span);
    g.log(kSkipMismatch, span);
    return false;
  }
  setitem(span, index_key, id);
  return true;
}

py::object sync_spans(const Globals& g, py::handle spans, Boundaries& b, bool skip) {
  // The spans are changed in place, and only the ones that aligned are collected into a new list.
  // A span whose start aligned but whose end did not keeps the written token_start in the input,
  // yet it is left out of the result.
  py::object result = new_list();
  Iter it(spans);
  while (py::object span = it.next()) {
    if (!align_boundary(g, span, false, b, skip)) continue;
    if (!align_boundary(g, span, true, b, skip)) continue;
    append(result, span);
  }
  return result;
}

py::object add_tokens_to_task(const Globals& g, TokenReader& reader, py::handle eg, py::handle doc, bool skip,
                              bool overwrite, bool use_chars) {
  // The doc is read only when the task gets new tokens. Character tokens align spans through their
  // own dicts, because Boundaries over the doc's whole tokens would miss offsets inside a token. A
  // task that keeps its tokens also aligns to those dicts.
  std::vector<TokenInfo> tokens;
  bool from_doc = false;
  if (!contains(eg, kTokens) || overwrite || use_chars) {
    tokens = reader.read(doc);
    from_doc = !use_chars;
    setitem(eg, kTokens, use_chars ? char_token_dicts(tokens) : token_dicts(tokens, 0, tokens.size(), 0));
  }
  if (contains(eg, kSpans)) {
    Boundaries b = from_doc ? Boundaries(tokens) : Boundaries::of_dicts(getitem(eg, kTokens));
    setitem(eg, kSpans, sync_spans(g, getitem(eg, kSpans), b, skip));
  }
  // The same task object is returned, changed in place.
  return borrow(eg);
}

bool retokenizes(py::handle nlp) {
  // analyze_pipes gives one summary dict per component. A single truthy "retokenizes" flag is
  // enough, and the remaining components are not checked.
  py::object analysis = call(getattr(nlp, kAnalyzePipes), {});
  py::object summary = getitem(analysis, kSummary);
  Iter it(call(getattr(summary, kValues), {}));
  while (py::object component = it.next()) {
    if (truthy(getitem(component, kRetokenizes))) return true;
  }
  return false;
}

// Public functions of tokens and alignment ---------------------------------------

py::object get_token(Args& a) {
  // The end offset is idx + len(text), added with the host's arithmetic, so it is the position
  // just after the token's last character.
  py::handle token = a[0], i = a[1];
  py::object text = getattr(token, kText);
  py::object idx = getattr(token, kIdx);
  py::object end = checked(PyNumber_Add(idx.ptr(), length(text).ptr()));
  return make_token(text, idx, end, i, truthy(getattr(token, kWhitespace)));
}

py::object get_char_tokens(Args& a) {
  // A new reader is made per call, so its text cache does not carry over between calls.
  TokenReader reader;
  return char_token_dicts(reader.read(a[0]));
}

py::object make_raw_doc(Args& a) {
  // Only a non-empty list under "tokens" builds the Doc from words and spaces, and a token without
  // "ws" counts as followed by a space. Anything else, including an empty list or a tuple, falls
  // back to the tokenizer on the task's "text".
  py::handle nlp = a[0], eg = a[1];
  py::object empty = new_list();
  py::object tokens = getitem_default(eg, kTokens, empty);
  if (PyList_Check(tokens.ptr()) && PyList_GET_SIZE(tokens.ptr()) > 0) {
    py::object words = new_list();
    py::object spaces = new_list();
    Iter it(tokens);
    while (py::object token = it.next()) {
      append(words, getitem(token, kText));
      append(spaces, getitem_default(token, kWs, Py_True));
    }
    return call_kw(a.global(kDoc), {getattr(nlp, kVocab)}, {{"words", words}, {"spaces", spaces}});
  }
  return call(getattr(nlp, kMakeDoc), {getitem(eg, kText)});
}

py::object check_retokenizes(Args& a) { return new_bool(retokenizes(a[0])); }

py::object sync_spans_to_tokens(Args& a) {
  // a[0] holds the spans, a[1] the token dicts and a[2] the skip flag, in the order registered
  // below.
  Boundaries b = Boundaries::of_dicts(a[1]);
  return sync_spans(a.globals(), a[0], b, truthy(a[2]));
}

py::object add_tokens_one(Args& a) {
  // A fresh reader is made per call, so a single task gets no cache sharing.
  TokenReader reader;
  return add_tokens_to_task(a.globals(), reader, a[0], a[1], truthy(a[2]), truthy(a[3]), truthy(a[4]));
}

struct AddTokensArgs {
  py::object nlp, stream, skip, overwrite, use_chars, batch_size;
};

Gen add_tokens_gen(Globals g, AddTokensArgs args) {
  // When a component retokenizes, the whole pipeline runs so that the tokens match what it
  // produces. Otherwise every component is disabled and only the tokenizer runs. The texts are
  // always read from "text".
  const bool retok = retokenizes(args.nlp);
  g.log(std::string("PREPROCESS: Tokenizing examples (") +
        (retok ? "running whole pipeline because components retokenize" : "running tokenizer only") + ")");
  const bool skip = truthy(args.skip), overwrite = truthy(args.overwrite), use_chars = truthy(args.use_chars);
  py::object disable = retok ? new_list() : getattr(args.nlp, kPipeNames);
  py::object docs = call_kw(getattr(args.nlp, kPipe), {text_pairs(args.stream, kText)},
                            {{"as_tuples", Py_True}, {"batch_size", args.batch_size}, {"disable", disable}});
  TokenReader reader;
  Iter it(docs);
  // With as_tuples, each doc comes back paired with its task. The task is changed in place and
  // yielded in stream order.
  while (py::object pair = it.next()) {
    auto [doc, eg] = unpack_pair(pair);
    add_tokens_to_task(g, reader, eg, doc, skip, overwrite, use_chars);
    co_yield eg;
  }
}

py::object add_tokens(Args& a) {
  // The positions follow the registered argument order: nlp, stream, skip, overwrite, use_chars
  // and batch_size.
  AddTokensArgs args{borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3]), borrow(a[4]), borrow(a[5])};
  return make_generator(add_tokens_gen(a.globals(), std::move(args)), "add_tokens");
}

// Sentences ---------------------------------------------------------------------

struct SplitArgs {
  py::object nlp, stream, text_key, batch_size, min_length;
};

// offset - base with the host's arithmetic; a null token index stays null.
py::object rebase(py::handle value, py::handle base) {
  // A token index of None (null in the task) stays None, and anything else is reduced with the
  // host's subtraction. For example, a token_start of 3 with base 3 becomes 0.
  if (value.is_none()) return borrow(value);
  return checked(PyNumber_Subtract(value.ptr(), base.ptr()));
}

// One task per sentence of a document. The task's own aligned copy is the
// template; the sentence tasks are built from it without copying the values
// they replace (the whole document's tokens above all).
class SentenceSplitter {
 public:
  // tokens_ is initialised before doc_boundaries_ because members follow declaration order, and
  // doc_boundaries_ keeps a pointer into tokens_.
  SentenceSplitter(const Globals& g, TokenReader& reader, py::handle doc, py::handle eg, py::handle text_key)
      : g_(g), text_key_(text_key), tokens_(reader.read(doc)), doc_boundaries_(tokens_) {
    // The deep copy leaves the caller's task untouched. Spans are aligned with skip set, so a
    // mismatch is logged and the span dropped rather than raised.
    copy_ = deep_copy(eg);
    own_tokens_ = contains(copy_, kTokens);
    // Align the copy's spans, as _add_tokens with skip does. The document's
    // tokens are written into the copy only if the copy is yielded whole.
    if (contains(copy_, kSpans)) {
      // A task with its own tokens aligns spans to those dicts, and the others align to the
      // document's tokens, which keeps the indices in step with whichever tokens the task will
      // carry.
      if (own_tokens_) {
        Boundaries b = Boundaries::of_dicts(getitem(copy_, kTokens));
        setitem(copy_, kSpans, sync_spans(g_, getitem(copy_, kSpans), b, true));
      } else {
        setitem(copy_, kSpans, sync_spans(g_, getitem(copy_, kSpans), doc_boundaries_, true));
      }
    }
  }

  // Copying is deleted because a copy's doc_boundaries_ would still point at the original's
  // tokens_.
  SentenceSplitter(const SentenceSplitter&) = delete;
  SentenceSplitter& operator=(const SentenceSplitter&) = delete;

  // The aligned copy of the whole task, with tokens.
  py::object whole() {
    // A task with its own tokens keeps them; only a task without tokens gets the document's tokens
    // written in.
    if (!own_tokens_) setitem(copy_, kTokens, token_dicts(tokens_, 0, tokens_.size(), 0));
    return copy_;
  }

  py::object sentence_task(py::handle sent, py::handle set_hashes) {
    // start_char and end_char are character offsets of the sentence, while start and end of a
    // spaCy Span are token indices. The indices are checked against the tokens that were read
    // before they are used to slice them.
    py::object start_char = getattr(sent, kStartChar);
    py::object end_char = getattr(sent, kEndChar);
    py::object first_obj = getattr(sent, kStart);
    py::object last_obj = getattr(sent, kEnd);
    const Py_ssize_t S = as_index(start_char), first = as_index(first_obj), last = as_index(last_obj);
    if (first < 0 || last < first || static_cast<size_t>(last) > tokens_.size())
      raise(PyExc_ValueError, "sentence tokens out of the document's range");

    py::object spans = new_list();
    if (contains(copy_, kSpans)) {
      Iter it(getitem(copy_, kSpans));
      while (py::object span = it.next()) {
        py::object start = getitem(span, kStart), end = getitem(span, kEnd);
        // Only spans lying wholly within the sentence are kept, and a span crossing a sentence
        // boundary is dropped without a log entry.
        if (!compare(start, start_char, Py_GE) || !compare(end, end_char, Py_LE)) continue;
        py::object rebased = rebase_span(span, start, end, start_char, first_obj, first, last);
        if (rebased) append(spans, rebased);
      }
    }
    // The text under text_key_ is rebuilt from the sentence's tokens, and the token offsets count
    // from S. When the template has "entities", that key gets the same list object as "spans".
    // set_hashes runs with overwrite so that hashes copied from the template are replaced.
    py::object task = new_task();
    setitem(task, text_key_, span_text(tokens_, static_cast<size_t>(first), static_cast<size_t>(last)));
    setitem(task, kTokens, token_dicts(tokens_, static_cast<size_t>(first), static_cast<size_t>(last), S));
    setitem(task, kSpans, spans);
    if (contains(copy_, kEntities)) setitem(task, kEntities, spans);
    return call_kw(set_hashes, {task}, {{"overwrite", Py_True}});
  }

 private:
  static Py_ssize_t as_index(py::handle value) {
    // A non-int, or one that does not fit Py_ssize_t, raises through throw_python_error.
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    return n;
  }

  // A deep copy of the template whose replaced values are left out of the
  // copy: the keys keep their places, the values are written afterwards.
  py::object new_task() {
    // The keys to be replaced are set to None in a shallow copy before the deep copy, so the
    // document's token list is not copied only to be thrown away. Overwriting an existing key
    // keeps its place, so {"text", "tokens", "meta"} keeps that order. Anything but an exact dict
    // is deep-copied whole.
    if (!PyDict_CheckExact(copy_.ptr())) return deep_copy(copy_);
    py::object shallow = checked(PyDict_Copy(copy_.ptr()));
    for (const Name* key : {&kTokens, &kSpans, &kEntities}) {
      if (contains(shallow, *key)) setitem(shallow, *key, Py_None);
    }
    if (contains(shallow, text_key_)) setitem(shallow, text_key_, Py_None);
    return deep_copy(shallow);
  }

  // A copy of one span of the sentence, its offsets relative to the sentence
  // and its token indices pointing into the sentence's tokens. With tokens of
  // the task's own, the indices are found anew from the character offsets, as
  // they counted the task's tokens, not the sentence's; a span that matches no
  // boundary of the sentence's tokens is skipped.
  py::object rebase_span(py::handle span, py::handle start, py::handle end, py::handle start_char,
                         py::handle first_obj, Py_ssize_t first, Py_ssize_t last) {
    // With the task's own tokens, the end is looked up only after the start has been found. For
    // example, a sentence with tokens 3 to 5 and a span starting at character 10, where doc token
    // 3 starts, gets token_start 0.
    py::object token_start, token_end;
    if (own_tokens_) {
      token_start = sentence_index(doc_boundaries_.start_id(start), first, last);
      token_end = token_start ? sentence_index(doc_boundaries_.end_id(end), first, last) : py::object();
      if (!token_start || !token_end) {
        g_.log(kSkipMismatch, span);
        return {};
      }
    } else {
      // These indices were aligned in the constructor against the document's tokens, so
      // subtracting the sentence's first token index is enough. For example, 3 - 3 gives 0.
      token_start = rebase(getitem(span, kTokenStart), first_obj);
      token_end = rebase(getitem(span, kTokenEnd), first_obj);
    }
    // The span is deep-copied so that the template's span keeps its document offsets for the
    // sentences that follow. For example, start 10 in a sentence at character 10 becomes 0.
    py::object out = deep_copy(span);
    setitem(out, kStart, checked(PyNumber_Subtract(start.ptr(), start_char.ptr())));
    setitem(out, kEnd, checked(PyNumber_Subtract(end.ptr(), start_char.ptr())));
    setitem(out, kTokenStart, token_start);
    setitem(out, kTokenEnd, token_end);
    return out;
  }

  static py::object sentence_index(py::handle doc_index, Py_ssize_t first, Py_ssize_t last) {
    // A missing doc index, or one outside the range from first up to but not including last, gives
    // null. For example, with first 3 and last 5, index 5 gives null and index 4 gives 1.
    if (!doc_index) return {};
    Py_ssize_t k = as_index(doc_index);
    if (k < first || k >= last) return {};
    return new_int(k - first);
  }

  // g_ and text_key_ refer to the generator's Globals and SplitArgs, which outlive every splitter
  // made inside its loop.
  const Globals& g_;
  py::handle text_key_;
  std::vector<TokenInfo> tokens_;
  Boundaries doc_boundaries_;  // over tokens_
  py::object copy_;
  bool own_tokens_ = false;
};

Gen split_sentences_gen(Globals g, SplitArgs args) {
  // This flag makes the no-sentences warning appear at most once per generator, across all its
  // documents.
  bool no_sents_warned = false;
  py::dict details;
  details["nlp"] = args.nlp;
  details["stream"] = args.stream;
  details["text_key"] = args.text_key;
  details["batch_size"] = args.batch_size;
  details["min_length"] = args.min_length;
  details["no_sents_warned"] = new_bool(no_sents_warned);
  g.log("PREPROCESS: Splitting sentences", details);

  py::object min_length = args.min_length;
  // A falsy min_length (None or 0) reads "split_sents_threshold" from the config, which defaults
  // to False and then turns the length check off. For example, with min_length 100, a 40-character
  // text is yielded whole.
  if (!truthy(min_length)) {
    py::object config = call(g.get(kGetConfig), {});
    min_length = getitem_default(config, kSplitSentsThreshold, Py_False);
  }
  const bool check_length = truthy(min_length);
  py::object sent_start = borrow(kSentStart.get());
  py::object set_hashes = g.get(kSetHashes);

  // Nothing is disabled here, because sentence boundaries come from pipeline components such as
  // the parser or sentencizer.
  py::object docs = call_kw(getattr(args.nlp, kPipe), {text_pairs(args.stream, args.text_key)},
                            {{"as_tuples", Py_True}, {"batch_size", args.batch_size}});
  TokenReader reader;
  Iter it(docs);
  while (py::object pair = it.next()) {
    auto [doc, eg] = unpack_pair(pair);
    // The splitter is made before the length check so that even a task yielded whole carries
    // aligned spans and tokens.
    SentenceSplitter splitter(g, reader, doc, eg, args.text_key);
    if (check_length && compare(length(getattr(doc, kText)), min_length, Py_LT)) {
      co_yield splitter.whole();
      continue;
    }
    // A doc without SENT_START annotation cannot be split. Its task is yielded whole, after a
    // single warning.
    if (!truthy(call(getattr(doc, kHasAnnotation), {sent_start}))) {
      if (!no_sents_warned) {
        call(getattr(g.get(kMsg), kWarn), {to_str(kNoSentsWarning)});
        no_sents_warned = true;
      }
      co_yield splitter.whole();
      continue;
    }
    // count records how many sentence tasks were yielded for this doc.
    size_t count = 0;
    Iter sents(getattr(doc, kSents));
    while (py::object sent = sents.next()) {
      co_yield splitter.sentence_task(sent, set_hashes);
      ++count;
    }
    // A document without sentences (an empty text) still gives its task.
    if (count == 0) co_yield splitter.whole();
  }
}

py::object split_sentences(Args& a) {
  // The positions follow the registered order: nlp, stream, text_key, batch_size and min_length.
  SplitArgs args{borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3]), borrow(a[4])};
  return make_generator(split_sentences_gen(a.globals(), std::move(args)), "split_sentences");
}

// Spans ---------------------------------------------------------------------------

py::object shallow_copy(py::handle obj) {
  // A dict or dict subclass is copied with PyDict_Copy, and anything else is copied through its
  // own copy method.
  if (PyDict_Check(obj.ptr())) return checked(PyDict_Copy(obj.ptr()));
  return call(getattr(obj, kCopy), {});
}

Gen split_spans_gen(Globals g, py::object stream, py::object labels) {
  g.log("PREPROCESS: Splitting stream into examples with one span per task");
  py::object set_hashes = g.get(kSetHashes);
  // A span without "score" gets this single shared float of 1.0.
  py::object default_score = checked(PyFloat_FromDouble(1.0));
  Iter it(stream);
  while (py::object eg = it.next()) {
    py::object spans = getitem_default(eg, kSpans, new_list());
    // With labels None or empty, every span is kept. Otherwise a span is kept only if its "label"
    // is in labels, tested with the host's `in`.
    if (truthy(labels)) {
      py::object kept = new_list();
      Iter sit(spans);
      while (py::object span = sit.next()) {
        if (contains(labels, getitem(span, kLabel))) append(kept, span);
      }
      spans = kept;
    }
    const Py_ssize_t n = PyObject_Size(spans.ptr());
    if (n < 0) throw_python_error();
    // A task with exactly one span is changed and yielded itself. "meta" is added if it is
    // missing, and the span's score is written only where meta has none. A task with no spans,
    // after filtering, yields nothing.
    if (n == 1) {
      py::object span = checked(PySequence_GetItem(spans.ptr(), 0));
      py::object score = getitem_default(span, kScore, default_score);
      if (!contains(eg, kMeta)) setitem(eg, kMeta, checked(PyDict_New()));
      py::object meta = getitem(eg, kMeta);
      if (!contains(meta, kScore)) setitem(meta, kScore, score);
      setitem(eg, kSpans, spans);
      eg = call(set_hashes, {eg});
      co_yield eg;
      continue;
    }
    // With two or more spans, each new task carries only text, the one span and a shallow copy of
    // meta, so the tasks do not share a meta dict. The original task's other keys are not carried
    // over.
    py::object base_meta = getitem_default(eg, kMeta, checked(PyDict_New()));
    Iter sit(spans);
    while (py::object span = sit.next()) {
      py::object meta = shallow_copy(base_meta);
      py::object task = checked(PyDict_New());
      setitem(task, kText, getitem(eg, kText));
      setitem(task, kSpans, list_of(span));
      setitem(task, kMeta, meta);
      task = call(set_hashes, {task});
      setitem(meta, kScore, getitem_default(span, kScore, default_score));
      co_yield task;
    }
  }
}

py::object split_spans(Args& a) {
  return make_generator(split_spans_gen(a.globals(), borrow(a[0]), borrow(a[1])), "split_spans");
}

// Media ---------------------------------------------------------------------------

// Closes a response on every way out, so its connection goes back to the pool
// or is dropped, also when reading it failed.
class ResponseGuard {
 public:
  // The guard takes over the response object and closes it in the destructor unless close() was
  // called first.
  explicit ResponseGuard(py::object response) : response_(std::move(response)) {}
  ResponseGuard(const ResponseGuard&) = delete;
  ResponseGuard& operator=(const ResponseGuard&) = delete;
  ~ResponseGuard() {
    if (!response_) return;
    // A C++ exception may be unwinding with a Python error still set, and calling close() with an
    // error pending is not allowed. So the error is put aside, any error from close() is dropped,
    // and the original error is restored.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(response_.ptr(), kClose.get());
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  // Closes now; an error of close() reaches the caller.
  void close() {
    // Moving the response out leaves the destructor nothing to close, so close() runs once, and
    // its error reaches the caller.
    py::object response = std::move(response_);
    call(getattr(response, kClose), {});
  }
  py::handle get() const { return response_; }

 private:
  py::object response_;
};

py::object fetch_one(const Globals& g, py::handle eg, py::handle input_key, bool skip) {
  // Every outcome returns this deep copy, so the caller's task is never changed. A value that is
  // already a data URI comes back as an unchanged copy.
  py::object copy = deep_copy(eg);
  py::object value = getitem(copy, input_key);
  if (startswith(value, "data:")) return copy;
  if (startswith(value, "http://") || startswith(value, "https://")) {
    py::object get = getattr(g.get(kRequests), kGet);
    // With stream=True the body is read only through .content below. The timeout is the module's
    // _FETCH_TIMEOUT, read when the call runs.
    ResponseGuard response(call_kw(get, {value}, {{"stream", Py_True}, {"timeout", g.get(kFetchTimeout)}}));
    py::object status = getattr(response.get(), kStatusCode);
    py::object ok = new_int(200);
    // Any status other than 200, for example 404, raises ValueError, or with skip set logs and
    // returns the copy with the URL kept.
    if (compare(status, ok, Py_NE)) {
      if (!skip) raise(PyExc_ValueError, "Can't download media: " + format(input_key));
      g.log("PREPROCESS: Skipping media (status " + format(status) + "): " + format(value), copy);
      return copy;
    }
    // A response without a content-type header fails in getitem, and the guard still closes it.
    // The original URL is kept under "path" beside the data URI.
    py::object mimetype = getitem(getattr(response.get(), kHeaders), kContentType);
    py::object body = getattr(response.get(), kContent);
    response.close();
    setitem(copy, input_key, call(g.get(kBytesToB64), {body, mimetype}));
    setitem(copy, kPath, value);
    return copy;
  }
  // Any value that is not a data URI or an http(s) URL is treated as a local path. When the file
  // exists, it is read with file_to_b64 and the original string is kept under "path".
  py::object path = call(g.get(kPath_), {value});
  if (truthy(call(getattr(path, kExists), {}))) {
    setitem(copy, input_key, call(g.get(kFileToB64), {path}));
    setitem(copy, kPath, value);
    return copy;
  }
  // A value that is neither a data URI, a URL nor an existing path raises ValueError, or with skip
  // set is logged and returned unchanged.
  if (!skip)
    raise(PyExc_ValueError, "Invalid '" + format(input_key) +
                                "' - doesn't seem to be a data URI, URL or local path: " + format(value));
  g.log("PREPROCESS: Skipping '" + format(input_key) + "' (no data URI, URL or path)", value);
  return copy;
}

py::object fetch_task_media(Args& a) { return fetch_one(a.globals(), a[0], a[1], truthy(a[2])); }

Gen fetch_media_gen(Globals g, py::object stream, py::object input_keys, py::object skip) {
  py::dict details;
  details["stream"] = stream;
  details["input_keys"] = input_keys;
  details["skip"] = skip;
  g.log("PREPROCESS: Fetching media if necessary: " + str(input_keys), details);
  const bool skip_flag = truthy(skip);
  // For each key the task holds, the task is replaced by its fetched copy, so later keys see the
  // earlier changes. A task holding none of the keys is yielded as the same object. input_keys is
  // iterated once per task, so it must be re-iterable.
  Iter it(stream);
  while (py::object eg = it.next()) {
    Iter keys(input_keys);
    while (py::object key = keys.next()) {
      if (contains(eg, key)) eg = fetch_one(g, eg, key, skip_flag);
    }
    co_yield eg;
  }
}

py::object fetch_media(Args& a) {
  return make_generator(fetch_media_gen(a.globals(), borrow(a[0]), borrow(a[1]), borrow(a[2])), "fetch_media");
}

py::object fetch_images(Args& a) {
  // The single key is wrapped in a list so that the shared stream code can iterate it once per
  // task.
  py::object keys = list_of(a[1]);
  return make_generator(fetch_media_gen(a.globals(), borrow(a[0]), keys, borrow(a[2])), "fetch_media");
}

// Labels and choice answers -----------------------------------------------------------

Gen add_label_options_gen(Globals g, py::object stream, py::object labels) {
  // Logging len(labels) requires a sized labels argument. The options are built once, before the
  // stream is read.
  g.log("PREPROCESS: Add multiple choice options for " + str(length(labels)) + " labels");
  py::object options = new_list();
  Iter lit(labels);
  while (py::object label = lit.next()) {
    py::object option = checked(PyDict_New());
    setitem(option, kId, label);
    setitem(option, kText, label);
    append(options, option);
  }
  Iter it(stream);
  while (py::object eg = it.next()) {
    // Every task receives the same options list object, so changing it through one task changes it
    // for all tasks.
    setitem(eg, kOptions, options);
    co_yield eg;
  }
}

py::object add_label_options(Args& a) {
  return make_generator(add_label_options_gen(a.globals(), borrow(a[0]), borrow(a[1])), "add_label_options");
}

Gen add_labels_to_stream_gen(Globals g, py::object stream, py::object labels) {
  // With two or more labels, each label gets its own deep copy of the task. With one label, the
  // task itself gets the label. With no labels, nothing is yielded for any task. labels is
  // iterated once per task, so it must be re-iterable.
  py::object n = length(labels);
  g.log("PREPROCESS: Adding " + str(n) + " labels to examples in stream");
  const bool copy = PyLong_AsSsize_t(n.ptr()) >= 2;
  py::object set_hashes = g.get(kSetHashes);
  Iter it(stream);
  while (py::object eg = it.next()) {
    Iter lit(labels);
    while (py::object label = lit.next()) {
      py::object task = copy ? deep_copy(eg) : eg;
      setitem(task, kLabel, label);
      task = call_kw(set_hashes, {task}, {{"overwrite", Py_True}});
      co_yield task;
    }
  }
}

py::object add_labels_to_stream(Args& a) {
  return make_generator(add_labels_to_stream_gen(a.globals(), borrow(a[0]), borrow(a[1])), "add_labels_to_stream");
}

py::object convert_options_to_cats(Args& a) {
  const bool exclusive = truthy(a[1]);
  py::object result = new_list();
  py::object one = checked(PyFloat_FromDouble(1.0));
  py::object zero = checked(PyFloat_FromDouble(0.0));
  py::object no_choices = new_list();
  long long converted = 0;
  Iter it(a[0]);
  while (py::object eg = it.next()) {
    py::object cats = checked(PyDict_New());
    // A missing answer counts as "ignore", and ignored tasks are dropped without a copy or a log
    // entry.
    py::object answer = getitem_default(eg, kAnswer, kAnswerIgnore);
    if (equals(answer, kAnswerIgnore)) continue;
    // Option ids become str keys. For example, with options A, B, C, accept [B] and answer accept,
    // exclusive gives {"A": 0.0, "B": 1.0, "C": 0.0} and non-exclusive gives {"B": 1.0}. Answer
    // reject gives {"B": 0.0}. Any other answer leaves cats empty, but the task is still counted
    // and copied.
    if (contains(eg, kOptions)) {
      py::object accept = getitem_default(eg, kAccept, no_choices);
      const bool accepted = equals(answer, kAnswerAccept);
      const bool rejected = !accepted && equals(answer, kAnswerReject);
      if (accepted || rejected) {
        Iter opts(getitem(eg, kOptions));
        while (py::object option = opts.next()) {
          py::object id = getitem(option, kId);
          const bool chosen = contains(accept, id);
          if (accepted && chosen)
            setitem(cats, checked(PyObject_Str(id.ptr())), one);
          else if (chosen || (accepted && exclusive))
            setitem(cats, checked(PyObject_Str(id.ptr())), zero);
        }
      }
      ++converted;
    } else if (!contains(eg, kLabel)) {
      a.log("Skipping example: no \"label\" or \"options\" found", eg);
      continue;
    } else if (equals(answer, kAnswerAccept)) {
      setitem(cats, getitem(eg, kLabel), one);
    } else if (equals(answer, kAnswerReject)) {
      setitem(cats, getitem(eg, kLabel), zero);
    }
    // Each result is a deep copy with its own fresh cats dict, so the answers passed in are not
    // changed.
    py::object copy = deep_copy(eg);
    setitem(copy, kCats, cats);
    append(result, copy);
  }
  if (converted != 0)
    a.log("PREPROCESS: Converted " + std::to_string(converted) +
          " examples with multiple-choice options to Doc.cats dictionaries.");
  return result;
}

}  // namespace
}  // namespace tessary

PYBIND11_MODULE(preprocess, m) {
  using namespace tessary;
  // init_core runs before any name or type is looked up, since everything below goes through the
  // core helpers.
  init_core();
  py::module_ util = py::module_::import("tessary.util");
  // The utilities are copied onto this module so that the steps find them as module globals,
  // looked up each time a step runs.
  for (const char* name : {"log", "msg", "get_config", "set_hashes", "file_to_b64", "bytes_to_b64"})
    m.attr(name) = util.attr(name);
  py::module_ types = py::module_::import("tessary.types");
  for (const char* name : {"TaskType", "StreamType"}) m.attr(name) = types.attr(name);
  py::module_ tokens = py::module_::import("spacy.tokens");
  py::module_ attrs = py::module_::import("spacy.attrs");
  // The references are released into raw pointers and never dropped. TokenReader reads doc_type
  // and token_attrs for as long as the process lives.
  doc_type = py::object(tokens.attr("Doc")).release().ptr();  // kept for the life of the process
  token_attrs = py::make_tuple(attrs.attr("ORTH"), attrs.attr("IDX"), attrs.attr("SPACY"))
                    .release()
                    .ptr();
  m.attr("Doc") = tokens.attr("Doc");
  m.attr("Token") = tokens.attr("Token");
  m.attr("Language") = py::module_::import("spacy.language").attr("Language");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("requests") = py::module_::import("requests");
  // Seconds a media download may wait to connect or for the next bytes.
  m.attr("_FETCH_TIMEOUT") = py::float_(30.0);

  def_function(m, {"get_token",
                   "get_token(token: Token, i: int) -> Dict[str, Any]\n\n"
                   "Create a token dict for a spaCy token.\n\n"
                   "token (Token): The spaCy token.\n"
                   "i (int): The token's index in the task, written as \"id\".\n"
                   "RETURNS (Dict[str, Any]): The token dict with \"text\", \"start\", \"end\", \"id\" and \"ws\".",
                   {"token", "i"},
                   get_token});
  def_function(m, {"get_char_tokens",
                   "get_char_tokens(doc: Doc) -> List[Dict[str, Any]]\n\n"
                   "Create one token dict per character of the document's tokens.\n\n"
                   "doc (Doc): The spaCy document, or any iterable of spaCy tokens.\n"
                   "RETURNS (List[Dict[str, Any]]): The character tokens, in text order.",
                   {"doc"},
                   get_char_tokens});
  def_function(m, {"make_raw_doc",
                   "make_raw_doc(nlp: Language, eg: TaskType) -> Doc\n\n"
                   "Create a Doc from the task's tokens, or from its text with the tokenizer.\n\n"
                   "nlp (Language): The spaCy pipeline.\n"
                   "eg (TaskType): The task, with \"tokens\" or \"text\".\n"
                   "RETURNS (Doc): The document, on the pipeline's vocab.",
                   {"nlp", "eg"},
                   make_raw_doc});
  def_function(m, {"check_retokenizes",
                   "check_retokenizes(nlp: Language) -> bool\n\n"
                   "Check whether a component of the pipeline changes the tokenization.\n\n"
                   "nlp (Language): The spaCy pipeline.\n"
                   "RETURNS (bool): Whether one of its components retokenizes.",
                   {"nlp"},
                   check_retokenizes});
  def_function(m, {"sync_spans_to_tokens",
                   "sync_spans_to_tokens(spans: List[Dict[str, Any]], tokens: List[Dict[str, Any]], "
                   "skip: bool = False) -> List[Dict[str, Any]]\n\n"
                   "Add \"token_start\" and \"token_end\" to spans from the tokens' character offsets.\n\n"
                   "spans (List[Dict[str, Any]]): The span dicts, changed in place.\n"
                   "tokens (List[Dict[str, Any]]): The token dicts.\n"
                   "skip (bool): Leave out (and log) a span that matches no token boundary instead of raising "
                   "ValueError.\n"
                   "RETURNS (List[Dict[str, Any]]): The aligned spans.",
                   {"spans", "tokens", {"skip", py::bool_(false)}},
                   sync_spans_to_tokens});
  // "_add_tokens" is bound to add_tokens_one, which aligns a single task against a Doc the caller
  // has already made.
  def_function(m, {"_add_tokens",
                   "_add_tokens(eg: TaskType, doc: Doc, skip: bool, overwrite: bool = False, "
                   "use_chars: bool = False) -> TaskType\n\n"
                   "Add \"tokens\" to a task from a Doc of its text and align its spans to them.\n\n"
                   "eg (TaskType): The task, changed in place.\n"
                   "doc (Doc): The document of the task's text.\n"
                   "skip (bool): Skip spans that don't match the tokens instead of raising ValueError.\n"
                   "overwrite (bool): Replace tokens the task already has.\n"
                   "use_chars (bool): Make one token per character.\n"
                   "RETURNS (TaskType): The task.",
                   {"eg", "doc", "skip", {"overwrite", py::bool_(false)}, {"use_chars", py::bool_(false)}},
                   add_tokens_one});
  def_function(m, {"add_tokens",
                   "add_tokens(nlp: Language, stream: StreamType, skip: bool = False, overwrite: bool = False, "
                   "use_chars: bool = False, batch_size: int = 10) -> StreamType\n\n"
                   "Add a \"tokens\" key to each example and a \"token_start\" and \"token_end\" to each span.\n\n"
                   "nlp (Language): The spaCy pipeline used to tokenize.\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "skip (bool): Skip mismatched tokenization instead of raising an error.\n"
                   "overwrite (bool): Replace tokens a task already has.\n"
                   "use_chars (bool): Make one token per character.\n"
                   "batch_size (int): The number of texts the pipeline processes at once.\n"
                   "YIELDS (TaskType): The same tasks, with tokens.",
                   {"nlp",
                    "stream",
                    {"skip", py::bool_(false)},
                    {"overwrite", py::bool_(false)},
                    {"use_chars", py::bool_(false)},
                    {"batch_size", py::int_(10)}},
                   add_tokens});
  def_function(m, {"split_sentences",
                   "split_sentences(nlp: Language, stream: StreamType, text_key: str = 'text', "
                   "batch_size: int = 32, min_length: Optional[int] = None) -> StreamType\n\n"
                   "Split the texts of a stream into one task per sentence.\n\n"
                   "nlp (Language): The spaCy pipeline, which sets sentence boundaries.\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "text_key (str): The task key that holds the text.\n"
                   "batch_size (int): The number of texts the pipeline processes at once.\n"
                   "min_length (Optional[int]): Texts shorter than this are not split; by default the "
                   "\"split_sents_threshold\" setting.\n"
                   "YIELDS (TaskType): New tasks, one per sentence, with tokens, re-based spans and new hashes.",
                   {"nlp",
                    "stream",
                    {"text_key", py::str("text")},
                    {"batch_size", py::int_(32)},
                    {"min_length", py::none()}},
                   split_sentences});
  def_function(m, {"split_spans",
                   "split_spans(stream: StreamType, labels: Optional[Iterable[str]] = None) -> StreamType\n\n"
                   "Split a stream of examples with several spans into tasks with one span each.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "labels (Optional[Iterable[str]]): Keep only spans of these labels.\n"
                   "YIELDS (TaskType): Tasks with exactly one span.",
                   {"stream", {"labels", py::none()}},
                   split_spans});
  def_function(m, {"fetch_task_media",
                   "fetch_task_media(eg: TaskType, input_key: str, skip: bool = False) -> TaskType\n\n"
                   "Replace a task's media path or URL by a base64 data URI.\n\n"
                   "eg (TaskType): The task; it is copied, never changed.\n"
                   "input_key (str): The key of the media value.\n"
                   "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
                   "RETURNS (TaskType): A copy of the task with the data URI and its \"path\".",
                   {"eg", "input_key", {"skip", py::bool_(false)}},
                   fetch_task_media});
  def_function(m, {"fetch_media",
                   "fetch_media(stream: StreamType, input_keys: Iterable[str] = ('image', 'audio', 'video'), "
                   "skip: bool = False) -> StreamType\n\n"
                   "Replace media paths and URLs in a stream by base64 data URIs.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "input_keys (Iterable[str]): The keys of the media values.\n"
                   "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
                   "YIELDS (TaskType): The tasks, copied where media was fetched.",
                   {"stream", {"input_keys", py::make_tuple("image", "audio", "video")}, {"skip", py::bool_(false)}},
                   fetch_media});
  // fetch_images registers the one image_key, which runs through the same generator as fetch_media
  // with a single key.
  def_function(m, {"fetch_images",
                   "fetch_images(stream: StreamType, image_key: str = 'image', skip: bool = False) -> StreamType\n\n"
                   "Replace image paths and URLs in a stream by base64 data URIs.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "image_key (str): The key of the image value.\n"
                   "skip (bool): Log and keep values that can't be fetched instead of raising ValueError.\n"
                   "RETURNS (StreamType): The stream.",
                   {"stream", {"image_key", py::str("image")}, {"skip", py::bool_(false)}},
                   fetch_images});
  def_function(m, {"add_label_options",
                   "add_label_options(stream: StreamType, labels: Iterable[str]) -> StreamType\n\n"
                   "Add the labels as multiple-choice options to every task.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "labels (Iterable[str]): The labels, one option each.\n"
                   "YIELDS (TaskType): The same tasks, sharing one \"options\" list.",
                   {"stream", "labels"},
                   add_label_options});
  def_function(m, {"add_labels_to_stream",
                   "add_labels_to_stream(stream: StreamType, labels: Iterable[str] = tuple()) -> StreamType\n\n"
                   "Make one task per label of every task in the stream.\n\n"
                   "stream (StreamType): The stream of tasks.\n"
                   "labels (Iterable[str]): The labels.\n"
                   "YIELDS (TaskType): One task per task and label, with new hashes.",
                   {"stream", {"labels", py::tuple()}},
                   add_labels_to_stream});
  def_function(m, {"convert_options_to_cats",
                   "convert_options_to_cats(answers: Iterable[TaskType], exclusive: bool = True) -> List[TaskType]\n\n"
                   "Convert answered choice and yes/no tasks to copies with a \"cats\" dict.\n\n"
                   "answers (Iterable[TaskType]): The answered tasks; they are not changed.\n"
                   "exclusive (bool): Whether the options of a choice task exclude each other.\n"
                   "RETURNS (List[TaskType]): Copies of the converted answers, with \"cats\".",
                   {"answers", {"exclusive", py::bool_(true)}},
                   convert_options_to_cats});
}
