"""How a run of the demo ends, whatever stops it: the run's own record.

Ctrl-C is a fact of the run, recorded by the run's SIGINT handler where it
comes. The KeyboardInterrupt that the handler raises only stops the work
under way: a library may catch it, or turn it into another error, and the
ending still reads the record, so the run ends with status 130. Work that
can't stop cleanly (a store and its count, a line being printed, a library
that catches every exception, the imports) runs held: Ctrl-C meanwhile
stops the run once that work is done. Once the ending is settled (by an
error, or when the run's work is done), Ctrl-C changes nothing. The record
belongs to one run, kept for the thread that runs it: a run in another
thread neither takes nor clears the main thread's Ctrl-C. Only the standard
library is imported here, as the demo loads this module first.
"""
import shutil
import signal
import sys
import threading
from contextlib import contextmanager

_this_thread = threading.local()


class Ending:
    """The record of one run: whether Ctrl-C stopped it, where its answers
    are stored (`answers`, set once its database is open), and the
    temporary folders it made, which go when it ends. On the main thread,
    where SIGINT has a handler of Python's (its own, or a caller's), the run
    passes a press on to that handler, after a hold ends when the press came
    during it, and ignores every press once one stopped the run or the
    ending is settled. Elsewhere (another thread, SIGINT ignored as under
    nohup) Ctrl-C is left as it is, and a hold is a plain block."""

    def __init__(self, holding=1):
        self.pressed = False  # a KeyboardInterrupt was raised for Ctrl-C: the run stops
        self.owed = False  # Ctrl-C came during a hold, and is passed on when it ends
        self.settled = False  # the ending is decided: Ctrl-C changes nothing
        self.holding = holding  # by default, held until the run starts (see run_to_end)
        self.answers = None
        self.previous = None  # the handler of SIGINT that the run replaced
        self._previous_hook = None  # and the hook of errors that Python can't raise
        self._folders = []  # temporary folders, removed when the run ends
        self._database = None  # and the folder of a default database, unless it holds answers

    @classmethod
    def take(cls, ctrl_c=True, mask=None):
        """This thread's run, and whether it is new (this thread's until it
        is given back): a new run takes Ctrl-C with `ctrl_c`, held back until
        it starts, and none without (the loop called directly, by a test or
        a script). A `mask`, from before the demo blocked SIGINT, is put back
        once the handler is in place: a press that waited then reaches it."""
        run = getattr(_this_thread, "run", None)
        new = run is None
        if new:
            run = _this_thread.run = cls(holding=int(ctrl_c))
            if ctrl_c and threading.current_thread() is threading.main_thread():
                previous = signal.getsignal(signal.SIGINT)
                if callable(previous):
                    signal.signal(signal.SIGINT, run)
                    run.previous = previous
                    run._previous_hook, sys.unraisablehook = sys.unraisablehook, run._unraisable
        if mask is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return run, new

    def give_back(self, exiting):
        """Once the run has ended: put back the handler of SIGINT that it
        replaced, or, when the process is `exiting`, ignore Ctrl-C up to the
        exit (as Python shuts down, a press would end it with the signal)."""
        if getattr(_this_thread, "run", None) is self:
            del _this_thread.run
        if self.previous is not None:
            signal.signal(signal.SIGINT, signal.SIG_IGN if exiting else self.previous)
            sys.unraisablehook = self._previous_hook

    def _unraisable(self, unraisable):
        """Python's hook of an error it can't raise, in a finalizer: a
        KeyboardInterrupt for the run's Ctrl-C is not written out, as the
        press is on record and stops the run at its next hold or its end."""
        if not (self.pressed and isinstance(unraisable.exc_value, KeyboardInterrupt)):
            self._previous_hook(unraisable)

    def __call__(self, signum, frame):
        """The run's handler of SIGINT."""
        if self.pressed or self.owed or self.settled:
            return
        if self.holding:
            self.owed = True
        else:
            self._pass_on(frame)

    def _pass_on(self, frame):
        self.owed = False
        try:
            self.previous(signal.SIGINT, frame)
        except KeyboardInterrupt:
            self.pressed = True
            raise

    @contextmanager
    def held(self):
        """A block that Ctrl-C doesn't cut: a press meanwhile stops the run
        when the block ends, or when an error in it ends the run (see
        settle). A run that Ctrl-C stopped begins no such block, and stops
        again at the end of one: a KeyboardInterrupt that a library caught,
        or that a finalizer could only write out, stops it there."""
        if self.pressed and not self.settled:
            raise KeyboardInterrupt
        self.holding += 1
        try:
            yield
        finally:
            self._release()

    def _release(self):
        self.holding -= 1
        if not (self.holding or self.settled):
            self._stop_if_pressed()

    def _stop_if_pressed(self):
        """Pass on a press that a hold kept back, and raise KeyboardInterrupt
        in a run that Ctrl-C stopped."""
        if self.owed:
            self._pass_on(None)
        if self.pressed:
            raise KeyboardInterrupt

    def settle(self):
        """An error ends the run: from here on, Ctrl-C changes nothing. A
        Ctrl-C that came first, held or not, ends the run instead: this
        raises KeyboardInterrupt."""
        if not self.settled:
            self._stop_if_pressed()
            self.settled = True

    def run_to_end(self, work, *args):
        """Start the run, run `work(*args)` and settle the ending: what `work`
        returned, or None when Ctrl-C stopped the run; an error that ends it
        (SystemExit) or a fault goes on, once the run's folders are removed."""
        try:
            self._release()  # the run starts: a Ctrl-C since it was taken stops it now
            done = work(*args)
            self.settled = True
            return done
        except BaseException as stop:
            self.settled = True  # first: a call would let a pending Ctrl-C in
            if isinstance(stop, KeyboardInterrupt):
                self.pressed = True
            if not self.pressed:
                raise
            return None
        finally:
            self.tidy()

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
        """Remove the run's temporary folders (see remove_at_end)."""
        if self._database is not None and self.kept() is None:
            self._folders.append(self._database)
            self.answers = None
        self._database = None
        while self._folders:
            shutil.rmtree(self._folders.pop(), ignore_errors=True)


def this_run():
    """The run under way in this thread, or, for code run outside one (a
    test that calls a step of the demo itself), a run of its own that takes
    no Ctrl-C."""
    return getattr(_this_thread, "run", None) or Ending(holding=0)
