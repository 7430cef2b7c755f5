"""How the installer writes a page, and what it leaves beside it.

A page with one name in a folder that takes new files is replaced by rename:
the new text goes to a scratch file beside it first. A page with more than
one name (a rename would split them) or in a folder that takes no new file is
written in place, only once a whole copy of its old and new bytes is kept
(beside it where the folder allows, else in a cache), from its first byte on
and cut after; a failure writes the old bytes back. Where no copy can be kept
the page is left as it is, with one line. Scratch files are hidden and named
.<page>.kestrel-<writer's process id>-<random>.tmp (new text) or
.<page>.kestrel-copy-<random>.bak (a copy, locked by its writer while it
lives); a later run removes those whose writer is gone, writing a whole
copy's old bytes back first where the page is torn between old and new, and
setting the copy aside (with one line) where the page has changed since.
"""
import contextlib
import errno
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import built_module
from test_installer_insertion import VARIANTS, cache_home, reference, written  # noqa: F401 (a fixture)

NAME = "Add_strategy_Kestrel"
FIXTURE = pathlib.Path(__file__).parent.parent / "fixtures" / "installer" / "index.html"
ANCHOR = '<option value="Marigold">Marigold</option> '
CODE1 = "\n" + " " * 44 + '<option value="Kestrel">Kestrel</option>' + "\n"
SCRATCH = re.compile(r"\.(?P<page>.+)\.kestrel-(?:(?P<pid>[1-9][0-9]*)|copy)-[a-z0-9_]+\.(?P<kind>tmp|bak)")

# Lines with both kinds of line end: text mode would not give these bytes back.
ORIGINAL = b"a\r\nANCHOR\r\nb\nc\r\nd\ne\n"


def checksum(data):
    """FNV-1a, 64 bits, as a copy of old bytes carries it."""
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) % 2**64
    return value


def whole_copy(old, new=b""):
    """The bytes of a whole copy: its one line of lengths and checksums, then the old and the new bytes."""
    return (f"kestrel page copy 2 {len(old)} {checksum(old):016x} {len(new)} {checksum(new):016x}\n".encode()
            + old + new)


def first_kind_copy(old, new=b""):
    """A copy as an earlier release made it: its line, then the old bytes only."""
    return (f"kestrel page copy 1 {len(old)} {checksum(old):016x} {len(new)} {checksum(new):016x}\n".encode()
            + old)


def scratch_files(directory):
    return sorted(n for n in os.listdir(directory) if ".kestrel-" in n)


def expected_bytes(original, variant, code="\nN\n", anchor="ANCHOR"):
    lines = original.decode().replace("\r\n", "\n").splitlines(keepends=True)
    return written("".join(reference(lines, code, anchor, variant)))


