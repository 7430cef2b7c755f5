"""The installer's three insertion functions, called in this process.

The module is loaded once from a copy in a temporary directory (with no page
file beside it, so its own install step only reports the missing file), so
nothing in the build directory is touched.
"""
import errno
import inspect
import io
import os
import pathlib
import stat
import sys

import pytest
from hypothesis import given, settings, strategies as st

from plain_insertion import reference


NAME = "Add_strategy_Kestrel"


@pytest.fixture(autouse=True)
def cache_home(tmp_path_factory, monkeypatch):
    """The user's cache folder for the installer's tests, never the real one:
    where copies go that the page's folder does not take. The home that the
    user database gives (tried first) is one that does not exist, so the
    copies go to $XDG_CACHE_HOME."""
    folder = tmp_path_factory.mktemp("cache")
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    if os.name == "posix":
        import pwd

        real = pwd.getpwuid
        missing = str(folder.parent / "no-such-home")
        monkeypatch.setattr(pwd, "getpwuid", lambda uid: pwd.struct_passwd((*real(uid)[:5], missing, *real(uid)[6:])))
    return folder


VARIANTS = ("add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines")


def written(text):
    """The bytes text mode "w" gives for `text` on this platform."""
    return text.replace("\n", os.linesep).encode()


def python_error(action):
    """The message of the failure `action` raises in the interpreter itself."""
    try:
        action()
    except Exception as e:  # noqa: BLE001 - any message is the oracle
        return f"An error occurred: {e}"
    raise AssertionError("expected a failure")


def not_found(anchor):
    return f"Target line '{anchor}' not found in file. Code not added.\n"


# ---- Where the block goes -------------------------------------------------------

CASES = [
    # variant, file lines, anchor, block, expected lines
    ("add_code_after_line", ["a\n", "ANCHOR\n", "b\n"], "ANCHOR", "\nNEW\n", ["a\n", "ANCHOR", "\nNEW\n", "b\n"]),
    ("add_code_after_line", ["a\n", "ANCHOR"], "ANCHOR", "+X", ["a\n", "ANCHOR", "+X"]),
    ("add_code_after_line", ["ANCHOR 1\n", "ANCHOR 2\n"], "ANCHOR", "N", ["ANCHOR 1", "N", "ANCHOR 2\n"]),
    ("add_code_after_line", ["x\n", "pre ANCHOR post\n"], "ANCHOR", "N", ["x\n", "pre ANCHOR post", "N"]),
    ("add_code_after_line", ["first\n", "second\n"], "", "N", ["first", "N", "second\n"]),
    ("add_code_after_line", ["a\r\n", "ANCHOR\r\n", "b\r"], "ANCHOR", "\nNEW\n", ["a\n", "ANCHOR", "\nNEW\n", "b\n"]),
    ("add_code_after_two_lines", ["a\n", "ANCHOR\n", "b\n", "c\n"], "ANCHOR", "NEW\n",
     ["a\n", "ANCHOR\n", "b\n", "NEW\n", "c\n"]),
    ("add_code_after_two_lines", ["a\n", "ANCHOR\n"], "ANCHOR", "NEW\n", ["a\n", "ANCHOR\n", "NEW\n"]),
    ("add_code_after_two_lines", ["ANCHOR\n", "ANCHOR again\n", "c\n"], "ANCHOR", "N",
     ["ANCHOR\n", "ANCHOR again\n", "N", "c\n"]),
    ("add_code_after_three_lines", ["ANCHOR\n", "b\n", "c\n", "d\n", "e\n"], "ANCHOR", "NEW\n",
     ["ANCHOR\n", "b\n", "c\n", "d\n", "NEW\n", "e\n"]),
    ("add_code_after_three_lines", ["ANCHOR\n", "b\n", "c\n", "d"], "ANCHOR", "N", ["ANCHOR\n", "b\n", "c\n", "d", "N"]),
    ("add_code_after_three_lines", ["ANCHOR\n", "b\n"], "ANCHOR", "NEW\n", ["ANCHOR\n", "NEW\n", "b\n"]),
    ("add_code_after_three_lines", ["ANCHOR\n", "b\n", "c\n"], "ANCHOR", "N", ["ANCHOR\n", "N", "b\n", "c\n"]),
]


