"""How a run of the demo ends, whatever stops it: the run's own record.

Ctrl-C (SIGINT), SIGTERM (`kill`, `timeout`, a supervisor) and SIGHUP (a
closed terminal) are facts of the run, recorded by the run's handler where
they come: a signal, below, is one of these. The KeyboardInterrupt that the
handler raises only stops the work under way: a library may catch it, or
turn it into another error, and the ending still reads the record, so the
run ends with status 128 plus the signal's number. Work that can't stop
cleanly (a store and its count, a line being printed, a library that
catches every exception, the imports) runs held: a signal meanwhile stops
the run once that work is done. Once the ending is settled (by an error, or
when the run's work is done), a signal changes nothing. The record belongs
to one run, kept for the thread that runs it: a run in another thread
neither takes nor clears the main thread's signals. Only the standard
library is imported here, as the demo loads this module first.
"""
import shutil
import signal
import sys
import threading
from contextlib import contextmanager

_this_thread = threading.local()
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # the signals that stop a run


class Ending:
    """The record of one run: which signal stopped it, if any, where its
    answers are stored (`answers`, set once its database is open), and the
    database it opened and the temporary folders it made, which are closed
    and go when it ends. On the main thread, the run takes SIGINT where it
    has a handler of Python's (its own, or a caller's), and passes a press
    on to it; it takes SIGTERM and SIGHUP where they are at their default,
    and stops as on Ctrl-C. A signal that comes during a hold takes effect
    when the hold ends, and every signal is ignored once one stopped the run
    or the ending is settled. Elsewhere (another thread, a signal ignored as
    under nohup, a caller's own handler of SIGTERM or SIGHUP) the signal is
    left as it is, and for another thread a hold is a plain block."""

    def __init__(self, holding=1):
        self.stopped = None  # the signal for which a KeyboardInterrupt was raised: the run stops
        self.owed = None  # a signal that came during a hold, and is passed on when it ends
        self.settled = False  # the ending is decided: a signal changes nothing
        self.holding = holding  # by default, held until the run starts (see run_to_end)
        self.answers = None
        self.previous = {}  # the handlers of the signals that the run replaced
        self._previous_hook = None  # and the hook of errors that Python can't raise
        self._open = []  # what the run opened (its database), closed when it ends
        self._folders = []  # temporary folders, removed when the run ends
        self._database = None  # and the folder of a default database, unless it holds answers

    @classmethod
    def take(cls, signals=True, mask=None):
        """This thread's run, and whether it is new (this thread's until it
        is given back): a new run takes the signals with `signals`, held back
        until it starts, and none without (the loop called directly, by a
        test or a script). A `mask`, from before the demo blocked the
        signals, is put back once the handlers are in place: a signal that
        waited then reaches them."""
        run = getattr(_this_thread, "run", None)
        new = run is None
        if new:
            run = _this_thread.run = cls(holding=int(signals))
            if signals and threading.current_thread() is threading.main_thread():
                for signum in SIGNALS:
                    previous = signal.getsignal(signum)
                    if callable(previous) if signum == signal.SIGINT else previous == signal.SIG_DFL:
                        run.previous[signum] = signal.signal(signum, run)
                if run.previous:
                    run._previous_hook, sys.unraisablehook = sys.unraisablehook, run._unraisable
        if mask is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return run, new

    def give_back(self, exiting):
        """Once the run has ended: put back the handlers of the signals that
        it replaced, or, when the process is `exiting`, ignore those signals
        up to the exit (as Python shuts down, one would end it with the
        signal)."""
        if getattr(_this_thread, "run", None) is self:
            del _this_thread.run
        for signum, previous in self.previous.items():
            signal.signal(signum, signal.SIG_IGN if exiting else previous)
        if self.previous:
            sys.unraisablehook = self._previous_hook

    def _unraisable(self, unraisable):
        """Python's hook of an error it can't raise, in a finalizer: a
        KeyboardInterrupt for the run's signal is not written out, as the
        signal is on record and stops the run at its next hold or its end."""
        if not (self.stopped and isinstance(unraisable.exc_value, KeyboardInterrupt)):
            self._previous_hook(unraisable)

    def __call__(self, signum, frame):
        """The run's handler of the signals."""
        if self.stopped or self.owed or self.settled:
            return
        self.owed = signum
        if not self.holding:
            self._pass_on(frame)

    def _pass_on(self, frame):
        signum, self.owed = self.owed, None
        try:
            if signum != signal.SIGINT:
                raise KeyboardInterrupt  # SIGTERM or SIGHUP: the run stops as on Ctrl-C
            self.previous[signum](signum, frame)
        except KeyboardInterrupt:
            self.stopped = signum
            raise

    @contextmanager
    def held(self):
        """A block that a signal doesn't cut: one meanwhile stops the run
        when the block ends, or when an error in it ends the run (see
        settle). A run that a signal stopped begins no such block, and stops
        again at the end of one: a KeyboardInterrupt that a library caught,
        or that a finalizer could only write out, stops it there."""
        if self.stopped and not self.settled:
            raise KeyboardInterrupt
        self.holding += 1
        try:
            yield
        finally:
            self._release()

    def _release(self):
        self.holding -= 1
        if not (self.holding or self.settled):
            self._stop_if_signalled()

    def _stop_if_signalled(self):
        """Pass on a signal that a hold kept back, and raise
        KeyboardInterrupt in a run that a signal stopped."""
        if self.owed:
            self._pass_on(None)
        if self.stopped:
            raise KeyboardInterrupt

    def settle(self):
        """An error ends the run: from here on, a signal changes nothing. A
        signal that came first, held or not, ends the run instead: this
        raises KeyboardInterrupt."""
        if not self.settled:
            self._stop_if_signalled()
            self.settled = True

    def run_to_end(self, work, *args):
        """Start the run, run `work(*args)` and settle the ending: what `work`
        returned, or None when a signal stopped the run (see `stopped`); an
        error that ends it (SystemExit) or a fault goes on, once the run's
        database is closed and its folders are removed."""
        try:
            self._release()  # the run starts: a signal since it was taken stops it now
            done = work(*args)
            self.settled = True
            return done
        except BaseException as stop:
            self.settled = True  # first: a call would let a pending signal in
            if isinstance(stop, KeyboardInterrupt) and not self.stopped:
                self.stopped = signal.SIGINT  # raised by other code than the run's handler
            if not self.stopped:
                raise
            return None
        finally:
            self.tidy()

    def close_at_end(self, opened):
        """Have what the run `opened` closed when it ends (or at a tidy before)."""
        self._open.append(opened)

    def remove_at_end(self, folder, database=False):
        """Have the run's temporary `folder` removed when it ends (or at a
        tidy before): the `database`'s only when it holds no answer (see kept)."""
        if database:
            self._database = folder
        else:
            self._folders.append(folder)
        return folder

    def keep(self):
        """The run returns what names its database: it stays, answers or none."""
        self._database = None

    def kept(self):
        """The run's Answers when its database stays, to be named: one the
        run was given, or one in a folder of the run's that holds answers
        (or that the run returned, see keep); else None."""
        if self.answers is not None and (self.answers.stored or self._database is None):
            return self.answers
        return None

    def tidy(self):
        """Close what the run opened, then remove its temporary folders (see
        close_at_end and remove_at_end)."""
        while self._open:
            self._open.pop().close()
        if self._database is not None and self.kept() is None:
            self._folders.append(self._database)
            self.answers = None
        self._database = None
        while self._folders:
            shutil.rmtree(self._folders.pop(), ignore_errors=True)


def this_run():
    """The run under way in this thread, or, for code run outside one (a
    test that calls a step of the demo itself), a run of its own that takes
    no signal."""
    return getattr(_this_thread, "run", None) or Ending(holding=0)
