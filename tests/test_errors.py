import pytest

from tessary import errors
from tessary.errors import MaxSessionsExceededException, NoSessionFeedOverlapException

FIRST = "The running recipe is configured for a maximum of "
LAST = ". You can increase the max number of sessions by setting the 'max_sessions' property in your configuration"
OVERLAP = (
    "The running recipe is configured for multiple annotators using named sessions with feed_overlap=True, "
    "but a client is requesting questions using the default session. For this recipe, open the app with "
    "?session=name added to the URL or set feed_overlap to False in your configuration."
)


def test_module_surface():
    names = [n for n in vars(errors) if not n.startswith("__")]
    assert names == ["MaxSessionsExceededException", "NoSessionFeedOverlapException"]
    for cls in (MaxSessionsExceededException, NoSessionFeedOverlapException):
        assert cls.__bases__ == (Exception,)
        assert cls.__doc__ is None
        assert cls.__module__ == "tessary.errors"
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == ["__init__"]
    assert MaxSessionsExceededException.__init__.__doc__ == (
        "MaxSessionsExceededException.__init__(self, session_id: str, max_sessions: int)"
    )
    assert NoSessionFeedOverlapException.__init__.__doc__ == (
        "NoSessionFeedOverlapException.__init__(self, feed_overlap: float)"
    )


@pytest.mark.parametrize(
    "session_id, limit, named, next_",
    [("alice", 10, "10", "11"), ("bob", 2.5, "2.5", "3.5"), ("c", 0, "0", "1"), (7, 3, "3", "4")],
)
def test_max_sessions_message(session_id, limit, named, next_):
    exc = MaxSessionsExceededException(session_id, limit)
    assert exc.session_id == session_id and exc.max_sessions == limit
    assert exc.message == f"{FIRST}{named} sessions. Session {session_id} would be session {next_}{LAST}"
    assert exc.args == (session_id, limit)
    assert str(exc) == str((session_id, limit))


def test_args_and_str_come_from_positional_arguments():
    exc = MaxSessionsExceededException(session_id="alice", max_sessions=10)
    assert exc.args == () and str(exc) == ""
    assert exc.message == MaxSessionsExceededException("alice", 10).message
    assert list(vars(exc)) == ["session_id", "max_sessions", "message"]


@pytest.mark.parametrize("overlap", [False, 0.0, 1.0, True])
def test_no_session_overlap(overlap):
    exc = NoSessionFeedOverlapException(overlap)
    assert exc.feed_overlap is overlap
    assert exc.message == OVERLAP
    assert str(exc) == str(overlap)


def test_catching():
    with pytest.raises(Exception):
        raise MaxSessionsExceededException("a", 1)
    with pytest.raises(NoSessionFeedOverlapException):
        try:
            raise NoSessionFeedOverlapException(True)
        except MaxSessionsExceededException:  # pragma: no cover - must not match
            pytest.fail("caught by the other class")


@pytest.mark.parametrize(
    "make",
    [
        lambda: MaxSessionsExceededException("a"),
        lambda: MaxSessionsExceededException("a", 1, 2),
        lambda: MaxSessionsExceededException("a", 1, limit=2),
        lambda: NoSessionFeedOverlapException(),
        lambda: MaxSessionsExceededException("a", None),  # 1 cannot be added
        lambda: MaxSessionsExceededException("a", "10"),
    ],
)
def test_bad_construction_raises_type_error(make):
    with pytest.raises(TypeError):
        make()
