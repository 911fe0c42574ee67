// Terminal output: streams of task records (label cells and highlighted
// spans) and the table of a training curve, with the changes between its
// samples, an optional plot and a verdict on the last sample.
//
// Everything is written through the module's `color`, `msg` and `print`, read
// when they are used, so a caller (or a test) can rebind them. Nothing here
// changes a task or keeps state between calls; a curve's state lives in its
// entered block.
//
// Text taken from a task reaches the terminal through visible_text before any
// colour is added: a control character in a file is shown as its escape and
// never sent to the terminal as a command, and a lone surrogate (valid JSON,
// but no UTF-8) as its escape too, so that no task stops the printing.
#include "core/core.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {
namespace {

const Name kColor("color");
const Name kMsg("msg");
const Name kPrint("print");
const Name kRound("round");
const Name kNoUtf8("NO_UTF8");
const Name kGetDiff("get_diff");
const Name kGetPlotext("get_plotext");
const Name kFormatLabel("format_label");
const Name kFormatSpans("format_spans");
const Name kPrettyPrint("pretty_print");
const Name kTrainCurvePrinter("train_curve_printer");
const Name kContextmanager("contextmanager");

const Name kAnswer("answer");
const Name kOptions("options");
const Name kAccept("accept");
const Name kLabel("label");
const Name kText("text");  // the task key, and msg.text
const Name kSpans("spans");  // the task key, and the view
const Name kStart("start");
const Name kEnd("end");
const Name kScore("score");
const Name kOtherScores("other_scores");
const Name kTextcat("textcat");
const Name kTheme("theme");
const Name kHighlight("highlight");
const Name kBlack("black");
const Name kUpper("upper");

const Name kRow("row");
const Name kWarn("warn");
const Name kGood("good");
const Name kFail("fail");

const Name kPlot("plot");
const Name kFigsize("figsize");
const Name kPlotsize("plotsize");
const Name kNocolor("nocolor");
const Name kColorless("colorless");
const Name kYticks("yticks");
const Name kXticks("xticks");
const Name kShow("show");
const Name kClf("clf");
const Name kBlank(" ");

const KwNames kColorArgs{"fg", "bg"};

py::object empty_str() { return to_str(""); }

// " text " in the colours given, through the module's `color`; `text` is a
// str already made visible.
py::object cell(const Globals& g, py::handle text, py::handle bg) {
  py::object padded = checked(PyUnicode_FromFormat(" %U ", text.ptr()));
  return call(g.get(kColor), {padded}, kColorArgs, {kBlack, bg});
}

// A task's own text as printed: a str made visible. Anything else is passed on
// unchanged, for the join that prints it to refuse as before.
py::object plain(py::handle text) { return PyUnicode_Check(text.ptr()) ? visible_text(text) : borrow(text); }

// format(value) made visible, the text of a label cell.
py::object cell_text(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return visible_text(value);
  return visible_text(checked(PyObject_Format(value.ptr(), empty_str().ptr())));
}

// text[start:stop] with the host's slicing (a null stop slices to the end).
py::object slice(py::handle text, py::handle start, py::handle stop = {}) {
  py::object range = checked(PySlice_New(start.ptr(), stop ? stop.ptr() : Py_None, nullptr));
  return getitem(text, range);
}

py::object join(const char* separator, py::handle parts) {
  return checked(PyUnicode_Join(to_str(separator).ptr(), parts.ptr()));
}

void print_line(const Globals& g, py::handle text) { call(g.get(kPrint), {text}); }

// Task printers ------------------------------------------------------------------

py::object format_label(Args& a) {
  py::handle task = a[0], default_label = a[1];
  py::object bg = getitem_default(task, kAnswer, kTheme);
  py::object label;
  if (contains(task, kOptions)) {
    py::object accepted = getitem_default(task, kAccept, new_list());
    if (truthy(accepted)) {
      py::object ids = new_list();
      Iter it(accepted);
      while (py::object id = it.next()) append(ids, checked(PyObject_Str(id.ptr())));
      label = join(",", ids);
    } else {
      label = a.object(1);
    }
  } else {
    label = getitem_default(task, kLabel, default_label);
  }
  return cell(a.globals(), cell_text(call_method(label, kUpper)), bg);
}

const Def kFormatLabelDef{
    "format_label",
    "format_label(task: TaskType, default_label: str = 'n/a') -> str\n\n"
    "The label cell of a task: its label, or the accepted option ids of a choice\n"
    "task, upper-cased between two blanks, on the background of its answer.\n"
    "Control characters and lone surrogates are shown as escapes (\\x1b, \\ud800).\n\n"
    "task (TaskType): The task.\n"
    "default_label (str): The label of a task without one.\n"
    "RETURNS (str): The coloured cell.",
    format_label};

py::object format_spans(Args& a) {
  py::handle task = a[0];
  const Globals& g = a.globals();
  py::object text = getitem_default(task, kText, empty_str());
  py::object spans = getitem_default(task, kSpans, new_list());
  if (!truthy(spans)) return plain(text);

  // Spans are taken in list order as they come: overlapping text is printed
  // again, and a span ending before the offset moves the offset back.
  py::object parts = new_list();
  py::object offset = new_int(0);
  py::object zero = new_int(0);
  Iter it(spans);
  while (py::object span = it.next()) {
    py::object label = getitem_default(span, kLabel);
    py::object bg = getitem_default(span, kAnswer, getitem_default(task, kAnswer, kTheme));
    py::object start = getitem_default(span, kStart, zero);
    py::object end = getitem_default(span, kEnd, zero);
    append(parts, plain(slice(text, offset, start)));
    append(parts, cell(g, cell_text(slice(text, start, end)), kHighlight));
    if (truthy(label)) append(parts, cell(g, visible_text(checked(PyObject_Str(label.ptr()))), bg));
    offset = end;
  }
  append(parts, plain(slice(text, offset)));
  return join("", parts);
}

const Def kFormatSpansDef{
    "format_spans",
    "format_spans(task: TaskType) -> str\n\n"
    "The task's text with each span highlighted and followed by its label cell,\n"
    "on the background of the span's answer. A task without spans gives its\n"
    "text without colour. Control characters and lone surrogates are shown as\n"
    "escapes (\\x1b, \\ud800).\n\n"
    "task (TaskType): The task.\n"
    "RETURNS (str): The text with its spans highlighted.",
    format_spans,
    1};

py::object pretty_print(Args& a) {
  py::handle stream = a[0], views = a[1];
  const Globals& g = a.globals();
  Iter it(stream);
  while (py::object task = it.next()) {
    py::object parts = new_list();
    if (contains(views, kTextcat)) append(parts, call(g.get(kFormatLabel), {task}));
    if (contains(views, kSpans))
      append(parts, call(g.get(kFormatSpans), {task}));
    else
      append(parts, plain(getitem_default(task, kText, empty_str())));
    py::object line = checked(PyUnicode_Concat(join(" ", parts).ptr(), to_str("\n").ptr()));
    print_line(g, line);
  }
  return py::none();
}

const Def kPrettyPrintDef{
    "pretty_print",
    "pretty_print(stream: StreamType, views: Iterable[str] = ['spans', 'textcat']) -> None\n\n"
    "Print each task of the stream as it is read, followed by an empty line.\n\n"
    "stream (StreamType): The tasks.\n"
    "views (Iterable[str]): \"textcat\" prints the label cell, \"spans\" the text with\n"
    "    its spans highlighted (without it, the plain text).",
    pretty_print};

py::object pretty_print_view(Args& a, const Name& view) {
  static const KwNames kViews{"views"};
  return call(a.global(kPrettyPrint), {a[0]}, kViews, {list_of(view)});
}

py::object pretty_print_ner(Args& a) { return pretty_print_view(a, kSpans); }

const Def kPrettyPrintNerDef{
    "pretty_print_ner",
    "pretty_print_ner(stream: StreamType) -> None\n\n"
    "Print each task of the stream as its text with the spans highlighted.\n\n"
    "stream (StreamType): The tasks.",
    pretty_print_ner,
    1};

py::object pretty_print_tc(Args& a) { return pretty_print_view(a, kTextcat); }

const Def kPrettyPrintTcDef{
    "pretty_print_tc",
    "pretty_print_tc(stream: StreamType) -> None\n\n"
    "Print each task of the stream as its label cell and its plain text.\n\n"
    "stream (StreamType): The tasks.",
    pretty_print_tc,
    1};

// Training curves -------------------------------------------------------------------

// value != value with the host's operator (no identity shortcut): true for a
// NaN of any number type.
bool is_nan(py::handle value) { return truthy(checked(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE))); }

