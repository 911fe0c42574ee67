import copy
import gc
import http.server
import io
import os
import socket
import threading
import weakref

import pytest
import requests
import spacy
from spacy.language import Language

from deep import SMALL_STACK, nested, raised
from memory import held_after
from tessary.components import preprocess as pp
from tessary.util import INPUT_HASH_ATTR as IN
from tessary.util import TASK_HASH_ATTR as TA
from tessary.util import bytes_to_b64, file_to_b64, set_hashes

MERGE_COMPONENT = "tessary_test_merge_first_two"

if not Language.has_factory(MERGE_COMPONENT):

    @Language.component(MERGE_COMPONENT, retokenizes=True)
    def merge_first_two(doc):
        if len(doc) >= 2:
            with doc.retokenize() as retokenizer:
                retokenizer.merge(doc[0:2])
        return doc


@pytest.fixture(scope="session")
def nlp():
    return spacy.blank("en")


@pytest.fixture(scope="session")
def nlp_sents():
    nlp = spacy.blank("en")
    nlp.add_pipe("sentencizer")
    return nlp


@pytest.fixture(scope="session")
def nlp_retok():
    nlp = spacy.blank("en")
    nlp.add_pipe(MERGE_COMPONENT)
    return nlp


@pytest.fixture
def logs(monkeypatch):
    lines = []
    monkeypatch.setattr(pp, "log", lambda message, details=None: lines.append((message, details)))
    return lines


class Source:
    """A stream that records how many tasks were pulled from it."""

    def __init__(self, tasks):
        self.tasks = tasks
        self.pulled = 0

    def __iter__(self):
        for task in self.tasks:
            self.pulled += 1
            yield task


def texts(tokens):
    return [t["text"] for t in tokens]


# Tokens and alignment ------------------------------------------------------------


def test_get_token_and_char_tokens(nlp):
    doc = nlp("abc  d")  # "abc", " ", "d": the second space is a token of its own
    assert pp.get_token(doc[0], 7) == {"text": "abc", "start": 0, "end": 3, "id": 7, "ws": True}
    assert pp.get_token(doc[2], 0) == {"text": "d", "start": 5, "end": 6, "id": 0, "ws": False}
    chars = pp.get_char_tokens(doc)
    assert [(t["text"], t["start"], t["end"], t["id"], t["ws"]) for t in chars] == [
        ("a", 0, 1, 0, False),
        ("b", 1, 2, 1, False),
        ("c", 2, 3, 2, True),
        (" ", 4, 5, 3, False),
        ("d", 5, 6, 4, False),
    ]
    assert list(chars[0]) == ["text", "start", "end", "id", "ws"]
    assert pp.get_char_tokens(list(doc)[2:]) == [{"text": "d", "start": 5, "end": 6, "id": 0, "ws": False}]
    assert pp.get_char_tokens(nlp("")) == []


def test_make_raw_doc(nlp):
    doc = pp.make_raw_doc(nlp, {"text": "ignored", "tokens": [{"text": "a"}, {"text": "b", "ws": False}, {"text": "c"}]})
    assert [t.text for t in doc] == ["a", "b", "c"] and doc.text == "a bc "
    assert doc.vocab is nlp.vocab
    assert [t.text for t in pp.make_raw_doc(nlp, {"text": "Hi there", "tokens": []})] == ["Hi", "there"]
    assert [t.text for t in pp.make_raw_doc(nlp, {"text": "it's"})] == ["it", "'s"]
    with pytest.raises(KeyError):
        pp.make_raw_doc(nlp, {"tokens": []})


def test_check_retokenizes(nlp, nlp_sents, nlp_retok):
    assert pp.check_retokenizes(nlp) is False
    assert pp.check_retokenizes(nlp_sents) is False
    assert pp.check_retokenizes(nlp_retok) is True
    with pytest.raises(TypeError):
        pp.check_retokenizes(nlp, nlp)


TOKENS = [
    {"text": "ab", "start": 0, "end": 2, "id": 0},
    {"text": "cd", "start": 3, "end": 5, "id": 1},
    {"text": "e", "start": 5, "end": 6, "id": 2},
]


@pytest.mark.parametrize(
    "span,expected",
    [
        ({"start": 0, "end": 5}, (0, 1)),
        ({"start": 5, "end": 6}, (2, 2)),
        ({"start": 0, "end": 6, "token_start": 9}, (9, 2)),  # a present index stays, even a wrong one
        ({"start": 0, "end": 6, "token_start": None, "token_end": None}, (None, None)),
        ({"start": 0, "end": 6, "token_end": 1}, (0, 1)),
    ],
)
def test_sync_spans_to_tokens_computes_only_missing_indices(span, expected):
    (result,) = pp.sync_spans_to_tokens([span], TOKENS)
    assert result is span
    assert (span["token_start"], span["token_end"]) == expected


def test_sync_spans_to_tokens_mismatch(logs):
    spans = [{"start": 0, "end": 4}, {"start": 1, "end": 2}, {"start": 3, "end": 5}]
    with pytest.raises(ValueError) as info:
        pp.sync_spans_to_tokens([spans[0]], TOKENS)
    assert str(info.value) == (
        "Mismatched tokenization. Can't resolve span to token index 4. This can happen if your data contains "
        "pre-set spans. Make sure that the spans match spaCy's tokenization or add a 'tokens' property to your "
        "task.\n\n{'start': 0, 'end': 4, 'token_start': 0}"
    )
    spans[0].pop("token_start")
    result = pp.sync_spans_to_tokens(spans, TOKENS, skip=True)
    assert result == [{"start": 3, "end": 5, "token_start": 1, "token_end": 1}]
    assert result[0] is spans[2]
    assert spans[0] == {"start": 0, "end": 4, "token_start": 0}  # written before its end failed
    assert logs == [("PREPROCESS: Skipping mismatched tokens", spans[0]), ("PREPROCESS: Skipping mismatched tokens", spans[1])]
    assert pp.sync_spans_to_tokens([], TOKENS) == []


