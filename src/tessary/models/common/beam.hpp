// Beam analyses of a batch: the steps of a `_BatchBeam`'s construction and
// of its queries that every beam model takes alike (entities or arcs).
#pragma once

#include "core/core.hpp"

#include <optional>

namespace tessary::models {

// ---------------------------------------------------------------------------
// Construction

// list(nlp.pipe(texts, disable=disable)); `disable` is passed only when it
// is not empty.
py::object pipe_docs(py::handle nlp, py::handle texts, py::handle disable);

// component.beam_parse(docs, beam_width=width, beam_density=density). A
// batch without documents has no beams (the beam search fails on one).
py::object beam_parse(py::handle component, py::handle docs, py::handle width, py::handle density);

// Walks zip(docs, beams) and, for each document, the (probability, parse)
// pairs of component.moves.get_beam_parses(beam), each unpacked as the host
// unpacks a pair. `moves.get_beam_parses` is read once, at the first beam.
class BeamParses {
 public:
  BeamParses(py::handle component, py::handle docs, py::handle beams);
  // The next document; false at the end of the shorter sequence.
  bool next_doc(py::object& doc);
  // The next pair of the current document; false at its end.
  bool next_parse(py::object& prob, py::object& parse);

 private:
  py::object component_, get_beam_parses_;
  Iter docs_, beams_;
  std::optional<Iter> parses_;
};

// ---------------------------------------------------------------------------
// Queries

// seq[:stop]; an exact list that is already short enough is its own answer.
py::object first_items(py::object seq, py::handle stop);

// for x in seq: f(x), reading an exact list by index.
template <class F>
void for_each(py::handle seq, F&& f) {
  PyObject* s = seq.ptr();
  if (PyList_CheckExact(s)) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(s); ++k) {
      py::object x = borrow(PyList_GET_ITEM(s, k));
      f(x);
    }
    return;
  }
  Iter it(seq);
  while (py::object x = it.next()) f(x);
}

// The distinct entries of one document's parses, each once, as the pair
// (rank of the first parse that holds it, entry), in the order first met.
// `identity(entry)` gives the host object that says which entries are the
// same (compared in a set), or a null object for an entry known to have been
// seen already.
template <class Identity>
py::object first_occurrences(py::handle doc_parses, Identity&& identity) {
  py::object seen = new_set();
  py::object output = new_list();
  long long rank = 0;
  Iter parse_it(doc_parses);
  while (py::object parse = parse_it.next()) {
    py::object rank_obj;
    Iter entry_it(parse);
    while (py::object entry = entry_it.next()) {
      py::object key = identity(entry);
      if (!key || contains(seen, key)) continue;
      set_add(seen, key);
      if (!rank_obj) rank_obj = new_int(rank);
      append(output, tuple_of(rank_obj, entry));
    }
    ++rank;
  }
  return output;
}

// ---------------------------------------------------------------------------
// Ranking parses against answers

// The sort entry of parse j: ((-wrong, right, prob, unk), j), from the
// (right, wrong, unk) that the model's scoring gave it, unpacked.
py::object rank_entry(const std::array<py::object, 3>& counts, py::handle prob, py::handle j);

// Sorts the entries of document i's parses, best first (descending), and
// returns [(stats, beam.format_parse(i, j))], stats being {"acc": right /
// (right + wrong + 1e-8), "right", "wrong", "unk", "prob", "rank": j}.
py::object rank_parses(py::handle beam, py::handle i, py::handle entries);

// The parse of the first ranked (stats, parse) pair with stats["wrong"] <=
// max_wrong and stats["right"] >= min_right (None: no limit), else None.
py::object first_within_limits(py::handle ranked, py::handle max_wrong, py::handle min_right);

}  // namespace tessary::models
