import os

import pytest

from tessary.app import mount_user_files, resolve_user_file


@pytest.fixture
def served(tmp_path):
    """A mounted folder with files that may and may not be served, and a
    file outside it."""
    folder = tmp_path / "media"
    folder.mkdir()
    (folder / "a.png").write_bytes(b"png")
    (folder / "with space.png").write_bytes(b"space")
    (folder / ".hidden.png").write_bytes(b"hidden")
    (folder / "sub").mkdir()
    (folder / "sub" / "inner.png").write_bytes(b"inner")
    (tmp_path / "outside.txt").write_text("secret")
    os.symlink(tmp_path / "outside.txt", folder / "link_out.png")
    os.symlink(folder / "a.png", folder / "link_in.png")
    os.symlink(folder / ".hidden.png", folder / "link_hidden.png")
    os.symlink(folder / "sub", folder / "link_dir")
    os.symlink(folder / "gone.png", folder / "dangling.png")
    os.symlink("..", folder / "up")
    # A name that is not UTF-8: Python lists it with a lone surrogate.
    (folder / os.fsdecode(b"\xff.png")).write_bytes(b"latin")
    return folder, mount_user_files(folder)


@pytest.mark.parametrize(
    "name,content",
    [
        ("a.png", b"png"),
        ("with space.png", b"space"),
        ("link_in.png", b"png"),
    ],
)
def test_serves_regular_files_directly_in_folder(served, name, content):
    folder, base_url = served
    path = resolve_user_file(base_url, name)
    assert path is not None and path.read_bytes() == content
    assert resolve_user_file(base_url + "/", name) == path


@pytest.mark.parametrize(
    "name",
    [
        ".hidden.png",
        ".",
        "..",
        "../outside.txt",
        "sub",
        "sub/inner.png",
        "link_out.png",
        "link_hidden.png",
        "link_dir",
        "dangling.png",
        "up",
        "up/outside.txt",
        "missing.png",
        "",
        "a.png\0",
        "a.png/",
        "/etc/passwd",
        "\udcff.png",  # the name as listed; a URL decoded as UTF-8 never gives it
    ],
)
def test_refuses_everything_else(served, name):
    folder, base_url = served
    assert resolve_user_file(base_url, name) is None


def test_base_urls(tmp_path, served):
    folder, base_url = served
    assert base_url.startswith("/") and not base_url.endswith("/")
    assert mount_user_files(str(folder)) == base_url
    other = tmp_path / "other"
    other.mkdir()
    (other / "a.png").write_bytes(b"other")
    other_url = mount_user_files(other)
    assert other_url != base_url
    assert resolve_user_file(other_url, "a.png").read_bytes() == b"other"
    assert resolve_user_file("/user-files/unknown", "a.png") is None


def test_mount_refuses_what_is_not_a_directory(tmp_path):
    (tmp_path / "file.png").write_bytes(b"x")
    for path in (tmp_path / "file.png", tmp_path / "missing"):
        with pytest.raises(NotADirectoryError):
            mount_user_files(path)
