"""The road of one task, end to end: the demo's loop on a small slice of its data."""
import ctypes
import gc
import importlib.util
import itertools
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing, contextmanager, nullcontext, suppress
from pathlib import Path

import pytest
import srsly

from tessary.components import loaders
from tessary.components.db import Database

from other_programs import ORDERS, orders_read, orders_with_damaged_free_list

EXAMPLES = Path(__file__).parent.parent / "examples"


@pytest.fixture(scope="module")
def annotate():
    spec = importlib.util.spec_from_file_location("annotate", EXAMPLES / "annotate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def outcome(annotate, tmp_path_factory):
    records = list(srsly.read_jsonl(annotate.DATA))[:60]
    db_path = tmp_path_factory.mktemp("road") / "answers.db"
    return annotate.run(records, sessions=2, rounds=5, batch_size=5, warm_up=20, db_path=db_path, report=False)


def test_every_task_handed_out_is_answered_exactly_once(outcome):
    assert len(outcome.handed_out) > 20
    assert Counter(outcome.handed_out) == Counter(outcome.answered)
    assert len(set(outcome.handed_out)) == len(outcome.handed_out)


def test_answers_are_stored_in_the_datasets(outcome):
    db = Database(outcome.db_path)
    stored = db.get_dataset("news_ner")
    assert len(stored) == len(outcome.answered)
    assert {task["answer"] for task in stored} <= {"accept", "reject", "ignore"}
    for session_id in outcome.sessions:
        assert len(db.get_dataset(session_id)) == outcome.answered_by[session_id] > 0


def test_the_model_learns_and_reports_progress(outcome):
    assert outcome.losses and all(type(loss) is float for loss in outcome.losses)
    assert len(outcome.progress) >= 2
    assert all(0.0 <= p <= 1.0 for p in outcome.progress)
    assert outcome.progress[-1] > outcome.progress[0]
    assert sum(outcome.decisions.values()) == len(outcome.answered)


def test_the_demo_shows_questions_and_the_curve_and_stops_when_the_stream_runs_dry(annotate, tmp_path, capsys):
    data = tmp_path / "news.jsonl"
    srsly.write_jsonl(data, list(srsly.read_jsonl(annotate.DATA))[:40])
    annotate.main(["--data", str(data), "--sessions", "2", "--rounds", "200", "--batch-size", "5",
                   "--warm-up", "10", "--db", str(tmp_path / "answers.db")])
    out = capsys.readouterr().out
    questions = out.split("sees them")[1].split("Rounds")[0]
    assert questions.count("\n\n") >= annotate.FIRST_QUESTIONS and "\x1b[" in questions
    rounds = [line for line in out.splitlines() if line.startswith("round ")]
    assert 1 < len(rounds) < 200 and len(set(line.split(":")[1] for line in rounds)) == len(rounds)
    assert f"The stream ran dry: no questions left after round {len(rounds)}" in out
    table = out.split("%      Score    ner")[1]
    assert "  0%" in table and "100%" in table
    assert "in the last sample" in out and "As a rule of thumb" in out


# However the demo is started or called -------------------------------------------------------

# A script with a module of its own named like the demo's helper, which
# loads the demo from its path.
OWN_ENDING = """
import importlib.util, sys
import ending
spec = importlib.util.spec_from_file_location("annotate", {script!r})
annotate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(annotate)
status = annotate.main(sys.argv[1:])
assert sys.modules["ending"] is ending and ending.OWN
sys.exit(status)
"""


@pytest.mark.parametrize("how", ["-I", "PYTHONSAFEPATH", "-m", "-OO", "own-ending", "link", "link-bundled-data"])
def test_the_demo_runs_however_python_starts_it(tmp_path, how):
    """The demo finds its helper and its bundled data where its file really
    is, whatever sys.path holds, whatever the caller imported, and from a
    link in another folder (which holds a module named like the helper),
    and without docstrings (-OO, as some container images set)."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    script = str(EXAMPLES / "annotate.py")
    (tmp_path / "ending.py").write_text("OWN = True\n")
    (tmp_path / "caller.py").write_text(OWN_ENDING.format(script=script))
    (tmp_path / "annotate.py").symlink_to(script)
    program, env = {"-I": (["-I", script], {}), "PYTHONSAFEPATH": ([script], {"PYTHONSAFEPATH": "1"}),
                    "-m": (["-m", "examples.annotate"], {}), "-OO": (["-OO", script], {}),
                    "own-ending": ([str(tmp_path / "caller.py")], {}),
                    "link": (["annotate.py"], {}), "link-bundled-data": (["annotate.py"], {})}[how]
    options = [] if how == "link-bundled-data" else ["--data", str(data)]
    done = subprocess.run([sys.executable, *program, *options, "--db", str(tmp_path / "answers.db"),
                           "--sessions", "1", "--rounds", "2", "--batch-size", "5", "--warm-up", "10"],
                          capture_output=True, text=True, cwd=tmp_path if how.startswith("link") else EXAMPLES.parent,
                          env={**os.environ, **env}, timeout=300)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert "The F-score" in done.stdout and ("stored in news_ner" in done.stdout) == (how == "link-bundled-data")


def test_the_demos_help_holds_without_docstrings():
    done = subprocess.run([sys.executable, "-OO", str(EXAMPLES / "annotate.py"), "--help"], capture_output=True,
                          text=True, timeout=300)
    assert (done.returncode, done.stderr) == (0, "")
    assert "annotation loop" in done.stdout and "--held-out" in done.stdout


@pytest.mark.parametrize("db,stop", [pytest.param(True, False, id="db"), pytest.param(False, False, id="default-db"),
                                     pytest.param(False, True, id="default-db-stopped")])
def test_a_run_called_directly_leaves_only_the_database_it_names(annotate, tmp_path, monkeypatch, db, stop):
    """The run's copy of the records goes however it ends; a default
    database stays, named by the outcome, or, when KeyboardInterrupt stops
    the run partway, by a note on it."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    answer, answered = annotate.answer, []

    def answer_then_stop(*args):
        answered.append(1)
        if stop and len(answered) == 8:  # in the second batch of five
            raise KeyboardInterrupt
        return answer(*args)

    monkeypatch.setattr(annotate, "answer", answer_then_stop)
    with pytest.raises(KeyboardInterrupt) if stop else nullcontext() as stopped:
        outcome = annotate.run(food_records(40), sessions=1, rounds=2, batch_size=5, warm_up=10, report=False,
                               dataset="food_ner", db_path=tmp_path / "answers.db" if db else None)
    if stop:
        note = re.fullmatch(r"The run stopped: the answers given so far \(5\) are stored in food_ner in (\S+)",
                            "".join(stopped.value.__notes__))
        db_path = Path(note[1])
    else:
        db_path = outcome.db_path
    left = sorted(temp.rglob("*"))
    assert left == ([] if db else [db_path.parent, db_path])
    with closing(Database(db_path)) as kept:
        assert kept.count_dataset("food_ner") == (5 if stop else 10)
    assert annotate.this_run() is not annotate.this_run()  # no run is under way in this thread any more


# The demo on a user's own file ---------------------------------------------------------------

DISHES = ["paella", "ramen", "goulash", "pierogi", "tagine", "laksa", "borscht", "ceviche"]
CITIES = ["Lisbon", "Osaka", "Budapest", "Krakow", "Marrakesh", "Penang", "Kyiv", "Lima"]
TEMPLATES = ["We ate {dish} in {city} last night.", "The best {dish} is served in {city}.",
             "In {city} the {dish} was cold."]


def food_record(sentences):
    """A text of the (dish, city, template) sentences, with a DISH and a CITY
    span in each."""
    text, spans = "", []
    for dish, city, template in sentences:
        dish, city = DISHES[dish % len(DISHES)], CITIES[city % len(CITIES)]
        sentence = TEMPLATES[template % len(TEMPLATES)].format(dish=dish, city=city)
        base = len(text) + (1 if text else 0)
        for word, label in sorted([(dish, "DISH"), (city, "CITY")], key=lambda p: sentence.index(p[0])):
            start = base + sentence.index(word)
            spans.append({"start": start, "end": start + len(word), "label": label})
        text = f"{text} {sentence}" if text else sentence
    return {"text": text, "spans": spans}


def food_records(count):
    """Texts of two sentences, each with a DISH and a CITY span."""
    return [food_record([(3 * i + k, 5 * i + 3 * k, i + k) for k in range(2)]) for i in range(count)]


def shared_sentence_records():
    """40 texts, no two alike, of two sentences out of eight: each sentence
    is in several texts."""
    sentences = [(n, 3 * n + 1, n) for n in range(8)]
    return [food_record([sentences[a], sentences[b]]) for a, b in itertools.permutations(range(8), 2)][:40]


PR_CAPBSET_DROP = 24
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # the signals that stop a run


def demo_process_setup(heed_permissions=False, close_stdout=False, ignored=None):
    """What the demo's process sets before the demo starts: the signals
    that stop a run at their default and unblocked, as at a terminal,
    whatever the run of the tests inherited (`nohup make test` starts
    everything with SIGHUP ignored, and a script's background job with
    SIGINT ignored), but for the one `ignored`; with `close_stdout`, no
    output, as a launcher can leave a program; and, with `heed_permissions`,
    root's capabilities that override file permissions given up, so that a
    read-only file is read-only for it too."""
    def setup():
        for signum in STOPS:
            signal.signal(signum, signal.SIG_IGN if signum == ignored else signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
        if close_stdout:
            os.close(1)
        if heed_permissions:
            libc = ctypes.CDLL(None, use_errno=True)
            for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
                if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0):
                    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return setup


DEMO_WITH_PREAMBLE = """
import importlib.util, os, sys
sys.argv[0] = {script!r}
spec = importlib.util.spec_from_file_location("annotate", sys.argv[0])
annotate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(annotate)
{preamble}
sys.exit(annotate.main())
"""


def start_demo(*args, temp, heed_permissions=False, preamble=None, stdout=subprocess.PIPE):
    """The demo on a few rounds of one session, or as the options say, in a
    process of its own (see demo_process_setup) whose temporary folder is
    `temp`, and whose output goes to `stdout`, or nowhere (closed) with
    None. A `preamble` is Python code run in that process once the demo's
    module is loaded (as `annotate`) and before its main starts: what the
    test makes the demo meet."""
    script = str(EXAMPLES / "annotate.py")
    program = [script] if preamble is None else ["-c", DEMO_WITH_PREAMBLE.format(script=script, preamble=preamble)]
    return subprocess.Popen([sys.executable, "-u", *program, "--sessions", "1", "--rounds", "2",
                             "--batch-size", "5", "--warm-up", "10", *args],
                            stdin=subprocess.PIPE, stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, preexec_fn=demo_process_setup(heed_permissions, close_stdout=stdout is None),
                            env={**os.environ, "TMPDIR": str(temp)})


def run_demo(*args, temp=None, **options):
    """The demo run to its end (see start_demo for the `options`). Without
    `temp` it has a temporary folder of its own, which it must leave empty
    when it is given a --db."""
    with tempfile.TemporaryDirectory() as own:
        demo = start_demo(*args, temp=temp or own, **options)
        try:
            out, err = demo.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            demo.kill()
            raise
        assert "Traceback" not in err, err
        if temp is None and "--db" in args:
            assert os.listdir(own) == []
    return subprocess.CompletedProcess(demo.args, demo.returncode, out or "", err)


def printed_lines(text):
    """The non-blank lines of the demo's output, without colour codes."""
    return [line for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines() if line.strip()]


def files_under(folder):
    """Every path under the folder, with the bytes (of a file) and the mtime."""
    return {path: (path.read_bytes() if path.is_file() else None, path.stat().st_mtime_ns)
            for path in folder.rglob("*")}


def said(done):
    """The lines the demo printed, without colour codes and icons."""
    return [line.split(" ", 1)[1] for line in printed_lines(done.stdout + done.stderr)]


def said_only(done, expected):
    """Whether the demo printed one line, the `expected` one, where "…"
    stands for any text."""
    lines = said(done)
    return len(lines) == 1 and re.fullmatch(re.escape(expected).replace("…", ".+"), lines[0]) is not None


@pytest.fixture(scope="module")
def food(tmp_path_factory):
    """A file with other labels than the bundled data's, and the demo's first run on it."""
    folder = tmp_path_factory.mktemp("food")
    data = folder / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    db_path = folder / "answers.db"
    return data, db_path, run_demo("--data", str(data), "--db", str(db_path))


def questions(out):
    return out.split("sees them")[1].split("Rounds")[0]


def test_the_demo_asks_about_the_labels_of_the_file_and_names_the_datasets_after_it(food):
    data, db_path, done = food
    assert done.returncode == 0, done.stdout
    shown = questions(done.stdout)
    assert "DISH" in shown or "CITY" in shown
    assert not any(label in done.stdout for label in ("PERSON", "ORG", "GPE", "news_ner"))
    db = Database(db_path)
    assert set(db.datasets) == {"food_ner", "food_ner-annotator1"}
    stored = db.get_dataset("food_ner")
    assert stored and {span["label"] for task in stored for span in task.get("spans", [])} <= {"DISH", "CITY"}
    assert f"stored in food_ner {len(stored)}" in " ".join(done.stdout.split())
    # A completed run exits 0 and reports the change, whether or not the score rose.
    assert "The F-score improved from" in done.stdout or "The F-score did not improve: from" in done.stdout


def test_a_rerun_on_the_same_database_counts_what_is_there_and_labels_narrow(food):
    data, db_path, first = food
    answered = Database(db_path).count_dataset("food_ner")
    done = run_demo("--data", str(data), "--db", str(db_path), "--labels", "DISH")
    assert done.returncode == 0, done.stdout
    assert f"{answered} tasks were already answered in food_ner in {db_path}" in " ".join(done.stdout.split())
    assert "DISH" in questions(done.stdout) and "CITY" not in questions(done.stdout)
    new = Database(db_path).get_dataset("food_ner")[answered:]
    assert new and {span["label"] for task in new for span in task.get("spans", [])} == {"DISH"}


def test_a_large_file_is_split_and_scored_only_as_far_as_the_bounds_take(annotate, tmp_path, monkeypatch):
    """The held-out records are split lazily, and the sentences that score
    the pipeline are bounded: a large file costs no more there than a small
    one."""
    split = []  # held-out records that went into the sentence splitter
    sentence_examples = annotate.sentence_examples
    monkeypatch.setattr(annotate, "sentence_examples",
                        lambda nlp, records: sentence_examples(nlp, (split.append(r) or r for r in records)))
    # a tenth of the records (300) trains the pipeline, twice as many score it
    outcome = annotate.run(food_records(3000), sessions=1, rounds=1, batch_size=5, warm_up=10, held_out=50,
                           db_path=tmp_path / "answers.db", report=False)
    assert outcome.held_out == 50
    assert 30 <= len(split) < 300


SPANS_OVERLAP = {"text": "Hot ramen", "spans": [{"start": 0, "end": 9, "label": "DISH"},
                                                 {"start": 4, "end": 9, "label": "DISH"}]}


@pytest.mark.parametrize("content,args,code,title", [
    pytest.param(None, [], 1, "Can't find file", id="missing"),
    pytest.param('{"text": "a"}\n{"text": 4\n', [], 1, "Failed to load task (invalid JSON on line 2)", id="bad-json"),
    pytest.param('{"text": "a"}\n[1]\n', [], 1, "Invalid task: expected dict", id="not-an-object"),
    pytest.param(b'{"text": "caf\xe9"}\n', [], 1, "Can't read", id="not-utf8"),
    pytest.param("", [], 1, "No gold spans", id="empty"),
    pytest.param('{"text": "a b"}\n', [], 1, "No gold spans", id="no-spans"),
    pytest.param('{"text": "ab", "spans": [{"start": 0, "end": 5, "label": "X"}]}\n', [], 1, "Invalid record 1",
                 id="span-past-text"),
    pytest.param('{"text": "ab", "spans": [{"start": 0, "end": 1}]}\n', [], 1, "Invalid record 1", id="no-label"),
    pytest.param('{"text": "ab", "spans": "0-1"}\n', [], 1, "Invalid record 1", id="spans-not-list"),
    pytest.param('{"text": ["ab"], "spans": []}\n', [], 1, "Invalid record 1", id="text-not-str"),
    pytest.param([SPANS_OVERLAP], [], 1, "Invalid record 1", id="overlap"),
    pytest.param(food_records(40), ["--labels", "DISH,DRINK"], 1, "No gold spans labelled 'DRINK'",
                 id="unknown-label"),
    pytest.param(food_records(5), [], 1, "Too few records to hold out sentences", id="five-records"),
    pytest.param(food_records(12), [], 1, "Too few records to hold out sentences", id="twelve-records"),
    pytest.param(food_records(40), ["--sessions", "0"], 2, "--sessions: 0 is not a positive number",
                 id="no-sessions"),
])
def test_a_file_the_demo_cannot_use_ends_it_with_a_message(annotate, tmp_path, capsys, content, args, code, title):
    data = tmp_path / "data.jsonl"
    if isinstance(content, list):
        srsly.write_jsonl(data, content)
    elif isinstance(content, bytes):
        data.write_bytes(content)
    elif content is not None:
        data.write_text(content)
    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(SystemExit) as exc:
        annotate.main(["--data", str(data), "--db", str(tmp_path / "answers.db"), *args])
    assert exc.value.code == code
    assert signal.getsignal(signal.SIGINT) is handler  # the caller's Ctrl-C is its own again
    out = capsys.readouterr()
    assert title in out.out + out.err
    assert not (tmp_path / "answers.db").exists()


def write_jsonl(path, records):
    """The records as JSON lines with escapes, so any str is written, lone
    surrogates included."""
    path.write_text("".join(json.dumps(record) + "\n" for record in records))


def with_text(text):
    return lambda record: {**record, "text": text(record["text"])}


def with_first_label(label):
    return lambda record: {**record, "spans": [{**record["spans"][0], "label": label}, *record["spans"][1:]]}


@pytest.mark.parametrize("change,problem", [
    pytest.param(with_text(lambda text: (text + " ramen" * 200_000)[:1_000_001]),
                 'its "text" has 1,000,001 characters, more than the pipeline takes (1,000,000)', id="too-long"),
    pytest.param(with_text(lambda text: text[:-1] + "\ud800"),
                 'its "text" holds a lone surrogate (\\ud800), which the pipeline can\'t take', id="surrogate-in-text"),
    pytest.param(with_first_label("\udcff"), 'its span 1 has a "label" with a lone surrogate (\\udcff)',
                 id="surrogate-in-label"),
])
def test_a_record_the_pipeline_cannot_take_ends_the_demo_with_its_number(tmp_path, change, problem):
    """Found among all the records, held out or not, before anything trains."""
    records = food_records(40)
    records[2] = change(records[2])
    data = tmp_path / "food.jsonl"
    write_jsonl(data, records)
    done = run_demo("--data", str(data), "--db", str(tmp_path / "answers.db"))
    assert done.returncode == 1
    assert said(done) == [f"Invalid record 3 in {data}: {problem}"]
    assert not (tmp_path / "answers.db").exists()


def test_a_field_the_pipeline_does_not_read_carries_any_str_to_the_answers(tmp_path):
    records = [{**record, "meta": {"source": f"notes \udcff {n}"}} for n, record in enumerate(food_records(40))]
    data = tmp_path / "food.jsonl"
    write_jsonl(data, records)
    db_path = tmp_path / "answers.db"
    done = run_demo("--data", str(data), "--db", str(db_path))
    assert done.returncode == 0, done.stdout
    stored = Database(db_path).get_dataset("food_ner")
    assert stored and all(task["meta"]["source"].startswith("notes \udcff ") for task in stored)


def test_without_a_db_the_demo_leaves_only_the_database_it_names(tmp_path):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    temp = tmp_path / "temp"
    temp.mkdir()
    done = run_demo("--data", str(data), temp=temp)
    assert done.returncode == 0, done.stdout
    named = Path(re.search(r"Database:\s+(\S+)", done.stdout)[1])  # the printer may wrap the line
    assert sorted(temp.rglob("*")) == [named.parent, named] and named.parent.parent == temp
    assert Database(named).count_dataset("food_ner") > 0


def test_the_demo_shows_control_characters_of_the_file_and_its_name_as_escapes(tmp_path):
    """Neither a file's name nor its texts command the terminal: only the
    package's own colour codes reach it raw."""
    records = food_records(40)
    for record in records[::2]:
        # the same length, so the gold offsets still hold
        record["text"] = record["text"].replace("The ", "\x1b[2J", 1).replace(" was", "\r\x07\x9b\x1b]8", 1)
    data = tmp_path / "food\x1b]0;title\x07.jsonl"
    srsly.write_jsonl(data, records)
    done = run_demo("--data", str(data), "--db", str(tmp_path / "answers\r.db"))
    assert done.returncode == 0, done.stdout
    shown = re.sub(r"\x1b\[[0-9;]*m", "", done.stdout + done.stderr)
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", shown)
    assert "food\\x1b]0;title\\x07_ner" in shown and "answers\\r.db" in shown


def damage(path):
    """Overwrite a page in the middle of the SQLite file with garbage, its
    header left as it was."""
    with closing(sqlite3.connect(path)) as conn:
        page_size, pages = (conn.execute(f"PRAGMA {what}").fetchone()[0] for what in ("page_size", "page_count"))
    with path.open("r+b") as file:
        file.seek(pages // 2 * page_size)
        file.write(b"\xa5" * page_size)


@pytest.mark.parametrize("name,reason", [
    pytest.param("gone/answers.db", "there is no folder {folder}/gone", id="missing-folder"),
    pytest.param("folder", "it is a folder", id="folder"),
    pytest.param("notes.db", "it is not an SQLite database", id="not-sqlite"),
    pytest.param("shop.db", "its table dataset has other columns (sku, qty): it belongs to another program",
                 id="another-programs"),
    pytest.param("typed.db", "its table example has other column types or keys (id TEXT, input_hash, task_hash, "
                             "content): it belongs to another program", id="another-programs-types"),
    # a page of the demo's tables, taken from the free list, would overwrite the orders
    pytest.param("orders.db", "it is damaged (…)", id="another-programs-damaged"),
    # in SQLite's words, which depend on the page (… stands for any text)
    pytest.param("damaged.db", "it is damaged (…)", id="damaged-page"),
])
def test_a_db_that_cannot_hold_the_answers_ends_the_demo_before_training(tmp_path, name, reason):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    (tmp_path / "folder").mkdir()
    (tmp_path / "notes.db").write_bytes(b"Notes, not a database.\n" * 20)
    with closing(sqlite3.connect(tmp_path / "shop.db")) as conn:
        conn.executescript("CREATE TABLE dataset (sku, qty); INSERT INTO dataset VALUES ('A-1', 4)")
    with closing(sqlite3.connect(tmp_path / "typed.db")) as conn:
        conn.executescript("CREATE TABLE example (id TEXT, input_hash, task_hash, content);"
                           "INSERT INTO example VALUES ('a', 1, 2, '{}')")
    orders_with_damaged_free_list(tmp_path / "orders.db")
    with closing(Database(tmp_path / "damaged.db")) as earlier:
        earlier.add_examples([{"text": f"We ate ramen in Lima on day {n}. " * 10, "answer": "accept"}
                              for n in range(300)], ["food_ner"])
    damage(tmp_path / "damaged.db")
    for file in ("notes.db", "shop.db", "typed.db", "orders.db", "damaged.db"):
        os.utime(tmp_path / file, ns=(10**18, 10**18))
    before = files_under(tmp_path)
    db_path = tmp_path / name
    done = run_demo("--data", str(data), "--db", str(db_path))
    assert done.returncode == 1
    expected = f"Can't store the answers in {db_path}: {reason.format(folder=tmp_path)}"
    assert said_only(done, expected), said(done)
    assert files_under(tmp_path) == before
    assert orders_read(tmp_path / "orders.db") == ORDERS


@pytest.fixture(scope="module")
def heed_permissions():
    """Whether the demo's process must give up what overrides file
    permissions (see demo_process_setup): as root, which ignores them."""
    if os.geteuid() != 0:
        return False
    try:
        subprocess.run([sys.executable, "-c", ""], preexec_fn=demo_process_setup(True), check=True)
    except (OSError, subprocess.SubprocessError) as err:
        pytest.skip(f"root ignores file permissions, and this process can't give up what overrides them: {err}")
    return True


@pytest.mark.parametrize("name,shut,reason", [
    # an earlier run's file, made read-only
    pytest.param("answers.db", "answers.db", "it is read-only", id="read-only-file"),
    # where SQLite can't make the journal of a change
    pytest.param("shut/answers.db", "shut",
                 "its folder {folder}/shut is read-only (SQLite keeps a journal beside the file)", id="read-only-folder"),
    # a new file, beside an earlier one
    pytest.param("shut/new.db", "shut", "its folder {folder}/shut can't be written", id="new-in-read-only-folder"),
])
def test_a_db_that_cannot_be_written_ends_the_demo_before_training(tmp_path, heed_permissions, name, shut, reason):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    db_path = tmp_path / name
    db_path.parent.mkdir(exist_ok=True)
    earlier = Database(db_path.with_name("answers.db"))
    earlier.add_examples([{"text": "We ate ramen in Lima.", "answer": "accept"}], ["food_ner"])
    earlier.close()
    mode = (tmp_path / shut).stat().st_mode
    (tmp_path / shut).chmod(mode & ~0o222)
    try:
        before = files_under(tmp_path)
        done = run_demo("--data", str(data), "--db", str(db_path), heed_permissions=heed_permissions)
        after = files_under(tmp_path)
    finally:
        (tmp_path / shut).chmod(mode)
    assert done.returncode == 1
    expected = f"Can't store the answers in {db_path}: {reason.format(folder=tmp_path)}"
    assert said(done) == [expected]
    assert after == before


@pytest.mark.parametrize("journal,lock", [
    pytest.param("delete", ["BEGIN IMMEDIATE"], id="reserved"),
    pytest.param("wal", ["BEGIN EXCLUSIVE"], id="wal-exclusive"),
    # a reader keeps a writer from committing
    pytest.param("delete", ["BEGIN", "SELECT count(*) FROM example"], id="read"),
])
def test_a_db_that_another_program_holds_locked_ends_the_demo_before_training(tmp_path, journal, lock):
    """A lock that lets the demo read the database, but not store answers."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    db_path = tmp_path / "answers.db"
    Database(db_path).close()
    with closing(sqlite3.connect(db_path)) as conn:
        conn.execute(f"PRAGMA journal_mode={journal}")
    # read while no connection is open: closing a file lets go of the
    # process's locks on it
    before = files_under(tmp_path)
    with closing(sqlite3.connect(db_path, isolation_level=None)) as other:
        for statement in lock:
            other.execute(statement).fetchall()
        done = run_demo("--data", str(data), "--db", str(db_path))
        other.execute("ROLLBACK")
    assert files_under(tmp_path) == before
    assert done.returncode == 1
    expected = f"Can't store the answers in {db_path}: another program holds it locked"
    assert said(done) == [expected]


def stopped(doing, reason):
    """The pattern of the line that ends the demo on a database error once
    answers are stored."""
    return (rf"Can't {doing} the answers in (?P<path>.+): {reason}; "
            r"the answers given so far \((?P<stored>\d+)\) are stored in news_ner")


SQLITE_WAIT = 5.0  # seconds that a connection waits for another's lock



def interrupted(signum=signal.SIGINT, given=True):
    """The pattern of the line that ends the demo on the signal once answers
    are stored, or before any answer was `given`."""
    by = "" if signum == signal.SIGINT else f" by {signal.Signals(signum).name}"
    if not given:
        return f"Interrupted{by} before any answer was given"
    return rf"Interrupted{by}: the answers given so far \((?P<stored>\d+)\) are stored in news_ner in (?P<path>.+)"


INTERRUPTED = interrupted()
LOCKED = stopped("store", "another program holds it locked")


@pytest.fixture
def news(annotate, tmp_path):
    """A slice of the bundled data, which feeds the loop for many rounds."""
    data = tmp_path / "news.jsonl"
    srsly.write_jsonl(data, list(srsly.read_jsonl(annotate.DATA))[:60])
    return data


def answers_kept(line, pattern, db_path):
    """The number of answers that the demo's last line, of the `pattern`,
    says are stored in the database at `db_path`: the database is intact,
    and holds that many in news_ner and in its one session's dataset, each
    task once."""
    match = re.fullmatch(r"\S+ " + pattern, line)
    assert match, line
    assert match["path"] == str(db_path)
    stored = int(match["stored"])
    with closing(sqlite3.connect(db_path)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    with closing(Database(db_path)) as db:
        assert db.count_dataset("news_ner") == db.count_dataset("news_ner-annotator1") == stored
        assert all(task["answer"] in ("accept", "reject", "ignore") for task in db.get_dataset("news_ner"))
        hashes = db.get_task_hashes("news_ner")
        assert len(set(hashes)) == len(hashes)
    return stored


@pytest.mark.parametrize("lock,ctrl_c,code,pattern", [
    pytest.param(False, True, 130, INTERRUPTED, id="ctrl-c"),
    # longer than SQLite waits for it
    pytest.param(True, False, 1, LOCKED, id="locked"),
    # while the demo waits for the lock, which holds Ctrl-C back until the wait ends, and no longer
    pytest.param(True, True, 130, INTERRUPTED, id="ctrl-c-while-locked"),
])
def test_ctrl_c_or_a_lock_ends_the_demo_with_the_answers_given_kept(news, tmp_path, lock, ctrl_c, code, pattern):
    """Ctrl-C, or another program that holds the database locked while the
    loop runs, ends the demo with one line saying how many answers are
    stored where: each once, and the batch in hand not at all."""
    db_path = tmp_path / "answers.db"
    temp = tmp_path / "temp"
    temp.mkdir()
    demo = start_demo("--data", str(news), "--rounds", "200", "--db", str(db_path), temp=temp)
    for line in demo.stdout:
        if line.startswith("round "):
            in_round_one = int(line.split(":")[1].split()[0])
            break
    else:
        pytest.fail(f"no round ran: {demo.communicate()[1]}")
    with closing(sqlite3.connect(db_path, isolation_level=None)) as other:
        if lock:
            other.execute("BEGIN EXCLUSIVE")
            time.sleep(1)  # the demo waits for it
        if ctrl_c:
            demo.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        out, err = demo.communicate(timeout=120)
        ended = time.monotonic()
        if lock:
            other.execute("ROLLBACK")
    assert demo.returncode == code and err == ""
    if lock and ctrl_c:
        assert ended - pressed < SQLITE_WAIT * 1.4  # the rest of the wait under way, not a second one
    # what follows the first round: more rounds, perhaps, then one line
    rest = [line for line in printed_lines(out) if not line.startswith("round ")]
    assert len(rest) == 1
    assert answers_kept(rest[0], pattern, db_path) >= in_round_one
    assert os.listdir(temp) == []


@pytest.mark.parametrize("signals", [pytest.param([signal.SIGTERM], id="SIGTERM"),
                                     pytest.param([signal.SIGHUP], id="SIGHUP"),
                                     pytest.param([signal.SIGTERM, signal.SIGHUP, signal.SIGINT], id="then-others")])
def test_sigterm_or_sighup_ends_the_demo_as_ctrl_c_does(news, tmp_path, signals):
    """As `timeout`, `kill` or a closed terminal end it, after round 2: one
    line names the default database, which stays, and the answers it holds,
    the status is 128 plus the signal's number, and the copy of the records
    goes. Signals that follow the first change nothing: in the last case the
    run sends them to itself while it prints round 2's line."""
    temp = tmp_path / "temp"
    temp.mkdir()
    sent = f"for signum in {[int(signum) for signum in signals]}: os.kill(os.getpid(), signum)"
    demo = start_demo("--data", str(news), "--rounds", "200", temp=temp,
                      preamble=after_round(2, sent) if signals[1:] else None)
    try:
        for line in demo.stdout:
            if line.startswith("round  2:"):
                break
        if not signals[1:]:
            demo.send_signal(signals[0])
        out, err = demo.communicate(timeout=120)
    finally:
        demo.kill()
    assert (demo.returncode, err) == (128 + signals[0], "")
    [line] = [line for line in printed_lines(out) if not line.startswith("round ")]
    db_path = Path(line.rsplit(" in ", 1)[1])
    assert sorted(temp.rglob("*")) == [db_path.parent, db_path]
    assert answers_kept(line, interrupted(signals[0]), db_path) >= 10


# Gaps between two Ctrl-C, in milliseconds: from a press that lands while
# the run's first steps of ending run to one that lands while the process
# shuts down.
SECOND_CTRL_C_AFTER = [0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 1, 2, 5, 10, 20, 50]


def spin(seconds):
    """Wait that long, more exactly than a sleep."""
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


def test_a_second_ctrl_c_while_the_demo_ends_on_the_first_changes_nothing(news, tmp_path):
    """Two Ctrl-C, a double press or a wrapper that forwards the terminal's
    to a run that gets it too, end each run as one does: one line with the
    database's count, status 130, nothing on stderr, no temporary folder
    left. The next run starts while one is stopped, so two are under way."""
    started = []

    def start(n):
        temp = tmp_path / f"temp{n}"
        temp.mkdir()
        db_path = tmp_path / f"answers{n}.db"
        started.append(start_demo("--data", str(news), "--rounds", "200", "--db", str(db_path), temp=temp))
        return started[-1], temp, db_path

    try:
        following = start(0)
        for n, gap in enumerate(SECOND_CTRL_C_AFTER):
            demo, temp, db_path = following
            if n + 1 < len(SECOND_CTRL_C_AFTER):
                following = start(n + 1)
            shown = itertools.islice((line for line in demo.stdout if line.startswith("round ")), 3)
            assert sum(1 for _ in shown) == 3, demo.communicate()[1]
            demo.send_signal(signal.SIGINT)
            spin(gap / 1000)
            demo.send_signal(signal.SIGINT)
            out, err = demo.communicate(timeout=120)
            rest = [line for line in printed_lines(out) if not line.startswith("round ")]
            assert (demo.returncode, err, len(rest)) == (130, "", 1), (gap, out, err)
            assert answers_kept(rest[0], INTERRUPTED, db_path) >= 15, gap  # three rounds of five
            assert os.listdir(temp) == [], gap
    finally:
        for demo in started:
            demo.kill()
            demo.communicate()


# Ctrl-C once, wherever it lands ------------------------------------------------------------

def after_round(n, then):
    """Preamble code that runs the line of Python `then` once the demo
    printed the line of its round `n`."""
    return f"""
text = annotate.msg.text
def text_then(*args, **kwargs):
    text(*args, **kwargs)
    if str(args[0]).startswith("round {n:>2}:"):
        {then}
annotate.msg.text = text_then
"""


# Ctrl-C pressed once, at the `at`-th call (of Python code or of a C
# function, counted with sys.setprofile) after the line of the demo's last
# round, or never (at 0: the calls to its exit are printed). The main
# thread waits there while a second thread sends SIGINT, as a terminal
# does, and Python runs the handler where it next checks: at that call.
PRESS_AFTER_LAST_ROUND = """
import atexit, signal, threading
at = {at}
go, sent = threading.Event(), threading.Event()
def press():
    go.wait()
    os.kill(os.getpid(), signal.SIGINT)
    sent.set()
threading.Thread(target=press, daemon=True).start()
calls = 0
def count(frame, event, arg):
    global calls
    if event in ("call", "c_call"):
        calls += 1
        if calls == at:
            sys.setprofile(None)
            go.set()
            sent.wait()
""" + after_round(2, "sys.setprofile(count)") + """
if not at:
    atexit.register(lambda: print("calls", calls))
"""


def interrupted_or_whole(done, temp, db_path):
    """Check how a run that Ctrl-C was pressed in ended: with status 130
    and the line that gives the answers the database holds (all ten), on a
    line of its own; or with status 0 and the whole summary, the press
    having come once the run had ended. Nothing on stderr, and nothing in
    the temporary folder but a default database's folder, which the output
    names. Returns the status."""
    lines = printed_lines(done.stdout)
    assert done.stderr == "" and done.returncode in (130, 0), (done.returncode, lines[-3:], done.stderr)
    if db_path is None:  # a default database
        named = re.search(r"(?:Database:|are stored in news_ner in)\s+(\S+)", "\n".join(lines))
        assert named, lines[-3:]
        db_path = Path(named[1])
        assert db_path.parent.parent == temp and sorted(temp.rglob("*")) == [db_path.parent, db_path]
    else:
        assert os.listdir(temp) == []
    if done.returncode == 130:
        assert lines[-1].startswith("⚠ Interrupted") and answers_kept(lines[-1], INTERRUPTED, db_path) == 10
    else:
        assert re.search(r"Database: .* (⚠|✔) The F-score [^⚠✔]* after it$", " ".join(lines[-6:])), lines[-6:]
        with closing(Database(db_path)) as db:
            assert f"stored in news_ner {db.count_dataset('news_ner')}" in " ".join(done.stdout.split())
    return done.returncode


def test_one_ctrl_c_from_the_last_round_to_the_exit_ends_the_demo_in_one_true_line(tmp_path):
    """Pressed every other call over the first hundred after the last
    round's line, then at calls spread through the summary and every third
    call over the last ones to the exit: the line of Ctrl-C always gives
    what the database holds and stands on a line of its own, nothing is
    left behind, and no press is lost (130 up to where the run has ended,
    0 after). Every seventh press comes once more to a run with a default
    database, which the line names and which stays."""
    data = tmp_path / "news.jsonl"
    srsly.write_jsonl(data, list(srsly.read_jsonl(EXAMPLES / "data" / "news.jsonl"))[:60])

    def demo(at, default_db, n):
        temp = tmp_path / f"temp{n}"
        temp.mkdir()
        db_path = None if default_db else tmp_path / f"answers{n}.db"
        done = run_demo("--data", str(data), *(["--db", str(db_path)] if db_path else []), temp=temp,
                        preamble=PRESS_AFTER_LAST_ROUND.format(at=at))
        return done, temp, db_path

    counted, _, _ = demo(0, False, 0)
    calls = int(re.search(r"^calls (\d+)$", counted.stdout, re.M)[1])
    assert calls > 1000
    points = [*range(1, 101, 2),  # the loop's end and clean-up, the summary's start
              *(round(100 * (calls / 100) ** (k / 10)) for k in range(1, 10)),  # through the summary
              *range(calls - 45, calls + 1, 3)]  # the run's end and the process's exit
    cases = [*((at, False) for at in points), *((at, True) for at in points[::7])]
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        runs = list(pool.map(demo, *zip(*cases), range(1, len(cases) + 1)))
    for default_db in (False, True):
        codes = [(at, interrupted_or_whole(*run)) for (at, default), run in zip(cases, runs) if default == default_db]
        assert codes[0][1] == 130 and codes[-1][1] == 0, codes
        assert [code for _, code in codes] == sorted((code for _, code in codes), reverse=True), codes


# Library code that catches every exception, where a Ctrl-C comes: in the
# plot, as the plot library does in places, or in the loop's scoring.
CATCHES_EVERYTHING = """
import signal
import plotext
where = {{"plot": (plotext, "plot"), "loop": (annotate, "f_score")}}[{where!r}]
calls = 0
real = getattr(*where)
def catching(*args):
    global calls
    calls += 1
    if calls == {call}:
        try:
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(100):  # Python runs the handler here
                pass
        except:
            {caught}
    return real(*args)
setattr(*where, catching)
"""


@pytest.mark.parametrize("where,call,stored", [pytest.param("plot", 1, 10, id="plot"),
                                               pytest.param("loop", 2, 5, id="loop-after-round-1")])
@pytest.mark.parametrize("caught", [pytest.param("pass", id="swallowed"),
                                    pytest.param("raise ValueError('Date Form should be: %d/%m/%Y')",
                                                 id="another-error")])
def test_a_ctrl_c_that_library_code_catches_still_ends_the_demo(news, tmp_path, where, call, stored, caught):
    """The press is neither lost nor turned into another error or exit
    status: the run ends with 130 and the line of Ctrl-C, with the answers
    the database holds, once the work under way is done, and begins no more
    (in the loop, the press comes before round 1's line)."""
    temp = tmp_path / "temp"
    temp.mkdir()
    db_path = tmp_path / "answers.db"
    done = run_demo("--data", str(news), "--db", str(db_path), temp=temp,
                    preamble=CATCHES_EVERYTHING.format(where=where, call=call, caught=caught))
    lines = printed_lines(done.stdout)
    assert (done.returncode, done.stderr) == (130, ""), lines[-3:]
    assert not any("not plotted" in line for line in lines)
    assert sum(line.startswith("round ") for line in lines) == (2 if where == "plot" else 0)
    assert answers_kept(lines[-1], INTERRUPTED, db_path) == stored
    assert os.listdir(temp) == []


# The demo as the process, run as its script is: a marker is printed once
# it imports spaCy, the first of its large imports.
AS_THE_PROCESS = """
import os, runpy, sys
sys.argv[0] = {script!r}
def importing(event, args):
    if event == "import" and args[0] == "spacy":
        print("importing", flush=True)
sys.addaudithook(importing)
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("signum,after,ignored", [
    *(pytest.param(signum, after, False, id=f"{signum.name}-{after}")
      for signum, afters in [(signal.SIGINT, (0, 0.05, 0.15, 0.3, 0.5, 0.75, 1.0, 1.5)),
                             (signal.SIGTERM, (0, 0.5, 1.5)), (signal.SIGHUP, (0, 0.5, 1.5))] for after in afters),
    pytest.param(signal.SIGINT, 0.3, True, id="background-job"),
    pytest.param(signal.SIGHUP, 0.3, True, id="nohup"),
])
def test_a_signal_from_the_demos_first_moment_ends_it_in_one_line(news, tmp_path, signum, after, ignored):
    """Ctrl-C, SIGTERM or SIGHUP while the demo imports its modules, or
    soon after: one line, status 128 plus the signal's number, no
    traceback; a signal that was ignored when the demo started (SIGINT in a
    background job, SIGHUP under nohup) stays ignored, and the run goes on."""
    temp = tmp_path / "temp"
    temp.mkdir()
    db_path = tmp_path / "answers.db"
    demo = subprocess.Popen(
        [sys.executable, "-u", "-c", AS_THE_PROCESS.format(script=str(EXAMPLES / "annotate.py")),
         "--data", str(news), "--db", str(db_path), "--sessions", "1", "--rounds", "2" if ignored else "200",
         "--batch-size", "5", "--warm-up", "10"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(temp)},
        preexec_fn=demo_process_setup(ignored=signum if ignored else None))
    try:
        assert demo.stdout.readline() == "importing\n", demo.communicate()[1]
        spin(after)
        demo.send_signal(signum)
        out, err = demo.communicate(timeout=120)
    finally:
        demo.kill()
    assert err == ""
    if ignored:
        assert demo.returncode == 0 and "The F-score" in out
    else:
        assert demo.returncode == 128 + signum
        lines = printed_lines(out)  # what the run printed before the signal, and one line
        assert sum("Interrupted" in line for line in lines) == 1, lines
        if lines[-1] == f"⚠ {interrupted(signum, given=False)}":
            assert not db_path.exists() or Database(db_path).count_dataset("news_ner") == 0
        else:  # once the database is open
            answers_kept(lines[-1], interrupted(signum), db_path)
    assert os.listdir(temp) == []


# The demo run as its script is, from its first line: SIGINT is sent at the
# `at`-th module import after it (counted by an audit hook), or never (at
# 0: the number of imports up to the demo's own, argparse, is printed).
PRESS_AT_IMPORT = """
import os, signal, sys
script = sys.argv[0] = {script!r}
with open(script) as file:
    code = compile(file.read(), script, "exec")
imports = None
def press(event, args):
    global imports
    if event == "exec" and args[0] is code:
        imports = 0
    elif event == "import" and imports is not None:
        imports += 1
        if imports == {at}:
            os.kill(os.getpid(), signal.SIGINT)
        elif not {at} and args[0] == "argparse":
            print("imports", imports, flush=True)
            imports = None
sys.addaudithook(press)
exec(code, {{"__name__": "__main__", "__file__": script}})
"""


def test_ctrl_c_at_any_import_from_the_demos_first_line_ends_it_in_one_line(news, tmp_path):
    """Through the imports of the demo's helper too, which take Ctrl-C:
    one line, status 130, no traceback, nothing left behind."""
    def demo(at):
        temp = tmp_path / f"temp{at}"
        temp.mkdir()
        done = subprocess.run(
            [sys.executable, "-c", PRESS_AT_IMPORT.format(script=str(EXAMPLES / "annotate.py"), at=at),
             "--data", str(news), "--db", str(tmp_path / f"answers{at}.db"), "--sessions", "1", "--rounds", "2",
             "--batch-size", "5", "--warm-up", "10"],
            capture_output=True, text=True, timeout=300, preexec_fn=demo_process_setup(),
            env={**os.environ, "TMPDIR": str(temp)})
        return done, temp

    counted, _ = demo(0)
    before_its_own = int(re.match(r"imports (\d+)", counted.stdout)[1])
    assert before_its_own > 10, counted.stdout
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        runs = list(pool.map(demo, range(1, before_its_own + 3)))
    for at, (done, temp) in enumerate(runs, 1):
        assert (done.returncode, done.stderr) == (130, ""), (at, done.stderr)
        assert said_only(done, "Interrupted before any answer was given"), (at, said(done))
        assert os.listdir(temp) == [], at


# The demo waits for the test once it printed the line of round 2, before
# the summary: the test closes its output meanwhile.
WAIT_AFTER_ROUND_2 = after_round(2, "sys.stdin.readline()")


@pytest.mark.parametrize("ctrl_c,code,pattern", [
    pytest.param(False, 1, r"Can't write the output: its reader has gone; the answers given so far "
                           r"\((?P<stored>\d+)\) are stored in news_ner in (?P<path>.+)", id="reader-gone"),
    pytest.param(True, 130, INTERRUPTED, id="reader-gone-with-ctrl-c"),
])
def test_output_whose_reader_has_gone_ends_the_demo_with_one_line_on_stderr(news, tmp_path, ctrl_c, code, pattern):
    """As `demo | tee log` does on Ctrl-C, or `demo | head`: the answers
    stay stored, the line that names them goes to stderr, and Python's own
    flush at the exit adds nothing (no status 120)."""
    temp = tmp_path / "temp"
    temp.mkdir()
    db_path = tmp_path / "answers.db"
    demo = start_demo("--data", str(news), "--db", str(db_path), temp=temp, preamble=WAIT_AFTER_ROUND_2)
    try:
        for line in demo.stdout:
            if line.startswith("round  2:"):
                break
        demo.stdout.close()
        if ctrl_c:
            demo.send_signal(signal.SIGINT)
        demo.stdin.write("\n")
        demo.stdin.close()
        err = demo.stderr.read()
        demo.wait(timeout=120)
    finally:
        demo.kill()
    assert demo.returncode == code, err
    lines = printed_lines(err)
    assert len(lines) == 1, err
    assert answers_kept(lines[0], pattern, db_path) == 10
    assert os.listdir(temp) == []


def test_output_to_a_full_disk_ends_the_demo_with_one_line_on_stderr(news, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    with open("/dev/full", "w") as full:
        demo = start_demo("--data", str(news), temp=temp, stdout=full)
        _, err = demo.communicate(timeout=300)
    assert demo.returncode == 1
    # before any answer: the default database goes with its folder
    assert said(subprocess.CompletedProcess(demo.args, 1, "", err)) == ["Can't write the output: the disk is full"]
    assert os.listdir(temp) == []


# Ctrl-C once the line of round 1 is printed (to nowhere, when the output is closed).
CTRL_C_AFTER_ROUND_1 = after_round(1, "import signal; os.kill(os.getpid(), signal.SIGINT)")


@pytest.mark.parametrize("preamble,code", [pytest.param(None, 0, id="whole-run"),
                                           pytest.param(CTRL_C_AFTER_ROUND_1, 130, id="ctrl-c")])
def test_with_its_output_closed_the_demo_stores_its_answers_and_gives_its_last_line_on_stderr(
        news, tmp_path, preamble, code):
    """As a launcher or a service manager can leave it (`>&-`): no output is
    not output that fails."""
    temp = tmp_path / "temp"
    temp.mkdir()
    db_path = tmp_path / "answers.db"
    done = run_demo("--data", str(news), "--db", str(db_path), temp=temp, stdout=None, preamble=preamble)
    assert done.returncode == code, done.stderr
    if code:
        [line] = printed_lines(done.stderr)
        assert answers_kept(line, INTERRUPTED, db_path) == 5
    else:
        assert done.stderr == ""
        with closing(Database(db_path)) as db:
            assert db.count_dataset("news_ner") == 10
    assert os.listdir(temp) == []


@pytest.mark.parametrize("output", ["closed", "/dev/full"])
def test_the_loaders_message_about_a_missing_file_goes_to_stderr_when_the_output_cannot_take_it(tmp_path, output):
    missing = tmp_path / "missing.jsonl"
    with nullcontext() if output == "closed" else open(output, "w") as stdout:
        done = run_demo("--data", str(missing), "--db", str(tmp_path / "answers.db"), stdout=stdout)
    assert done.returncode == 1
    # the title, then the path as the loader resolved it (the printer wraps a long one onto a line of its own)
    message = " ".join(printed_lines(done.stderr))
    assert re.fullmatch(rf"\S+ Can't find file {re.escape(str(missing))} {re.escape(str(missing))}", message), message


def test_in_process_runs_without_output_return_0_side_by_side(annotate, tmp_path, monkeypatch):
    """Runs in several threads at once, as a server would call them, with
    no output: none prints to another's null device, nor changes stdout."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    monkeypatch.setattr(sys, "stdout", None)
    with ThreadPoolExecutor(4) as pool:
        statuses = list(pool.map(lambda n: annotate.main(
            ["--data", str(data), "--db", str(tmp_path / f"answers{n}.db"), "--sessions", "1", "--rounds", "2",
             "--batch-size", "5", "--warm-up", "10"]), range(4)))
    assert statuses == [0] * 4 and sys.stdout is None
    for n in range(4):
        with closing(Database(tmp_path / f"answers{n}.db")) as db:
            assert db.count_dataset("food_ner") == 10


@pytest.mark.parametrize("content", [pytest.param(None, id="loaders-message"),
                                     pytest.param('{"text": "ab", "spans": "0-1"}\n', id="demos-own-line")])
def test_in_process_runs_whose_output_fails_leave_no_descriptor_open(annotate, tmp_path, monkeypatch, capsys,
                                                                      content):
    """Each run's last line goes to stderr, and the output that failed to
    the null device, with no descriptor of the run's own left open."""
    data = tmp_path / "data.jsonl"
    if content:
        data.write_text(content)
    gc.collect()  # files that earlier tests left to the collector are closed first
    descriptors = set(os.listdir("/proc/self/fd"))
    for _ in range(4):
        with open("/dev/full", "w") as full:
            monkeypatch.setattr(sys, "stdout", full)
            with pytest.raises(SystemExit):
                annotate.main(["--data", str(data), "--db", str(tmp_path / "answers.db")])
    assert set(os.listdir("/proc/self/fd")) - descriptors == set()  # none of the runs' (others may have closed)
    assert capsys.readouterr().err.count(str(data)) == (8 if content is None else 4)  # the loader's names it twice


def test_a_run_in_another_thread_neither_takes_nor_clears_ctrl_c(annotate, tmp_path, monkeypatch):
    """A run in another thread that ends while the main thread's run goes
    on leaves Ctrl-C to that run: a press then ends it with status 130."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    options = ["--data", str(data), "--sessions", "1", "--rounds", "3", "--batch-size", "5", "--warm-up", "10"]
    ended = []
    other = threading.Thread(target=lambda: ended.append(annotate.main([*options, "--db", str(tmp_path / "b.db")])))
    answer = annotate.answer

    def answer_once_the_other_ended(task, gold, rng):
        if threading.current_thread() is threading.main_thread() and not ended[1:]:
            other.join()
            ended.append("pressed")
            os.kill(os.getpid(), signal.SIGINT)
        return answer(task, gold, rng)

    monkeypatch.setattr(annotate, "answer", answer_once_the_other_ended)
    with signals_as_at_a_terminal():
        handler = signal.getsignal(signal.SIGINT)
        other.start()
        try:
            status = annotate.main([*options, "--db", str(tmp_path / "a.db")])
        except KeyboardInterrupt:
            pytest.fail("Ctrl-C went past the run")
        assert (ended, status) == ([0, "pressed"], 130)
        assert signal.getsignal(signal.SIGINT) is handler


@contextmanager
def signals_as_at_a_terminal(sigterm=signal.SIG_DFL):
    """The signals that stop a run, in this process for the block, as a
    terminal gives them to Python, whatever the run of the tests inherited
    (see demo_process_setup): SIGINT to Python's handler, SIGTERM to
    `sigterm` and SIGHUP at its default, unblocked. What was there is put
    back."""
    handlers = {signum: signal.signal(signum, handler) for signum, handler in
                zip(STOPS, (signal.default_int_handler, sigterm, signal.SIG_DFL))}
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for signum, handler in handlers.items():
            signal.signal(signum, handler)


def open_files():
    """What this process's descriptors are open on."""
    names = []
    for fd in os.listdir("/proc/self/fd"):
        with suppress(OSError):  # the one that listed them, closed since
            names.append(os.readlink(f"/proc/self/fd/{fd}"))
    return names


@pytest.mark.parametrize("how", ["main-sigterm", "main-callers-sigterm", "run-stopped"])
def test_an_in_process_run_closes_its_database_and_leaves_the_callers_handlers(annotate, tmp_path, monkeypatch,
                                                                              how):
    """However an in-process run ends, no descriptor stays open on its
    database once main or run returns, with the garbage collector off (a
    reference cycle held it). At the first answer: a SIGTERM at its default
    ends main with status 143 and the default database gone with its folder,
    and the handler is put back; a caller's own handler of SIGTERM is left
    in place and called, and the run goes on; a KeyboardInterrupt stops run."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    answer, caught = annotate.answer, []

    def answer_or_stop(*args):
        if how == "run-stopped":
            raise KeyboardInterrupt
        if not caught:
            caught.append("sent")
            assert signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL  # else it would end the tests
            os.kill(os.getpid(), signal.SIGTERM)
        return answer(*args)

    monkeypatch.setattr(annotate, "answer", answer_or_stop)
    callers = (lambda signum, frame: caught.append(signum)) if how == "main-callers-sigterm" else signal.SIG_DFL
    gc.disable()
    try:
        with signals_as_at_a_terminal(sigterm=callers):
            handlers = [signal.getsignal(signum) for signum in STOPS]
            if how == "run-stopped":
                with pytest.raises(KeyboardInterrupt):
                    annotate.run(food_records(40), sessions=1, rounds=2, batch_size=5, warm_up=10, report=False)
            else:
                status = annotate.main(["--data", str(data), "--sessions", "1", "--rounds", "2", "--batch-size", "5",
                                        "--warm-up", "10"])
                assert status == (143 if how == "main-sigterm" else 0)
            assert [signal.getsignal(signum) for signum in STOPS] == handlers
            on_database = [name for name in open_files() if "answers.db" in name]
    finally:
        gc.enable()
    assert on_database == []
    assert caught == (["sent", signal.SIGTERM] if how == "main-callers-sigterm" else ["sent"] * (how != "run-stopped"))
    assert len(os.listdir(temp)) == (how == "main-callers-sigterm")  # the folder of the database that holds answers


def test_other_threads_keep_stdout_while_a_run_loads_its_data(annotate, tmp_path, monkeypatch, capsys):
    """What another thread prints while an in-process run reads its file
    reaches stdout; outside a run, the loaders' message and exit are the
    package's own, as before."""
    data = tmp_path / "texts.jsonl"
    srsly.write_jsonl(data, [{"text": f"Text number {n}."} for n in range(100)])  # no gold spans: the run ends
    read = annotate.JSONL

    def read_while_another_thread_prints(path):
        for n, record in enumerate(read(path)):
            if n == 1:
                other = threading.Thread(target=lambda: [print("from the other thread", k) for k in range(4)])
                other.start()
                other.join()
            yield record

    monkeypatch.setattr(annotate, "JSONL", read_while_another_thread_prints)
    with pytest.raises(SystemExit):
        annotate.main(["--data", str(data), "--db", str(tmp_path / "answers.db")])
    assert capsys.readouterr().out.count("from the other thread") == 4
    with pytest.raises(SystemExit):
        list(loaders.JSONL(tmp_path / "missing.jsonl"))
    assert "Can't find file" in capsys.readouterr().out


HOLD_SUMMARY = """
print_summary = annotate.print_summary
def held_summary(*args):  # until the test holds the database locked
    print("loop done", flush=True)
    sys.stdin.readline()
    print_summary(*args)
annotate.print_summary = held_summary
"""


def test_a_lock_while_the_summary_reads_the_database_ends_the_demo_with_every_answer_kept(news, tmp_path):
    db_path = tmp_path / "answers.db"
    temp = tmp_path / "temp"
    temp.mkdir()
    demo = start_demo("--data", str(news), "--db", str(db_path), temp=temp, preamble=HOLD_SUMMARY)
    for line in demo.stdout:
        if line == "loop done\n":
            break
    else:
        pytest.fail(f"the loop did not end: {demo.communicate()[1]}")
    with closing(sqlite3.connect(db_path, isolation_level=None)) as other:
        other.execute("BEGIN EXCLUSIVE")
        out, err = demo.communicate("\n", timeout=120)
        other.execute("ROLLBACK")
    assert demo.returncode == 1 and err == ""
    lines = printed_lines(out)
    assert len(lines) == 1
    # two rounds of one batch of five
    assert answers_kept(lines[0], stopped("count", "another program holds it locked"), db_path) == 10
    assert os.listdir(temp) == []


@contextmanager
def small_disk(folder, room):
    """A tmpfs mounted on the new `folder`, with a file that fills it but for
    `room` bytes, unmounted at the end. Only root may mount one, and not
    every machine lets it: the test is skipped elsewhere."""
    folder.mkdir()
    if os.geteuid() != 0:
        pytest.skip("only root mounts a tmpfs")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)],
                                 capture_output=True, text=True)
    except OSError as err:
        pytest.skip(f"no mount command: {err}")
    if mounted.returncode:
        pytest.skip(f"this machine doesn't let root mount a tmpfs: {mounted.stderr.strip()}")
    try:
        free = os.statvfs(folder)
        (folder / "filler").write_bytes(bytes(free.f_bavail * free.f_frsize - room))
        yield folder
    finally:
        # lazily: a demo that a failed test left running can't keep it mounted
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


