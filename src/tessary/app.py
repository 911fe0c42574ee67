"""The web application's table of served user folders.

A folder mounted with `mount_user_files` is served under its own base URL;
only regular, non-hidden files directly in that folder, with names that are
text, are served (`user_file` holds the rule).
"""
import os
import stat
import threading
from pathlib import Path
from typing import Dict, Optional, Union

USER_FILES_PREFIX = "/user-files"

_mounts: Dict[str, Path] = {}
_mounts_lock = threading.Lock()


def mount_user_files(directory: Union[str, Path]) -> str:
    """mount_user_files(directory: Union[str, Path]) -> str

    Serve the files of a directory and return its base URL, without a
    trailing slash. The same directory keeps the URL it was first given.
    """
    root = Path(directory).resolve()
    if not root.is_dir():
        raise NotADirectoryError(f"Can't serve files from {directory}: not a directory")
    with _mounts_lock:
        for base_url, mounted in _mounts.items():
            if mounted == root:
                return base_url
        base_url = f"{USER_FILES_PREFIX}/{len(_mounts) + 1}"
        _mounts[base_url] = root
    return base_url


def resolve_user_file(base_url: str, name: str) -> Optional[Path]:
    """resolve_user_file(base_url: str, name: str) -> Optional[Path]

    The path of the file served as base_url + "/" + name, or None when there
    is none. `name` is the decoded last segment of the URL.
    """
    root = _mounts.get(base_url.rstrip("/"))
    if root is None:
        return None
    return user_file(root, name)


def user_file(root: Path, name: str) -> Optional[Path]:
    """user_file(root: Path, name: str) -> Optional[Path]

    The file that a folder serves under `name`, or None when it serves none:
    only a regular file directly in the folder whose name doesn't begin with
    "." is served; a symbolic link counts only when its target is such a file
    of the same folder. A name that is not valid UTF-8 on disk (listed with
    lone surrogates) is not served: its URL can't be decoded back to it. `root`
    is the folder's resolved path. The media loaders list a folder's files by
    the same rule.
    """
    if not isinstance(name, str) or not name or name.startswith("."):
        return None
    if not _is_utf8(name):
        return None
    if "\0" in name or any(sep and sep in name for sep in ("/", os.sep, os.altsep)):
        return None
    target = Path(os.path.realpath(root / name))
    if target.parent != root or target.name.startswith("."):
        return None
    try:
        if not stat.S_ISREG(os.stat(target).st_mode):
            return None
    except OSError:
        return None
    return target


def _is_utf8(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