@pytest.mark.parametrize("variant, lines, anchor, code, expected", CASES)
def test_block_goes_where_the_rules_say(installer, tmp_path, capsys, variant, lines, anchor, code, expected):
    page = tmp_path / "page.txt"
    page.write_bytes("".join(lines).encode())
    assert getattr(installer, variant)(str(page), code, anchor) is None
    assert page.read_bytes() == written("".join(expected))
    assert capsys.readouterr().out == ""
    assert os.listdir(tmp_path) == ["page.txt"]


line_text = st.text(alphabet="ab A\r", max_size=6)
file_lines = st.lists(st.tuples(line_text, st.sampled_from(["\n", "\r\n", ""])), max_size=8)


@settings(max_examples=300, deadline=None)
@given(file_lines, st.sampled_from(["A", "b A", "a", " ", "", "zz"]), st.sampled_from(VARIANTS))
def test_every_line_once_in_order_as_the_rules_say(installer, tmp_path_factory, parts, anchor, variant):
    page = tmp_path_factory.mktemp("prop") / "page.txt"
    page.write_bytes("".join(t + end for t, end in parts).encode())
    with open(page) as f:
        lines = f.readlines()
    expected = reference(lines, "<NEW>", anchor, variant)
    out = io.StringIO()
    saved, sys.stdout = sys.stdout, out
    try:
        getattr(installer, variant)(str(page), "<NEW>", anchor)
    finally:
        sys.stdout = saved
    if expected is None:
        assert out.getvalue() == not_found(anchor)
        assert page.read_bytes() == "".join(t + end for t, end in parts).encode()
    else:
        assert out.getvalue() == ""
        assert page.read_bytes() == written("".join(expected))


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_second_call_inserts_again(installer, tmp_path, variant):
    page = tmp_path / "page.txt"
    page.write_text("ANCHOR\nb\nc\nd\n")
    getattr(installer, variant)(str(page), "<N>\n", "ANCHOR")
    assert page.read_text().count("<N>") == 1
    getattr(installer, variant)(str(page), "<N>\n", "ANCHOR")
    assert page.read_text().count("<N>") == 2


@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_any_path_form_the_interpreter_opens(installer, tmp_path, as_path):
    page = tmp_path / "page.txt"
    page.write_text("ANCHOR\n")
    installer.add_code_after_line(as_path(str(page)), "\nN\n", "ANCHOR")
    assert page.read_text() == "ANCHOR\nN\n"
    assert os.listdir(tmp_path) == ["page.txt"]


# ---- Console reports ----------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"one\ntwo\n", b"<option>Marigold</option>\n"], ids=["empty", "absent", "no blank"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_anchor_not_found_leaves_the_file_alone(installer, tmp_path, capsys, variant, content):
    page = tmp_path / "page.txt"
    page.write_bytes(content)
    before = page.stat()
    getattr(installer, variant)(str(page), "N", "</option> ")
    assert capsys.readouterr().out == not_found("</option> ")
    assert page.read_bytes() == content
    assert page.stat().st_ino == before.st_ino and page.stat().st_mtime_ns == before.st_mtime_ns


def test_not_found_line_renders_a_non_text_anchor(installer, tmp_path, capsys):
    page = tmp_path / "empty.txt"
    page.write_bytes(b"")
    installer.add_code_after_line(str(page), "N", 42)
    assert capsys.readouterr().out == not_found(42)


def read_all(path):
    with open(path) as f:
        return f.readlines()


def write_to_null(text):
    with open(os.devnull, "w") as f:
        f.write(text)


def bad_call_cases(tmp):
    page = tmp / "page.txt"
    undecodable = tmp / "undecodable.txt"
    missing = tmp / "missing.txt"
    return {
        "missing file": ((str(missing), "N", "A"), lambda: read_all(str(missing))),
        "directory": ((str(tmp), "N", "A"), lambda: read_all(str(tmp))),
        "undecodable": ((str(undecodable), "N", "A"), lambda: read_all(str(undecodable))),
        "path is None": ((None, "N", "A"), lambda: read_all(None)),
        "anchor not text": ((str(page), "N", 5), lambda: 5 in "ANCHOR\n"),
        "block not text": ((str(page), 5, "ANCHOR"), lambda: write_to_null(5)),
    }


