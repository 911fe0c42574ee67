// Sentence splitting: one task per sentence of a text, with its tokens and the
// spans that lie inside it re-based to the sentence.
#include "tessary/components/preprocess/preprocess.hpp"

#include <algorithm>
#include <optional>

namespace tessary::preprocess {
namespace {

const Name kMsg("msg");
const Name kWarn("warn");
const Name kGetConfig("get_config");
const Name kSplitSentsThreshold("split_sents_threshold");
const Name kSentStart("SENT_START");
const Name kHasAnnotation("has_annotation");
const Name kSents("sents");
const Name kStartChar("start_char");
const Name kEndChar("end_char");
const KwNames kOverwriteKw{"overwrite"};
const KwNames kPipeKw{"as_tuples", "batch_size"};

constexpr const char* kNoSentsWarning =
    "The model you're using isn't setting sentence boundaries (e.g. via the parser or sentencizer). "
    "This means that incoming examples won't be split into sentences.";

// offset - base with the host's arithmetic; a null token index stays null.
py::object rebase(py::handle value, py::handle base) {
  if (value.is_none()) return borrow(value);
  return checked(PyNumber_Subtract(value.ptr(), base.ptr()));
}

// One sentence task's share of the document: a character range of the text,
// the pipeline's tokens [first, last) and, for a task with tokens of its own,
// the indices of those tokens that belong to it.
struct Part {
  Py_ssize_t start, end;
  size_t first, last;
  std::vector<size_t> own;
};

// A token of the task's own: its character offsets and its place in the
// splitter's list of the task's token dicts.
struct OwnToken {
  Py_ssize_t start, end;
  Py_ssize_t dict;
};

// One task per sentence of a document. The task's own aligned copy is the
// template; the sentence tasks are built from it without copying the values
// they replace (the whole document's tokens above all).
//
// A task that comes with tokens of its own keeps them: its spans were made
// against those tokens, and a span inside one of the pipeline's tokens (a
// character of a word, where a task is tokenized by character) has no
// pipeline token to point to. Each sentence task then gets the task's own
// tokens of the sentence, and a sentence boundary that falls inside one of
// them is no boundary: the two sentences make one task, so no token is cut.
class SentenceSplitter {
 public:
  SentenceSplitter(const Globals& g, TokenReader& reader, py::handle doc, py::handle eg, py::handle text_key)
      : g_(g), doc_(doc), text_key_(text_key), tokens_(reader.read(doc)), doc_boundaries_(tokens_) {
    copy_ = deep_copy(eg);
    own_tokens_ = contains(copy_, kTokens);
    // The spans, under the older key "entities" when the task has no "spans".
    if (contains(copy_, kSpans))
      span_key_ = &kSpans;
    else if (contains(copy_, kEntities))
      span_key_ = &kEntities;
    // Align the copy's spans, as _add_tokens with skip does. The document's
    // tokens are written into the copy only if the copy is yielded whole.
    if (span_key_) {
      py::object spans = getitem(copy_, *span_key_);
      if (own_tokens_) {
        Boundaries b = Boundaries::of_dicts(getitem(copy_, kTokens));
        setitem(copy_, *span_key_, sync_spans(g_, spans, b, true));
      } else {
        setitem(copy_, *span_key_, sync_spans(g_, spans, doc_boundaries_, true));
      }
    }
  }

  SentenceSplitter(const SentenceSplitter&) = delete;
  SentenceSplitter& operator=(const SentenceSplitter&) = delete;

  size_t token_count() const { return tokens_.size(); }

  // The aligned copy of the whole task, with tokens.
  py::object whole() {
    if (!own_tokens_) setitem(copy_, kTokens, token_dicts(tokens_, 0, tokens_.size(), 0));
    return borrow(copy_);
  }

  // The parts of the sentences' tasks, in text order.
  std::vector<Part> parts(std::vector<Part> sents) {
    if (!own_tokens_ || sents.empty()) return sents;
    read_own_tokens();
    std::vector<Part> parts;
    for (Part& sent : sents) {
      if (parts.empty() || !inside_own_token(sent.start)) {
        parts.push_back(std::move(sent));
      } else {
        parts.back().end = sent.end;
        parts.back().last = sent.last;
      }
    }
    // Each own token goes to the part its first character is in (one before
    // the first sentence to the first part), which grows to hold it.
    for (size_t k = 0; k < own_.size(); ++k) {
      const OwnToken& t = own_[k];
      auto next = std::upper_bound(parts.begin(), parts.end(), t.start,
                                   [](Py_ssize_t offset, const Part& p) { return offset < p.start; });
      Part& part = next == parts.begin() ? parts.front() : *(next - 1);
      part.own.push_back(k);
      part.start = std::min(part.start, t.start);
      part.end = std::max(part.end, t.end);
    }
    return parts;
  }

