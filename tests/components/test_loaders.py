import builtins
import bz2
import io
import json
import logging
import os
import re
from pathlib import Path
from urllib.parse import unquote

import catalogue
import pytest
import srsly
from hypothesis import given, settings
from hypothesis import strategies as st

from deep import SMALL_STACK, nested, raised
from tessary import app
from tessary.components import loaders
from tessary.components.db import Database
from tessary.components.loaders import (
    CSV,
    JSON,
    JSONL,
    TXT,
    Base64,
    Images,
    ImageServer,
    Reddit,
    Server,
    _add_attrs,
    _rehash_stream,
    get_loader,
    get_stream,
)
from tessary.util import BINARY_ATTR, INPUT_HASH_ATTR, TASK_HASH_ATTR, UNSET, registry

HINT = (
    "This error pretty much always means that there's something wrong with this line of JSON and "
    "Python can't load it. Even if you think it's correct, something must confuse it. Try calling "
    "json.loads(line) on each line or use a JSON linter."
)


def write(path, text, encoding="utf8"):
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return path


@pytest.fixture
def logs(monkeypatch):
    lines = []
    monkeypatch.setattr(loaders, "log", lambda msg, details=None: lines.append((msg, details)))
    return lines


@pytest.fixture
def opened(monkeypatch):
    """Every file the loaders open through the host's open()."""
    files = []
    real_open = builtins.open

    def spy(*args, **kwargs):
        f = real_open(*args, **kwargs)
        files.append(f)
        return f

    monkeypatch.setattr(builtins, "open", spy)
    return files


class FakePrinter:
    """Stands in for msg: records each fail() and ends the 'process' as it does."""

    def __init__(self):
        self.failures = []

    def fail(self, *args, **kwargs):
        self.failures.append((args, kwargs))
        raise SystemExit(kwargs.get("exits"))


@pytest.fixture
def printer(monkeypatch):
    fake = FakePrinter()
    monkeypatch.setattr(loaders, "msg", fake)
    return fake


def fails_with(printer, pull, *args):
    """pull() calls msg.fail(*args, exits=1), which ends the process."""
    with pytest.raises(SystemExit) as exc:
        pull()
    assert exc.value.code == 1
    assert printer.failures[-1] == (args, {"exits": 1})


# Module set-up ------------------------------------------------------------------


def test_import_registers_the_eleven_loaders_in_order():
    ids = [name[-1] for name in catalogue.REGISTRY if name[:2] == ("tessary", "loaders")]
    assert ids == ["jsonl", "json", "csv", "txt", "images", "audio", "video",
                   "image-server", "audio-server", "video-server", "reddit"]
    assert registry.loaders.get("jsonl") is JSONL
    assert registry.loaders.get("image-server") is ImageServer
    assert registry.loaders.get("reddit") is Reddit
    assert "Base64" not in ids and "server" not in ids
    assert loaders.IMAGE_FILE_EXT == (".jpg", ".jpeg", ".png", ".gif", ".svg")
    assert loaders.AUDIO_FILE_EXT == (".mp3", ".m4a", ".wav")
    assert loaders.VIDEO_FILE_EXT == (".mpeg", ".mpg", ".mp4")


def test_docstrings_begin_with_the_signatures():
    assert get_stream.__doc__.splitlines()[:4] == [
        "get_stream(source: Union[str, Path], api: Optional[str] = None, loader: Optional[str] = None, "
        "rehash: bool = False, dedup: bool = False, input_key: Union[str, object] = UNSET, "
        "skip_invalid: bool = True, is_binary: Optional[bool] = None) -> StreamType",
        "",
        "Get a stream of annotation examples. Mostly used to process arguments",
        "passed in via the command line.",
    ]
    assert "api (str): DEPRECATED: Name of API loader, or None." in get_stream.__doc__
    assert get_loader.__doc__.splitlines()[2:4] == [
        "Get the respective loader based on a loader or API ID and/or file path.",
        "If no loader is set, it will be guessed based on the file extension.",
    ]
    assert _rehash_stream.__doc__ == "_rehash_stream(stream: StreamType) -> StreamType"
    for fn, summary in [(JSONL, "Stream JSONL."), (CSV, "Read CSV and parse contents as dict, keyed by title row."),
                        (Images, "Stream in images from a directory.")]:
        lines = fn.__doc__.splitlines()
        assert lines[0].startswith(fn.__name__ + "(f: Union[str, Path")
        assert lines[2] == summary and lines[-1] == "YIELDS (dict): The annotation tasks."
    assert Reddit.__doc__ == "Stream cleaned comments from Reddit."
    assert Reddit.__init__.__doc__.splitlines()[0] == (
        "Reddit.__init__(self, file_path: Union[str, Path], meta_keys: Dict[str, str] = "
        "{'subreddit': 'section'}) -> None")


