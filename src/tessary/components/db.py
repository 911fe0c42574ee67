"""The database of annotated datasets: one SQLite file.

Every query binds its values as parameters; dataset names come from
annotators' URLs and are never put into SQL text.

Values are stored exactly as given. A hash that is an int of 64 bits is an
INTEGER; any other hash (a str, a float, a larger int) is its JSON text in a
BLOB, which SQLite never converts, so it comes back as the same value. A
dataset name is TEXT, or, when it holds lone surrogates (which a JSON body
can carry and UTF-8 cannot), the bytes of its "surrogatepass" encoding in a
BLOB, which never equals a TEXT name.
"""
import json
import os
import sqlite3
import threading
import time
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Union

from ..types import TaskType
from ..util import INPUT_HASH_ATTR, TASK_HASH_ATTR, set_hashes

DB_ENV_VAR = "TESSARY_DB"
DEFAULT_DB_NAME = "tessary.db"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS dataset (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    created INTEGER NOT NULL,
    meta TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS example (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    input_hash INTEGER,
    task_hash INTEGER,
    content TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS example_input_hash ON example (input_hash);
CREATE INDEX IF NOT EXISTS example_task_hash ON example (task_hash);
CREATE TABLE IF NOT EXISTS link (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    example_id INTEGER NOT NULL REFERENCES example (id),
    dataset_id INTEGER NOT NULL REFERENCES dataset (id)
);
CREATE INDEX IF NOT EXISTS link_dataset ON link (dataset_id, id);
CREATE INDEX IF NOT EXISTS link_example ON link (example_id);
"""


_SCHEMA_STATEMENTS = [statement for statement in _SCHEMA.split(";") if statement.strip()]


class ForeignSchemaError(sqlite3.DatabaseError):
    """A file with a table or index of one of the database's names that is
    not the database's: other columns, column types or keys, on another
    table, or another kind of object. The file belongs to another program."""


class DamagedFileError(sqlite3.DatabaseError):
    """What SQLite's check of a database's pages finds wrong with them."""


def check_pages(conn: sqlite3.Connection) -> None:
    """check_pages(conn: sqlite3.Connection) -> None

    Read every page of the connection's database with SQLite's quick check
    and raise DamagedFileError with the first problem it finds (SQLite's
    own error where the damage stops the check itself). Writes nothing.
    """
    problems = conn.execute("PRAGMA quick_check(1)").fetchall()
    if problems != [("ok",)]:
        # the first problem, under a line that names the schema ("*** in database main ***")
        raise DamagedFileError("; ".join(line for line in problems[0][0].splitlines() if not line.startswith("***")))


def _key_columns(conn: sqlite3.Connection, index: str) -> tuple:
    """The key columns of an index, each (name, collation); a rowid has no name."""
    return tuple(conn.execute("SELECT name, upper(coll) FROM pragma_index_xinfo(?) WHERE key ORDER BY seqno",
                              (index,)).fetchall())


def _shapes(conn: sqlite3.Connection, names: Iterable[str]) -> Dict[str, tuple]:
    """The shape of each object of the file with one of the (lower-case)
    names, which SQLite matches in any case: what the queries of this module
    rely on. A table's is its columns, each (name, declared type, place in
    the primary key), and the key columns of its unique indexes (a unique
    constraint's too); an index's is its table and its key columns; another
    object's is its kind."""
    names = list(names)
    marks = ", ".join("?" for _ in names)
    shapes = {}
    for kind, name, table in conn.execute(
        f"SELECT type, name, tbl_name FROM sqlite_master WHERE lower(name) IN ({marks})", names
    ).fetchall():
        if kind == "table":
            columns = conn.execute("SELECT name, upper(type), pk FROM pragma_table_xinfo(?) ORDER BY cid",
                                   (name,)).fetchall()
            unique = conn.execute('SELECT name FROM pragma_index_list(?) WHERE "unique"', (name,)).fetchall()
            keys = sorted(_key_columns(conn, index) for index, in unique)
            shapes[name.lower()] = (kind, tuple(columns), tuple(keys))
        elif kind == "index":
            shapes[name.lower()] = (kind, table.lower(), _key_columns(conn, name))
        else:
            shapes[name.lower()] = (kind,)
    return shapes


def _schema_shapes() -> Dict[str, tuple]:
    """The shapes of the schema's own tables and indexes (not SQLite's)."""
    conn = sqlite3.connect(":memory:")
    try:
        conn.executescript(_SCHEMA)
        names = [name for name, in conn.execute("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite%'")]
        return _shapes(conn, names)
    finally:
        conn.close()


_SCHEMA_SHAPES = _schema_shapes()


def _described_keys(columns: tuple) -> str:
    return ", ".join(f"{name or 'rowid'}{'' if coll == 'BINARY' else f' COLLATE {coll}'}" for name, coll in columns)


def _described(shape: tuple) -> str:
    """A table's or index's shape as its definition reads, in short."""
    if shape[0] == "table":
        _, columns, keys = shape
        parts = [" ".join(filter(None, (name, kind, "PRIMARY KEY" if pk else ""))) for name, kind, pk in columns]
        return ", ".join(parts + [f"UNIQUE ({_described_keys(key)})" for key in keys])
    _, table, columns = shape
    return f"{table}: {_described_keys(columns)}"


def _holds_schema(conn: sqlite3.Connection) -> bool:
    """Whether the file holds every table and index of the schema. Raise
    ForeignSchemaError when an object of the file that has the name of one
    of them is not that table or index. Objects of other names are left to
    the file's owner."""
    shapes = _shapes(conn, _SCHEMA_SHAPES)
    for name, shape in shapes.items():
        own = _SCHEMA_SHAPES[name]
        if shape == own:
            continue
        kind = shape[0]
        if kind != own[0]:
            detail = f"is not {'an' if own[0] == 'index' else 'a'} {own[0]}"
        elif kind == "table":
            names_differ = [column[0] for column in shape[1]] != [column[0] for column in own[1]]
            detail = f"has other {'columns' if names_differ else 'column types or keys'} ({_described(shape)})"
        else:
            detail = f"indexes other columns ({_described(shape)})"
        raise ForeignSchemaError(f"its {kind} {name} {detail}: it belongs to another program")
    return len(shapes) == len(_SCHEMA_SHAPES)


def _write_schema(conn: sqlite3.Connection) -> None:
    """Add the tables and indexes of the schema that the file lacks, in one
    transaction under the write lock, so that no other connection changes
    the file between the checks and the schema. A file that already holds
    something is first checked whole: a page taken from a damaged free list
    could be a page of its tables. A file that fails a check is left as it
    was."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        if not _holds_schema(conn):
            # A table takes a page of its own: a file of one page holds none (a
            # new file counts one page once a write transaction began on it).
            if conn.execute("PRAGMA page_count").fetchone()[0] > 1:
                check_pages(conn)
            for statement in _SCHEMA_STATEMENTS:
                conn.execute(statement)
        conn.commit()
    except BaseException:
        conn.rollback()
        raise


def _hash_value(value: Any) -> Any:
    """A hash value as it is bound into SQL."""
    if value is None or (type(value) is int and -(2**63) <= value < 2**63):
        return value
    return json.dumps(value).encode("ascii")


def _hash_from_row(value: Any) -> Any:
    return json.loads(value) if isinstance(value, bytes) else value


def _name_value(name: Any) -> Any:
    """A dataset name as it is bound into SQL."""
    if isinstance(name, str):
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:
            return name.encode("utf-8", "surrogatepass")
    return name


def _name_from_row(value: Any) -> Any:
    return value.decode("utf-8", "surrogatepass") if isinstance(value, bytes) else value


def default_path() -> str:
    """default_path() -> str

    The database file: the TESSARY_DB environment variable, else tessary.db
    in the current directory.
    """
    return os.environ.get(DB_ENV_VAR) or str(Path.cwd() / DEFAULT_DB_NAME)


class Database:
    """Datasets of task records in one SQLite file (or ":memory:").

    An example is stored once per add_examples call and linked to each
    dataset it was added to. A Database is always true, also when it holds
    no dataset.
    """

    def __init__(self, path: Optional[Union[str, Path]] = None) -> None:
        """Database.__init__(self, path: Optional[Union[str, Path]] = None) -> None"""
        self.path = str(path) if path is not None else default_path()
        self._lock = threading.RLock()
        self._conn = self._open()

    def _open(self) -> sqlite3.Connection:
        conn = sqlite3.connect(self.path, check_same_thread=False)
        try:
            # A file that holds the schema opens with a read: nothing else is
            # checked, and a read-only file opens too. Anything else is checked
            # before the first write (see _write_schema).
            if not _holds_schema(conn):
                _write_schema(conn)
        except BaseException:
            conn.close()
            raise
        return conn

    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"<Database {self.path!r}>"

    def __contains__(self, name: object) -> bool:
        """Database.__contains__(self, name: str) -> bool"""
        return self._dataset_id(name) is not None

    def _dataset_id(self, name: object) -> Optional[int]:
        with self._lock:
            row = self._conn.execute(
                "SELECT id FROM dataset WHERE name = ?", (_name_value(name),)
            ).fetchone()
        return row[0] if row else None

    @property
    def datasets(self) -> List[str]:
        """The names of all datasets, oldest first."""
        with self._lock:
            rows = self._conn.execute("SELECT name FROM dataset ORDER BY id").fetchall()
        return [_name_from_row(name) for name, in rows]

    def add_dataset(self, name: str, meta: Optional[Dict[str, Any]] = None) -> None:
        """Database.add_dataset(self, name: str, meta: Optional[Dict[str, Any]] = None) -> None

        Create the dataset unless it exists; an existing one is left as it is.
        """
        with self._lock, self._conn:
            self._insert_dataset(name, meta)

    def _insert_dataset(self, name: str, meta: Optional[Dict[str, Any]]) -> int:
        self._conn.execute(
            "INSERT OR IGNORE INTO dataset (name, created, meta) VALUES (?, ?, ?)",
            (_name_value(name), int(time.time()), json.dumps(meta or {})),
        )
        return self._conn.execute(
            "SELECT id FROM dataset WHERE name = ?", (_name_value(name),)
        ).fetchone()[0]

    def add_examples(self, examples: Iterable[TaskType],
                     datasets: Iterable[str] = ()) -> None:
        """Database.add_examples(self, examples: Iterable[TaskType], datasets: Iterable[str] = ()) -> None

        Store the examples and link each to every named dataset, creating
        datasets that don't exist. Missing hashes are computed for the stored
        copy; the caller's dicts are not changed. A single str is taken as
        one dataset name.
        """
        if isinstance(datasets, str):
            datasets = [datasets]
        with self._lock, self._conn:
            dataset_ids = [self._insert_dataset(name, None) for name in datasets]
            for eg in examples:
                eg = set_hashes(dict(eg))
                cursor = self._conn.execute(
                    "INSERT INTO example (input_hash, task_hash, content) VALUES (?, ?, ?)",
                    (_hash_value(eg[INPUT_HASH_ATTR]), _hash_value(eg[TASK_HASH_ATTR]),
                     json.dumps(eg)),
                )
                self._conn.executemany(
                    "INSERT INTO link (example_id, dataset_id) VALUES (?, ?)",
                    [(cursor.lastrowid, dataset_id) for dataset_id in dataset_ids],
                )

    def get_dataset(self, name: str) -> List[TaskType]:
        """Database.get_dataset(self, name: str) -> List[TaskType]

        The examples of the dataset in the order they were added; an empty
        list when there is no such dataset.
        """
        with self._lock:
            rows = self._conn.execute(
                "SELECT example.content FROM link"
                " JOIN dataset ON dataset.id = link.dataset_id"
                " JOIN example ON example.id = link.example_id"
                " WHERE dataset.name = ? ORDER BY link.id",
                (_name_value(name),),
            ).fetchall()
        return [json.loads(content) for content, in rows]

    def _get_hashes(self, column: str, names: tuple) -> List[Any]:
        if not names:
            return []
        marks = ", ".join("?" for _ in names)
        with self._lock:
            rows = self._conn.execute(
                f"SELECT example.{column} FROM link"
                " JOIN dataset ON dataset.id = link.dataset_id"
                " JOIN example ON example.id = link.example_id"
                f" WHERE dataset.name IN ({marks}) ORDER BY link.id",
                [_name_value(name) for name in names],
            ).fetchall()
        return [_hash_from_row(value) for value, in rows]

    def get_task_hashes(self, *names: str) -> List[int]:
        """Database.get_task_hashes(self, *names: str) -> List[int]

        The task hashes of the examples in the named datasets, one for each
        example in each dataset; names without a dataset add nothing.
        """
        return self._get_hashes("task_hash", names)

    def get_input_hashes(self, *names: str) -> List[int]:
        """Database.get_input_hashes(self, *names: str) -> List[int]

        The input hashes of the examples in the named datasets, one for each
        example in each dataset; names without a dataset add nothing.
        """
        return self._get_hashes("input_hash", names)

    def count_dataset(self, name: str) -> int:
        """Database.count_dataset(self, name: str) -> int

        The number of examples in the dataset; 0 when there is no such dataset.
        """
        with self._lock:
            row = self._conn.execute(
                "SELECT COUNT(*) FROM link JOIN dataset ON dataset.id = link.dataset_id"
                " WHERE dataset.name = ?",
                (_name_value(name),),
            ).fetchone()
        return row[0]

    def drop_dataset(self, name: str) -> bool:
        """Database.drop_dataset(self, name: str) -> bool

        Remove the dataset and the examples that no other dataset holds.
        Returns whether the dataset existed.
        """
        with self._lock, self._conn:
            dataset_id = self._dataset_id(name)
            if dataset_id is None:
                return False
            self._conn.execute(
                "DELETE FROM example WHERE id IN"
                " (SELECT example_id FROM link WHERE dataset_id = ?)"
                " AND id NOT IN (SELECT example_id FROM link WHERE dataset_id != ?)",
                (dataset_id, dataset_id),
            )
            self._conn.execute("DELETE FROM link WHERE dataset_id = ?", (dataset_id,))
            self._conn.execute("DELETE FROM dataset WHERE id = ?", (dataset_id,))
        return True

    def reconnect(self) -> None:
        """Database.reconnect(self) -> None

        Open a fresh connection to the file. An in-memory database keeps its
        connection, since a new one would start empty.
        """
        if self.path == ":memory:":
            return
        with self._lock:
            self._conn.close()
            self._conn = self._open()

    def close(self) -> None:
        """Database.close(self) -> None"""
        with self._lock:
            self._conn.close()


_DB: Optional[Database] = None


def connect(path: Optional[Union[str, Path]] = None) -> Database:
    """connect(path: Optional[Union[str, Path]] = None) -> Database

    Open the database at the path, or at the default path.
    """
    return Database(path)


def get_db() -> Database:
    """get_db() -> Database

    The process's database at the default path, opened on the first call.
    """
    global _DB
    if _DB is None:
        _DB = connect()
    return _DB
