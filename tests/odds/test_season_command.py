"""kestrel-odds season: every value judged before any work, one error style,
the season's figures as text and as JSON against the season worked out
directly, the picture."""
import itertools
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kestrel_odds
from kestrel_odds.cli import table_gap
from conftest import BUILD_DIR, python_environment
from kestrel_odds import _engine, cli
from kestrel_odds.cli import season_cli
from kestrel_odds.season import DIRECT, SEASON_LIMITS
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
        "expected_total": runs * odds.expected_change,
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
    (["20", *SETTING, "--max-street", "5"], "--max-street applies to the live rules only"),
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


def test_a_season_too_large_is_one_line_and_status_1(capsys, monkeypatch):
    # 10 totals in an array: a run's 364 grains of changes take none.
    monkeypatch.setattr(kestrel_odds.season, "SEASON_LIMITS", (10, 10**15))
    status, out, err = run_main(["20", *SETTING], capsys)
    assert (status, out) == (1, "")
    assert err == ("kestrel-odds: too large to work out exactly: a season of 20 runs with these settings would hold "
                   "7261 totals in an array, more than 10, the limit: not one run of these settings\n")


def stopping_refused(odds, runs, work):
    """The engine's refusal of a season's stopping chain past `work` (or of
    the whole season, below its total's own work), or None."""
    balances, probabilities = odds._packed  # noqa: SLF001 - the package's own result
    try:
        return _engine.season(balances, probabilities, odds.initial_balance, runs, SEASON_LIMITS[0], work, DIRECT, None)[7]
    except kestrel_odds.ChainTooLarge as refused:
        return str(refused)


@pytest.fixture
def short_chain(monkeypatch):
    """The season's limits with the least work that takes the stopping chain
    of 150 runs of SETTING (and a total of 200, whose work is less): that work."""
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    low, high = 1, 10**12
    while low < high:
        middle = (low + high) // 2
        low, high = (low, middle) if stopping_refused(odds, 150, middle) is None else (middle + 1, high)
    assert stopping_refused(odds, 151, low) is not None
    monkeypatch.setattr(kestrel_odds.season, "SEASON_LIMITS", (SEASON_LIMITS[0], low))
    return low


@pytest.mark.parametrize("json_out", [False, True])
def test_a_stopping_chain_past_its_limit_leaves_the_total(capsys, short_chain, json_out):
    # A season of 200 stands on its total alone, and its one line names the 150.
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    status, out, err = run_main(["200", *SETTING, "--bankroll", "300", *(["--json"] if json_out else [])], capsys)
    assert (status, err) == (0, "")
    why = (re.escape("too large to work out exactly: the chance of stopping early in a season of 200 runs with "
                     "these settings would take ") + r"\d+" +
           re.escape(f" units of work, more than {short_chain}, the limit: it is worked out for at most 150 runs of "
                     "these settings"))
    if json_out:
        document = json.loads(out)
        assert (document["bankroll_for"], document["bankroll"]) == (None, None)
        assert re.fullmatch(why, document["stopping_refused"])
        assert document["p_ahead"] == odds.season(200).p_ahead
    else:
        assert re.search(f"\n  not worked out: {why}\n$", out)
        assert "chance of stopping early  " not in out and "\n  ahead  " in out