def refuse_new_files_in(monkeypatch, folder):
    """os.open as the OS answers it in a folder without write permission: no
    new file in `folder`; everything else as usual."""
    real_open = os.open
    folder = os.path.realpath(folder)

    def guarded(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and os.path.dirname(os.path.realpath(os.fsdecode(path))) == folder \
                and not os.path.exists(path):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", guarded)


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "page.txt"
    path.write_bytes(ORIGINAL)
    path.chmod(0o640)
    return path


LAYOUTS = ["hard-linked", "folder refusing new files"]


@pytest.fixture(params=LAYOUTS)
def in_place_page(request, page, tmp_path, monkeypatch):
    """A page that must be written in place; the other names it has."""
    if request.param == "hard-linked":
        other = tmp_path / "elsewhere" / "same.txt"
        other.parent.mkdir()
        os.link(page, other)
        return page, [other]
    refuse_new_files_in(monkeypatch, tmp_path)
    return page, []


# ---- Written in place ----------------------------------------------------------------

@pytest.mark.parametrize("variant", VARIANTS)
def test_a_page_that_a_rename_would_not_do_for_is_written_in_place(installer, in_place_page, capsys, variant):
    page, others = in_place_page
    inode = page.stat().st_ino
    getattr(installer, variant)(str(page), "\nN\n", "ANCHOR")
    assert capsys.readouterr().out == ""
    for name in [page, *others]:
        assert name.read_bytes() == expected_bytes(ORIGINAL, variant)
        assert name.stat().st_ino == inode
        assert stat.S_IMODE(name.stat().st_mode) == 0o640
        assert scratch_files(name.parent) == []


def failing_page_writes(monkeypatch, page, exc):
    """os.pwrite that, at the first write of the page's new bytes, writes half
    of them and then fails with `exc`; every other write as usual."""
    real_pwrite = os.pwrite
    inode = page.stat().st_ino
    seen = []

    def pwrite(fd, data, offset):
        if not seen and os.fstat(fd).st_ino == inode:
            seen.append(len(data))
            real_pwrite(fd, bytes(data)[:len(data) // 2], offset)
            raise exc
        return real_pwrite(fd, data, offset)

    monkeypatch.setattr(os, "pwrite", pwrite)
    return seen


FAILURES = {
    "disk full": OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)),
    "odd failure": LookupError("odd failure"),
}


@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failure_midway_in_place_puts_the_old_bytes_back(installer, in_place_page, capsys, monkeypatch, failure):
    page, others = in_place_page
    seen = failing_page_writes(monkeypatch, page, FAILURES[failure])
    installer.add_code_after_line(str(page), "\n" + "NEW\n" * 20, "ANCHOR")
    monkeypatch.undo()
    assert seen != []
    assert capsys.readouterr().out == f"An error occurred: {FAILURES[failure]}\n"
    for name in [page, *others]:
        assert name.read_bytes() == ORIGINAL
        assert scratch_files(name.parent) == []


def test_an_unencodable_block_in_place_puts_the_old_bytes_back(installer, in_place_page, capsys):
    page, others = in_place_page
    installer.add_code_after_line(str(page), "good\n" * 2000 + "bad \ud800\n", "ANCHOR")
    assert "surrogates not allowed" in capsys.readouterr().out
    for name in [page, *others]:
        assert name.read_bytes() == ORIGINAL
        assert scratch_files(name.parent) == []


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_an_interruption_in_place_puts_the_old_bytes_back_and_goes_through(installer, in_place_page, capsys,
                                                                           monkeypatch, exc_type):
    page, others = in_place_page
    failing_page_writes(monkeypatch, page, exc_type())
    with pytest.raises(exc_type):
        installer.add_code_after_line(str(page), "\nN\n" * 10, "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    for name in [page, *others]:
        assert name.read_bytes() == ORIGINAL
        assert scratch_files(name.parent) == []


def test_where_no_copy_can_be_kept_the_page_is_left_as_it_is(installer, page, capsys, monkeypatch, cache_home):
    # Neither the page's folder nor any cache takes a new file.
    def refused(suffix=None, prefix=None, dir=None, text=False):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.path.join(dir, prefix + suffix))

    monkeypatch.setattr(tempfile, "mkstemp", refused)
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == (
        f"An error occurred: [Errno {errno.EACCES}] no copy of the page could be kept ({os.strerror(errno.EACCES)}), "
        f"so it is left as it is: '{page}'\n")
    assert page.read_bytes() == ORIGINAL
    assert os.listdir(page.parent) == ["page.txt"]
    assert os.listdir(cache_home) == []


@pytest.mark.skipif(os.name != "posix", reason="POSIX file-size limits")
@pytest.mark.parametrize("layout", ["hard-linked", "one name"])
def test_a_page_past_the_file_size_limit_is_left_as_it_is(fresh_python, tmp_path, layout):
    page = tmp_path / "page.txt"
    page.write_bytes(ORIGINAL.replace(b"\r\n", b"\n") * 200)  # the new text longer, not shorter
    if layout == "hard-linked":
        os.link(page, tmp_path / "other.txt")
    done = fresh_python("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(open(sys.argv[1], "rb").read()) + 10, resource.RLIM_INFINITY))
        import Add_strategy_Kestrel as m
        m.add_code_after_line(sys.argv[1], "\\n" + "NEW\\n" * 50, "ANCHOR")
    """, path=[built_module(NAME).parent], args=[page])
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(f"An error occurred: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}: '{page}'\n")
    assert page.read_bytes() == ORIGINAL.replace(b"\r\n", b"\n") * 200
    assert sorted(os.listdir(tmp_path)) == sorted(["page.txt"] + (["other.txt"] if layout == "hard-linked" else []))


@pytest.fixture
def world_readable_dir():
    """A directory that a user other than the tests' own can reach."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-installer-"))
    top.chmod(0o755)
    yield top
    for folder, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(folder, d), 0o755)
    shutil.rmtree(top)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
@pytest.mark.parametrize("cache", ["a cache that takes the copy", "no cache"])
def test_a_real_read_only_folder_with_a_writable_page(fresh_python, world_readable_dir, monkeypatch, cache):
    # The permission bits bind only a user without the right to override them,
    # so under root the child gives up its rights before it imports the module
    # (with what it needs of the standard library already loaded).
    home = world_readable_dir / "app"
    home.mkdir()
    shutil.copy(built_module(NAME), home / built_module(NAME).name)
    page = home / "index.html"
    shutil.copy(FIXTURE, page)
    page.chmod(0o666)
    home.chmod(0o555)
    caches = world_readable_dir / "cache"
    caches.mkdir(mode=0o777 if cache == "no cache" else 0o755)
    if cache == "a cache that takes the copy":
        caches.chmod(0o777)
    else:
        caches.chmod(0o555)
    monkeypatch.setenv("XDG_CACHE_HOME", str(caches))
    monkeypatch.setenv("HOME", str(world_readable_dir / "no-such-home"))
    done = fresh_python("""
        import os, sys, tempfile
        if os.geteuid() == 0:
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            except PermissionError:
                print("cannot drop privileges")
                sys.exit(0)
        try:
            os.close(tempfile.mkstemp(dir=sys.argv[1])[0])
        except PermissionError:
            print("the folder takes no new file")
        import Add_strategy_Kestrel
    """, path=[home], args=[home])
    assert done.returncode == 0, done.stderr
    if done.stdout == "cannot drop privileges\n":
        pytest.skip("no unprivileged user to run as")
    lines = FIXTURE.read_text().splitlines(keepends=True)
    if cache == "no cache":
        assert done.stdout == (
            f"the folder takes no new file\nAn error occurred: [Errno {errno.EACCES}] no copy of the page could be "
            f"kept ({os.strerror(errno.EACCES)}), so it is left as it is: '{page}'\n")
        assert page.read_bytes() == FIXTURE.read_bytes()
    else:
        assert done.stdout == "the folder takes no new file\n"
        assert page.read_bytes() == written("".join(reference(lines, CODE1, ANCHOR, "add_code_after_line")))
    assert sorted(os.listdir(home)) == sorted([built_module(NAME).name, "index.html"])
    assert os.listdir(caches) == []
    assert not (world_readable_dir / "no-such-home").exists()


# ---- Every message names the page --------------------------------------------------------

def failing_like_the_os(code):
    """An os function that fails with `code`, naming the paths it was given, as the OS does."""
    def failing(*args, **kwargs):
        paths = [a for a in args if isinstance(a, (str, bytes, os.PathLike))]
        raise OSError(code, os.strerror(code), *paths[:2])
    return failing


@pytest.mark.parametrize("where, code", [("chmod", errno.EPERM), ("replace", errno.EXDEV), ("fsync", errno.EIO)])
@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_failures_of_the_scratch_file_name_the_page(installer, tmp_path, capsys, monkeypatch, where, code, as_path):
    page = tmp_path / "page.txt"
    page.write_bytes(ORIGINAL)
    given = as_path(str(page))
    monkeypatch.setattr(os, where, failing_like_the_os(code))
    installer.add_code_after_line(given, "\nN\n", "ANCHOR")
    monkeypatch.undo()
    named = OSError(code, os.strerror(code), os.fspath(given)) if where != "fsync" else OSError(code, os.strerror(code))
    assert capsys.readouterr().out == f"An error occurred: {named}\n"
    assert page.read_bytes() == ORIGINAL
    assert os.listdir(tmp_path) == ["page.txt"]


def test_a_failure_through_a_symbolic_link_names_the_link(installer, tmp_path, capsys, monkeypatch):
    target = tmp_path / "real" / "page.txt"
    target.parent.mkdir()
    target.write_bytes(ORIGINAL)
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    monkeypatch.setattr(os, "replace", failing_like_the_os(errno.EXDEV))
    installer.add_code_after_line(str(link), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: {OSError(errno.EXDEV, os.strerror(errno.EXDEV), str(link))}\n"
    assert target.read_bytes() == ORIGINAL
    assert os.listdir(target.parent) == ["page.txt"]


# ---- A run killed mid-write ----------------------------------------------------------------

# Dies during the first write of the page's new bytes, or of the scratch
# file that would replace it, with all but their last bytes written.
DIE_MIDWAY = """
    import os, signal, sys

    page = os.stat(os.path.join(os.environ["PYTHONPATH"].split(os.pathsep)[0], "index.html"))
    real_pwrite = os.pwrite
    def dying(fd, data, offset):
        status = os.fstat(fd)
        if status.st_ino == page.st_ino or bytes(data).startswith(b"<!DOCTYPE"):
            real_pwrite(fd, bytes(data)[:len(data) - 10], offset)  # past the new option
            os.kill(os.getpid(), signal.SIGKILL)
        return real_pwrite(fd, data, offset)
    os.pwrite = dying
    import Add_strategy_Kestrel
"""


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="SIGKILL")
@pytest.mark.parametrize("names", ["one name", "hard-linked"])
def test_a_run_killed_mid_write_leaves_the_next_run_a_whole_page(fresh_python, tmp_path, names):
    home = tmp_path / "app"
    home.mkdir()
    shutil.copy(built_module(NAME), home / built_module(NAME).name)
    page = home / "index.html"
    shutil.copy(FIXTURE, page)
    others = []
    if names == "hard-linked":
        others.append(tmp_path / "backup-of-the-host" / "index.html")
        others[0].parent.mkdir()
        os.link(page, others[0])
    original = FIXTURE.read_bytes()
    lines = FIXTURE.read_text().splitlines(keepends=True)
    installed = written("".join(reference(lines, CODE1, ANCHOR, "add_code_after_line")))

    killed = fresh_python(DIE_MIDWAY, path=[home])
    assert killed.returncode == -signal.SIGKILL
    left = scratch_files(home)
    assert len(left) == 1 and SCRATCH.fullmatch(left[0])
    assert SCRATCH.fullmatch(left[0])["page"] == "index.html"
    if names == "one name":
        # The new text never reached the page.
        assert SCRATCH.fullmatch(left[0])["kind"] == "tmp"
        assert page.read_bytes() == original
    else:
        # The page is torn; a whole copy of its old and new bytes waits beside it.
        assert SCRATCH.fullmatch(left[0])["kind"] == "bak" and SCRATCH.fullmatch(left[0])["pid"] is None
        assert (home / left[0]).read_bytes() == whole_copy(original, installed)
        now = page.read_bytes()
        assert now not in (original, installed)
        assert any(now == installed[:k] + original[k:] for k in range(len(installed)))

    again = fresh_python("import Add_strategy_Kestrel", path=[home])
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
    for name in [page, *others]:
        assert name.read_bytes() == installed
    assert sorted(os.listdir(home)) == sorted([built_module(NAME).name, "index.html"])


# ---- Which scratch files a run removes ----------------------------------------------------------

@pytest.fixture
def dead_pid():
    """The id of a process that has just ended (taken again only after the ids wrap round)."""
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    with pytest.raises(ProcessLookupError):
        os.kill(child.pid, 0)
    return child.pid


@pytest.fixture
def live_pid():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    yield child.pid
    child.kill()
    child.wait()


# name pattern (page.txt's scratch files unless another page is named), removed?
SCRATCH_NAMES = [
    (".page.txt.kestrel-{dead}-abc123_z.tmp", True),
    (".page.txt.kestrel-{dead}-q.tmp", True),
    (".page.txt.kestrel-{own}-abc.tmp", True),
    (".page.txt.kestrel-{live}-abc.tmp", False),
    (".page.txt.kestrel-{live}-abc.bak", False),
    (".page.txt.kestrel-{dead}-abc.bak", True),
    (".page.txt.kestrel-copy-abc.bak", True),
    (".page.txt.kestrel-copy-abc.set-aside", False),
    (".page.txt.kestrel-copy-.bak", False),
    (".page.txt.kestrel-copy-abc.tmp", False),
    (".other.txt.kestrel-{dead}-abc.tmp", False),
    (".page.txt.other.kestrel-{dead}-abc.tmp", False),
    ("page.txt.kestrel-{dead}-abc.tmp", False),
    (".page.txt.kestrel-{dead}-abc.tmp~", False),
    (".page.txt.kestrel-{dead}-abc.old", False),
    (".page.txt.kestrel-{dead}-ABC.tmp", False),
    (".page.txt.kestrel-{dead}-a.c.tmp", False),
    (".page.txt.kestrel-{dead}-.tmp", False),
    (".page.txt.kestrel-{dead}abc.tmp", False),
    (".page.txt.kestrel--abc.tmp", False),
    (".page.txt.kestrel-0-abc.tmp", False),
    (".page.txt.kestrel-0{dead}-abc.tmp", False),
    (".page.txt.kestrel--1-abc.tmp", False),
    (".page.txt.kestrel-x{dead}-abc.tmp", False),
    (".page.txt.kestrel-99999999999999999999-abc.tmp", False),
    (".page.txt.kestrel-{dead}-abc.tmp.tmp", False),
    (".page.txt.KESTREL-{dead}-abc.tmp", False),
]


@pytest.mark.parametrize("anchor", ["ANCHOR", "nowhere"], ids=["edited", "anchor not found"])
def test_only_its_own_scratch_files_whose_writer_is_gone_are_removed(installer, tmp_path, capsys, dead_pid, live_pid,
                                                                      anchor):
    folder = tmp_path / "site"
    folder.mkdir()
    page = folder / "page.txt"
    page.write_bytes(ORIGINAL)
    names = {pattern.format(dead=dead_pid, live=live_pid, own=os.getpid()): removed
             for pattern, removed in SCRATCH_NAMES}
    for name in names:
        (folder / name).write_bytes(b"left behind")
    # Only plain files are its own: folders and links whose names fit stay.
    others = [f".page.txt.kestrel-{dead_pid}-dir.tmp", f".page.txt.kestrel-{dead_pid}-dir.bak"]
    for name in others:
        (folder / name).mkdir()
    (tmp_path / "elsewhere.txt").write_bytes(b"not the page's")
    for kind in ("tmp", "bak"):
        (folder / f".page.txt.kestrel-{dead_pid}-lnk.{kind}").symlink_to(tmp_path / "elsewhere.txt")
        others.append(f".page.txt.kestrel-{dead_pid}-lnk.{kind}")
    installer.add_code_after_line(str(page), "\nN\n", anchor)
    out = capsys.readouterr().out
    kept = sorted(n for n, removed in names.items() if not removed)
    assert sorted(set(os.listdir(folder)) - {"page.txt", *others}) == kept
    assert all(os.path.lexists(folder / name) for name in others)
    for name in kept:
        assert (folder / name).read_bytes() == b"left behind"
    assert (tmp_path / "elsewhere.txt").read_bytes() == b"not the page's"
    if anchor == "ANCHOR":
        assert out == ""
        assert page.read_bytes() == expected_bytes(ORIGINAL, "add_code_after_line")
    else:
        assert out == "Target line 'nowhere' not found in file. Code not added.\n"
        assert page.read_bytes() == ORIGINAL


@contextlib.contextmanager
def locked_by_another_process(path):
    """While it lasts, another process holds an exclusive flock on `path`."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, sys, time
        f = open(sys.argv[1], "rb")
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        time.sleep(600)
    """), str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


