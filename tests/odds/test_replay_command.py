"""kestrel-odds replay: settings judged before any work, one error style,
the runs and the fairness figures as text and as JSON, the picture."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kestrel_odds
from conftest import BUILD_DIR, SANITIZED, python_environment, run_main as run_in_process, stop_work
from kestrel_odds.cli import replay_cli

FIXTURES = pathlib.Path(__file__).parent.parent / "fixtures" / "replay"
RECORD = str(FIXTURES / "record.txt")      # 400 results: 24 runs with the settings below
TABLE_LOG = str(FIXTURES / "table_log.csv")  # 60 results in the column "result": 3 runs
SETTING = ["0.1", "200", "20", "100"]


def run_main(args, capsys):
    """(status, stdout, stderr) of `kestrel-odds replay ARGS` run in this process."""
    return run_in_process(args, capsys, command=("replay",))


@pytest.fixture
def no_work(monkeypatch):
    """The command with its work replaced by a failure."""
    stop_work(monkeypatch, replay_cli, "read_results", "replay")


USAGE_ERRORS = [
    ([RECORD, "0.1", "-200", "20", "100"], "BALANCE must be greater than 0, got -200"),
    ([RECORD, "0", "200", "20", "100"], "BASE_UNIT must be greater than zero, got 0"),
    ([RECORD, "0.1", "200", "nan", "100"], "GOAL must be a finite number, got nan"),
    ([RECORD, "0.1", "200", "20"], "the following arguments are required: MAX_LOSS"),
    ([RECORD, "0.1", "200", "twenty", "100"], "argument GOAL: not a number: 'twenty'"),
    ([RECORD, *SETTING, "--max-street", "5"], "--max-street applies to the live rules only (rules='live')"),
    ([RECORD, *SETTING, "--rules", "live", "--max-street", "0"], "--max-street must be greater than 0, got 0"),
    ([RECORD, *SETTING, "--seed", "3"], "--seed applies to the live rules only (rules='live')"),
    ([RECORD, *SETTING, "--rules", "live", "--seed", "x"], "argument --seed: invalid int value: 'x'"),
    ([RECORD, *SETTING, "--rules", "bogus"], "argument --rules: invalid choice: 'bogus' (choose from 'simulator', 'live')"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=lambda v: " ".join(v[1:]) if isinstance(v, list) else None)
def test_nonsense_is_a_usage_error_before_any_work(no_work, capsys, args, message):
    status, out, err = run_main(args, capsys)
    assert status == 2 and out == ""
    assert err.startswith("usage: kestrel-odds replay")
    assert err.splitlines()[-1] == f"kestrel-odds replay: error: {message}"


def record_file(tmp_path, content):
    path = tmp_path / "record.txt"
    path.write_text(content)
    return str(path)


FAILURES = [
    (lambda tmp: str(tmp / "missing.txt"), [], "cannot read '{tmp}/missing.txt': No such file or directory"),
    (lambda tmp: record_file(tmp, "3\n17\n40\n"), [], "{tmp}/record.txt: line 3: '40' is not a result of the wheel"),
    (lambda tmp: record_file(tmp, ""), [], "{tmp}/record.txt: no results in the file"),
    (lambda tmp: record_file(tmp, "spin,result\n1,3\n"), ["--column", "number"],
     "{tmp}/record.txt: line 1: no column 'number'"),
    (lambda tmp: RECORD, ["--plot", "{tmp}/balance.nosuchformat"], "cannot write a picture to '{tmp}/balance.nosuchformat'"),
    (lambda tmp: record_file(tmp, "spin,result\n1,3\n"), [],
     "{tmp}/record.txt: line 1: 'spin,result' is not a result of the wheel (a whole number 0 to 36); it looks like a "
     "CSV file's header ('spin', 'result'): name the column that holds the results with --column\n"),
    (lambda tmp: "/dev/zero", [], "/dev/zero: line 1: a line of more than 4300 characters is not a result"),
    (lambda tmp: "/dev/zero", ["--column", "result"], "/dev/zero: line 1: not a CSV file (field larger than field limit"),
    (lambda tmp: "/dev/zero", ["--plot", "{tmp}/zero.png"], "/dev/zero: line 1: a line of more than 4300 characters"),
]


@pytest.mark.parametrize("path, options, message", FAILURES)
def test_failures_are_one_line_and_status_1(capsys, tmp_path, path, options, message):
    status, out, err = run_main([path(tmp_path), *SETTING, *(o.format(tmp=tmp_path) for o in options)], capsys)
    assert (status, out) == (1, "")
    assert err.startswith(f"kestrel-odds: {message.format(tmp=tmp_path)}") and err.count("\n") == 1


def test_settings_the_replay_cannot_play_fail_with_the_commands_names(capsys):
    status, out, err = run_main([RECORD, "0.0000001", "200", "20", "100"], capsys)
    assert (status, out) == (1, "")
    assert err == ("kestrel-odds: BASE_UNIT is too small to replay: the stakes of a long losing streak round to "
                   "nothing\n")


def test_ctrl_c_is_status_130(capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(replay_cli, "replay", interrupted)
    status, _, err = run_main([RECORD, *SETTING], capsys)
    assert (status, err) == (130, "kestrel-odds: interrupted\n")


# ---- The report -----------------------------------------------------------------------------------

def test_a_few_runs_are_listed_one_by_one(capsys):
    status, out, err = run_main([TABLE_LOG, *SETTING, "--column", "result"], capsys)
    assert (status, err) == (0, "")
    r = kestrel_odds.replay(kestrel_odds.read_results(TABLE_LOG, "result"), 0.1, 200, 20, 100)
    lines = out.splitlines()
    header = lines.index(" run    start  spins  final balance  outcome")
    listed = lines[header + 1:header + 1 + len(r.runs)]
    for number, (line, run) in enumerate(zip(listed, r.runs), 1):
        assert line.split()[:4] == [str(number), str(run.start), str(run.spins), f"{run.final_balance:.2f}"]
        assert line.endswith("reached the goal (yes)" if run.outcome == "yes" else "did not (no)")
    assert lines[header + 1 + len(r.runs)] == ""
    assert f"  left over               {r.leftover} results at the end, not a run" in lines


def test_many_runs_get_a_summary_and_the_fairness_figures(capsys):
    status, out, _ = run_main([RECORD, *SETTING], capsys)
    assert status == 0
    r = kestrel_odds.replay(kestrel_odds.read_results(RECORD), 0.1, 200, 20, 100)
    assert len(r.runs) > replay_cli.MAX_LISTED
    assert out.startswith(f"replay of {RECORD}, simulator rules: base unit 0.10, balance 200.00, goal +20.00 "
                          "(balance 220.00), loss limit 100.00\n")
    assert " run    start" not in out
    rows = dict(line.strip().split("  ", 1) for line in out.splitlines()
                if line.startswith("  ") and line.strip() and "  " in line.strip())
    assert rows["results"].strip() == "400" and rows["runs"].strip() == str(len(r.runs))
    assert rows["reached the goal (yes)"].strip().startswith(f"{r.reached} (")
    pockets, goal = r.pocket_test, r.goal_test
    assert rows["pockets, chi-square"].strip() == (f"{pockets.statistic:.2f} on 36 degrees of freedom, "
                                                   f"p-value {pockets.p_value:.4f}")
    assert rows["runs reaching the goal"].strip() == (
        f"{goal.reached} of {goal.runs}, {goal.expected:.2f} expected over 400 results at the exact odds "
        f"{100 * goal.p_goal:.4f} %, two-sided exact p-value {goal.p_value:.4f}")
    assert "a high p-value does not show the wheel is fair" in out


def test_the_live_report_names_its_rules_seed_and_limit(capsys):
    status, out, _ = run_main([RECORD, *SETTING, "--rules", "live", "--seed", "4", "--max-street", "5000"], capsys)
    assert status == 0
    assert out.splitlines()[0].endswith("loss limit 100.00, table limit 5000 units per street, seed 4")
    assert "reached the goal (Won)" in out


@pytest.mark.parametrize("options, rules, seed", [([], "simulator", None), (["--rules", "live", "--seed", "2"], "live", 2)])
def test_json_holds_the_replay(capsys, options, rules, seed):
    status, out, _ = run_main([RECORD, *SETTING, *options, "--json"], capsys)
    assert status == 0
    document = json.loads(out)
    r = kestrel_odds.replay(kestrel_odds.read_results(RECORD), 0.1, 200, 20, 100, rules=rules, seed=seed)
    assert document["runs"] == [{"start": run.start, "spins": run.spins, "outcome": run.outcome,
                                 "final_balance": run.final_balance} for run in r.runs]
    assert (document["leftover"], document["results"], document["reached"]) == (r.leftover, 400, r.reached)
    assert document["settings"] == {"base_unit": 0.1, "initial_balance": 200, "goal": 20, "max_loss": 100,
                                    "rules": rules, "max_street": None, "seed": seed}
    assert document["pocket_test"]["p_value"] == r.pocket_test.p_value
    assert document["pocket_test"]["counts"] == list(r.pocket_test.counts)
    assert document["goal_test"]["p_value"] == r.goal_test.p_value
    assert document["goal_test"]["p_goal"] == r.goal_test.p_goal
    assert document["goal_outcome"] == r.goal_outcome


def test_the_picture_marks_every_runs_end(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    import matplotlib.axes

    marks, lines = [], []
    real_scatter, real_axhline = matplotlib.axes.Axes.scatter, matplotlib.axes.Axes.axhline

    def scatter(self, x, y, **kwargs):
        marks.extend((kwargs["label"], a, b) for a, b in zip(x, y))
        return real_scatter(self, x, y, **kwargs)

    def axhline(self, y=0, **kwargs):
        lines.append((y, kwargs.get("label")))
        return real_axhline(self, y, **kwargs)

    monkeypatch.setattr(matplotlib.axes.Axes, "scatter", scatter)
    monkeypatch.setattr(matplotlib.axes.Axes, "axhline", axhline)
    png = tmp_path / "replay.png"
    status, out, _ = run_main([RECORD, *SETTING, "--plot", str(png)], capsys)
    assert status == 0 and f"balance over the record written to {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    r = kestrel_odds.replay(kestrel_odds.read_results(RECORD), 0.1, 200, 20, 100)
    expected = {("run's end, goal reached" if run.outcome == "yes" else "run's end, goal not reached",
                 run.start + run.spins, run.final_balance) for run in r.runs}
    assert set(marks) == expected and len(marks) == len(r.runs)
    assert [line for line in lines if line[1]] == [(200.0, "starting balance 200.00"), (220.0, "goal 220.00"),
                                                   (100.0, "loss floor 100.00")]


@pytest.fixture
def drawn(monkeypatch):
    """The figures the replay writes, laid out as written."""
    pytest.importorskip("matplotlib")
    figures = []
    real_save = replay_cli.save

    def save(fig, path, **options):
        fig.canvas.draw()
        figures.append(fig)
        real_save(fig, path, **options)

    monkeypatch.setattr(replay_cli, "save", save)
    return figures


@pytest.mark.parametrize("options, setting", [
    ([], "simulator rules: base unit 0.10, balance 200.00, goal +20.00 (balance 220.00), loss limit 100.00"),
    (["--rules", "live", "--seed", "4", "--max-street", "5000"],
     "live rules: base unit 0.10, balance 200.00, goal +20.00 (balance 220.00), loss limit 100.00, table limit 5000 "
     "units per street, seed 4"),
])
def test_the_picture_names_its_setting_and_its_legend_covers_nothing(tmp_path, capsys, drawn, options, setting):
    png = tmp_path / "replay.png"
    status, out, _ = run_main([RECORD, *SETTING, *options, "--plot", str(png), "--json"], capsys)
    assert status == 0 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    document = json.loads(out)
    (fig,) = drawn
    balance, total = fig.axes
    assert " ".join(fig.get_suptitle().split()) == f"Replay of record.txt, {setting}"
    legend = balance.get_legend()
    assert legend.get_title().get_text() == f"{document['reached']} of {len(document['runs'])} runs reached the goal"
    assert legend.get_window_extent().y0 >= balance.get_window_extent().y1  # above the plot: over no line
    assert balance.get_ylabel() == "balance (currency)" and total.get_ylabel() == "change (currency)"
    assert total.get_xlabel() == "results of the record"
    # The change over all runs, a step at each run's end, its last as the report sums it.
    ends, changes = [0], [0.0]
    for run in document["runs"]:
        ends.append(run["start"] + run["spins"])
        changes.append(changes[-1] + run["final_balance"] - 200)
    (steps,) = [line for line in total.get_lines() if line.get_drawstyle() == "steps-post"]
    assert list(steps.get_xdata()) == ends and list(steps.get_ydata()) == pytest.approx(changes)
    assert total.get_title().startswith(f"Change over all runs so far: {changes[-1]:+.2f} after {len(ends) - 1} runs")


# ---- As a user runs it ---------------------------------------------------------------------------------

def test_the_command_as_a_user_runs_it():
    def command(*args):
        return subprocess.run([sys.executable, "-m", "kestrel_odds", "replay", *args], capture_output=True, text=True,
                              env=python_environment([BUILD_DIR]), timeout=120)

    done = command(RECORD, *SETTING)
    assert (done.returncode, done.stderr) == (0, "")
    assert "is the record fair?" in done.stdout
    done = command(RECORD, "0.1", "-200", "20", "100")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == "kestrel-odds replay: error: BALANCE must be greater than 0, got -200"
    done = command(RECORD + ".missing", *SETTING)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


def test_the_readmes_example_is_what_the_command_prints(capsys):
    readme = (pathlib.Path(__file__).parent.parent.parent / "README.md").read_text().splitlines()
    start = readme.index("    kestrel-odds replay tests/fixtures/replay/record.txt 0.1 200 20 100 --plot docs/replay.png")
    excerpt = []
    for line in readme[start + 2:]:
        if line and not line.startswith("    "):
            break
        excerpt.append(line[4:])
    status, out, _ = run_main([RECORD, *SETTING], capsys)
    assert status == 0
    shown = out.replace(RECORD, "tests/fixtures/replay/record.txt").splitlines()
    quoted = [line for line in excerpt if line.strip() not in ("", "...")]
    assert len(quoted) > 10 and all(line in shown for line in quoted)
    assert (pathlib.Path(__file__).parent.parent.parent / "docs" / "replay.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_replay_without_exact_odds_says_so(capsys, monkeypatch):
    def too_large(*args, **kwargs):
        raise kestrel_odds.ChainTooLarge("the chain passes 4000000 levels")
    monkeypatch.setattr(kestrel_odds.replays, "exact_odds", too_large)
    status, out, _ = run_main([RECORD, *SETTING], capsys)
    assert status == 0
    assert "none expected over 400 results at the exact odds unknown, two-sided exact p-value none" in out
    status, out, _ = run_main([RECORD, *SETTING, "--json"], capsys)
    goal = json.loads(out)["goal_test"]
    assert (goal["p_goal"], goal["expected"], goal["p_value"]) == (None, None, None)


# ---- Records as a user has them -----------------------------------------------------------------

def test_a_dash_reads_the_record_from_standard_input():
    record = pathlib.Path(RECORD).read_bytes()
    for data, column in ((record, []), (b"\xef\xbb\xbfspin,result\n" + b"".join(
            b"%d,%s" % (i, line) for i, line in enumerate(record.splitlines(keepends=True))) + b"\n\n", ["--column", "result"])):
        done = subprocess.run([sys.executable, "-m", "kestrel_odds", "replay", "-", *SETTING, *column, "--json"],
                              input=data, capture_output=True, env=python_environment([BUILD_DIR]), timeout=120)
        assert (done.returncode, done.stderr) == (0, b"")
        document = json.loads(done.stdout)
        assert (document["file"], document["results"]) == ("-", 400)
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", "replay", "-", *SETTING], input=b"3\n\n4\n",
                          capture_output=True, env=python_environment([BUILD_DIR]), timeout=120)
    assert done.returncode == 1
    assert done.stderr == b"kestrel-odds: <stdin>: line 2: an empty line is not a result of the wheel (a whole number 0 to 36)\n"


# The largest record, a file and standard input alike; past it, one line.
LARGEST = kestrel_odds._engine.LARGEST_RECORD
TOO_LARGE = f": larger than 1 GiB ({LARGEST} bytes): a record is read up to that size, no more\n"


def replayed_from(stdin, *args):
    """(status, stderr, peak resident memory in bytes) of `kestrel-odds replay ARGS` reading `stdin`."""
    child = subprocess.Popen([sys.executable, "-m", "kestrel_odds", "replay", *args, *SETTING, "-q"], stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=python_environment([BUILD_DIR]))
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, child.stderr.read().decode(), usage.ru_maxrss * 1024


def sparse(tmp_path, size):
    """A file of `size` bytes, none of them on the disk: read, its first line is longer than any result."""
    path = tmp_path / f"sparse-{size}"
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def test_a_record_without_end_on_standard_input_is_refused_in_bounded_memory():
    # `yes 7 | kestrel-odds replay - ...`, cut at three times the largest record: a reading without
    # bound fails the test without taking the machine's memory.
    endless = subprocess.Popen(f"yes 7 | head -c {3 * LARGEST}", shell=True, stdout=subprocess.PIPE)
    try:
        status, err, peak = replayed_from(endless.stdout, "-")
    finally:
        endless.kill()
        endless.wait()
    assert (status, err) == (1, "kestrel-odds: <stdin>" + TOO_LARGE)
    # The results kept of what was read, a byte each (every second byte a newline), and no more
    # (the sanitizer keeps freed memory a while, and its shadow of what is used).
    assert peak < (2 if SANITIZED else 1) * LARGEST


@pytest.mark.parametrize("size, on_stdin, refusal", [
    (LARGEST + 1, False, "{path}" + TOO_LARGE),
    (LARGEST + 1, True, "<stdin>" + TOO_LARGE),  # a file as standard input: refused before it is read, as a file
    (LARGEST, False, "{path}: line 1: a line of more than 4300 characters is not a result of the wheel"),
    (LARGEST, True, "<stdin>: line 1: a line of more than 4300 characters is not a result of the wheel"),
])
def test_a_record_file_is_refused_past_the_largest_before_it_is_read(tmp_path, size, on_stdin, refusal):
    path = sparse(tmp_path, size)
    with open(path, "rb") as record:
        status, err, _ = replayed_from(record, "-") if on_stdin else replayed_from(subprocess.DEVNULL, str(path))
    assert status == 1 and err.startswith("kestrel-odds: " + refusal.format(path=path)) and err.count("\n") == 1


RECORDS_AS_WRITTEN = [
    ("\ufeffspin,result\n1,5\n2,17\n\n", ["--column", "spin"], 0, r"^  results +2$"),
    ("\ufeff5\n17\n\n\n", [], 0, r"^  results +2$"),
    ("5\n17\n", ["--column", "1"], 1, r"line 1: the first line \('5'\) holds numbers only: it looks like results, "
                                      r"not a header; a CSV file's first line names its columns"),
    ("1,5\n2,17\n", ["--column", "1"], 1, r"line 1: the first line \('1', '5'\) holds numbers only"),
]


@pytest.mark.parametrize("content, options, status, shown", RECORDS_AS_WRITTEN)
def test_records_as_they_are_written(tmp_path, capsys, content, options, status, shown):
    status_got, out, err = run_main([record_file(tmp_path, content), *SETTING, *options], capsys)
    assert status_got == status
    assert re.search(shown, out if status == 0 else err, re.MULTILINE)


@pytest.mark.parametrize("results", [3000, 5000, 100_000])
def test_the_picture_of_a_long_record_is_its_band_with_every_runs_end(tmp_path, monkeypatch, capsys, drawn, results):
    # A line over thousands of results is a solid band: the record's span
    # instead, bucket by bucket, and each run's end marked in front of it.
    import matplotlib.axes

    calls = []
    real_fill, real_plot = matplotlib.axes.Axes.fill_between, matplotlib.axes.Axes.plot

    def fill_between(self, x, low, high, **kwargs):
        calls.append(("band", self, len(x)))
        return real_fill(self, x, low, high, **kwargs)

    def plot(self, *args, **kwargs):
        calls.append(("line", self, len(args[0]) if args else 0))
        return real_plot(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.axes.Axes, "fill_between", fill_between)
    monkeypatch.setattr(matplotlib.axes.Axes, "plot", plot)
    rng = __import__("random").Random(3)
    path = record_file(tmp_path, "".join(f"{rng.randint(0, 36)}\n" for _ in range(results)))
    png = tmp_path / "long.png"
    status, out, _ = run_main([path, *SETTING, "--plot", str(png)], capsys)
    assert status == 0 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (fig,) = drawn
    balance, total = fig.axes
    assert [(kind, n <= replay_cli.PLOT_POINTS) for kind, ax, n in calls if ax is balance] == [("band", True)]
    assert replay_cli.PLOT_POINTS <= balance.get_window_extent().width  # a line only while a result has a pixel
    assert all(kind == "line" for kind, ax, _ in calls if ax is total)  # the change over all runs so far
    r = kestrel_odds.replay(kestrel_odds.read_results(path), 0.1, 200, 20, 100)
    marked = [point for collection in balance.collections if collection.get_label().startswith("run's end")
              for point in map(tuple, collection.get_offsets())]
    if len(r.runs) <= replay_cli.MAX_MARKED:
        assert sorted(marked) == sorted((run.start + run.spins, run.final_balance) for run in r.runs)
    else:  # (too many to tell apart: the change over all runs tells them)
        assert marked == []
