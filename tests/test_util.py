import base64
import copy
import json
import logging
import pickle
from pathlib import Path

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessary import util
from tessary.util import (
    BINARY_ATTR,
    INPUT_HASH_ATTR,
    INPUT_KEYS,
    TASK_HASH_ATTR,
    TASK_KEYS,
    UNSET,
    VIEW_ID_ATTR,
)


# --- log -------------------------------------------------------------------

class Unprintable:
    def __repr__(self):
        raise RuntimeError("no repr")

    __str__ = __repr__


@pytest.mark.parametrize(
    "message,details,expected",
    [
        ("FEED: hi", None, "FEED: hi"),
        ("FEED: hi", {"a": 1}, "FEED: hi {'a': 1}"),
        ("FEED: 100% %s %d", 0, "FEED: 100% %s %d 0"),
        ("FEED: hi", Unprintable(), "FEED: hi <unprintable Unprintable>"),
        (Unprintable(), None, "<unprintable Unprintable>"),
    ],
)
def test_log_writes_debug_line_and_never_raises(caplog, message, details, expected):
    # pytest's capture handler re-raises formatting errors, so a repr or str
    # failing inside a handler would show here.
    caplog.set_level(logging.DEBUG, logger="tessary")
    try:
        raise KeyError("inside a handler")
    except KeyError:
        assert util.log(message, details) is None
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == (
        "tessary", logging.DEBUG, expected)


def test_log_is_silent_unless_enabled(capsys):
    util.log("FEED: hi", {"a": 1})
    assert capsys.readouterr() == ("", "")


# --- msg and color -----------------------------------------------------------

def test_msg_fail_exits_with_status_1_only_when_asked(capsys):
    util.msg.fail("Just a line")
    with pytest.raises(SystemExit) as exc:
        util.msg.fail("Can't load", "details", exits=1)
    assert exc.value.code == 1
    out = capsys.readouterr().out
    assert "Just a line" in out and "Can't load" in out and "details" in out


def test_color_gives_each_named_background_its_own_colour():
    names = ["highlight", "theme", "accept", "reject", "ignore"]
    results = [util.color(" x ", "black", bg) for bg in names]
    assert all(isinstance(r, str) and " x " in r for r in results)
    assert len(set(results)) == len(names)
    assert results[0] != " x "


@pytest.mark.parametrize("text, shown", [
    # every control a terminal acts on, at the edges of the three ranges
    ("\x00\x08\x0b\x0c\x1b\x1f", "\\x00\\x08\\x0b\\x0c\\x1b\\x1f"),
    ("a\rb", "a\\rb"), ("a\r\rb\r", "a\\r\\rb\\r"), ("a\r\r\nb", "a\\r\r\nb"),  # but the CR of a CRLF
    ("\x7f\x80\x9b\x9f", "\\x7f\\x80\\x9b\\x9f"),
    # in strings stored one, two and four bytes a character
    ("é\x85", "é\\x85"), ("東京\x1b[2J", "東京\\x1b[2J"), ("😀\x07", "😀\\x07"),
    # lone surrogates, which UTF-8 can't encode, at the edges of their range, in
    # strings stored two and four bytes a character; the halves of a pair stay two
    ("\ud800\x1b", "\\ud800\\x1b"), ("a\udfffb\udc80", "a\\udfffb\\udc80"), ("😀\ud800", "😀\\ud800"),
    ("\ud83d\ude00", "\\ud83d\\ude00"),
    ("x" * 200 + "\x1b", "x" * 200 + "\\x1b"),  # past the first blocks of a long text
    pytest.param("東" * 100 + "\udfff" + "東" * 100, "東" * 100 + "\\udfff" + "東" * 100, id="in-a-block-2"),
    pytest.param("😀" * 100 + "\ud800" + "😀" * 100, "😀" * 100 + "\\ud800" + "😀" * 100, id="in-a-block-4"),
])
def test_visible_text_escapes_controls_and_lone_surrogates(text, shown):
    assert util.visible_text(text) == shown
    assert util.visible_text(shown) == shown
    shown.encode("utf-8")  # whatever the text, a UTF-8 terminal takes it