def test_argument_binding():
    with pytest.raises(TypeError):
        _rehash_stream(stream=[])  # positional only
    with pytest.raises(TypeError):
        JSONL(f="x.jsonl")
    with pytest.raises(TypeError):
        get_stream()
    assert list(_add_attrs([{"a": 1}], is_binary=True)) == [{"a": 1, BINARY_ATTR: True}]
    assert Images(f="missing", file_ext=None).__name__ == "Images"  # never pulled


# get_stream: source kinds -----------------------------------------------------------


def test_supplied_iterable_is_the_stream(logs):
    tasks = [{"text": "a"}, {"text": "b", BINARY_ATTR: True}]
    assert [t for t in get_stream(tasks)] == tasks
    out = list(get_stream(iter(tasks)))
    assert out[0] is tasks[0] and out[1] is tasks[1] and BINARY_ATTR not in tasks[0]
    assert logs[0] == ("LOADER: Using supplied iterable source as stream", repr(tasks))
    assert all(t[BINARY_ATTR] is True for t in get_stream(tasks, is_binary=True))
    assert all(t[BINARY_ATTR] is False for t in get_stream(tasks, is_binary=False))


class Records(list):
    """A list source that counts how often its text form is made."""

    reprs = 0

    def __repr__(self):
        Records.reprs += 1
        return super().__repr__()


def test_source_text_is_made_only_for_a_debug_line(caplog):
    source = Records([{"text": "a"}])
    Records.reprs = 0
    with caplog.at_level(logging.INFO, logger="tessary"):
        assert list(get_stream(source)) == source
    assert Records.reprs == 0 and caplog.records == []
    with caplog.at_level(logging.DEBUG, logger="tessary"):
        list(get_stream(source))
    assert Records.reprs == 1
    assert caplog.records[0].getMessage() == "LOADER: Using supplied iterable source as stream " + repr(repr(source))


@pytest.mark.parametrize("source", ["-", None])
@pytest.mark.parametrize("loader,text,expected", [
    (None, '{"text": "a"}\n{"text": "b"}\n', ["a", "b"]),
    ("", '{"text": "a"}\n', ["a"]),
    ("txt", "  a \n\nb\n", ["a", "b"]),
])
def test_standard_input(monkeypatch, logs, source, loader, text, expected):
    stdin = io.StringIO(text)
    monkeypatch.setattr("sys.stdin", stdin)
    stream = get_stream(source, loader=loader)
    assert ("LOADER: Reading stream from sys.stdin", None) in logs
    assert [t["text"] for t in stream] == expected
    assert not stdin.closed


@pytest.fixture
def db(monkeypatch, tmp_path):
    database = Database(tmp_path / "tasks.db")
    database.add_examples([{"text": "a", "answer": "accept"}, {"text": "b", "answer": "reject"},
                           {"text": "c"}, {"text": "d", "answer": "accept"}], datasets=["news:2024"])
    database.add_examples([{"text": "x"}], datasets=["plain"])
    monkeypatch.setattr(loaders, "connect", lambda: database)
    return database


@pytest.mark.parametrize("source,texts,log", [
    ("dataset:plain", ["x"], "LOADER: Loading stream from dataset plain (answer: all)"),
    ("dataset:news:2024:accept", ["a", "d"], "LOADER: Loading stream from dataset news:2024 (answer: accept)"),
    ("dataset:news:2024:all", ["a", "b", "c", "d"], None),
    ("dataset:news:2024:", [], "LOADER: Loading stream from dataset news:2024 (answer: )"),
    ("dataset:news:2024:ACCEPT", [], None),
])
def test_dataset_source(db, logs, source, texts, log):
    assert [t["text"] for t in get_stream(source)] == texts
    if log:
        assert logs[0] == (log, None)


def test_missing_dataset_ends_the_process(db, printer):
    fails_with(printer, lambda: get_stream("dataset:news"), "Can't find dataset news in database")
    # A Path is never a dataset source: it goes to the file branch.
    fails_with(printer, lambda: get_stream(Path("dataset:plain")), "No loader found for ''")


def test_api_loader(monkeypatch, logs):
    calls = []

    def api_loader(query, key):
        calls.append((query, key))
        return [{"text": query}]

    monkeypatch.setitem(catalogue.REGISTRY, ("tessary", "apis", "news_api"), api_loader)
    config = {}
    monkeypatch.setattr(loaders, "get_config", lambda: config)
    assert list(get_stream("cats", api="news_api")) == [{"text": "cats"}]
    assert config == {"api_keys": {}} and calls == [("cats", None)]
    assert ("LOADER: Loading stream from API 'news_api'", None) in logs
    assert logs[-1] == ("LOADER: Using API 'news_api' with query 'cats'", None)
    config["api_keys"]["news_api"] = "secret"
    list(get_stream("dogs", api="news_api"))
    # Named through `loader` only, the key is looked up for api=None.
    config["api_keys"][None] = "other"
    list(get_stream("birds", loader="news_api"))
    assert calls[1:] == [("dogs", "secret"), ("birds", "other")]