# Every connection of the database layer may grow the file by a few pages:
# then SQLite itself fails the write as it fails one on a full disk.
PAGE_LIMIT = """
from tessary.components.db import Database
opened = Database._open
def limited(self):
    conn = opened(self)
    pages = conn.execute("PRAGMA page_count").fetchone()[0]
    conn.execute(f"PRAGMA max_page_count = {pages + 12}")
    return conn
Database._open = limited
"""


@pytest.mark.parametrize("disk", ["tmpfs", "page-limit"])
def test_a_full_disk_ends_the_demo_with_the_answers_given_kept(news, tmp_path, disk):
    """The database's disk fills up while the loop runs: one line says how
    many answers are stored, each once, and the batch in hand not at all."""
    temp = tmp_path / "temp"
    temp.mkdir()
    with small_disk(tmp_path / "disk", 128 * 1024) if disk == "tmpfs" else nullcontext(tmp_path) as folder:
        db_path = folder / "answers.db"
        done = run_demo("--data", str(news), "--rounds", "200", "--db", str(db_path), temp=temp,
                        preamble=PAGE_LIMIT if disk == "page-limit" else None)
        assert done.returncode == 1 and done.stderr == ""
        assert "Held-out entity F-score" not in done.stdout  # no summary
        assert answers_kept(printed_lines(done.stdout)[-1], stopped("store", "the disk is full"), db_path) > 0
    assert os.listdir(temp) == []


