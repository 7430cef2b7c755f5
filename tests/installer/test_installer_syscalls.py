"""A kill or a failure at every system call of the install step, in every layout.

The failures the interpreter's functions can be made to give (test_installer_crashes.py)
are those the tests think of; here the system itself is made to fail. A child
importing the installer runs under strace, which counts each system call by
name from the process's start: a first run finds the install step's calls
(between two stats of marker paths, the module's file and the modules it
uses loaded before), then each step runs a fresh child in which strace
strikes that one call (`when=N`):

- kill: SIGKILL as the call is entered, before it is done. A kill at the
  first call after the step (its closing marker) stands for one after the last
  call: between two calls a process changes nothing on disk. The memory calls
  are left out (a kill there is one before the next call; where among the
  others they fall, the allocator decides anew in each run).
- EIO: the call is not done and fails with EIO; the signal and lock
  wake-up calls, the process's ids and the writes of the line said on the
  console are left out (their failure is no failure of the write, or cannot
  happen).
- ENOSPC: likewise, for the calls that write or reserve room.

strace's trace of each step shows the strike landed on that call (`(INJECTED)`,
or the call cut off by the kill). After each, the page and what the import said
are checked as after a step of test_installer_crashes.py, and then the next
import, with nothing struck.

Six children run at once, each on a page of its own. Where the import waits for
another process's turn at the page, each of the calls of its waiting is
struck at its first two times only: how often the wait makes them is a
matter of time, so that a later one cannot be aimed at by its count. The sanitizer run leaves the
sweep out (the sanitizer's own calls make it slow), unless
KESTREL_SYSCALL_SWEEP=1; bench/bench_page_syscalls.py prints its figures.
"""
import collections
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import SANITIZED, SUMMARY_LINES
from test_installer_crashes import FIXTURE, LAYOUTS, after_each, laid_out, next_import, right_after, sweep

STRACE = shutil.which("strace")
CALL = re.compile(r"(?P<name>[a-z_0-9]+)\(")
# Calls whose failure is none of the write's: memory (a failure there is the
# interpreter's MemoryError, which goes on as it is), signals, waking a
# thread, and the process's own ids, which cannot fail.
MEMORY = {"brk", "mmap", "munmap", "mremap", "mprotect", "madvise"}
NOT_FAILED = MEMORY | {"futex", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "getpid", "getppid",
                       "gettid", "getuid", "geteuid", "getgid", "getegid", "exit_group"}
# The console's own writes (the line said): a console that fails is no page's.
CONSOLE = re.compile(r"(write|writev)\([12],")
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "fallocate", "copy_file_range", "sendfile"}
# The calls of waiting for a turn, which repeat until the wait ends.
WAITING = {"flock", "clock_nanosleep", "nanosleep", "select", "pselect6", "poll", "ppoll"}


