import copy
import re
import sqlite3
from contextlib import closing
from pathlib import Path

import pytest

from tessary.components import db as db_module
from tessary.components.db import Database, DamagedFileError, ForeignSchemaError, connect, get_db
from tessary.util import INPUT_HASH_ATTR, TASK_HASH_ATTR, set_hashes

from other_programs import orders_read, orders_with_damaged_free_list

TASKS = [
    {"text": "one", "answer": "accept"},
    {"text": "two", "label": "X", "answer": "reject"},
    {"text": "three", "meta": {"score": 0.5}},
]


@pytest.fixture(params=["memory", "file"])
def db(request, tmp_path):
    database = Database(":memory:" if request.param == "memory" else tmp_path / "t.db")
    yield database
    database.close()


def stored_examples(database):
    return database._conn.execute("SELECT COUNT(*) FROM example").fetchone()[0]


def test_empty_database_is_true(db):
    assert db and bool(db) is True
    assert db.datasets == []
    assert "anything" not in db


def test_examples_round_trip_in_order_with_hashes(db):
    tasks = copy.deepcopy(TASKS)
    db.add_examples(tasks, datasets=["ds"])
    assert tasks == TASKS  # the caller's dicts are left alone
    stored = db.get_dataset("ds")
    assert stored == [set_hashes(copy.deepcopy(t)) for t in TASKS]
    assert db.count_dataset("ds") == 3
    assert db.get_task_hashes("ds") == [t[TASK_HASH_ATTR] for t in stored]
    assert db.get_input_hashes("ds") == [t[INPUT_HASH_ATTR] for t in stored]


@pytest.mark.parametrize(
    "value", [-5, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**70, "123", "abc", "\ud800", 1.5, 2.0, True, None,
              float("inf")])
def test_present_hashes_are_stored_as_given(db, value):
    db.add_examples([{"text": "x", INPUT_HASH_ATTR: value, TASK_HASH_ATTR: value}], ["ds"])
    for stored in (db.get_input_hashes("ds")[0], db.get_task_hashes("ds")[0], db.get_dataset("ds")[0][TASK_HASH_ATTR]):
        assert stored == value and type(stored) is type(value)


def test_a_hash_beyond_64_bits_loses_no_answer(db):
    answers = [{"text": "a"}, {"text": "b", TASK_HASH_ATTR: 2**80}, {"text": "c"}]
    db.add_examples(answers, ["ds"])
    assert [t["text"] for t in db.get_dataset("ds")] == ["a", "b", "c"]
    assert db.get_task_hashes("ds")[1] == 2**80


def test_hash_lookups_across_datasets(db):
    db.add_examples(TASKS[:2], datasets=["a", "b"])
    db.add_examples(TASKS[2:], datasets="c")
    hashes = {t["text"]: set_hashes(dict(t))[TASK_HASH_ATTR] for t in TASKS}
    assert db.datasets == ["a", "b", "c"]
    assert sorted(db.get_task_hashes("a", "c")) == sorted(hashes.values())
    assert db.get_task_hashes("a", "missing") == db.get_task_hashes("a")
    assert db.get_task_hashes("missing") == []
    assert db.get_task_hashes() == [] and db.get_input_hashes() == []
    assert db.get_dataset("missing") == [] and db.count_dataset("missing") == 0


def test_drop_dataset_keeps_examples_shared_with_others(db):
    db.add_examples(TASKS[:2], datasets=["a", "b"])
    db.add_examples(TASKS[2:], datasets=["a"])
    assert db.drop_dataset("a") is True
    assert "a" not in db and db.datasets == ["b"]
    assert [t["text"] for t in db.get_dataset("b")] == ["one", "two"]
    assert stored_examples(db) == 2
    assert db.drop_dataset("a") is False
    db.drop_dataset("b")
    assert stored_examples(db) == 0


def test_add_dataset_is_idempotent(db):
    db.add_dataset("ds", meta={"created_by": "test"})
    db.add_examples(TASKS[:1], ["ds"])
    db.add_dataset("ds")
    assert db.datasets == ["ds"] and db.count_dataset("ds") == 1


@pytest.mark.parametrize(
    "name",
    [
        "x'; DROP TABLE example; --",
        'q"uote',
        "%",
        "_",
        "a' OR '1'='1",
        "\u00fcnicode \u6570\u636e",
        "",
        "lone \ud800 surrogate",
        "\udcff",
    ],
)
def test_names_are_data_not_sql(db, name):
    db.add_examples(TASKS[:1], ["other"])
    db.add_examples(TASKS[1:], [name])
    assert name in db and "a" not in db
    assert [t["text"] for t in db.get_dataset(name)] == ["two", "three"]
    assert len(db.get_task_hashes(name)) == 2
    assert db.count_dataset(name) == 2
    assert db.datasets == ["other", name]
    assert db.drop_dataset(name)
    assert db.datasets == ["other"] and db.count_dataset("other") == 1


def test_reconnect_keeps_data(db):
    db.add_examples(TASKS, ["ds"])
    db.reconnect()
    assert db.count_dataset("ds") == 3


def test_file_database_persists(tmp_path):
    path = tmp_path / "persist.db"
    first = connect(path)
    first.add_examples(TASKS, ["ds"])
    first.close()
    second = connect(str(path))
    assert [t["text"] for t in second.get_dataset("ds")] == ["one", "two", "three"]
    second.close()


