"""Another program's SQLite file, for tests of what the database layer does
to a file it doesn't own."""
import sqlite3
import struct
from contextlib import closing

ORDERS = 5000


def orders_with_damaged_free_list(path):
    """Another program's database at `path`: ORDERS rows in its table
    orders, which read in full, and a free list whose first leaf names a page
    of that table. A page taken from the free list overwrites orders."""
    with closing(sqlite3.connect(path)) as conn:
        conn.executescript("CREATE TABLE orders (id INTEGER PRIMARY KEY, sku TEXT, qty INTEGER);"
                           "CREATE TABLE scratch (x)")
        conn.executemany("INSERT INTO orders (sku, qty) VALUES (?, ?)",
                         [(f"SKU-{n:05}", n % 7) for n in range(ORDERS)])
        conn.executemany("INSERT INTO scratch VALUES (?)", [("x" * 500,)] * 50)
        conn.commit()
        conn.execute("DROP TABLE scratch")  # its pages go to the free list
        conn.commit()
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'orders'").fetchone()[0]
    with path.open("r+b") as file:
        trunk, = struct.unpack(">I", file.read(36)[32:])  # the header's first free-list trunk page
        # a trunk page: the next trunk, the number of leaves, then the leaves
        file.seek((trunk - 1) * page_size + 8)
        file.write(struct.pack(">I", root + 1))  # a leaf of orders, below its root
    assert orders_read(path) == ORDERS


def orders_read(path):
    """The number of rows of orders that read from the file at `path`."""
    with closing(sqlite3.connect(path)) as conn:
        return conn.execute("SELECT count(*) FROM orders").fetchone()[0]
