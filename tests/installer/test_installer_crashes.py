"""The page write killed or failed at any moment, in every layout of a page.

As crash-safe storage is tested: a real child process imports the installer
and is killed (SIGKILL) or given a failure at each step of the write in turn
(each open, write, sync, rename and unlink the installer does, through the
interpreter's own functions), or killed at random moments. After each, the
next import must leave the page new, print nothing and leave nothing behind;
where the page is replaced by rename it is old or new right after the kill
too. Runs at once on a page written in place take turns: none may report a
missing anchor.

KESTREL_PAGE_KILLS sets the number of random kills per layout (default 60);
bench/bench_page_kills.py runs 500 per layout and prints the counts.
"""
import contextlib
import dataclasses
import errno
import os
import pathlib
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
from test_installer_insertion import reference, written
from test_installer_page_write import checksum, whole_copy

NAME = "Add_strategy_Kestrel"
FIXTURE = pathlib.Path(__file__).parent.parent / "fixtures" / "installer" / "index.html"
ANCHOR = '<option value="Marigold">Marigold</option> '
CODE1 = "\n" + " " * 44 + '<option value="Kestrel">Kestrel</option>' + "\n"
NOBODY = 65534

pytestmark = [
    pytest.mark.skipif(os.name != "posix" or not hasattr(signal, "SIGKILL"), reason="POSIX processes and SIGKILL"),
]