EDITED = b"<!-- changed by the host -->\n"


# What the page holds when the next run finds a whole copy of a writer that
# is gone (from the copy's old and new bytes), and whether the copy is set
# aside, the page being neither old, new nor torn between them.
PAGES = {
    "old": (lambda old, new: old, False),
    "new": (lambda old, new: new, False),
    "torn early": (lambda old, new: new[:9] + old[9:], False),
    "torn late": (lambda old, new: new[:len(old) - 3] + old[len(old) - 3:], False),
    "torn past the old length": (lambda old, new: new[:len(old) + 2], False),
    "new before its cut": (lambda old, new: new + old[len(new):], False),
    "changed since": (lambda old, new: EDITED + old, True),
    "changed, then torn": (lambda old, new: new[:9] + old[9:] + EDITED, True),
    "torn, then cut short": (lambda old, new: (new[:20] + old[20:])[:40], False),
    "emptied": (lambda old, new: b"", False),
    "the new page cut short": (lambda old, new: new[:30], False),
    "changed and cut short": (lambda old, new: (EDITED + old)[:40], True),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("state", list(PAGES))
def test_a_copy_left_by_a_writer_that_is_gone_is_written_back_only_over_a_torn_page(installer, page, capsys, variant,
                                                                                    state):
    old = ORIGINAL + b"the rest\n" * 3
    new = expected_bytes(old, variant, code="\n" + "NEW\n" * 5)
    make_page, set_aside = PAGES[state]
    page.write_bytes(make_page(old, new))
    copy = page.parent / ".page.txt.kestrel-copy-k2x9_q0a.bak"
    copy.write_bytes(whole_copy(old, new))
    getattr(installer, variant)(str(page), "\nN\n", "ANCHOR")
    out = capsys.readouterr().out
    before = make_page(old, new)
    if set_aside:
        aside = page.parent / ".page.txt.kestrel-copy-k2x9_q0a.set-aside"
        assert out.startswith(f"An earlier run's copy of the page '{page}' was not written back, as the page has "
                              f"changed since; it is kept as '{aside}'.\n")
        assert aside.read_bytes() == whole_copy(old, new)
        assert sorted(os.listdir(page.parent)) == sorted(["page.txt", aside.name])
        # The page as the host left it, edited where it holds the anchor.
        if b"ANCHOR" in before:
            assert page.read_bytes() == expected_bytes(before, variant)
        else:
            assert page.read_bytes() == before
        return
    assert out == ""
    assert os.listdir(page.parent) == ["page.txt"]
    # A torn page is first made old again, then edited as usual.
    base = new if before == new else old
    assert page.read_bytes() == expected_bytes(base, variant)


@pytest.mark.parametrize("state, kept", [("old", False), ("new", False), ("cut short", True), ("changed", True)])
def test_a_copy_of_an_earlier_release_is_never_written_back(installer, page, capsys, dead_pid, state, kept):
    # It holds no new bytes, so it cannot tell a torn page from a changed one.
    old = ORIGINAL
    new = expected_bytes(old, "add_code_after_line")
    page.write_bytes({"old": old, "new": new, "cut short": new[:9], "changed": EDITED + old}[state])
    copy = page.parent / f".page.txt.kestrel-{dead_pid}-k2x9_q0a.bak"
    copy.write_bytes(first_kind_copy(old, new))
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    out = capsys.readouterr().out
    aside = page.parent / f".page.txt.kestrel-{dead_pid}-k2x9_q0a.set-aside"
    assert out.startswith("An earlier run's copy") == kept
    assert sorted(os.listdir(page.parent)) == sorted(["page.txt"] + ([aside.name] if kept else []))


def test_a_copy_locked_by_a_live_writer_is_left_alone(installer, page, capsys, fresh_python, tmp_path):
    copy = page.parent / ".page.txt.kestrel-copy-k2x9_q0a.bak"
    copy.write_bytes(whole_copy(ORIGINAL, ORIGINAL + b"x"))
    page.write_bytes(b"x" + ORIGINAL[1:] + b"x")  # torn, were the copy's writer gone
    with locked_by_another_process(copy):
        installer.add_code_after_line(str(page), "\nN\n", "nowhere")
    assert capsys.readouterr().out == "Target line 'nowhere' not found in file. Code not added.\n"
    assert copy.read_bytes() == whole_copy(ORIGINAL, ORIGINAL + b"x")
    assert page.read_bytes() == b"x" + ORIGINAL[1:] + b"x"


def test_old_bytes_of_a_live_writer_are_left_alone(installer, page, capsys, live_pid):
    copy = page.parent / f".page.txt.kestrel-{live_pid}-k2x9_q0a.bak"
    copy.write_bytes(b"a\nANCHOR\n")
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == expected_bytes(ORIGINAL, "add_code_after_line")
    assert copy.read_bytes() == b"a\nANCHOR\n"


def test_old_bytes_of_a_page_that_is_gone_stay_and_the_failure_names_the_page(installer, tmp_path, capsys, dead_pid):
    missing = tmp_path / "page.txt"
    copy = tmp_path / f".page.txt.kestrel-{dead_pid}-k2x9_q0a.bak"
    copy.write_bytes(ORIGINAL)
    installer.add_code_after_line(str(missing), "\nN\n", "ANCHOR")
    assert capsys.readouterr().out == f"An error occurred: {FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(missing))}\n"
    assert not missing.exists()
    assert copy.read_bytes() == ORIGINAL


@pytest.mark.parametrize("names", ["one name", "hard-linked"])
def test_a_call_made_during_a_write_leaves_that_write_its_scratch_file(installer, page, capsys, monkeypatch, names):
    # The inner call runs in the same process as the outer write, whose
    # scratch file or copy it must not take for one of a writer that is gone.
    if names == "hard-linked":
        os.link(page, page.parent / "other.txt")
    real_fsync = os.fsync
    calls = []

    def fsync_calling_again(fd):
        real_fsync(fd)
        if not calls:
            calls.append(scratch_files(page.parent))
            installer.add_code_after_line(str(page), "X", "nowhere")

    monkeypatch.setattr(os, "fsync", fsync_calling_again)
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert len(calls) == 1 and len(calls[0]) == 1, calls
    assert capsys.readouterr().out == "Target line 'nowhere' not found in file. Code not added.\n"
    assert page.read_bytes() == expected_bytes(ORIGINAL, "add_code_after_line")
    assert sorted(os.listdir(page.parent)) == sorted(["page.txt"] + (["other.txt"] if names == "hard-linked" else []))


def test_a_scratch_file_refused_by_mkstemp_means_writing_in_place(installer, page, capsys, monkeypatch, cache_home):
    real_mkstemp = tempfile.mkstemp

    def refused(suffix=None, prefix=None, dir=None, text=False):
        if os.fsdecode(dir) == str(page.parent):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.path.join(dir, prefix + suffix))
        return real_mkstemp(suffix=suffix, prefix=prefix, dir=dir, text=text)

    inode = page.stat().st_ino
    monkeypatch.setattr(tempfile, "mkstemp", refused)
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == expected_bytes(ORIGINAL, "add_code_after_line")
    assert page.stat().st_ino == inode
    assert os.listdir(page.parent) == ["page.txt"]
    assert os.listdir(cache_home) == []  # the copy in the cache, and the folders made for it, gone


