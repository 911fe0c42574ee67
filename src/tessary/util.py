"""Utilities shared by the whole package: logging, terminal output,
configuration, registries, task hashing, media encoding and pipeline copies."""
import base64
import json
import logging
import mimetypes
import os
from pathlib import Path
from typing import Any, Dict, Iterable, Optional, Union

import catalogue
from wasabi import Printer
from wasabi import color as _ansi_color

from . import _hashing
from ._constants import INPUT_HASH_ATTR, INPUT_KEYS, TASK_HASH_ATTR, TASK_KEYS
# Text from a user's file goes to the terminal through visible_text (control
# characters and lone surrogates as escapes): the compiled helper the printers
# and loaders use.
from ._terminal import visible_text  # noqa: F401
from .types import TaskType

VIEW_ID_ATTR = "_view_id"
BINARY_ATTR = "_is_binary"

# Gold value of a token whose tag or dependency label is not annotated.
MISSING_VALUE = ""

NER_DEFAULT_BEAM_DENSITY = 0.0001
NER_DEFAULT_INCORRECT_KEY = "incorrect_spans"

CONFIG_ENV_VAR = "TESSARY_CONFIG"


class _UnsetType:
    """Type of the UNSET sentinel: one instance, kept by copies and pickling."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "UNSET"

    def __copy__(self) -> "_UnsetType":
        return self

    def __deepcopy__(self, memo: Dict[int, Any]) -> "_UnsetType":
        return self

    def __reduce__(self) -> str:
        return "UNSET"


UNSET = _UnsetType()


# ---------------------------------------------------------------------------
# Logging and terminal output

_logger = logging.getLogger("tessary")
_logger.addHandler(logging.NullHandler())


def log(message: Any, details: Any = None) -> None:
    """log(message: str, details: Any = None) -> None

    Write a debug line to the "tessary" logger. Silent unless the logger is
    enabled for DEBUG. Never raises, whatever the message or details are.
    """
    try:
        if not _logger.isEnabledFor(logging.DEBUG):
            return
        # Format here, not in the handlers, so a failing str() or repr()
        # can't raise from a handler.
        line = _safe_text(str, message)
        if details is not None:
            line = f"{line} {_safe_text(repr, details)}"
        _logger.debug("%s", line)
    except Exception:
        pass


def _safe_text(to_text: Any, value: Any) -> str:
    try:
        return to_text(value)
    except Exception:
        return f"<unprintable {type(value).__name__}>"


msg = Printer()

# Background colours (xterm 256-colour codes) of the names the printers use.
_BACKGROUNDS = {
    "highlight": 229,
    "theme": 153,
    "accept": 114,
    "reject": 217,
    "ignore": 250,
}


def color(text: str, fg: Optional[Union[str, int]] = None,
          bg: Optional[Union[str, int]] = None) -> str:
    """color(text: str, fg: Optional[Union[str, int]] = None, bg: Optional[Union[str, int]] = None) -> str

    Return the text wrapped in ANSI codes for the foreground and background.
    Besides the terminal colour names and codes, the backgrounds "highlight",
    "theme", "accept", "reject" and "ignore" are known.
    """
    bg = _BACKGROUNDS.get(bg, bg) if isinstance(bg, str) else bg
    return _ansi_color(str(text), fg=fg, bg=bg)


# ---------------------------------------------------------------------------
# Configuration and registries

_CONFIG: Optional[Dict[str, Any]] = None


def get_config() -> Dict[str, Any]:
    """get_config() -> Dict[str, Any]

    Return the configuration: one mutable dict per process, read on the first
    call from the JSON file named by the environment variable TESSARY_CONFIG
    when it is set, and empty otherwise.
    """
    global _CONFIG
    if _CONFIG is None:
        config: Dict[str, Any] = {}
        path = os.environ.get(CONFIG_ENV_VAR)
        if path:
            with open(path, encoding="utf8") as f:
                config = json.load(f)
            if not isinstance(config, dict):
                raise ValueError(f"Config file {path} must hold a JSON object")
        _CONFIG = config
    return _CONFIG


class _Registry:
    """The package's registries of named functions."""

    def __init__(self) -> None:
        self.loaders = catalogue.create("tessary", "loaders", entry_points=False)
        self.apis = catalogue.create("tessary", "apis", entry_points=False)


