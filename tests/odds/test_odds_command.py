"""The kestrel-odds command: every setting judged before any work, one error
style, the report as text and as JSON, the picture."""
import json
import os
import subprocess
import sys

import pytest

import kestrel_odds
import plain_best_play
import plain_odds
import plain_risk
from conftest import BUILD_DIR, python_environment, run_main, stop_work
from kestrel_odds import cli
from kestrel_odds.cli import odds_cli, options, pictures, table_gap

USAGE = "usage: kestrel-odds"


def command(*args, cwd=None):
    # The caller's environment, so that the sanitizer run's settings reach the child too.
    return subprocess.run([sys.executable, "-m", "kestrel_odds", *args], capture_output=True, text=True,
                          env=python_environment([BUILD_DIR]), timeout=120, cwd=cwd)


@pytest.fixture
def no_work(monkeypatch):
    """The command with its work replaced by a failure: a setting refused
    before it never reaches it."""
    stop_work(monkeypatch, odds_cli, "exact_odds", "best_base_unit")


# ---- Nonsense, refused before any work --------------------------------------------------

SETTING = ["1", "100", "10", "50"]

USAGE_ERRORS = [
    # the four amounts: each > 0 and finite, negative ones read as values
    (["0.1", "-200", "20", "100"], "BALANCE must be greater than 0, got -200"),
    (["0.1", "200", "-20", "100"], "GOAL must be greater than 0, got -20"),
    (["0.1", "200", "20", "-100"], "MAX_LOSS must be greater than 0, got -100"),
    (["0", "200", "20", "100"], "BASE_UNIT must be greater than zero, got 0"),
    (["-0.5", "200", "20", "100"], "BASE_UNIT must be greater than zero, got -0.5"),
    (["1", "200", "0", "100"], "GOAL must be greater than 0, got 0"),
    (["-inf", "100", "10", "50"], "BASE_UNIT must be a finite number, got -inf"),
    (["1", "inf", "10", "50"], "BALANCE must be a finite number, got inf"),
    (["1", "100", "nan", "50"], "GOAL must be a finite number, got nan"),
    (["1", "100", "10", "1e400"], "MAX_LOSS must be a finite number, got inf"),
    (["1", "1e300", "10", "50"], "BALANCE must lie within ±"),
    (["1", "-1e5", "10", "50"], "BALANCE must be greater than 0, got -100000.0"),
    (["1", "ten", "10", "50"], "argument BALANCE: not a number: 'ten'"),
    (["1", "100", "10"], "the following arguments are required: MAX_LOSS"),
    # the table limit
    (["--rules", "live", "--max-street", "0", *SETTING], "--max-street must be greater than 0, got 0"),
    (["--rules", "live", "--max-street", "-5", *SETTING], "--max-street must be greater than 0, got -5"),
    (["--rules", "live", "--max-street", "nan", *SETTING], "--max-street must be a number, got nan"),
    (["--max-street", "5", *SETTING], "--max-street applies to the live rules only"),
    (["--rules", "bogus", *SETTING], "argument --rules: invalid choice: 'bogus'"),
    # the list of base units
    ([*SETTING, "--base-units="], "argument --base-units: no base unit given"),
    ([*SETTING, "--base-units", " "], "argument --base-units: no base unit given"),
    ([*SETTING, "--base-units", "0.1,,0.2"], "argument --base-units: an empty item in '0.1,,0.2'"),
    ([*SETTING, "--base-units", "0.1,"], "argument --base-units: an empty item in '0.1,'"),
    ([*SETTING, "--base-units", "0.1,x"], "argument --base-units: not a number: 'x'"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_nonsense_is_a_usage_error_before_any_work(no_work, capsys, args, message):
    status, out, err = run_main(args, capsys)
    assert status == 2 and out == ""
    *usage, last = err.splitlines()
    assert usage[0].startswith(USAGE)
    assert last.startswith(f"kestrel-odds: error: {message}"), err


FAILURES = [
    (["--plot", "/no/such/folder/odds.png"], "not a writable file in an existing folder"),
    (["--plot", "odds.nosuchformat"], "its suffix names no format of"),
    (["--plot", "odds"], "its suffix names no format of"),
    (["--plot", "."], "its suffix names no format of"),
]


@pytest.mark.parametrize("args, message", FAILURES, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_a_plot_that_cannot_be_written_fails_before_any_work(no_work, capsys, tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    status, out, err = run_main([*SETTING, *args], capsys)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("kestrel-odds: cannot write a picture to ") and message in err


def test_a_plot_without_matplotlib_fails_before_any_work(no_work, capsys, monkeypatch, tmp_path):
    real = pictures.importlib.util.find_spec
    monkeypatch.setattr(pictures.importlib.util, "find_spec", lambda name: None if name == "matplotlib" else real(name))
    status, out, err = run_main([*SETTING, "--plot", str(tmp_path / "odds.png")], capsys)
    assert (status, out) == (1, "")
    assert err == "kestrel-odds: --plot needs matplotlib (pip install '.[plot]' in the clone)\n"


def test_a_chain_too_large_is_one_line_and_status_1(capsys, monkeypatch):
    monkeypatch.setattr(kestrel_odds.odds, "CHAIN_LIMITS", (10, 10, 10, 10))
    status, out, err = run_main(["0.01", "1000", "100", "1000"], capsys)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("kestrel-odds: too large to work out exactly: "), err


def test_an_engine_refusal_names_the_commands_settings():
    assert options.readable("initial_balance must be x; max_street and base_unit, goal, max_loss") == (
        "BALANCE must be x; --max-street and BASE_UNIT, GOAL, MAX_LOSS")


def test_negative_values_are_values_in_every_place(no_work, capsys):
    # Before, argparse took "-1,1" and "-inf" for options.
    status, _, err = run_main(["-inf", "100", "10", "50", "--base-units", "-1,1"], capsys)
    assert status == 2 and "BASE_UNIT must be a finite number, got -inf" in err
    status, _, err = run_main(["--base-units", "-1,1", "1", "100", "10", "-50"], capsys)
    assert status == 2 and "MAX_LOSS must be greater than 0, got -50" in err
    status, _, err = run_main(["--base-units", "-1", *SETTING, "--no-such-option"], capsys)
    assert status == 2 and "unrecognized arguments: --no-such-option" in err


# ---- The report ------------------------------------------------------------------------------

def test_the_report_shows_the_exact_odds(capsys):
    status, out, err = run_main(["1", "100", "50", "100", "--base-units", "1,2,200,-1,nan"], capsys)
    assert (status, err) == (0, "")
    odds = kestrel_odds.exact_odds(1, 100, 50, 100)
    found = kestrel_odds.best_base_unit([1, 2, 200, -1, float("nan")], 100, 50, 100)
    low, high = odds.percentage_band()
    lines = out.splitlines()
    assert lines[0] == ("exact odds, simulator rules: base unit 1.00, balance 100.00, goal +50.00 (balance 150.00), "
                        "loss limit 100.00")
    assert f"  reached the goal (yes)  {100 * odds.p_goal:8.4f} %" in lines
    assert f"  did not (no)            {100 * odds.outcomes['no']:8.4f} %" in lines
    change = odds.expected_balance - 100
    assert any(line.startswith("  expected final balance ") and line.endswith(
        f"{odds.expected_balance:.2f} ({'+' if change >= 0 else '-'}{abs(change):.2f} on 100.00)") for line in lines)
    assert any(line.startswith("  mean number of spins ") and line.endswith(f"{odds.expected_spins:.2f}")
               for line in lines)
    assert f"95 % of the time within {low:.2f} % .. {high:.2f} %" in out
    table = lines[lines.index("base unit  chance of the goal") + 1:]
    p1, p2 = found.table[0][1], found.table[1][1]
    assert table == [f"     1.00  {100 * p1:8.4f} %", f"     2.00  {100 * p2:8.4f} %",
                     "   200.00  not eligible: the base unit is above the goal",
                     "    -1.00  not eligible: the base unit is not above zero",
                     "      nan  not eligible: the base unit is not above zero",
                     f"best base unit: {found.best[0]:.2f} at {100 * found.best[1]:.4f} %"]


def test_the_live_report_names_its_table_limit_and_outcomes(capsys):
    status, out, _ = run_main(["--rules", "live", "0.5", "100", "10", "50"], capsys)
    assert status == 0 and "no table limit" in out.splitlines()[0]
    status, out, _ = run_main(["--rules", "live", "--max-street", "20", "0.5", "100", "10", "50"], capsys)
    assert status == 0 and "table limit 20 units per street" in out.splitlines()[0]
    for shown in ("reached the goal (Won)", "stopped: the next stake would pass the loss limit (Lost)"):
        assert f"  {shown} " in out


def test_no_table_limit_has_no_row_for_stopping_at_it(capsys):
    status, out, _ = run_main(["--rules", "live", "0.5", "100", "10", "50"], capsys)
    rows = out[out.index("outcome\n"):out.index("\n\n", out.index("outcome\n"))].splitlines()[1:]
    assert status == 0 and [row.split("(")[-1].split(")")[0] for row in rows] == ["Won", "Lost"]
    assert "table limit" not in out.replace("no table limit", "")


@pytest.mark.parametrize("max_street, shown", [
    # The loss limit stops every run long before a limit of 640 units; no run ties.
    ("640", ["Won", "Lost"]),
    # A limit of 4 units stops every run before its stake can pass the loss limit.
    ("4", ["Won", "Tied", "Table Limit"]),
])
def test_an_outcome_no_run_can_reach_has_no_row(capsys, max_street, shown):
    status, out, _ = run_main(["--rules", "live", "--max-street", max_street, "0.1", "200", "20", "100"], capsys)
    rows = out[out.index("outcome\n"):out.index("\n\n", out.index("outcome\n"))].splitlines()[1:]
    assert status == 0 and [row.split("(")[-1].split(")")[0] for row in rows] == shown
    names = {"Won": "reached the goal", "Lost": "stopped: the next stake would pass the loss limit",
             "Tied": "ended where it started", "Table Limit": "stopped: the next stake would pass the table limit"}
    assert [row.split(" (")[0].strip() for row in rows] == [names[text] for text in shown]
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live", max_street=int(max_street))
    assert [text for text, p in odds.outcomes.items() if p > 0] == shown


def test_a_base_unit_below_a_cent_is_shown_as_set(capsys):
    status, out, _ = run_main(["0.005", "10", "1", "10", "--base-units", "0.005,20"], capsys)
    assert status == 0 and "base unit 0.005," in out.splitlines()[0]
    assert "    0.005  " in out and "best base unit: 0.005 at " in out


def test_no_eligible_base_unit_has_no_best(capsys):
    status, out, _ = run_main([*SETTING, "--base-units", "0,-1,500"], capsys)
    assert status == 0 and out.splitlines()[-1] == "best base unit: none, no base unit listed is eligible"


def plain_run(base_unit, rules, max_street):
    """The plain-Python recursion's outcomes, expected balance and spins,
    drawdown curve and expected stakes of a run of (base_unit, 100, 10, 50)."""
    def chain():
        options = {} if max_street is None else {"max_street": max_street}
        return plain_risk.chain_of((base_unit, 100, 10, 50), rules, **options)

    walked = chain()
    dist, spins = plain_odds.chain_value(walked)
    outcomes = {}
    for (_, outcome), p in dist.items():
        outcomes[outcome] = outcomes.get(outcome, 0.0) + p
    expected_balance = sum(balance * p for (balance, _), p in dist.items())
    return outcomes, expected_balance, spins, plain_risk.drawdown_curve(chain()), plain_odds.expected_staked(walked)


@pytest.mark.parametrize("rules, extra", [("simulator", []), ("live", ["--max-street", "20"])])
def test_json_holds_what_the_report_shows(capsys, rules, extra):
    status, out, err = run_main(["--json", "--rules", rules, *extra, "1", "100", "10", "50",
                                 "--base-units", "1,2,-1,inf"], capsys)
    assert (status, err) == (0, "")
    document = json.loads(out)
    max_street = 20 if extra else None
    names = {"simulator": ["yes", "no"], "live": ["Won", "Lost", "Tied", "Table Limit"]}[rules]
    goal_outcome = names[0]
    outcomes, expected_balance, spins, curve, staked = plain_run(1, rules, max_street)
    two, *_ = plain_run(2, rules, max_street)
    approx = pytest.approx  # the recursion sums in another order
    assert {key: document.pop(key) for key in ("version", "settings", "goal_outcome", "initial_balance",
                                                "eligible", "ineligible")} == {
        "version": kestrel_odds.__version__,
        "settings": {"base_unit": 1, "initial_balance": 100, "goal": 10, "max_loss": 50, "rules": rules,
                     "max_street": max_street},
        "goal_outcome": goal_outcome, "initial_balance": 100, "eligible": True, "ineligible": None}
    # the goal's outcome first, as the report
    assert list(document["outcomes"]) == names
    assert document.pop("outcomes") == approx({name: outcomes.get(name, 0.0) for name in names}, abs=1e-12)
    assert document.pop("p_goal") == approx(outcomes[goal_outcome], abs=1e-12)
    assert document.pop("expected_balance") == approx(expected_balance, abs=1e-9)
    assert document.pop("expected_change") == approx(expected_balance - 100, abs=1e-9)
    assert document.pop("expected_spins") == approx(spins, abs=1e-12)
    # What a table would keep of the stakes, and what these rules pay beyond it: the
    # simulator's zero street costs it some, the live rules pay as a table pays.
    assert document.pop("expected_staked") == approx(staked, abs=1e-9)
    assert document.pop("house_take") == approx(staked / 37, abs=1e-9)
    gap = document.pop("table_gap")
    assert gap == approx(expected_balance - 100 + staked / 37, abs=1e-9)
    beyond, why, line, live = (document.pop(key) for key in ("beyond_table", "beyond_table_why", "beyond_table_line",
                                                               "live_rules"))
    if rules == "simulator":
        assert beyond and gap < -0.01 and why == [table_gap.ZERO_STREET]
        assert line.startswith(f"these rules pay {-gap:.2f} a run less than a table would (expected change -")
        odds = kestrel_odds.exact_odds(1, 100, 10, 50, rules="live")
        assert live == {"p_goal": odds.p_goal, "expected_change": odds.expected_balance - 100,
                        "expected_staked": odds.expected_staked, "house_take": odds.house_take,
                        "table_gap": odds.table_gap, "beyond_table": False, "beyond_table_why": []}
    else:
        assert (beyond, why, line, live) == (False, [], None, None) and gap == approx(0, abs=1e-9)

    band = document.pop("band")
    low, high = kestrel_odds.exact_odds(1, 100, 10, 50, rules=rules, max_street=max_street).percentage_band()
    assert band == {"runs": 10000, "level": 0.95, "low_percent": low, "high_percent": high}
    assert low < 100 * outcomes[goal_outcome] < high

    search = document.pop("search")
    p_one, p_two = outcomes[goal_outcome], two[goal_outcome]
    assert [row.pop("p_goal") for row in search["table"][:2]] == [approx(p_one, abs=1e-12), approx(p_two, abs=1e-12)]
    assert search["table"] == [
        {"base_unit": 1, "eligible": True, "why": None},
        {"base_unit": 2, "eligible": True, "why": None},
        {"base_unit": -1, "eligible": False, "p_goal": None, "why": "the base unit is not above zero"},
        {"base_unit": None, "eligible": False, "p_goal": None, "why": "the base unit is above the goal"}]
    assert search["best"] == {"base_unit": 1 if p_one >= p_two else 2, "p_goal": approx(max(p_one, p_two), abs=1e-12)}

    risk = document.pop("risk")
    best = document.pop("best_play")
    assert document == {}  # nothing else
    # Rooms 50 of 60 (at most 20 units a bet under the table limit): against the plain rendering.
    exact = plain_best_play.best_chances(60, max_street or 60)
    bet = best.pop("start_bet")
    pays = dict(plain_best_play.KINDS)[bet["pockets"]]
    assert plain_best_play.chance_of(exact, 50, 60, (bet["pockets"], pays, bet["units"])) == exact[50]
    assert bet["stake"] == bet["units"] and best.pop("residual") <= 1e-15
    assert best == {"p_goal": approx(outcomes[goal_outcome], abs=1e-12), "p_best": approx(float(exact[50]), abs=1e-12),
                    "p_bold_even": approx(float(plain_best_play.bold_even(60, max_street or 60)[50]), abs=1e-12),
                    "bound": approx(1 - (1 / 6) ** (36 / 37), abs=1e-15),
                    "efficiency": approx(outcomes[goal_outcome] / float(exact[50]), abs=1e-12), "states": 59,
                    "table_limit_units": max_street}
    falls = risk.pop("falls")
    lowest, p_lowest = curve[0]
    assert falls["deepest"] == {"amount": round(100 - lowest, 2), "probability": approx(p_lowest, abs=1e-12)}
    # the deepest fall at least 50 %, 5 %, 1 % of the runs reach: the lowest
    # balance of the curve whose chance is at least that
    for reached, chance in zip(falls["reached"], (0.5, 0.05, 0.01), strict=True):
        balance, p = next((b, p) for b, p in curve if p >= chance - 1e-12)
        assert reached == {"chance_at_least": chance, "amount": round(100 - balance, 2),
                           "probability": approx(p, abs=1e-12)}
    assert risk["spins"]["mean"] == approx(spins, abs=1e-12)
    odds = kestrel_odds.exact_odds(1, 100, 10, 50, rules=rules, max_street=max_street)
    assert risk == json.loads(json.dumps(kestrel_odds.cli.risk_summary.summary(odds, 50)))  # the library's own, as tested there


def test_the_report_sets_the_strategy_beside_the_best_one_bet_plan(capsys):
    status, out, _ = run_main(["0.1", "200", "20", "100", "--rules", "live", "--max-street", "4"], capsys)
    assert status == 0
    lines = out.splitlines()
    at = lines.index("the chance of the goal beside the best with the same money (whole units, at most 4 units a bet)")
    best = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live", max_street=4).best_play()
    bet = best.start_bet
    assert lines[at + 1:at + 6] == [
        f"  the strategy, live rules          {100 * best.p_goal:8.4f} %",
        f"  best plan of one bet a spin       {100 * best.p_best:8.4f} % (the strategy gets "
        f"{100 * best.efficiency:.1f} % of it)",
        f"  bold play on even chances         {100 * best.p_bold_even:8.4f} %",
        f"  no plan of whole-unit bets beats  {100 * best.bound:8.4f} %",
        f"  the best plan's bet at the start  {bet.kind}, {bet.units} units ({bet.stake:.2f})"]
    assert bet.units <= 4 and best.p_goal < best.p_bold_even < best.p_best < best.bound


def test_json_without_a_search(capsys):
    status, out, _ = run_main(["--json", *SETTING], capsys)
    assert status == 0 and json.loads(out)["search"] is None


def test_version_and_help(capsys):
    status, out, _ = run_main(["--version"], capsys)
    assert (status, out) == (0, f"kestrel-odds {kestrel_odds.__version__}\n")
    status, out, _ = run_main(["--help"], capsys)
    assert status == 0
    text = " ".join(out.split())
    for words in ("BASE_UNIT the amount of one unit of stake", "BALANCE the balance the run starts from",
                  "GOAL the profit aimed at, in currency", "MAX_LOSS the most the run may lose, in currency",
                  "without it the live rules assume no table limit", "--json", "--version"):
        assert words in text, words


@pytest.mark.parametrize("name", list(cli.SUBCOMMANDS))
def test_help_lists_each_subcommand_as_its_own_usage_reads(capsys, name):
    status, out, _ = run_main(["--help"], capsys)
    sub = cli.SUBCOMMANDS[name]
    assert status == 0 and f"kestrel-odds {name} {sub.arguments}\n      {sub.what}\n" in out
    status, own, _ = run_main([name, "--help"], capsys)
    usage = " ".join(own.split("\n\n")[0].split())
    assert status == 0 and usage.startswith(f"usage: kestrel-odds {name} ")
    # Every name the listing gives is one its own usage line takes.
    for word in sub.arguments.split():
        assert word == "..." or word in usage.split(), (word, usage)


def test_the_version_is_the_distributions():
    assert kestrel_odds.__version__ == kestrel_odds._version.__version__
    assert kestrel_odds.__version__.count(".") == 2


def test_the_rules_literal_is_the_engines_rules():
    assert kestrel_odds.Rules.__args__ == kestrel_odds._engine.RULES


def test_the_picture_marks_the_start_and_the_goal(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    import matplotlib.axes

    lines = []
    real = matplotlib.axes.Axes.axvline

    def axvline(self, x=0, **kwargs):
        lines.append((x, kwargs.get("label")))
        return real(self, x, **kwargs)

    monkeypatch.setattr(matplotlib.axes.Axes, "axvline", axvline)
    png = tmp_path / "balance.png"
    status, out, _ = run_main(["--rules", "live", "--max-street", "20", "0.5", "100", "10", "50",
                               "--plot", str(png)], capsys)
    assert status == 0 and f"final-balance distribution written to {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    odds = kestrel_odds.exact_odds(0.5, 100, 10, 50, rules="live", max_street=20)
    assert lines == [(100.0, "starting balance 100.00"), (110.0, "goal 110.00"),
                     (odds.expected_balance, f"expected final balance {odds.expected_balance:.2f}")]


# ---- As a user runs it ---------------------------------------------------------------------------

def test_the_command_as_a_user_runs_it(tmp_path):
    done = command("0.1", "200", "20", "100")
    assert (done.returncode, done.stderr) == (0, "")
    assert "reached the goal (yes)" in done.stdout and "56.4859 %" in done.stdout
    done = command("0.1", "-200", "20", "100")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == "kestrel-odds: error: BALANCE must be greater than 0, got -200"
    done = command("1", "100", "10", "50", "--plot", "odds.nosuchformat", cwd=tmp_path)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    done = command("--json", "1", "100", "10", "50")
    assert done.returncode == 0 and json.loads(done.stdout)["p_goal"] == kestrel_odds.exact_odds(1, 100, 10, 50).p_goal


def test_the_search_table_aligns_with_its_widest_base_unit(capsys):
    status, out, _ = run_main([*SETTING, "--base-units", "1,1e9"], capsys)
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith("base unit  chance of the goal"))
    header, first, second = lines[start:start + 3]
    assert status == 0 and header == "    base unit  chance of the goal"
    assert first.startswith("         1.00   ") and second == "1000000000.00  not eligible: the base unit is above the goal"


# ---- Output that cannot be written, and faults of our own ---------------------------------

RECORD_FILE = str(BUILD_DIR.parent.parent / "scripts" / "record.txt")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [
    SETTING, [*SETTING, "--json"], ["--help"], ["--version"],
    ["sweep", "100", "--base-units", "1", "--goals", "10", "--max-losses", "50"], ["sweep", "--help"],
    ["replay", RECORD_FILE, *SETTING], ["replay", "--version"],
], ids=" ".join)
def test_a_full_disk_is_one_line_and_status_1(args):
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "kestrel_odds", *args], stdout=full, stderr=subprocess.PIPE,
                              text=True, env=python_environment([BUILD_DIR]), timeout=120)
    assert (done.returncode, done.stderr) == (1, "kestrel-odds: cannot write the report: No space left on device\n")


def test_a_fault_of_the_report_is_a_traceback_not_a_status(capsys, monkeypatch):
    # Only what the checks and the engine refuse is a failure of the work.
    def broken(*args):
        raise ValueError("a bug in the report")
    monkeypatch.setattr(odds_cli, "report", broken)
    with pytest.raises(ValueError, match="a bug in the report"):
        cli.main(SETTING)


def test_json_is_strict_where_a_figure_has_no_value(capsys):
    status, out, _ = run_main(["--json", *SETTING, "--base-units", "1,inf,nan"], capsys)
    assert status == 0 and "Infinity" not in out and "NaN" not in out
    table = json.loads(out)["search"]["table"]
    assert [(row["base_unit"], row["eligible"]) for row in table] == [(1, True), (None, False), (None, False)]


@pytest.mark.parametrize("value", ["inf", "1e400", "-inf"])
def test_a_table_limit_beyond_every_number_is_a_usage_error(no_work, capsys, value):
    status, out, err = run_main(["--rules", "live", "--max-street", value, *SETTING], capsys)
    assert (status, out) == (2, "") and "--max-street must be a finite number, got " in err


# ---- What a new user meets first ------------------------------------------------------------

def test_a_base_unit_the_engine_refuses_is_named_and_the_rest_answered(capsys):
    status, out, err = run_main(["0.1", "200", "20", "100", "--base-units", "0.2,1e-9,0.5"], capsys)
    table = out.splitlines()[out.splitlines().index("base unit  chance of the goal") + 1:]
    odds = [kestrel_odds.exact_odds(b, 200, 20, 100).p_goal for b in (0.2, 0.5)]
    assert (status, err) == (0, "")
    assert table == [f"     0.20  {100 * odds[0]:8.4f} %",
                     "    1e-09  not worked out: with these settings a run can restart at the same balance forever: "
                     "stakes and payouts round to the same cents",
                     f"     0.50  {100 * odds[1]:8.4f} %",
                     f"best base unit: 0.20 at {100 * max(odds):.4f} %"]
    # The Python search refuses as it did, unless asked to go on.
    with pytest.raises(ValueError, match="restart at the same balance forever"):
        kestrel_odds.best_base_unit([0.2, 1e-9], 200, 20, 100)


def test_a_base_unit_a_chain_too_large_stops_is_named(capsys, monkeypatch):
    from kestrel_odds import search
    real = search.exact_odds

    def too_large_at_half(base_unit, *args, **kwargs):
        if base_unit == 0.5:
            raise kestrel_odds.ChainTooLarge("the chain needs more than 10 states (max_states)")
        return real(base_unit, *args, **kwargs)

    monkeypatch.setattr(search, "exact_odds", too_large_at_half)
    status, out, _ = run_main(["--json", *SETTING, "--base-units", "0.5,1"], capsys)
    half, one = json.loads(out)["search"]["table"]
    assert status == 0 and (half["p_goal"], half["eligible"]) == (None, True)  # eligible, but not worked out
    assert half["why"] == "too large to work out exactly: the chain needs more than 10 states (max_states)"
    assert one["p_goal"] == kestrel_odds.exact_odds(1, 100, 10, 50).p_goal and one["why"] is None


@pytest.mark.parametrize("option", ["--report", "--plot"])
def test_a_base_unit_the_run_cannot_use_draws_no_picture(capsys, tmp_path, option):
    pytest.importorskip("matplotlib")
    png = tmp_path / "deg.png"
    status, out, err = run_main(["1000", "200", "20", "100", option, str(png)], capsys)
    assert (status, out) == (1, "") and not png.exists()
    assert err == (f"kestrel-odds: {option}: no picture drawn: BASE_UNIT 1000.00 is not eligible, the base unit is "
                   "above the goal: a run with it places no stake\n")


def test_a_base_unit_the_run_cannot_use_is_said_so(capsys):
    status, out, _ = run_main(["1000", "200", "20", "100"], capsys)
    lines = out.splitlines()
    assert status == 0 and lines[1] == "not eligible: the base unit is above the goal: a run with this base unit " \
                                       "places no stake"
    assert "risk along the run" not in out and "-0.00" not in out
    status, out, _ = run_main(["--json", "1000", "200", "20", "100"], capsys)
    document = json.loads(out)
    assert (document["eligible"], document["ineligible"]) == (False, "the base unit is above the goal")


@pytest.mark.parametrize("args", [["swep", "200"], ["replya", "rec.txt"], ["one", "100", "10", "50"]])
def test_a_first_word_that_is_no_number_is_an_unknown_command(capsys, no_work, args):
    status, out, err = run_main(args, capsys)
    assert (status, out) == (2, "") and err.startswith(USAGE)
    assert err.splitlines()[-1] == (f"kestrel-odds: error: unknown command {args[0]!r} (the commands: sweep, replay, season, serve; "
                                    "or BASE_UNIT BALANCE GOAL MAX_LOSS for the exact odds of one setting)")


@pytest.mark.parametrize("args, error", [(["-1", "100", "10", "50"], "BASE_UNIT must be greater than zero"),
                                         (["--json", "x", "100", "10", "50"], "argument BASE_UNIT: not a number: 'x'"),
                                         (["1", "x", "10", "50"], "argument BALANCE: not a number: 'x'")])
def test_numbers_and_options_first_stay_the_main_command(capsys, no_work, args, error):
    status, _, err = run_main(args, capsys)
    assert status == 2 and error in err and "unknown command" not in err


@pytest.mark.parametrize("word", ["0,1", "0x10", "", " ", "1e", "12abc", ".5.", "+x", "٣,٥"])
def test_a_first_word_that_looks_like_a_number_is_refused_as_a_bad_balance_is(capsys, no_work, word):
    status, out, err = run_main([word, "200", "20", "100"], capsys)
    _, _, as_balance = run_main(["1", word, "20", "100"], capsys)
    assert (status, out) == (2, "") and err.startswith(USAGE) and "unknown command" not in err
    assert err.splitlines()[-1] == as_balance.splitlines()[-1].replace("BALANCE", "BASE_UNIT")
    assert f"not a number: {word!r}" in err


def test_the_base_units_take_a_range_as_the_sweep_does(capsys):
    status, ranged, _ = run_main([*SETTING, "--base-units", "0.5:2:0.5", "--json"], capsys)
    assert status == 0
    status, listed, _ = run_main([*SETTING, "--base-units", "0.5,1.0,1.5,2.0", "--json"], capsys)
    assert status == 0 and json.loads(ranged)["search"] == json.loads(listed)["search"]
    from kestrel_odds.cli import sweep_cli
    assert sweep_cli._values is options.values  # one grammar, one home
    status, _, err = run_main([*SETTING, "--base-units", "2:1:1"], capsys)
    assert status == 2 and "argument --base-units: '2:1:1' holds no value: B is below A" in err


def test_the_search_shows_a_progress_bar_on_a_terminal(monkeypatch):
    pytest.importorskip("tqdm")
    import io

    from kestrel_odds import search
    from kestrel_odds.cli import output

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(output, "BAR_DELAY", 0)
    for quiet, bar in (([], True), (["-q"], False)):
        err = Terminal()
        monkeypatch.setattr(sys, "stderr", err)
        assert cli.main([*SETTING, *quiet, "--base-units", "0.5:5:0.5"], out=io.StringIO()) == 0
        assert ("searching the base units:" in err.getvalue()) == bar, err.getvalue()
    shares = []
    search.best_base_unit([1, 2, 500, 4], 100, 10, 50, progress=shares.append)
    assert shares == [0.25, 0.5, 0.75, 1.0]


RECORD = os.path.join(os.path.dirname(__file__), os.pardir, "fixtures", "replay", "record.txt")
# Every command with work that lasts, and the bars it shows (in this order)
# on a terminal unless -q.
BARS = [
    ([*SETTING], ["working out the chain", "working out the risk"]),
    (["replay", RECORD, "0.1", "200", "20", "100"], ["reading the record", "replaying the record"]),
    (["replay", RECORD, "0.1", "200", "20", "100", "--rules", "live", "--seed", "1"],
     ["reading the record", "replaying the record"]),
    (["season", "50", *SETTING], ["working out the chain", "working out the season"]),
    (["sweep", "100", "--base-units", "1,2,3", "--goals", "10", "--max-losses", "50"], ["working out the settings"]),
]


@pytest.mark.parametrize("args, bars", BARS, ids=lambda v: " ".join(v[:2]) if isinstance(v, list) else None)
def test_every_command_takes_q_and_shows_its_bars_on_a_terminal(monkeypatch, args, bars):
    pytest.importorskip("tqdm")
    import io

    from kestrel_odds.cli import output

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(output, "BAR_DELAY", 0)
    shown = {}
    for quiet in ([], ["-q"]):
        err, out = Terminal(), io.StringIO()
        monkeypatch.setattr(sys, "stderr", err)
        assert cli.main([*args, *quiet], out=out) == 0, err.getvalue()
        shown[bool(quiet)] = (err.getvalue(), out.getvalue())
    loud, quiet = shown[False][0], shown[True][0]
    at = [loud.find(f"{bar}: ") for bar in bars]
    assert -1 not in at and at == sorted(at), loud
    if args[0] == "sweep":  # the settings done of all, not a share
        assert "working out the settings: 0/3|" in loud, loud
    assert quiet == "" and shown[True][1] == shown[False][1]  # -q: the same report, no bar


@pytest.mark.parametrize("args", [args for args, _ in BARS[1:]], ids=lambda v: v[0])
def test_q_is_taken_by_every_command_run_as_a_user_runs_it(args):
    quiet, loud = command(*args, "-q"), command(*args)
    assert (quiet.returncode, quiet.stderr) == (0, ""), quiet.stderr
    assert quiet.stdout == loud.stdout  # (not a terminal: no bar either way)


def test_the_json_band_names_its_unit(capsys):
    status, out, _ = run_main(["--json", *SETTING], capsys)
    band = json.loads(out)["band"]
    low, high = kestrel_odds.exact_odds(1, 100, 10, 50).percentage_band()
    assert status == 0 and (band["low_percent"], band["high_percent"]) == (low, high)
    assert "low" not in band and "high" not in band
    assert low < 100 * json.loads(out)["p_goal"] < high  # percentages, beside the fraction p_goal


@pytest.mark.parametrize("n, thing, shown", [(1, "setting", "1 setting"), (2, "setting", "2 settings"),
                                             (0, "result", "0 results"), (1, "result", "1 result")])
def test_counts_read_as_words(n, thing, shown):
    from kestrel_odds.cli import output
    assert output.counted(n, thing) == shown


def test_a_sweep_of_one_setting_says_one_setting(capsys):
    status, out, _ = run_main(["200", "--base-units", "1", "--goals", "10", "--max-losses", "100", "-q"], capsys,
                              command=["sweep"])
    assert status == 0 and "exact odds of 1 setting," in out


SIGINT_OF_A_CHILD = """
import signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)  # as nohup or a shell's background job leaves it
if sys.argv[1] == "conftest":
    sys.path.insert(0, sys.argv[2])
    import conftest  # noqa: F401
child = subprocess.run([sys.executable, "-c", "import signal; print(signal.getsignal(signal.SIGINT) is signal.SIG_IGN)"],
                       capture_output=True, text=True)
print(child.stdout.strip())
"""


@pytest.mark.parametrize("loaded, ignored", [("conftest", "False"), ("nothing", "True")])
def test_children_of_a_suite_started_with_ctrl_c_ignored_get_it_back(loaded, ignored):
    # Without the test set-up the child inherits the ignored Ctrl+C (the
    # tests that interrupt a child would see it go on); with it, the default.
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shown = subprocess.run([sys.executable, "-c", SIGINT_OF_A_CHILD, loaded, tests], capture_output=True, text=True,
                           env=python_environment([BUILD_DIR, tests]), timeout=120)
    assert (shown.returncode, shown.stdout.strip()) == (0, ignored), shown.stderr


def test_the_balance_picture_covers_no_data_and_names_its_setting(tmp_path, capsys, monkeypatch):
    pytest.importorskip("matplotlib")
    figures = []
    real_save = odds_cli.save

    def save(fig, path, **options):
        fig.canvas.draw()  # (the places of the legend and the plot, as written)
        figures.append((fig.axes[0], fig.axes[0].get_legend().get_window_extent(), fig.axes[0].get_window_extent(),
                        fig.get_suptitle()))
        real_save(fig, path, **options)

    monkeypatch.setattr(odds_cli, "save", save)
    png = tmp_path / "balance.png"
    status, _, _ = run_main(["0.1", "200", "20", "100", "--plot", str(png)], capsys)
    (ax, legend, plot, title), = figures
    assert status == 0 and png.exists()
    assert legend.y0 >= plot.y1  # above the plot: over no line and no bar
    assert " ".join(title.split()) == ("Final balance, simulator rules: base unit 0.10, balance 200.00, goal +20.00 "
                                       "(balance 220.00), loss limit 100.00")
    assert ax.get_xlabel() == "final balance (currency)"
    bars = ax.patches
    assert bars and all(bar.get_edgecolor() == bar.get_facecolor() and bar.get_linewidth() > 0 for bar in bars)


# The JSON's chances: a fraction 0..1 under a name that says chance (p_*,
# probability, the outcomes', a level, a risk, a quantile's q), or a
# percentage under a name ending in _percent.
FRACTIONS = ("p_goal", "p_ahead", "p_even", "p_behind", "p_stopped", "p_value", "probability", "level", "risk", "q",
             "chance_at_least", "share_of_loss_limit")
JSON_COMMANDS = [
    [*SETTING, "--base-units", "0.5,1,200"],
    ["--rules", "live", *SETTING],
    ["sweep", "200", "--base-units", "1,2", "--goals", "10,20", "--max-losses", "100", "-q"],
    ["replay", RECORD, "0.1", "200", "20", "100"],
    ["season", "20", *SETTING, "--bankroll", "80", "--risk", "0.02"],
]


def numbers(value, key=None, parent=None):
    """(key, the key of the object holding it, value) of every number of a JSON document."""
    if isinstance(value, dict):
        for k, item in value.items():
            yield from numbers(item, k, key)
    elif isinstance(value, list):
        for item in value:
            yield from numbers(item, key, parent)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        yield key, parent, value


@pytest.mark.parametrize("args", JSON_COMMANDS, ids=lambda v: " ".join(v[:2]))
def test_every_chance_in_the_json_is_a_fraction_or_names_its_unit(capsys, args):
    status, out, _ = run_main([*args, "--json"], capsys)
    assert status == 0
    found = list(numbers(json.loads(out)))
    fractions = [(k, v) for k, parent, v in found if k in FRACTIONS or parent == "outcomes"]
    percents = [(k, v) for k, _, v in found if isinstance(k, str) and k.endswith("_percent")]
    assert fractions and all(0 <= v <= 1 for _, v in fractions), fractions
    assert all(0 <= v <= 100 for _, v in percents), percents


# Settings whose rules pay what a table would not, as the report tells it: the
# expected change, the live rules' beside it under the simulator's, and why.
BEYOND_A_TABLE = [
    # arguments, the expected change shown, the line's start (None: no line), the live rules' row, the causes
    (["0.001", "200", "20", "100"], "+6.33", "these rules pay 18.65 a run more than a table would",
     "chance of the goal 61.7397 %, expected change -12.43",
     [table_gap.PAST_STEP_8, f"{table_gap.ROUNDED}, from step 1", table_gap.ZERO_STREET]),
    (["0.1", "200", "20", "10000"], "+19.69", "these rules pay 47.33 a run more than a table would",
     "chance of the goal 99.1234 %, expected change -23.08", [table_gap.PAST_STEP_8, table_gap.ZERO_STREET]),
    (["0.1", "200", "20", "10000", "--rules", "live"], "-23.08", None, None, []),
    (["0.001", "200", "20", "100", "--rules", "live"], "-12.43", "these rules pay 2.31 a run less than a table would",
     None, [f"{table_gap.ROUNDED}, from step 1"]),
]


@pytest.mark.parametrize("argv, change, line, live, why", BEYOND_A_TABLE)
def test_the_report_tells_what_a_table_would_not_pay(capsys, argv, change, line, live, why):
    status, out, _ = run_main([*argv, "-q"], capsys)
    assert status == 0
    assert f"({change} on 200.00)" in out
    rows = dict(text.strip().split("  ", 1) for text in out.splitlines() if text.startswith("  the live rules"))
    assert {name: value.strip() for name, value in rows.items()} == ({} if live is None else {"the live rules": live})
    told = [text for text in out.splitlines() if text.startswith("beyond a table: ")]
    if line is None:
        assert told == []
    else:
        assert len(told) == 1 and told[0].startswith(f"beyond a table: {line} (expected change {change}, ")
        assert told[0].endswith(": " + "; ".join(why))


@pytest.mark.parametrize("currency, word", [(["--currency", "EUR"], "EUR"), ([], pictures.CURRENCY)])
def test_the_pictures_give_amounts_in_the_currency_named(capsys, monkeypatch, tmp_path, currency, word):
    pytest.importorskip("matplotlib")
    from kestrel_odds.cli import report

    drawn = {}

    def kept(fig, path, **_):  # the figure's axes' labels, by the file it would be
        drawn[os.path.basename(path)] = [ax.get_xlabel() for ax in fig.axes if ax.get_xlabel()]

    monkeypatch.setattr(odds_cli, "save", kept)
    monkeypatch.setattr(report, "save", kept)
    status, _, err = run_main(["1", "100", "50", "100", "-q", "--plot", str(tmp_path / "p.png"),
                               "--report", str(tmp_path / "r.png"), *currency], capsys)
    assert (status, err) == (0, "")
    assert drawn["p.png"] == [f"final balance ({word})"]
    money_axes = [label for label in drawn["r.png"] if "balance" in label or "fall" in label]
    assert len(money_axes) == 2 and all(label.endswith(f"({word})") for label in money_axes), drawn
