"""Checks on tasks before they are handed to annotators."""
from typing import Any, Optional

from ..types import TaskType


class Validator:
    """Checks that a task is a dict with string keys."""

    def __init__(self, schema: Optional[Any] = None) -> None:
        """Validator.__init__(self, schema: Optional[Any] = None) -> None"""
        self.schema = schema

    def check(self, task: TaskType) -> bool:
        """Validator.check(self, task: TaskType) -> bool

        Return True for a valid task; raise ValueError for an invalid one.
        """
        if not isinstance(task, dict):
            raise ValueError(f"Invalid task: expected a dict, got {type(task).__name__}")
        for key in task:
            if not isinstance(key, str):
                raise ValueError(f"Invalid task: key {key!r} is not a string")
        return True
