"""Type aliases used in annotations across the package."""
from typing import Any, Dict, Iterable, Tuple

TaskType = Dict[str, Any]
StreamType = Iterable[TaskType]
ScoredStreamType = Iterable[Tuple[float, TaskType]]

__all__ = ["TaskType", "StreamType", "ScoredStreamType"]