py::object get_diff(Args& a) {
  py::handle score = a[0], prev_score = a[1];
  if (prev_score.is_none()) return tuple_of(py::none(), kBlank);
  py::object two = new_int(2), zero = new_int(0);
  py::object delta = checked(PyNumber_Subtract(score.ptr(), prev_score.ptr()));
  py::object change = call(a.global(kRound), {delta, two});
  const bool ascii = truthy(a.global(kNoUtf8));
  // A NaN change (from a NaN score) is neither up nor down.
  if (is_nan(change) || equals(change, zero)) return tuple_of(change, kBlank);
  const char* marker = compare(change, zero, Py_GT) ? (ascii ? "+" : "▲") : (ascii ? "-" : "▼");
  return tuple_of(change, to_str(marker));
}

const Def kGetDiffDef{
    "get_diff",
    "get_diff(score: float, prev_score: Optional[float]) -> Tuple[float, str]\n\n"
    "The change of a score against the previous one, rounded to two places, and\n"
    "its marker: up, down, or a blank for no change, a change that is not a\n"
    "number and no previous score.\n\n"
    "score (float): The score.\n"
    "prev_score (Optional[float]): The previous score, or None.\n"
    "RETURNS (Tuple[float, str]): The change (None without a previous score) and the marker.",
    get_diff};

