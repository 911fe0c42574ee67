import pytest

from tessary.components.stream import Stream

TASKS = [{"text": str(i)} for i in range(5)]


def as_list(data):
    return list(data)


def as_generator(data):
    return (task for task in data)


def texts(stream):
    return [task["text"] for task in stream]


@pytest.fixture(params=[as_list, as_generator])
def make_source(request):
    return request.param


def test_stream_is_its_own_iterator(make_source):
    stream = Stream(make_source(TASKS))
    assert iter(stream) is stream
    assert stream.next() is TASKS[0]
    assert next(stream) is TASKS[1]
    assert texts(stream) == ["2", "3", "4"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            stream.next()


def test_empty_is_exact_and_loses_nothing(make_source):
    stream = Stream(make_source(TASKS[:2]))
    assert Stream([])  # truthy even with nothing in it
    assert stream.empty is False and stream.empty is False
    assert next(stream) is TASKS[0]
    assert stream.empty is False
    assert next(stream) is TASKS[1]
    assert stream.empty is True and stream.empty is True
    with pytest.raises(StopIteration):
        next(stream)
    assert Stream(make_source([])).empty is True


def test_extendleft_puts_tasks_first_in_list_order(make_source):
    stream = Stream(make_source(TASKS))
    next(stream)
    assert stream.empty is False  # looks ahead at "1"
    stream.extendleft([{"text": "a"}, {"text": "b"}])
    stream.extendleft([])
    stream.extendleft([{"text": "c"}])
    assert texts(stream) == ["c", "a", "b", "1", "2", "3", "4"]
    assert stream.empty is True
    stream.extendleft([{"text": "d"}])
    assert stream.empty is False
    assert texts(stream) == ["d"]


def test_apply_gets_remaining_tasks_in_order_and_args(make_source):
    stream = Stream(make_source(TASKS))
    next(stream)
    stream.empty  # "1" is looked ahead
    stream.extendleft([{"text": "back"}])
    seen = []

    def drop(tasks, unwanted, tag):
        for task in tasks:
            seen.append(task["text"])
            if task["text"] not in unwanted:
                yield {**task, "tag": tag}

    assert stream.apply(drop, args=({"2", "4"}, "t")) is None
    assert seen == []  # applied lazily
    result = list(stream)
    assert [t["text"] for t in result] == ["back", "1", "3"]
    assert all(t["tag"] == "t" for t in result)
    assert seen == ["back", "1", "2", "3", "4"]


@pytest.mark.parametrize(
    "source,total,count_stream,before,after",
    [
        (as_list, None, False, (None, False), (None, False)),
        (as_list, None, True, (5, True), (5, True)),
        (as_generator, None, True, (None, False), (5, True)),
        (as_generator, 7, True, (7, False), (7, False)),
        (as_generator, None, False, (None, False), (None, False)),
    ],
)
def test_total_and_counted(source, total, count_stream, before, after):
    stream = Stream(source(TASKS), total=total, count_stream=count_stream)
    assert (stream.total, stream.counted) == before
    first = next(stream)
    stream.extendleft([first])  # put back: not counted twice
    assert len(list(stream)) == 5
    assert (stream.total, stream.counted) == after


@pytest.mark.parametrize(
    "func,total_after_apply,total_at_end",
    [
        (lambda tasks: tasks, 5, 5),  # returned unchanged: total stays
        (lambda tasks: [t for t in tasks if t["text"] != "0"], 4, 4),  # sized result
        (lambda tasks: (t for t in tasks if t["text"] != "0"), None, 4),  # counted lazily
    ],
)
def test_apply_recount(func, total_after_apply, total_at_end):
    stream = Stream(list(TASKS), count_stream=True)
    stream.apply(func, recount=True)
    assert stream.total == total_after_apply
    assert stream.counted == (total_after_apply is not None)
    assert len(list(stream)) == total_at_end
    assert (stream.total, stream.counted) == (total_at_end, True)


def test_apply_without_recount_keeps_total():
    stream = Stream(list(TASKS), count_stream=True)
    stream.apply(lambda tasks: (t for t in tasks if t["text"] != "0"))
    assert (stream.total, stream.counted) == (5, True)
    assert len(list(stream)) == 4
    assert (stream.total, stream.counted) == (5, True)


def test_apply_recount_without_known_total_counts_result():
    stream = Stream(as_generator(TASKS))
    stream.apply(lambda tasks: tasks, recount=True)
    assert (stream.total, stream.counted) == (None, False)
    assert len(list(stream)) == 5
    assert (stream.total, stream.counted) == (5, True)


@pytest.mark.parametrize("error", [ValueError("bad line"), SystemExit(1), UnicodeDecodeError("utf-8", b"\xff", 0, 1, "x")])
def test_a_source_that_fails_keeps_failing_and_never_looks_empty(make_source, error):
    def source():
        yield from make_source(TASKS[:2])
        raise error

    stream = Stream(source())
    assert texts([next(stream), next(stream)]) == ["0", "1"]
    with pytest.raises(type(error)) as first:
        stream.empty  # looking ahead meets the failure
    for _ in range(2):
        assert stream.empty is False
        with pytest.raises(type(error)) as again:
            next(stream)
        assert again.value is first.value
    stream.extendleft([{"text": "back"}])  # what is put back still comes first
    assert next(stream)["text"] == "back"
    with pytest.raises(type(error)):
        next(stream)
