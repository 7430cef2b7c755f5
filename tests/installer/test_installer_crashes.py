"""The page write killed or failed at any moment, in every layout of a page.

As crash-safe storage is tested: a real child process imports the installer
and is killed (SIGKILL) or given a failure at each step of the write in turn
(each open, write, sync, rename and unlink the installer does, through the
interpreter's own functions; test_installer_syscalls.py does the same at each
system call), or killed at random moments. Right after each, the page is old
or new, or, where it is written in place, torn (new bytes over the start of
the old ones); a failure leaves it old with one line. After the next import
the page is new, nothing is said and nothing is left behind, except in the
layouts whose obstacle stays (no place for a copy, a file-size limit, a link
that cannot be resolved): there every import leaves the page as it is, with
one line. Runs at once on a page written in place take turns: none may
report a missing anchor.

KESTREL_PAGE_KILLS sets the number of random kills per layout (default 60);
bench/bench_page_kills.py runs 500 per layout and prints the counts. A full
disk is a small tmpfs, filled up; where none can be mounted (or with
KESTREL_TEST_NO_MOUNT=1) the child's writes to files on it fail with ENOSPC
past the room those files have.
"""
import concurrent.futures
import contextlib
import dataclasses
import fcntl
import functools
import os
import pathlib
import pwd
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib

import pytest

from conftest import built_module, python_environment
from page_copies import COPY, SET_ASIDE_LINE, copies_folder, copy_bytes, copy_name, same_length, torn, torn_at
from test_installer_insertion import reference, written

NAME = "Add_strategy_Kestrel"
FIXTURE = pathlib.Path(__file__).parent.parent / "fixtures" / "installer" / "index.html"
ANCHOR = '<option value="Marigold">Marigold</option> '
CODE1 = "\n" + " " * 44 + '<option value="Kestrel">Kestrel</option>' + "\n"
NOBODY = 65534
ERROR_LINE = "An error occurred: "
# How long an import waits for another process's turn at the page, and the
# most a run may take there, with the interpreter's start on a busy machine.
TURN_WAIT = 5.0
TURN_BOUND = TURN_WAIT + 5.0
# The page size of the random kills: a write of a few megabytes takes long
# enough for kills to land in every part of it.
LARGE = 2_500_000
# A change the host made to its page: a line on top; the anchor stays.
EDITED = "<!-- edited by the host -->\n"

pytestmark = [
    pytest.mark.skipif(os.name != "posix" or not hasattr(signal, "SIGKILL"), reason="POSIX processes and SIGKILL"),
]


# ---- The layouts ------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Layout:
    """How a page lies, and what the child's import meets there."""
    names: str = "one"  # "one", "symlink" (the page's name is a link) or "hard link" (a second name)
    folder_writable: bool = True  # the page's folder takes new files
    nobody: bool = False  # the child drops root's rights, bound by permission bits
    cache: bool = True  # a cache folder (and home) that takes a copy
    full: bool = False  # page, cache and home on a small file system that is filled up
    file_size_limit: bool = False  # RLIMIT_FSIZE below the page's size
    lstat_fails: bool = False  # os.lstat of the link fails (EIO) inside realpath
    locked: bool = False  # another process holds a flock on the page
    earlier: str = ""  # what an earlier run left: "stale copy" (the page changed since) or "torn"

    @property
    def in_place(self):
        """Written over in place, torn for a while, rather than replaced by rename."""
        return self.names == "hard link" or not self.folder_writable

    @property
    def refuses(self):
        """Every import leaves the page as it is, with one line, while the
        obstacle stays. (A page replaced by rename on a full disk may yet be
        written in place, with its copy in a cache elsewhere.)"""
        return (self.file_size_limit or self.lstat_fails or self.locked
                or (self.in_place and (self.full or not self.cache)))

    @property
    def freed(self):
        """The obstacle is taken away before the next import (room made, the lock let go)."""
        return self.full or self.locked


LAYOUTS = {
    "rename": Layout(),
    "symlink": Layout(names="symlink"),
    "hard link": Layout(names="hard link"),
    "read-only folder": Layout(folder_writable=False, nobody=True),
    "read-only folder, no cache": Layout(folder_writable=False, nobody=True, cache=False),
    "full file system": Layout(full=True),
    # As nobody, whose home in the password database does not exist: no
    # cache off the full disk takes the copy.
    "hard link, full disk": Layout(names="hard link", full=True, nobody=True),
    "hard link, file-size limit": Layout(names="hard link", file_size_limit=True),
    "changed since a stale copy": Layout(names="hard link", earlier="stale copy"),
    "torn, copy in another cache": Layout(folder_writable=False, nobody=True, earlier="torn"),
    "symlink, lstat fails": Layout(names="symlink", lstat_fails=True),
    "locked by another process": Layout(names="hard link", locked=True),
}


