"""The road of one task, end to end: the demo's loop on a small slice of its data."""
import importlib.util
import itertools
import os
import re
import signal
import sqlite3
import subprocess
import sys
from collections import Counter
from contextlib import closing
from pathlib import Path

import pytest
import srsly

from tessary.components.db import Database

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


def demo_process_setup():
    """What the demo's process sets before the demo starts: SIGINT at its
    default and unblocked, as at a terminal, whatever the run of the tests
    inherited (`nohup make test` and a script's background job start
    everything with SIGINT ignored)."""
    def setup():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    return setup


def start_demo(*args):
    """The demo on a few rounds of one session, or as the options say, in a
    process of its own (see demo_process_setup)."""
    return subprocess.Popen([sys.executable, "-u", str(EXAMPLES / "annotate.py"), "--sessions", "1", "--rounds", "2",
                             "--batch-size", "5", "--warm-up", "10", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=demo_process_setup())


def run_demo(*args):
    """The demo run to its end (see start_demo)."""
    demo = start_demo(*args)
    try:
        out, err = demo.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        demo.kill()
        raise
    assert "Traceback" not in err, err
    return subprocess.CompletedProcess(demo.args, demo.returncode, out, err)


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
    with pytest.raises(SystemExit) as exc:
        annotate.main(["--data", str(data), "--db", str(tmp_path / "answers.db"), *args])
    assert exc.value.code == code
    out = capsys.readouterr()
    assert title in out.out + out.err
    assert not (tmp_path / "answers.db").exists()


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


def printed_lines(text):
    """The non-blank lines of the demo's output, without colour codes."""
    return [line for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines() if line.strip()]


def files_under(folder):
    """Every path under the folder, with the bytes (of a file) and the mtime."""
    return {path: (path.read_bytes() if path.is_file() else None, path.stat().st_mtime_ns)
            for path in folder.rglob("*")}


@pytest.mark.parametrize("name,reason", [
    pytest.param("gone/answers.db", "there is no folder {folder}/gone", id="missing-folder"),
    pytest.param("folder", "it is a folder", id="folder"),
    pytest.param("notes.db", "it is not an SQLite database", id="not-sqlite"),
])
def test_a_db_that_cannot_hold_the_answers_ends_the_demo_before_training(tmp_path, name, reason):
    data = tmp_path / "food.jsonl"
    srsly.write_jsonl(data, food_records(40))
    (tmp_path / "folder").mkdir()
    (tmp_path / "notes.db").write_bytes(b"Notes, not a database.\n" * 20)
    os.utime(tmp_path / "notes.db", ns=(10**18, 10**18))
    before = files_under(tmp_path)
    db_path = tmp_path / name
    done = run_demo("--data", str(data), "--db", str(db_path))
    assert done.returncode == 1
    expected = f"Can't store the answers in {db_path}: {reason.format(folder=tmp_path)}"
    assert [line.split(" ", 1)[1] for line in printed_lines(done.stdout + done.stderr)] == [expected]
    assert files_under(tmp_path) == before


def test_ctrl_c_ends_the_demo_with_the_answers_given_kept(annotate, tmp_path):
    data = tmp_path / "news.jsonl"
    srsly.write_jsonl(data, list(srsly.read_jsonl(annotate.DATA))[:60])
    db_path = tmp_path / "answers.db"
    demo = start_demo("--data", str(data), "--rounds", "200", "--db", str(db_path))
    for line in demo.stdout:
        if line.startswith("round "):
            in_round_one = int(line.split(":")[1].split()[0])
            break
    else:
        pytest.fail(f"no round ran: {demo.communicate()[1]}")
    demo.send_signal(signal.SIGINT)
    out, err = demo.communicate(timeout=120)
    assert demo.returncode == 130 and err == ""
    # what follows the first round: more rounds, perhaps, then one line
    rest = [line for line in printed_lines(out) if not line.startswith("round ")]
    assert len(rest) == 1
    said = re.fullmatch(r"\S+ Interrupted: the answers given so far \((\d+)\) are stored in news_ner in (.+)", rest[0])
    assert said and said[2] == str(db_path)
    with closing(sqlite3.connect(db_path)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    db = Database(db_path)
    assert db.count_dataset("news_ner") == db.count_dataset("news_ner-annotator1") == int(said[1]) >= in_round_one
    assert all(task["answer"] in ("accept", "reject", "ignore") for task in db.get_dataset("news_ner"))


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
