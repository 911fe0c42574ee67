"""The annotation loop, end to end, on a bundled data set: what `make demo` runs.

The road of one task: the texts are loaded as a stream (rehashed, empty inputs
and duplicates dropped), split into sentences (each kept once), scored by an
entity model whose beam offers candidate entities, ordered by uncertainty, and
handed out in batches by a feed to several annotator sessions. Simulated
annotators answer from the gold spans kept aside; their answers are stored in
datasets named after the file and train the model while the loop runs, and
progress is estimated from the losses. The run asks about the labels of the
file's gold spans, shows the first questions as an annotator sees them, and at
the end the held-out entity F-score before the loop and after each fifth of its
rounds, as a table (and a plot, with plotext). The exit status is 0 when the
loop ran, 1 on an error, 2 on a usage error, and 128 plus the signal's number
after Ctrl-C (130), SIGTERM (143) or SIGHUP (129); either way the answers given
so far stay stored, and one line says where (see ending.py).
"""
import _signal  # the core of the signal module, loaded with Python: this imports nothing

if __name__ == "__main__":
    # Run as the process, the demo blocks the signals that stop a run from
    # its first line until its run takes them, below, and the run holds them
    # back through the imports, which take a second: one meanwhile ends the
    # run as it starts.
    _mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP})
import importlib.util
import os

# The helper, where the demo's file really is (as sys.path[0], for a link): not in sys.modules for another to take.
HERE = os.path.dirname(os.path.realpath(__file__))
_spec = importlib.util.spec_from_file_location("tessary-demo.ending", os.path.join(HERE, "ending.py"))
_ending = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_ending)
Ending, this_run = _ending.Ending, _ending.this_run
if __name__ == "__main__":
    Ending.take(mask=_mask)

import argparse
import errno
import itertools
import json
import random
import signal
import sqlite3
import stat
import sys
import tempfile
import threading
import time
from collections import Counter
from contextlib import closing, contextmanager, suppress
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Tuple

import spacy
from spacy.training import Example
from wasabi.util import color, locale_escape

from tessary.components.db import Database, DamagedFileError, check_pages
from tessary.components.feeds import Feed
from tessary.components import loaders
from tessary.components.filters import filter_duplicates
from tessary.components.loaders import JSONL, get_stream
from tessary.components.preprocess import split_sentences
from tessary.components.printers import pretty_print_ner, train_curve_printer
from tessary.components.progress import ProgressEstimator
from tessary.components.sorters import prefer_uncertain
from tessary.models.ner import EntityRecognizer
from tessary.util import BINARY_ATTR, TASK_HASH_ATTR, msg, set_hashes, visible_text

DATA = Path(HERE, "data", "news.jsonl")
FIRST_QUESTIONS = 5
HELD_MIN = 4  # records held out for training, at the least; twice as many score the pipeline
DISK_FULL = "the disk is full"
WRITE_ERRORS = {errno.ENOSPC: DISK_FULL, errno.EPIPE: "its reader has gone"}


def positive(value):
    number = int(value)
    if number < 1:
        raise argparse.ArgumentTypeError(f"{value} is not a positive number")
    return number


def label_list(value):
    labels = [label.strip() for label in value.split(",") if label.strip()]
    if not labels:
        raise argparse.ArgumentTypeError("no label given")
    return labels


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Run the annotation loop, end to end, on a bundled data set or on "
                                                 "your own JSONL file.")
    parser.add_argument("--data", type=Path, default=DATA,
                        help='JSONL file, one object per line with "text" and gold "spans" (default: bundled news texts)')
    parser.add_argument("--labels", type=label_list, default=None,
                        help="comma-separated entity labels to ask about, among those of the gold spans "
                             "(default: all of them)")
    parser.add_argument("--sessions", type=positive, default=3, help="number of annotator sessions (default: 3)")
    parser.add_argument("--rounds", type=positive, default=30,
                        help="rounds of requests by every session, fewer when the stream runs dry (default: 30)")
    parser.add_argument("--warm-up", type=positive, default=60,
                        help="held-out sentences the pipeline is trained on before the loop (default: 60)")
    parser.add_argument("--held-out", type=positive, default=1000,
                        help="held-out sentences the pipeline is scored on, at most, so a large file costs no "
                             "more to score than a small one (default: 1000)")
    parser.add_argument("--batch-size", type=positive, default=10, help="tasks per batch (default: 10)")
    parser.add_argument("--db", type=Path, default=None,
                        help="SQLite database file for the answers (default: a new file in a temporary folder)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default: 0)")
    return parser.parse_args(argv)