# The temporary folder fills up (a file takes the room left in it) at the
# store that follows the run's answer number {at} (0: at its first store).
FULL_AT_STORE = """
store = annotate.Answers.store
def full(self, *args):
    if self.stored == {at}:
        room = os.statvfs(os.environ["TMPDIR"])
        with open(os.path.join(os.environ["TMPDIR"], "filler-at-store"), "wb") as filler:
            filler.write(bytes(room.f_bavail * room.f_frsize))
    store(self, *args)
annotate.Answers.store = full
"""


@pytest.mark.parametrize("at", [pytest.param(0, id="first-store"), pytest.param(5, id="second-store")])
def test_a_default_database_on_a_disk_that_fills_up_is_named_only_when_it_stays(news, tmp_path, at):
    """Before any answer is stored, the database goes with its folder and
    the line doesn't name it as where answers are; once some are, it stays
    and the line gives its count. Nothing else is left."""
    with small_disk(tmp_path / "temp", 512 * 1024) as temp:
        done = run_demo("--data", str(news), temp=temp, preamble=FULL_AT_STORE.format(at=at))
        assert (done.returncode, done.stderr) == (1, "")
        line = printed_lines(done.stdout)[-1]
        kept = [path.parent for path in temp.glob("tessary-demo-*/answers.db")]
        assert sorted(temp.iterdir()) == sorted([temp / "filler", temp / "filler-at-store", *kept])
        if at:
            assert [os.listdir(folder) for folder in kept] == [["answers.db"]]
            assert answers_kept(line, stopped("store", "the disk is full"), kept[0] / "answers.db") == at
        else:
            assert kept == []
            assert re.fullmatch(rf"\S+ Can't store the answers in {re.escape(str(temp))}/tessary-demo-\w+/answers\.db: "
                                "the disk is full", line), line