  py::object sentence_task(const Part& part, py::handle set_hashes) {
    py::object start_char = new_int(part.start), end_char = new_int(part.end);
    py::object text, tokens;
    std::optional<Boundaries> own_boundaries;
    if (own_tokens_) {
      text = text_between(part.start, part.end);
      tokens = own_token_dicts(part);
      own_boundaries.emplace(Boundaries::of_dicts(tokens));
    } else {
      text = span_text(tokens_, part.first, part.last);
      tokens = token_dicts(tokens_, part.first, part.last, part.start);
    }
    py::object spans = new_list();
    if (span_key_) {
      Iter it(getitem(copy_, *span_key_));
      while (py::object span = it.next()) {
        py::object start = getitem(span, kStart), end = getitem(span, kEnd);
        if (!compare(start, start_char, Py_GE) || !compare(end, end_char, Py_LE)) continue;
        py::object rebased = own_boundaries ? rebase_to_own(span, start, end, start_char, *own_boundaries)
                                            : rebase_to_doc(span, start, end, start_char, part.first);
        if (rebased) append(spans, rebased);
      }
    }
    py::object task = new_task();
    setitem(task, text_key_, text);
    setitem(task, kTokens, tokens);
    setitem(task, kSpans, spans);
    if (contains(copy_, kEntities)) setitem(task, kEntities, spans);
    return call(set_hashes, {task}, kOverwriteKw, {Py_True});
  }

 private:
  void read_own_tokens() {
    own_dicts_ = new_list();
    Iter it(getitem(copy_, kTokens));
    while (py::object token = it.next()) {
      const Py_ssize_t start = as_index(getitem(token, kStart));
      const Py_ssize_t end = as_index(getitem(token, kEnd));
      own_.push_back({start, end, PyList_GET_SIZE(own_dicts_.ptr())});
      append(own_dicts_, token);
    }
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> by_start;
    for (const OwnToken& t : own_) by_start.emplace_back(t.start, t.end);
    std::sort(by_start.begin(), by_start.end());
    Py_ssize_t reach = PY_SSIZE_T_MIN;
    for (const auto& [start, end] : by_start) {
      reach = std::max(reach, end);
      starts_.push_back(start);
      reach_.push_back(reach);
    }
  }

  // Whether an own token starts before `offset` and ends after it.
  bool inside_own_token(Py_ssize_t offset) const {
    const size_t before = std::lower_bound(starts_.begin(), starts_.end(), offset) - starts_.begin();
    return before > 0 && reach_[before - 1] > offset;
  }

  py::object text_between(Py_ssize_t start, Py_ssize_t end) {
    if (!doc_text_) doc_text_ = get_attr(doc_, kText);
    const Py_ssize_t n = length(doc_text_);
    start = std::clamp<Py_ssize_t>(start, 0, n);
    return checked(PySequence_GetSlice(doc_text_.ptr(), start, std::clamp<Py_ssize_t>(end, start, n)));
  }

  // Copies of the part's own tokens, ids from 0 and offsets in the sentence.
  py::object own_token_dicts(const Part& part) {
    py::object out = new_list();
    for (size_t k = 0; k < part.own.size(); ++k) {
      const OwnToken& t = own_[part.own[k]];
      py::object token = deep_copy(PyList_GET_ITEM(own_dicts_.ptr(), t.dict));
      setitem(token, kStart, new_int(t.start - part.start));
      setitem(token, kEnd, new_int(t.end - part.start));
      setitem(token, kId, new_int(static_cast<Py_ssize_t>(k)));
      append(out, token);
    }
    return out;
  }

  // A deep copy of the template whose replaced values are left out of the
  // copy: the keys keep their places, the values are written afterwards.
  py::object new_task() {
    if (!PyDict_CheckExact(copy_.ptr())) return deep_copy(copy_);
    py::object shallow = dict_copy(copy_);
    for (const Name* key : {&kTokens, &kSpans, &kEntities}) {
      if (contains(shallow, *key)) setitem(shallow, *key, Py_None);
    }
    if (contains(shallow, text_key_)) setitem(shallow, text_key_, Py_None);
    return deep_copy(shallow);
  }

  // A copy of one span with its offsets relative to the sentence.
  static py::object rebased_copy(py::handle span, py::handle start, py::handle end, py::handle start_char,
                                 py::handle token_start, py::handle token_end) {
    py::object out = deep_copy(span);
    setitem(out, kStart, checked(PyNumber_Subtract(start.ptr(), start_char.ptr())));
    setitem(out, kEnd, checked(PyNumber_Subtract(end.ptr(), start_char.ptr())));
    setitem(out, kTokenStart, token_start);
    setitem(out, kTokenEnd, token_end);
    return out;
  }

  // Against the pipeline's tokens, the span's indices count from the
  // sentence's first token.
  py::object rebase_to_doc(py::handle span, py::handle start, py::handle end, py::handle start_char, size_t first) {
    py::object first_obj = new_int(static_cast<Py_ssize_t>(first));
    return rebased_copy(span, start, end, start_char, rebase(getitem(span, kTokenStart), first_obj),
                        rebase(getitem(span, kTokenEnd), first_obj));
  }