def ptrace_refused():
    """Why a child cannot be traced here, or None."""
    if STRACE is None:
        return "strace is not installed"
    done = subprocess.run([STRACE, "-qq", "-o", os.devnull, "true"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"strace cannot trace here: {done.stderr.strip()[:200]}"


REFUSED = ptrace_refused() if os.name == "posix" else "POSIX processes"
pytestmark = [
    # A traced child at every system call in turn: one sweep at a time.
    pytest.mark.xdist_group("system-call sweeps"),
    pytest.mark.skipif(REFUSED is not None, reason=REFUSED or ""),
    pytest.mark.skipif(SANITIZED and os.environ.get("KESTREL_SYSCALL_SWEEP") != "1",
                       reason="the sanitizer run leaves the system-call sweep out (KESTREL_SYSCALL_SWEEP=1 runs it)"),
]


def traced(site, strike=None):
    """A run of the child under strace, striking `strike` = (call, N, action) where given."""
    trace = site.top / "trace.txt"
    prefix = [STRACE, "-qq", "-o", str(trace)]
    if strike is not None:
        name, n, action = strike
        prefix += ["-e", f"inject={name}:{action}:when={n}"]
    return site.run(prefix=prefix, trace=trace, KESTREL_TEST_MARK=site.top / "window")


def calls(trace):
    """The trace's calls in order: (name, its count so far, the line)."""
    seen = collections.Counter()
    found = []
    for line in trace.splitlines():
        if m := CALL.match(line):
            seen[m["name"]] += 1
            found.append((m["name"], seen[m["name"]], line))
    return found


def frame(site, trace):
    """The install step's calls, and the closing marker's call; None where a marker is missing."""
    found = calls(trace)
    begin = [i for i, (_, _, line) in enumerate(found) if str(site.top / "window-begin") in line]
    end = [i for i, (_, _, line) in enumerate(found) if str(site.top / "window-end") in line]
    if len(begin) != 1 or len(end) != 1:
        return None
    return found[begin[0] + 1:end[0]], found[end[0]]


def aimed_at(site, found):
    """The calls a strike can be aimed at by their count, and needs to be:
    not those of memory (where among the others they fall is the allocator's
    matter, and a kill there is one right after the call before, as nothing on
    disk changes meanwhile), nor those of the wait for the page's turn past
    their second time (how often the wait repeats them is a matter of time)."""
    seen = collections.Counter()
    kept = []
    for call in found:
        seen[call[0]] += 1
        if call[0] not in MEMORY and not (site.layout.locked and call[0] in WAITING and seen[call[0]] > 2):
            kept.append(call)
    return kept


def survey(site):
    """The install step's calls on this site, from a run with nothing struck
    (which must itself be as it should)."""
    site.reset()
    run = traced(site)
    framed = frame(site, run.trace)
    if framed is not None:
        framed = aimed_at(site, framed[0]), framed[1]
    problems = right_after(site, "a run with nothing struck", run, killed=False)
    site.reset()
    return framed, problems, run


def strikes(step_calls):
    """The steps: (index into the step's calls, or -1 for the closing marker; action)."""
    chosen = range(len(step_calls))
    steps = [(i, "signal=KILL") for i in chosen] + [(-1, "signal=KILL")]
    failed = [i for i in chosen if step_calls[i][0] not in NOT_FAILED and not CONSOLE.match(step_calls[i][2])]
    steps += [(i, "error=EIO") for i in failed]
    steps += [(i, "error=ENOSPC") for i in failed if step_calls[i][0] in WRITES]
    return steps


def landed(site, trace, name, n, action):
    """Whether the strike fell on the n-th `name` call, inside the install step."""
    found = calls(trace)
    marks = [[i for i, (_, _, line) in enumerate(found) if str(site.top / which) in line]
             for which in ("window-begin", "window-end")]
    if len(marks[0]) != 1:
        return False
    last = marks[1][0] if marks[1] else len(found) - 1  # a killed child has no closing marker
    hits = [line for call, k, line in found[marks[0][0] + 1:last + 1] if call == name and k == n]
    if not hits:
        return False
    if action == "signal=KILL":
        return hits[0].rstrip().endswith("= ?") and trace.rstrip().endswith("+++ killed by SIGKILL +++")
    return hits[0].rstrip().endswith("(INJECTED)")


def sweep_calls(layout, size=None):
    """The problems of every strike in `layout` (with a page of `size` bytes,
    the host's own by default), the number of strikes per action and of the
    install step's calls."""
    size = size or len(FIXTURE.read_bytes())
    with laid_out(layout, size=size) as site:
        framed, problems, run = survey(site)
    assert framed is not None, f"no install step between the markers: {run}"
    step_calls, closing = framed
    loaded = [line for _, _, line in step_calls if re.search(r'\.(py|pyc|so)"', line)]
    assert not loaded, f"the install step loads a module: load it before the frame in the child: {loaded}"
    steps = strikes(step_calls)
    reference = [name for name, _, _ in step_calls]

    def prepare(site):
        framed, problems, run = survey(site)
        return framed, problems

    def work(site, step):
        framed, problems = site.prepared
        if framed is None or [name for name, _, _ in framed[0]] != reference:
            return [f"this site's install step makes other calls than the first one's: {problems}"]
        index, action = step
        name, n, line = framed[0][index] if index >= 0 else framed[1]
        what = f"{action} at {name} #{n} ({'after the last call' if index < 0 else line[:150]})"
        run = traced(site, (name, n, action))
        if not landed(site, run.trace, name, n, action):
            return [f"{what}: the strike did not land there"]
        return after_each(site, what, run, killed=action == "signal=KILL")

    problems += sweep(layout, steps, work, size=size, prepare=prepare)
    figures = collections.Counter(action.split("=")[1] for _, action in steps)
    return problems, figures, len(step_calls)


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_kill_or_a_failure_at_every_system_call_leaves_a_page_the_next_import_finishes(layout):
    problems, figures, count = sweep_calls(layout)
    SUMMARY_LINES.append(f"system-call sweep, {layout}: {count} calls; struck with "
                         + ", ".join(f"{action} {n}" for action, n in sorted(figures.items()))
                         + f"; {len(problems)} problems")
    assert not problems, f"{len(problems)} problems:\n" + "\n".join(problems[:30])


def test_the_markers_frame_exactly_the_install_step():
    """The frame holds the page's own calls and nothing of the module's loading."""
    with laid_out("hard link") as site:
        framed, problems, run = survey(site)
        assert not problems, problems
        step_calls, closing = framed
        lines = [line for _, _, line in step_calls]
        assert any(str(site.page) in line for line in lines), lines
        assert not any("Add_strategy_Kestrel" in line for line in lines), lines
        assert closing[0] in ("newfstatat", "stat", "statx") and "window-end" in closing[2]
        assert next_import(site, "after the survey") == []


def test_a_strike_lands_where_it_is_aimed():
    # The check of each step stands on this: a failure struck at the page's
    # read, and a kill at its closing marker, are seen in the trace there.
    with laid_out("hard link") as site:
        (step_calls, closing), _, _ = survey(site)
        reads = [(name, n) for name, n, line in step_calls if name == "read"]
        name, n = reads[0]
        run = traced(site, (name, n, "error=EIO"))
        assert landed(site, run.trace, name, n, "error=EIO")
        assert not landed(site, run.trace, name, n + 1, "error=EIO")
        site.reset()
        run = traced(site, (closing[0], closing[1], "signal=KILL"))
        assert run.code == -signal.SIGKILL
        assert landed(site, run.trace, closing[0], closing[1], "signal=KILL")