def test_file_source_finds_the_loader(tmp_path, logs, printer):
    txt = write(tmp_path / "a.txt", "hello\n")
    assert [t["text"] for t in get_stream(str(txt))] == ["hello"]
    assert ("LOADER: Using file extension 'txt' to find loader", str(txt)) in logs
    assert ("LOADER: Loading stream from txt", None) in logs
    # An explicit loader wins; an unregistered one gives way to the suffix.
    csv = write(tmp_path / "a.csv", '{"text": "json line"}\n')
    logs.clear()
    assert [t["text"] for t in get_stream(csv, loader="jsonl")] == ["json line"]
    assert not any("file extension" in line for line, _ in logs)
    write(csv, "text\nrow\n")
    assert [t["text"] for t in get_stream(csv, loader="nope")] == ["row"]
    upper = write(tmp_path / "a.TXT", "x\n")
    fails_with(printer, lambda: get_stream(str(upper)), "No loader found for 'TXT'")
    fails_with(printer, lambda: get_stream(str(tmp_path / "README")), "No loader found for ''")
    fails_with(printer, lambda: get_stream(12), "No loader found for 'None'")
    fails_with(printer, lambda: get_loader("nope"), "No loader found for 'nope'")


def test_loader_lines_and_calls_happen_at_the_call(tmp_path, logs):
    get_stream(str(tmp_path / "never.jsonl"), rehash=True)  # never pulled: no failure
    assert [line for line, _ in logs] == [
        "LOADER: Using file extension 'jsonl' to find loader",
        "LOADER: Loading stream from jsonl",
        "LOADER: Rehashing stream",
    ]


def test_wrappers_in_order():
    tasks = [{"text": "a"}, {"text": ""}, {"text": "a"}, {"text": "b", BINARY_ATTR: True}]
    out = list(get_stream([dict(t) for t in tasks], rehash=True, dedup=True, input_key="text"))
    assert [t["text"] for t in out] == ["a", "b"]
    assert all(INPUT_HASH_ATTR in t and TASK_HASH_ATTR in t for t in out)
    assert out[1][BINARY_ATTR] is True  # None leaves the flag alone
    with pytest.raises(KeyError):
        next(get_stream([{"text": "a"}], dedup=True))
    with pytest.raises(ValueError, match="Invalid 'text' task"):
        list(get_stream([{"text": "a"}, {}], input_key="text", skip_invalid=False))
    stale = {"text": "new", INPUT_HASH_ATTR: 1, TASK_HASH_ATTR: 2}
    assert next(get_stream([stale], rehash=True))[INPUT_HASH_ATTR] != 1
    assert get_stream([], input_key=UNSET).__name__ == "_add_attrs"


# Text-file loaders ----------------------------------------------------------------


@pytest.mark.parametrize("text", [
    '{"text": "1"}\n{"text": "2"}\n',
    '\ufeff{"text": "1"}\n{"text": "2"}\n',  # a byte-order mark, as editors write it
    '{"text": "1"}\r\n{"text": "2"}\r\n\r\n',
    '\n  \n{"text": "1"}\n\n\t\n{"text": "2"}\n\n',
    '{"text": "1"}\n{"text": "2"}',
])
def test_jsonl_skips_blank_lines_and_a_byte_order_mark(tmp_path, text):
    path = write(tmp_path / "a.jsonl", text)
    assert [t["text"] for t in JSONL(path)] == ["1", "2"]
    assert [t["text"] for t in JSONL(io.StringIO(text))] == ["1", "2"]


def test_jsonl_names_the_bad_line_counting_blank_lines(tmp_path, printer):
    path = write(tmp_path / "a.jsonl", '\ufeff{"text": "1"}\r\n{"text": "2"}\n\n{"text": 4\n')
    stream = JSONL(path)
    assert [next(stream)["text"], next(stream)["text"]] == ["1", "2"]
    fails_with(printer, lambda: next(stream), "Failed to load task (invalid JSON on line 4)", HINT)
    # A mark is only a mark at the start of the file.
    stream = JSONL(io.StringIO('{"a": 1}\n\ufeff{"a": 2}\n'))
    next(stream)
    fails_with(printer, lambda: next(stream), "Failed to load task (invalid JSON on line 2)", HINT)