def test_sync_spans_to_tokens_later_token_wins_and_bad_tokens():
    tokens = [{"start": 0, "end": 1, "id": 0}, {"start": 0, "end": 1, "id": 5}]
    assert pp.sync_spans_to_tokens([{"start": 0, "end": 1}], tokens)[0]["token_start"] == 5
    with pytest.raises(KeyError):
        pp.sync_spans_to_tokens([], [{"start": 0, "end": 1}])


def test_add_tokens_one_task(nlp, logs):
    doc = nlp("Hello big world")
    own = [{"text": "Hello big", "start": 0, "end": 9, "id": 0}, {"text": "world", "start": 10, "end": 15, "id": 1}]
    eg = {"text": "Hello big world", "tokens": own, "spans": [{"start": 10, "end": 15}]}
    assert pp._add_tokens(eg, doc, False) is eg
    assert eg["tokens"] is own and eg["spans"][0]["token_start"] == 1  # aligned to the task's own tokens

    eg = {"text": "Hello big world", "tokens": own, "spans": [{"start": 10, "end": 15, "token_start": 1}]}
    pp._add_tokens(eg, doc, False, overwrite=True)
    assert texts(eg["tokens"]) == ["Hello", "big", "world"]
    assert eg["spans"] == [{"start": 10, "end": 15, "token_start": 1, "token_end": 2}]

    eg = pp._add_tokens({"text": "ab c", "tokens": own}, nlp("ab c"), False, use_chars=True)
    assert texts(eg["tokens"]) == ["a", "b", "c"] and "spans" not in eg

    # a space after a token is no character token, so no span can start there
    with pytest.raises(ValueError):
        pp._add_tokens({"text": "ab c", "spans": [{"start": 2, "end": 4}]}, nlp("ab c"), False, use_chars=True)

    # offsets compare as the host compares them: 0.0 is the offset 0
    eg = pp._add_tokens({"text": "ab c", "spans": [{"start": 0.0, "end": 4}]}, nlp("ab c"), False)
    assert (eg["spans"][0]["token_start"], eg["spans"][0]["token_end"]) == (0, 1)

    eg = pp._add_tokens({"text": "", "spans": [{"start": 0, "end": 0}]}, nlp(""), True)
    assert eg == {"text": "", "spans": [], "tokens": []}
    with pytest.raises(TypeError):
        pp._add_tokens({"text": "x"}, doc)  # skip has no default


def test_add_tokens_stream(nlp, nlp_retok, logs):
    stream = Source([set_hashes({"text": "New York city", "spans": [{"start": 0, "end": 8, "label": "GPE"}]}), {"text": "b"}])
    gen = pp.add_tokens(nlp, stream)
    assert logs == [] and stream.pulled == 0
    first = next(gen)
    assert first is stream.tasks[0]
    assert logs == [("PREPROCESS: Tokenizing examples (running tokenizer only)", None)]
    assert texts(first["tokens"]) == ["New", "York", "city"]
    assert first["spans"] == [{"start": 0, "end": 8, "label": "GPE", "token_start": 0, "token_end": 1}]
    assert set_hashes(copy.deepcopy(first), overwrite=True)[TA] != first[TA]  # hashes left as they came
    assert list(gen) == [{"text": "b", "tokens": [{"text": "b", "start": 0, "end": 1, "id": 0, "ws": False}]}]

    # a component that merges tokens runs, so its tokens are the ones that count
    (eg,) = pp.add_tokens(nlp_retok, [{"text": "New York city"}], batch_size=1)
    assert texts(eg["tokens"]) == ["New York", "city"]
    assert logs[-1][0] == "PREPROCESS: Tokenizing examples (running whole pipeline because components retokenize)"


def test_add_tokens_mismatch_raises_or_skips(nlp, logs):
    bad = {"text": "New York", "spans": [{"start": 0, "end": 5}]}
    with pytest.raises(ValueError, match="Mismatched tokenization"):
        list(pp.add_tokens(nlp, [copy.deepcopy(bad)]))
    (eg,) = pp.add_tokens(nlp, [bad], skip=True)
    assert eg["spans"] == [] and logs[-1][0] == "PREPROCESS: Skipping mismatched tokens"
    with pytest.raises(KeyError):
        list(pp.add_tokens(nlp, [{"image": "x"}]))


# Sentences --------------------------------------------------------------------------

TEXT = "Hello world. This is Bob.  "  # "Bob." is followed by a space, then a space token


