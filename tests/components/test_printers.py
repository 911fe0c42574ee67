import io
import json
import math
import re
import subprocess
import sys
import types

import pytest

from tessary import util
from tessary.components import printers
from tessary.components.printers import (
    format_label,
    format_spans,
    get_diff,
    get_plotext,
    pretty_print,
    pretty_print_ner,
    pretty_print_tc,
    train_curve_printer,
)
from memory import held_after

ANSI = re.compile(r"\x1b\[[0-9;]*m")
# What a terminal acts on: C0 but tab and line end, DEL, C1.
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# A code that sets a colour (plotext ends every row with a bare reset).
COLOUR = re.compile(r"\x1b\[(?!0?m)[0-9;]*m")
HINT = ("As a rule of thumb, if accuracy increases in the last segment, this could indicate that collecting "
        "more annotations of the same type will improve the model further.")


def fake_color(text, fg=None, bg=None):
    assert fg == "black"
    return f"[{bg}|{text}]"


@pytest.fixture(autouse=True)
def plain_colors(monkeypatch):
    monkeypatch.setattr(printers, "color", fake_color)


# Module surface -------------------------------------------------------------------


def test_module_namespace_in_loading_order():
    names = [n for n in vars(printers) if not n.startswith("__")]
    assert names == [
        "List", "Dict", "Optional", "Any", "Tuple", "Iterator", "Callable", "Iterable", "contextmanager",
        "NO_UTF8", "color", "msg", "TaskType", "StreamType", "get_diff", "get_plotext", "train_curve_printer",
        "format_label", "format_spans", "pretty_print", "pretty_print_ner", "pretty_print_tc",
    ]
    assert "plotext" not in vars(printers)


@pytest.mark.parametrize(
    "func, first_line",
    [
        (format_label, "format_label(task: TaskType, default_label: str = 'n/a') -> str"),
        (format_spans, "format_spans(task: TaskType) -> str"),
        (pretty_print, "pretty_print(stream: StreamType, views: Iterable[str] = ['spans', 'textcat']) -> None"),
        (pretty_print_ner, "pretty_print_ner(stream: StreamType) -> None"),
        (pretty_print_tc, "pretty_print_tc(stream: StreamType) -> None"),
        (get_diff, "get_diff(score: float, prev_score: Optional[float]) -> Tuple[float, str]"),
        (get_plotext, "get_plotext(show_plot: bool)"),
        (train_curve_printer,
         "train_curve_printer(pipes: List[str], default_scores: Dict[str, str], show_plot: bool = False) -> "
         "Iterator[Callable[[float, Dict[str, Any], Dict[str, Any]], None]]"),
    ],
)
def test_documented_signatures(func, first_line):
    assert func.__doc__.splitlines()[0] == first_line
    assert func.__module__ == "tessary.components.printers"


@pytest.mark.parametrize(
    "call",
    [
        lambda: format_spans(task={}),
        lambda: get_plotext(show_plot=True),
        lambda: pretty_print_ner(stream=[]),
        lambda: pretty_print_tc([], ["spans"]),
        lambda: get_diff(0.5),
        lambda: train_curve_printer(["ner"]),
    ],
)
def test_argument_binding(call):
    with pytest.raises(TypeError):
        call()


# Task printers --------------------------------------------------------------------

OPTIONS = [{"id": 1, "text": "one"}, {"id": 3, "text": "three"}]


@pytest.mark.parametrize(
    "task, cell",
    [
        ({"label": "person", "answer": "accept"}, "[accept| PERSON ]"),
        ({"text": "no label"}, "[theme| N/A ]"),
        ({"options": OPTIONS, "accept": [1, 3]}, "[theme| 1,3 ]"),
        ({"options": OPTIONS, "accept": ["a", "b"], "label": "ignored", "answer": "reject"}, "[reject| A,B ]"),
        ({"options": OPTIONS, "label": "ignored", "answer": "ignore"}, "[ignore| N/A ]"),
        ({"options": OPTIONS, "accept": []}, "[theme| N/A ]"),
    ],
)
def test_format_label(task, cell):
    assert format_label(task) == cell