def test_the_real_printer_ends_the_process(capsys):
    with pytest.raises(SystemExit) as exc:
        list(JSONL(io.StringIO('{"a": 1}\n{a}\n')))
    assert exc.value.code == 1
    assert "Failed to load task (invalid JSON on line 2)" in capsys.readouterr().out


@pytest.mark.parametrize("line,title,text", [
    ("[1, 2]", "Invalid task: expected dict, got <class 'list'>", "[1, 2]"),
    ('"text"', "Invalid task: expected dict, got <class 'str'>", "'text'"),
    ("-", "Failed to load task (invalid JSON on line 2)", HINT),
    ("{'text': 1}", "Failed to load task (invalid JSON on line 2)", HINT),
])
def test_jsonl_bad_lines(printer, line, title, text):
    stream = JSONL(io.StringIO('{"a": 1}\n' + line + "\n"))
    assert next(stream) == {"a": 1}
    fails_with(printer, lambda: next(stream), title, text)


def test_json_loader(tmp_path, printer):
    path = write(tmp_path / "a.json", '[{"text": "a"}, {"text": "b"}, 3]')
    stream = JSON(path)
    assert [next(stream), next(stream)] == [{"text": "a"}, {"text": "b"}]
    fails_with(printer, lambda: next(stream), "Invalid task: expected dict, got type <class 'int'>", "3")
    write(path, '{"text": "a"}')
    fails_with(printer, lambda: list(JSON(path)), "Invalid JSON file: expected list, got <class 'dict'>")
    write(path, "[]")
    assert list(JSON(path)) == []
    for broken in ["", "[{]"]:
        write(path, broken)
        with pytest.raises(ValueError):
            list(JSON(path))
    assert list(JSON(io.StringIO('[{"a": 1}]'))) == [{"a": 1}]
    write(path, '\ufeff[{"text": "a"}]\r\n')
    assert list(JSON(path)) == [{"text": "a"}]
    assert list(JSON(io.BytesIO(b'\xef\xbb\xbf[{"a": 1}]'))) == [{"a": 1}]


@pytest.mark.parametrize("loader", [JSONL, JSON, CSV, TXT])
def test_missing_path_fails_at_first_pull(tmp_path, printer, loader):
    missing = tmp_path / "sub" / ".." / "missing.file"
    stream = loader(str(missing))  # nothing happens at the call
    fails_with(printer, lambda: next(stream), f"Can't find file {missing}", str(missing.resolve()))
    link = tmp_path / "dangling"
    link.symlink_to(tmp_path / "nowhere")
    fails_with(printer, lambda: next(loader(link)), f"Can't find file {link}", str(link.resolve()))


# A name that would command the terminal: a title, a CSI from C1, a carriage return.
HOSTILE = "\x1b]0;OWNED\x07\x9b2J\r"
SHOWN = "\\x1b]0;OWNED\\x07\\x9b2J\\r"


@pytest.mark.parametrize("pull, title, text", [
    (lambda d, db: next(JSONL(d / f"a{HOSTILE}.jsonl")), "Can't find file {d}/a{shown}.jsonl", "{d}/a{shown}.jsonl"),
    (lambda d, db: get_stream(str(d / f"a.j{HOSTILE}")), "No loader found for 'j{shown}'", None),
    (lambda d, db: get_stream(f"dataset:n{HOSTILE}"), "Can't find dataset n{shown} in database", None),
    (lambda d, db: next(Images(d / HOSTILE)), "Can't load from directory: {d}/{shown}", "{d}/{shown}"),
])
def test_fatal_messages_show_control_characters_as_escapes(tmp_path, db, printer, pull, title, text):
    where = tmp_path.resolve()
    expected = [part.format(d=where, shown=SHOWN) for part in (title, text) if part]
    with pytest.raises(SystemExit):
        pull(where, db)
    assert printer.failures[-1] == (tuple(expected), {"exits": 1})


def test_the_real_printer_shows_a_path_never_sends_it(tmp_path, capsys):
    # "\udcff": the byte 0xff of a file name that is not UTF-8, which the
    # captured stream (strict UTF-8, as a terminal's) could not take raw.
    with pytest.raises(SystemExit):
        next(TXT(tmp_path / f"a{HOSTILE}\x1b[2J\udcff.txt"))
    out = re.sub(r"\x1b\[[0-9;]*m", "", capsys.readouterr().out)  # the printer's own colours
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", out)
    assert f"a{SHOWN}\\x1b[2J\\udcff.txt" in out


@pytest.mark.parametrize("loader", [JSONL, JSON, CSV, TXT])
def test_reading_errors_reach_the_caller(tmp_path, loader):
    with pytest.raises(IsADirectoryError):
        next(loader(tmp_path))
    bad = write(tmp_path / "bad", b'{"text": "caf\xe9"}\n')
    with pytest.raises(UnicodeDecodeError):
        list(loader(bad))


