// Sentence splitting: one task per sentence of a text, with its tokens and the
// spans that lie inside it re-based to the sentence.
#include "tessary/components/preprocess/preprocess.hpp"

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

// One task per sentence of a document. The task's own aligned copy is the
// template; the sentence tasks are built from it without copying the values
// they replace (the whole document's tokens above all).
class SentenceSplitter {
 public:
  SentenceSplitter(const Globals& g, TokenReader& reader, py::handle doc, py::handle eg, py::handle text_key)
      : g_(g), text_key_(text_key), tokens_(reader.read(doc)), doc_boundaries_(tokens_) {
    copy_ = deep_copy(eg);
    own_tokens_ = contains(copy_, kTokens);
    // Align the copy's spans, as _add_tokens with skip does. The document's
    // tokens are written into the copy only if the copy is yielded whole.
    if (contains(copy_, kSpans)) {
      if (own_tokens_) {
        Boundaries b = Boundaries::of_dicts(getitem(copy_, kTokens));
        setitem(copy_, kSpans, sync_spans(g_, getitem(copy_, kSpans), b, true));
      } else {
        setitem(copy_, kSpans, sync_spans(g_, getitem(copy_, kSpans), doc_boundaries_, true));
      }
    }
  }

  SentenceSplitter(const SentenceSplitter&) = delete;
  SentenceSplitter& operator=(const SentenceSplitter&) = delete;

  // The aligned copy of the whole task, with tokens.
  py::object whole() {
    if (!own_tokens_) setitem(copy_, kTokens, token_dicts(tokens_, 0, tokens_.size(), 0));
    return copy_;
  }

  py::object sentence_task(py::handle sent, py::handle set_hashes) {
    py::object start_char = get_attr(sent, kStartChar);
    py::object end_char = get_attr(sent, kEndChar);
    py::object first_obj = get_attr(sent, kStart);
    py::object last_obj = get_attr(sent, kEnd);
    const Py_ssize_t S = as_index(start_char), first = as_index(first_obj), last = as_index(last_obj);
    if (first < 0 || last < first || static_cast<size_t>(last) > tokens_.size())
      raise(PyExc_ValueError, "sentence tokens out of the document's range");

    py::object spans = new_list();
    if (contains(copy_, kSpans)) {
      Iter it(getitem(copy_, kSpans));
      while (py::object span = it.next()) {
        py::object start = getitem(span, kStart), end = getitem(span, kEnd);
        if (!compare(start, start_char, Py_GE) || !compare(end, end_char, Py_LE)) continue;
        py::object rebased = rebase_span(span, start, end, start_char, first_obj, first, last);
        if (rebased) append(spans, rebased);
      }
    }
    py::object task = new_task();
    setitem(task, text_key_, span_text(tokens_, static_cast<size_t>(first), static_cast<size_t>(last)));
    setitem(task, kTokens, token_dicts(tokens_, static_cast<size_t>(first), static_cast<size_t>(last), S));
    setitem(task, kSpans, spans);
    if (contains(copy_, kEntities)) setitem(task, kEntities, spans);
    return call(set_hashes, {task}, kOverwriteKw, {Py_True});
  }

 private:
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

  // A copy of one span of the sentence, its offsets relative to the sentence
  // and its token indices pointing into the sentence's tokens. With tokens of
  // the task's own, the indices are found anew from the character offsets, as
  // they counted the task's tokens, not the sentence's; a span that matches no
  // boundary of the sentence's tokens is skipped.
  py::object rebase_span(py::handle span, py::handle start, py::handle end, py::handle start_char,
                         py::handle first_obj, Py_ssize_t first, Py_ssize_t last) {
    py::object token_start, token_end;
    if (own_tokens_) {
      token_start = sentence_index(doc_boundaries_.start_id(start), first, last);
      token_end = token_start ? sentence_index(doc_boundaries_.end_id(end), first, last) : py::object();
      if (!token_start || !token_end) {
        g_.log(kSkipMismatch, span);
        return {};
      }
    } else {
      token_start = rebase(getitem(span, kTokenStart), first_obj);
      token_end = rebase(getitem(span, kTokenEnd), first_obj);
    }
    py::object out = deep_copy(span);
    setitem(out, kStart, checked(PyNumber_Subtract(start.ptr(), start_char.ptr())));
    setitem(out, kEnd, checked(PyNumber_Subtract(end.ptr(), start_char.ptr())));
    setitem(out, kTokenStart, token_start);
    setitem(out, kTokenEnd, token_end);
    return out;
  }

  static py::object sentence_index(py::handle doc_index, Py_ssize_t first, Py_ssize_t last) {
    if (!doc_index) return {};
    Py_ssize_t k = as_index(doc_index);
    if (k < first || k >= last) return {};
    return new_int(k - first);
  }

  const Globals& g_;
  py::handle text_key_;
  std::vector<TokenInfo> tokens_;
  Boundaries doc_boundaries_;  // over tokens_
  py::object copy_;
  bool own_tokens_ = false;
};

struct SplitArgs {
  py::object nlp, stream, text_key, batch_size, min_length;
};

Gen split_sentences_gen(Globals g, SplitArgs args) {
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
  if (!truthy(min_length)) {
    py::object config = call(g.get(kGetConfig), {});
    min_length = getitem_default(config, kSplitSentsThreshold, Py_False);
  }
  const bool check_length = truthy(min_length);
  py::object set_hashes = g.get(kSetHashes);

  py::object docs =
      call_method(args.nlp, kPipe, {text_pairs(args.stream, args.text_key)}, kPipeKw, {Py_True, args.batch_size});
  TokenReader reader;
  Iter it(docs);
  while (py::object pair = it.next()) {
    auto [doc, eg] = unpack<2>(pair);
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
    size_t count = 0;
    Iter sents(get_attr(doc, kSents));
    while (py::object sent = sents.next()) {
      py::object task = splitter.sentence_task(sent, set_hashes);
      co_yield task;
      ++count;
    }
    // A document without sentences (an empty text) still gives its task.
    if (count == 0) co_yield splitter.whole();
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