# The layouts of a page, and whether the page is replaced by rename there
# (old or new right after any kill) or written in place.
LAYOUTS = {
    "rename": True,
    "symlink": True,
    "hard link": False,
    "read-only folder": False,
    "full file system": True,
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
# traces the installer's steps where asked, then imports it with its page in
# KESTREL_TEST_BASE. With KESTREL_TEST_STEP=k, the k-th step is met as
# KESTREL_TEST_HOW says: "kill before" it, "kill midway" (half of a write
# written), "kill after" it, or "fail" (half of a write written, then
# ENOSPC; any other step fails with EIO before it is done). The steps seen
# are printed at the end.
CHILD = r"""
import builtins, errno, os, signal, sys, tempfile, time

if os.environ.get("KESTREL_TEST_AS_NOBODY"):
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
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


if step_at or how == "count":
    real_open = builtins.open
    builtins.open = lambda *args, **kwargs: Traced(step("open", lambda: real_open(*args, **kwargs)))
    for name, label in [("open", "open"), ("fsync", "sync"), ("replace", "rename"), ("rename", "rename"),
                        ("unlink", "unlink"), ("mkdir", "mkdir")]:
        setattr(os, name, traced(label, getattr(os, name)))
if os.environ.get("KESTREL_TEST_READY"):
    print("ready", flush=True)
if os.environ.get("KESTREL_TEST_GO"):
    while not os.path.exists(os.environ["KESTREL_TEST_GO"]):
        time.sleep(0.001)
import Add_strategy_Kestrel
if how == "count":
    print("steps", " ".join(s.replace(" ", "_") for s in steps))
"""


# ---- The layouts ------------------------------------------------------------------------

@dataclasses.dataclass
class Site:
    """A page laid out one way, with what a child needs to import the installer for it."""
    layout: str
    top: pathlib.Path
    base: pathlib.Path  # the folder the installer looks in
    page: pathlib.Path  # the file behind the name
    others: list
    cache: pathlib.Path
    text: str
    filler: pathlib.Path = None

    @property
    def old(self):
        return written(self.text)

    @property
    def new(self):
        return installed(self.text)

    def environment(self, **extra):
        env = python_environment(path=[self.top / "module"])
        env.update(KESTREL_TEST_BASE=str(self.base), XDG_CACHE_HOME=str(self.cache))
        if self.layout == "read-only folder":
            env["KESTREL_TEST_AS_NOBODY"] = "1"
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start(self, **extra):
        return subprocess.Popen([sys.executable, "-c", CHILD], env=self.environment(**extra), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=self.top)

    def run(self, **extra):
        child = self.start(**extra)
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err

    def folders(self):
        return sorted({self.base, self.page.parent})

    def left(self):
        """Scratch files beside the page and its name, and every file in the
        cache and every folder of a page's copies there."""
        found = [str(f / n) for f in self.folders() for n in os.listdir(f) if ".kestrel-" in n]
        found += [os.path.join(d, n) for d, _, names in os.walk(self.cache) for n in names]
        copies = self.cache / "kestrel" / "page-copies"
        found += [str(copies / n) for n in (os.listdir(copies) if copies.is_dir() else [])]
        return sorted(found)

    def fill(self):
        if self.layout != "full file system":
            return
        with open(self.filler, "wb", buffering=0) as f, contextlib.suppress(OSError):
            while True:
                f.write(b"\0" * 4096)

    def free(self):
        if self.filler is not None:
            self.filler.unlink(missing_ok=True)

    def reset(self):
        self.free()
        for name in self.left():
            if os.path.isfile(name):
                os.unlink(name)
        for name in os.listdir(self.cache):  # as if no run had made its folders
            shutil.rmtree(self.cache / name)
        with open(self.page, "r+b") as f:  # in place: the page keeps its names
            f.write(self.old)
            f.truncate()
        self.fill()


def world_reachable(path):
    path.mkdir(parents=True, exist_ok=True)
    path.chmod(0o777)
    return path


@contextlib.contextmanager
def laid_out(layout, size=len(FIXTURE.read_bytes())):
    """`layout` set up in a folder that a user without root's rights can reach."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-crash-"))
    top.chmod(0o755)
    mounted = None
    try:
        (top / "module").mkdir()
        shutil.copy(built_module(NAME), top / "module" / built_module(NAME).name)
        cache = world_reachable(top / "cache")
        base = top / "app"
        others = []
        filler = None
        if layout == "full file system":
            mounted = top / "fs"
            mounted.mkdir()
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={max(size * 3, 1 << 16)}", "tmpfs", mounted],
                                  capture_output=True)
            if done.returncode != 0:
                mounted = None
                pytest.skip("cannot mount a small file system")
            base = mounted / "app"
            filler = mounted / "filler"
        base.mkdir()
        page = base / "index.html"
        if layout == "symlink":
            page = top / "real" / "index.html"
            page.parent.mkdir()
            (base / "index.html").symlink_to(page)
        site = Site(layout, top, base, page, others, cache, page_text(size), filler)
        page.write_bytes(site.old)
        if layout == "hard link":
            others.append(top / "elsewhere" / "index.html")
            others[0].parent.mkdir()
            os.link(page, others[0])
        if layout == "read-only folder":
            page.chmod(0o666)
            base.chmod(0o555)
            probe = subprocess.run([sys.executable, "-c", CHILD.split("sys._MEIPASS")[0] + textwrap.dedent("""
                try:
                    os.close(tempfile.mkstemp(dir=sys.argv[1])[0])
                except PermissionError:
                    print("refused")
                """), str(base)], env=site.environment(), capture_output=True, text=True)
            if probe.stdout != "refused\n":
                pytest.skip(f"no user bound by permission bits: {probe.stderr or probe.stdout}")
        site.fill()
        yield site
    finally:
        if mounted is not None:
            subprocess.run(["umount", mounted], check=True)
        for folder, dirs, _ in os.walk(top):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(top)


def check_next_import(site, problems, what):
    """The next import, with room again, leaves the page new, says nothing and leaves nothing."""
    site.free()
    code, out, err = site.run()
    if (code, out, err) != (0, "", ""):
        problems.append(f"{what}: the next import gave {code}, {out!r}, {err[-300:]!r}")
    for name in [site.page, *site.others]:
        if name.read_bytes() != site.new:
            problems.append(f"{what}: after the next import {name} holds {len(name.read_bytes())} bytes, not the new "
                            f"page")
    if site.layout == "symlink" and not (site.base / "index.html").is_symlink():
        problems.append(f"{what}: the link was replaced by a file")
    if site.left():
        problems.append(f"{what}: left behind {site.left()}")


# ---- A kill or a failure at every step ---------------------------------------------------------

HOWS = ["kill before", "kill midway", "kill after", "fail"]
WRITES = {"write"}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_kill_or_a_failure_at_any_step_leaves_a_page_the_next_import_finishes(layout):
    with laid_out(layout) as site:
        code, out, err = site.run(KESTREL_TEST_HOW="count")
        assert code == 0 and out.split("\n")[-2].startswith("steps "), (code, out, err)
        steps = out.split("\n")[-2].split()[1:]
        assert "write" in steps and ("sync" in steps or layout == "full file system"), steps
        if not LAYOUTS[layout]:
            assert "unlink" in steps, steps  # the copy of the old bytes
        problems = []
        for k, name in enumerate(steps, start=1):
            for how in HOWS:
                if how == "kill midway" and name not in WRITES:
                    continue
                what = f"{how} step {k} ({name})"
                site.reset()
                code, out, err = site.run(KESTREL_TEST_STEP=k, KESTREL_TEST_HOW=how)
                now = site.page.read_bytes()
                if how.startswith("kill") and code != -signal.SIGKILL:
                    problems.append(f"{what}: not killed ({code}, {err[-300:]!r})")
                if (LAYOUTS[layout] or how == "fail") and now not in (site.old, site.new):
                    problems.append(f"{what}: right after, the page holds {len(now)} bytes, neither old nor new")
                if "Target line" in out:
                    problems.append(f"{what}: {out!r}")
                check_next_import(site, problems, what)
        assert not problems, f"{len(problems)} problems in {len(steps)} steps:\n" + "\n".join(problems[:30])


# ---- Random kills --------------------------------------------------------------------------------

def kill_at_random(site, kills, seed=0):
    """Kills `kills` importing children at random moments of their import; the counts of
    what the page was right after each kill and after the next import."""
    rng = random.Random(seed)
    # How long an import takes, from the child's "ready" to its end.
    spans = []
    for _ in range(3):
        site.reset()
        child = site.start(KESTREL_TEST_READY=1)
        child.stdout.readline()
        began = time.perf_counter()
        child.communicate()
        spans.append(time.perf_counter() - began)
    window = min(spans)
    counts = {"killed": 0, "finished first": 0, "old right after": 0, "new right after": 0,
              "neither right after": 0, "new after the next import": 0, "not new after the next import": 0}
    problems = []
    for i in range(kills):
        site.reset()
        child = site.start(KESTREL_TEST_READY=1)
        child.stdout.readline()
        time.sleep(rng.uniform(0, window))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        counts["killed" if child.returncode == -signal.SIGKILL else "finished first"] += 1
        now = site.page.read_bytes()
        after = "old" if now == site.old else "new" if now == site.new else "neither"
        counts[f"{after} right after"] += 1
        if LAYOUTS[site.layout] and after == "neither":
            problems.append(f"kill {i}: right after, the page holds {len(now)} bytes, neither old nor new")
        if "Target line" in out:
            problems.append(f"kill {i}: {out!r}")
        before = len(problems)
        check_next_import(site, problems, f"kill {i}")
        counts["new after the next import" if len(problems) == before else "not new after the next import"] += 1
    return counts, problems


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_random_kills_leave_a_page_the_next_import_finishes(layout):
    kills = int(os.environ.get("KESTREL_PAGE_KILLS", "60"))
    with laid_out(layout, size=2_200_000) as site:
        counts, problems = kill_at_random(site, kills, seed=zlib.crc32(layout.encode()))
    assert not problems, f"{counts}\n" + "\n".join(problems[:30])
    assert counts["killed"] > kills // 2, counts  # the kills fell inside the imports


# ---- Runs at once ------------------------------------------------------------------------------------

def runs_at_once(site, runs, round_):
    """The exit status, output and errors of `runs` imports started at one moment."""
    go = site.top / f"go-{round_}"
    children = [site.start(KESTREL_TEST_GO=go) for _ in range(runs)]
    time.sleep(0.2)
    go.touch()
    results = [(child.wait(timeout=120), child.stdout.read(), child.stderr.read()) for child in children]
    for child in children:
        child.stdout.close()
        child.stderr.close()
    return results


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


# What a .bak holds (from the page's old and new bytes), what the page holds
# (ditto), and whether the copy is put back. EDITED stands for a page the
# user changed since: a copy that is not whole must never overwrite it.
EDITED = b"<!-- edited -->\n"
COPIES = {
    "empty": (lambda old, new: b"", lambda old, new: old, False),
    "empty, page new": (lambda old, new: b"", lambda old, new: new, False),
    "old bytes without their line": (lambda old, new: old, lambda old, new: EDITED + old, False),
    "its line only": (lambda old, new: whole_copy(old, new)[:whole_copy(old, new).index(b"\n") + 1],
                      lambda old, new: EDITED + old, False),
    "cut short": (lambda old, new: whole_copy(old, new)[:-7], lambda old, new: EDITED + old, False),
    "a byte more": (lambda old, new: whole_copy(old, new) + b"x", lambda old, new: EDITED + old, False),
    "torn inside": (lambda old, new: whole_copy(old, new)[:-20] + b"\0" * 20, lambda old, new: EDITED + old, False),
    "whole, page old": (whole_copy, lambda old, new: old, False),
    "whole, page new": (whole_copy, lambda old, new: new, False),
    "whole, page cut short": (whole_copy, lambda old, new: new[:len(new) // 2], True),
    "whole, page emptied": (whole_copy, lambda old, new: b"", True),
}


@pytest.mark.parametrize("case", list(COPIES))
@pytest.mark.parametrize("where", ["beside the page", "in the cache"])
def test_a_copy_left_behind_is_put_back_only_when_whole_and_needed(case, where, dead_pid):
    make_copy, make_page, put_back = COPIES[case]
    with laid_out("hard link" if where == "beside the page" else "read-only folder") as site:
        old, new = site.old, site.new
        site.page.write_bytes(make_page(old, new))
        if where == "beside the page":
            folder = site.base
        else:
            key = f"{checksum(os.fsencode(os.path.realpath(site.page))):016x}"
            folder = site.cache
            for part in ("kestrel", "page-copies", key):  # each the child's to change, as the user's own
                folder = world_reachable(folder / part)
        (folder / f".index.html.kestrel-{dead_pid}-abc123.bak").write_bytes(make_copy(old, new))
        code, out, err = site.run()
        assert (code, out, err) == (0, "", "")
        page = make_page(old, new)
        if put_back or page in (old, new):
            assert site.page.read_bytes() == new
        else:
            # The page as it was, the option added under its anchor.
            assert site.page.read_bytes() == installed(page.decode())
        assert site.left() == []


def test_an_empty_copy_beside_an_intact_page_is_removed_and_the_option_installed(tmp_path, dead_pid):
    # As found in the field: an empty .bak of a writer that died making it.
    home = tmp_path / "app"
    home.mkdir()
    shutil.copy(built_module(NAME), home / built_module(NAME).name)
    shutil.copy(FIXTURE, home / "index.html")
    (home / f".index.html.kestrel-{dead_pid}-abc123.bak").write_bytes(b"")
    env = python_environment(path=[home])
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    done = subprocess.run([sys.executable, "-c", "import Add_strategy_Kestrel"], env=env, capture_output=True,
                          text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert (home / "index.html").read_bytes() == installed(FIXTURE.read_text())
    assert sorted(os.listdir(home)) == sorted([built_module(NAME).name, "index.html"])