def test_split_sentences(nlp_sents, logs):
    spans = [
        {"start": 21, "end": 24, "label": "PER"},
        {"start": 0, "end": 12, "label": "S"},  # exactly the first sentence
        {"start": 6, "end": 17, "label": "X"},  # crosses the boundary
        {"start": 0, "end": 3, "label": "BAD"},  # its end is no token boundary
    ]
    eg = set_hashes({"text": TEXT, "meta": {"id": 1}, "spans": spans, "entities": []})
    original = copy.deepcopy(eg)
    stream = Source([eg])
    gen = pp.split_sentences(nlp_sents, stream)
    assert logs == [] and stream.pulled == 0
    tasks = list(gen)
    assert eg == original
    assert [t["text"] for t in tasks] == ["Hello world.", "This is Bob.", " "]
    first, second, last = tasks
    assert list(first) == ["text", "meta", "spans", "entities", IN, TA, "tokens"]
    assert first["spans"] == [{"start": 0, "end": 12, "label": "S", "token_start": 0, "token_end": 2}]
    assert first["entities"] is first["spans"]
    assert second["spans"] == [{"start": 8, "end": 11, "label": "PER", "token_start": 2, "token_end": 2}]
    assert second["tokens"][2] == {"text": "Bob", "start": 8, "end": 11, "id": 2, "ws": False}
    assert second["tokens"][3] == {"text": ".", "start": 11, "end": 12, "id": 3, "ws": True}
    assert last["spans"] == [] and last["tokens"] == [{"text": " ", "start": 0, "end": 1, "id": 0, "ws": False}]
    for task in tasks:
        fresh = set_hashes(copy.deepcopy(task), overwrite=True)
        assert (task[IN], task[TA]) == (fresh[IN], fresh[TA]) and task[IN] != eg[IN]
    assert first["meta"] == {"id": 1} and first["meta"] is not second["meta"] is not eg["meta"]
    assert logs[0][0] == "PREPROCESS: Splitting sentences"
    assert logs[0][1] == {"nlp": nlp_sents, "stream": stream, "text_key": "text", "batch_size": 32,
                          "min_length": None, "no_sents_warned": False}
    assert logs[1] == ("PREPROCESS: Skipping mismatched tokens", {"start": 0, "end": 3, "label": "BAD", "token_start": 0})


def test_split_sentences_texts_and_tokens_match_spacy(nlp_sents):
    text = "Ünïcode  text.\nNew line 😀 here!  \t Tabs \u3042. End"
    doc = nlp_sents(text)
    tasks = list(pp.split_sentences(nlp_sents, [{"text": text}]))
    assert [t["text"] for t in tasks] == [s.text for s in doc.sents]
    assert [t["tokens"] for t in tasks] == [
        [dict(pp.get_token(tok, i), start=tok.idx - s.start_char, end=tok.idx + len(tok) - s.start_char)
         for i, tok in enumerate(s)]
        for s in doc.sents
    ]


def test_split_sentences_key_order_and_text_key(nlp_sents):
    (task,) = pp.split_sentences(nlp_sents, [{"body": "One two.", "text": "whole", "label": "L"}], text_key="body")
    assert list(task) == ["body", "text", "label", "tokens", "spans", IN, TA]
    assert (task["body"], task["text"], task["label"], task["spans"]) == ("One two.", "whole", "L", [])


@pytest.mark.parametrize("min_length,config,split", [
    (12, {}, True),  # equal to the text's length
    (13, {}, False),
    (None, {"split_sents_threshold": 13}, False),
    (0, {"split_sents_threshold": 13}, False),
    (False, {}, True),
])
def test_split_sentences_min_length(nlp_sents, monkeypatch, min_length, config, split):
    monkeypatch.setattr(pp, "get_config", lambda: config)
    eg = set_hashes({"text": "Hi. You too.", "spans": [{"start": 4, "end": 7}]})
    tasks = list(pp.split_sentences(nlp_sents, [eg], min_length=min_length))
    if split:
        assert [t["text"] for t in tasks] == ["Hi.", "You too."]
    else:
        (task,) = tasks
        assert task is not eg and (task[IN], task[TA]) == (eg[IN], eg[TA])
        assert texts(task["tokens"]) == ["Hi", ".", "You", "too", "."]
        assert task["spans"] == [{"start": 4, "end": 7, "token_start": 2, "token_end": 2}]
        assert "token_start" not in eg["spans"][0]


def test_split_sentences_without_boundaries_warns_once_per_call(nlp, monkeypatch):
    warnings = []
    monkeypatch.setattr(pp.msg, "warn", warnings.append)
    stream = [{"text": "A b. C d."}, {"text": "E f. G h."}]
    tasks = list(pp.split_sentences(nlp, stream))
    assert [t["text"] for t in tasks] == ["A b. C d.", "E f. G h."]
    assert all(IN not in t and len(t["tokens"]) == 4 for t in tasks)
    assert warnings == [
        "The model you're using isn't setting sentence boundaries (e.g. via the parser or sentencizer). "
        "This means that incoming examples won't be split into sentences."
    ]
    list(pp.split_sentences(nlp, stream))
    assert len(warnings) == 2


def test_split_sentences_keeps_a_text_without_sentences(nlp_sents):
    assert list(pp.split_sentences(nlp_sents, [{"text": "", "spans": []}, {"text": "Yes."}])) == [
        {"text": "", "spans": [], "tokens": []},
        set_hashes({"text": "Yes.", "tokens": [{"text": "Yes", "start": 0, "end": 3, "id": 0, "ws": False},
                                               {"text": ".", "start": 3, "end": 4, "id": 1, "ws": False}],
                    "spans": []}),
    ]


def covered_text(task, span):
    """The text from the span's first token to its last."""
    tokens = task["tokens"][span["token_start"]: span["token_end"] + 1]
    return task["text"][tokens[0]["start"]: tokens[-1]["end"]]


def test_split_sentences_keeps_the_tasks_own_tokens_and_every_span(nlp_sents, logs):
    # Tokenized by character, as for a language written without spaces: the
    # spans lie inside the pipeline's tokens.
    text = "New York is big. I like it."
    chars = pp.get_char_tokens(nlp_sents.make_doc(text))
    spans = [{"start": 4, "end": 6, "label": "A"}, {"start": 5, "end": 8, "label": "B"},
             {"start": 20, "end": 21, "label": "C"}, {"start": 13, "end": 18, "label": "ACROSS"}]
    first, second = pp.split_sentences(nlp_sents, [{"text": text, "tokens": chars, "spans": spans}])
    assert (first["text"], second["text"]) == ("New York is big.", "I like it.")
    for task in (first, second):
        assert texts(task["tokens"]) == [c for c in task["text"] if c != " "]
        assert [t["id"] for t in task["tokens"]] == list(range(len(task["tokens"])))
        assert all(task["text"][t["start"]: t["end"]] == t["text"] for t in task["tokens"])
        for span in task["spans"]:
            assert covered_text(task, span) == task["text"][span["start"]: span["end"]]
    assert [(s["label"], s["token_start"], s["token_end"]) for s in first["spans"]] == [("A", 3, 4), ("B", 4, 6)]
    assert [(s["label"], s["token_start"], s["token_end"]) for s in second["spans"]] == [("C", 2, 2)]
    assert [line for line, _ in logs if "mismatched" in line] == []