@pytest.mark.parametrize("loader,text", [
    (JSONL, '{"a": 1}\n{"a": 2}\n'),
    (JSON, '[{"a": 1}, {"a": 2}]'),
    (CSV, "text\na\nb\n"),
    (TXT, "a\nb\n"),
])
def test_files_are_closed(tmp_path, opened, loader, text):
    path = write(tmp_path / "f", text)
    assert len(list(loader(path))) == 2  # read to the end
    stream = loader(path)
    next(stream)
    del stream  # dropped half-way
    stream = loader(path)
    next(stream)
    stream.close()
    assert len(opened) == 3 and all(f.closed for f in opened)


def test_file_is_closed_when_a_bad_line_ends_the_process(tmp_path, opened, printer):
    stream = JSONL(write(tmp_path / "f.jsonl", '{"a": 1}\n[]\n'))
    next(stream)
    assert not opened[0].closed
    fails_with(printer, lambda: next(stream), "Invalid task: expected dict, got <class 'list'>", "[]")
    assert opened[0].closed


def test_open_file_is_read_from_its_position_and_left_open(tmp_path):
    path = write(tmp_path / "a.txt", "skip\nkeep\n")
    with path.open(encoding="utf8") as f:
        f.readline()
        assert list(TXT(f)) == [{"text": "keep"}]
        assert not f.closed


def test_csv_loader(tmp_path):
    path = write(tmp_path / "a.csv",
                 'Text,LABEL,Meta,other\n'
                 'hello,POS,m1,x\n'
                 ',NEG,m2,x\n'
                 '"  ",NEG,m3,x\n'
                 '\n'
                 'long,L,m4,x,surplus,values\n'
                 'short\n')
    assert list(CSV(path)) == [
        {"text": "hello", "label": "POS", "meta": {"meta": "m1"}},
        {"text": "  ", "label": "NEG", "meta": {"meta": "m3"}},
        {"text": "long", "label": "L", "meta": {"meta": "m4"}},
        {"text": "short", "label": None, "meta": {"meta": None}},
    ]
    assert list(list(CSV(path))[0]) == ["text", "label", "meta"]
    write(path, "label,text\nA\n")  # a row that ends before the text column
    assert list(CSV(path)) == [{"text": None, "label": "A"}]
    write(path, "title,body\na,b\n")
    assert list(CSV(path)) == []
    write(path, "text\n")
    assert list(CSV(path)) == []
    write(path, "")
    assert list(CSV(path)) == []


def test_csv_with_byte_order_mark(tmp_path):
    path = write(tmp_path / "excel.csv", "\ufefftext,label\nhello,POS\n")
    assert list(CSV(path)) == [{"text": "hello", "label": "POS"}]
    assert list(CSV(io.StringIO("\ufeffText\nfrom stdin\n"))) == [{"text": "from stdin"}]


def test_txt_loader(tmp_path):
    path = write(tmp_path / "a.txt", "  hello  \n\n   \nworld")
    assert list(TXT(path)) == [{"text": "hello"}, {"text": "world"}]
    assert list(TXT(io.StringIO("a\u00a0\u2003\r\n"))) == [{"text": "a"}]
    assert list(TXT(write(tmp_path / "e.txt", ""))) == []
    assert list(TXT(write(tmp_path / "bom.txt", "\ufeffhello\r\nworld\r\n"))) == [{"text": "hello"}, {"text": "world"}]


# The JSON reader gives what srsly gives ---------------------------------------------

JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=40), inner, max_size=4),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(max_size=40), JSON_VALUES, max_size=5), st.booleans())
def test_jsonl_values_match_srsly(task, ascii_only):
    line = json.dumps(task, ensure_ascii=ascii_only)
    try:
        expected = srsly.json_loads(line)
    except ValueError:  # integers past 64 bits, for instance
        with pytest.raises(SystemExit):
            next(JSONL([line]))
    else:
        assert repr(next(JSONL([line]))) == repr(expected)


