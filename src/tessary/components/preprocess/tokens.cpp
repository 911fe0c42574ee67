// Tokens and span alignment: token dicts made from spaCy tokens, a Doc made
// from a task's tokens, and the character spans of a task aligned to token
// indices, one task (_add_tokens) or a whole stream (add_tokens) at a time.
#include "tessary/components/preprocess/preprocess.hpp"

#include <algorithm>
#include <cstring>

namespace tessary::preprocess {
namespace {

const Name kIdx("idx");
const Name kWhitespaceStr("whitespace_");
const Name kVocab("vocab");
const Name kStrings("strings");
const Name kToArray("to_array");
const Name kMakeDoc("make_doc");
const Name kPipeNames("pipe_names");
const Name kAnalyzePipes("analyze_pipes");
const Name kSummary("summary");
const Name kRetokenizes("retokenizes");
const Name kValues("values");
const Name kDoc("Doc");
const KwNames kDocKw{"words", "spaces"};
// The keyword names of nlp.pipe in add_tokens_gen, matched by position to the values passed with
// them: as_tuples, batch_size and the list of components to disable.
const KwNames kPipeKw{"as_tuples", "batch_size", "disable"};

// Token dicts are made by copying a dict that already holds the five keys in
// their order: the copy clones its key table, which is cheaper than building
// one insert by insert; the values are then replaced in place.
py::object make_token(py::handle text, py::handle start, py::handle end, py::handle id, bool ws) {
  // Built on the first call and kept from then on; every token dict is a copy of it, so each one
  // starts with the keys text, start, end, id and ws in that order.
  static Kept token_template;
  if (!token_template) {
    py::object made = new_dict();
    for (const Name* key : {&kText, &kStart, &kEnd, &kId, &kWs}) setitem(made, *key, Py_None);
    token_template.set(made);
  }
  py::object token = checked(PyDict_Copy(token_template.ptr()));
  setitem(token, kText, text);
  setitem(token, kStart, start);
  setitem(token, kEnd, end);
  setitem(token, kId, id);
  // ws is stored as the bool True or False, not as the whitespace string of the token.
  setitem(token, kWs, ws ? Py_True : Py_False);
  return token;
}

// A str's length is read directly; any other text goes through the host's len().
Py_ssize_t text_length(py::handle text) {
  return PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : length(text);
}

// Reads any iterable of tokens that is not a Doc, with one attribute lookup each for text, idx and
// whitespace_ and no text cache; ws is true when whitespace_ is a non-empty string.
std::vector<TokenInfo> read_each_token(py::handle tokens) {
  std::vector<TokenInfo> out;
  Iter it(tokens);
  while (py::object token = it.next()) {
    py::object text = get_attr(token, kText);
    const Py_ssize_t idx = as_index(get_attr(token, kIdx));
    const bool ws = truthy(get_attr(token, kWhitespaceStr));
    const Py_ssize_t len = text_length(text);
    out.push_back({std::move(text), idx, len, ws});
  }
  return out;
}

// spaCy's Doc type and the attribute ids (ORTH, IDX, SPACY) of Doc.to_array,
// read once.
struct DocAttrs {
  Kept doc_type;
  Kept ids;
};

// ids is the guard: if an import fails, ids stays unset and the next call tries again.
const DocAttrs& doc_attrs() {
  static DocAttrs attrs;
  if (!attrs.ids) {
    attrs.doc_type.set(import_attr("spacy.tokens", "Doc"));
    py::object orth = import_attr("spacy.attrs", "ORTH");
    py::object idx = import_attr("spacy.attrs", "IDX");
    py::object spacy = import_attr("spacy.attrs", "SPACY");
    // The tuple order fixes the column order of the to_array rows that read_doc reads: column 0 is
    // the orth id, 1 the character offset and 2 the trailing-space flag.
    attrs.ids.set(tuple_of(orth, idx, spacy));
  }
  return attrs;
}

// Values per token row; this must match the length of the ids tuple.
constexpr size_t kAttrs = 3;  // ORTH, IDX, SPACY

// Copies the to_array result through the buffer protocol into a flat, row-major vector. Only a
// C-contiguous buffer of 8-byte unsigned items (format L, Q or K) is accepted, and its byte length
// must be a whole number of rows: 4 tokens give 4*3*8 = 96 bytes and 12 values.
std::vector<uint64_t> copy_values(py::handle array) {
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw_python_error();
  const bool ok = view.itemsize == 8 && view.format &&
                  (view.format[0] == 'L' || view.format[0] == 'Q' || view.format[0] == 'K') &&
                  view.len % static_cast<Py_ssize_t>(8 * kAttrs) == 0;
  std::vector<uint64_t> values;
  if (ok) {
    values.resize(static_cast<size_t>(view.len) / 8);
    if (view.len) std::memcpy(values.data(), view.buf, static_cast<size_t>(view.len));
  }
  // The view is released before the TypeError is raised, so a rejected array is not left holding a
  // buffer.
  PyBuffer_Release(&view);
  if (!ok) raise(PyExc_TypeError, "Doc.to_array returned an array of an unexpected type");
  return values;
}

}  // namespace

// A Doc takes the array path; spans, lists of tokens and other iterables are read token by token.
std::vector<TokenInfo> TokenReader::read(py::handle tokens) {
  return is_instance(tokens, doc_attrs().doc_type) ? read_doc(tokens) : read_each_token(tokens);
}

// One to_array call gives every row. Each orth id becomes a str once per reader, so a word
// repeated across a stream shares one object. The vocab's string store is fetched only when a row
// misses the cache.
std::vector<TokenInfo> TokenReader::read_doc(py::handle doc) {
  py::object array = call_method(doc, kToArray, {doc_attrs().ids});
  std::vector<uint64_t> values = copy_values(array);
  const size_t n = values.size() / kAttrs;
  std::vector<TokenInfo> out;
  out.reserve(n);
  py::object strings;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t* row = &values[k * kAttrs];
    auto found = texts_.find(row[0]);
    if (found == texts_.end()) {
      if (!strings) strings = get_attr(get_attr(doc, kVocab), kStrings);
      py::object orth = checked(PyLong_FromUnsignedLongLong(row[0]));
      // The store is indexed by the orth id as an int, and the text is kept in texts_ for the
      // reader's lifetime.
      found = texts_.emplace(row[0], getitem(strings, orth)).first;
    }
    // len is counted from the cached text, not taken from the array; a nonzero third column means
    // whitespace follows the token.
    out.push_back({found->second, static_cast<Py_ssize_t>(row[1]), text_length(found->second), row[2] != 0});
  }
  return out;
}

