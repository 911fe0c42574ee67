// _BatchBeam: the beam analyses of one batch of texts, kept in host lists, and
// the queries the suggestion stream and the training step ask of them.
#include "tessary/models/ner/ner.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tessary::ner {

// ---------------------------------------------------------------------------
// The span cache of a beam object

namespace {
PyTypeObject* g_spacy_span = nullptr;  // spacy.tokens.Span, whose text is a slice of its doc's text
}

// The parses of one document as the beam made them, each span as its record,
// and what get_prob found for them. Valid while the lists hold the very
// objects they held when it was made.
struct DocIndex {
  py::object parses;                        // parses[i]
  std::vector<py::object> lists;            // parses[i][j]
  std::vector<std::vector<SpanRec*>> recs;  // parses[i][j][k]

  bool valid() const {
    PyObject* p = parses.ptr();
    if (static_cast<size_t>(PyList_GET_SIZE(p)) != lists.size()) return false;
    for (size_t j = 0; j < lists.size(); ++j) {
      PyObject* list = PyList_GET_ITEM(p, static_cast<Py_ssize_t>(j));
      if (list != lists[j].ptr() || static_cast<size_t>(PyList_GET_SIZE(list)) != recs[j].size()) return false;
      for (size_t k = 0; k < recs[j].size(); ++k)
        if (PyList_GET_ITEM(list, static_cast<Py_ssize_t>(k)) != recs[j][k]->span.ptr()) return false;
    }
    return true;
  }

  // The products of (1 - prob) over the spans of the first `count` parses, by
  // (text key, label), multiplied in parse and span order, and the
  // probabilities they were made from.
  struct KeyHash {
    size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
      return std::hash<std::uint64_t>()(k.first) * 1000003u ^ std::hash<std::uint64_t>()(k.second);
    }
  };
  Py_ssize_t count = -1;
  py::object scores;
  std::vector<py::object> probs;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, double, KeyHash> not_probs;
};

class BeamCache {
 public:
  // The index of a document's parses, or null when they are not (or no
  // longer) the beam's own lists and spans.
  DocIndex* index(py::handle doc_parses) {
    if (!PyList_CheckExact(doc_parses.ptr())) return nullptr;
    auto it = indexes_.find(doc_parses.ptr());
    if (it == indexes_.end() || !it->second.valid()) return nullptr;
    return &it->second;
  }

  DocIndex& add_index(py::object doc_parses) {
    PyObject* key = doc_parses.ptr();
    DocIndex& index = indexes_[key];
    index.parses = std::move(doc_parses);
    return index;
  }

  SpanRec* find(PyObject* span) {
    auto it = spans_.find(span);
    return it == spans_.end() ? nullptr : &it->second;
  }

  SpanRec& add(py::object span) {
    PyObject* key = span.ptr();
    SpanRec& rec = spans_[key];
    rec.span = std::move(span);
    return rec;
  }

  // doc.text, read once per document.
  const py::object& doc_text(PyObject* doc) {
    py::object& text = doc_texts_[doc];
    if (!text) text = get_attr(doc, "text");
    return text;
  }

  // doc.vocab.strings of the first document (fixed for a doc's lifetime).
  const py::object& strings_of(py::handle doc) {
    if (doc.ptr() != strings_doc_.ptr()) {
      strings_ = get_attr(get_attr(doc, "vocab"), "strings");
      strings_doc_ = py::reinterpret_borrow<py::object>(doc);
      keys_ = new_dict();
    }
    return strings_;
  }

