"""kestrel-odds season: every value judged before any work, one error style,
the season's figures as text and as JSON against the season worked out
directly, the picture."""
import json
import math
import os
import subprocess
import sys

import pytest

import kestrel_odds
from conftest import BUILD_DIR, python_environment
from kestrel_odds import cli, season_cli
from test_risk import direct_tail

SETTING = ["0.1", "200", "20", "100"]


def command(*args, stdout=subprocess.PIPE):
    """`kestrel-odds season ARGS` in a child process, as a user runs it."""
    return subprocess.run([sys.executable, "-m", "kestrel_odds", "season", *args], stdout=stdout,
                          stderr=subprocess.PIPE, text=True, env=python_environment([BUILD_DIR]), timeout=120)


def run_main(args, capsys):
    """(status, stdout, stderr) of `kestrel-odds season ARGS` run in this process."""
    try:
        status = cli.main(["season", *args])
    except SystemExit as ended:  # argparse's usage errors, --help and --version
        status = ended.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def no_work(monkeypatch):
    """The command with its work replaced by a failure."""
    def work(*args, **kwargs):
        raise AssertionError("the work started")
    monkeypatch.setattr(season_cli, "exact_odds", work)


def direct(settings, rules, max_street, runs):
    """The season's figures read off its distribution directly (the sums,
    the quantile by a scan, the tail by exact fractions)."""
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
    season = odds.season(runs)
    dist = season.distribution
    cumulative = [math.fsum(p for _, p in dist[:i + 1]) for i in range(len(dist))]
    var, es = direct_tail(dist, 0.95)
    return season, {
        "p_ahead": math.fsum(p for t, p in dist if t > 0),
        "p_even": math.fsum(p for t, p in dist if t == 0),
        "p_behind": math.fsum(p for t, p in dist if t < 0),
        "expected_total": runs * (odds.expected_balance - odds.initial_balance),
        "quantiles": {q: next(t for (t, _), c in zip(dist, cumulative) if c >= q - 1e-12) for q in (0.05, 0.5, 0.95)},
        "value_at_risk": var, "expected_shortfall": es,
    }


def assert_least_bankroll(season, risk, bankroll):
    """`bankroll` is the fewest whole cents whose chance of stopping early is at most `risk`."""
    assert round(bankroll, 2) == bankroll
    assert season.p_stopped(bankroll) <= risk
    assert bankroll == 0 or season.p_stopped(round(bankroll - 0.01, 2)) > risk


# ---- Nonsense, refused before any work --------------------------------------------------