py::object get_plotext(Args& a) {
  if (a[0].ptr() != Py_True) return py::none();
  try {
    return import_module("plotext");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  static const KwNames kExits{"exits"};
  call_method(a.global(kMsg), kFail,
              {py::str("Train curve plots require the plotext library"), py::str("pip install plotext")}, kExits,
              {new_int(1)});
  return py::none();
}

const Def kGetPlotextDef{
    "get_plotext",
    "get_plotext(show_plot: bool)\n\n"
    "The plotting library when a plot is asked for. Without it installed, the\n"
    "process ends with an error that says how to install it.\n\n"
    "show_plot (bool): Whether a plot is asked for (True itself).\n"
    "RETURNS: The plotext module, or None.",
    get_plotext,
    1};

// What one entered block's `result` closes over.
enum CurveState { kPipes, kDefaultScores, kRowWidths, kRowAligns, kDiffs, kScores, kStateSize };

// One table row per sample, recording its overall score and change.
py::object result(Args& a) {
  py::handle factor = a[0], sc = a[1], prev_sc = a[2];
  if (!truthy(sc)) return py::none();
  auto state = unpack<kStateSize>(a.closure());
  py::object get_diff = a.global(kGetDiff);

  py::object score = getitem(sc, kScore);
  const bool has_prev = truthy(prev_sc);
  py::object prev_score = has_prev ? getitem(prev_sc, kScore) : py::none();
  auto [change, marker] = unpack<2>(call(get_diff, {score, prev_score}));
  if (!change.is_none()) append(state[kDiffs], change);
  setitem(state[kScores], factor, score);

  py::object cells = new_list();
  append(cells, to_str(format(factor, ".0%")));
  append(cells, to_str(format(score, ".2f") + " " + format(marker)));
  Iter names(state[kPipes]);
  while (py::object name = names.next()) {
    py::object key = getitem(state[kDefaultScores], name);
    py::object value = getitem(getitem(sc, kOtherScores), key);
    py::object prev_value = has_prev ? getitem(getitem(prev_sc, kOtherScores), key) : py::none();
    py::object pipe_marker = unpack<2>(call(get_diff, {value, prev_value}))[1];
    append(cells, to_str(format(value, ".2f") + " " + format(pipe_marker)));
  }
  static const KwNames kRowArgs{"widths", "aligns"};
  call_method(a.global(kMsg), kRow, {cells}, kRowArgs, {state[kRowWidths], state[kRowAligns]});
  return py::none();
}

const Def kResultDef{"result", nullptr, result, 0, {},
                     "result(factor: float, sc: Dict[str, Any], prev_sc: Dict[str, Any]) -> None"};

Kept result_pattern;

// Calls lib.<name>(*args) when the installed library has it: its versions
// differ in what they offer.
void plot_step(py::handle lib, const Name& name, std::initializer_list<py::handle> args) {
  if (py::object fn = get_attr_or_null(lib, name)) call(fn, args);
}

// Whether a sample's value can be a point of the plot: its float value is
// finite (no NaN, no infinity).
bool finite(py::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw_python_error();
  return std::isfinite(v);
}

// "Type: message" of a host error, on one line, for a warning.
std::string error_line(const py::error_already_set& e) {
  std::string line = Py_TYPE(e.value().ptr())->tp_name;
  try {
    const std::string text = str(e.value());
    if (!text.empty()) line += ": " + text;
  } catch (py::error_already_set&) {
    // an error whose text cannot be made is named by its type alone
  }
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// The curve of the overall scores, on a figure of its own and without colour.
// Samples whose fraction or score is not a finite number are left out; with
// none left there is no plot.
void draw_plot(const Globals& g, py::handle lib, py::handle scores) {
  py::object x = new_list(), y = new_list();
  py::object items = checked(PyDict_Items(scores.ptr()));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    py::handle factor = PyTuple_GET_ITEM(pair, 0), score = PyTuple_GET_ITEM(pair, 1);
    if (!finite(factor) || !finite(score)) continue;
    append(x, factor);
    append(y, score);
  }
  if (PyList_GET_SIZE(x.ptr()) == 0) return;
  print_line(g, empty_str());
  // The library draws on one figure per process: clear what an earlier curve
  // (or a failed one) left there, then drop the colours before plotting.
  plot_step(lib, kClf, {});
  if (has_attr(lib, kNocolor))
    plot_step(lib, kNocolor, {});
  else if (has_attr(lib, kColorless))
    plot_step(lib, kColorless, {});
  else
    plot_step(lib, kTheme, {py::str("clear")});
  plot_step(lib, kPlot, {x, y});
  py::object width = new_int(40), height = new_int(12);
  if (has_attr(lib, kFigsize))
    plot_step(lib, kFigsize, {width, height});
  else
    plot_step(lib, kPlotsize, {width, height});
  py::object y_labels = new_list(), x_labels = new_list();
  for (Py_ssize_t i = 0, n = length(y); i < n; ++i) append(y_labels, to_str(format(item(y, i), ".2f")));
  for (Py_ssize_t i = 0, n = length(x); i < n; ++i) append(x_labels, to_str(format(item(x, i), ".0%")));
  plot_step(lib, kYticks, {y, y_labels});
  plot_step(lib, kXticks, {x, x_labels});
  plot_step(lib, kShow, {});
}

// A plot never fails the block: an error inside it becomes one warning line,
// and the verdict still follows.
void draw_plot_or_warn(const Globals& g, py::handle lib, py::handle scores) {
  try {
    draw_plot(g, lib, scores);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    call_method(g.get(kMsg), kWarn, {visible_text(to_str("Training curve not plotted: " + error_line(e)))});
  }
}

// Prints the header of the curve's table and returns its row printer, a
// closure over the table's widths and alignments and the curve's samples
// (`diffs`, `scores`).
py::object curve_table(const Globals& g, py::handle pipes, py::handle default_scores, py::handle diffs,
                       py::handle scores) {
  // One width per column, one alignment more. A length that leaves no room
  // for them is one that no list holds: the host's MemoryError, as its own
  // `[6] * (len(pipes) + 1)` would give it.
  const Py_ssize_t pipe_count = length(pipes);
  if (pipe_count > PY_SSIZE_T_MAX - 3) {
    PyErr_NoMemory();
    throw_python_error();
  }
  py::object row_widths = checked(PyList_New(pipe_count + 2));
  py::object row_aligns = checked(PyList_New(pipe_count + 3));
  py::object four = new_int(4), six = new_int(6), right = to_str("r");
  PyList_SET_ITEM(row_widths.ptr(), 0, Py_NewRef(four.ptr()));
  for (Py_ssize_t i = 1; i < pipe_count + 2; ++i) PyList_SET_ITEM(row_widths.ptr(), i, Py_NewRef(six.ptr()));
  for (Py_ssize_t i = 0; i < pipe_count + 3; ++i) PyList_SET_ITEM(row_aligns.ptr(), i, Py_NewRef(right.ptr()));
  py::object state = tuple_of(pipes, default_scores, row_widths, row_aligns, diffs, scores);
  py::object row_printer = make_closure(result_pattern, state);

  static const KwNames kWidths{"widths"};
  print_line(g, empty_str());
  py::object first = new_list();
  append(first, py::str("%"));
  append(first, py::str("Score"));
  py::object header = checked(PyNumber_Add(first.ptr(), pipes.ptr()));
  call_method(g.get(kMsg), kRow, {header}, kWidths, {row_widths});
  py::object rule = new_list();
  for (Py_ssize_t i = 0, n = length(row_widths); i < n; ++i)
    append(rule, to_str(std::string(static_cast<size_t>(as_index(item(row_widths, i))), '-')));
  call_method(g.get(kMsg), kRow, {rule}, kWidths, {row_widths});
  return row_printer;
}

// After two samples or more, the verdict on the last change of the overall
// score.
void print_verdict(const Globals& g, py::handle diffs) {
  const Py_ssize_t n = length(diffs);
  if (n == 0) return;
  print_line(g, empty_str());
  py::object last = item(diffs, n - 1);
  py::object zero = new_int(0);
  py::object msg = g.get(kMsg);
  if (is_nan(last))
    call_method(msg, kWarn, {py::str("Accuracy change in the last sample is not a number")});
  else if (equals(last, zero))
    call_method(msg, kWarn, {py::str("Accuracy stayed the same in the last sample")});
  else if (compare(last, zero, Py_GT))
    call_method(msg, kGood, {py::str("Accuracy improved in the last sample")});
  else
    call_method(msg, kFail, {py::str("Accuracy decreased in the last sample")});
  call_method(msg, kText,
              {py::str("As a rule of thumb, if accuracy increases in the last segment, this could indicate that "
                       "collecting more annotations of the same type will improve the model further.")});
}

Gen train_curve_gen(Globals g, py::object pipes, py::object default_scores, py::object show_plot) {
  FrameRef lib(call(g.get(kGetPlotext), {show_plot}));
  FrameRef diffs(new_list()), scores(new_dict());
  // An exception in the caller's block is raised here and ends the curve:
  // no plot, no verdict.
  co_yield curve_table(g, pipes, default_scores, diffs, scores);
  if (show_plot.ptr() == Py_True) draw_plot_or_warn(g, lib, scores);
  print_verdict(g, diffs);
}

py::object train_curve_printer(Args& a) {
  return make_generator(train_curve_gen(a.globals(), a.object(0), a.object(1), a.object(2)), "train_curve_printer");
}

const Def kTrainCurvePrinterDef{
    "train_curve_printer",
    "train_curve_printer(pipes: List[str], default_scores: Dict[str, str], show_plot: bool = False) -> "
    "Iterator[Callable[[float, Dict[str, Any], Dict[str, Any]], None]]\n\n"
    "Print the table of a training curve. Entering the block prints the header;\n"
    "the block's value, result(factor, sc, prev_sc), prints one row per sample\n"
    "with the changes against the previous sample. Leaving the block draws the\n"
    "plot when one is asked for and, after two samples or more, a verdict on\n"
    "the last change of the overall score.\n\n"
    "pipes (List[str]): The components, one column each.\n"
    "default_scores (Dict[str, str]): The key in \"other_scores\" of each component's score.\n"
    "show_plot (bool): Whether to draw the curve with plotext.\n"
    "YIELDS (Callable[[float, Dict[str, Any], Dict[str, Any]], None]): The row printer.",
    train_curve_printer};

}  // namespace
}  // namespace tessary