  // strings[value] of that store; a string's key is looked up once.
  py::object key_of(py::handle value) {
    if (!PyUnicode_CheckExact(value.ptr())) return getitem(strings_, value);
    PyObject* hit = PyDict_GetItemWithError(keys_.ptr(), value.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw_python_error();
    py::object key = getitem(strings_, value);
    setitem(keys_, value, key);
    return key;
  }

  py::object weakref;  // to the beam object; its callback drops this cache

 private:
  py::object strings_doc_, strings_, keys_;
  std::unordered_map<PyObject*, SpanRec> spans_;
  std::unordered_map<PyObject*, py::object> doc_texts_;  // the docs are held by the spans
  std::unordered_map<PyObject*, DocIndex> indexes_;      // by the list each holds
};

namespace {

// Caches by beam object. Never destroyed: entries go when their beam goes.
struct CacheTable {
  std::unordered_map<PyObject*, std::unique_ptr<BeamCache>> by_beam;
  std::unordered_map<PyObject*, PyObject*> beam_of_ref;
  py::object callback;
};

CacheTable& cache_table() {
  static auto* table = new CacheTable;
  return *table;
}

PyObject* drop_cache(PyObject*, PyObject* ref) {
  auto& t = cache_table();
  auto it = t.beam_of_ref.find(ref);
  if (it != t.beam_of_ref.end()) {
    auto node = t.by_beam.extract(it->second);
    t.beam_of_ref.erase(it);
    // Released here, while the weak reference is still referenced by the caller.
    node = {};
  }
  Py_RETURN_NONE;
}

PyMethodDef drop_cache_def = {"_drop_beam_cache", drop_cache, METH_O, nullptr};

// A new, empty cache for `beam`; null when the object cannot be weakly referenced.
BeamCache* new_cache(py::handle beam) {
  auto& t = cache_table();
  if (!t.callback) t.callback = checked(PyCFunction_New(&drop_cache_def, nullptr));
  auto old = t.by_beam.find(beam.ptr());
  if (old != t.by_beam.end()) {  // __init__ called again on the same object
    t.beam_of_ref.erase(old->second->weakref.ptr());
    t.by_beam.erase(old);
  }
  PyObject* ref = PyWeakref_NewRef(beam.ptr(), t.callback.ptr());
  if (!ref) {
    PyErr_Clear();
    return nullptr;
  }
  auto cache = std::make_unique<BeamCache>();
  cache->weakref = py::reinterpret_steal<py::object>(ref);
  BeamCache* raw = cache.get();
  t.beam_of_ref[ref] = beam.ptr();
  t.by_beam[beam.ptr()] = std::move(cache);
  return raw;
}

}  // namespace

BeamCache* find_cache(py::handle beam) {
  auto& t = cache_table();
  auto it = t.by_beam.find(beam.ptr());
  return it == t.by_beam.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------
// SpanReader

namespace {
const Name kTextAttr("text"), kStartChar("start_char"), kEndChar("end_char"), kLabelStr("label_"),
    kStartAttr("start"), kEndAttr("end"), kLabelAttr("label");

const py::object& fill(py::object& slot, py::handle span, const Name& name) {
  if (!slot) slot = get_attr(span, name);
  return slot;
}
}  // namespace

SpanRec* SpanReader::find(py::handle span) const { return cache_ ? cache_->find(span.ptr()) : nullptr; }

const py::object& SpanReader::text(SpanRec& rec) const {
  if (!rec.text) {
    if (Py_TYPE(rec.span.ptr()) == g_spacy_span) {
      // spaCy's span text is its doc's text from its first character to its last.
      const Py_ssize_t start = PyLong_AsSsize_t(fill(rec.start_char, rec.span, kStartChar).ptr());
      if (start == -1 && PyErr_Occurred()) throw_python_error();
      const Py_ssize_t end = PyLong_AsSsize_t(fill(rec.end_char, rec.span, kEndChar).ptr());
      if (end == -1 && PyErr_Occurred()) throw_python_error();
      rec.text = checked(PyUnicode_Substring(cache_->doc_text(rec.doc).ptr(), start, end));
    } else {
      rec.text = get_attr(rec.span, kTextAttr);
    }
  }
  return rec.text;
}

py::object SpanReader::text(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? text(*rec) : get_attr(span, kTextAttr);
}
py::object SpanReader::start_char(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? fill(rec->start_char, span, kStartChar) : get_attr(span, kStartChar);
}
py::object SpanReader::end_char(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? fill(rec->end_char, span, kEndChar) : get_attr(span, kEndChar);
}
py::object SpanReader::label_(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? fill(rec->label_, span, kLabelStr) : get_attr(span, kLabelStr);
}
py::object SpanReader::start(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? rec->start : get_attr(span, kStartAttr);
}
py::object SpanReader::end(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? rec->end : get_attr(span, kEndAttr);
}
py::object SpanReader::label(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? rec->label : get_attr(span, kLabelAttr);
}

const py::object& SpanReader::text_key(SpanRec& rec, py::handle strings) const {
  if (!rec.text_key) {
    rec.text_key = getitem(strings, text(rec));
    rec.text_key_is_u = as_u64(rec.text_key, &rec.text_key_u);
  }
  return rec.text_key;
}

namespace {

const Name kDocs("docs"), kParses("parses"), kScores("scores"), kEntScores("ent_scores"), kW("w"), kB("b");
const Name kVocab("vocab"), kStrings("strings"), kMoves("moves"), kGetBeamParses("get_beam_parses");
const Name kGetProbByIndex("get_prob_by_index");

// seq[:stop]; a list that is already short enough is its own answer.
py::object first_items(py::object seq, py::handle stop) {
  if (PyList_CheckExact(seq.ptr()) && PyLong_CheckExact(stop.ptr())) {
    const Py_ssize_t n = PyLong_AsSsize_t(stop.ptr());
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    else if (n >= PyList_GET_SIZE(seq.ptr())) return seq;
  }
  py::object s = checked(PySlice_New(nullptr, stop.ptr(), nullptr));
  return checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}

// for x in seq: f(x), indexing an exact list directly.
template <class F>
void for_each(py::handle seq, F&& f) {
  PyObject* s = seq.ptr();
  if (PyList_CheckExact(s)) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(s); ++k) {
      py::object x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, k));
      f(x);
    }
    return;
  }
  Iter it(seq);
  while (py::object x = it.next()) f(x);
}