USAGE_ERRORS = [
    (["0", *SETTING], "RUNS must be a whole number from 1 to 100000, got 0"),
    (["-3", *SETTING], "RUNS must be a whole number from 1 to 100000, got -3"),
    (["100001", *SETTING], "RUNS must be a whole number from 1 to 100000, got 100001"),
    (["2.5", *SETTING], "argument RUNS: not a whole number: '2.5'"),
    (["twenty", *SETTING], "argument RUNS: not a whole number: 'twenty'"),
    (["", *SETTING], "argument RUNS: not a whole number: ''"),
    (["0", "-1", "200", "20", "100"], "RUNS must be a whole number"),  # the first argument judged first
    (["20", "0.1", "-200", "20", "100"], "BALANCE must be greater than 0, got -200"),
    (["20", "0", "200", "20", "100"], "BASE_UNIT must be greater than zero, got 0"),
    (["20", "0.1", "200", "nan", "100"], "GOAL must be a finite number, got nan"),
    (["20", "0.1", "200", "20"], "the following arguments are required: MAX_LOSS"),
    (["20", *SETTING, "--max-street", "5"], "--max-street needs --rules live"),
    (["20", *SETTING, "--rules", "live", "--max-street", "0"], "--max-street must be greater than 0, got 0"),
    (["20", *SETTING, "--rules", "bogus"], "argument --rules: invalid choice: 'bogus'"),
    (["20", *SETTING, "--bankroll", "-1"], "--bankroll must lie within 0 and 68719476736, got -1"),
    (["20", *SETTING, "--bankroll", "1e300"], "--bankroll must lie within 0 and"),
    (["20", *SETTING, "--bankroll", "nan"], "--bankroll must be a finite number, got nan"),
    (["20", *SETTING, "--bankroll", "inf"], "--bankroll must be a finite number, got inf"),
    (["20", *SETTING, "--bankroll", "lots"], "argument --bankroll: not a number: 'lots'"),
    (["20", *SETTING, "--risk", "1.5"], "--risk must lie within 0 and 1, got 1.5"),
    (["20", *SETTING, "--risk", "-0.01"], "--risk must lie within 0 and 1, got -0.01"),
    (["20", *SETTING, "--risk", "-inf"], "--risk must be a finite number, got -inf"),
    (["20", *SETTING, "--no-such-option"], "unrecognized arguments: --no-such-option"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_nonsense_is_a_usage_error_before_any_work(no_work, capsys, args, message):
    status, out, err = run_main(args, capsys)
    assert status == 2 and out == ""
    *usage, last = err.splitlines()
    assert usage[0].startswith("usage: kestrel-odds season")
    assert last.startswith(f"kestrel-odds season: error: {message}"), err


@pytest.mark.parametrize("path, message", [("/no/such/folder/season.png", "not a writable file in an existing folder"),
                                           ("season.nosuchformat", "its suffix names no format of")])
def test_a_plot_that_cannot_be_written_fails_before_any_work(no_work, capsys, tmp_path, monkeypatch, path, message):
    pytest.importorskip("matplotlib")
    monkeypatch.chdir(tmp_path)
    status, out, err = run_main(["20", *SETTING, "--plot", path], capsys)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("kestrel-odds: cannot write a picture to ") and message in err


@pytest.mark.parametrize("limits, words", [((10, 10**15), "totals in an array"), ((10**9, 10), "units of work")])
def test_a_season_too_large_is_one_line_and_status_1(capsys, monkeypatch, limits, words):
    monkeypatch.setattr(kestrel_odds.season, "SEASON_LIMITS", limits)
    status, out, err = run_main(["20", *SETTING], capsys)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("kestrel-odds: too large to work out exactly: a season of 20 runs ")
    assert words in err


def test_ctrl_c_is_one_line_and_status_130(capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(kestrel_odds.odds.ExactOdds, "season", interrupted)
    status, out, err = run_main(["20", *SETTING], capsys)
    assert (status, out, err) == (130, "", "kestrel-odds: interrupted\n")


# ---- The report ------------------------------------------------------------------------------

def test_the_report_shows_the_season_and_its_bankroll(capsys):
    status, out, err = run_main(["20", *SETTING, "--bankroll", "400", "--risk", "0.02"], capsys)
    assert (status, err) == (0, "")
    season, want = direct((0.1, 200, 20, 100), "simulator", None, 20)
    lines = out.splitlines()
    assert lines[0] == ("season of 20 runs, simulator rules: base unit 0.10, balance 200.00, goal +20.00 "
                        "(balance 220.00), loss limit 100.00")

    def row(name):
        found = [line for line in lines if line.startswith(f"  {name}  ")]
        assert len(found) == 1, (name, out)
        return found[0][len(name) + 4:].strip()

    assert row("ahead") == f"{100 * want['p_ahead']:.4f} %"
    assert row("even") == f"{100 * want['p_even']:.4f} %"
    assert row("behind") == f"{100 * want['p_behind']:.4f} %"
    assert row("expected total") == f"{want['expected_total']:+.2f}"
    assert row("total, 5 % / 50 % / 95 %") == " / ".join(f"{t:+.2f}" for t in want["quantiles"].values())
    assert row("value at risk, 95 %") == (f"a loss of {want['value_at_risk']:.2f} "
                                          f"(expected shortfall {want['expected_shortfall']:.2f})")
    # The bankrolls in the order of their chances, --risk's among them.
    shown = [(line.split(" chance")[0].removeprefix("  for a "), float(line.split()[-1]))
             for line in lines if line.startswith("  for a ")]
    assert [name for name, _ in shown] == ["1 %", "2 %", "5 %", "10 %"]
    for (_, bankroll), risk in zip(shown, (0.01, 0.02, 0.05, 0.1)):
        assert_least_bankroll(season, risk, bankroll)
    assert "with a bankroll of 400.00" in lines
    assert row("chance of stopping early") == f"{100 * season.p_stopped(400):.4f} %"
    assert row("runs played on average") == f"{season.expected_runs(400):.2f} of 20"
    assert 0 < season.p_stopped(400) < 0.05 < season.p_stopped(season.loss_limit)


def test_the_report_without_a_bankroll_has_no_bankroll_section(capsys):
    status, out, _ = run_main(["1", "1", "100", "10", "50"], capsys)
    assert status == 0 and out.splitlines()[0].startswith("season of 1 run, ")
    assert "with a bankroll" not in out and "for a 5 % chance of stopping early" in out


@pytest.mark.parametrize("rules, max_street, runs, bankroll, risk", [
    ("simulator", None, 20, 400, 0.02),
    ("live", 20, 7, 150.005, 0.5),
    ("live", None, 1, 99.99, 1),  # one run: a bankroll below the loss limit stops at once
    ("simulator", None, 3, 0, 0),
])
def test_json_holds_the_seasons_figures(capsys, rules, max_street, runs, bankroll, risk):
    extra = ["--rules", rules, *(["--max-street", str(max_street)] if max_street else [])]
    status, out, err = run_main(["--json", *extra, str(runs), *SETTING, "--bankroll", str(bankroll),
                                 "--risk", str(risk)], capsys)
    assert (status, err) == (0, "")
    document = json.loads(out)
    season, want = direct((0.1, 200, 20, 100), rules, max_street, runs)
    risks = sorted({0.01, 0.05, 0.1, risk})
    assert document == {
        "version": kestrel_odds.__version__,
        "settings": {"runs": runs, "base_unit": 0.1, "initial_balance": 200, "goal": 20, "max_loss": 100,
                     "rules": rules, "max_street": max_street, "bankroll": bankroll, "risk": risk},
        "runs": runs,
        "p_ahead": pytest.approx(want["p_ahead"], abs=1e-12),
        "p_even": pytest.approx(want["p_even"], abs=1e-12),
        "p_behind": pytest.approx(want["p_behind"], abs=1e-12),
        "expected_total": want["expected_total"],
        "quantiles": [{"q": q, "total": t} for q, t in want["quantiles"].items()],
        "value_at_risk": {"level": 0.95, "value_at_risk": pytest.approx(want["value_at_risk"], abs=1e-9),
                          "expected_shortfall": pytest.approx(want["expected_shortfall"], abs=1e-9)},
        "bankroll_for": [{"risk": r, "bankroll": season.bankroll_for(r)} for r in risks],
        "bankroll": {"bankroll": bankroll, "p_stopped": season.p_stopped(bankroll),
                     "expected_runs": season.expected_runs(bankroll)},
    }
    for entry in document["bankroll_for"]:
        assert_least_bankroll(season, entry["risk"], entry["bankroll"])
    assert document["p_ahead"] + document["p_even"] + document["p_behind"] == pytest.approx(1, abs=1e-12)
    if runs == 1:  # the run itself
        assert document["bankroll"]["p_stopped"] == 1.0 and document["bankroll"]["expected_runs"] == 0.0
        assert document["value_at_risk"]["value_at_risk"] == season.value_at_risk() == pytest.approx(
            kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules).value_at_risk())


def test_json_without_a_bankroll(capsys):
    status, out, _ = run_main(["--json", "5", *SETTING], capsys)
    document = json.loads(out)
    assert status == 0 and document["bankroll"] is None and document["settings"]["risk"] is None
    assert [entry["risk"] for entry in document["bankroll_for"]] == [0.01, 0.05, 0.1]


# ---- The picture ---------------------------------------------------------------------------------

def test_the_picture_marks_zero_and_the_expected_total(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    figures = []
    real = season_cli.save
    monkeypatch.setattr(season_cli, "save", lambda fig, path, **options: (figures.append(fig),
                                                                          real(fig, path, **options)))
    png = tmp_path / "season.png"
    status, out, _ = run_main(["12", "--rules", "live", "--max-street", "20", *SETTING, "--bankroll", "300",
                               "--plot", str(png)], capsys)
    assert status == 0 and f"season's total and bankroll written to {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    season, want = direct((0.1, 200, 20, 100), "live", 20, 12)
    (fig,) = figures
    total, stopping = fig.axes
    lines = {line.get_label(): line for line in total.get_lines()}
    assert list(lines["even (0.00)"].get_xdata()) == [0, 0]
    assert list(lines[f"expected total {want['expected_total']:+.2f}"].get_xdata()) == [want["expected_total"]] * 2
    # Each axis of money says so, the probabilities in per cent; the title names the setting.
    assert [ax.get_xlabel() for ax in fig.axes] == ["total after 12 runs (currency)",
                                                    "bankroll set aside for the season (currency)"]
    assert [ax.get_ylabel() for ax in fig.axes] == ["probability (%)", "chance of stopping early (%)"]
    assert fig._suptitle.get_text().replace("\n", ": ", 1) == out.splitlines()[0]
    # The curve is the season's chance of stopping early, marked at each bankroll the report names.
    curve = stopping.get_lines()[0]
    for w, p in zip(curve.get_xdata(), curve.get_ydata()):
        assert p == pytest.approx(100 * season.p_stopped(w))
    marked = list(stopping.get_lines()[1].get_xdata())
    assert marked == [season.bankroll_for(r) for r in (0.01, 0.05, 0.1)]
    assert list(stopping.get_lines()[2].get_xdata()) == [300]
    # The legends lie outside the panels, so that they cover no data.
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(fig)  # (the saved figure was closed)
    canvas.draw()
    renderer = canvas.get_renderer()
    for ax in fig.axes:
        legend, inside = ax.get_legend().get_window_extent(renderer), ax.get_window_extent(renderer)
        assert legend.y1 <= inside.y0, "a legend over the panel"
    # Zero and the expected total lie within the drawn totals.
    low, high = total.get_xlim()
    assert low < min(0, want["expected_total"]) and max(0, want["expected_total"]) < high


# ---- As a user runs it ---------------------------------------------------------------------------

def test_help_names_the_season_and_its_options():
    done = command("--help")
    text = " ".join(done.stdout.split())
    assert done.returncode == 0 and text.startswith("usage: kestrel-odds season ")
    for words in ("RUNS BASE_UNIT BALANCE GOAL MAX_LOSS", "--bankroll W", "--risk R", "--plot FILE.png",
                  "less than MAX_LOSS is left", "Status: 0 done, 1 the work failed, 2 a usage error"):
        assert words in text, words


def test_the_command_as_a_user_runs_it():
    done = command("20", *SETTING)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("season of 20 runs, simulator rules: ")
    done = command("0", *SETTING)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == "kestrel-odds season: error: RUNS must be a whole number from 1 to 100000, got 0"
    done = command("--json", "20", *SETTING, "--bankroll", "380")
    assert (done.returncode, done.stderr) == (0, "")
    document = json.loads(done.stdout)  # strict JSON: no NaN or Infinity
    season = kestrel_odds.exact_odds(0.1, 200, 20, 100).season(20)
    assert document["p_ahead"] == season.p_ahead and document["expected_total"] == season.expected_total
    assert document["bankroll"]["p_stopped"] == season.p_stopped(380) <= 0.05


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["20", *SETTING], ["--json", "20", *SETTING], ["--help"]], ids=" ".join)
def test_a_full_disk_is_one_line_and_status_1(args):
    with open("/dev/full", "w") as full:
        done = command(*args, stdout=full)
    assert (done.returncode, done.stderr) == (1, "kestrel-odds: cannot write the report: No space left on device\n")


def test_the_season_is_exported_by_name():
    assert "Season" in kestrel_odds.__all__ and "Season" in dir(kestrel_odds)
    assert type(kestrel_odds.exact_odds(1, 100, 10, 50).season(2)) is kestrel_odds.Season
