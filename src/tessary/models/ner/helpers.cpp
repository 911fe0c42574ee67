// The two pipeline helpers that nothing in the system calls: a batch size
// for a number of examples, and a sentence boundary component.
#include "tessary/models/ner/ner.hpp"

namespace tessary::ner {
namespace {

const Name kPipeNames("pipe_names"), kAddPipe("add_pipe");
const KwNames kFirst({"first"});

py::object guess_batch_size(Args& a) {
  py::object twenty = new_int(20), four = new_int(4), sixteen = new_int(16);
  py::object q = checked(PyNumber_FloorDivide(a[0].ptr(), twenty.ptr()));
  py::object value = compare(q, four, Py_GT) ? q : four;
  return compare(sixteen, value, Py_LT) ? sixteen : value;
}

py::object ensure_sentencizer(Args& a) {
  py::handle nlp = a[0];
  py::object sentencizer = py::str("sentencizer");
  if (contains(get_attr(nlp, kPipeNames), sentencizer)) return py::none();
  call(get_attr(nlp, kAddPipe), {sentencizer}, kFirst, {Py_True});
  a.log("MODEL: Added sentence boundary detector to model pipeline", get_attr(nlp, kPipeNames));
  return py::none();
}

}  // namespace

const Def kGuessBatchSizeDef{
    "guess_batch_size",
    "guess_batch_size(n_examples: int) -> int\n"
    "Heuristic to guess batch size: min(n_examples / 20, 16)",
    guess_batch_size, 1};

const Def kEnsureSentencizerDef{"ensure_sentencizer", "ensure_sentencizer(nlp: Language) -> None", ensure_sentencizer,
                                1};

}  // namespace tessary::ner