py::object builtin(const char* name) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* value = PyDict_GetItemString(builtins, name);
  if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
  return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------------------
// __init__

// The names of the entity component and of the components after it. Their
// annotations must not be on the documents before the beam search: spaCy keeps
// the entity tags already on a token fixed, so every parse would repeat the
// greedy analysis.
py::object components_from_ner(py::handle nlp) {
  static const Name kPipeNames("pipe_names");
  py::object names = get_attr(nlp, kPipeNames);
  py::object ner = py::str("ner");
  py::object out = new_list();
  bool found = false;
  Iter it(names);
  while (py::object name = it.next()) {
    if (!found && compare(name, ner, Py_EQ)) found = true;
    if (found) append(out, name);
  }
  return out;
}

// strings[label] for the labels of one batch, which repeat in every parse.
class LabelKeys {
 public:
  py::object get(py::handle strings, py::handle label) {
    if (!PyUnicode_CheckExact(label.ptr())) return getitem(strings, label);
    if (strings.ptr() != store_.ptr()) {
      store_ = py::reinterpret_borrow<py::object>(strings);
      keys_ = new_dict();
    }
    PyObject* hit = PyDict_GetItemWithError(keys_.ptr(), label.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw_python_error();
    py::object key = getitem(strings, label);
    setitem(keys_, label, key);
    return key;
  }

 private:
  py::object store_, keys_;
};

bool is_minus_one(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return !overflow && v == -1;
  }
  static PyObject* minus_one = PyLong_FromLong(-1);  // kept for the process
  return compare(value, minus_one, Py_EQ);
}

// The spans made for one document, by (start, end, label hash).
struct MadeKey {
  long long start, end;
  std::uint64_t label;
  bool operator==(const MadeKey& o) const { return start == o.start && end == o.end && label == o.label; }
};
struct MadeKeyHash {
  size_t operator()(const MadeKey& k) const {
    return std::hash<long long>()(k.start) * 1000003u ^ std::hash<long long>()(k.end) * 31u ^
           std::hash<std::uint64_t>()(k.label);
  }
};
struct Made {
  py::object span, counter_key;
  SpanRec* rec = nullptr;
  // The entity's summed probability, `0 + p1 + p2 ...` as the host adds: in a
  // double while every p is a float, in host objects otherwise.
  double sum = 0.0;
  py::object sum_obj;
  bool seen = false;
  void add(PyObject* prob) {
    if (!sum_obj && PyFloat_CheckExact(prob)) {
      sum += PyFloat_AS_DOUBLE(prob);
    } else {
      if (!sum_obj) sum_obj = seen ? new_float(sum) : new_int(0);
      sum_obj = checked(PyNumber_Add(sum_obj.ptr(), prob));
    }
    seen = true;
  }
  py::object total() const { return sum_obj ? sum_obj : new_float(sum); }
};