// The list is preallocated to last - first slots and filled with PyList_SET_ITEM, which takes over
// each token's reference. With offset 40, a token at idx 42 of length 5 becomes start 2, end 7,
// and its id counts from first.
py::object token_dicts(const std::vector<TokenInfo>& tokens, size_t first, size_t last, Py_ssize_t offset) {
  py::object out = checked(PyList_New(static_cast<Py_ssize_t>(last - first)));
  for (size_t k = first; k < last; ++k) {
    const TokenInfo& t = tokens[k];
    py::object token = make_token(t.text, new_int(t.idx - offset), new_int(t.idx + t.len - offset),
                                  new_int(static_cast<Py_ssize_t>(k - first)), t.ws);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k - first), token.release().ptr());
  }
  return out;
}

// Works in two passes. The first sums the length and finds the widest code point, so PyUnicode_New
// makes a str of the right kind at once; the second copies the characters in. Whitespace is always
// one ' ', and only when another token follows: "New"(ws) and "York"(ws) give "New York", 8
// characters.
py::object span_text(const std::vector<TokenInfo>& tokens, size_t first, size_t last) {
  Py_ssize_t size = 0;
  Py_UCS4 maxchar = 0;
  for (size_t k = first; k < last; ++k) {
    PyObject* text = tokens[k].text.ptr();
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "token text is not a str");
    size += PyUnicode_GET_LENGTH(text) + (tokens[k].ws && k + 1 < last ? 1 : 0);
    maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(text));
  }
  // maxchar is raised to at least ' ' so that a written space fits the chosen kind; an empty range
  // gives an empty str.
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

