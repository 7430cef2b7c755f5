"""Shared test set-up: the built modules and the host's test doubles on the path.

The build directory comes from KESTREL_BUILD_DIR (set by scripts/test), or
build/test beside the sources, where scripts/test builds.
"""
import collections
import contextlib
import importlib.util
import io
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap

import hypothesis
import hypothesis.configuration
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "test"))
HOST_DIR = ROOT / "tests" / "host"
PLAIN_DIR = ROOT / "tests" / "plain"
SUPPORT_DIR = ROOT / "tests" / "support"
# The address sanitizer's run (scripts/test-sanitized): it maps terabytes of
# shadow memory at start, so that no limit of the address space can hold a
# child, and it adds its own to what a child keeps resident.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# The xdist worker this process is (scripts/test runs the suite on every
# core), or None in a run of one process: a file a test keeps for the
# process's life is named after it.
WORKER = os.environ.get("PYTEST_XDIST_WORKER")

# Hypothesis keeps no examples between runs (a run is the same on every
# machine, whatever ran before), and its caches in the build directory, a
# folder for each worker, not in the clone where every worker would share them.
hypothesis.settings.register_profile("kestrel", database=None)
hypothesis.settings.load_profile("kestrel")
hypothesis.configuration.set_hypothesis_home_dir(BUILD_DIR / "hypothesis" / (WORKER or "main"))

for path in (BUILD_DIR, HOST_DIR, PLAIN_DIR, SUPPORT_DIR):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

# A suite started with Ctrl+C ignored (`nohup sh scripts/test &`, a shell's
# background job) would hand that on to every child it starts, and the tests
# that interrupt a child would see it go on: its children get the default.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def built_module(name):
    """Path of a built extension module in the build directory."""
    matches = sorted(BUILD_DIR.glob(f"{name}.cpython-312*.so")) + sorted(BUILD_DIR.glob(f"{name}.*.pyd"))
    if not matches:
        raise FileNotFoundError(f"{name} is not built in {BUILD_DIR}")
    return matches[0]


def python_command(code, args=()):
    """The command line that runs `code` in a fresh interpreter, with `args`
    (made texts) as its sys.argv[1:]."""
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def python_environment(path=()):
    """The environment of a fresh interpreter that finds only the `path` entries."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_python(code, *, args=(), path=(), cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter, with `args` as its sys.argv[1:];
    returns the CompletedProcess.

    Only the `path` entries are put on sys.path (through PYTHONPATH): pass
    BUILD_DIR and HOST_DIR explicitly where the code imports the modules.
    """
    return subprocess.run(
        python_command(code, args),
        capture_output=True,
        text=True,
        cwd=cwd,
        env=python_environment(path),
        timeout=timeout,
    )


@pytest.fixture
def fresh_python():
    return run_python


# ---- The kestrel-odds command, run in this process ----------------------------------------

def run_main(args, capsys, command=()):
    """(status, stdout, stderr) of `kestrel-odds COMMAND ARGS` run in this
    process (`command` the subcommand's words, none for the main command)."""
    from kestrel_odds import cli

    try:
        status = cli.main([*command, *args])
    except SystemExit as ended:  # argparse's usage errors, --help and --version
        status = ended.code
    out, err = capsys.readouterr()
    return status, out, err


def stop_work(monkeypatch, module, *names):
    """`module`'s functions `names` (the command's work) replaced by a
    failure: a setting refused before the work never reaches them."""
    def work(*args, **kwargs):
        raise AssertionError("the work started")
    for name in names:
        monkeypatch.setattr(module, name, work)


# Calls made by the boundary fuzzing (tests/project/test_fuzz_boundary.py), per function.
FUZZ_CALLS = collections.Counter()
# Figures that tests report at the end of the run (the leak check's).
SUMMARY_LINES = []


def pytest_sessionfinish(session):
    """A worker hands its figures to the process that reports the run."""
    output = getattr(session.config, "workeroutput", None)
    if output is not None:
        output["kestrel_summary"] = list(SUMMARY_LINES)
        output["kestrel_fuzz_calls"] = dict(FUZZ_CALLS)


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    output = getattr(node, "workeroutput", {})
    SUMMARY_LINES.extend(output.get("kestrel_summary", ()))
    FUZZ_CALLS.update(output.get("kestrel_fuzz_calls", {}))


def pytest_terminal_summary(terminalreporter):
    for line in SUMMARY_LINES:
        terminalreporter.write_line(line)
    if FUZZ_CALLS:
        per_function = ", ".join(f"{name} {n}" for name, n in sorted(FUZZ_CALLS.items()))
        terminalreporter.write_line(
            f"boundary fuzzing: {sum(FUZZ_CALLS.values())} calls of the modules' functions ({per_function})")


@pytest.fixture(scope="session")
def installer(tmp_path_factory):
    """Add_strategy_Kestrel, loaded once from a copy in a directory without a
    page file: its install step at import only reports the missing file."""
    name = "Add_strategy_Kestrel"
    if name in sys.modules:
        return sys.modules[name]
    home = tmp_path_factory.mktemp("installer_home")
    module_copy = home / built_module(name).name
    shutil.copy(built_module(name), module_copy)
    spec = importlib.util.spec_from_file_location(name, module_copy)
    module = importlib.util.module_from_spec(spec)
    with contextlib.redirect_stdout(io.StringIO()):
        spec.loader.exec_module(module)
    return module