def test_split_sentences_never_cuts_a_token_of_the_tasks_own(nlp_sents):
    text = "New York is big. I like it. So do you."
    words = text.replace("big. I", "big._I").split(" ")
    own, start = [], 0
    for i, word in enumerate(words):
        word = word.replace("_", " ")
        own.append({"text": word, "start": start, "end": start + len(word), "id": i, "ws": True, "extra": [i]})
        start += len(word) + 1
    spans = [{"start": 12, "end": 18, "label": "A"}, {"start": 28, "end": 30, "label": "B"}]
    first, second = pp.split_sentences(nlp_sents, [{"text": text, "tokens": own, "spans": spans}])
    # The sentence boundary inside "big. I" is no boundary.
    assert (first["text"], second["text"]) == ("New York is big. I like it.", "So do you.")
    assert texts(first["tokens"]) == ["New", "York", "is", "big. I", "like", "it."]
    assert second["tokens"][0] == {"text": "So", "start": 0, "end": 2, "id": 0, "ws": True, "extra": [6]}
    assert second["tokens"][0]["extra"] is not own[6]["extra"]
    assert [(s["label"], s["start"], s["token_start"], s["token_end"]) for s in first["spans"] + second["spans"]] == [
        ("A", 12, 3, 3), ("B", 0, 0, 0)]


@pytest.mark.parametrize("key", ["spans", "entities"])
def test_split_sentences_reads_spans_under_either_key(nlp_sents, key):
    spans = [{"start": 0, "end": 2, "label": "A"}, {"start": 10, "end": 13, "label": "B"}]
    first, second = pp.split_sentences(nlp_sents, [{"text": "Hi there. Bye now.", key: spans}])
    assert first["spans"] == [{"start": 0, "end": 2, "label": "A", "token_start": 0, "token_end": 0}]
    assert second["spans"] == [{"start": 0, "end": 3, "label": "B", "token_start": 0, "token_end": 0}]
    for task in (first, second):
        assert (task.get("entities") is task["spans"]) == (key == "entities")
    (whole,) = pp.split_sentences(nlp_sents, [{"text": "Hi there.", key: spans[:1]}], min_length=100)
    assert whole[key] == [{"start": 0, "end": 2, "label": "A", "token_start": 0, "token_end": 0}]


def test_split_sentences_keeps_null_token_indices(nlp_sents):
    spans = [{"start": 4, "end": 7, "token_start": None}]
    _, second = pp.split_sentences(nlp_sents, [{"text": "Hi. You too.", "spans": spans}])
    assert second["spans"] == [{"start": 0, "end": 3, "token_start": None, "token_end": 0}]


# Span splitting ------------------------------------------------------------------------


def test_split_spans_one_span_changes_the_example_in_place(logs):
    eg = set_hashes({"text": "a b", "spans": [{"label": "A", "score": 0.7}, {"label": "B"}], "meta": {"x": 1}})
    hashes = (eg[IN], eg[TA])
    (out,) = pp.split_spans([eg], labels={"A"})
    assert out is eg and eg["spans"] == [{"label": "A", "score": 0.7}]
    assert eg["meta"] == {"x": 1, "score": 0.7} and (eg[IN], eg[TA]) == hashes
    (out,) = pp.split_spans([{"spans": [{"label": "A"}], "meta": {"score": 0.1}}])
    assert out["meta"] == {"score": 0.1} and IN in out
    (out,) = pp.split_spans([{"spans": [{"label": "A"}]}])
    assert out["meta"] == {"score": 1.0}
    assert logs[0] == ("PREPROCESS: Splitting stream into examples with one span per task", None)


def test_split_spans_several_spans_make_new_tasks():
    eg = {"text": "t", "tokens": [], "answer": "accept", "meta": {"score": 0.9, "k": "v"},
          "spans": [{"label": "A", "score": 0.2}, {"label": "B", "score": 0.5}, {"label": "A"}]}
    tasks = list(pp.split_spans([eg]))
    assert [t["meta"] for t in tasks] == [{"score": 0.2, "k": "v"}, {"score": 0.5, "k": "v"}, {"score": 1.0, "k": "v"}]
    assert all(list(t) == ["text", "spans", "meta", IN, TA] for t in tasks)
    assert [t["spans"][0] is s for t, s in zip(tasks, eg["spans"])] == [True] * 3
    assert eg["meta"] == {"score": 0.9, "k": "v"} and len(eg["spans"]) == 3
    assert len({t[TA] for t in tasks}) == 3
    assert [t["spans"][0]["label"] for t in pp.split_spans([eg], labels=["A"])] == ["A", "A"]
    assert len(list(pp.split_spans([eg], labels=set()))) == 3


@pytest.mark.parametrize("eg,labels", [
    ({"text": "t"}, None),
    ({"text": "t", "spans": []}, None),
    ({"text": "t", "spans": [{"label": "B"}]}, ["A"]),
])
def test_split_spans_drops_examples_without_spans(eg, labels):
    assert list(pp.split_spans([eg], labels)) == []