namespace {

// Makes one dict per character of each token, with ids running across the whole document; "ab" at
// idx 3 gives "a" 3-4 and "b" 4-5. Only a token's last character carries its ws, and whitespace
// between tokens gets no dict of its own.
py::object char_token_dicts(const std::vector<TokenInfo>& tokens) {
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

}  // namespace

// Span alignment ------------------------------------------------------------------

Boundaries Boundaries::of_dicts(py::handle tokens) {
  // tokens_ stays null here, so every lookup goes through the dicts by host equality and hashing;
  // a later token with the same start or end overwrites the earlier one, which is how the later
  // one wins.
  Boundaries b;
  b.starts_ = new_dict();
  b.ends_ = new_dict();
  Iter it(tokens);
  while (py::object token = it.next()) {
    py::object start = getitem(token, kStart);
    py::object id = getitem(token, kId);
    py::object end = getitem(token, kEnd);
    b.add(start, end, id);
  }
  return b;
}

// in_order_ holds only while both starts and ends never decrease, which the binary search in find
// needs; a single token out of order sends every lookup through the dicts.
Boundaries::Boundaries(const std::vector<TokenInfo>& tokens) : tokens_(&tokens), in_order_(true) {
  for (size_t k = 1; k < tokens.size() && in_order_; ++k) {
    in_order_ = tokens[k - 1].idx <= tokens[k].idx && end_of(k - 1) <= end_of(k);
  }
}

void Boundaries::add(py::handle start, py::handle end, py::handle id) {
  if (PyDict_SetItem(starts_.ptr(), start.ptr(), id.ptr()) < 0) throw_python_error();
  if (PyDict_SetItem(ends_.ptr(), end.ptr(), id.ptr()) < 0) throw_python_error();
}

// The binary search runs only over in-order Doc tokens and for an exact int offset; a bool, a
// float such as 3.0 or an int subclass goes through the dicts, where 3.0 still finds key 3.
py::object Boundaries::find(py::handle offset, bool end) {
  if (tokens_ && in_order_ && PyLong_CheckExact(offset.ptr())) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    // An int beyond long long can be no token's offset.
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
    // With ends 3, 5, 5, 9 and value 5 the loop stops at lo 3, so the id is 2, the later of the
    // two tokens ending at 5.
    if (lo > 0 && key(lo - 1, end) == value) return new_int(static_cast<Py_ssize_t>(lo - 1));
    return {};
  }
  // The dicts are built on the first lookup that misses the fast path and then kept; tokens are
  // added in order, so a shared offset keeps the later id, as the search does.
  if (!starts_) {
    starts_ = new_dict();
    ends_ = new_dict();
    for (size_t k = 0; k < tokens_->size(); ++k)
      add(new_int((*tokens_)[k].idx), new_int(end_of(k)), new_int(static_cast<Py_ssize_t>(k)));
  }
  // A miss without an error returns a null object, which callers test for.
  PyObject* id = PyDict_GetItemWithError(end ? ends_.ptr() : starts_.ptr(), offset.ptr());
  if (!id && PyErr_Occurred()) throw_python_error();
  return borrow(id);
}

