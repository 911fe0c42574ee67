"""The feed's stream of tasks: an iterator that can look ahead, take tasks
back at its front and have further steps applied to what it has left."""
from collections import deque
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

from ..types import StreamType, TaskType


class Stream:
    """An iterator of tasks over a source iterable.

    Tasks put back with `extendleft` come out first, then a task that
    `empty` looked ahead at, then the rest of the source.

    `total` is the number of tasks, or None while it is unknown: the total
    given; else, with count_stream, the length of the data when it has one,
    or, once the source is used up, the number of tasks it yielded through
    this stream (tasks put back with `extendleft` are not counted twice).
    `counted` tells whether the stream has established the total itself.

    A source that fails (a bad line in a file, a byte that does not decode)
    cannot go on: its error is raised again by every later draw from the
    source, and the stream never reports itself `empty`, so a job whose
    source broke does not look finished. Tasks put back are still handed out
    first.
    """

    def __init__(self, data: StreamType, total: Optional[int] = None,
                 count_stream: bool = False) -> None:
        """Stream.__init__(self, data: StreamType, total: Optional[int] = None, count_stream: bool = False) -> None"""
        self._source: Iterator[TaskType] = iter(data)
        self._putback: deque = deque()
        self._peeked: deque = deque()  # at most one task, drawn by `empty`
        self._yielded = 0  # tasks from the source handed out while counting
        self._error: Optional[BaseException] = None  # what the source raised
        self._error_traceback: Any = None
        self._counting = total is None and count_stream
        self.total = total
        self.counted = False
        if self._counting:
            self._count_sized(data)

    def _count_sized(self, data: Any) -> None:
        if hasattr(data, "__len__"):
            self.total = len(data)
            self.counted = True
            self._counting = False

    def _draw(self) -> TaskType:
        if self._error is not None:
            raise self._error.with_traceback(self._error_traceback)
        try:
            return next(self._source)
        except StopIteration:
            self._source = iter(())
            if self._counting:
                self.total = self._yielded
                self.counted = True
                self._counting = False
            raise
        except BaseException as error:
            # Also a loader's process exit, which on a worker thread is only
            # an exception.
            self._error, self._error_traceback = error, error.__traceback__
            raise

    def __iter__(self) -> "Stream":
        return self

    def __next__(self) -> TaskType:
        if self._putback:
            return self._putback.popleft()
        task = self._peeked.popleft() if self._peeked else self._draw()
        self._yielded += 1
        return task

    def next(self) -> TaskType:
        """Stream.next(self) -> TaskType

        The next task; raises StopIteration when none is left.
        """
        return self.__next__()

    @property
    def empty(self) -> bool:
        """Whether no task is left. May draw one task from the source and
        keep it for the next call of next(). False once the source failed."""
        if self._putback or self._peeked or self._error is not None:
            return False
        try:
            self._peeked.append(self._draw())
        except StopIteration:
            return True
        return False

    def extendleft(self, tasks: Sequence[TaskType]) -> None:
        """Stream.extendleft(self, tasks: Sequence[TaskType]) -> None

        Put the tasks before all remaining ones, in the order given.
        """
        self._putback.extendleft(reversed(list(tasks)))

    @staticmethod
    def _remaining(putback: deque, peeked: deque,
                   source: Iterator[TaskType]) -> Iterator[TaskType]:
        while putback:
            yield putback.popleft()
        while peeked:
            yield peeked.popleft()
        yield from source

    def apply(self, func: Callable[..., Iterable[TaskType]], recount: bool = False,
              args: Sequence[Any] = ()) -> None:
        """Stream.apply(self, func: Callable[..., Iterable[TaskType]], recount: bool = False, args: Sequence[Any] = ()) -> None

        From now on, yield what func(remaining_tasks, *args) yields, where
        the remaining tasks are those put back, the one looked ahead at and
        the rest of the source, in that order. With recount, the total becomes
        the number of tasks that func yields: unchanged when func returned
        the remaining tasks themselves and the total is known, else the length
        of the result when it has one, else counted as they are handed out.
        """
        remaining = self._remaining(self._putback, self._peeked, self._source)
        result = func(remaining, *args)
        self._putback = deque()
        self._peeked = deque()
        self._source = iter(result)
        if recount and not (result is remaining and self.total is not None):
            self.total = None
            self.counted = False
            self._yielded = 0
            self._counting = True
            self._count_sized(result)