class LoaderMessage(Exception):
    """The loader's message (the arguments of its printer's fail) about a
    file that a run reads."""


class LoadersPrinter:
    """The printer of the package's loaders, set in their module once: the
    process's own, but in a thread that reads a run's records, where the
    loader's message (with which the printer would end the process at once,
    through output that may fail) is raised as a LoaderMessage. Neither
    stdout nor the loaders of other threads change while a run reads."""

    def __init__(self, printer):
        self.printer, self.reading = printer, threading.local()

    def __getattr__(self, name):
        return getattr(self.printer, name)

    def fail(self, *args, **kwargs):
        if getattr(self.reading, "run", False):
            raise LoaderMessage(*args)
        return self.printer.fail(*args, **kwargs)


def read_records(path):
    """The records of a JSONL file, read by the package's loader, which ends
    the process with a message when the file is missing or a line is not a
    JSON object: here, the run's last words, as fail's own."""
    if not isinstance(loaders.msg, LoadersPrinter):
        loaders.msg = LoadersPrinter(loaders.msg)
    printer = loaders.msg
    printer.reading.run = True
    try:
        return list(JSONL(path))
    except LoaderMessage as said:
        fail(*said.args, spaced=True)  # spaced, as the printer's exit is
    except (OSError, UnicodeDecodeError) as err:
        fail(f"Can't read {shown_path(path)}", visible_text(str(err)))
    finally:
        printer.reading.run = False


def shown_path(path):
    """A path as the terminal shows it: a file name can hold control
    characters, which must not command the terminal."""
    return visible_text(str(path))


def fail(title, text=None, spaced=False):
    """End the run on an error, with exit status 1 and the `title` on one
    line however long (see styled), or as the printer's message, above the
    `text` or `spaced` (the loader's). From its start a signal (see
    ending.py) changes nothing; one that came first ends the run instead."""
    this_run().settle()
    last_words(styled("fail", title) if text is None and not spaced else
               msg.text(title, text, color="fail", icon="fail", spaced=spaced, no_print=True))
    sys.exit(1)


def last_words(words):
    """Print the run's last `words`: on the output, or, when there is none
    (closed) or it can't be written (its reader has gone, the disk under it
    is full), on stderr, which the user still sees. A stream that can't take
    them then writes to the null device, so that Python's own flush at the
    exit doesn't fail."""
    for stream in filter(None, (sys.stdout, sys.stderr)):  # Python gives None for a closed one
        try:
            return print(words, file=stream, flush=True)
        except OSError:
            with suppress(OSError), open(os.devnull, "w") as null:
                os.dup2(null.fileno(), stream.fileno())


@contextmanager
def output():
    """A block that prints, held whole and out once it ends (to nowhere when
    there is no output: closed; stdout stays the process's, which other
    threads print to): output that can't be written ends the run with one
    line on stderr that says where the answers given so far stay."""
    try:
        with this_run().held():
            yield
            if sys.stdout is not None:
                sys.stdout.flush()
    except OSError as err:
        stop_on_os_error("Can't write the output", err, stored_so_far())


def stored_so_far(where=True):
    """What follows an error's line: how many answers the run stored in its
    database, and `where`, when the database stays (see Ending.kept)."""
    kept = this_run().kept()
    return f"; {kept.so_far(where)}" if kept else ""