@pytest.mark.parametrize("case", ["missing file", "directory", "undecodable", "path is None", "anchor not text",
                                  "block not text"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_failures_are_reported_with_the_interpreters_message(installer, tmp_path, capsys, variant, case):
    (tmp_path / "page.txt").write_bytes(b"ANCHOR\nb\nc\nd\ne\n")
    (tmp_path / "undecodable.txt").write_bytes(b"ANCHOR\n\xff\xfe\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    args, oracle = bad_call_cases(tmp_path)[case]
    expected = python_error(oracle)
    assert getattr(installer, variant)(*args) is None
    assert capsys.readouterr().out == expected + "\n"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


# ---- Never losing the file --------------------------------------------------------------

def big_page(anchor_at=2000):
    """Enough text before the anchor that much of it reaches the disk first."""
    lines = [f"<p>line {i} {'x' * 40}</p>\n" for i in range(anchor_at)]
    return "".join(lines) + "ANCHOR\n" + "tail 1\ntail 2\ntail 3\ntail 4\n"


@pytest.mark.parametrize("variant", VARIANTS)
def test_unencodable_block_midway_keeps_the_original(installer, tmp_path, capsys, variant):
    page = tmp_path / "page.txt"
    original = big_page().encode()
    assert len(original) > 10 * io.DEFAULT_BUFFER_SIZE
    page.write_bytes(original)
    block = "good text\n" * 50 + "bad \ud800 text\n"
    expected = python_error(lambda: write_to_null(block))
    getattr(installer, variant)(str(page), block, "ANCHOR")
    assert capsys.readouterr().out == expected + "\n"
    assert "surrogates not allowed" in expected
    assert page.read_bytes() == original
    assert os.listdir(tmp_path) == ["page.txt"]


def filling_disk(monkeypatch, room):
    """os.pwrite on a disk with `room` bytes left: past them, what fits is
    written and the write fails with ENOSPC."""
    real_pwrite = os.pwrite
    left = [room]
    seen = []

    def pwrite(fd, data, offset):
        seen.append(fd)
        data = bytes(data)
        if len(data) > left[0]:
            real_pwrite(fd, data[:left[0]], offset)
            left[0] = 0
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        left[0] -= len(data)
        return real_pwrite(fd, data, offset)

    monkeypatch.setattr(os, "pwrite", pwrite)
    return seen


@pytest.mark.parametrize("variant", VARIANTS)
def test_disk_full_midway_keeps_the_original(installer, tmp_path, capsys, monkeypatch, variant):
    page = tmp_path / "page.txt"
    original = big_page().encode()
    page.write_bytes(original)
    seen = filling_disk(monkeypatch, room=50_000)
    getattr(installer, variant)(str(page), "\nNEW\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: [Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}\n"
    assert len(seen) == 1
    with pytest.raises(OSError):  # the scratch file's descriptor was closed
        os.fstat(seen[0])
    assert page.read_bytes() == original
    assert os.listdir(tmp_path) == ["page.txt"]


def fail_with(exc):
    def failing(*args, **kwargs):
        raise exc
    return failing


# A folder that takes no scratch file is no failure: the page is written in
# place (test_installer_page_write.py).
@pytest.mark.parametrize("where, exc", [
    ("os.open", PermissionError(errno.EACCES, "Permission denied", "read-only file")),
    ("os.fsync", OSError(errno.EIO, "Input/output error")),
    ("os.chmod", PermissionError(errno.EPERM, "Operation not permitted")),
    ("os.replace", OSError(errno.EXDEV, "Invalid cross-device link")),
], ids=["read-only file", "sync", "chmod", "rename"])
def test_failure_at_any_step_of_the_write_keeps_the_original(installer, tmp_path, capsys, monkeypatch, where, exc):
    page = tmp_path / "page.txt"
    page.write_bytes(b"a\nANCHOR\nb\n")
    monkeypatch.setattr(where, fail_with(exc))
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: {exc}\n"
    assert page.read_bytes() == b"a\nANCHOR\nb\n"
    assert os.listdir(tmp_path) == ["page.txt"]


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs a user that file modes bind")
def test_read_only_file_is_not_replaced(installer, tmp_path, capsys):
    page = tmp_path / "page.txt"
    page.write_bytes(b"ANCHOR\n")
    page.chmod(0o444)
    expected = python_error(lambda: open(str(page), "w").close())
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    assert capsys.readouterr().out == expected + "\n"
    assert page.read_bytes() == b"ANCHOR\n"


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o755], ids=oct)
def test_permission_bits_are_kept(installer, tmp_path, mode):
    page = tmp_path / "page.txt"
    page.write_text("ANCHOR\n")
    page.chmod(mode)
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    assert page.read_text() == "ANCHOR\nN\n"
    assert stat.S_IMODE(page.stat().st_mode) == mode


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="symbolic links")
def test_a_link_stays_a_link_and_its_target_is_edited(installer, tmp_path):
    target = tmp_path / "real" / "page.txt"
    target.parent.mkdir()
    target.write_text("ANCHOR\n")
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    installer.add_code_after_line(str(link), "\nN\n", "ANCHOR")
    assert link.is_symlink()
    assert target.read_text() == "ANCHOR\nN\n"
    assert sorted(os.listdir(tmp_path)) == ["link.txt", "real"] and os.listdir(target.parent) == ["page.txt"]


# ---- Only ordinary failures are caught ------------------------------------------------------

class Halt(BaseException):
    pass


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, Halt])
@pytest.mark.parametrize("where", ["builtins.open", "os.replace"], ids=["while reading", "while writing"])
def test_interruptions_pass_through(installer, tmp_path, capsys, monkeypatch, where, exc_type):
    page = tmp_path / "page.txt"
    page.write_bytes(b"ANCHOR\nb\n")
    monkeypatch.setattr(where, fail_with(exc_type()))
    with pytest.raises(exc_type):
        installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == b"ANCHOR\nb\n"
    assert os.listdir(tmp_path) == ["page.txt"]