@pytest.mark.parametrize("there", [pytest.param(False, id="new"), pytest.param(True, id="empty-file-there")])
def test_a_db_that_a_full_disk_cannot_hold_is_removed_only_when_the_demo_made_it(tmp_path, there):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    with small_disk(tmp_path / "disk", 0) as disk:
        db_path = disk / "answers.db"
        if there:
            db_path.touch()
        done = run_demo("--data", str(data), "--db", str(db_path))
        assert done.returncode == 1
        assert said(done) == [f"Can't store the answers in {db_path}: the disk is full"]
        assert sorted(os.listdir(disk)) == (["answers.db", "filler"] if there else ["filler"])


# The demo waits for the test, which stages another program, once the
# file is there: before the demo writes the schema to it, or once it failed
# to write the schema and said so, before it cleans up (its connection grows
# the file by no page, so SQLite fails the write as on a full disk).
WHILE_OPENING = """
from tessary.components import db as layer
write_schema = layer._write_schema
def held(conn):
    print("file made", flush=True)
    sys.stdin.readline()
    write_schema(conn)
layer._write_schema = held
"""
BEFORE_CLEANING_UP = """
from tessary.components import db as layer
write_schema = layer._write_schema
def full(conn):
    conn.execute("PRAGMA max_page_count = 1")
    write_schema(conn)
layer._write_schema = full
stop = annotate.stop_on_database_error
def held(*args):
    try:
        stop(*args)
    finally:
        print("file made", flush=True)
        sys.stdin.readline()
annotate.stop_on_database_error = held
"""