def styled(style, line):
    """A message in the printer's style ("fail", "warn", ...) on one line,
    however long (the printer wraps at 80 columns, breaking a path in it)."""
    if msg.pretty:
        line = locale_escape(f"{msg.icons[style]} {line}")
        if msg.show_color:
            line = color(line, fg=msg.colors[style])
    return line


def open_database(path, dataset):
    """The database at `path`, which takes a write, and the number of answers
    already in its `dataset`. A path that can't hold it ends the process with
    one line naming the path and why (see stop_on_database_error); a file
    that was there is left as it was, and a new one that holds nothing goes
    (see remove_if_empty)."""
    made = [file for file in sqlite_files(path) if not os.path.lexists(file)]
    db = None
    try:
        db = Database(path)
        try_database(path)
        return db, db.count_dataset(dataset)
    except sqlite3.Error as err:
        if db is not None:
            db.close()
        try:
            stop_on_database_error(path, err)
        finally:
            # A lock means that another program uses the file: it made it meanwhile.
            if getattr(err, "sqlite_errorname", None) not in ("SQLITE_BUSY", "SQLITE_LOCKED"):
                remove_if_empty(path, made)


def sqlite_files(path):
    """The database file at `path` and the files SQLite keeps beside it."""
    return [path, *(path.with_name(path.name + suffix) for suffix in ("-journal", "-wal", "-shm"))]


def remove_if_empty(path, made):
    """Remove the database file at `path` when the run made it (it is among
    `made`, the files not there before) and it holds nothing: no byte, and no
    WAL files beside it, which only another program's SQLite makes; a journal
    that the run made goes with it. This is decided, and done, under SQLite's
    exclusive lock on the file: a program that made its database there
    meanwhile and wrote to it keeps it, and one that has not written yet
    then fails rather than write to a file that is gone. Anything in the way
    (a lock, an error) keeps the file."""
    journal, wal, shm = sqlite_files(path)[1:]

    def empty():
        """The file's identity when it holds nothing, else None."""
        if wal.exists() or shm.exists():
            return None
        status = path.lstat()
        return (status.st_dev, status.st_ino) if stat.S_ISREG(status.st_mode) and status.st_size == 0 else None

    with suppress(OSError, sqlite3.Error):
        if path not in made or not (seen := empty()):
            return
        # mode=rw: a file removed meanwhile is not made again
        with closing(sqlite3.connect(f"{path.absolute().as_uri()}?mode=rw", uri=True, timeout=0,
                                     isolation_level=None)) as conn:
            # A write transaction on an empty file writes a journal, which a
            # full disk refuses; this one writes nothing, in any mode.
            conn.execute("PRAGMA journal_mode = MEMORY")
            conn.execute("BEGIN EXCLUSIVE")
            try:
                if empty() == seen:  # the file that is locked, still empty
                    path.unlink()
                    if journal in made:
                        journal.unlink(missing_ok=True)
            finally:
                conn.execute("ROLLBACK")


def try_database(path):
    """Raise what reading every page of the database at `path`, and a write
    to it, would meet, leaving it as it was: SQLite's quick check of the
    pages (a damaged one raises DamagedFileError, or SQLite's own error),
    then a change of its schema that is rolled back, which fails on a
    read-only file or folder, and waits for another program's lock (for
    writing, or for reading, which keeps a writer from committing) as long
    as any write waits."""
    with closing(sqlite3.connect(path)) as conn:
        check_pages(conn)
        conn.execute("BEGIN EXCLUSIVE")
        conn.execute("CREATE TABLE write_check (x)")
        conn.rollback()