def test_split_spans_errors():
    with pytest.raises(KeyError):
        list(pp.split_spans([{"spans": [{"label": "A"}, {"label": "B"}]}]))
    with pytest.raises(KeyError):
        list(pp.split_spans([{"text": "t", "spans": [{}]}], ["A"]))


# Media ---------------------------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\nfake"


class MediaHandler(http.server.BaseHTTPRequestHandler):
    stall = threading.Event()

    def do_GET(self):
        if self.path == "/stall":
            self.stall.wait(10)
            return
        if self.path == "/drip":  # a byte every 50 ms, for ever
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.end_headers()
            try:
                while not self.stall.wait(0.05):
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            return
        if self.path.startswith("/img") or self.path.startswith("/bare"):
            self.send_response(200)
            if self.path.startswith("/img"):
                self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PNG)))
            self.end_headers()
            self.wfile.write(PNG)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MediaHandler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    MediaHandler.stall.set()
    httpd.shutdown()
    httpd.server_close()


def test_fetch_task_media_from_urls(server, logs):
    eg = {"image": f"{server}/img.png", "path": "old"}
    out = pp.fetch_task_media(eg, "image")
    assert out == {"image": bytes_to_b64(PNG, "image/png"), "path": f"{server}/img.png"}
    assert eg == {"image": f"{server}/img.png", "path": "old"}

    missing = {"image": f"{server}/missing", "meta": {"a": [1]}}
    out = pp.fetch_task_media(missing, "image", skip=True)
    assert out == missing and out is not missing and out["meta"] is not missing["meta"]
    assert logs == [(f"PREPROCESS: Skipping media (status 404): {server}/missing", out)]
    with pytest.raises(ValueError) as info:
        pp.fetch_task_media(missing, "image")
    assert str(info.value) == "Can't download media: image"


@pytest.mark.parametrize("path,setting,value,error", [
    ("/stall", "_FETCH_TIMEOUT", 0.2, requests.exceptions.Timeout),  # no byte comes
    ("/drip", "_FETCH_TIME_LIMIT", 0.3, requests.exceptions.Timeout),  # a byte now and then, for ever
    ("/img.png", "_FETCH_MAX_BYTES", len(PNG) - 1, ValueError),
])
def test_fetch_task_media_downloads_are_capped(server, monkeypatch, logs, path, setting, value, error):
    monkeypatch.setattr(pp, setting, value)
    eg = {"image": server + path}
    with pytest.raises(error):
        pp.fetch_task_media(eg, "image")
    assert pp.fetch_task_media(eg, "image", skip=True) == eg
    assert logs[-1][0].startswith("PREPROCESS: Skipping media (") and logs[-1][0].endswith("): " + server + path)


def test_fetch_task_media_reads_a_body_of_the_largest_size(server, monkeypatch):
    monkeypatch.setattr(pp, "_FETCH_MAX_BYTES", len(PNG))
    assert pp.fetch_task_media({"image": f"{server}/img.png"}, "image")["image"] == bytes_to_b64(PNG, "image/png")


class FakeRaw(io.BytesIO):
    def read1(self, size=-1, decode_content=None):
        return super().read1(size)


class FakeResponse:
    def __init__(self, status, headers):
        self.status_code, self.headers, self.closed = status, headers, False
        self.raw = FakeRaw(b"data")

    def close(self):
        self.closed = True


@pytest.mark.parametrize("status,headers,error", [
    (200, requests.structures.CaseInsensitiveDict({"Content-Type": "audio/wav"}), None),
    (200, {}, KeyError),  # no content-type
    (500, {}, ValueError),
])
def test_fetch_task_media_always_releases_the_connection(monkeypatch, status, headers, error):
    calls = []

    def get(url, **kwargs):
        calls.append((url, kwargs))
        calls.append(FakeResponse(status, headers))
        return calls[-1]

    monkeypatch.setattr(pp.requests, "get", get)
    if error:
        with pytest.raises(error):
            pp.fetch_task_media({"audio": "https://x/a"}, "audio")
    else:
        assert pp.fetch_task_media({"audio": "https://x/a"}, "audio")["audio"] == bytes_to_b64(b"data", "audio/wav")
    (url, kwargs), response = calls
    assert url == "https://x/a" and kwargs == {"stream": True, "timeout": pp._FETCH_TIMEOUT}
    assert response.closed


def test_fetch_task_media_local_values(tmp_path, monkeypatch, logs):
    (tmp_path / "a.png").write_bytes(PNG)
    monkeypatch.chdir(tmp_path)
    assert pp.fetch_task_media({"image": "a.png"}, "image") == {"image": file_to_b64(tmp_path / "a.png"), "path": "a.png"}
    uri = {"image": "data:image/png;base64,AAAA"}
    assert pp.fetch_task_media(uri, "image") == uri
    for value in ["HTTP://127.0.0.1/img.png", "ftp://x/a.png", "nope.png"]:
        with pytest.raises(ValueError) as info:
            pp.fetch_task_media({"image": value}, "image")
        assert str(info.value) == f"Invalid 'image' - doesn't seem to be a data URI, URL or local path: {value}"
    assert pp.fetch_task_media({"image": "nope.png"}, "image", True) == {"image": "nope.png"}
    assert logs == [("PREPROCESS: Skipping 'image' (no data URI, URL or path)", "nope.png")]
    with pytest.raises(KeyError):
        pp.fetch_task_media({}, "image")
    with pytest.raises(AttributeError):
        pp.fetch_task_media({"image": 3}, "image")