registry = _Registry()


# ---------------------------------------------------------------------------
# Hashing

_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_TASK_OFFSET = _FNV_OFFSET ^ 0x5BD1E995
_MASK64 = 0xFFFFFFFFFFFFFFFF
# The largest integer that a JSON number (an IEEE double, as a browser reads
# it) holds exactly, together with every integer below it.
_HASH_MAX = 2**53 - 1


def _canonical(obj: Any) -> bytes:
    """Encode a task value as bytes that depend on its content only.

    Every value starts with a one-byte tag:

    - None: b"n".
    - bool: b"t" for True, b"f" for False (tested before int, so a bool
      never encodes like 0 or 1).
    - int (and subclasses other than bool): b"i", the decimal digits of
      int.__repr__(obj) in ASCII (with a leading "-" when negative), b";".
    - float (and subclasses): b"d", float.__repr__(obj) in ASCII, b";". This
      is Python's shortest round-trip form: "1.0", "0.1", "1e+16", "1e-05",
      "-0.0", "inf", "-inf", "nan". So 1 and 1.0 encode differently.
    - str: b"s", the byte length of its UTF-8 form in decimal ASCII, b":",
      the UTF-8 bytes. Lone surrogates are encoded with "surrogatepass".
    - list or tuple (and subclasses): b"l", each element's encoding in
      order, b"]". A list and a tuple with equal elements encode alike.
    - dict (and subclasses): b"m", then for each item, ordered by str(key)
      (code point order; a stable sort, so keys whose str() is equal keep
      the dict's order): the encoding of str(key) as a str, then the
      encoding of the value; then b"}". So {1: x} and {"1": x} encode alike.
    - anything else: the encoding of str(obj) as a str.
    """
    out = bytearray()
    _encode(obj, out)
    return bytes(out)


def _encode(obj: Any, out: bytearray) -> None:
    if obj is None:
        out += b"n"
    elif obj is True:
        out += b"t"
    elif obj is False:
        out += b"f"
    elif isinstance(obj, str):
        data = obj.encode("utf8", "surrogatepass")
        out += b"s%d:" % len(data)
        out += data
    elif isinstance(obj, int):
        out += b"i" + int.__repr__(obj).encode("ascii") + b";"
    elif isinstance(obj, float):
        out += b"d" + float.__repr__(obj).encode("ascii") + b";"
    elif isinstance(obj, (list, tuple)):
        out += b"l"
        for item in obj:
            _encode(item, out)
        out += b"]"
    elif isinstance(obj, dict):
        out += b"m"
        for key, value in sorted(((str(k), v) for k, v in obj.items()),
                                 key=lambda kv: kv[0]):
            _encode(key, out)
            _encode(value, out)
        out += b"}"
    else:
        _encode(str(obj), out)


def _fnv1a(data: bytes, h: int) -> int:
    """Continue a 64-bit FNV-1a hash from state h over data."""
    for byte in data:
        h = ((h ^ byte) * _FNV_PRIME) & _MASK64
    return h


def _finalize(h: int) -> int:
    """Mix a 64-bit state with the splitmix64 finaliser and return it as a
    signed 64-bit integer."""
    h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & _MASK64
    h ^= h >> 31
    return h - (1 << 64) if h >= (1 << 63) else h


def _fold(h: int) -> int:
    """Fold a 64-bit hash (read as unsigned) into [-(2**53 - 1), 2**53 - 1]:
    its remainder modulo 2 * _HASH_MAX + 1, minus _HASH_MAX."""
    return (h & _MASK64) % (2 * _HASH_MAX + 1) - _HASH_MAX


def _finish(h: int) -> int:
    """The hash of an FNV-1a state: finalised, then folded."""
    return _fold(_finalize(h))


def _hash_value(obj: Any) -> int:
    """Hash one value: FNV-1a over _canonical(obj) from the standard offset
    basis, finished as the task hashes are."""
    return _finish(_fnv1a(_canonical(obj), _FNV_OFFSET))


def _input_hash(task: TaskType, input_keys: Iterable[str]) -> int:
    h = _FNV_OFFSET
    for key in input_keys:
        if key in task:
            h = _fnv1a(_canonical(key), h)
            h = _fnv1a(_canonical(task[key]), h)
    return _finish(h)