def stop_on_database_error(path, err, after="", doing="store the answers"):
    """End the process with one line naming the database at `path` and why
    the sqlite3 error `err` stops it from what the run was `doing`, followed
    by `after`."""
    code = getattr(err, "sqlite_errorname", None)
    folder = shown_path(path.absolute().parent)
    if path.is_dir():
        reason = "it is a folder"
    elif not path.parent.is_dir():
        reason = f"there is no folder {shown_path(path.parent)}"
    elif code == "SQLITE_CANTOPEN" and not path.exists() and not os.access(path.parent, os.W_OK):
        reason = f"its folder {folder} can't be written"
    elif code == "SQLITE_CORRUPT" or isinstance(err, DamagedFileError):
        reason = f"it is damaged ({visible_text(str(err))})"
    else:
        reason = {"SQLITE_NOTADB": "it is not an SQLite database", "SQLITE_READONLY": "it is read-only",
                  "SQLITE_READONLY_DIRECTORY": f"its folder {folder} is read-only (SQLite keeps a journal beside "
                                               "the file)",
                  "SQLITE_BUSY": "another program holds it locked", "SQLITE_FULL": DISK_FULL,
                  }.get(code) or visible_text(str(err))
    fail(f"Can't {doing} in {shown_path(path)}: {reason}{after}")


def stop_on_os_error(what, err, after=""):
    """End the process with one line: `what` the run couldn't do, why the
    OSError `err` stopped it, and `after`."""
    reason = WRITE_ERRORS.get(err.errno)
    fail(f"{what}: {reason or visible_text(err.strerror or str(err))}{after}")


def temp_folder(purpose, database=False):
    """A new folder of the run's in the temporary folder, for `purpose`,
    made and recorded as one step (see Ending.remove_at_end) for the
    `database` or not. One that can't be made ends the process with one line."""
    ending = this_run()
    try:
        with ending.held():
            return ending.remove_at_end(Path(tempfile.mkdtemp(prefix="tessary-demo-")), database)
    except OSError as err:
        # The folder's own path, as mkdir named it; none when no temporary folder was usable.
        where = shown_path(Path(err.filename).parent) if err.filename else "the temporary folder"
        stop_on_os_error(f"Can't make a folder for {purpose} in {where}", err)


@dataclass
class Answers:
    """Where a run stores its answers, and how many of them it stored: a
    store and its count are one step that a signal doesn't cut in two (see
    store), so the count is exact without asking the database."""

    db_path: Path
    dataset: str
    stored: int = 0

    def store(self, db, given, datasets):
        """Store the answers `given` in the datasets and count them. A signal
        meanwhile takes effect once both are done, or the store failed."""
        with this_run().held():
            db.add_examples(given, datasets=datasets)
            self.stored += len(given)

    def so_far(self, where=True):
        """How many answers the run stored, in which dataset, and `where`."""
        database = f" in {shown_path(self.db_path)}" if where else ""
        return f"the answers given so far ({self.stored}) are stored in {self.dataset}{database}"


def lone_surrogate(text):
    """The first lone surrogate in the text, shown as an escape, or None. JSON
    can hold one, UTF-8 can't, and neither can a spaCy pipeline."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as err:
        return visible_text(text[err.start])
    return None


def record_problem(record, max_length):
    """Why a record can't give gold spans, or None when it can: its "text" is
    a string the pipeline takes (at most `max_length` characters, no lone
    surrogate), and its "spans" a list of labelled character ranges of the
    text that don't overlap."""
    text = record.get("text")
    if text is not None and not isinstance(text, str):
        return f'its "text" is a {type(text).__name__}, not a string'
    if text and len(text) > max_length:
        return f'its "text" has {len(text):,} characters, more than the pipeline takes ({max_length:,})'
    if text and (surrogate := lone_surrogate(text)):
        return f'its "text" holds a lone surrogate ({surrogate}), which the pipeline can\'t take'
    spans = record.get("spans")
    if spans is None:
        return None
    if not isinstance(spans, list):
        return f'its "spans" are a {type(spans).__name__}, not a list'
    ranges = []
    for n, span in enumerate(spans, 1):
        if not isinstance(span, dict):
            return f"its span {n} is a {type(span).__name__}, not an object"
        start, end, label = span.get("start"), span.get("end"), span.get("label")
        if not (type(start) is int and type(end) is int and 0 <= start < end <= len(text or "")):
            return f'its span {n} ("start" {start!r}, "end" {end!r}) is not a range of the text'
        if not isinstance(label, str) or not label:
            return f'its span {n} has no "label" string'
        if surrogate := lone_surrogate(label):
            return f'its span {n} has a "label" with a lone surrogate ({surrogate})'
        ranges.append((start, end))
    ranges.sort()
    if any(prev_end > start for (_, prev_end), (start, _) in zip(ranges, ranges[1:])):
        return "its spans overlap"
    return None