@pytest.mark.parametrize("text", ["", "tab\tline\n", " ~\xa0ÿ", "東京 e\u0301 😀", "\ud7ff\ue000 😀\ud7ff\ue000",
                                  "a\\x1b", "a\\ud800", "x" * 1000, "東" * 1000, "Windows\r\nlines\r\n"])
def test_visible_text_keeps_ordinary_text_as_the_same_object(text):
    assert util.visible_text(text) is text


def test_visible_text_takes_a_str_only():
    class Text(str):
        pass

    assert util.visible_text(Text("a\rb")) == "a\\rb"
    with pytest.raises(TypeError):
        util.visible_text(b"a\rb")


# --- config and registry -----------------------------------------------------

def test_get_config_is_one_mutable_dict(monkeypatch, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"split_sents_threshold": 50}))
    monkeypatch.setenv("TESSARY_CONFIG", str(path))
    monkeypatch.setattr(util, "_CONFIG", None)
    config = util.get_config()
    assert config == {"split_sents_threshold": 50}
    config["api_keys"] = {}
    assert util.get_config() is config
    assert util.get_config()["api_keys"] == {}


def test_get_config_without_file_is_empty(monkeypatch):
    monkeypatch.delenv("TESSARY_CONFIG", raising=False)
    monkeypatch.setattr(util, "_CONFIG", None)
    assert util.get_config() == {}


@pytest.mark.parametrize("table", ["loaders", "apis"])
def test_registry_register_and_get(table):
    reg = getattr(util.registry, table)

    def decorated():
        pass

    def given_func():
        pass

    assert reg.register(f"test-util-{table}-deco")(decorated) is decorated
    assert reg.register(f"test-util-{table}-func", func=given_func) is given_func
    assert f"test-util-{table}-deco" in reg
    assert reg.get(f"test-util-{table}-deco") is decorated
    assert reg.get(f"test-util-{table}-func") is given_func
    assert f"test-util-{table}-missing" not in reg


# --- hashing -----------------------------------------------------------------

@pytest.fixture(params=["reference", "public"])
def set_hashes(request):
    """The Python reference, and util.set_hashes (the compiled implementation)."""
    return util._py_set_hashes if request.param == "reference" else util.set_hashes


def test_hash_primitives_match_published_vectors():
    assert util._fnv1a(b"", util._FNV_OFFSET) == 0xCBF29CE484222325
    assert util._fnv1a(b"a", util._FNV_OFFSET) == 0xAF63DC4C8601EC8C
    # First splitmix64 output for seed 0 is the finaliser of the golden gamma.
    assert util._finalize(0x9E3779B97F4A7C15) == 0xE220A8397B1DCDAF - (1 << 64)
    assert util._finalize(0) == 0


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, b"n"),
        (True, b"t"),
        (False, b"f"),
        (0, b"i0;"),
        (-12, b"i-12;"),
        (2**70, b"i1180591620717411303424;"),
        (1.0, b"d1.0;"),
        (1e16, b"d1e+16;"),
        (1e-5, b"d1e-05;"),
        (-0.0, b"d-0.0;"),
        (float("nan"), b"dnan;"),
        (numpy.float64(1.5), b"d1.5;"),
        ("", b"s0:"),
        ("\u00e9", b"s2:\xc3\xa9"),
        ("\ud800", b"s3:\xed\xa0\x80"),
        (["a", 1], b"ls1:ai1;]"),
        (("a", 1), b"ls1:ai1;]"),
        ([], b"l]"),
        ({"b": 1, "a": None}, b"ms1:ans1:bi1;}"),
        ({1: "x"}, b"ms1:1s1:x}"),
        ({"k": [{"z": 0.5, "y": False}]}, b"ms1:klms1:yfs1:zd0.5;}]}"),
        (Path("a/b"), b"s3:a/b"),
    ],
)
def test_canonical_bytes(value, expected):
    assert util._canonical(value) == expected