TESSARY_MODULE(printers, m) {
  using namespace tessary;
  init_core();
  m.doc() =
      "Terminal output: streams of tasks printed with label cells and highlighted spans (pretty_print, "
      "pretty_print_ner, pretty_print_tc and their formatters), and the table of a training curve "
      "(train_curve_printer) with the changes between samples, an optional plot and a verdict on the last "
      "sample.";
  import_into(m, "typing", {"List", "Dict", "Optional", "Any", "Tuple", "Iterator", "Callable", "Iterable"});
  import_into(m, "contextlib", {"contextmanager"});
  import_into(m, "wasabi.util", {"NO_UTF8"});
  import_into(m, "tessary.util", {"color", "msg"});
  import_into(m, "tessary.types", {"TaskType", "StreamType"});
  def_function(m, kGetDiffDef);
  def_function(m, kGetPlotextDef);
  result_pattern.set(make_local_function(m, kResultDef, "train_curve_printer"));
  py::object curve = make_function(m, kTrainCurvePrinterDef);
  set_attr(m, kTrainCurvePrinter, call(get_attr(m, kContextmanager), {curve}));
  for (const Def* def : {&kFormatLabelDef, &kFormatSpansDef, &kPrettyPrintDef, &kPrettyPrintNerDef, &kPrettyPrintTcDef})
    def_function(m, *def);
}