# ---- Runs at once in one process ------------------------------------------------------------------

def test_threads_take_turns_at_a_page_written_in_place(installer, in_place_page, capsys):
    # Each call reads, edits and writes the page; taking turns, none loses
    # another's block or reads a page half written. A thread waits for its
    # turn without the interpreter lock, or the one whose turn it is could
    # never finish.
    page, others = in_place_page
    original = ORIGINAL + b"a line the edit leaves alone\n" * 50_000  # long enough for the threads to meet
    page.write_bytes(original)  # in place: the names stay one file
    calls = 8
    start = threading.Barrier(calls)

    def insert():
        start.wait()
        installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")

    threads = [threading.Thread(target=insert) for _ in range(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert capsys.readouterr().out == ""
    expected = original
    for _ in range(calls):
        expected = expected_bytes(expected, "add_code_after_line")
    for name in [page, *others]:
        assert name.read_bytes() == expected
        assert scratch_files(name.parent) == []


# ---- Where copies are found, and what is waited for ------------------------------------------

def key_folder(base, page):
    return base / "kestrel" / "page-copies" / f"{checksum(os.fsencode(os.path.realpath(page))):016x}"


@pytest.mark.skipif(os.name != "posix", reason="the user database")
@pytest.mark.parametrize("where", ["the user database's home", "$XDG_CACHE_HOME", "~/.cache"])
def test_a_copy_in_any_cache_is_found_whatever_the_environment_now(installer, page, capsys, monkeypatch, tmp_path,
                                                                  where):
    import pwd

    homes = {name: tmp_path / name for name in ("db-home", "xdg", "env-home")}
    for home in homes.values():
        home.mkdir()
    real = pwd.getpwuid
    monkeypatch.setattr(pwd, "getpwuid", lambda uid: pwd.struct_passwd(
        (*real(uid)[:5], str(homes["db-home"]), *real(uid)[6:])))
    monkeypatch.setenv("XDG_CACHE_HOME", str(homes["xdg"]))
    monkeypatch.setenv("HOME", str(homes["env-home"]))
    base = {"the user database's home": homes["db-home"] / ".cache", "$XDG_CACHE_HOME": homes["xdg"],
            "~/.cache": homes["env-home"] / ".cache"}[where]
    folder = key_folder(base, page)
    folder.mkdir(parents=True)
    new = expected_bytes(ORIGINAL, "add_code_after_line")
    (folder / ".page.txt.kestrel-copy-k2x9_q0a.bak").write_bytes(whole_copy(ORIGINAL, new))
    page.write_bytes(new[:12] + ORIGINAL[12:])
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == new
    assert not (base / "kestrel").exists()  # the copy gone, and the folders made for it
    assert base.is_dir()


def test_no_folder_is_made_under_a_home_that_does_not_exist(installer, page, capsys, monkeypatch, tmp_path):
    # A page in place whose folder takes no copy: every cache lies under a
    # home that is not there.
    refuse_new_files_in(monkeypatch, page.parent)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "gone" / "cache"))
    monkeypatch.setenv("HOME", str(tmp_path / "gone-too"))
    installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert "no copy of the page could be kept" in capsys.readouterr().out
    assert page.read_bytes() == ORIGINAL
    assert not (tmp_path / "gone").exists() and not (tmp_path / "gone-too").exists()