# Pinned values: any implementation of set_hashes must reproduce them. The
# input hashes are the earlier 64-bit ones folded into +-(2**53 - 1).
GOLDEN = [
    ({}, 2838843085941872, -5296198217120401),
    ({"text": "a"}, 7037731590508230, -1755417646345741),
    ({"text": "a", "label": "X"}, 7037731590508230, -6557562591970314),
    ({"text": "a", "label": True}, 7037731590508230, 5754758877175239),
    ({"text": "a", "label": 1}, 7037731590508230, -2647832483813244),
    ({"image": "data:x", "spans": [{"start": 0, "end": 1, "label": "L"}]},
     -2211094667122312, 4221034385071712),
    ({"text": "\u00e9", "arcs": [{"head": 0, "child": 1, "label": "nsubj"}],
      "options": [{"id": "A", "text": "A"}]},
     -4445362857108281, 7599161219923917),
    ({"text": "a", "meta": {"x": 1}}, 7037731590508230, -1755417646345741),
]


@pytest.mark.parametrize("task,input_hash,task_hash", GOLDEN)
def test_set_hashes_golden_values(set_hashes, task, input_hash, task_hash):
    task = copy.deepcopy(task)
    result = set_hashes(task)
    assert result is task
    assert (task[INPUT_HASH_ATTR], task[TASK_HASH_ATTR]) == (input_hash, task_hash)


BASE = {"text": "Apple is a company", "spans": [{"start": 0, "end": 5, "label": "ORG"}],
        "meta": {"score": 0.5}}


@pytest.mark.parametrize(
    "change,input_changes,task_changes",
    [
        ({"text": "Apple is a fruit"}, True, True),
        ({"spans": [{"start": 0, "end": 5, "label": "PRODUCT"}]}, False, True),
        ({"spans": []}, False, True),
        ({"label": "ORG"}, False, True),
        ({"options": [{"id": 1, "text": "one"}]}, False, True),
        ({"arcs": [{"head": 0, "child": 1, "label": "nsubj"}]}, False, True),
        ({"image": "data:image/png;base64,AA=="}, True, True),
        ({"meta": {"score": 0.9}}, False, False),
        ({"answer": "accept"}, False, False),
        ({"tokens": [{"text": "Apple", "start": 0, "end": 5, "id": 0}]}, False, False),
    ],
)
def test_set_hashes_depends_on_input_and_task_keys_only(set_hashes, change, input_changes,
                                                         task_changes):
    before = set_hashes(copy.deepcopy(BASE))
    after = set_hashes({**copy.deepcopy(BASE), **change})
    assert (before[INPUT_HASH_ATTR] != after[INPUT_HASH_ATTR]) == input_changes
    assert (before[TASK_HASH_ATTR] != after[TASK_HASH_ATTR]) == task_changes


def test_set_hashes_ignores_key_order_and_tells_bool_from_int(set_hashes):
    a = set_hashes({"text": "t", "spans": [{"start": 0, "end": 1, "label": "X"}]})
    b = set_hashes({"spans": [{"label": "X", "end": 1, "start": 0}], "text": "t"})
    assert a == b
    as_bool = set_hashes({"text": "t", "label": True})
    as_int = set_hashes({"text": "t", "label": 1})
    assert as_bool[TASK_HASH_ATTR] != as_int[TASK_HASH_ATTR]


def test_set_hashes_keeps_present_hashes_unless_overwrite(set_hashes):
    task = {"text": "a", INPUT_HASH_ATTR: 1, TASK_HASH_ATTR: 2}
    assert set_hashes(task) == {"text": "a", INPUT_HASH_ATTR: 1, TASK_HASH_ATTR: 2}
    fresh = set_hashes({"text": "a"})
    assert set_hashes(task, overwrite=True) == fresh
    # A missing task hash is computed from the input hash the task holds.
    partial = set_hashes({"text": "a", INPUT_HASH_ATTR: 1})
    assert partial[INPUT_HASH_ATTR] == 1
    assert partial[TASK_HASH_ATTR] not in (1, fresh[TASK_HASH_ATTR])