def test_format_label_default_and_bad_label():
    assert format_label({}, "none") == "[theme| NONE ]"
    assert format_label({"options": []}, default_label="x") == "[theme| X ]"
    with pytest.raises(AttributeError):
        format_label({"label": 5})


@pytest.mark.parametrize(
    "task, text",
    [
        # a span's own answer wins; the task's answer, then "theme", stand in
        ({"text": "Ann met Bob in Rome", "answer": "reject",
          "spans": [{"start": 0, "end": 3, "label": "PERSON", "answer": "accept"},
                    {"start": 8, "end": 11, "label": "PERSON"}]},
         "[highlight| Ann ][accept| PERSON ] met [highlight| Bob ][reject| PERSON ] in Rome"),
        ({"text": "Ann met Bob", "spans": [{"start": 8, "end": 11, "label": 7}]},
         "Ann met [highlight| Bob ][theme| 7 ]"),
        # no label (missing or empty): no label cell
        ({"text": "Ann met Bob", "spans": [{"start": 0, "end": 3}, {"start": 8, "end": 11, "label": ""}]},
         "[highlight| Ann ] met [highlight| Bob ]"),
        # overlapping spans: the shared text is printed twice
        ({"text": "New York City", "spans": [{"start": 0, "end": 8, "label": "GPE"},
                                             {"start": 4, "end": 13, "label": "LOC"}]},
         "[highlight| New York ][theme| GPE ][highlight| York City ][theme| LOC ]"),
        # list order, not sorted: the offset moves back, text after it comes again
        ({"text": "abcdefghij", "spans": [{"start": 5, "end": 8}, {"start": 0, "end": 2}]},
         "abcde[highlight| fgh ][highlight| ab ]cdefghij"),
        # a span without offsets: an empty highlighted cell, then the whole text
        ({"text": "hello", "spans": [{"label": "X"}]}, "[highlight|  ][theme| X ]hello"),
        ({"spans": [{"start": 0, "end": 2, "label": "X"}]}, "[highlight|  ][theme| X ]"),
    ],
)
def test_format_spans(task, text):
    before = repr(task)
    assert format_spans(task) == text
    assert repr(task) == before


def test_format_spans_without_spans_is_the_text_itself():
    text = "Ann met Bob"
    assert format_spans({"text": text}) is text
    assert format_spans({"text": text, "spans": []}) is text
    assert format_spans({}) == ""


def test_lone_surrogates_are_shown_as_escapes():
    task = {"text": "a\ud800b\x1b", "label": "x\udfff", "spans": [{"start": 1, "end": 2, "label": "\ud801\r"}]}
    assert format_spans(task) == "a[highlight| \\ud800 ][theme| \\ud801\\r ]b\\x1b"
    assert format_label(task) == "[theme| X\\udfff ]"
    assert format_label({"options": [], "accept": ["\ud83d\ude00", 7]}) == "[theme| \\ud83d\\ude00,7 ]"


def test_lone_surrogates_print_on_a_utf8_stream(monkeypatch):
    """Valid JSON can hold a lone surrogate, which UTF-8 can't encode: each
    printer writes every record to a strict UTF-8 stream, the surrogates as
    repr shows them and the rest of the text as it is."""
    monkeypatch.setattr(printers, "color", util.color)
    stream = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict", newline="")
    monkeypatch.setattr(sys, "stdout", stream)
    task = json.loads(r'{"text": "Zoë \ud800 東\udfff京 😀", "label": "x\udc80", "answer": "accept", '
                      r'"spans": [{"start": 4, "end": 5, "label": "\ud801"}, {"start": 6, "end": 9}]}')
    choice = json.loads(r'{"text": "\ude00\ud83d", "options": [{"id": 1}], "accept": ["\ud800"]}')
    assert task["text"] == "Zoë \ud800 東\udfff京 😀"
    pretty_print([task, choice])
    pretty_print_ner([task, choice])
    pretty_print_tc([task, choice])
    stream.flush()
    printed = ANSI.sub("", stream.buffer.getvalue().decode("utf-8"))
    text = "Zoë \\ud800 東\\udfff京 😀"
    spans = "Zoë  \\ud800  \\ud801   東\\udfff京  😀"
    assert printed.split("\n\n") == [
        f" X\\udc80  {spans}", " \\ud800  \\ude00\\ud83d",
        spans, "\\ude00\\ud83d",
        f" X\\udc80  {text}", " \\ud800  \\ude00\\ud83d", "",
    ]