namespace {

// The message carries both the offset that failed and the whole span, each rendered through
// format.
[[noreturn]] void raise_mismatch(py::handle offset, py::handle span) {
  raise(PyExc_ValueError,
        "Mismatched tokenization. Can't resolve span to token index " + format(offset) +
            ". This can happen if your data contains pre-set spans. Make sure that the spans match spaCy's "
            "tokenization or add a 'tokens' property to your task.\n\n" +
            format(span));
}

// Writes the missing token index of one span boundary. False when the offset
// matches no token and the span is to be skipped.
bool align_boundary(const Globals& g, py::handle span, bool end, Boundaries& boundaries, bool skip) {
  const Name& index_key = end ? kTokenEnd : kTokenStart;
  // A span that already has this index keeps it as it is; its offset is not looked up.
  if (contains(span, index_key)) return true;
  py::object offset = getitem(span, end ? kEnd : kStart);
  py::object id = end ? boundaries.end_id(offset) : boundaries.start_id(offset);
  if (!id) {
    // Without skip, the ValueError propagates out of sync_spans and stops the whole list.
    if (!skip) raise_mismatch(offset, span);
    g.log(kSkipMismatch, span);
    return false;
  }
  setitem(span, index_key, id);
  return true;
}

// Whether the span starts after it ends: no tokens can hold it, whatever
// token indices it carries. Offsets that can't be ordered are left to the
// alignment, which finds no token for them.
bool reversed(py::handle span) {
  if (!contains(span, kStart) || !contains(span, kEnd)) return false;
  py::object start = getitem(span, kStart), end = getitem(span, kEnd);
  // A TypeError from the comparison, such as between None and an int, is cleared and treated as
  // not reversed; any other error propagates.
  const int r = PyObject_RichCompareBool(start.ptr(), end.ptr(), Py_GT);
  if (r < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

}  // namespace

// Spans are checked in list order: reversed first, then the start, then the end. The span dicts
// are changed in place while the result list is new, so a span dropped at its end still keeps the
// token_start written into it.
py::object sync_spans(const Globals& g, py::handle spans, Boundaries& b, bool skip) {
  py::object result = new_list();
  Iter it(spans);
  while (py::object span = it.next()) {
    if (reversed(span)) {
      if (!skip) raise_mismatch(getitem(span, kEnd), span);
      g.log(kSkipMismatch, span);
      continue;
    }
    if (!align_boundary(g, span, false, b, skip)) continue;
    if (!align_boundary(g, span, true, b, skip)) continue;
    append(result, span);
  }
  return result;
}

namespace {

// Tokens are read from the doc when the task has none, when overwrite is set, or for character
// tokens, which always replace the task's own. Only word tokens just read align through the fast
// Boundaries over the vector, which lives until this function returns; character tokens and a
// task's own tokens align through their dicts.
py::object add_tokens_to_task(const Globals& g, TokenReader& reader, py::handle eg, py::handle doc, bool skip,
                              bool overwrite, bool use_chars) {
  std::vector<TokenInfo> tokens;
  bool from_doc = false;
  if (!contains(eg, kTokens) || overwrite || use_chars) {
    tokens = reader.read(doc);
    from_doc = !use_chars;
    setitem(eg, kTokens, use_chars ? char_token_dicts(tokens) : token_dicts(tokens, 0, tokens.size(), 0));
  }
  // Only the "spans" key is aligned here; a task without it gets tokens only.
  if (contains(eg, kSpans)) {
    Boundaries b = from_doc ? Boundaries(tokens) : Boundaries::of_dicts(getitem(eg, kTokens));
    setitem(eg, kSpans, sync_spans(g, getitem(eg, kSpans), b, skip));
  }
  return borrow(eg);
}

// Reads analyze_pipes()["summary"], one entry per component, and stops at the first entry whose
// "retokenizes" value is truthy.
bool retokenizes(py::handle nlp) {
  py::object analysis = call_method(nlp, kAnalyzePipes);
  py::object summary = getitem(analysis, kSummary);
  Iter it(call_method(summary, kValues));
  while (py::object component = it.next()) {
    if (truthy(getitem(component, kRetokenizes))) return true;
  }
  return false;
}

// Public functions ------------------------------------------------------------------

py::object get_token(Args& a) {
  // end is idx plus len(text) with the host's addition; i is written unchanged as the id.
  py::handle token = a[0], i = a[1];
  py::object text = get_attr(token, kText);
  py::object idx = get_attr(token, kIdx);
  py::object end = checked(PyNumber_Add(idx.ptr(), new_int(length(text)).ptr()));
  return make_token(text, idx, end, i, truthy(get_attr(token, kWhitespaceStr)));
}

py::object get_char_tokens(Args& a) {
  TokenReader reader;
  return char_token_dicts(reader.read(a[0]));
}

// A non-empty list of token dicts builds the Doc directly from their texts, with ws defaulting to
// True when a token lacks it. Any other value (missing, an empty list, a tuple) falls back to
// nlp.make_doc on the task's text, so no pipeline component runs.
py::object make_raw_doc(Args& a) {
  py::handle nlp = a[0], eg = a[1];
  py::object tokens = getitem_default(eg, kTokens, new_list());
  if (PyList_Check(tokens.ptr()) && PyList_GET_SIZE(tokens.ptr()) > 0) {
    py::object words = new_list();
    py::object spaces = new_list();
    Iter it(tokens);
    while (py::object token = it.next()) {
      append(words, getitem(token, kText));
      append(spaces, getitem_default(token, kWs, Py_True));
    }
    // The Doc type comes from the module's globals and shares the pipeline's vocab.
    return call(a.global(kDoc), {get_attr(nlp, kVocab)}, kDocKw, {words, spaces});
  }
  return call_method(nlp, kMakeDoc, {getitem(eg, kText)});
}

py::object check_retokenizes(Args& a) { return new_bool(retokenizes(a[0])); }

// The arguments are spans, tokens and skip; the span dicts are aligned in place and a new list of
// the kept ones is returned.
py::object sync_spans_to_tokens(Args& a) {
  Boundaries b = Boundaries::of_dicts(a[1]);
  return sync_spans(a.globals(), a[0], b, truthy(a[2]));
}

// The reader is made per call, so its text cache lasts for this one task only.
py::object add_tokens_one(Args& a) {
  TokenReader reader;
  return add_tokens_to_task(a.globals(), reader, a[0], a[1], truthy(a[2]), truthy(a[3]), truthy(a[4]));
}

struct AddTokensArgs {
  py::object nlp, stream, skip, overwrite, use_chars, batch_size;
  auto objects() { return std::tie(nlp, stream, skip, overwrite, use_chars, batch_size); }
};

// The pipeline is checked once. If a component retokenizes, nlp.pipe runs with nothing disabled so
// that the tokens match its final tokenization; otherwise every name in pipe_names is disabled and
// only the tokenizer runs. The stream goes in through text_pairs with the "text" key and
// as_tuples, and each result unpacks into a Doc and its task.
Gen add_tokens_gen(Globals g, AddTokensArgs args) {
  const bool retok = retokenizes(args.nlp);
  g.log(std::string("PREPROCESS: Tokenizing examples (") +
        (retok ? "running whole pipeline because components retokenize" : "running tokenizer only") + ")");
  const bool skip = truthy(args.skip), overwrite = truthy(args.overwrite), use_chars = truthy(args.use_chars);
  TokenReader reader;
  FrameRef pair, doc, eg;
  Iter it(call_method(args.nlp, kPipe, {text_pairs(args.stream, kText)}, kPipeKw,
                      {Py_True, args.batch_size, retok ? new_list() : get_attr(args.nlp, kPipeNames)}));
  while (it.next(pair)) {
    unpack_to(pair, doc, eg);
    // The task itself is changed in place and yielded, not a copy; the one reader caches token
    // texts across the whole stream.
    add_tokens_to_task(g, reader, eg, doc, skip, overwrite, use_chars);
    co_yield eg;
  }
}

// The positional arguments come in the order nlp, stream, skip, overwrite, use_chars, batch_size.
py::object add_tokens(Args& a) {
  AddTokensArgs args{a.object(0), a.object(1), a.object(2), a.object(3), a.object(4), a.object(5)};
  return make_generator(add_tokens_gen(a.globals(), std::move(args)), "add_tokens");
}

}  // namespace

// Each Def pairs an exposed name and its docstring with the function that the module table
// registers under that name.
const Def kGetTokenDef{
    "get_token",
    "get_token(token: Token, i: int) -> Dict[str, Any]\n\n"
    "Create a token dict for a spaCy token.\n\n"
    "token (Token): The spaCy token.\n"
    "i (int): The token's index in the task, written as \"id\".\n"
    "RETURNS (Dict[str, Any]): The token dict with \"text\", \"start\", \"end\", \"id\" and \"ws\".",
    get_token};

const Def kGetCharTokensDef{
    "get_char_tokens",
    "get_char_tokens(doc: Doc) -> List[Dict[str, Any]]\n\n"
    "Create one token dict per character of the document's tokens.\n\n"
    "doc (Doc): The spaCy document, or any iterable of spaCy tokens.\n"
    "RETURNS (List[Dict[str, Any]]): The character tokens, in text order.",
    get_char_tokens};

const Def kMakeRawDocDef{
    "make_raw_doc",
    "make_raw_doc(nlp: Language, eg: TaskType) -> Doc\n\n"
    "Create a Doc from the task's tokens, or from its text with the tokenizer.\n\n"
    "nlp (Language): The spaCy pipeline.\n"
    "eg (TaskType): The task, with \"tokens\" or \"text\".\n"
    "RETURNS (Doc): The document, on the pipeline's vocab.",
    make_raw_doc};

const Def kCheckRetokenizesDef{
    "check_retokenizes",
    "check_retokenizes(nlp: Language) -> bool\n\n"
    "Check whether a component of the pipeline changes the tokenization.\n\n"
    "nlp (Language): The spaCy pipeline.\n"
    "RETURNS (bool): Whether one of its components retokenizes.",
    check_retokenizes};

const Def kSyncSpansToTokensDef{
    "sync_spans_to_tokens",
    "sync_spans_to_tokens(spans: List[Dict[str, Any]], tokens: List[Dict[str, Any]], "
    "skip: bool = False) -> List[Dict[str, Any]]\n\n"
    "Add \"token_start\" and \"token_end\" to spans from the tokens' character offsets.\n\n"
    "spans (List[Dict[str, Any]]): The span dicts, changed in place.\n"
    "tokens (List[Dict[str, Any]]): The token dicts.\n"
    "skip (bool): Leave out (and log) a span that matches no token boundary instead of raising "
    "ValueError.\n"
    "RETURNS (List[Dict[str, Any]]): The aligned spans.",
    sync_spans_to_tokens};

const Def k_AddTokensDef{
    "_add_tokens",
    "_add_tokens(eg: TaskType, doc: Doc, skip: bool, overwrite: bool = False, "
    "use_chars: bool = False) -> TaskType\n\n"
    "Add \"tokens\" to a task from a Doc of its text and align its spans to them.\n\n"
    "eg (TaskType): The task, changed in place.\n"
    "doc (Doc): The document of the task's text.\n"
    "skip (bool): Skip spans that don't match the tokens instead of raising ValueError.\n"
    "overwrite (bool): Replace tokens the task already has.\n"
    "use_chars (bool): Make one token per character.\n"
    "RETURNS (TaskType): The task.",
    add_tokens_one};

const Def kAddTokensDef{
    "add_tokens",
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
    add_tokens};

}  // namespace tessary::preprocess