@pytest.mark.parametrize("same,task_hash", [(7, 6), (-7, -6), (0, 1), (2**53 - 1, 2**53 - 2),
                                             (-(2**53 - 1), -(2**53 - 2))])
def test_task_hash_never_equals_input_hash_and_stays_in_range(monkeypatch, same, task_hash):
    monkeypatch.setattr(util, "_finish", lambda h: same)
    task = util._py_set_hashes({"text": "a"})
    assert (task[INPUT_HASH_ATTR], task[TASK_HASH_ATTR]) == (same, task_hash)


@pytest.mark.parametrize("state", [0, 1, 2**54 - 2, 2**54 - 1, 2**63, 2**64 - 1, 0x9E3779B97F4A7C15])
def test_fold_covers_exactly_the_integers_a_double_holds(state):
    folded = util._fold(state)
    assert -(2**53 - 1) <= folded <= 2**53 - 1
    assert folded == state % (2**54 - 1) - (2**53 - 1)
    assert util._fold(state - (1 << 64)) == folded  # signed and unsigned alike


def test_hashes_survive_a_browser(set_hashes):
    """A browser reads JSON numbers as doubles and writes integral ones back
    as integers: every hash must come back as the same int."""
    tasks = [set_hashes({"text": f"task {i}", "label": str(i % 7)}) for i in range(20_000)]
    sent = json.dumps(tasks)
    returned = json.loads(json.dumps(json.loads(sent, parse_int=float)),
                          parse_float=lambda text: int(float(text)))
    for task, back in zip(tasks, returned):
        assert (back[INPUT_HASH_ATTR], back[TASK_HASH_ATTR]) == (task[INPUT_HASH_ATTR], task[TASK_HASH_ATTR])
    every = [h for task in tasks for h in (task[INPUT_HASH_ATTR], task[TASK_HASH_ATTR])]
    assert max(every) > 2**52 and min(every) < -(2**52)  # the whole range is used


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda children: st.lists(children, max_size=3)
    | st.dictionaries(st.text(max_size=4), children, max_size=3),
    max_leaves=10,
)
tasks = st.dictionaries(st.sampled_from(INPUT_KEYS + TASK_KEYS + ("meta", "answer")),
                        json_values, max_size=5)


@settings(max_examples=200, deadline=None)
@given(tasks)
def test_set_hashes_properties(task):
    a = util._py_set_hashes(copy.deepcopy(task))
    b = util._py_set_hashes(dict(reversed(list(copy.deepcopy(task).items()))))
    ih, th = a[INPUT_HASH_ATTR], a[TASK_HASH_ATTR]
    assert (ih, th) == (b[INPUT_HASH_ATTR], b[TASK_HASH_ATTR])
    assert all(type(h) is int and abs(h) <= 2**53 - 1 for h in (ih, th))
    assert ih != th
    c = util.set_hashes(copy.deepcopy(task))
    assert (c[INPUT_HASH_ATTR], c[TASK_HASH_ATTR]) == (ih, th)


def test_set_hashes_survives_a_value_that_changes_its_list():
    """A value's str() runs host code: one that empties the list being hashed
    must not leave the hasher holding freed items."""
    class Emptier:
        def __init__(self, owner):
            self.owner = owner

        def __str__(self):
            self.owner.clear()
            return "emptied"

    spans = []
    spans.extend([Emptier(spans), {"label": "x" * 100}, ["y" * 100]])
    task = util.set_hashes({"text": "t", "spans": spans})
    assert spans == [] and isinstance(task[TASK_HASH_ATTR], int)


# --- media -------------------------------------------------------------------

@pytest.mark.parametrize(
    "name,mimetype",
    [("a.png", "image/png"), ("b.JPG", "image/jpeg"), ("c.unknownext", "application/octet-stream"),
     ("noext", "application/octet-stream")],
)
@pytest.mark.parametrize("as_str", [False, True])
def test_file_to_b64(tmp_path, name, mimetype, as_str):
    data = bytes(range(256))
    path = tmp_path / name
    path.write_bytes(data)
    uri = util.file_to_b64(str(path) if as_str else path)
    head, encoded = uri.split(",", 1)
    assert head == f"data:{mimetype};base64"
    assert base64.b64decode(encoded) == data