bool made_key(py::handle start, py::handle end, py::handle label, MadeKey* key) {
  if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return false;
  key->start = PyLong_AsLongLong(start.ptr());
  key->end = PyLong_AsLongLong(end.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return as_u64(label, &key->label);
}

py::object batch_beam_init(Args& a) {
  static const Name kPipe("pipe"), kGetPipe("get_pipe"), kBeamParse("beam_parse");
  py::handle self = a[0], nlp = a[1], texts = a[2], w = a[3], b = a[4];

  py::object disable = components_from_ner(nlp);
  py::object docs_iter = length(disable) > 0 ? call_kw(get_attr(nlp, kPipe), {texts}, {{"disable", disable}})
                                             : call(get_attr(nlp, kPipe), {texts});
  py::object docs = to_list(docs_iter);
  py::object ner = call(get_attr(nlp, kGetPipe), {py::str("ner")});
  // spaCy's beam search fails on a batch without documents; such a batch has no beams.
  py::object beams = length(docs) > 0
                         ? call_kw(get_attr(ner, kBeamParse), {docs}, {{"beam_width", w}, {"beam_density", b}})
                         : new_list();

  py::object parses = new_list(), scores = new_list(), ent_scores = new_list();
  BeamCache* cache = new_cache(self);
  py::object counter_type = a.global(kCounter);
  py::object span_type = a.global(kSpan);
  py::object get_beam_parses;
  LabelKeys label_keys;

  // Every span and counter key made below stays alive with the object.
  GcPause no_gc;
  std::vector<std::array<py::object, 3>> kept;
  std::unordered_map<MadeKey, Made, MadeKeyHash> made_spans;  // of the current document
  std::deque<Made> loose_spans;                               // of the current document, without a key
  std::vector<std::pair<Made*, PyObject*>> occurrences;       // (entity, prob) in parse order
  std::vector<Made*> first_seen;
  Iter doc_it(docs), beam_it(beams);
  while (true) {
    py::object doc = doc_it.next();
    if (!doc) break;
    py::object beam = beam_it.next();
    if (!beam) break;
    py::object counter = call(counter_type, {});
    made_spans.clear();
    loose_spans.clear();
    occurrences.clear();
    first_seen.clear();
    bool all_keyed = true;
    py::object doc_parses = new_list(), doc_scores = new_list();
    append(ent_scores, counter);
    append(parses, doc_parses);
    append(scores, doc_scores);
    if (!get_beam_parses) get_beam_parses = get_attr(get_attr(ner, kMoves), kGetBeamParses);
    py::object strings = get_attr(get_attr(doc, kVocab), kStrings);
    std::vector<std::vector<SpanRec*>> doc_recs;

    Iter parse_it(call(get_beam_parses, {beam}));
    while (py::object pair = parse_it.next()) {
      auto [prob, ents] = unpack<2>(pair);
      append(doc_scores, prob);
      kept.clear();
      Iter ent_it(ents);
      while (py::object ent = ent_it.next()) {
        auto triple = unpack<3>(ent);
        if (!is_minus_one(triple[1])) kept.push_back(std::move(triple));
      }
      for (auto& t : kept) t[2] = label_keys.get(strings, t[2]);
      py::object spans = checked(PyList_New(static_cast<Py_ssize_t>(kept.size())));
      append(doc_parses, spans);
      std::vector<SpanRec*> parse_recs;
      for (size_t k = 0; k < kept.size(); ++k) {
        auto& [start, end, label] = kept[k];
        // One Span per distinct entity of the document, in every parse that holds it.
        MadeKey key;
        const bool keyed = made_key(start, end, label, &key);
        Made* made = nullptr;
        if (keyed) {
          auto it = made_spans.find(key);
          if (it != made_spans.end()) made = &it->second;
        }
        if (!made) {
          made = keyed ? &made_spans[key] : &loose_spans.emplace_back();
          all_keyed = all_keyed && keyed;
          first_seen.push_back(made);
          PyObject* argv[4] = {doc.ptr(), start.ptr(), end.ptr(), label.ptr()};
          made->span = checked(PyObject_Vectorcall(span_type.ptr(), argv, 4, nullptr));
          made->counter_key = checked(PyTuple_Pack(3, start.ptr(), end.ptr(), label.ptr()));
          if (cache) {
            SpanRec& rec = cache->add(made->span);
            rec.doc = doc.ptr();
            rec.start = start;
            rec.end = end;
            rec.label = label;
            rec.label_is_u = as_u64(label, &rec.label_u);
            rec.counter_key = made->counter_key;
            made->rec = &rec;
          }
        }
        PyList_SET_ITEM(spans.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(made->span.ptr()));
        occurrences.emplace_back(made, prob.ptr());  // doc_scores holds the prob
        parse_recs.push_back(made->rec);
      }
      doc_recs.push_back(std::move(parse_recs));
    }

    // counter[(start, end, label)] += prob, for every entity of every parse
    if (all_keyed) {
      for (auto& [made, prob] : occurrences) made->add(prob);
      for (Made* made : first_seen)
        if (PyDict_SetItem(counter.ptr(), made->counter_key.ptr(), made->total().ptr()) < 0) throw_python_error();
    } else {
      // Keys that are not plain ints may still equal one another: add as the host does.
      py::object zero = new_int(0);
      for (auto& [made, prob] : occurrences) {
        PyObject* current = PyDict_GetItemWithError(counter.ptr(), made->counter_key.ptr());
        if (!current && PyErr_Occurred()) throw_python_error();
        py::object sum = checked(PyNumber_Add(current ? current : zero.ptr(), prob));
        if (PyDict_SetItem(counter.ptr(), made->counter_key.ptr(), sum.ptr()) < 0) throw_python_error();
      }
    }

    if (cache) {
      DocIndex& index = cache->add_index(doc_parses);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(doc_parses.ptr()); ++j)
        index.lists.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(doc_parses.ptr(), j)));
      index.recs = std::move(doc_recs);
    }
  }

  set_attr(self, kDocs, docs);
  set_attr(self, kParses, parses);
  set_attr(self, kScores, scores);
  set_attr(self, kEntScores, ent_scores);
  set_attr(self, kW, w);
  set_attr(self, kB, b);
  return py::none();
}