def page_text(size):
    """The host's page, padded with comment lines after the options to about `size` bytes."""
    text = FIXTURE.read_text()
    if size <= len(text):
        return text
    head, tail = text.split("</body>")
    pad = "<!-- " + "x" * 70 + " -->\n"
    return head + pad * ((size - len(text)) // len(pad) + 1) + "</body>" + tail


def installed(text):
    return written("".join(reference(text.splitlines(keepends=True), CODE1, ANCHOR, "add_code_after_line")))


# ---- The child --------------------------------------------------------------------------

# Drops root's rights where the layout needs a user bound by permission bits,
# sets a file-size limit or a failing lstat where the layout has one, traces
# the installer's steps where asked, then imports it with its page in
# KESTREL_TEST_BASE. With KESTREL_TEST_STEP=k, the k-th step is met as
# KESTREL_TEST_HOW says: "kill before" it, "kill midway" (half of a write
# written: of a descriptor's write, up to a page's end), "kill after" it, or
# "fail" (half of a write written, then ENOSPC; any other step fails with
# EIO before it is done). The steps seen
# are printed at the end. With KESTREL_TEST_MARK, the module's execution is
# framed by a stat of <mark>-begin and one of <mark>-end (neither exists),
# which a system-call trace finds; the module's file is loaded before, as are
# (always, first) the modules the installer uses, so that the frame holds the
# install step's own calls only.
CHILD = r"""
# What the installer uses, loaded while the interpreter's own files can be read.
import builtins, errno, fcntl, importlib.util, io, os, pwd, random, resource, secrets, select, shutil, signal, stat
import sys, tempfile, threading, time

if os.environ.get("KESTREL_TEST_AS_NOBODY"):
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
if os.environ.get("KESTREL_TEST_FSIZE"):
    limit = int(os.environ["KESTREL_TEST_FSIZE"])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
if os.environ.get("KESTREL_TEST_LSTAT_FAILS"):
    real_lstat, failing = os.lstat, os.environ["KESTREL_TEST_LSTAT_FAILS"]

    def lstat(path, *args, **kwargs):
        if os.fsdecode(os.fspath(path)) == failing:
            raise OSError(errno.EIO, os.strerror(errno.EIO), path)
        return real_lstat(path, *args, **kwargs)
    os.lstat = lstat
if os.environ.get("KESTREL_TEST_FULL"):
    # A full disk where none can be mounted: a write to a file in that folder
    # past the room its file has (whole pages of 4096) writes what fits, then
    # fails with ENOSPC, as a full file system's does.
    # Its own calls try twice: a failure struck at one of them is the
    # made-up disk's, no failure of the installer's.
    disk = os.environ["KESTREL_TEST_FULL"] + os.sep

    def twice(call, *args):
        try:
            return call(*args)
        except OSError:
            return call(*args)

    def room(fd, offset):
        try:
            if not twice(os.readlink, f"/proc/self/fd/{fd}").startswith(disk):
                return None
        except OSError:
            return None
        status = twice(os.fstat, fd)
        return max(status.st_blocks * 512, -(-status.st_size // 4096) * 4096) - offset

    def filling(real, positioned):
        def write(fd, data, *args):
            left = room(fd, args[0] if positioned else twice(os.lseek, fd, 0, os.SEEK_CUR))
            if left is not None and len(data) > left:
                if left <= 0:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                data = bytes(data)[:left]
            return real(fd, data, *args)
        return write
    os.write, os.pwrite = filling(os.write, False), filling(os.pwrite, True)
sys._MEIPASS = os.environ["KESTREL_TEST_BASE"]
step_at = int(os.environ.get("KESTREL_TEST_STEP", "0"))
how = os.environ.get("KESTREL_TEST_HOW", "")
steps = []
die = lambda: os.kill(os.getpid(), signal.SIGKILL)


def step(name, action, torn=None):
    steps.append(name)
    if len(steps) != step_at:
        return action()
    if how == "kill before":
        die()
    if how in ("kill midway", "fail") and torn is not None:
        try:
            torn()
        finally:
            if how == "kill midway":
                die()
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    if how == "fail":
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    try:
        return action()
    finally:  # also after a step that fails of itself
        if how == "kill after":
            die()


class Traced:
    def __init__(self, real):
        self._real = real

    def write(self, data):
        half = data[:len(data) // 2]
        return step("write", lambda: self._real.write(data), lambda: (self._real.write(half), self._real.flush()))

    def writelines(self, lines):
        lines = list(lines)
        half = lines[:len(lines) // 2]
        return step("write", lambda: self._real.writelines(lines),
                    lambda: (self._real.writelines(half), self._real.flush()))

    def truncate(self, *args):
        return step("truncate", lambda: self._real.truncate(*args))

    def flush(self):
        return step("flush", self._real.flush)

    def close(self):
        return step("close", self._real.close)

    def __getattr__(self, name):
        return getattr(self._real, name)


def traced(name, real):
    return lambda *args, **kwargs: step(name, lambda: real(*args, **kwargs))


def traced_write(real, positioned):
    # A write cut short writes whole pages of the file's memory: it stops at
    # a multiple of 4096 from the file's start (the one nearest its middle),
    # and one within a single page cannot be cut.
    def write(fd, data, *args):
        data = bytes(data)
        at = args[0] if positioned else os.lseek(fd, 0, os.SEEK_CUR)
        cut = (at + len(data) // 2 + 2048) // 4096 * 4096 - at
        cut = cut if 0 < cut < len(data) else None
        if cut is None:
            return step("write_in_a_page", lambda: real(fd, data, *args))
        return step("write", lambda: real(fd, data, *args), lambda: real(fd, data[:cut], *args))
    return write


if step_at or how == "count":
    real_open = builtins.open
    builtins.open = lambda *args, **kwargs: Traced(step("open", lambda: real_open(*args, **kwargs)))
    for name, label in [("open", "open"), ("fsync", "sync"), ("fdatasync", "sync"), ("replace", "rename"),
                        ("rename", "rename"), ("unlink", "unlink"), ("mkdir", "mkdir"), ("rmdir", "rmdir"),
                        ("ftruncate", "truncate"), ("truncate", "truncate"), ("posix_fallocate", "reserve")]:
        if hasattr(os, name):
            setattr(os, name, traced(label, getattr(os, name)))
    os.write, os.pwrite = traced_write(os.write, False), traced_write(os.pwrite, True)
if os.environ.get("KESTREL_TEST_READY"):
    print("ready", flush=True)
if os.environ.get("KESTREL_TEST_GO"):
    while not os.path.exists(os.environ["KESTREL_TEST_GO"]):
        time.sleep(0.001)
mark = os.environ.get("KESTREL_TEST_MARK")
if mark:
    # Loaded as the import system does, in its two halves: the frame holds
    # only the module's own execution, its install step.
    spec = importlib.util.find_spec("Add_strategy_Kestrel")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    os.path.exists(mark + "-begin")
    spec.loader.exec_module(module)
    os.path.exists(mark + "-end")
else:
    import Add_strategy_Kestrel
if how == "count":
    print("steps", " ".join(s.replace(" ", "_") for s in steps))
"""


@dataclasses.dataclass
class Run:
    """What a child did: its exit status, output and errors, its time, and
    the trace of its system calls where it ran under one."""
    code: int
    out: str
    err: str
    seconds: float
    trace: str = ""

    @property
    def lines(self):
        return self.out.splitlines()


@dataclasses.dataclass
class Site:
    """A page laid out one way, with what a child needs to import the installer for it."""
    name: str
    layout: Layout
    top: pathlib.Path
    base: pathlib.Path  # the folder the installer looks in
    page: pathlib.Path  # the file behind the name
    others: list
    cache: pathlib.Path  # $XDG_CACHE_HOME
    home: pathlib.Path  # $HOME
    text: str  # the page as the host wrote it
    filler: pathlib.Path = None  # on a small file system of its own, or:
    emulated: pathlib.Path = None  # the folder of a full disk made up in the child
    holder: subprocess.Popen = None
    filled: bool = False

    @property
    def link(self):
        return self.base / "index.html"

    # Worked out once: the padded page's checksums take a while in Python.
    @functools.cached_property
    def original(self):
        return written(self.text)

    @functools.cached_property
    def old(self):
        """The page before the import, as the host left it."""
        return written(EDITED + self.text) if self.layout.earlier == "stale copy" else self.original

    @functools.cached_property
    def new(self):
        return installed(self.old.decode())

    @functools.cached_property
    def start(self):
        """What the page holds before the import: the old page, or torn where an earlier run died."""
        if self.layout.earlier != "torn":
            return self.old
        at = same_length(self.old, self.new)
        return torn_at(self.old, self.new, at + (len(self.old) - at) // 2)

    @functools.cached_property
    def stale(self):
        """The stale copy an earlier run left beside the page: of the host's page before it changed."""
        return copy_bytes(self.original, installed(self.text))

    @functools.cached_property
    def earlier_copy(self):
        """The whole copy of the run that left the page torn."""
        return copy_bytes(self.old, self.new)

    @property
    def user_cache(self):
        """The cache under the home the password database gives the child's user."""
        return pathlib.Path(pwd.getpwuid(NOBODY if self.layout.nobody else os.geteuid()).pw_dir) / ".cache"

    def environment(self, **extra):
        env = python_environment(path=[self.top / "module"])
        env.update(KESTREL_TEST_BASE=str(self.base), XDG_CACHE_HOME=str(self.cache), HOME=str(self.home),
                   PYTHONHASHSEED="0")
        if self.layout.nobody:
            env["KESTREL_TEST_AS_NOBODY"] = "1"
        if self.layout.file_size_limit:
            env["KESTREL_TEST_FSIZE"] = str(len(self.old) - 1)
        if self.layout.lstat_fails:
            env["KESTREL_TEST_LSTAT_FAILS"] = str(self.link)
        if self.emulated is not None and self.filled:
            env["KESTREL_TEST_FULL"] = str(self.emulated)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start_child(self, prefix=(), **extra):
        return subprocess.Popen([*prefix, sys.executable, "-c", CHILD], env=self.environment(**extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.top,
                                start_new_session=True)

    @property
    def timeout(self):
        # A run that waits for the page's turn longer than it should is cut
        # off soon after: that it waited is its fault.
        return 3 * TURN_BOUND if self.layout.locked else 120

    def run(self, prefix=(), trace=None, **extra):
        began = time.perf_counter()
        child = self.start_child(prefix, **extra)
        try:
            out, err = child.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            err += f"\n[hung: ended after {self.timeout} s]"
        result = Run(child.returncode, out, err, time.perf_counter() - began)
        if trace is not None:
            result.trace = trace.read_text(errors="replace")
        return result

    def folders(self):
        return sorted({self.base, self.page.parent, *(o.parent for o in self.others)})

    def caches(self):
        """Every cache folder an import may keep copies in, with the tests' own ones first."""
        return [self.cache, self.home / ".cache", self.user_cache]

    def left(self):
        """What an import left: scratch files and copies beside the page and its
        names, anything in the tests' cache and home folders, and the page's
        folder of copies in the user's own cache. (A copy set aside is no
        scratch file: set_aside() lists those.)"""
        found = [str(f / n) for f in self.folders() for n in os.listdir(f)
                 if ".kestrel-" in n and not n.endswith(".set-aside")]
        for folder in (self.cache, self.home):
            for parent, dirs, names in os.walk(folder):
                found += [os.path.join(parent, n) for n in dirs + names if not n.endswith(".set-aside")]
        # The home's cache folder itself is no folder of copies: a run may make it, and leave it.
        if (self.home / ".cache").is_dir() and not os.listdir(self.home / ".cache"):
            found.remove(str(self.home / ".cache"))
        found = [f for f in found if not any(s.startswith(f + os.sep) for s in self.set_aside())]
        if os.path.lexists(copies_folder(self.user_cache, self.page)):
            found.append(copies_folder(self.user_cache, self.page))
        return sorted(found)

    def set_aside(self):
        """The copies set aside (beside the page or in a cache's folder of its copies)."""
        found = []
        for folder in [*self.folders(), *(copies_folder(c, self.page) for c in self.caches())]:
            if os.path.isdir(folder):
                found += [os.path.join(folder, n) for n in os.listdir(folder)
                          if (m := COPY.fullmatch(n)) and m["kind"] == "set-aside"]
        return sorted(found)

    def block(self):
        """The layout's obstacle put up: the file system filled, the page's turn taken."""
        if self.filler is not None:
            with open(self.filler, "wb", buffering=0) as f, contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * 4096)
        self.filled = self.layout.full
        if self.layout.locked and self.holder is None:
            self.holder = subprocess.Popen(
                [sys.executable, "-c", "import fcntl, sys\n"
                 "f = open(sys.argv[1], 'rb')\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                 "sys.stdin.read()", self.page], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert self.holder.stdout.readline() == "held\n"

    def free(self):
        """The obstacle taken away where the layout says it goes before the next import."""
        if self.filler is not None:
            self.filler.unlink(missing_ok=True)
        self.filled = False
        if self.holder is not None:
            self.holder.stdin.close()
            self.holder.wait()
            self.holder.stdout.close()
            self.holder = None

    def reset(self):
        """The page as it was before the first import, with whatever an earlier run left."""
        self.free()
        for folder in self.folders():
            for name in os.listdir(folder):
                if ".kestrel-" in name:
                    os.unlink(folder / name)
        for folder in (self.cache, self.home):  # as if no run had made its folders
            for name in os.listdir(folder):
                shutil.rmtree(folder / name)
        shutil.rmtree(copies_folder(self.user_cache, self.page), ignore_errors=True)
        with open(self.page, "r+b") as f:  # in place: the page keeps its names
            f.write(self.start)
            f.truncate()
        # A name that a run made a file of its own is the page's again.
        if self.layout.names == "symlink" and not (self.link.is_symlink() and self.link.resolve() == self.page):
            self.link.unlink()
            self.link.symlink_to(self.page)
        for other in self.others:
            if not os.path.samefile(other, self.page):
                other.unlink()
                os.link(self.page, other)
        if self.layout.earlier == "stale copy":
            (self.base / copy_name("index.html", "stale1")).write_bytes(self.stale)
        if self.layout.earlier == "torn":
            # Made where the copy went when the home's cache was the one
            # named: the next import has another $XDG_CACHE_HOME.
            folder = self.home
            for part in (".cache", "kestrel", "page-copies", os.path.basename(copies_folder("", self.page))):
                folder = folder / part
                folder.mkdir(mode=0o700)
                os.chown(folder, NOBODY, NOBODY)
            copy = folder / copy_name("index.html", "earlier1")
            copy.write_bytes(self.earlier_copy)
            os.chown(copy, NOBODY, NOBODY)
        self.block()


def world_reachable(path, mode=0o777):
    path.mkdir(parents=True, exist_ok=True)
    path.chmod(mode)
    return path


def can_mount():
    return (os.geteuid() == 0 and shutil.which("mount") is not None
            and os.environ.get("KESTREL_TEST_NO_MOUNT") != "1")


@contextlib.contextmanager
def laid_out(name, size=len(FIXTURE.read_bytes())):
    """The layout `name` set up in a folder that a user without root's rights can reach."""
    layout = LAYOUTS[name]
    top = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-crash-"))
    top.chmod(0o755)
    mounted = None
    site = None
    try:
        (top / "module").mkdir()
        shutil.copy(built_module(NAME), top / "module" / built_module(NAME).name)
        disk = top
        filler = emulated = None
        if layout.full:
            disk = world_reachable(top / "fs", 0o755)
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={max(size * 3, 1 << 16)}", "tmpfs", disk],
                                  capture_output=True) if can_mount() else None
            if done is not None and done.returncode == 0:
                mounted = disk
                world_reachable(mounted, 0o755)
                filler = mounted / "filler"
            else:
                emulated = disk
        writable = 0o777 if layout.cache else 0o555
        in_place_disk = disk if layout.in_place else top
        cache = world_reachable(in_place_disk / "cache", writable)
        home = world_reachable(in_place_disk / "home", writable)
        base = disk / "app"
        base.mkdir()
        page = base / "index.html"
        others = []
        if layout.names == "symlink":
            page = top / "real" / "index.html"
            page.parent.mkdir()
            (base / "index.html").symlink_to(page)
        site = Site(name, layout, top, base, page, others, cache, home, page_text(size), filler, emulated)
        page.write_bytes(site.start)
        if layout.names == "hard link":
            others.append(world_reachable(disk / "elsewhere") / "index.html")
            os.link(page, others[0])
        if layout.nobody:
            page.chmod(0o666)
            if layout.folder_writable:
                base.chmod(0o777)
            else:
                base.chmod(0o555)
                probe = subprocess.run([sys.executable, "-c", CHILD.split("if os.environ.get(\"KESTREL_TEST_FSIZE")[0]
                                        + textwrap.dedent("""
                    try:
                        os.close(tempfile.mkstemp(dir=sys.argv[1])[0])
                    except PermissionError:
                        print("refused")
                    """), str(base)], env=site.environment(), capture_output=True, text=True)
                if probe.stdout != "refused\n":
                    pytest.skip(f"no user bound by permission bits: {probe.stderr or probe.stdout}")
        site.reset()
        yield site
    finally:
        if site is not None:
            site.free()
            shutil.rmtree(copies_folder(site.user_cache, site.page), ignore_errors=True)
        if mounted is not None:
            subprocess.run(["umount", mounted], check=True)
        for folder, dirs, _ in os.walk(top):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(top)


# ---- What a page may hold, and what an import may say -------------------------------------------

STATES = ("old", "new", "torn", "lost or cut")


def state_of(site, now):
    """old, new, torn (new bytes over the start of old ones) or lost or cut."""
    if now == site.old:
        return "old"
    if now == site.new:
        return "new"
    return "torn" if torn(now, site.old, site.new) else "lost or cut"


def page_problems(site, what, now, allowed):
    """The page and its names as they must be: the page's state one of
    `allowed`, its other names the same file, a link still a link."""
    problems = []
    state = state_of(site, now)
    if state not in allowed:
        problems.append(f"{what}: the page is {state} ({len(now)} bytes), not {' or '.join(allowed)}")
    for other in site.others:
        if not os.path.samefile(other, site.page):
            problems.append(f"{what}: {other} is no longer the page's other name")
    if site.layout.names == "symlink" and not site.link.is_symlink():
        problems.append(f"{what}: the link was replaced by a file")
    return problems


def right_after(site, what, run, killed):
    """The problems with what a run that was killed or given a failure left.

    Killed, the page is old or new, or torn where it is written in place. A
    failure leaves it new with nothing said (one that the write goes round),
    or old with exactly one line: the failure's. Where the layout refuses, the
    page stays as it was. A child's output that a kill cut short is not looked at."""
    problems = []
    now = site.page.read_bytes()
    allowed = ["old", "new"] + ["torn"] * site.layout.in_place
    if site.layout.refuses:
        allowed = ["old"] + ["torn"] * (site.layout.earlier == "torn")
    problems += page_problems(site, what, now, allowed)
    if killed:
        if run.code != -signal.SIGKILL:
            problems.append(f"{what}: not killed ({run.code}, {run.err[-300:]!r})")
        return problems
    if (run.code, run.err) != (0, ""):
        problems.append(f"{what}: the import gave {run.code}, {run.err[-300:]!r}")
    lines = [line for line in run.lines if not line.startswith(SET_ASIDE_LINE)]
    state = state_of(site, now)
    if state == "new" and lines:
        problems.append(f"{what}: the page is new, yet the import said {lines!r}")
    if state != "new" and not (len(lines) == 1 and lines[0].startswith(ERROR_LINE)):
        problems.append(f"{what}: the page is {state}, and the import said {lines!r}, not one error line")
    if state == "torn" and site.start == site.old:
        problems.append(f"{what}: a failure left the page torn")
    if site.layout.locked and run.seconds > TURN_BOUND:
        problems.append(f"{what}: the import took {run.seconds:.1f} s at a page another process holds")
    return problems


def next_import(site, what, said=0):
    """The problems with the next import, with the obstacle gone where it goes:
    the page new, nothing said and nothing left, or, where the obstacle stays,
    the page as it was with one line. `said`: how many lines about a copy set
    aside the run before printed (one in all, of the two), None where a kill
    cut its output short (at most one then)."""
    if site.layout.freed:
        site.free()
    run = site.run()
    problems = []
    if (run.code, run.err) != (0, ""):
        problems.append(f"{what}: the next import gave {run.code}, {run.err[-300:]!r}")
    set_aside_lines = [line for line in run.lines if line.startswith(SET_ASIDE_LINE)]
    lines = [line for line in run.lines if not line.startswith(SET_ASIDE_LINE)]
    if site.layout.refuses and not site.layout.freed:
        problems += page_problems(site, what + ", after the next import", site.page.read_bytes(), ["old"])
        if not (len(lines) == 1 and lines[0].startswith(ERROR_LINE)):
            problems.append(f"{what}: the next import said {lines!r}, not one error line")
    else:
        problems += page_problems(site, what + ", after the next import", site.page.read_bytes(), ["new"])
        if lines:
            problems.append(f"{what}: the next import said {lines!r}")
    if site.layout.earlier == "stale copy":
        kept = site.set_aside()
        if len(kept) != 1 or pathlib.Path(kept[0]).read_bytes() != site.stale:
            problems.append(f"{what}: the stale copy is not set aside whole, once: {kept}")
        told = (said or 0) + len(set_aside_lines)
        if told > 1 or (said is not None and told != 1):
            problems.append(f"{what}: the copy set aside was told {told} times")
    elif set_aside_lines or site.set_aside():
        problems.append(f"{what}: {set_aside_lines!r}, {site.set_aside()}")
    if site.left():
        problems.append(f"{what}: left behind {site.left()}")
    return problems


def after_each(site, what, run, killed):
    """The problems right after a run, and with the next import."""
    said = None if killed else sum(line.startswith(SET_ASIDE_LINE) for line in run.lines)
    return right_after(site, what, run, killed) + next_import(site, what, said)


# ---- Sites at once ----------------------------------------------------------------------------

def sweep(layout, cases, work, size=len(FIXTURE.read_bytes()), workers=6, prepare=None):
    """The problems of `work(site, case)` for every case, run on `workers`
    sites of `layout` at once (each case on a site of its own meanwhile);
    `prepare(site)` runs once per site first, its result handed to work as
    `site.prepared`."""
    with contextlib.ExitStack() as stack:
        sites = queue.Queue()
        for _ in range(min(workers, max(1, len(cases)))):
            site = stack.enter_context(laid_out(layout, size=size))
            site.prepared = prepare(site) if prepare else None
            sites.put(site)

        def one(case):
            site = sites.get()
            try:
                site.reset()
                return work(site, case)
            finally:
                sites.put(site)

        with concurrent.futures.ThreadPoolExecutor(max_workers=sites.qsize()) as pool:
            return [p for problems in pool.map(one, cases) for p in problems]


# ---- A kill or a failure at every step ---------------------------------------------------------

HOWS = ["kill before", "kill midway", "kill after", "fail"]
WRITES = {"write"}


def count_steps(site):
    run = site.run(KESTREL_TEST_HOW="count")
    assert run.lines and run.lines[-1].startswith("steps"), run
    return run.lines[-1].split()[1:]


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_kill_or_a_failure_at_any_step_leaves_a_page_the_next_import_finishes(layout):
    with laid_out(layout) as site:
        steps = count_steps(site)
    if not LAYOUTS[layout].refuses:
        assert {"write", "write_in_a_page"} & set(steps), steps
    cases = [(k, name, how) for k, name in enumerate(steps, start=1) for how in HOWS
             if how != "kill midway" or name in WRITES]

    def work(site, case):
        k, name, how = case
        run = site.run(KESTREL_TEST_STEP=k, KESTREL_TEST_HOW=how)
        return after_each(site, f"{how} step {k} ({name})", run, killed=how.startswith("kill"))

    problems = sweep(layout, cases, work)
    assert not problems, f"{len(problems)} problems in {len(steps)} steps:\n" + "\n".join(problems[:30])


# ---- Random kills --------------------------------------------------------------------------------

COUNTS = ("killed", "finished first", *(f"{s} right after" for s in STATES), "as it should be after the next import",
          "not after the next import")


def ready(child):
    """Waits for the child's "ready" line, read a byte at a time: a buffered
    read could take what the child says after it, which communicate() (reading
    the pipe itself) would then not see."""
    while os.read(child.stdout.fileno(), 1) not in (b"\n", b""):
        pass


def kill_at_random(site, kills, seed=0):
    """Kills `kills` importing children at random moments of their import; the counts of
    what the page was right after each kill and after the next import, and the problems."""
    rng = random.Random(seed)
    # How long an import takes, from the child's "ready" to its end.
    spans = []
    for _ in range(3):
        site.reset()
        child = site.start_child(KESTREL_TEST_READY=1)
        ready(child)
        began = time.perf_counter()
        try:
            child.communicate(timeout=site.timeout)
        except subprocess.TimeoutExpired:  # one that hangs is killed within the time it should have taken
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
        spans.append(time.perf_counter() - began)
    window = min(spans)
    counts = dict.fromkeys(COUNTS, 0)
    problems = []
    for i in range(kills):
        site.reset()
        child = site.start_child(KESTREL_TEST_READY=1)
        ready(child)
        time.sleep(rng.uniform(0, window))
        child.send_signal(signal.SIGKILL)
        out, err = child.communicate()
        killed = child.returncode == -signal.SIGKILL
        counts["killed" if killed else "finished first"] += 1
        counts[f"{state_of(site, site.page.read_bytes())} right after"] += 1
        run = Run(child.returncode, out, err, 0.0)
        problems += right_after(site, f"kill {i}", run, killed)
        said = None if killed else sum(line.startswith(SET_ASIDE_LINE) for line in run.lines)
        found = next_import(site, f"kill {i}", said)
        counts["not after the next import" if found else "as it should be after the next import"] += 1
        problems += found
    return counts, problems


def kills_for(layout, kills):
    # An import at a page another process holds only waits: a tenth as many.
    return max(6, kills // 10) if LAYOUTS[layout].locked else kills


@pytest.mark.xdist_group("random kills")
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_random_kills_leave_a_page_the_next_import_finishes(layout):
    kills = kills_for(layout, int(os.environ.get("KESTREL_PAGE_KILLS", "60")))
    with laid_out(layout, size=LARGE) as site:
        counts, problems = kill_at_random(site, kills, seed=zlib.crc32(layout.encode()))
    assert not problems, f"{counts}\n" + "\n".join(problems[:30])
    # The kills fell inside the imports: at least a quarter of them (an import
    # that fails early is short, and a busy machine makes its length vary).
    assert counts["killed"] >= kills // 4, counts
    assert counts["lost or cut right after"] == 0, counts


# ---- Runs at once ------------------------------------------------------------------------------------

def runs_at_once(site, runs, round_):
    """The exit status, output and errors of `runs` imports started at one moment."""
    go = site.top / f"go-{round_}"
    children = [site.start_child(KESTREL_TEST_GO=go) for _ in range(runs)]
    time.sleep(0.2)
    go.touch()
    results = [(child.wait(timeout=120), child.stdout.read(), child.stderr.read()) for child in children]
    for child in children:
        child.stdout.close()
        child.stderr.close()
    return results


# Dozens of children started at one moment: one such test at a time.
@pytest.mark.xdist_group("random kills")
@pytest.mark.parametrize("size", [len(FIXTURE.read_bytes()), 2_200_000], ids=["small page", "large page"])
@pytest.mark.parametrize("runs", [16, 32])
@pytest.mark.parametrize("layout", ["hard link", "read-only folder"])
def test_runs_at_once_on_a_page_written_in_place_each_install_or_find_it_there(layout, runs, size):
    with laid_out(layout, size=size) as site:
        for round_ in range(int(os.environ.get("KESTREL_PAGE_ROUNDS", "2"))):
            site.reset()
            results = runs_at_once(site, runs, round_)
            assert results == [(0, "", "")] * runs, [r for r in results if r != (0, "", "")][:5]
            for name in [site.page, *site.others]:
                assert name.read_bytes() == site.new
            assert site.left() == []


# ---- What an earlier run left ------------------------------------------------------------------------

@pytest.fixture
def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def whole(old, new):
    return copy_bytes(old, new)


def first_line(old, new):
    copy = whole(old, new)
    return copy[:copy.index(b"\n") + 1]


def torn_page(old, new):
    at = same_length(old, new)
    return torn_at(old, new, at + (len(old) - at) // 2)


INSTALLED = b'<option value="Kestrel">'
EDITED_PAGE = lambda old, new: EDITED.encode() + old  # noqa: E731 - a row of the table
# What a copy holds (from the page's old and new bytes), what the page holds
# (ditto), and what becomes of the page: "kept" (the option added to it as it
# is, the copy removed; a torn page holds it already), "restored" (the old bytes written back, then the
# option added) or "set aside" (the page changed since: kept, the option
# added, the copy renamed .set-aside, one line). A copy that is not whole
# must never be written over a page.
COPIES = {
    "empty": (lambda old, new: b"", lambda old, new: old, "kept"),
    "empty, page new": (lambda old, new: b"", lambda old, new: new, "kept"),
    "old bytes without their line": (lambda old, new: old, EDITED_PAGE, "kept"),
    "its line only": (first_line, EDITED_PAGE, "kept"),
    "cut short": (lambda old, new: whole(old, new)[:-7], EDITED_PAGE, "kept"),
    "without the new bytes": (lambda old, new: whole(old, new)[:-len(new)], torn_page, "kept"),
    "a byte more": (lambda old, new: whole(old, new) + b"x", EDITED_PAGE, "kept"),
    "torn inside": (lambda old, new: whole(old, new)[:-20] + b"\0" * 20, torn_page, "kept"),
    "whole, page old": (whole, lambda old, new: old, "kept"),
    "whole, page new": (whole, lambda old, new: new, "kept"),
    "whole, page torn": (whole, torn_page, "restored"),
    "whole, page new up to the old length": (whole, lambda old, new: new[:len(old)], "restored"),
    "whole, page new but its end": (whole, lambda old, new: new[:-1], "restored"),
    "whole, page changed since": (whole, EDITED_PAGE, "set aside"),
    "whole, page cut short": (whole, lambda old, new: old[:-60], "restored"),  # the start of a torn page
    "whole, page torn then cut short": (whole, lambda old, new: torn_page(old, new)[:len(old) - 30], "restored"),
}
WHERE = ["beside the page", "in $XDG_CACHE_HOME", "in $HOME/.cache"]


def lay_copy(site, where, data, random_part="abc123"):
    """A copy of a run that is gone, in `where`, as its writer made it."""
    if where == "beside the page":
        folder = site.base
    else:
        folder = site.cache if where == "in $XDG_CACHE_HOME" else site.home
        for part in ([] if where == "in $XDG_CACHE_HOME" else [".cache"]) + [
                "kestrel", "page-copies", os.path.basename(copies_folder("", site.page))]:
            folder = folder / part
            folder.mkdir(mode=0o700, exist_ok=True)
            os.chown(folder, NOBODY, NOBODY)  # the child's own, as a run of its made them
    copy = folder / copy_name("index.html", random_part)
    copy.write_bytes(data)
    os.chown(copy, NOBODY, NOBODY)
    return copy


@pytest.mark.parametrize("case", list(COPIES))
@pytest.mark.parametrize("where", WHERE)
def test_a_copy_left_behind_is_written_back_only_when_whole_and_the_page_torn(case, where):
    make_copy, make_page, fate = COPIES[case]
    with laid_out("hard link" if where == "beside the page" else "read-only folder") as site:
        old, new = site.old, site.new
        page = make_page(old, new)
        site.page.write_bytes(page)
        copy = make_copy(old, new)
        lay_copy(site, where, copy)
        run = site.run()
        assert (run.code, run.err) == (0, "")
        if fate == "set aside":
            assert len(run.lines) == 1 and run.lines[0].startswith(SET_ASIDE_LINE), run.lines
            kept = site.set_aside()
            assert len(kept) == 1 and pathlib.Path(kept[0]).read_bytes() == copy, kept
            assert os.path.basename(kept[0]) in run.out
        else:
            assert run.out == ""
            assert site.set_aside() == []
        # A page that holds the option already (torn past it) is left as it is.
        expected = new if fate == "restored" or page in (old, new) else page if INSTALLED in page \
            else installed(page.decode())
        assert site.page.read_bytes() == expected
        assert site.left() == []


def test_a_copy_whose_writer_holds_it_is_left_alone():
    """A copy locked by a live process is that process's: neither written back nor removed."""
    with laid_out("read-only folder") as site:
        copy = lay_copy(site, "in $XDG_CACHE_HOME", whole(site.old, site.new))
        site.page.write_bytes(torn_page(site.old, site.new))
        with open(copy, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = site.run()
            assert copy.read_bytes() == whole(site.old, site.new)
        assert (run.code, run.out, run.err) == (0, "", ""), run
        # Not written back: the page, torn past the option, holds it already.
        assert site.page.read_bytes() == torn_page(site.old, site.new)


def test_an_empty_copy_of_the_earlier_format_beside_an_intact_page_is_removed(tmp_path, dead_pid):
    # As found in the field: an empty .bak of a writer that died making it.
    home = tmp_path / "app"
    home.mkdir()
    shutil.copy(built_module(NAME), home / built_module(NAME).name)
    shutil.copy(FIXTURE, home / "index.html")
    (home / f".index.html.kestrel-{dead_pid}-abc123.bak").write_bytes(b"")
    env = python_environment(path=[home])
    env.update(XDG_CACHE_HOME=str(tmp_path / "cache"), HOME=str(tmp_path / "home"))
    done = subprocess.run([sys.executable, "-c", "import Add_strategy_Kestrel"], env=env, capture_output=True,
                          text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert (home / "index.html").read_bytes() == installed(FIXTURE.read_text())
    assert sorted(os.listdir(home)) == sorted([built_module(NAME).name, "index.html"])


@pytest.mark.parametrize("layout", [n for n, lay in LAYOUTS.items() if lay.refuses])
def test_where_the_obstacle_stays_each_import_leaves_the_page_with_one_line(layout):
    with laid_out(layout) as site:
        for _ in range(2):
            run = site.run()
            problems = right_after(site, "an import", run, killed=False)
            assert not problems, (problems, run)
            assert site.page.read_bytes() == site.start
            assert site.left() == []
        if site.layout.freed:
            assert next_import(site, "once the obstacle is gone") == []


def test_an_import_at_a_page_another_process_holds_gives_up_in_time():
    with laid_out("locked by another process") as site:
        run = site.run()
        assert run.seconds <= TURN_BOUND, run
        assert len(run.lines) == 1 and run.lines[0].startswith(ERROR_LINE), run
        assert "[Errno 110]" in run.out or "another process" in run.out, run
        assert site.page.read_bytes() == site.old