@pytest.mark.parametrize("text", [
    '{"a": 1, "b": 2, "a": 3}', "-0", "01", "1.5", "1e3", "-12E-2", "[1,]", '{"a": 1,}', '{"a": 1} x',
    "true x", '"\\ud83d\\ude00"', '"\\ud83d"', '"a\tb"', '"\\u00e9\\/\\b\\f\\n\\r\\t\\"\\\\"', '"\\x"',
    "99999999999999999999", "999999999999999999", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", " [ 1 , { \"k\" : null } ] ", "[" * 100 + "]" * 100, '{"a":tru}', "nul",
    '{"caf\u00e9": "\u00fc\u20ac\U0001f600"}', '"unterminated', "{", "[1 2]", '{"a" 1}',
])
def test_odd_json_behaves_like_srsly(text):
    doc = '[{"v": ' + text + "}]"
    try:
        expected = srsly.json_loads(doc)
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            next(JSON(io.StringIO(doc)))
    else:
        assert repr(list(JSON(io.StringIO(doc)))) == repr(expected)


# Media-folder loaders ------------------------------------------------------------------


@pytest.fixture
def media(tmp_path):
    folder = tmp_path / "media"
    folder.mkdir()
    for name in ["b.png", "A.jpg", "a.JPG", ".hidden.png", "notes.txt", "archive.tar.gz", "cat.01.jpg"]:
        (folder / name).write_bytes(name.encode())
    (folder / "x.png").mkdir()
    (folder / "link.png").symlink_to(folder / "b.png")
    return folder


def test_images_reads_the_folder_in_name_order(media):
    tasks = list(Images(str(media)))
    assert [t["meta"]["file"] for t in tasks] == ["A.jpg", "a.JPG", "b.png", "cat.01.jpg", "link.png"]
    first = tasks[0]
    assert list(first) == ["image", "text", "meta", "path"]
    assert first["image"].startswith("data:image/jpeg;base64,")
    assert first["text"] == "A" and tasks[3]["text"] == "cat.01"
    assert first["path"] == str(media / "A.jpg")
    everything = [t["meta"]["file"] for t in Images(media, file_ext=None)]
    assert "notes.txt" in everything and "archive.tar.gz" in everything
    assert ".hidden.png" not in everything and "x.png" not in everything
    assert list(Images(media, file_ext=(".JPG",))) == []
    tar = next(t for t in Base64(media, "file", file_ext={".gz"}))
    assert tar["text"] == "archive.tar" and list(tar) == ["file", "text", "meta", "path"]


def test_media_loaders_list_only_what_the_server_serves(tmp_path):
    folder = tmp_path / "media"
    folder.mkdir()
    (folder / "a.png").write_bytes(b"a")
    (folder / os.fsdecode(b"\xff.png")).write_bytes(b"not UTF-8")
    (folder / ".hidden.png").write_bytes(b"h")
    (folder / "sub.png").mkdir()
    (tmp_path / "outside.png").write_bytes(b"o")
    for name, target in [("in.png", folder / "a.png"), ("out.png", tmp_path / "outside.png"),
                         ("to_hidden.png", folder / ".hidden.png"), ("dangling.png", folder / "gone.png"),
                         ("to_dir.png", folder / "sub.png"), ("up.png", tmp_path)]:
        (folder / name).symlink_to(target)
    linked = tmp_path / "linked"
    linked.symlink_to(folder)
    for source in [folder, linked]:
        assert [t["meta"]["file"] for t in Images(source)] == ["a.png", "in.png"]
        served = list(ImageServer(source))
        assert [t["meta"]["file"] for t in served] == ["a.png", "in.png"]
        for task in served:  # the web application serves each one
            base, _, name = task["image"].rpartition("/")
            assert app.resolve_user_file(base, unquote(name)) is not None


@pytest.mark.parametrize("loader", [Images, ImageServer])
def test_media_path_must_be_a_folder(media, printer, monkeypatch, loader):
    mounted = []
    monkeypatch.setattr(loaders, "mount_user_files", lambda d: mounted.append(d) or "/u")
    for path in [media / "b.png", media / "missing"]:
        stream = loader(path)  # nothing happens at the call
        fails_with(printer, lambda: next(stream), f"Can't load from directory: {path}", str(path.resolve()))
    assert mounted == []


def test_served_media(media, monkeypatch):
    mounted = []
    monkeypatch.setattr(loaders, "mount_user_files", lambda d: mounted.append(d) or "/files/1")
    tasks = list(ImageServer(str(media)))
    assert mounted == [media] and isinstance(mounted[0], Path)
    assert tasks[2] == {"image": "/files/1/b.png", "meta": {"file": "b.png"}, "path": str(media / "b.png")}
    empty = media / "x.png"
    assert list(Server(empty, "image")) == [] and mounted[-1] == empty


def test_served_names_are_percent_encoded(tmp_path):
    folder = tmp_path / "odd"
    folder.mkdir()
    names = ["a b.png", "c#1.png", "what?.png", "100%.png", "caf\u00e9.png"]
    for name in names:
        (folder / name).write_bytes(b"x")
    tasks = list(ImageServer(folder))
    urls = {t["meta"]["file"]: t["image"] for t in tasks}
    assert urls["a b.png"].endswith("/a%20b.png") and urls["c#1.png"].endswith("/c%231.png")
    assert urls["what?.png"].endswith("/what%3F.png") and urls["100%.png"].endswith("/100%25.png")
    for name, url in urls.items():  # the web application finds each file again
        base, _, quoted = url.rpartition("/")
        assert app.resolve_user_file(base, unquote(quoted)) == (folder / name).resolve()


# Comment-dump loader ------------------------------------------------------------------


def dump(path, *lines):
    with bz2.open(path, "wb") as f:
        f.write(b"".join(line if isinstance(line, bytes) else (json.dumps(line) + "\n").encode() for line in lines))
    return path


COMMENTS = [
    {"body": "*Hello* [there](https://x.org/a)", "subreddit": "python", "score": 3},
    {"body": None, "subreddit": "x"},
    {"body": "[deleted]"},
    {"body": "[removed]", "subreddit": "x"},
    {"body": " [deleted] "},
    {"body": "[Deleted]", "subreddit": {"nested": [1]}},
    {"body": ""},
]


def test_reddit_dump(tmp_path):
    path = dump(tmp_path / "RC_2015.bz2", COMMENTS[0], b"   \n\n", *COMMENTS[1:], b'{"body": "crlf"}\r\n')
    reddit = Reddit(str(path))
    assert reddit.files == [path] and reddit.meta == {"subreddit": "section"}
    tasks = list(reddit)
    assert tasks == [
        {"text": "Hello* there", "meta": {"section": "python"}},
        {"text": "[deleted]", "meta": {"section": "n/a"}},
        {"text": "[Deleted]", "meta": {"section": {"nested": [1]}}},
        {"text": "", "meta": {"section": "n/a"}},
        {"text": "crlf", "meta": {"section": "n/a"}},
    ]
    assert list(reddit) == tasks and list(reddit)[0] is not tasks[0]  # a source read again
    assert [list(t) for t in tasks[:1]] == [["text", "meta"]]
    assert list(Reddit(path, meta_keys={}))[0]["meta"] == {}
    keys = {"subreddit": "where", "score": "where"}  # the later key wins
    assert Reddit(path, keys).get_meta(COMMENTS[0]) == {"where": 3}


def test_reddit_through_get_stream(tmp_path, printer):
    path = dump(tmp_path / "dump.bz2", COMMENTS[0])
    tasks = list(get_stream(path, loader="reddit", rehash=True, is_binary=False))
    assert tasks[0]["text"] == "Hello* there" and tasks[0][BINARY_ATTR] is False and INPUT_HASH_ATTR in tasks[0]
    fails_with(printer, lambda: get_stream(path), "No loader found for 'bz2'")
    with pytest.raises(OSError, match="Can't find file path: " + re.escape(str(tmp_path / "none"))):
        get_stream(str(tmp_path / "none"), loader="reddit")  # at the call


def test_reddit_directory(tmp_path, monkeypatch):
    folder = tmp_path / "dumps"
    folder.mkdir()
    dump(folder / "b.bz2", {"body": "from b"})
    dump(folder / "B.bz2", {"body": "from B"})
    (folder / "c_dir").mkdir()
    dump(folder / ".hidden", {"body": "hidden"})
    reddit = Reddit(folder)
    assert [p.name for p in reddit.files] == [".hidden", "B.bz2", "b.bz2", "c_dir"]
    assert list(reddit.iter_files()) == reddit.files
    opened = []
    real_open = bz2.open
    monkeypatch.setattr(bz2, "open", lambda *a, **k: opened.append(real_open(*a, **k)) or opened[-1])
    stream = iter(reddit)
    assert [next(stream)["text"] for _ in range(3)] == ["hidden", "from B", "from b"]
    with pytest.raises(IsADirectoryError):
        next(stream)
    assert len(opened) == 3 and all(f.closed for f in opened)
    stream = iter(reddit)
    next(stream)
    stream.close()  # closed before the end
    assert opened[-1].closed
    assert list(Reddit(folder / "c_dir")) == []  # an empty directory


def test_reddit_bad_lines(tmp_path):
    path = dump(tmp_path / "d.bz2", {"body": "ok"}, b"not json\n", {"body": "never"})
    stream = iter(Reddit(path))
    assert next(stream)["text"] == "ok"
    with pytest.raises(ValueError):
        next(stream)
    for line, error in [([1], TypeError), ({"text": "no body"}, KeyError), ({"body": 5}, TypeError)]:
        with pytest.raises(error):
            list(Reddit(dump(tmp_path / "e.bz2", line)))
    with pytest.raises(OSError):
        list(Reddit(write(tmp_path / "plain.bz2", "not bz2")))
    assert list(Reddit(dump(tmp_path / "blank.bz2", b"\n  \n"))) == []


@pytest.mark.parametrize("body,valid", [
    (None, False), ("[deleted]", False), ("[removed]", False), ("[Removed]", True), (" [deleted]", True), ("", True),
])
def test_reddit_is_valid(body, valid):
    assert Reddit.is_valid(None, {"body": body}) is valid


@pytest.mark.parametrize("body,text", [
    ("**bold**", "*bold*"),
    ("~~gone~~", "~gone~"),
    ("`", ""),
    (" `code`", "`code"),
    ("end*\n", "end"),
    ("end*\n\n", "end*"),
    ("[link](https://a.b/c) and [rel](/r/x) and [up](HTTPS://A.B)", "link and [rel](/r/x) and [up](HTTPS://A.B)"),
    ("[wiki](http://w.org/A_(b)) tail", "wiki) tail"),
    ("a &gt; b &lt; c &amp; d &quot;", "a > b < c &amp; d &quot;"),
    ("[&gt;x](http://y)", ">x"),
    ("  many\n\n  lines\t\u00a0here \u2003", "many lines here"),
])
def test_reddit_strip_tags(body, text):
    assert Reddit.strip_tags(None, body) == text


def reference_strip_tags(text):
    text = Reddit.link_re.sub(r"\1", text)
    text = text.replace("&gt;", ">").replace("&lt;", "<")
    text = Reddit.pre_format_re.sub("", text)
    text = Reddit.post_format_re.sub("", text)
    return re.sub(r"\s+", " ", text).strip()


PIECES = ["[", "]", "(", ")", "http", "https", "://", "s", "x", "&gt;", "&lt;", "&", "`", "*", "~",
          " ", "\n", "\t", "\u00a0", "\u2028", "\x1c", "\u00e9", "\U0001f600"]


@settings(max_examples=500, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=30).map("".join) | st.text())
def test_strip_tags_matches_the_class_patterns(text):
    assert Reddit.strip_tags(None, text) == reference_strip_tags(text)


def test_reddit_class_patterns():
    assert Reddit.pre_format_re.pattern == "^[`*~]" and Reddit.post_format_re.pattern == "[`*~]$"
    assert Reddit.url_re.sub(r"\1", "[t](%%URL)") == "t"
    assert Reddit.link_re.flags == re.compile("").flags


def test_reddit_default_meta_is_shared(tmp_path):
    path = dump(tmp_path / "d.bz2", {"body": "x"})
    first, second = Reddit(path), Reddit(path)
    assert first.meta is second.meta
    first.meta["score"] = "points"
    try:
        assert Reddit(path).meta == {"subreddit": "section", "score": "points"}
    finally:
        del first.meta["score"]


# Deep values ---------------------------------------------------------------------------


@pytest.mark.parametrize("stack_size", [None, SMALL_STACK], ids=["main thread", "small stack"])
def test_rehashing_values_nested_too_deep_raises_recursion_error(printer, stack_size):
    task = {"text": "a", "spans": nested(kinds=("dict", "list"))}
    assert isinstance(raised(lambda: next(get_stream([task], rehash=True)), stack_size), RecursionError)
    line = "[" * 100_000 + "]" * 100_000  # deeper than the parser reads
    assert isinstance(raised(lambda: next(JSONL([line])), stack_size), SystemExit)
    assert printer.failures[-1][0][0] == "Failed to load task (invalid JSON on line 1)"


# Bad input ------------------------------------------------------------------------------


@pytest.mark.parametrize("pull,error", [
    (lambda: next(JSONL(12)), TypeError),
    (lambda: next(JSON(None)), AttributeError),
    (lambda: next(CSV(3.5)), TypeError),
    (lambda: next(TXT([1])), AttributeError),
    (lambda: next(JSONL([5])), AttributeError),
    (lambda: next(Images(None)), TypeError),
    (lambda: next(Images(".", file_ext=5)), TypeError),
    (lambda: next(Server(".", ["unhashable"], None)), TypeError),
    (lambda: get_loader(["unhashable"]), TypeError),
    (lambda: next(_rehash_stream([1])), TypeError),
    (lambda: next(_rehash_stream(None)), TypeError),
    (lambda: next(_add_attrs([None], is_binary=True)), TypeError),
    (lambda: Reddit(None), TypeError),
    (lambda: Reddit.strip_tags(None, None), TypeError),
    (lambda: Reddit.strip_tags(None, b"bytes"), TypeError),
    (lambda: Reddit.is_valid(None, None), TypeError),
    (lambda: Reddit.get_meta(None, {}), AttributeError),
    (lambda: next(iter(Reddit.__iter__(None))), AttributeError),
])
def test_wrong_types_raise(tmp_path, monkeypatch, pull, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.png").write_bytes(b"x")
    with pytest.raises(error):
        pull()


def test_iterable_test_lets_other_errors_through():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError(name)

    with pytest.raises(RuntimeError, match="__iter__"):
        get_stream(Broken())