# Task text that would command a terminal, and how it is shown instead.
HOSTILE = [
    ("100 EUR\r999", "100 EUR\\r999"),  # carriage return: overwrites the line
    ("\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"),  # clears the screen
    ("\x1b[8mHIDDEN\x1b[0m", "\\x1b[8mHIDDEN\\x1b[0m"),  # hides text
    ("\x1b]0;TITLE\x07", "\\x1b]0;TITLE\\x07"),  # window title, ended by BEL
    ("\x1b]8;;HTTP://EVIL.EXAMPLE\x1b\\SAFE.EXAMPLE\x1b]8;;\x1b\\",
     "\\x1b]8;;HTTP://EVIL.EXAMPLE\\x1b\\SAFE.EXAMPLE\\x1b]8;;\\x1b\\"),  # OSC 8 link
    ("\x1b]52;C;RVZJTA==\x07", "\\x1b]52;C;RVZJTA==\\x07"),  # writes the clipboard
    ("RING\x07", "RING\\x07"),
    ("ABC\x08\x08XY", "ABC\\x08\\x08XY"),  # backspace
    ("DEL\x7f\x00", "DEL\\x7f\\x00"),
    ("\x9b2J C1", "\\x9b2J C1"),  # the one-character CSI of C1
]


@pytest.mark.parametrize("raw, shown", HOSTILE)
def test_control_characters_of_tasks_are_shown_never_sent(capsys, monkeypatch, raw, shown):
    monkeypatch.setattr(printers, "color", util.color)  # the package's own colour codes
    task = {"text": f"A {raw} B {raw}", "label": raw, "answer": "accept",
            "spans": [{"start": 2, "end": 2 + len(raw), "label": raw}, {"start": 5 + len(raw), "end": 6 + len(raw)}]}
    choice = {"text": raw, "options": [{"id": raw}], "accept": [raw, 7]}
    for views in (["spans", "textcat"], ["textcat"], ["spans"], []):
        pretty_print([task, choice, {"text": raw}], views)
    pretty_print_ner([task])
    pretty_print_tc([choice])
    out = capsys.readouterr().out
    for printed in (out, format_label(task), format_label(choice), format_spans(task)):
        visible = ANSI.sub("", printed)
        assert not CONTROL.search(visible)
        assert shown.upper() in visible.upper()  # label cells are upper-cased
    assert f"{shown},7".upper() in ANSI.sub("", format_label(choice)).upper()


def test_ordinary_text_prints_as_it_is(capsys):
    text = "Zoë\tnaïve 東京 e\u0301 😀 a\\x1b\nnext line ¡\xa0"
    start = text.index("東京")
    task = {"text": text, "label": "東京", "spans": [{"start": start, "end": start + 2, "label": "gpe\t2"}]}
    assert format_spans({"text": text}) is text
    assert format_spans(task) == "Zoë\tnaïve [highlight| 東京 ][theme| gpe\t2 ] e\u0301 😀 a\\x1b\nnext line ¡\xa0"
    pretty_print([task], ["textcat"])
    assert capsys.readouterr().out == f"[theme| 東京 ] {text}\n\n"


TASK = {"text": "Ann met Bob", "label": "meet", "answer": "accept", "spans": [{"start": 0, "end": 3, "label": "P"}]}
CELL = "[accept| MEET ]"
SPANS = "[highlight| Ann ][accept| P ] met Bob"