def write_table(path):
    with closing(sqlite3.connect(path)) as conn:
        conn.executescript("CREATE TABLE dataset (sku TEXT, qty INTEGER); INSERT INTO dataset VALUES ('A-1', 4)")


@pytest.mark.parametrize("preamble,other_program,reason", [
    pytest.param(WHILE_OPENING, write_table,
                 "its table dataset has other columns (sku TEXT, qty INTEGER): it belongs to another program",
                 id="table-while-opening"),
    pytest.param(BEFORE_CLEANING_UP, write_table, "the disk is full", id="table-before-cleaning-up"),
    pytest.param(BEFORE_CLEANING_UP, lambda path: path.write_bytes(b"sku,qty\nA-1,4\n"), "the disk is full",
                 id="text-before-cleaning-up"),
    # the file holds nothing: the demo made it, and removes it
    pytest.param(BEFORE_CLEANING_UP, None, "the disk is full", id="nothing-written"),
])
def test_a_db_that_another_program_makes_meanwhile_is_kept(tmp_path, preamble, other_program, reason):
    """Another program makes its database at the new --db path while the
    demo opens it, and writes to it first: the file stays as that program
    left it, and the demo ends in its one line. A file that holds nothing
    goes."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    folder = tmp_path / "db"
    folder.mkdir()
    db_path = folder / "answers.db"
    with tempfile.TemporaryDirectory() as temp:
        demo = start_demo("--data", str(data), "--db", str(db_path), temp=temp, preamble=preamble)
        try:
            before = list(itertools.takewhile(lambda line: line != "file made\n", demo.stdout))
            if other_program:
                other_program(db_path)
            left = files_under(folder)
            out, err = demo.communicate("\n", timeout=120)
        finally:
            demo.kill()
        assert os.listdir(temp) == []
    done = subprocess.CompletedProcess(demo.args, demo.returncode, "".join(before) + out, err)
    assert done.returncode == 1 and err == ""
    assert said(done) == [f"Can't store the answers in {db_path}: {reason}"]
    assert files_under(folder) == (left if other_program else {})


@pytest.mark.parametrize("db", [pytest.param(False, id="default-db"), pytest.param(True, id="new-db")])
def test_ctrl_c_while_the_database_is_made_leaves_no_empty_file(tmp_path, db):
    """Ctrl-C, twice, once the demo made the database's file and before it
    wrote to it: one line, status 130, and the database is made whole
    before the run ends. The folder made for a default database goes with
    it; a new --db stays as a database that holds no answer, never an empty
    file."""
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    temp = tmp_path / "temp"
    temp.mkdir()
    db_path = tmp_path / "answers.db"
    demo = start_demo("--data", str(data), *(["--db", str(db_path)] if db else []), temp=temp,
                      preamble=WHILE_OPENING)
    try:
        assert demo.stdout.readline() == "file made\n", demo.communicate()[1]
        demo.send_signal(signal.SIGINT)
        demo.send_signal(signal.SIGINT)
        out, err = demo.communicate(timeout=120)
    finally:
        demo.kill()
    assert (demo.returncode, err) == (130, "")
    assert said(subprocess.CompletedProcess(demo.args, 130, out, err)) == ["Interrupted before any answer was given"]
    assert os.listdir(temp) == []
    if db:
        assert db_path.stat().st_size > 0
        with closing(Database(db_path)) as made:
            assert made.count_dataset("food_ner") == 0


# The loop's copy of the records goes to a full disk.
POOL_TO_DEV_FULL = """
import os, tempfile
made = tempfile.mkdtemp
def mkdtemp(*args, **kwargs):
    folder = made(*args, **kwargs)
    os.symlink("/dev/full", os.path.join(folder, "pool.jsonl"))
    return folder