py::object batch_beam_len(Args& a) { return new_int(length(get_attr(a[0], kDocs))); }

// ---------------------------------------------------------------------------
// Queries

py::object batch_beam_get_entities(Args& a) {
  py::handle self = a[0], i = a[1];
  py::object doc_parses = checked(PyObject_GetItem(get_attr(self, kParses).ptr(), i.ptr()));
  SpanReader reader(find_cache(self));
  py::object seen_ents = checked(PySet_New(nullptr));
  std::unordered_set<const SpanRec*> seen_cached;
  py::object output = new_list();
  long long rank = 0;
  Iter parse_it(doc_parses);
  while (py::object parse = parse_it.next()) {
    py::object rank_obj;
    Iter span_it(parse);
    while (py::object span = span_it.next()) {
      const SpanRec* rec = reader.find(span);
      if (rec && seen_cached.count(rec)) continue;  // the same span, the same key
      py::object key = checked(PyTuple_Pack(3, reader.text(span).ptr(), reader.start_char(span).ptr(),
                                            reader.label_(span).ptr()));
      if (rec) seen_cached.insert(rec);
      int r = PySet_Contains(seen_ents.ptr(), key.ptr());
      if (r < 0) throw_python_error();
      if (r) continue;
      if (PySet_Add(seen_ents.ptr(), key.ptr()) < 0) throw_python_error();
      if (!rank_obj) rank_obj = new_int(rank);
      append(output, checked(PyTuple_Pack(2, rank_obj.ptr(), span.ptr())));
    }
    ++rank;
  }
  return output;
}

// not_prob *= (1.0 - prob), in doubles while the probabilities are plain
// numbers and with the host's arithmetic otherwise.
class NotProb {
 public:
  void times_one_minus(py::handle prob) {
    PyObject* p = prob.ptr();
    if (!generic_ && (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyBool_Check(p))) {
      double v = PyFloat_AsDouble(p);
      if (v == -1.0 && PyErr_Occurred()) throw_python_error();
      value_ *= 1.0 - v;
      return;
    }
    if (!generic_) generic_ = new_float(value_);
    py::object one = new_float(1.0);
    py::object factor = checked(PyNumber_Subtract(one.ptr(), p));
    generic_ = checked(PyNumber_InPlaceMultiply(generic_.ptr(), factor.ptr()));
  }
  py::object one_minus() const {
    if (!generic_) return new_float(1.0 - value_);
    py::object one = new_float(1.0);
    return checked(PyNumber_Subtract(one.ptr(), generic_.ptr()));
  }