@pytest.mark.parametrize(
    "views, line",
    [
        (["spans", "textcat"], f"{CELL} {SPANS}"),
        (("textcat", "spans"), f"{CELL} {SPANS}"),
        ({"textcat"}, f"{CELL} Ann met Bob"),
        (["spans"], SPANS),
        ([], "Ann met Bob"),
        (["other"], "Ann met Bob"),
    ],
)
def test_pretty_print_views(capsys, views, line):
    pretty_print([TASK, {"answer": "ignore"}], views)
    second = "[ignore| N/A ] " if "textcat" in views else ""
    assert capsys.readouterr().out == f"{line}\n\n{second}\n\n"


def test_pretty_print_defaults_and_fixed_views(capsys, monkeypatch):
    pretty_print([TASK])
    pretty_print_ner([TASK])
    pretty_print_tc(iter([TASK]))
    assert capsys.readouterr().out == f"{CELL} {SPANS}\n\n{SPANS}\n\n{CELL} Ann met Bob\n\n"
    assert pretty_print.__defaults__ == (["spans", "textcat"],)

    calls = []
    monkeypatch.setattr(printers, "pretty_print", lambda stream, views: calls.append((stream, views)) or "done")
    assert pretty_print_ner("s") == "done" and pretty_print_tc("t") == "done"
    assert calls == [("s", ["spans"]), ("t", ["textcat"])]


def test_pretty_print_prints_each_task_as_it_is_read(capsys):
    def stream():
        yield {"text": "first"}
        assert capsys.readouterr().out == "first\n\n"
        yield {"text": "second"}
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        pretty_print(stream(), [])
    assert capsys.readouterr().out == "second\n\n"
    assert pretty_print([]) is None
    assert capsys.readouterr().out == ""


# Training curves --------------------------------------------------------------------


@pytest.mark.parametrize("score, prev", [(math.nan, 0.5), (0.5, math.nan), (math.inf, math.inf), (-math.inf, -math.inf)])
def test_a_nan_change_has_no_marker(score, prev):
    change, marker = get_diff(score, prev)
    assert math.isnan(change) and marker == " "
    assert get_diff(math.inf, 0.5) == (math.inf, "▲") and get_diff(-math.inf, 0.5) == (-math.inf, "▼")


@pytest.mark.parametrize(
    "score, prev, no_utf8, expected",
    [
        (0.5, None, False, (None, " ")),
        (0.9, 0.8, False, (0.1, "▲")),
        (0.7, 0.8, False, (-0.1, "▼")),
        (3, 1, False, (2, "▲")),
        (0.9, 0.8, True, (0.1, "+")),
        (0.7, 0.8, True, (-0.1, "-")),
        (0.8512, 0.8488, False, (0.0, " ")),
        (0.846, 0.85, True, (-0.0, " ")),
        (0.857, 0.85, False, (0.01, "▲")),
    ],
)
def test_get_diff(monkeypatch, score, prev, no_utf8, expected):
    monkeypatch.setattr(printers, "NO_UTF8", no_utf8)
    change, marker = get_diff(score, prev_score=prev)
    assert (change, marker) == expected
    assert type(change) is type(expected[0])


def test_get_diff_reads_no_utf8_at_each_call(monkeypatch):
    monkeypatch.setattr(printers, "NO_UTF8", False)
    assert get_diff(2, 1)[1] == "▲"
    monkeypatch.setattr(printers, "NO_UTF8", 1)
    assert get_diff(2, 1)[1] == "+"


@pytest.fixture
def blocked_plotext(monkeypatch):
    monkeypatch.setitem(sys.modules, "plotext", None)  # any import of it fails


@pytest.mark.parametrize("value", [False, None, 1, "yes", 1.0])
def test_get_plotext_only_for_true_itself(blocked_plotext, value):
    assert get_plotext(value) is None


class Recorder:
    """Stands in for msg and print: every call, in order."""

    def __init__(self):
        self.calls = []

    def print(self, *args):
        self.calls.append(("print",) + args)

    def row(self, data, **kwargs):
        self.calls.append(("row", list(data), kwargs))

    def __getattr__(self, name):  # warn, good, fail, text
        return lambda *args, **kwargs: self.calls.append((name,) + args + tuple(kwargs.items()))


