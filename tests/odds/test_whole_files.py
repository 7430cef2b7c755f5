"""Every file kestrel-odds writes (a picture of any format, the sweep's CSV)
is whole or not at all: written to a temporary beside it and renamed over
it. A failure at any step of the write, and a kill of a real child at any
moment, leave the file that was there (or none) or a whole new one; the
temporaries a kill leaves are removed by the next write of the same file,
and only those."""
import concurrent.futures
import errno
import fcntl
import io
import os
import pathlib
import random
import signal
import stat
import subprocess
import sys
import time
import zlib

import pytest

from conftest import BUILD_DIR, python_environment, run_main
from kestrel_odds import files
from kestrel_odds.cli import pictures

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "replay"
RECORD = str(FIXTURES / "record.txt")
SETTING = ["0.1", "200", "20", "100"]
OLDER = ["0.1", "200", "30", "100"]  # another setting: a picture or rows unlike the new ones


def temporaries(folder, name=None):
    """The temporaries in `folder` (of the file `name` only, when given)."""
    return sorted(p.name for p in pathlib.Path(folder).iterdir()
                  if p.name.endswith(files.SUFFIX) and (name is None or files.temporary_name(name).fullmatch(p.name)))


# ---- Whole, by the format's own marks ---------------------------------------------------------

def png_whole(data):
    if not (data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(b"IEND\xaeB`\x82")):
        return False
    import matplotlib.image
    return matplotlib.image.imread(io.BytesIO(data), format="png").ndim == 3


def pdf_whole(data):
    return data.startswith(b"%PDF-") and data.rstrip().endswith(b"%%EOF")


def svg_whole(data):
    return data.startswith(b"<?xml") and data.rstrip().endswith(b"</svg>")


def whole(name, data):
    return {".png": png_whole, ".pdf": pdf_whole, ".svg": svg_whole}[pathlib.Path(name).suffix](data)


# ---- A failure at every step of the write ---------------------------------------------------------

class Failing:
    """A module (os or fcntl) as files.py sees it, whose function `name`
    raises `error` on its `nth` call (from 1)."""

    def __init__(self, module, name, nth, error):
        self._module, self._name, self._nth, self._error = module, name, nth, error
        self.calls = 0

    def __getattr__(self, attribute):
        value = getattr(self._module, attribute)
        if attribute != self._name:
            return value

        def failing(*args, **kwargs):
            self.calls += 1
            if self.calls == self._nth:
                raise self._error
            return value(*args, **kwargs)
        return failing


# Each step of a write, in its order: (module, function, which call, whether the new file is in place
# by then); "write" is the block's own writing.
STEPS = [("os", "scandir", 1, False),  # the look for stale temporaries
         ("os", "open", 1, False), ("fcntl", "flock", 1, False), ("os", "fchmod", 1, False), ("write", "", 0, False),
         ("os", "fsync", 1, False), ("os", "replace", 1, False),
         ("os", "fsync", 2, True)]  # the folder's
# Where an OSError is no failure of the write: the look for stale temporaries and the folder's sync.
TOLERATED = {("os", "scandir", 1), ("os", "fsync", 2)}


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("before", [None, "the file of before\n"])
@pytest.mark.parametrize("error", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()],
                         ids=["disk full", "ctrl-c"])