 private:
  double value_ = 1.0;
  py::object generic_;
};

// get_prob for one document from its index: the product of (1 - prob) of the
// spans with the text key and label among the first `w` parses. False when
// the index does not apply (the lists changed, or values that are not plain
// numbers), and the caller then walks the parses itself.
bool indexed_not_prob(BeamCache& cache, const SpanReader& reader, py::handle doc_parses, py::handle doc_scores,
                      py::handle w, py::handle strings, std::uint64_t text_u, std::uint64_t label_u, double* out) {
  DocIndex* index = cache.index(doc_parses);
  if (!index || !PyList_CheckExact(doc_scores.ptr())) return false;
  const Py_ssize_t stop = PyLong_AsSsize_t(w.ptr());
  if (stop == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // zip(scores[:w], parses[:w])
  Py_ssize_t start = 0, stop_scores = stop, stop_parses = stop;
  PySlice_AdjustIndices(PyList_GET_SIZE(doc_scores.ptr()), &start, &stop_scores, 1);
  start = 0;
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(index->lists.size()), &start, &stop_parses, 1);
  const Py_ssize_t count = std::min(stop_scores, stop_parses);

  bool fresh = index->count == count && index->scores.ptr() == doc_scores.ptr();
  for (Py_ssize_t j = 0; fresh && j < count; ++j)
    fresh = PyList_GET_ITEM(doc_scores.ptr(), j) == index->probs[static_cast<size_t>(j)].ptr();
  if (!fresh) {
    index->count = -1;
    index->probs.clear();
    index->not_probs.clear();
    for (Py_ssize_t j = 0; j < count; ++j) {
      PyObject* prob = PyList_GET_ITEM(doc_scores.ptr(), j);
      if (!PyFloat_CheckExact(prob) && !PyLong_CheckExact(prob) && !PyBool_Check(prob)) return false;
      const double p = PyFloat_AsDouble(prob);
      if (p == -1.0 && PyErr_Occurred()) throw_python_error();
      index->probs.push_back(py::reinterpret_borrow<py::object>(prob));
      for (SpanRec* rec : index->recs[static_cast<size_t>(j)]) {
        reader.text_key(*rec, strings);
        if (!rec->text_key_is_u || !rec->label_is_u) return false;
        index->not_probs.try_emplace({rec->text_key_u, rec->label_u}, 1.0).first->second *= 1.0 - p;
      }
    }
    index->count = count;
    index->scores = py::reinterpret_borrow<py::object>(doc_scores);
  }
  auto it = index->not_probs.find({text_u, label_u});
  *out = it == index->not_probs.end() ? 1.0 : it->second;
  return true;
}