@pytest.mark.parametrize("content,refusal", [
    pytest.param(b"Notes, not a database.\n" * 20, "file is not a database", id="not-sqlite"),
    pytest.param("CREATE TABLE example (id INTEGER PRIMARY KEY, body TEXT)",
                 "its table example has other columns (id INTEGER PRIMARY KEY, body TEXT): it belongs to another "
                 "program", id="other-columns"),
    # our column names, but ids that SQLite doesn't assign
    pytest.param("CREATE TABLE example (id TEXT, input_hash, task_hash, content);"
                 "INSERT INTO example VALUES ('a', 1, 2, '{}')",
                 "its table example has other column types or keys (id TEXT, input_hash, task_hash, content): it "
                 "belongs to another program", id="other-types"),
    # ours but for the key that keeps one dataset of a name
    pytest.param("CREATE TABLE dataset (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE, created INTEGER,"
                 " meta TEXT)",
                 "its table dataset has other column types or keys (id INTEGER PRIMARY KEY, name TEXT, created "
                 "INTEGER, meta TEXT, UNIQUE (name COLLATE NOCASE)): it belongs to another program",
                 id="other-key"),
    # a unique index would refuse an answer to the same task in a second dataset
    pytest.param("CREATE TABLE example (id INTEGER PRIMARY KEY, input_hash INTEGER, task_hash INTEGER, content TEXT);"
                 "CREATE UNIQUE INDEX example_task_hash ON example (task_hash)",
                 "its table example has other column types or keys (id INTEGER PRIMARY KEY, input_hash INTEGER, "
                 "task_hash INTEGER, content TEXT, UNIQUE (task_hash)): it belongs to another program",
                 id="unique-index"),
    # a table that is ours but for its name's case, which SQLite ignores
    pytest.param("CREATE TABLE Dataset (sku, qty); INSERT INTO Dataset VALUES ('A-1', 4)",
                 "its table dataset has other columns (sku, qty): it belongs to another program", id="other-case"),
    pytest.param("CREATE TABLE orders (input_hash); CREATE INDEX example_input_hash ON orders (input_hash)",
                 "its index example_input_hash indexes other columns (orders: input_hash): it belongs to another "
                 "program", id="index-of-another-table"),
    pytest.param("CREATE VIEW link AS SELECT 1 AS id", "its view link is not a table: it belongs to another program",
                 id="view"),
])
def test_a_file_that_cannot_hold_the_datasets_is_refused_unchanged(tmp_path, content, refusal):
    path = tmp_path / "other.db"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        with closing(sqlite3.connect(path)) as conn:
            conn.executescript(content)
    before = path.read_bytes()
    with pytest.raises(sqlite3.DatabaseError, match=f"^{re.escape(refusal)}$"):
        Database(path)
    assert path.read_bytes() == before and sorted(tmp_path.iterdir()) == [path]


def test_a_damaged_file_is_refused_before_the_schema_takes_a_page_of_it(tmp_path):
    """A page of the schema's tables, taken from a damaged free list, would
    overwrite another program's table."""
    path = tmp_path / "orders.db"
    orders_with_damaged_free_list(path)
    before = path.read_bytes()
    with pytest.raises(DamagedFileError, match="2nd reference to page"):
        Database(path)
    assert path.read_bytes() == before and sorted(tmp_path.iterdir()) == [path]
    assert orders_read(path) == 5000


def test_the_pages_are_checked_only_before_the_schema_goes_into_a_file_that_holds_something(tmp_path, monkeypatch):
    checked = []
    check_pages = db_module.check_pages
    monkeypatch.setattr(db_module, "check_pages", lambda conn: checked.append(conn) or check_pages(conn))
    Database(tmp_path / "new.db").close()
    Database(tmp_path / "new.db").close()
    assert checked == []
    with closing(sqlite3.connect(tmp_path / "shared.db")) as conn:
        conn.execute("CREATE TABLE orders (sku, qty)")
    for _ in range(2):
        Database(tmp_path / "shared.db").close()
    assert len(checked) == 1


def test_a_file_of_this_layer_opens_without_a_write(tmp_path):
    """A file that holds the schema opens while another connection holds the
    write lock, as a read-only one would."""
    Database(tmp_path / "t.db").close()
    with closing(sqlite3.connect(tmp_path / "t.db", isolation_level=None)) as other:
        other.execute("BEGIN IMMEDIATE")
        with closing(Database(tmp_path / "t.db")) as database:
            assert database.datasets == []


def test_tables_of_other_names_stay_beside_the_datasets(tmp_path):
    path = tmp_path / "shared.db"
    with closing(sqlite3.connect(path)) as conn:
        conn.executescript("CREATE TABLE orders (sku, qty); INSERT INTO orders VALUES ('A-1', 4);"
                           "CREATE INDEX orders_sku ON orders (sku)")
    database = Database(path)
    database.add_examples(TASKS, ["ds"])
    database.close()
    database = Database(path)
    assert database.count_dataset("ds") == 3
    database.close()
    with closing(sqlite3.connect(path)) as conn:
        assert conn.execute("SELECT * FROM orders").fetchall() == [("A-1", 4)]


def test_default_path(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TESSARY_DB", raising=False)
    database = connect()
    assert Path(database.path) == tmp_path / "tessary.db"
    database.close()
    monkeypatch.setenv("TESSARY_DB", str(tmp_path / "env.db"))
    database = connect()
    database.add_dataset("ds")
    assert (tmp_path / "env.db").exists()
    database.close()


def test_get_db_returns_one_database(monkeypatch, tmp_path):
    monkeypatch.setenv("TESSARY_DB", str(tmp_path / "shared.db"))
    monkeypatch.setattr(db_module, "_DB", None)
    first = get_db()
    assert isinstance(first, Database) and get_db() is first
    first.close()