def gold_labels(records):
    """The labels of the records' gold spans, sorted."""
    return sorted({span["label"] for record in records for span in record.get("spans") or ()})


def narrow(records, labels):
    """The records with only the gold spans of the given labels."""
    keep = set(labels)
    return [{**r, "spans": [s for s in r["spans"] if s["label"] in keep]} if r.get("spans") else r for r in records]


def sentence_examples(nlp, records):
    """(text, gold spans) per sentence of the records, through split_sentences."""
    for task in split_sentences(nlp, records):
        spans = [(s["start"], s["end"], s["label"]) for s in task.get("spans", [])]
        yield task["text"], spans


def to_examples(nlp, pairs):
    return [Example.from_dict(nlp.make_doc(text), {"entities": spans}) for text, spans in pairs]


def f_score(nlp, examples):
    return nlp.evaluate(examples)["ents_f"] or 0.0


def build_pipeline(train, labels, seed):
    """A small English entity pipeline, trained briefly on held-out sentences."""
    nlp = spacy.blank("en")
    nlp.add_pipe("sentencizer")
    ner = nlp.add_pipe("ner")
    for label in labels:
        ner.add_label(label)
    examples = to_examples(nlp, train)
    spacy.util.fix_random_seed(seed)
    optimizer = nlp.initialize(lambda: examples)
    rng = random.Random(seed)
    for _ in range(4):
        rng.shuffle(examples)
        for batch in spacy.util.minibatch(examples, size=4):
            nlp.update(batch, sgd=optimizer, drop=0.1)
    return nlp


def hide_gold(stream, gold):
    """Move each sentence's gold spans aside, so the model sees plain text."""
    for task in stream:
        gold[task["text"]] = {(s["start"], s["end"], s["label"]) for s in task.pop("spans", [])}
        yield set_hashes(task, overwrite=True)


def answer(task, gold, rng):
    """A simulated annotator: accept a candidate that is in the gold spans."""
    done = dict(task)
    if rng.random() < 0.04:
        done["answer"] = "ignore"
        return done
    spans = task.get("spans") or []
    if task.get(BINARY_ATTR) and spans:
        span = spans[0]
        correct = (span["start"], span["end"], span["label"]) in gold.get(task["text"], set())
        done["answer"] = "accept" if correct else "reject"
    else:  # a manual task: annotate every gold entity
        done["spans"] = [{"start": s, "end": e, "label": label} for s, e, label in sorted(gold.get(task["text"], ()))]
        done["answer"] = "accept"
    return done


@dataclass
class Outcome:
    """What one run of the loop did, for the summary and for tests."""

    before: float
    after: float
    db_path: Path
    dataset: str
    sessions: List[str]
    labels: List[str]
    already_answered: int = 0  # examples in the dataset before this run
    answered_by: Counter = field(default_factory=Counter)
    decisions: Counter = field(default_factory=Counter)
    handed_out: List[int] = field(default_factory=list)  # task hashes, in the order they were sent
    answered: List[int] = field(default_factory=list)  # task hashes of the answers posted
    losses: List[float] = field(default_factory=list)
    progress: List[float] = field(default_factory=list)
    rounds_run: int = 0  # rounds in which a session got a batch
    f_scores: List[float] = field(default_factory=list)  # held-out F-score after each round
    loop_seconds: float = 0.0  # from building the road to the last answer
    held_out: int = 0  # held-out sentences that score the pipeline

    def curve(self) -> List[Tuple[float, float]]:
        """(share of the rounds, held-out F-score): before the loop, then after
        each fifth of the rounds that ran."""
        points = [(0.0, self.before)]
        done = sorted({max(1, round(k * self.rounds_run / 5)) for k in range(1, 6)}) if self.rounds_run else []
        points.extend((n / self.rounds_run, self.f_scores[n - 1]) for n in done)
        return points