py::object batch_beam_get_prob(Args& a) {
  py::handle self = a[0], text = a[1], label = a[2], i = a[3];
  py::object w = truthy(a[4]) ? py::reinterpret_borrow<py::object>(a[4]) : get_attr(self, kW);
  py::object docs = get_attr(self, kDocs);
  py::object all_parses = get_attr(self, kParses), all_scores = get_attr(self, kScores);
  std::vector<py::object> indices;
  if (!i.is_none()) {
    indices.push_back(py::reinterpret_borrow<py::object>(i));
  } else {
    const Py_ssize_t n = length(docs);
    for (Py_ssize_t d = 0; d < n; ++d) indices.push_back(new_int(d));
  }
  const bool by_text = !text.is_none(), by_label = !label.is_none();
  BeamCache* cache = find_cache(self);
  py::object strings, text_key, label_key;
  if (by_text || by_label) {
    py::object first = item(docs, 0);
    strings = cache ? cache->strings_of(first) : get_attr(get_attr(first, kVocab), kStrings);
  }
  if (by_text) text_key = cache ? cache->key_of(text) : getitem(strings, text);
  if (by_label) label_key = cache ? cache->key_of(label) : getitem(strings, label);
  std::uint64_t text_u = 0, label_u = 0;
  const bool text_is_u = by_text && as_u64(text_key, &text_u);
  const bool label_is_u = by_label && as_u64(label_key, &label_u);

  SpanReader reader(cache);
  if (cache && !i.is_none() && text_is_u && label_is_u && PyLong_CheckExact(w.ptr())) {
    double np;
    if (indexed_not_prob(*cache, reader, checked(PyObject_GetItem(all_parses.ptr(), i.ptr())),
                         checked(PyObject_GetItem(all_scores.ptr(), i.ptr())), w, strings, text_u, label_u, &np))
      return new_float(1.0 - np);
  }
  NotProb not_prob;
  for (auto& d : indices) {
    // zip(scores[d][:w], parses[d][:w])
    py::object probs = first_items(checked(PyObject_GetItem(all_scores.ptr(), d.ptr())), w);
    py::object doc_parses = first_items(checked(PyObject_GetItem(all_parses.ptr(), d.ptr())), w);
    Iter prob_it(probs), parse_it(doc_parses);
    while (true) {
      py::object prob = prob_it.next();
      if (!prob) break;
      py::object parse = parse_it.next();
      if (!parse) break;
      for_each(parse, [&](py::handle span) {
        SpanRec* rec = reader.find(span);
        bool match;
        if (rec) {
          // A span the beam made: compare the cached hashes.
          match = !by_label || (rec->label_is_u && label_is_u ? rec->label_u == label_u
                                                               : compare(rec->label, label_key, Py_EQ));
          if (match && by_text) {
            const py::object& key = reader.text_key(*rec, strings);
            match = rec->text_key_is_u && text_is_u ? rec->text_key_u == text_u : compare(key, text_key, Py_EQ);
          }
        } else {
          match = (!by_text || compare(getitem(strings, get_attr(span, kTextAttr)), text_key, Py_EQ)) &&
                  (!by_label || compare(get_attr(span, kLabelAttr), label_key, Py_EQ));
        }
        if (match) not_prob.times_one_minus(prob);
      });
    }
  }
  return not_prob.one_minus();
}

py::object batch_beam_get_prob_by_index(Args& a) {
  py::handle self = a[0], i = a[1], j = a[2], k = a[3];
  py::object doc_parses = checked(PyObject_GetItem(get_attr(self, kParses).ptr(), i.ptr()));
  py::object parse = checked(PyObject_GetItem(doc_parses.ptr(), j.ptr()));
  py::object span = checked(PyObject_GetItem(parse.ptr(), k.ptr()));
  SpanReader reader(find_cache(self));
  py::object key = checked(PyTuple_Pack(3, reader.start(span).ptr(), reader.end(span).ptr(), reader.label(span).ptr()));
  py::object counter = checked(PyObject_GetItem(get_attr(self, kEntScores).ptr(), i.ptr()));
  py::object ent_score = checked(PyObject_GetItem(counter.ptr(), key.ptr()));
  py::object doc_scores = checked(PyObject_GetItem(get_attr(self, kScores).ptr(), i.ptr()));
  py::object total = call(builtin("sum"), {doc_scores});
  return checked(PyNumber_TrueDivide(ent_score.ptr(), total.ptr()));
}

PyObject* g_get_prob_by_index = nullptr;  // the class's own method