def test_an_ordinary_failure_of_any_kind_is_reported(installer, tmp_path, capsys, monkeypatch):
    class Odd(LookupError):
        def __str__(self):
            return "odd failure"

    page = tmp_path / "page.txt"
    page.write_bytes(b"ANCHOR\n")
    monkeypatch.setattr("builtins.open", fail_with(Odd()))
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == "An error occurred: odd failure\n"


# ---- Calling forms ------------------------------------------------------------------------

@pytest.mark.parametrize("variant", VARIANTS)
def test_functions_are_plain_builtins_of_the_installer(installer, variant):
    function = getattr(installer, variant)
    assert type(function) is type(len)
    assert function.__name__ == variant
    assert function.__module__ == NAME
    assert function.__self__ is None
    assert inspect.signature(function) == inspect.Signature(
        [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in ("file_path", "code_to_add",
                                                                                "target_line")])
    assert function.__doc__ is None  # as the host was promised: the text is in the stub


@pytest.mark.parametrize("variant", VARIANTS)
def test_parameters_bind_by_name_in_any_order(installer, tmp_path, variant):
    page = tmp_path / "page.txt"
    page.write_text("ANCHOR\n")
    getattr(installer, variant)(target_line="ANCHOR", file_path=str(page), code_to_add="<1>")
    getattr(installer, variant)(str(page), target_line="ANCHOR", code_to_add="<2>")
    assert page.read_text().count("<1>") == 1 and page.read_text().count("<2>") == 1


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "{}() takes exactly 3 positional arguments (0 given)"),
    (("p", "c"), {}, "{}() takes exactly 3 positional arguments (2 given)"),
    (("p", "c", "t", "x"), {}, "{}() takes exactly 3 positional arguments (4 given)"),
    (("p",), {"target_line": "t"}, "{}() takes exactly 3 positional arguments (1 given)"),
    (("p", "c"), {"target_line": "t", "extra": 1}, "{}() got an unexpected keyword argument 'extra'"),
    (("p", "c", "t"), {"file_path": "p"}, "{}() got multiple values for keyword argument 'file_path'"),
])
@pytest.mark.parametrize("variant", VARIANTS)
def test_argument_errors(installer, capsys, variant, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(installer, variant)(*args, **kwargs)
    assert str(caught.value) == message.format(variant)
    assert capsys.readouterr().out == ""
