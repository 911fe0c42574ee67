// _BatchBeam: the beam analyses of one batch of texts, kept in host lists, and
// the queries the suggestion stream and the training step ask of them.
#include "tessary/models/ner/ner.hpp"

#include <deque>
#include <unordered_set>

namespace tessary::ner {

// ---------------------------------------------------------------------------
// Side tables

SpanRec& EntityTables::add(py::object span) {
  PyObject* key = span.ptr();
  SpanRec& rec = spans_[key];
  rec.span = std::move(span);
  return rec;
}

const py::object& EntityTables::doc_text(PyObject* doc) {
  py::object& text = doc_texts_[doc];
  if (!text) text = get_attr(doc, kText);
  return text;
}

const py::object& EntityTables::strings_of(py::handle doc) {
  static const Name kVocab("vocab"), kStrings("strings");
  if (doc.ptr() != strings_doc_.ptr()) {
    strings_ = get_attr(get_attr(doc, kVocab), kStrings);
    strings_doc_ = borrow(doc);
  }
  return strings_;
}

// ---------------------------------------------------------------------------
// SpanReader

namespace {

const Name kStartChar("start_char"), kEndChar("end_char"), kLabelStr("label_");

const py::object& fill(py::object& slot, py::handle span, const Name& name) {
  if (!slot) slot = get_attr(span, name);
  return slot;
}

}  // namespace

const py::object& SpanReader::text(SpanRec& rec) const {
  if (!rec.text) {
    if (Py_TYPE(rec.span.ptr()) == reinterpret_cast<PyTypeObject*>(g_span_type.ptr())) {
      // spaCy's span text is its doc's text from its first character to its last.
      const Py_ssize_t start = as_index(fill(rec.start_char, rec.span, kStartChar));
      const Py_ssize_t end = as_index(fill(rec.end_char, rec.span, kEndChar));
      rec.text = checked(PyUnicode_Substring(tables_->doc_text(rec.doc).ptr(), start, end));
    } else {
      rec.text = get_attr(rec.span, kText);
    }
  }
  return rec.text;
}

py::object SpanReader::text(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? text(*rec) : get_attr(span, kText);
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
  return rec ? rec->start : get_attr(span, kStart);
}
py::object SpanReader::end(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? rec->end : get_attr(span, kEnd);
}
py::object SpanReader::label(py::handle span) const {
  SpanRec* rec = find(span);
  return rec ? rec->label : get_attr(span, kLabel);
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
const Name kVocab("vocab"), kStrings("strings"), kGetPipe("get_pipe"), kPipeNames("pipe_names"),
    kGetProbByIndex("get_prob_by_index"), kSum("sum");

// ---------------------------------------------------------------------------
// __init__

// The names of the entity component and of the components after it. Their
// annotations must not be on the documents before the beam search: spaCy keeps
// the entity tags already on a token fixed, so every parse would repeat the
// greedy analysis.
py::object components_from_ner(py::handle nlp) {
  py::object names = get_attr(nlp, kPipeNames);
  py::object ner = py::str("ner");
  py::object out = new_list();
  bool found = false;
  Iter it(names);
  while (py::object name = it.next()) {
    if (!found && equals(name, ner)) found = true;
    if (found) append(out, name);
  }
  return out;
}

// e != -1, the test that keeps an entity of a beam parse.
bool ends_at_minus_one(py::handle end) {
  if (PyLong_CheckExact(end.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(end.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return !overflow && v == -1;
  }
  static Kept minus_one;
  if (!minus_one) minus_one.set(new_int(-1));
  return compare(end, minus_one, Py_EQ);
}

// An entity of one document, by (start, end, label hash) where all three are
// plain ints.
struct EntityKey {
  long long start, end;
  std::uint64_t label;
  bool operator==(const EntityKey&) const = default;
};
struct EntityKeyHash {
  size_t operator()(const EntityKey& k) const {
    return std::hash<long long>()(k.start) * 1000003u ^ std::hash<long long>()(k.end) * 31u ^
           std::hash<std::uint64_t>()(k.label);
  }
};

bool entity_key(py::handle start, py::handle end, py::handle label, EntityKey* key) {
  if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return false;
  key->start = PyLong_AsLongLong(start.ptr());
  key->end = PyLong_AsLongLong(end.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return as_u64(label, &key->label);
}

// One entity that the beam made a Span for, and its summed probability
// `0 + p1 + p2 ...` over the parses that hold it (the Counter's value).
struct Made {
  py::object span, counter_key;
  SpanRec* rec = nullptr;
  Num total{new_int(0)};
};

// The beam's lists of one document, built parse by parse: one Span per
// distinct entity, shared by every parse that holds it, the probabilities,
// the Counter of summed probabilities, and the side tables' record.
class DocEntities {
 public:
  DocEntities(const Globals& g, EntityTables* tables, py::object doc, models::StoreKeys& label_keys)
      : tables_(tables),
        doc_(std::move(doc)),
        span_type_(g.get(kSpan)),
        strings_(get_attr(get_attr(doc_, kVocab), kStrings)),
        label_keys_(label_keys),
        counter_(call(g.get(kCounter), {})),
        parses_(new_list()),
        scores_(new_list()) {}

  // Appends the document's entries to the beam's three lists.
  void add_to(py::handle parses, py::handle scores, py::handle ent_scores) {
    append(ent_scores, counter_);
    append(parses, parses_);
    append(scores, scores_);
  }

  // One (probability, entities) pair of the beam: the entities whose end is
  // not -1 become the parse's spans, their labels the store's hashes.
  void add_parse(py::handle prob, py::handle entities) {
    append(scores_, prob);
    kept_.clear();
    Iter ent_it(entities);
    while (py::object ent = ent_it.next()) {
      auto triple = unpack<3>(ent);
      if (!ends_at_minus_one(triple[1])) kept_.push_back(std::move(triple));
    }
    for (auto& t : kept_) t[2] = label_keys_.get(strings_, t[2]);
    py::object spans = checked(PyList_New(static_cast<Py_ssize_t>(kept_.size())));
    append(parses_, spans);
    std::vector<SpanRef> refs;
    for (size_t k = 0; k < kept_.size(); ++k) {
      Made& made = made_for(kept_[k]);
      PyList_SET_ITEM(spans.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(made.span.ptr()));
      occurrences_.emplace_back(&made, prob.ptr());  // scores_ holds the prob
      if (made.rec) refs.push_back({made.rec});
    }
    if (tables_) parse_lists_.emplace_back(std::move(spans), std::move(refs));
  }

  // counter[(start, end, label)] += prob for every entity of every parse,
  // then the side tables' record of the document's parses.
  void finish() {
    if (all_keyed_) {
      for (auto& [made, prob] : occurrences_) made->total += Num(prob);
      for (Made* made : first_seen_) setitem(counter_, made->counter_key, made->total.object());
    } else {
      // Keys that are not plain ints may still equal one another: add as the host does.
      py::object zero = new_int(0);
      for (auto& [made, prob] : occurrences_) {
        py::object current = getitem_default(counter_, made->counter_key, zero);
        setitem(counter_, made->counter_key, (Num(current) + Num(prob)).object());
      }
    }
    if (tables_) {
      auto& record = tables_->parses.add(parses_);
      for (auto& [list, refs] : parse_lists_) record.add_parse(std::move(list), std::move(refs));
    }
  }

 private:
  Made& made_for(std::array<py::object, 3>& triple) {
    auto& [start, end, label] = triple;
    EntityKey key;
    const bool keyed = entity_key(start, end, label, &key);
    if (keyed) {
      auto it = made_.find(key);
      if (it != made_.end()) return it->second;
    }
    Made& made = keyed ? made_[key] : loose_.emplace_back();
    all_keyed_ = all_keyed_ && keyed;
    first_seen_.push_back(&made);
    PyObject* argv[4] = {doc_.ptr(), start.ptr(), end.ptr(), label.ptr()};
    made.span = checked(PyObject_Vectorcall(span_type_.ptr(), argv, 4, nullptr));
    made.counter_key = tuple_of(start, end, label);
    if (tables_) {
      SpanRec& rec = tables_->add(made.span);
      rec.doc = doc_.ptr();
      rec.start = start;
      rec.end = end;
      rec.label = label;
      rec.label_is_u = as_u64(label, &rec.label_u);
      rec.counter_key = made.counter_key;
      made.rec = &rec;
    }
    return made;
  }

  EntityTables* tables_;
  py::object doc_, span_type_, strings_;
  models::StoreKeys& label_keys_;
  py::object counter_, parses_, scores_;
  std::vector<std::array<py::object, 3>> kept_;  // the current parse's entities
  std::unordered_map<EntityKey, Made, EntityKeyHash> made_;
  std::deque<Made> loose_;  // entities without a key of plain ints
  bool all_keyed_ = true;
  std::vector<Made*> first_seen_;
  std::vector<std::pair<Made*, PyObject*>> occurrences_;  // (entity, prob) in parse order
  std::vector<std::pair<py::object, std::vector<SpanRef>>> parse_lists_;
};

py::object batch_beam_init(Args& a) {
  enum { kSelf, kNlpArg, kTextsArg, kWArg, kBArg };
  py::handle self = a[kSelf], nlp = a[kNlpArg], texts = a[kTextsArg], w = a[kWArg], b = a[kBArg];
  py::object docs = models::pipe_docs(nlp, texts, components_from_ner(nlp));
  py::object component = call(get_attr(nlp, kGetPipe), {py::str("ner")});
  py::object beams = models::beam_parse(component, docs, w, b);

  py::object parses = new_list(), scores = new_list(), ent_scores = new_list();
  EntityTables* tables = Tables::attach(self);
  models::StoreKeys label_keys;  // the labels repeat in every parse
  GcPause no_gc;  // every span and counter key made here stays alive with the object
  models::BeamParses walk(component, docs, beams);
  py::object doc, prob, entities;
  while (walk.next_doc(doc)) {
    DocEntities entries(a.globals(), tables, doc, label_keys);
    entries.add_to(parses, scores, ent_scores);
    while (walk.next_parse(prob, entities)) entries.add_parse(prob, entities);
    entries.finish();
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

}  // namespace

const Def kBatchBeamInitDef{"__init__",
                            "_BatchBeam.__init__(self, nlp: Language, texts: Iterable[str], w: int = 4, "
                            "b: int = NER_DEFAULT_BEAM_DENSITY) -> None",
                            batch_beam_init};

const Def kBatchBeamLenDef{"__len__", "_BatchBeam.__len__(self) -> int", batch_beam_len};

// ---------------------------------------------------------------------------
// Queries

namespace {

py::object batch_beam_get_entities(Args& a) {
  py::handle self = a[0], i = a[1];
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  SpanReader reader(Tables::find(self));
  std::unordered_set<const SpanRec*> seen;  // a span of the tables: the same span, the same identity
  return models::first_occurrences(doc_parses, [&](py::handle span) -> py::object {
    const SpanRec* rec = reader.find(span);
    if (rec && !seen.insert(rec).second) return {};
    return tuple_of(reader.text(span), reader.start_char(span), reader.label_(span));
  });
}

// get_prob of document i from its side table, when the table applies.
std::optional<Num> tabled_not_prob(EntityTables& tables, const SpanReader& reader, py::handle doc_parses,
                                   py::handle doc_scores, py::handle w, py::handle strings, const models::EntryKey& key) {
  auto* record = tables.parses.find(doc_parses);
  if (!record) return std::nullopt;
  const Py_ssize_t stop = PyLong_AsSsize_t(w.ptr());
  if (stop == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return record->not_prob(doc_scores, stop, key, [&](const SpanRef& ref, models::EntryKey* k) {
    SpanRec& rec = *ref.rec;
    reader.text_key(rec, strings);
    if (!rec.text_key_is_u || !rec.label_is_u) return false;
    *k = {rec.text_key_u, rec.label_u};
    return true;
  });
}

py::object batch_beam_get_prob(Args& a) {
  enum { kSelf, kTextArg, kLabelArg, kIArg, kWArg };
  py::handle self = a[kSelf], text = a[kTextArg], label = a[kLabelArg], i = a[kIArg];
  py::object w = truthy(a[kWArg]) ? a.object(kWArg) : get_attr(self, kW);
  py::object docs = get_attr(self, kDocs);
  py::object all_parses = get_attr(self, kParses), all_scores = get_attr(self, kScores);
  std::vector<py::object> indices;
  if (!i.is_none()) {
    indices.push_back(a.object(kIArg));
  } else {
    const Py_ssize_t n = length(docs);
    for (Py_ssize_t d = 0; d < n; ++d) indices.push_back(new_int(d));
  }
  const bool by_text = !text.is_none(), by_label = !label.is_none();
  EntityTables* tables = Tables::find(self);
  py::object strings, text_key, label_key;
  if (by_text || by_label) {
    py::object first = item(docs, 0);
    strings = tables ? tables->strings_of(first) : get_attr(get_attr(first, kVocab), kStrings);
  }
  if (by_text) text_key = tables ? tables->key_of(text) : getitem(strings, text);
  if (by_label) label_key = tables ? tables->key_of(label) : getitem(strings, label);
  std::uint64_t text_u = 0, label_u = 0;
  const bool text_is_u = by_text && as_u64(text_key, &text_u);
  const bool label_is_u = by_label && as_u64(label_key, &label_u);

  SpanReader reader(tables);
  const Num one(1.0);
  if (tables && !i.is_none() && text_is_u && label_is_u && PyLong_CheckExact(w.ptr())) {
    auto not_prob = tabled_not_prob(*tables, reader, getitem(all_parses, i), getitem(all_scores, i), w, strings,
                                    {text_u, label_u});
    if (not_prob) return (one - *not_prob).object();
  }
  Num not_prob(1.0);
  for (auto& d : indices) {
    // zip(scores[d][:w], parses[d][:w])
    py::object probs = models::first_items(getitem(all_scores, d), w);
    py::object doc_parses = models::first_items(getitem(all_parses, d), w);
    Iter prob_it(probs), parse_it(doc_parses);
    while (true) {
      py::object prob = prob_it.next();
      if (!prob) break;
      py::object parse = parse_it.next();
      if (!parse) break;
      models::for_each(parse, [&](py::handle span) {
        SpanRec* rec = reader.find(span);
        bool match;
        if (rec) {
          // A span the beam made: compare the kept hashes.
          match = !by_label || (rec->label_is_u && label_is_u ? rec->label_u == label_u
                                                               : compare(rec->label, label_key, Py_EQ));
          if (match && by_text) {
            const py::object& key = reader.text_key(*rec, strings);
            match = rec->text_key_is_u && text_is_u ? rec->text_key_u == text_u : compare(key, text_key, Py_EQ);
          }
        } else {
          match = (!by_text || compare(getitem(strings, get_attr(span, kText)), text_key, Py_EQ)) &&
                  (!by_label || compare(get_attr(span, kLabel), label_key, Py_EQ));
        }
        if (match) not_prob *= one - Num(prob);
      });
    }
  }
  return (one - not_prob).object();
}

// ent_scores[i] and sum(scores[i]): the counts and the total that the shares
// of document i's entities are made of.
std::pair<py::object, py::object> entity_shares(const Args& a, py::handle self, py::handle i) {
  py::object counter = getitem(get_attr(self, kEntScores), i);
  py::object doc_scores = getitem(get_attr(self, kScores), i);
  return {counter, call(a.global(kSum), {doc_scores})};
}

py::object batch_beam_get_prob_by_index(Args& a) {
  py::handle self = a[0], i = a[1], j = a[2], k = a[3];
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  py::object parse = getitem(doc_parses, j);
  py::object span = getitem(parse, k);
  SpanReader reader(Tables::find(self));
  py::object key = tuple_of(reader.start(span), reader.end(span), reader.label(span));
  py::object counter = getitem(get_attr(self, kEntScores), i);
  py::object ent_score = getitem(counter, key);
  py::object doc_scores = getitem(get_attr(self, kScores), i);
  py::object total = call(a.global(kSum), {doc_scores});
  return checked(PyNumber_TrueDivide(ent_score.ptr(), total.ptr()));
}

py::object batch_beam_format_parse(Args& a) {
  py::handle self = a[0], i = a[1], j = a[2];
  py::object doc_parses = getitem(get_attr(self, kParses), i);
  py::object parse = getitem(doc_parses, j);
  SpanReader reader(Tables::find(self));
  py::object output = new_list();
  py::object get_prob_by_index;
  // With the class's own get_prob_by_index, its answer is worked out here:
  // the document's entity counts and probability total are read once.
  bool own_method = false;
  std::pair<py::object, py::object> shares;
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
                   PyMethod_GET_FUNCTION(get_prob_by_index.ptr()) == g_get_prob_by_index.ptr() &&
                   PyMethod_GET_SELF(get_prob_by_index.ptr()) == self.ptr();
      if (own_method) shares = entity_shares(a, self, i);
    }
    py::object score;
    if (own_method) {
      SpanRec* rec = reader.find(span);
      py::object key = rec ? rec->counter_key
                           : tuple_of(reader.start(span), reader.end(span), reader.label(span));
      py::object ent_score = getitem(shares.first, key);
      score = checked(PyNumber_TrueDivide(ent_score.ptr(), shares.second.ptr()));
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

const Def kGetEntitiesDef{"get_entities", "_BatchBeam.get_entities(self, i: int) -> List[Tuple[int, Span]]",
                          batch_beam_get_entities};

const Def kGetProbDef{"get_prob",
                      "_BatchBeam.get_prob(self, text: Optional[str] = None, label: Optional[str] = None, "
                      "i: Optional[int] = None, w: Optional[int] = None) -> float",
                      batch_beam_get_prob};

const Def kGetProbByIndexDef{"get_prob_by_index", "_BatchBeam.get_prob_by_index(self, i: int, j: int, k: int) -> float",
                             batch_beam_get_prob_by_index};

const Def kFormatParseDef{"format_parse", "_BatchBeam.format_parse(self, i: int, j: int) -> List[Dict[str, Any]]",
                          batch_beam_format_parse};

}  // namespace tessary::ner