py::object batch_beam_format_parse(Args& a) {
  py::handle self = a[0], i = a[1], j = a[2];
  py::object doc_parses = checked(PyObject_GetItem(get_attr(self, kParses).ptr(), i.ptr()));
  py::object parse = checked(PyObject_GetItem(doc_parses.ptr(), j.ptr()));
  SpanReader reader(find_cache(self));
  py::object output = new_list();
  py::object get_prob_by_index;
  // With the class's own get_prob_by_index, its answer is worked out here:
  // the document's entity counts and probability total are read once.
  bool own_method = false;
  py::object counter, total;
  static const KwNames kIndexArgs({"i", "j", "k"});
  long long k = 0;
  Iter span_it(parse);
  while (py::object span = span_it.next()) {
    py::object d = new_dict();
    setitem(d, kStart, reader.start_char(span));
    setitem(d, kEnd, reader.end_char(span));
    setitem(d, kText, reader.text(span));
    setitem(d, kRank, j);
    setitem(d, kLabel, reader.label_(span));
    if (!get_prob_by_index) {
      get_prob_by_index = get_attr(self, kGetProbByIndex);
      own_method = PyMethod_Check(get_prob_by_index.ptr()) &&
                   PyMethod_GET_FUNCTION(get_prob_by_index.ptr()) == g_get_prob_by_index &&
                   PyMethod_GET_SELF(get_prob_by_index.ptr()) == self.ptr();
      if (own_method) {
        counter = checked(PyObject_GetItem(get_attr(self, kEntScores).ptr(), i.ptr()));
        py::object doc_scores = checked(PyObject_GetItem(get_attr(self, kScores).ptr(), i.ptr()));
        total = call(builtin("sum"), {doc_scores});
      }
    }
    py::object score;
    if (own_method) {
      SpanRec* rec = reader.find(span);
      py::object key = rec ? rec->counter_key
                           : checked(PyTuple_Pack(3, reader.start(span).ptr(), reader.end(span).ptr(),
                                                  reader.label(span).ptr()));
      py::object ent_score = checked(PyObject_GetItem(counter.ptr(), key.ptr()));
      score = checked(PyNumber_TrueDivide(ent_score.ptr(), total.ptr()));
    } else {
      py::object k_obj = new_int(k);
      score = call(get_prob_by_index, {}, kIndexArgs, {i, j, k_obj});
    }
    setitem(d, kScore, score);
    append(output, d);
    ++k;
  }
  return output;
}

}  // namespace

void add_batch_beam(py::module_& m) {
  g_spacy_span = reinterpret_cast<PyTypeObject*>(m.attr("Span").ptr());  // held by spacy.tokens
  py::object density = m.attr("NER_DEFAULT_BEAM_DENSITY");
  Methods(m, "_BatchBeam")
      .doc("Manage a set of analyses for a batch of texts.")
      .method({"__init__",
               "_BatchBeam.__init__(self, nlp: Language, texts: Iterable[str], w: int = 4, "
               "b: int = NER_DEFAULT_BEAM_DENSITY) -> None",
               {"self", "nlp", "texts", {"w", new_int(4)}, {"b", density}},
               batch_beam_init})
      .method({"__len__", "_BatchBeam.__len__(self) -> int", {"self"}, batch_beam_len})
      .method({"predict_best",
               "_BatchBeam.predict_best(self, gold_ents: Iterable[Dict[str, Any]] = tuple(), max_wrong: int = 0, "
               "min_right: int = 1, no_missing: Optional[bool] = None)",
               {"self", {"gold_ents", py::tuple()}, {"max_wrong", new_int(0)}, {"min_right", new_int(1)},
                {"no_missing", py::none()}},
               batch_beam_predict_best})
      .method({"evaluate_parses",
               "_BatchBeam.evaluate_parses(self, i: int, gold_tuples: List[Tuple[int, int, str]], "
               "incorrect_tuples: List[Tuple[int, int, str]]) "
               "-> List[Tuple[Dict[str, Union[float, int]], List[Dict[str, Any]]]]",
               {"self", "i", "gold_tuples", "incorrect_tuples"},
               batch_beam_evaluate_parses})
      .method({"get_entities", "_BatchBeam.get_entities(self, i: int) -> List[Tuple[int, Span]]", {"self", "i"},
               batch_beam_get_entities})
      .method({"get_prob",
               "_BatchBeam.get_prob(self, text: Optional[str] = None, label: Optional[str] = None, "
               "i: Optional[int] = None, w: Optional[int] = None) -> float",
               {"self", {"text", py::none()}, {"label", py::none()}, {"i", py::none()}, {"w", py::none()}},
               batch_beam_get_prob})
      .method({"get_prob_by_index", "_BatchBeam.get_prob_by_index(self, i: int, j: int, k: int) -> float",
               {"self", "i", "j", "k"}, batch_beam_get_prob_by_index})
      .method({"format_parse", "_BatchBeam.format_parse(self, i: int, j: int) -> List[Dict[str, Any]]",
               {"self", "i", "j"}, batch_beam_format_parse})
      .finish();
  // Borrowed: the class holds it for the life of the module.
  g_get_prob_by_index = getitem(get_attr(m.attr("_BatchBeam"), "__dict__"), py::str("get_prob_by_index")).ptr();
}

}  // namespace tessary::ner