@pytest.fixture
def odd_paths(tmp_path):
    """Values that name something other than a regular file, or can't be paths."""
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    (tmp_path / "folder.png").mkdir()
    return {
        "folder": str(tmp_path / "folder.png"),
        "fifo": str(fifo),  # reading it would never return
        "device": "/dev/zero",  # reading it would never end
        "too long": "iVBORw0KGgo" * 30,  # raw base64, too long to be a file name
        "null": "a\0.png",
        "dangling": str(tmp_path / "missing.png"),
    }


@pytest.mark.parametrize("kind", ["folder", "fifo", "device", "too long", "null", "dangling"])
def test_fetch_task_media_reads_only_regular_files(odd_paths, logs, kind):
    eg = {"image": odd_paths[kind]}
    with pytest.raises(ValueError, match="doesn't seem to be a data URI, URL or local path"):
        pp.fetch_task_media(eg, "image")
    assert pp.fetch_task_media(eg, "image", skip=True) == eg
    assert logs == [("PREPROCESS: Skipping 'image' (no data URI, URL or path)", odd_paths[kind])]


def test_fetch_task_media_caps_local_files(tmp_path, monkeypatch, logs):
    path = tmp_path / "a.png"
    path.write_bytes(PNG)
    monkeypatch.setattr(pp, "_FETCH_MAX_BYTES", len(PNG))
    assert pp.fetch_task_media({"image": str(path)}, "image")["image"] == file_to_b64(path)
    monkeypatch.setattr(pp, "_FETCH_MAX_BYTES", len(PNG) - 1)
    with pytest.raises(ValueError, match="Media too large: 'image' holds more than"):
        pp.fetch_task_media({"image": str(path)}, "image")
    assert pp.fetch_task_media({"image": str(path)}, "image", skip=True) == {"image": str(path)}
    assert logs[-1][0].startswith("PREPROCESS: Skipping media (ValueError: Media too large")


def test_fetch_media_with_skip_yields_every_task(server, tmp_path, monkeypatch):
    monkeypatch.setattr(pp, "_FETCH_TIMEOUT", 0.2)
    (tmp_path / "locked.png").write_bytes(PNG)
    (tmp_path / "locked.png").chmod(0)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()  # nothing listens there
    tasks = [{"image": value} for value in [
        f"{server}/stall", f"http://127.0.0.1:{port}/a.png", f"{server}/bare.png", "http://[bad", None, 3,
        b"data:x", str(tmp_path), "/dev/null"]]
    if os.access(tmp_path / "locked.png", os.R_OK):  # as root, any file can be read
        tasks.append({"image": f"{server}/img.png"})
    else:
        tasks.append({"image": str(tmp_path / "locked.png")})
    out = list(pp.fetch_media(copy.deepcopy(tasks), skip=True))
    assert out[:-1] == tasks[:-1]


def test_fetch_media_stream(server, tmp_path, logs):
    (tmp_path / "a.wav").write_bytes(b"RIFF")
    plain = {"text": "no media"}
    both = {"image": f"{server}/img.png", "audio": str(tmp_path / "a.wav")}
    stream = Source([plain, both])
    gen = pp.fetch_media(stream)
    assert stream.pulled == 0 and logs == []
    first, second = gen
    assert first is plain
    assert second["image"].startswith("data:image/png") and second["audio"].startswith("data:")
    assert second["path"] == str(tmp_path / "a.wav")
    assert both["image"] == f"{server}/img.png"
    assert logs == [("PREPROCESS: Fetching media if necessary: ('image', 'audio', 'video')",
                     {"stream": stream, "input_keys": ("image", "audio", "video"), "skip": False})]
    assert list(pp.fetch_media([{"video": "nope"}], ["video"], skip=True)) == [{"video": "nope"}]
    with pytest.raises(ValueError):
        list(pp.fetch_media([{"video": "nope"}]))


def test_fetch_images(server, logs):
    tasks = [{"img": f"{server}/img.png", "image": "untouched"}]
    (out,) = pp.fetch_images(tasks, "img")
    assert out["img"].startswith("data:image/png") and out["image"] == "untouched"
    assert logs[0][0] == "PREPROCESS: Fetching media if necessary: ['img']"
    with pytest.raises(ValueError):
        list(pp.fetch_images([{"image": "nope"}]))


# Label options and choice answers ----------------------------------------------------------


def test_add_label_options(logs):
    tasks = [set_hashes({"text": "a", "options": [1]}), {"text": "b"}]
    hashes = (tasks[0][IN], tasks[0][TA])
    gen = pp.add_label_options(tasks, ("A", "B"))
    assert logs == []
    out = list(gen)
    assert out[0] is tasks[0] and out[0]["options"] is out[1]["options"]
    assert out[0]["options"] == [{"id": "A", "text": "A"}, {"id": "B", "text": "B"}]
    assert (tasks[0][IN], tasks[0][TA]) == hashes
    assert logs == [("PREPROCESS: Add multiple choice options for 2 labels", None)]
    assert list(pp.add_label_options([{"text": "a"}], [])) == [{"text": "a", "options": []}]
    with pytest.raises(TypeError):
        next(pp.add_label_options([{"text": "a"}], iter(["A"])))


def test_add_labels_to_stream(logs):
    source = Source([{"text": "a"}, {"text": "b"}])
    assert list(pp.add_labels_to_stream(source)) == [] and source.pulled == 2
    assert logs == [("PREPROCESS: Adding 0 labels to examples in stream", None)]

    tasks = [set_hashes({"text": "a", "label": "old"}), {"text": "b"}]
    old = copy.deepcopy(tasks)
    out = list(pp.add_labels_to_stream(tasks, ["A", "B"]))
    assert [(t["text"], t["label"]) for t in out] == [("a", "A"), ("a", "B"), ("b", "A"), ("b", "B")]
    assert tasks == old and all(t is not tasks[0] for t in out)
    assert len({t[TA] for t in out}) == 4 and out[0][IN] == out[1][IN] == old[0][IN]

    out = list(pp.add_labels_to_stream(tasks, ["A"]))
    assert out[0] is tasks[0] and tasks[0]["label"] == "A"
    assert tasks[0][TA] == set_hashes({"text": "a", "label": "A"})[TA]