def test_bytes_to_b64():
    assert util.bytes_to_b64(b"\x00\xff", "audio/wav") == "data:audio/wav;base64,AP8="
    assert util.bytes_to_b64(b"", "image/png") == "data:image/png;base64,"


# --- copy_nlp ----------------------------------------------------------------

@pytest.fixture(scope="module")
def trained_nlp():
    spacy = pytest.importorskip("spacy")
    from spacy.training import Example

    nlp = spacy.blank("en")
    nlp.meta["name"] = "tiny"
    nlp.tokenizer.add_special_case("gimme", [{"ORTH": "gim"}, {"ORTH": "me"}])
    nlp.add_pipe("ner")
    data = [
        ("Apple opened an office in Berlin", [(0, 5, "ORG"), (26, 32, "LOC")]),
        ("Google hired people in Paris", [(0, 6, "ORG"), (23, 28, "LOC")]),
        ("gimme the Tesla report", [(10, 15, "ORG")]),
    ]
    examples = [Example.from_dict(nlp.make_doc(text), {"entities": ents})
                for text, ents in data]
    optimizer = nlp.initialize(lambda: examples)
    for _ in range(2):
        nlp.update(examples, sgd=optimizer)
    return nlp, examples, optimizer


def test_copy_nlp_is_independent_of_further_training(trained_nlp):
    nlp, examples, optimizer = trained_nlp
    copied = util.copy_nlp(nlp)
    assert copied is not nlp and copied.vocab is not nlp.vocab
    assert copied.pipe_names == nlp.pipe_names
    assert copied.get_pipe("ner").labels == nlp.get_pipe("ner").labels
    assert copied.meta["name"] == "tiny"
    text = "gimme the Apple report from Berlin"
    assert [t.text for t in copied(text)] == [t.text for t in nlp(text)]
    assert [t.text for t in copied("gimme")] == ["gim", "me"]
    weights = copied.get_pipe("ner").model.to_bytes()
    assert weights == nlp.get_pipe("ner").model.to_bytes()
    ents = [(e.start, e.end, e.label_) for e in copied(text).ents]

    for _ in range(3):
        nlp.update(examples, sgd=optimizer)

    assert nlp.get_pipe("ner").model.to_bytes() != weights
    assert copied.get_pipe("ner").model.to_bytes() == weights
    assert [(e.start, e.end, e.label_) for e in copied(text).ents] == ents


# --- constants -----------------------------------------------------------------

def test_task_attr_keys_are_distinct_from_each_other_and_content_keys():
    keys = {INPUT_HASH_ATTR, TASK_HASH_ATTR, VIEW_ID_ATTR, BINARY_ATTR}
    assert len(keys) == 4 and all(isinstance(k, str) for k in keys)
    assert not keys & set(INPUT_KEYS + TASK_KEYS + ("meta", "answer", "tokens", "path"))


def test_unset_keeps_its_identity():
    assert copy.copy(UNSET) is UNSET
    assert copy.deepcopy({"default": UNSET})["default"] is UNSET
    assert pickle.loads(pickle.dumps(UNSET)) is UNSET
    assert repr(UNSET) == "UNSET"
    assert UNSET != None  # noqa: E711


def test_compiled_set_hashes_matches_reference_on_odd_values_and_rejects_bad_input():
    from tessary import _hashing

    odd = {"text": "lone \ud800 surrogate", "spans": [{"\udc00": 2**80, 1: 1.5, "1": float("nan")}],
           "label": ("tuple", None)}
    assert _hashing.set_hashes(copy.deepcopy(odd)) == util._py_set_hashes(copy.deepcopy(odd))
    for bad in (None, ["text"], "text", 5):
        with pytest.raises(TypeError):
            _hashing.set_hashes(bad)
    with pytest.raises(TypeError):
        _hashing.set_hashes({"text": "a"}, False, 5)