def run(records, sessions=3, rounds=30, batch_size=10, warm_up=60, db_path=None, seed=0, report=True,
        labels=None, dataset=f"{DATA.stem}_ner", held_out=1000):
    """Train a small pipeline on held-out records, then run the annotation loop
    over the rest with simulated annotators, asking about `labels` (by default
    those of the gold spans) and storing the answers in `dataset`. The
    pipeline trains on `warm_up` held-out sentences and is scored on
    `held_out` others at most, split only as far as those take, so a large
    file costs little more than a small one. Returns an Outcome. Too few
    records and a database path that can't hold the database end the process
    with one line before anything trains; a database error in the loop (a
    lock past SQLite's wait, a full disk) and a copy of the records that
    can't be written end it with one line that says how many answers are
    stored where. However the run ends, and however it was called, its
    database is closed, its copy of the records goes, and so does a default
    database that holds no answer; one that stays is named, by the outcome
    or by a note on the exception that stopped the run."""
    def say(print_with, *args):
        """A message of the report, printed whole (see output)."""
        if report:
            with output():
                print_with(*args)

    if labels is None:
        labels = gold_labels(records)
    else:
        labels = sorted(set(labels))
        records = narrow(records, labels)
    rng = random.Random(seed)
    random.seed(seed)
    order = list(range(len(records)))
    rng.shuffle(order)
    held = max(len(records) // 10, HELD_MIN)
    pool = [records[i] for i in order[3 * held:]]

    splitter = spacy.blank("en")
    splitter.add_pipe("sentencizer")

    def first_sentences(start, stop, count):
        """The first `count` sentences of the records order[start:stop],
        split one batch of records after another, only as far as they take."""
        texts = (dict(records[i]) for i in itertools.islice(order, start, stop) if records[i].get("text"))
        return list(itertools.islice(sentence_examples(splitter, texts), count))

    train = first_sentences(0, held, warm_up)
    scoring = first_sentences(held, 3 * held, held_out)
    missing = [what for what, empty in [
        ("no gold spans in the sentences to train on", not any(spans for _, spans in train)),
        ("no gold spans in the sentences to score on", not any(spans for _, spans in scoring)),
        ("no texts for the loop", not any(r.get("text") for r in pool)),
    ] if empty]
    if missing:
        fail("Too few records to hold out sentences",
             f"{len(records)} records leave {' and '.join(missing)}: a tenth of the records (at least "
             f"{HELD_MIN}) trains the pipeline, twice as many score it, and the rest feed the loop")
    # The database is opened, and tried with a write, before anything trains.
    # Without a path it is a new file in a folder of its own. A signal while it
    # is opened takes effect once it is open whole, or once a new file that
    # the run can't use is removed.
    ending, direct = Ending.take(signals=False)
    try:
        own = None if db_path else temp_folder("the answers", database=True)
        db_path = Path(db_path) if db_path else own / "answers.db"
        with ending.held():
            db, already = open_database(db_path, dataset)
            ending.close_at_end(db)
        answers = ending.answers = Answers(db_path, dataset)
        try:
            work = temp_folder("the loop's copy of the records")
            pool_path = work / "pool.jsonl"
            try:
                with pool_path.open("w", encoding="utf-8") as file:
                    # JSON's escapes carry any str through, lone surrogates included
                    file.writelines(json.dumps(record) + "\n" for record in pool)
            except OSError as err:
                stop_on_os_error(f"Can't write the loop's copy of the records in {shown_path(work)}", err)
            nlp = build_pipeline(train, labels, seed)
            eval_examples = to_examples(nlp, scoring)
            before = f_score(nlp, eval_examples)
            say(msg.good, f"Trained a small entity pipeline on {len(train)} held-out sentences: F-score "
                          f"{before:.3f} on {len(scoring)} other held-out sentences")

            # The road of one task: loader -> sentences -> model -> sorter -> feed.
            # Records that differ can share a sentence: the loader's dedup sees
            # whole records, so the sentences are deduplicated once more.
            loop_started = time.perf_counter()
            gold = {}
            stream = get_stream(str(pool_path), rehash=True, dedup=True, input_key="text")
            stream = hide_gold(filter_duplicates(split_sentences(nlp, stream), by_input=True), gold)
            model = EntityRecognizer(nlp, label=labels)
            stream = prefer_uncertain(model(stream))

            if already:
                say(msg.info, f"{already} tasks were already answered in {dataset} in {shown_path(db_path)}: "
                              "the feed leaves them out")
            db.add_dataset(dataset)
            feed = Feed(stream, db=db, dataset=dataset, batch_size=batch_size, max_sessions=max(sessions, 1),
                        exclude=[dataset])
            outcome = Outcome(before=before, after=before, db_path=db_path, dataset=dataset,
                              sessions=[f"{dataset}-annotator{i + 1}" for i in range(sessions)], labels=labels,
                              already_answered=already, held_out=len(scoring))
            estimator = ProgressEstimator()
            loss, estimate = 0.0, None
            for round_no in range(1, rounds + 1):
                served = False
                for session_id in outcome.sessions:
                    batch = feed.get_batch(session_id)
                    if not batch:
                        continue
                    if not outcome.handed_out:
                        say(show_first_questions, session_id, batch)
                    served = True
                    outcome.handed_out.extend(task[TASK_HASH_ATTR] for task in batch)
                    given = [answer(task, gold, rng) for task in batch]
                    # Stored as soon as they are given: an interrupt later keeps them.
                    answers.store(db, given, [dataset, session_id])
                    feed.receive_answers(given, session_id)
                    outcome.answered.extend(a[TASK_HASH_ATTR] for a in given)
                    outcome.answered_by[session_id] += len(given)
                    outcome.decisions.update(a["answer"] for a in given)
                    loss = model.update(given)
                    outcome.losses.append(loss)
                    estimate = estimator(None, loss)
                    if isinstance(estimate, float):
                        outcome.progress.append(estimate)
                if not served:
                    say(msg.text, f"The stream ran dry: no questions left after round {outcome.rounds_run}")
                    break
                outcome.rounds_run = round_no
                outcome.f_scores.append(f_score(nlp, eval_examples))
                shown = f"{estimate:.2f}" if isinstance(estimate, float) else "estimating"
                say(msg.text, f"round {round_no:>2}: {feed.total_annotated:>4} answers, progress {shown}, "
                              f"loss {loss:.4f}")
        except sqlite3.Error as err:
            # The batch in hand was neither stored nor taken by the feed.
            stop_on_database_error(db_path, err, stored_so_far(where=False))
        ending.keep()  # the outcome names the database
    except (Exception, KeyboardInterrupt) as stop:
        if kept := ending.kept():
            stop.add_note(f"The run stopped: {kept.so_far()}")
        raise
    finally:
        with ending.held():
            ending.tidy()
        if direct:
            ending.give_back(exiting=False)
    outcome.loop_seconds = time.perf_counter() - loop_started
    outcome.after = outcome.f_scores[-1] if outcome.f_scores else before
    return outcome


def show_first_questions(session_id, batch):
    """The first questions of the run, as the session sees them."""
    msg.divider(f"The first questions, as {session_id} sees them")
    pretty_print_ner(batch[:FIRST_QUESTIONS])
    msg.divider("Rounds")


def print_curve(outcome):
    """The held-out F-score before the loop and after each fifth of its rounds."""
    show_plot = importlib.util.find_spec("plotext") is not None
    with train_curve_printer(["ner"], {"ner": "ents_f"}, show_plot=show_plot) as result:
        prev = None
        for share, score in outcome.curve():
            sc = {"score": score, "other_scores": {"ents_f": score}}
            result(share, sc, prev)
            prev = sc


def checked_records(args):
    """The records of the data file, ending the process with a message when
    they can't give gold spans of the labels asked for."""
    records = read_records(args.data)
    max_length = spacy.blank("en").max_length  # of the pipelines the demo builds
    for n, record in enumerate(records, 1):
        problem = record_problem(record, max_length)
        if problem:
            fail(f"Invalid record {n} in {shown_path(args.data)}: {problem}")
    labels = gold_labels(records)
    if not labels:
        fail("No gold spans", f"{shown_path(args.data)} needs records with \"text\" and gold \"spans\"")
    unknown = [label for label in args.labels or () if label not in labels]
    if unknown:
        fail(f"No gold spans labelled {', '.join(map(repr, unknown))} in {shown_path(args.data)}",
             f"Its labels are {', '.join(map(repr, labels))}")
    return records


def print_summary(outcome, started):
    """The answers per session and kind, the F-score curve and its verdict. A
    database that another program holds locked ends the process with one line."""
    try:
        with closing(Database(outcome.db_path)) as db:
            total = db.count_dataset(outcome.dataset)
    except sqlite3.Error as err:
        stop_on_database_error(outcome.db_path, err, stored_so_far(where=False), "count the answers")
    widths = (max(24, len(f"stored in {outcome.dataset}") + 2, *(len(s) + 2 for s in outcome.sessions)), 8)
    aligns = ("l", "r")
    msg.divider("Answers")
    for session_id in outcome.sessions:
        msg.row([session_id, outcome.answered_by[session_id]], widths=widths, aligns=aligns)
    for kind in ("accept", "reject", "ignore"):
        msg.row([kind, outcome.decisions[kind]], widths=widths, aligns=aligns)
    msg.row([f"stored in {outcome.dataset}", total], widths=widths, aligns=aligns)
    msg.divider("Held-out entity F-score by share of the rounds")
    print_curve(outcome)
    print()
    msg.text(f"Database: {shown_path(outcome.db_path)}  ({time.time() - started:.0f} s)")
    change = f"from {outcome.before:.3f} before the loop to {outcome.after:.3f} after it"
    if outcome.after <= outcome.before:
        msg.warn(f"The F-score did not improve: {change}")
    else:
        msg.good(f"The F-score improved {change}")


def main(argv=None):
    """Run the demo; the exit status is 0 when the loop ran, 1 on an error, 2
    on a usage error and 128 plus the signal's number when Ctrl-C, SIGTERM
    or SIGHUP ended it (see ending.py). Without `argv` the demo is the
    process, which exits once it returns, with those signals left ignored; a
    caller that passes `argv` gets its own handlers back."""
    ending, _ = Ending.take()
    try:
        status = ending.run_to_end(demo, argv)
        if status is None:  # a signal: one line says where the answers stay, if any
            kept, by = ending.kept(), signal.Signals(ending.stopped)
            said = "Interrupted" if by == signal.SIGINT else f"Interrupted by {by.name}"
            last_words(styled("warn", f"{said}: {kept.so_far()}" if kept else f"{said} before any answer was given"))
            status = 128 + by
        return status
    finally:
        ending.give_back(exiting=argv is None)


def demo(argv):
    """The demo on the command line `argv`, as main runs it."""
    with output():  # a usage error or the help, printed whole
        args = parse_args(argv)
    started = time.time()
    records = checked_records(args)
    outcome = run(records, sessions=args.sessions, rounds=args.rounds, batch_size=args.batch_size,
                  warm_up=args.warm_up, db_path=args.db, seed=args.seed, labels=args.labels,
                  dataset=f"{shown_path(args.data.stem)}_ner", held_out=args.held_out)
    # Printed whole, rows and plot: the plot's library catches every
    # exception in places, a KeyboardInterrupt too.
    with output():
        print_summary(outcome, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