def _task_hash(task: TaskType, input_hash: Any, task_keys: Iterable[str]) -> int:
    h = _fnv1a(_canonical(input_hash), _TASK_OFFSET)
    for key in task_keys:
        if key in task:
            h = _fnv1a(_canonical(key), h)
            h = _fnv1a(_canonical(task[key]), h)
    h = _finish(h)
    if h == input_hash:
        h = h - 1 if h > 0 else h + 1
    return h


def set_hashes(task: TaskType, overwrite: bool = False,
               input_keys: Iterable[str] = INPUT_KEYS,
               task_keys: Iterable[str] = TASK_KEYS) -> TaskType:
    """set_hashes(task: TaskType, overwrite: bool = False, input_keys: Iterable[str] = INPUT_KEYS, task_keys: Iterable[str] = TASK_KEYS) -> TaskType

    Add the input hash (INPUT_HASH_ATTR) and the task hash (TASK_HASH_ATTR)
    to the task in place and return it. Hashes already present are kept
    unless overwrite is true.

    Both hashes are integers within +-(2**53 - 1), the same in every
    process. A browser reads a JSON number as an IEEE double, which holds
    every such integer exactly, so a hash that travels to a client and back
    is the same number.

    - FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3, per
      byte: h ^= byte; h *= prime mod 2**64) over byte strings made by
      _canonical(), then the splitmix64 finaliser (no increment):
          h ^= h >> 30; h *= 0xbf58476d1ce4e5b9
          h ^= h >> 27; h *= 0x94d049bb133111eb
          h ^= h >> 31
      then folded: the unsigned 64-bit result modulo 2**54 - 1, minus
      2**53 - 1.
    - Input hash: from the standard offset basis, for each key of input_keys
      in order that the task has: _canonical(key), then _canonical(value).
    - Task hash: from the offset basis XOR 0x5bd1e995: first
      _canonical(input hash), where the input hash is the task's value under
      INPUT_HASH_ATTR after the step above (kept or new, whatever its type);
      then for each key of task_keys in order that the task has:
      _canonical(key), then _canonical(value). If the folded task hash
      compares equal (==) to that input hash, it moves one step towards
      zero (zero itself to 1), so a task hash never equals its input hash
      and stays in range.
    """
    if overwrite or INPUT_HASH_ATTR not in task:
        task[INPUT_HASH_ATTR] = _input_hash(task, input_keys)
    if overwrite or TASK_HASH_ATTR not in task:
        task[TASK_HASH_ATTR] = _task_hash(task, task[INPUT_HASH_ATTR], task_keys)
    return task


# The Python implementation above is the reference; the package uses the
# compiled one, which gives the same values faster. It is part of every build,
# so a failure to import it stops the import of this module above.
_py_set_hashes = set_hashes
set_hashes = _hashing.set_hashes  # noqa: F811


# ---------------------------------------------------------------------------
# Media, pipelines and labels

def bytes_to_b64(data: bytes, mimetype: str) -> str:
    """bytes_to_b64(data: bytes, mimetype: str) -> str

    Return a data URI of the bytes with the given media type.
    """
    encoded = base64.b64encode(data).decode("ascii")
    return f"data:{mimetype};base64,{encoded}"


def file_to_b64(path: Union[str, Path]) -> str:
    """file_to_b64(path: Union[str, Path]) -> str

    Return a data URI of the file's content. The media type is guessed from
    the file name, "application/octet-stream" when it can't be.
    """
    path = Path(path)
    mimetype = mimetypes.guess_type(path.name)[0] or "application/octet-stream"
    return bytes_to_b64(path.read_bytes(), mimetype)


def copy_nlp(nlp: Any) -> Any:
    """copy_nlp(nlp: Language) -> Language

    Return an independent copy of a spaCy pipeline, built from its config and
    loaded with its serialised state (vocab, tokenizer, components, meta).
    """
    from spacy.util import load_model_from_config

    copy = load_model_from_config(nlp.config, vocab=True, auto_fill=False,
                                  validate=False)
    copy.from_bytes(nlp.to_bytes())
    return copy


def pos_to_neg_label(label: str) -> str:
    """pos_to_neg_label(label: str) -> str

    Return the gold tag that marks a token as not bearing the label.
    """
    return "!" + label
