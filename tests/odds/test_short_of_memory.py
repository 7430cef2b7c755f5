"""Memory that runs out, and a thread that cannot be started, end every
kestrel-odds command with one line and status 1: under a real limit of the
address space (a child's, as `ulimit -v` sets it), and as the work raises
them, whatever command it is."""
import os
import pathlib
import resource
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SANITIZED, python_environment, run_main
from kestrel_odds.cli import odds_cli, pictures, replay_cli, season_cli, sweep_cli

RECORD = str(pathlib.Path(__file__).parent.parent / "fixtures" / "replay" / "record.txt")
SETTING = ["0.1", "200", "20", "100"]



def limited(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


# (the command line, its standard input's, the limit in MiB, status, what stderr says, a file it writes, runs)
LIMITED = [
    # The risk along the run of a large setting: some 70 MB at its height, where the main job's setting
    # runs within 60 MB.
    (["0.0075", "200", "20", "100"], None, 64, 1, "kestrel-odds: not enough memory for this work\n", None, 1),
    # A record without end on standard input, kept a byte a result until the memory runs out.
    (["replay", "-", *SETTING], "yes 7 | head -c 3000000000", 300, 1,
     "kestrel-odds: not enough memory for this work\n", None, 1),
    # Threads that cannot all be started, and settings too large for what is left: no hang, and no
    # helper whose first exception, memory running out, ends the process (once in some 15 runs).
    # (Thirty chains, one per base unit and loss limit, each of millions of levels: a worker per core.)
    (["sweep", "20000", "--base-units", "0.01,0.02", "--goals", "10000:30000:10000", "--max-losses", "100:1500:100"],
     None, 500, 1, "kestrel-odds: not enough memory for this sweep: narrow the ranges\n", None, 5),
    # A picture: the linear-algebra library's threads (and their buffers) are no more than one.
    ([*SETTING, "--plot", "{}"], None, 500, 0, "", "balance.png", 1),
]


@pytest.mark.skipif(SANITIZED, reason="needs a limit of the address space")
@pytest.mark.parametrize("args, stdin, megabytes, status, said, written, runs", LIMITED,
                         ids=["odds and risk", "replay of standard input", "sweep", "picture"])
def test_memory_that_runs_out_is_one_line_and_status_1(tmp_path, args, stdin, megabytes, status, said, written, runs):
    if written is not None:
        pytest.importorskip("matplotlib")
    env = python_environment([BUILD_DIR])
    for name in pictures.BLAS_THREADS:  # as a user's shell has it: the command sets its own
        env.pop(name, None)
    for _ in range(runs):
        feeder = subprocess.Popen(stdin, shell=True, stdout=subprocess.PIPE) if stdin else None
        try:
            # A sweep whose thread cannot start once waited for ever: the timeout fails the test.
            done = subprocess.run([sys.executable, "-m", "kestrel_odds",
                                   *(a.format(tmp_path / str(written)) for a in args), "-q"],
                                  stdin=feeder.stdout if feeder else subprocess.DEVNULL, capture_output=True,
                                  text=True, env=env, preexec_fn=limited(megabytes), timeout=120)
        finally:
            if feeder is not None:
                feeder.kill()
                feeder.wait()
        assert (done.returncode, done.stderr) == (status, said), done.stderr
        assert status == 0 or done.stdout == ""
        if written is not None:
            assert (tmp_path / written).read_bytes().startswith(b"\x89PNG")


def raising(error):
    def work(*args, **kwargs):
        raise error
    return work


NO_THREAD = RuntimeError("can't start new thread")

# (the command line, the work that fails there, what fails, what stderr says)
RAISED = [
    (SETTING, (odds_cli, "exact_odds"), MemoryError(), "not enough memory for this work"),
    (["replay", RECORD, *SETTING], (replay_cli, "replay"), MemoryError(), "not enough memory for this work"),
    (["season", "5", *SETTING], (season_cli, "exact_odds"), MemoryError(), "not enough memory for this work"),
    (["sweep", "200", "--base-units", "0.1", "--goals", "20", "--max-losses", "100"], (sweep_cli, "iter_sweep"),
     MemoryError(), "not enough memory for this sweep: narrow the ranges"),
    (["sweep", "200", "--base-units", "0.1", "--goals", "20", "--max-losses", "100", "--plot", "{}/grid.png"],
     (sweep_cli, "iter_sweep"), MemoryError(), "not enough memory for this sweep: narrow the ranges, or leave out --plot"),
    (SETTING, (odds_cli, "exact_odds"), NO_THREAD, "cannot start a thread: not enough memory, or too many threads"),
    (["sweep", "200", "--base-units", "0.1", "--goals", "20", "--max-losses", "100"], (sweep_cli, "iter_sweep"),
     NO_THREAD, "cannot start a thread: not enough memory, or too many threads"),
]


@pytest.mark.parametrize("args, work, error, said", RAISED)
def test_memory_or_a_thread_that_fails_is_one_line_in_every_command(tmp_path, monkeypatch, capsys, args, work, error,
                                                                     said):
    if "--plot" in args:
        pytest.importorskip("matplotlib")
    monkeypatch.setattr(*work, raising(error))
    status, out, err = run_main([a.format(tmp_path) for a in args] + ["-q"], capsys)
    assert (status, out, err) == (1, "", f"kestrel-odds: {said}\n")


def test_any_other_runtime_error_is_a_fault_not_a_status(monkeypatch, capsys):
    monkeypatch.setattr(odds_cli, "exact_odds", raising(RuntimeError("a fault of ours")))
    with pytest.raises(RuntimeError, match="a fault of ours"):
        run_main(SETTING, capsys)