  // Against the task's own tokens of the sentence, the indices are found
  // anew from the offsets; a span that matches none of them is skipped.
  py::object rebase_to_own(py::handle span, py::handle start, py::handle end, py::handle start_char,
                           Boundaries& boundaries) {
    py::object token_start = boundaries.start_id(checked(PyNumber_Subtract(start.ptr(), start_char.ptr())));
    py::object token_end =
        token_start ? boundaries.end_id(checked(PyNumber_Subtract(end.ptr(), start_char.ptr()))) : py::object();
    if (!token_start || !token_end) {
      g_.log(kSkipMismatch, span);
      return {};
    }
    return rebased_copy(span, start, end, start_char, token_start, token_end);
  }

  const Globals& g_;
  py::handle doc_;
  py::handle text_key_;
  std::vector<TokenInfo> tokens_;
  Boundaries doc_boundaries_;  // over tokens_
  // A lazy step keeps a splitter across its yields: the host objects it
  // owns are FrameRefs (the texts of tokens_ are strs, which refer to
  // nothing).
  FrameRef copy_;
  FrameRef doc_text_;
  FrameRef own_dicts_;  // the task's own token dicts
  const Name* span_key_ = nullptr;
  bool own_tokens_ = false;
  std::vector<OwnToken> own_;
  std::vector<Py_ssize_t> starts_;  // own token starts, sorted
  std::vector<Py_ssize_t> reach_;   // the furthest end of the own tokens up to each of starts_
};

// The sentences of a document as parts, each with its own range and tokens.
std::vector<Part> sentences_of(py::handle doc, size_t n_tokens) {
  std::vector<Part> out;
  Iter sents(get_attr(doc, kSents));
  while (py::object sent = sents.next()) {
    const Py_ssize_t start = as_index(get_attr(sent, kStartChar)), end = as_index(get_attr(sent, kEndChar));
    const Py_ssize_t first = as_index(get_attr(sent, kStart)), last = as_index(get_attr(sent, kEnd));
    if (first < 0 || last < first || static_cast<size_t>(last) > n_tokens)
      raise(PyExc_ValueError, "sentence tokens out of the document's range");
    out.push_back({start, end, static_cast<size_t>(first), static_cast<size_t>(last), {}});
  }
  return out;
}

struct SplitArgs {
  py::object nlp, stream, text_key, batch_size, min_length;
  auto objects() { return std::tie(nlp, stream, text_key, batch_size, min_length); }
};

Gen split_sentences_gen(Globals g, SplitArgs args) {
  bool no_sents_warned = false;
  g.log("PREPROCESS: Splitting sentences", {{"nlp", args.nlp},
                                            {"stream", args.stream},
                                            {"text_key", args.text_key},
                                            {"batch_size", args.batch_size},
                                            {"min_length", args.min_length},
                                            {"no_sents_warned", new_bool(no_sents_warned)}});

  FrameRef min_length(args.min_length);
  if (!truthy(min_length)) min_length = getitem_default(call(g.get(kGetConfig), {}), kSplitSentsThreshold, Py_False);
  const bool check_length = truthy(min_length);
  FrameRef set_hashes(g.get(kSetHashes)), pair, doc, eg;

  TokenReader reader;
  Iter it(call_method(args.nlp, kPipe, {text_pairs(args.stream, args.text_key)}, kPipeKw, {Py_True, args.batch_size}));
  while (it.next(pair)) {
    unpack_to(pair, doc, eg);
    SentenceSplitter splitter(g, reader, doc, eg, args.text_key);
    if (check_length && compare(new_int(length(get_attr(doc, kText))), min_length, Py_LT)) {
      co_yield splitter.whole();
      continue;
    }
    if (!truthy(call_method(doc, kHasAnnotation, {kSentStart}))) {
      if (!no_sents_warned) {
        call_method(g.get(kMsg), kWarn, {to_str(kNoSentsWarning)});
        no_sents_warned = true;
      }
      co_yield splitter.whole();
      continue;
    }
    std::vector<Part> parts = splitter.parts(sentences_of(doc, splitter.token_count()));
    // A document without sentences (an empty text) still gives its task.
    if (parts.empty()) co_yield splitter.whole();
    for (const Part& part : parts) co_yield splitter.sentence_task(part, set_hashes);
  }
}

py::object split_sentences(Args& a) {
  SplitArgs args{a.object(0), a.object(1), a.object(2), a.object(3), a.object(4)};
  return make_generator(split_sentences_gen(a.globals(), std::move(args)), "split_sentences");
}

}  // namespace

const Def kSplitSentencesDef{
    "split_sentences",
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
    split_sentences};

}  // namespace tessary::preprocess