def answer(answer=None, **keys):
    eg = {"text": "t", **keys}
    if answer is not None:
        eg["answer"] = answer
    return eg


OPTIONS = [{"id": 1, "text": "one"}, {"id": 2, "text": "two"}]


@pytest.mark.parametrize("eg,exclusive,cats", [
    (answer("accept", options=OPTIONS, accept=[1]), True, {"1": 1.0, "2": 0.0}),
    (answer("accept", options=OPTIONS, accept=[1]), False, {"1": 1.0}),
    (answer("reject", options=OPTIONS, accept=[1]), True, {"1": 0.0}),
    (answer("reject", options=OPTIONS, accept=[1]), False, {"1": 0.0}),
    (answer("accept", options=OPTIONS), True, {"1": 0.0, "2": 0.0}),
    (answer("accept", options=OPTIONS, accept=["1"]), False, {}),  # "1" is not the id 1
    (answer("maybe", options=OPTIONS, accept=[1]), True, {}),
    (answer("accept", label="A", options=OPTIONS, accept=[2]), False, {"2": 1.0}),
    (answer("accept", label="A"), True, {"A": 1.0}),
    (answer("reject", label=3), True, {3: 0.0}),
    (answer("maybe", label="A"), True, {}),
])
def test_convert_options_to_cats_cases(eg, exclusive, cats):
    before = copy.deepcopy(eg)
    (out,) = pp.convert_options_to_cats([eg], exclusive=exclusive)
    assert out["cats"] == cats and list(out["cats"]) == list(cats)
    assert eg == before and {k: v for k, v in out.items() if k != "cats"} == before


def test_convert_options_to_cats_batch_and_logs(logs):
    skipped = answer("accept", meta={})
    batch = [answer("ignore", label="A"), answer(label="A"), answer("accept", options=OPTIONS, accept=[2]),
             answer("accept", label="A"), skipped, answer("nope", options=[], cats={"old": 1.0})]
    out = pp.convert_options_to_cats(iter(batch))
    assert [o["cats"] for o in out] == [{"1": 0.0, "2": 1.0}, {"A": 1.0}, {}]
    assert out[0]["options"] is not batch[2]["options"]
    assert logs == [('Skipping example: no "label" or "options" found', skipped),
                    ("PREPROCESS: Converted 2 examples with multiple-choice options to Doc.cats dictionaries.", None)]
    logs.clear()
    assert pp.convert_options_to_cats([answer("reject", label="A")]) != []
    assert pp.convert_options_to_cats([]) == [] and logs == []
    with pytest.raises(KeyError):
        pp.convert_options_to_cats([answer("accept", options=[{"text": "no id"}])])


# Reversed spans and deep values ----------------------------------------------------------


@pytest.mark.parametrize("spans", [
    [{"start": 9, "end": 3, "label": "R"}],
    [{"start": 9, "end": 3, "token_start": 2, "token_end": 0}],  # whatever indices it carries
])
def test_a_reversed_span_is_mismatched(nlp, nlp_sents, logs, spans):
    text = "New York is big. I like it."
    with pytest.raises(ValueError, match="Can't resolve span to token index 3"):
        list(pp.add_tokens(nlp, [{"text": text, "spans": copy.deepcopy(spans)}]))
    with pytest.raises(ValueError, match="Can't resolve span to token index 3"):
        pp.sync_spans_to_tokens(copy.deepcopy(spans), TOKENS)
    good = {"start": 0, "end": 3, "label": "G"}
    (eg,) = pp.add_tokens(nlp, [{"text": text, "spans": copy.deepcopy(spans) + [good]}], skip=True)
    assert eg["spans"] == [dict(good, token_start=0, token_end=0)]
    assert logs[-1] == ("PREPROCESS: Skipping mismatched tokens", spans[0])
    tasks = list(pp.split_sentences(nlp_sents, [{"text": text, "spans": copy.deepcopy(spans)}]))
    assert [t["spans"] for t in tasks] == [[], []]
    assert logs[-1] == ("PREPROCESS: Skipping mismatched tokens", spans[0])


def test_empty_spans_are_not_reversed(nlp):
    (eg,) = pp.add_tokens(nlp, [{"text": "it's", "spans": [{"start": 2, "end": 2}]}])
    assert eg["spans"] == [{"start": 2, "end": 2, "token_start": 1, "token_end": 0}]


COPYING_STEPS = {
    # each copies or hashes the value under "meta" or "options"
    "fetch_task_media": lambda nlp, v: pp.fetch_task_media({"image": "data:,x", "meta": v}, "image"),
    "fetch_media": lambda nlp, v: list(pp.fetch_media([{"image": "x", "meta": v}], skip=True)),
    "split_sentences": lambda nlp, v: list(pp.split_sentences(nlp, [{"text": "A b. C d.", "meta": v}])),
    "add_labels_to_stream (copy)": lambda nlp, v: list(pp.add_labels_to_stream([{"text": "a", "meta": v}], ["A", "B"])),
    "add_labels_to_stream (hash)": lambda nlp, v: list(pp.add_labels_to_stream([{"text": "a", "options": v}], ["A"])),
    "split_spans": lambda nlp, v: list(pp.split_spans([{"text": "a", "spans": [{"label": "A", "x": v}, {}]}])),
    "convert_options_to_cats": lambda nlp, v: pp.convert_options_to_cats([{"label": "A", "answer": "accept", "meta": v}]),
}