@pytest.fixture
def out(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(printers, "msg", recorder)
    monkeypatch.setattr(printers, "print", recorder.print, raising=False)
    monkeypatch.setattr(printers, "NO_UTF8", False)
    return recorder.calls


DEFAULTS = {"ner": "ents_f", "textcat": "cats_score"}


def sample(score, ner=0.5, textcat=0.5):
    return {"score": score, "other_scores": {"ents_f": ner, "cats_score": textcat}}


def run_curve(samples, pipes=("ner",), show_plot=False):
    with train_curve_printer(list(pipes), DEFAULTS, show_plot) as result:
        prev = None
        for factor, sc in samples:
            result(factor, sc, prev)
            prev = sc
    return result


def test_table_rows(out):
    run_curve([(0.25, sample(0.85, 0.7, 0.3)), (0.5, sample(0.8, 0.75, 0.3)), (1.0, sample(0.9, 0.7, 0.2))],
              pipes=["ner", "textcat"])
    widths = {"widths": [4, 6, 6, 6]}
    rows = {"widths": [4, 6, 6, 6], "aligns": ["r"] * 5}
    assert out[:6] == [
        ("print", ""),
        ("row", ["%", "Score", "ner", "textcat"], widths),
        ("row", ["----", "------", "------", "------"], widths),
        ("row", ["25%", "0.85  ", "0.70  ", "0.30  "], rows),
        ("row", ["50%", "0.80 ▼", "0.75 ▲", "0.30  "], rows),
        ("row", ["100%", "0.90 ▲", "0.70 ▼", "0.20 ▼"], rows),
    ]


class LongList(list):
    def __init__(self, length):
        super().__init__(["ner"])
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("length", [sys.maxsize, sys.maxsize - 3, 2**60])
def test_pipes_longer_than_any_list_fail_cleanly(out, length):
    with pytest.raises(MemoryError):
        with train_curve_printer(LongList(length), DEFAULTS):
            pass
    assert out == []


def test_table_without_pipes_and_pipes_that_are_not_a_list(out):
    with train_curve_printer([], {}) as result:
        result(1.0, sample(0.5), None)
    assert out == [
        ("print", ""),
        ("row", ["%", "Score"], {"widths": [4, 6]}),
        ("row", ["----", "------"], {"widths": [4, 6]}),
        ("row", ["100%", "0.50  "], {"widths": [4, 6], "aligns": ["r", "r", "r"]}),
    ]
    with pytest.raises(TypeError):
        with train_curve_printer(("ner",), DEFAULTS):
            pass


@pytest.mark.parametrize(
    "scores, verdict",
    [
        ([0.80, 0.85, 0.85], ("warn", "Accuracy stayed the same in the last sample")),
        ([0.80, 0.8488, 0.8512], ("warn", "Accuracy stayed the same in the last sample")),
        ([0.80, 0.85, 0.90], ("good", "Accuracy improved in the last sample")),
        ([0.90, 0.85], ("fail", "Accuracy decreased in the last sample")),
    ],
)
def test_verdict_on_the_last_change(out, scores, verdict):
    run_curve([(i / 4, sample(s)) for i, s in enumerate(scores, 1)])
    assert out[3 + len(scores):] == [("print", ""), verdict, ("text", HINT)]


def test_a_last_change_that_is_not_a_number(out):
    run_curve([(0.5, sample(0.8)), (0.75, sample(math.nan)), (1.0, sample(0.8))])
    assert [c[1][1] for c in out if c[0] == "row"][3:] == ["nan  ", "0.80  "]
    assert out[-3:] == [("print", ""), ("warn", "Accuracy change in the last sample is not a number"), ("text", HINT)]


@pytest.mark.parametrize("samples", [[], [(0.5, sample(0.9))], [(0.5, sample(0.9)), (0.75, None), (1.0, {})]])
def test_no_verdict_without_a_second_sample(out, samples):
    run_curve(samples)
    rows = [c for c in out if c[0] == "row"]
    assert len(out) == 1 + len(rows) and len(rows) == 2 + (1 if samples else 0)


def test_a_false_previous_sample_counts_as_none(out):
    with train_curve_printer(["ner"], DEFAULTS) as result:
        result(0.5, sample(0.8, 0.6), {})
        result(1.0, sample(0.9, 0.7), None)
    assert [c[1] for c in out if c[0] == "row"][2:] == [["50%", "0.80  ", "0.60  "], ["100%", "0.90  ", "0.70  "]]
    assert out[-1][0] == "row"  # nothing recorded as a change: no verdict


def test_exception_in_the_block_prints_no_summary(out, monkeypatch):
    plot, calls = stand_in(["plot", "figsize", "nocolor", "yticks", "xticks", "show"])
    monkeypatch.setitem(sys.modules, "plotext", plot)
    error = ValueError("stop")
    with pytest.raises(ValueError) as info:
        with train_curve_printer(["ner"], DEFAULTS, show_plot=True) as result:
            result(0.5, sample(0.8), None)
            result(1.0, sample(0.9), sample(0.8))
            raise error
    assert info.value is error
    assert out[-1][0] == "row" and len(out) == 5
    assert calls == []


def test_a_failing_component_column_keeps_the_sample_recorded(out):
    with train_curve_printer(["ner"], DEFAULTS) as result:
        result(0.5, sample(0.8), None)
        with pytest.raises(KeyError):
            result(1.0, {"score": 0.9, "other_scores": {}}, sample(0.8))
        with pytest.raises(KeyError):
            result(1.0, {"other_scores": {}}, None)
    assert len([c for c in out if c[0] == "row"]) == 3
    assert out[-3:] == [("print", ""), ("good", "Accuracy improved in the last sample"), ("text", HINT)]


def test_each_block_has_its_own_row_printer(out):
    first = run_curve([(0.5, sample(0.8))])
    second = run_curve([(0.5, sample(0.9))])
    assert first is not second
    assert first.__qualname__ == "train_curve_printer.<locals>.result" and first.__doc__ is None
    assert first.__annotations__ == {"factor": float, "sc": printers.Dict[str, printers.Any],
                                     "prev_sc": printers.Dict[str, printers.Any], "return": None}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'prev_sc'"):
        first(0.5, sample(0.8))


def test_nothing_happens_before_the_block_is_entered(out):
    manager = train_curve_printer(["ner"], DEFAULTS, show_plot=True)
    assert out == []
    del manager


def stand_in(names):
    """A plotting module offering `names`, recording the calls."""
    calls = []
    module = types.ModuleType("plotext")
    for name in names:
        setattr(module, name, lambda *args, name=name: calls.append((name,) + args))
    return module, calls


# What each shape of the library offers, and the colour and size calls made on it.
VARIANTS = {
    "figsize": ["clf", "plot", "figsize", "nocolor", "plotsize", "colorless", "yticks", "xticks", "show"],
    "plotsize": ["clf", "plot", "plotsize", "colorless", "theme", "yticks", "xticks", "show"],
    "plotsize-theme": ["clf", "plot", "plotsize", "theme", "yticks", "xticks", "show"],  # plotext 5.3.2
    "none": ["plot", "yticks", "xticks", "show"],
}
COLOR_AND_SIZE = {
    "figsize": ([("nocolor",)], [("figsize", 40, 12)]),
    "plotsize": ([("colorless",)], [("plotsize", 40, 12)]),
    "plotsize-theme": ([("theme", "clear")], [("plotsize", 40, 12)]),
    "none": ([], []),
}


@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_plot_calls_what_the_library_offers(out, monkeypatch, variant):
    plot, calls = stand_in(VARIANTS[variant])
    monkeypatch.setitem(sys.modules, "plotext", plot)
    # the same factor twice: one point, at the first position, with the later score
    run_curve([(0.25, sample(0.8)), (0.5, sample(0.85)), (0.25, sample(0.9))], show_plot=True)
    x, y = [0.25, 0.5], [0.9, 0.85]
    color, size = COLOR_AND_SIZE[variant]
    clear = [("clf",)] if "clf" in VARIANTS[variant] else []
    assert calls == clear + color + [("plot", x, y)] + size + [
        ("yticks", y, ["0.90", "0.85"]), ("xticks", x, ["25%", "50%"]), ("show",)]
    assert out[-4:] == [("print", ""), ("print", ""), ("good", "Accuracy improved in the last sample"), ("text", HINT)]


def test_samples_that_are_not_finite_are_left_out_of_the_plot(out, monkeypatch):
    plot, calls = stand_in(VARIANTS["plotsize-theme"])
    monkeypatch.setitem(sys.modules, "plotext", plot)
    run_curve([(0.25, sample(0.8)), (0.5, sample(math.inf)), (math.nan, sample(0.7)), (1.0, sample(0.9))],
              show_plot=True)
    assert [c[1][:2] for c in out if c[0] == "row"][2:] == [
        ["25%", "0.80  "], ["50%", "inf ▲"], ["nan%", "0.70 ▼"], ["100%", "0.90 ▲"]]
    assert ("plot", [0.25, 1.0], [0.8, 0.9]) in calls and ("yticks", [0.8, 0.9], ["0.80", "0.90"]) in calls


@pytest.mark.parametrize("scores", [[], [math.nan], [math.inf, -math.inf]])
def test_no_plot_without_a_finite_sample(out, monkeypatch, scores):
    plot, calls = stand_in(VARIANTS["plotsize-theme"])
    monkeypatch.setitem(sys.modules, "plotext", plot)
    run_curve([(i / 2, sample(s)) for i, s in enumerate(scores, 1)], show_plot=True)
    assert calls == []
    assert out.count(("print", "")) == (2 if len(scores) > 1 else 1)  # before the table and the verdict only


def test_a_library_without_plotting_functions_draws_nothing(out, monkeypatch):
    monkeypatch.setitem(sys.modules, "plotext", types.ModuleType("plotext"))
    run_curve([(0.5, sample(0.8)), (1.0, sample(0.8))], show_plot=True)
    assert out[-3:] == [("print", ""), ("warn", "Accuracy stayed the same in the last sample"), ("text", HINT)]


def test_an_error_inside_the_library_is_one_warning_line(out, monkeypatch):
    plot, calls = stand_in(VARIANTS["plotsize-theme"])

    def broken(*args):
        raise ValueError("no room\nfor \x1b[2Jthe plot")

    plot.plot = broken
    monkeypatch.setitem(sys.modules, "plotext", plot)
    run_curve([(0.5, sample(0.8)), (1.0, sample(0.9))], show_plot=True)
    assert out[-5:] == [("print", ""), ("warn", "Training curve not plotted: ValueError: no room for \\x1b[2Jthe plot"),
                        ("print", ""), ("good", "Accuracy improved in the last sample"), ("text", HINT)]

    plot.plot = lambda *args: (_ for _ in ()).throw(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        run_curve([(0.5, sample(0.8))], show_plot=True)


@pytest.mark.parametrize("show_plot", [1, "yes", None])
def test_show_plot_other_than_true_draws_nothing(out, blocked_plotext, show_plot):
    run_curve([(0.5, sample(0.8)), (1.0, sample(0.9))], show_plot=show_plot)
    assert [c[0] for c in out[-3:]] == ["print", "good", "text"]
    assert out.count(("print", "")) == 2


@pytest.fixture
def plotext():
    plotext = pytest.importorskip("plotext")
    plotext.clf()
    yield plotext
    plotext.clf()


def test_golden_output_with_the_real_plotext(capsys, monkeypatch, plotext):
    monkeypatch.setattr(printers, "NO_UTF8", False)
    samples = [(0.25, sample(0.80, 0.70)), (0.5, sample(0.85, 0.75)), (0.75, sample(0.85, 0.80)),
               (1.0, sample(0.90, 0.78))]
    run_curve(samples, show_plot=True)
    raw = capsys.readouterr().out
    assert not COLOUR.search(raw.split("\n\n")[1])
    text = ANSI.sub("", raw)
    assert text.startswith("\n")
    table, plot, summary = text[1:].split("\n\n")
    assert table == "\n".join([
        "%      Score    ner   ",
        "----   ------   ------",
        " 25%   0.80     0.70  ",
        " 50%   0.85 ▲   0.75 ▲",
        " 75%   0.85     0.80 ▲",
        "100%   0.90 ▲   0.78 ▼",
    ])
    lines = plot.splitlines()
    assert [line[:4] for line in lines if line[:4].strip()] == ["0.90", "0.85", "0.80"]
    assert lines[-1].split() == ["25%", "50%", "75%", "100%"]
    assert max(len(line) for line in lines) == 40 and len(lines) == 12
    assert summary.startswith("✔ Accuracy improved in the last sample\nAs a rule of thumb")


def plotted(capsys, scores):
    """A curve of `scores` drawn with the real library: the y tick labels of
    its plot (top down) and the first line of each message after it."""
    run_curve([(i / len(scores), sample(s)) for i, s in enumerate(scores, 1)], show_plot=True)
    raw = capsys.readouterr().out.splitlines()
    plot = [line for line in raw if any(edge in line for edge in "┌┤│└")]
    assert not any(COLOUR.search(line) for line in plot)
    ticks = [line[:4] for line in (ANSI.sub("", line) for line in plot) if line[4] == "┤"]
    return ticks, [line for line in (ANSI.sub("", line) for line in raw) if line.startswith(("✔", "✘", "⚠"))]


def test_each_plot_shows_its_own_curve(capsys, monkeypatch, plotext):
    monkeypatch.setattr(printers, "NO_UTF8", False)
    assert plotted(capsys, [0.10, 0.20, 0.30])[0] == ["0.30", "0.20", "0.10"]
    assert plotted(capsys, [0.70, 0.80, 0.90])[0] == ["0.90", "0.80", "0.70"]


@pytest.mark.parametrize(
    "scores, ticks, lines",
    [
        ([0.5, math.inf, 0.7], ["0.70", "0.50"], ["✘ Accuracy decreased in the last sample"]),
        ([0.5, 0.6, -math.inf], ["0.60", "0.50"], ["✘ Accuracy decreased in the last sample"]),
        ([0.5, 0.6, math.nan], ["0.60", "0.50"], ["⚠ Accuracy change in the last sample is not a number"]),
        ([math.nan, math.inf], [], ["⚠ Accuracy change in the last sample is not a number"]),
        # finite, but beyond what the library can scale: its error is one warning line
        ([1e308, -1e308], [], ["⚠ Training curve not plotted: ValueError:", "✘ Accuracy decreased in the last sample"]),
    ],
)
def test_a_plot_never_fails_the_block(capsys, monkeypatch, plotext, scores, ticks, lines):
    monkeypatch.setattr(printers, "NO_UTF8", False)
    got_ticks, got_lines = plotted(capsys, scores)
    assert got_ticks == ticks and len(got_lines) == len(lines)
    assert all(got.startswith(want) for got, want in zip(got_lines, lines))
    assert plotted(capsys, [0.70, 0.80, 0.90]) == (["0.90", "0.80", "0.70"], ["✔ Accuracy improved in the last sample"])


def test_missing_plotext_ends_the_process_with_the_message():
    code = (
        "import sys; sys.modules['plotext'] = None\n"
        "from tessary.components.printers import train_curve_printer\n"
        "with train_curve_printer(['ner'], {'ner': 'ents_f'}, show_plot=True):\n"
        "    print('inside the block')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    out = ANSI.sub("", done.stdout)
    assert "Train curve plots require the plotext library" in out and "pip install plotext" in out
    assert "inside the block" not in out and "Score" not in out


def test_blocks_keep_no_memory(monkeypatch):
    def quiet(*args, **kwargs):
        pass

    monkeypatch.setattr(printers, "msg", types.SimpleNamespace(row=quiet, good=quiet, text=quiet))
    monkeypatch.setattr(printers, "print", quiet, raising=False)

    def run():
        for _ in range(300):
            run_curve([(0.5, sample(0.8)), (1.0, sample(0.9))], pipes=["ner", "textcat"])
            try:
                with train_curve_printer(["ner"], DEFAULTS) as result:
                    result(0.5, sample(0.8), None)
                    raise KeyError("x")
            except KeyError:
                pass

    assert held_after(run) < 16 * 1024