tempfile.mkdtemp = mkdtemp
"""


@pytest.mark.parametrize("disk,preamble,expected,db", [
    pytest.param("tmpfs", None, "Can't write the loop's copy of the records in {temp}/tessary-demo-…: the disk is full",
                 True, id="full-disk"),
    # without --db, the database's own folder there goes too
    pytest.param("tmpfs", None, "Can't store the answers in {temp}/tessary-demo-…/answers.db: the disk is full",
                 False, id="full-disk-default-db"),
    pytest.param(None, POOL_TO_DEV_FULL,
                 "Can't write the loop's copy of the records in {temp}/tessary-demo-…: the disk is full",
                 True, id="dev-full"),
    # the default database holds no answer yet: it goes with its folder
    pytest.param(None, POOL_TO_DEV_FULL,
                 "Can't write the loop's copy of the records in {temp}/tessary-demo-…: the disk is full",
                 False, id="dev-full-default-db"),
    pytest.param(None, "import tempfile; tempfile.tempdir = {temp!r} + '/gone'",
                 "Can't make a folder for the loop's copy of the records in {temp}/gone: No such file or directory",
                 True, id="no-folder"),
])
def test_a_temporary_folder_that_fails_ends_the_demo_before_training(tmp_path, disk, preamble, expected, db):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    # a page of room: Python's check of the temporary folder writes one
    with small_disk(tmp_path / "temp", 4096) if disk == "tmpfs" else nullcontext(tmp_path / "temp") as temp:
        temp.mkdir(exist_ok=True)
        left = os.listdir(temp)
        done = run_demo("--data", str(data), *(["--db", str(tmp_path / "answers.db")] if db else []), temp=temp,
                        preamble=preamble and preamble.format(temp=str(temp)))
        assert done.returncode == 1
        assert said_only(done, expected.format(temp=temp)), said(done)
        assert os.listdir(temp) == left


def test_a_sentence_that_several_records_share_is_asked_once(tmp_path):
    """The loader drops records that are alike, not sentences of different
    records: those are dropped after the split, so no annotator, the same
    or another, is asked a question twice."""
    data = tmp_path / "meals.jsonl"
    srsly.write_jsonl(data, shared_sentence_records())
    db_path = tmp_path / "answers.db"
    done = run_demo("--data", str(data), "--db", str(db_path), "--sessions", "3", "--rounds", "30")
    assert done.returncode == 0, done.stdout
    assert "The stream ran dry" in done.stdout
    hashes = Database(db_path).get_task_hashes("meals_ner")
    assert len(hashes) > 10 and len(set(hashes)) == len(hashes)