@pytest.mark.parametrize("stack_size", [None, SMALL_STACK], ids=["main thread", "small stack"])
@pytest.mark.parametrize("name", sorted(COPYING_STEPS))
def test_values_nested_too_deep_raise_recursion_error(nlp_sents, name, stack_size):
    value = nested(kinds=("list", "dict", "tuple"))
    error = raised(lambda: COPYING_STEPS[name](nlp_sents, value), stack_size)
    assert isinstance(error, RecursionError)
    assert raised(lambda: COPYING_STEPS[name](nlp_sents, nested(10)), stack_size) is None


# Bad input ------------------------------------------------------------------------------------


@pytest.mark.parametrize("call,error", [
    (lambda nlp: pp.get_token("not a token", 0), AttributeError),
    (lambda nlp: pp.get_char_tokens(None), TypeError),
    (lambda nlp: pp.make_raw_doc(nlp, ["tokens"]), AttributeError),
    (lambda nlp: pp.make_raw_doc(nlp, {"tokens": [1]}), TypeError),
    (lambda nlp: pp.check_retokenizes(None), AttributeError),
    (lambda nlp: pp.sync_spans_to_tokens(None, []), TypeError),
    (lambda nlp: pp.sync_spans_to_tokens([["start"]], TOKENS), TypeError),
    (lambda nlp: pp.sync_spans_to_tokens([{"start": [], "end": 1}], TOKENS), TypeError),
    (lambda nlp: pp._add_tokens([], nlp("a"), False), TypeError),
    (lambda nlp: pp._add_tokens({"text": "a"}, None, False), TypeError),
    (lambda nlp: list(pp.add_tokens(nlp, [None])), TypeError),
    (lambda nlp: list(pp.add_tokens(nlp, [{"text": 3}])), ValueError),
    (lambda nlp: list(pp.add_tokens(None, [])), AttributeError),
    (lambda nlp: list(pp.split_sentences(nlp, [{"text": "a", "spans": None}])), TypeError),
    (lambda nlp: list(pp.split_sentences(nlp, 5)), TypeError),
    (lambda nlp: list(pp.split_spans([{"spans": 3}])), TypeError),
    (lambda nlp: list(pp.split_spans(["text"])), AttributeError),
    (lambda nlp: list(pp.fetch_media([{"image": None}])), AttributeError),
    (lambda nlp: list(pp.fetch_media([{"image": "x"}], input_keys=None)), TypeError),
    (lambda nlp: list(pp.add_label_options([[]], ["A"])), TypeError),
    (lambda nlp: list(pp.add_labels_to_stream([None], ["A"])), TypeError),
    (lambda nlp: pp.convert_options_to_cats([["answer"]]), AttributeError),
    (lambda nlp: pp.convert_options_to_cats([answer("accept", options=3)]), TypeError),
    (lambda nlp: pp.convert_options_to_cats([answer("accept", options=[None])]), TypeError),
    (lambda nlp: pp.convert_options_to_cats(None), TypeError),
    (lambda nlp: pp.split_sentences(), TypeError),
    (lambda nlp: pp.fetch_task_media({}, "image", False, 1), TypeError),
])
def test_bad_input_raises(nlp, call, error):
    with pytest.raises(error):
        call(nlp)


def test_docstrings_start_with_the_signature():
    for name in ["get_token", "get_char_tokens", "make_raw_doc", "check_retokenizes", "sync_spans_to_tokens",
                 "_add_tokens", "add_tokens", "split_sentences", "split_spans", "fetch_task_media", "fetch_media",
                 "fetch_images", "add_label_options", "add_labels_to_stream", "convert_options_to_cats"]:
        doc = getattr(pp, name).__doc__
        assert doc.startswith(name + "(") and doc.split("\n")[1] == ""


# References ----------------------------------------------------------------------------------


class Task(dict):
    """A task record that can be watched with a weak reference."""


def make_task(i):
    text = f"One {i}. Two {i}."
    two = text.index("Two")
    return Task(text=text, image="data:,x", label="L",
                spans=[{"start": 0, "end": 3, "label": "A"}, {"start": two, "end": two + 3, "label": "B"}])


STEPS = {
    "add_tokens": lambda nlp, s: pp.add_tokens(nlp, s),
    "split_sentences": lambda nlp, s: pp.split_sentences(nlp, s),
    "split_spans": lambda nlp, s: pp.split_spans(s),
    "fetch_media": lambda nlp, s: pp.fetch_media(s),
    "add_label_options": lambda nlp, s: pp.add_label_options(s, ["A", "B"]),
    "add_labels_to_stream": lambda nlp, s: pp.add_labels_to_stream(s, ["A", "B"]),
    "convert_options_to_cats": lambda nlp, s: pp.convert_options_to_cats(s),
}


@pytest.mark.parametrize("name", sorted(set(STEPS) - {"convert_options_to_cats"}))
def test_a_stream_dropped_halfway_releases_its_tasks(nlp_sents, name):
    tasks = [make_task(i) for i in range(40)]
    refs = [weakref.ref(t) for t in tasks]
    closed = []

    def source():
        try:
            yield from tasks
        finally:
            closed.append(True)

    stream = STEPS[name](nlp_sents, source())
    for _ in range(3):
        next(stream)
    del tasks, stream
    gc.collect()
    assert closed == [True]
    assert not any(r() for r in refs)


@pytest.mark.parametrize("name", sorted(STEPS))
def test_a_full_run_keeps_nothing(nlp_sents, name):
    tasks = [dict(make_task(i), answer="accept") for i in range(2000)]

    def run():
        for _ in STEPS[name](nlp_sents, copy.deepcopy(tasks)):
            pass

    assert held_after(run) < 64 * 1024