def test_a_picture_without_the_stopping_chain_says_why(capsys, monkeypatch, tmp_path, short_chain):
    plt = pytest.importorskip("matplotlib.pyplot")
    status, out, err = run_main(["200", *SETTING, "--plot", str(tmp_path / "s.png")], capsys)
    assert (status, err) == (0, "") and out.endswith(f"written to {tmp_path / 's.png'}\n")
    assert (tmp_path / "s.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    texts = []
    monkeypatch.setattr(season_cli, "save", lambda fig, path, dpi: texts.extend(
        t.get_text() for ax in fig.axes for t in ax.texts))
    run_main(["200", *SETTING, "--plot", str(tmp_path / "t.png")], capsys)
    assert len(texts) == 1 and texts[0].startswith("the chance of stopping early: not worked out\n(")
    assert f"more than {short_chain}, the limit: it is worked out for at most 150 runs" in texts[0]
    plt.close("all")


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


def negative_zeros(value):
    """The figures of a JSON document that are -0.0."""
    if isinstance(value, dict):
        return [z for item in value.values() for z in negative_zeros(item)]
    if isinstance(value, list):
        return [z for item in value for z in negative_zeros(item)]
    return [value] if isinstance(value, float) and value == 0 and math.copysign(1, value) < 0 else []


def in_words(loss):
    return f"a loss of {loss:.2f}" if loss >= 0 else f"a gain of {-loss:.2f}"


# A setting, and why a run with it places no stake (None where it does).
SEASONS = {
    "no stake ever placed": (["10", "50", "200", "20", "100"], "the base unit is above the goal"),
    "the worst seasons a gain": (["10", "0.0001", "200", "20", "100"], None),
    "the worst seasons a loss": (["20", *SETTING], None),
}


@pytest.mark.parametrize("case", list(SEASONS))
def test_what_a_season_risks_reads_right_and_a_stake_never_placed_is_said(capsys, case):
    args, why = SEASONS[case]
    season, want = direct(tuple(map(float, args[1:])), "simulator", None, int(args[0]))
    status, out, err = run_main([*args, "-q"], capsys)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    no_stake = f"not eligible: {why}: a run with this base unit places no stake"
    assert (no_stake in lines) == (why is not None) and not any("places no stake" in line for line in lines[2:])
    if why is not None:
        assert want["p_even"] == 1.0 and lines[1] == no_stake
    # The value at risk and the shortfall each a loss or a gain in words, as
    # the season's own distribution gives them (a shortfall that is a loss as
    # its amount alone).
    var, es = want["value_at_risk"], want["expected_shortfall"]
    assert (var < 0) == (case == "the worst seasons a gain")
    shown = [line.split("  ")[-1].strip() for line in lines if line.startswith("  value at risk, 95 %")]
    assert shown == [f"{in_words(var)} (expected shortfall {in_words(es) if es < 0 else f'{es:.2f}'})"]
    assert es >= var  # the mean of the worst seasons is no better than the least of them

    status, out, err = run_main([*args, "--json"], capsys)
    assert (status, err) == (0, "")
    document = json.loads(out)
    assert (document["eligible"], document["ineligible"]) == (why is None, why)
    assert document["value_at_risk"]["expected_shortfall"] == pytest.approx(es, abs=1e-9)
    assert negative_zeros(document) == [] and "-0.0" not in out
    assert negative_zeros([season.value_at_risk(), season.expected_shortfall()]) == []  # nor from the API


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
    # A run's stakes and what its rules pay beyond a table (the simulator's
    # zero street a little less), the live rules' run beside the simulator's.
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=max_street)
    run = document.pop("run")
    assert run == {"expected_staked": odds.expected_staked, "house_take": odds.expected_staked / 37,
                   "table_gap": odds.table_gap, "beyond_table": rules == "simulator",
                   "beyond_table_why": [table_gap.ZERO_STREET] if rules == "simulator" else [],
                   "beyond_table_line": table_gap.gap_line(odds, runs)}
    assert (run["beyond_table_line"] is None) == (rules == "live")
    live = document.pop("live_rules")
    if rules == "simulator":
        assert f"({abs(runs * odds.table_gap):.2f} over the {runs} runs; " in run["beyond_table_line"]
        on_live = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live")
        assert (live["p_goal"], live["expected_change"]) == (on_live.p_goal, on_live.expected_balance - 200)
    else:
        assert live is None
    assert document == {
        "version": kestrel_odds.__version__,
        "settings": {"runs": runs, "base_unit": 0.1, "initial_balance": 200, "goal": 20, "max_loss": 100,
                     "rules": rules, "max_street": max_street, "bankroll": bankroll, "risk": risk},
        "runs": runs,
        "eligible": True,
        "ineligible": None,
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
        "stopping_refused": None,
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
    (width,) = {round(bar.get_width(), 9) for bar in total.patches}
    assert [ax.get_ylabel() for ax in fig.axes] == [f"chance of a total within a bar of {width:.2f} (%)",
                                                    "chance of stopping early (%)"]
    # Each bar the chance of a total within its width (k w, (k + 1) w], in per cent; those
    # right of 0, green, the chance of ending ahead (but for the far tail left out).
    # (The far tails left out: the totals from the TAIL quantile to the 1 - TAIL one, 0 and the mean among them.)
    shown = (min(season.quantile(season_cli.TAIL), 0, want["expected_total"]),
             max(season.quantile(1 - season_cli.TAIL), 0, want["expected_total"]))
    for bar in total.patches:
        left = round(bar.get_x(), 9)
        within = math.fsum(p for t, p in season.distribution
                           if left < t <= left + width + 1e-9 and shown[0] <= t <= shown[1])
        assert bar.get_height() == pytest.approx(100 * within, abs=1e-9)
        assert (bar.get_facecolor()[1] > bar.get_facecolor()[0]) == (left >= 0)  # green right of 0, red left
    ahead = math.fsum(bar.get_height() for bar in total.patches if bar.get_x() >= 0)
    assert ahead == pytest.approx(100 * season.p_ahead, abs=1e-3)
    assert any(f"ahead: {100 * season.p_ahead:.4f} %" == text.get_text() for text in total.get_legend().get_texts())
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


def test_help_tells_what_bounds_the_runs_as_the_engine_refuses_them():
    # Each bound with the most runs of the main job's setting, as the refusals name them.
    text = " ".join(command("--help").stdout.split())
    assert " ".join(season_cli.RUNS_BOUNDS.split()) in text
    assert f"1 to {kestrel_odds.season.MAX_RUNS}, " in text and f"within {SEASON_LIMITS[0]} totals" in text
    total, stopping = (int(n) for n in re.findall(r"at most (\d+) runs of 0.1 200 20 100", season_cli.RUNS_BOUNDS))
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    with pytest.raises(kestrel_odds.ChainTooLarge, match=f": at most {total} runs of these settings$"):
        odds.season(total + 1)

    class Began(Exception):
        pass

    def began(done):
        raise Began
    balances, probabilities = odds._packed  # noqa: SLF001 - the package's own result
    with pytest.raises(Began):  # past every check before the work: taken
        _engine.season(balances, probabilities, odds.initial_balance, total, *SEASON_LIMITS, DIRECT, began)
    assert odds.season(2000).stopping_refused.endswith(f"worked out for at most {stopping} runs of these settings")
    assert stopping_refused(odds, stopping, SEASON_LIMITS[1]) is None


def test_the_readmes_season_past_its_stopping_chain_is_what_the_command_prints(capsys):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    command_line = "      kestrel-odds season 10000 0.1 200 20 100\n\n"
    lines = readme[readme.index(command_line) + len(command_line):].split("\n")
    shown = "\n".join(line[6:] for line in itertools.takewhile(lambda line: not line or line[:6] == " " * 6, lines))
    shown = shown.rstrip("\n") + "\n"
    status, out, err = run_main(["10000", *SETTING, "-q"], capsys)
    assert (status, err, out) == (0, "", shown)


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


def test_a_season_ahead_for_sure_says_what_no_table_pays(capsys):
    # The simulator's rules let this season end ahead for certain: the report says
    # that a table would not pay it, and shows the live rules' run beside it.
    status, out, _ = run_main(["10", "0.0001", "200", "20", "100", "-q"], capsys)
    assert status == 0
    lines = out.splitlines()
    assert "  ahead                     100.0000 %" in lines
    assert "  the live rules            a run reaches the goal 61.7098 %, expected total -74.20" in lines
    (told,) = [line for line in lines if line.startswith("beyond a table: ")]
    assert told.startswith("beyond a table: these rules pay 29.55 a run more than a table would "
                           "(295.54 over the 10 runs; expected change +20.15, ")
    status, out, _ = run_main(["10", "0.0001", "200", "20", "100", "--rules", "live", "-q"], capsys)
    assert status == 0 and "the live rules" not in out
    assert "beyond a table: these rules pay 3.33 a run more than a table would" in out  # (cents rounded)
