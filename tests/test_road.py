"""The road of one task, end to end: the demo's loop on a small slice of its data."""
import importlib.util
from collections import Counter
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