def test_a_link_that_cannot_be_followed_is_a_failure_never_replaced(installer, tmp_path, capsys, monkeypatch):
    target = tmp_path / "real" / "page.txt"
    target.parent.mkdir()
    target.write_bytes(ORIGINAL)
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    real_lstat = os.lstat

    def lstat(path, *args, **kwargs):
        if os.fsdecode(path) == str(link):
            raise OSError(errno.EIO, os.strerror(errno.EIO), path)
        return real_lstat(path, *args, **kwargs)

    monkeypatch.setattr(os, "lstat", lstat)
    installer.add_code_after_line(str(link), "\nN\n", "ANCHOR")
    monkeypatch.undo()
    assert capsys.readouterr().out == f"An error occurred: {OSError(errno.EIO, os.strerror(errno.EIO), str(link))}\n"
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() == ORIGINAL
    assert sorted(os.listdir(tmp_path)) == ["link.txt", "real"]


@pytest.mark.skipif(os.name != "posix", reason="flock")
def test_a_page_another_process_holds_is_waited_for_a_few_seconds_then_left(installer, page, capsys):
    with locked_by_another_process(page):
        began = time.monotonic()
        installer.add_code_after_line(str(page), "\nN\n", "ANCHOR")
        waited = time.monotonic() - began
    assert capsys.readouterr().out == (
        f"An error occurred: [Errno {errno.ETIMEDOUT}] another process has been using the page for too long, so it is "
        f"left as it is: '{page}'\n")
    assert page.read_bytes() == ORIGINAL
    assert 4 < waited < 60