def test_a_failure_at_every_step_leaves_the_file_of_before_or_the_new_one(tmp_path, monkeypatch, binary, before,
                                                                           error):
    target = tmp_path / "rows.csv"
    new = "base_unit,goal\n1,2\n" * 1000
    # (A new file is made with its mode; only a replaced one's is set after.)
    steps = [step for step in STEPS if before is not None or step[:2] != ("os", "fchmod")]
    for module, name, nth, in_place in steps:
        if before is None:
            target.unlink(missing_ok=True)
        else:
            target.write_text(before)
        with monkeypatch.context() as patched:
            if module != "write":
                failing = Failing(getattr(files, module), name, nth, error)
                patched.setattr(files, module, failing)
            raised = None
            try:
                with files.replaced(target, binary=binary) as out:
                    out.write(new[:len(new) // 2].encode() if binary else new[:len(new) // 2])
                    if module == "write":
                        raise error
                    out.write(new[len(new) // 2:].encode() if binary else new[len(new) // 2:])
            except (OSError, KeyboardInterrupt) as caught:
                raised = caught
        step = f"{module}.{name} #{nth}"
        assert module == "write" or failing.calls >= nth, f"{step} is no step of the write"
        tolerated = (module, name, nth) in TOLERATED and isinstance(error, OSError)
        assert raised is (None if tolerated else error), step
        left = target.read_text() if target.exists() else None
        assert left == (new if in_place or tolerated else before), step
        assert temporaries(tmp_path) == [], step


def test_the_new_file_gets_the_umasks_mode_a_replaced_one_keeps_its_own(tmp_path):
    new, kept = tmp_path / "new.csv", tmp_path / "kept.csv"
    kept.write_text("before")
    kept.chmod(0o604)
    mask = os.umask(0o027)
    try:
        for path in (new, kept):
            with files.replaced(path) as out:
                out.write("after")
    finally:
        os.umask(mask)
    assert (stat.S_IMODE(new.stat().st_mode), stat.S_IMODE(kept.stat().st_mode)) == (0o640, 0o604)
    assert new.read_text() == kept.read_text() == "after"


def test_a_link_has_the_file_it_names_replaced_and_a_pipe_is_written_as_it_is(tmp_path):
    (tmp_path / "real").mkdir()
    named = tmp_path / "real" / "rows.csv"
    named.write_text("before")
    link = tmp_path / "rows.csv"
    link.symlink_to(named)
    with files.replaced(link) as out:
        out.write("after")
    assert link.is_symlink() and named.read_text() == "after"
    assert temporaries(tmp_path) == temporaries(tmp_path / "real") == []
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = subprocess.Popen(["cat", str(pipe)], stdout=subprocess.PIPE)
    with files.replaced(pipe, binary=True) as out:
        out.write(b"through the pipe")
    assert reader.communicate(timeout=30)[0] == b"through the pipe" and stat.S_ISFIFO(pipe.lstat().st_mode)
    assert temporaries(tmp_path) == []


# ---- The temporaries: unique, and the stale ones of the same file removed ------------------------

def test_two_writers_at_once_never_meet_and_each_leaves_its_file_whole(tmp_path):
    target = tmp_path / "plot.svg"
    first, second = files.replaced(target), files.replaced(target)
    out = first.__enter__()
    out.write("first, ")
    with second as other:  # its cleaning finds the first's temporary held: it stays
        assert len(temporaries(tmp_path, "plot.svg")) == 2
        other.write("second")
    assert target.read_text() == "second"
    out.write("whole")
    first.__exit__(None, None, None)
    assert target.read_text() == "first, whole" and temporaries(tmp_path) == []


def token(seed):
    return f"{zlib.crc32(str(seed).encode()):08x}abcd"


def test_the_next_write_removes_only_the_stale_temporaries_of_its_own_file(tmp_path):
    target = tmp_path / "plot.png"
    stale = [f".plot.png.{token(1)}.partial", f".plot.png.{token(2)}.partial"]  # left by writers killed
    held = f".plot.png.{token(3)}.partial"  # a writer at work holds it
    others = [f".plot.png.x.{token(4)}.partial",  # of the file plot.png.x
              f".plot.png.{token(5)[:-1]}.partial",  # not a name a writer makes
              f".other.png.{token(6)}.partial",  # of another file
              "plot.png.partial", "plot.png"]
    for name in [*stale, held, *others]:
        (tmp_path / name).write_bytes(b"part of a picture")
    outside = tmp_path / "outside"
    outside.write_bytes(b"not ours")
    link = f".plot.png.{token(7)}.partial"
    (tmp_path / link).symlink_to(outside)
    holder = os.open(tmp_path / held, os.O_RDONLY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        assert files.temporary_name("plot.png").fullmatch(held)
        with files.replaced(target, binary=True) as out:
            out.write(b"new")
    finally:
        os.close(holder)
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == sorted([held, *others, link, "outside"])
    assert target.read_bytes() == b"new" and outside.read_bytes() == b"not ours"
    assert files.remove_stale(str(target)) == [held]  # its writer gone: stale now


def test_a_temporary_of_a_long_name_stays_within_a_names_bytes(tmp_path):
    name = "x" + "é" * 122 + ".csv"  # 249 bytes, its temporary's cut in the middle of a character
    with files.replaced(tmp_path / name) as out:
        made = temporaries(tmp_path)
        out.write("rows")
    assert len(made) == 1 and len(os.fsencode(made[0])) <= 255 and files.temporary_name(name).fullmatch(made[0])
    assert (tmp_path / name).read_text() == "rows" and temporaries(tmp_path) == []


# ---- Every picture of the command and of the main job, through the one writer ----------------------

def savefig_cut_short(original):
    """Figure.savefig that writes half of the picture, then finds the disk full."""
    def savefig(fig, fname, *args, **kwargs):
        drawn = io.BytesIO()
        original(fig, drawn, *args, **kwargs)
        fname.write(drawn.getvalue()[:len(drawn.getvalue()) // 2])
        raise OSError(errno.ENOSPC, "No space left on device")
    return savefig


def draw_balance(path):
    from stats_window import draw_balance
    draw_balance(path, [0, 1, 2], [10, 12, 9], title="the main job's balance", start=10)


# Each picture the command writes, and the main job's (its risk page is report.draw's, the command's --report).
PICTURES = [
    (SETTING + ["--plot", "{}"], "balance.png"),
    (SETTING + ["--report", "{}"], "report.pdf"),
    (["sweep", "200", "--base-units", "0.1,0.2", "--goals", "20,30", "--max-losses", "100", "--plot", "{}"], "grid.svg"),
    (["replay", RECORD, *SETTING, "--plot", "{}"], "replay.png"),
    (["season", "5", *SETTING, "--plot", "{}"], "season.pdf"),
    (draw_balance, "live_run.png"),
]


@pytest.mark.parametrize("writer, name", PICTURES, ids=[name for _, name in PICTURES])
def test_a_picture_cut_short_leaves_the_picture_of_before(tmp_path, monkeypatch, capsys, writer, name):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    target = tmp_path / name

    def write():
        if callable(writer):
            try:
                writer(target)
            except pictures.PictureError as error:
                return 1, "", f"kestrel-odds: {error}\n"
            return 0, "", ""
        return run_main([a.format(target) for a in writer] + ["-q"], capsys)

    assert write()[0] == 0 and whole(name, target.read_bytes())
    before = target.read_bytes()
    with monkeypatch.context() as patched:
        patched.setattr(Figure, "savefig", savefig_cut_short(Figure.savefig))
        status, _, err = write()
    assert (status, err) == (1, f"kestrel-odds: cannot write a picture to '{target}': No space left on device\n")
    assert target.read_bytes() == before and temporaries(tmp_path) == []


# ---- Random kills of a real child ------------------------------------------------------------------

# (the command line, that of another setting for the file of before, the file written)
KILLED = {
    "png": ([*SETTING, "--plot", "{}"], [*OLDER, "--plot", "{}"], "balance.png"),
    "pdf": ([*SETTING, "--report", "{}"], [*OLDER, "--report", "{}"], "report.pdf"),
    "svg": (["replay", RECORD, *SETTING, "--plot", "{}"], ["replay", RECORD, *OLDER, "--plot", "{}"], "replay.svg"),
    "csv": (["sweep", "1000", "--base-units", "0.01:0.3:0.01", "--goals", "100:200:10", "--max-losses", "1000",
             "--workers", "1", "--csv", "{}"],
            ["sweep", "1000", "--base-units", "0.01:0.3:0.01", "--goals", "300", "--max-losses", "1000", "--csv", "{}"],
            "rows.csv"),
}


def command_line(args, target):
    return [sys.executable, "-m", "kestrel_odds", *(a.format(target) for a in args), "-q"]


def start(line):
    return subprocess.Popen(line, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=python_environment([BUILD_DIR]))


def state(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns


def watched(child, folder, name, kill_after=None):
    """Runs `child` to its end, or kills it `kill_after` seconds after its
    write begins: its own temporary of `name` appears (not one left before
    it started), or the file itself changes; returns (its status, how long
    its write lasted, in seconds)."""
    pattern, left, target = files.temporary_name(name), set(os.listdir(folder)), os.path.join(folder, name)
    was = state(target)
    began = None
    while child.poll() is None:
        now = time.perf_counter()
        if began is None and (state(target) != was or any(
                pattern.fullmatch(n) for n in os.listdir(folder) if n not in left)):
            began = now
        if began is not None and kill_after is not None and now - began >= kill_after:
            child.kill()
            break
        time.sleep(0.0005)
    child.wait()
    child.stderr.close()
    return child.returncode, time.perf_counter() - began if began is not None else 0.0


def whole_or_same(kind, name, data, new):
    """Whether `data` is a whole new file: the rows of the unkilled run, or a whole picture."""
    return data == new if kind == "csv" else whole(name, data)


def kill_at_random(kind, kills, seed, folder):
    """`kills` children of the kind killed at random moments of their write;
    returns (counts of what each kill left, problems found)."""
    args, older_args, name = KILLED[kind]
    folder.mkdir()
    target = folder / name
    rng = random.Random(seed)
    problems = []
    subprocess.run(command_line(older_args, target), check=True, timeout=300, capture_output=True,
                   env=python_environment([BUILD_DIR]))
    older = target.read_bytes()
    target.unlink()
    status, window = watched(start(command_line(args, target)), folder, name)
    new = target.read_bytes() if kind == "csv" else None  # the rows are the same every time; a picture's date is not
    if status != 0 or not window:
        return {}, [f"{kind}: the unkilled run ended {status}, its write seen for {window:.3f} s"]
    counts = {"killed": 0, "finished first": 0, "older left": 0, "none left": 0, "whole new": 0,
              "temporary left": 0}
    for number in range(kills):
        with_older = number % 2 == 0
        if with_older:
            target.write_bytes(older)
        else:
            target.unlink(missing_ok=True)
        before = set(temporaries(folder, name))
        status, _ = watched(start(command_line(args, target)), folder, name, kill_after=rng.uniform(0, 1.2 * window))
        counts["killed" if status == -signal.SIGKILL else "finished first"] += 1
        left = target.read_bytes() if target.exists() else None
        if left is None:
            counts["none left"] += 1
            if with_older:
                problems.append(f"{kind} kill {number}: the file of before is gone")
        elif with_older and left == older:
            counts["older left"] += 1
        elif whole_or_same(kind, name, left, new):
            counts["whole new"] += 1
        else:
            problems.append(f"{kind} kill {number}: {len(left)} bytes, neither the file of before nor a whole new one")
        counts["temporary left"] += len(set(temporaries(folder, name)) - before)
    status, _ = watched(start(command_line(args, target)), folder, name)  # the next run, not killed
    if status != 0 or not whole_or_same(kind, name, target.read_bytes(), new):
        problems.append(f"{kind}: the run after the kills ended {status}, its file not whole")
    if temporaries(folder) or sorted(os.listdir(folder)) != [name]:
        problems.append(f"{kind}: left after the next run: {sorted(os.listdir(folder))}")
    return counts, problems


KILLS = 24  # per kind (bench/bench_write_kills.py runs more)


@pytest.mark.xdist_group("random kills")
def test_kills_at_random_moments_leave_the_file_of_before_or_a_whole_new_one(tmp_path):
    pytest.importorskip("matplotlib")
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(KILLED)) as pool:
        results = dict(zip(KILLED, pool.map(lambda kind: kill_at_random(kind, KILLS, zlib.crc32(kind.encode()),
                                                                          tmp_path / kind), KILLED)))
    problems = [problem for _, found in results.values() for problem in found]
    assert problems == [], problems
    for kind, (counts, _) in results.items():
        # Each kind was killed in the middle of its write, more than once, and its stale
        # temporaries were all removed by the next run (checked above).
        assert counts["killed"] >= KILLS // 2 and counts["temporary left"] >= 2, (kind, counts)
        assert counts["older left"] + counts["none left"] + counts["whole new"] == KILLS, (kind, counts)
