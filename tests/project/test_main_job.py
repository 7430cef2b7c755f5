"""The main job: a whole live run on the virtual table, printed spin by spin,
its outcome, report and picture, then the chances of the goal, each under
the rules it names (with a season of the live setting's runs), the estimate
and the base-unit search."""
import importlib.util
import json
import math
import os
import re
import shlex
import subprocess
import sys

import kestrel_odds
import pytest

from conftest import BUILD_DIR, ROOT
from stats_window import draw_balance, spin_ticks
from virtual_table import MAX_BETS, STREET_LIMIT_ITEM

SETTINGS = json.loads((ROOT / "scripts" / "defaults.json").read_text())
HEADER = " spin  step      stake  result   bet    balance"
SPIN = re.compile(r"^ +(\d+) +(\d+|-) +(\d+\.\d\d) +(\d+) +(won|lost|even|-) +(\d+\.\d\d)$")
# The virtual table's limit per street, in units.
TABLE_STREET_LIMIT = MAX_BETS[STREET_LIMIT_ITEM]


def percent_after(prefix, lines):
    """The first percentage on the one line that starts with `prefix`."""
    found = [line for line in lines if line.startswith(prefix)]
    assert len(found) == 1, (prefix, lines)
    return float(re.search(r"(\d+\.\d+)%", found[0][len(prefix):]).group(1))


@pytest.fixture(scope="module")
def job_output(tmp_path_factory):
    picture = tmp_path_factory.mktemp("main_job") / "curve.png"
    env = dict(os.environ, KESTREL_BUILD_DIR=str(BUILD_DIR), KESTREL_LIVE_PICTURE=str(picture),
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "main_job.py")], capture_output=True, text=True,
                          env=env, timeout=300, check=True)
    return done.stdout.splitlines(), picture


def spin_lines(lines):
    header = lines.index(HEADER)
    spins = []
    for line in lines[header + 1:]:
        match = SPIN.match(line)
        if not match:
            break
        assert len(line) == len(HEADER)
        spins.append(match.groups())
    return header, spins


def test_the_main_job_plays_a_live_run_and_draws_it(job_output):
    lines, picture = job_output
    header, spins = spin_lines(lines)
    assert [int(s[0]) for s in spins] == list(range(1, len(spins) + 1))
    end = header + 1 + len(spins)
    outcome = lines[end]
    final = float(spins[-1][5])
    assert outcome == (f"outcome: Won, balance {final:.2f} from {SETTINGS['initial_balance']:.2f} "
                       f"(goal {SETTINGS['goal']:.2f}) after {len(spins)} spins")
    assert final >= SETTINGS["initial_balance"] + SETTINGS["goal"]
    # Every stake is the whole stake of the step shown.
    for _, step, stake, *_ in spins:
        assert step != "-" and float(stake) > 0
    assert lines[end + 1].startswith("report: ") and lines[end + 1].endswith(" Won  " + lines[end + 1][-8:])
    assert re.fullmatch(rf"report mail to {re.escape(SETTINGS['to_addr'])} from \S+: handed to the virtual host, "
                        r"not sent", lines[end + 2])
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    floor = SETTINGS["initial_balance"] - SETTINGS["max_loss"]
    assert (f"balance picture: {os.path.relpath(picture)} (spins 0 to {len(spins)}, "
            f"goal {SETTINGS['initial_balance'] + SETTINGS['goal']:.2f}, loss floor {floor:.2f} "
            f"{SETTINGS['currency']})") in lines


def test_each_spin_says_whether_its_bets_won_or_lost(job_output):
    _, spins = spin_lines(job_output[0])
    before = float(SETTINGS["initial_balance"])
    for _, _, stake, _, bet, balance in spins:
        # The stake leaves the balance; what the bets won comes back.
        after = float(balance)
        assert bet == ("won" if after > before else "lost" if after < before else "even"), (before, after)
        before = after
    assert {"won", "lost"} <= {s[4] for s in spins}


WORDS = [str(SETTINGS[name]) for name in ("base_unit", "initial_balance", "goal", "max_loss")]
LIVE_WORDS = [*WORDS, "--rules", "live", "--max-street", str(TABLE_STREET_LIMIT)]


def command_at(lines, words):
    """Where the job shows the command line `kestrel-odds WORDS` (with its --report, where it gives one)."""
    shown = f"$ kestrel-odds {shlex.join(words)}"
    return next(i for i, line in enumerate(lines) if line == shown or line.startswith(shown + " --report "))


def report_of(lines, words):
    """The lines of the command's report that the job shows for `kestrel-odds WORDS ...`, up to
    the job's next line of its own (the next that is neither indented, blank nor the report's)."""
    start = command_at(lines, words)
    end = next(i for i in range(start + 2, len(lines))
               if lines[i].startswith(("season of", "(worked out in ")))
    return lines[start:end]


def test_each_chance_names_the_rules_it_follows(job_output):
    lines, _ = job_output
    settings = (SETTINGS["base_unit"], SETTINGS["initial_balance"], SETTINGS["goal"], SETTINGS["max_loss"])
    live = kestrel_odds.exact_odds(*settings, rules="live", max_street=TABLE_STREET_LIMIT).p_goal
    simulator = kestrel_odds.exact_odds(*settings, rules="simulator").p_goal
    assert f"{100 * live:.2f}" != f"{100 * simulator:.2f}", "the two rules must tell apart here"

    # The command's own reports, each under its rules: the live one with the run's table limit.
    live_report, simulator_report = report_of(lines, LIVE_WORDS), report_of(lines, WORDS)
    assert lines[lines.index(live_report[0]) - 1] == ("the exact odds of such runs, live rules, as the run above "
                                                      "played them:")
    assert live_report[1].startswith("exact odds, live rules: ") and live_report[1].endswith(
        f", table limit {TABLE_STREET_LIMIT} units per street")
    assert simulator_report[1].startswith("exact odds, simulator rules: ")
    for report, outcome, p in ((live_report, "Won", live), (simulator_report, "yes", simulator)):
        (line,) = [line for line in report if line.startswith(f"  reached the goal ({outcome}) ")]
        assert line.endswith(f" {100 * p:.4f} %"), line
    estimate = percent_after("estimated chance of the goal, offline simulator's rules (Kestrel_Percentage, 10000 "
                             "simulated runs): ", lines)
    assert 0 < estimate < 100
    # The search's answer is its estimate over simulated runs: said so, the exact chance beside it.
    (searched,) = [line for line in lines if line.startswith("best base unit among ")]
    found = re.search(r": (\S+) at (\d+\.\d+)%, Kestrel_Optimal_Base_Unit's estimate over 10000 simulated runs "
                      r"\(exact: (\d+\.\d{4})%\)", searched)
    assert found, searched
    best = float(found[1])
    assert float(found[3]) == round(100 * kestrel_odds.exact_odds(best, *settings[1:]).p_goal, 4)
    assert abs(float(found[2]) - float(found[3])) < 2  # (an estimate within a few standard errors)
    order = [next(i for i, line in enumerate(lines) if line.startswith(p)) for p in
             (HEADER, "estimated chance", "best base unit among ")]
    order[1:1] = [command_at(lines, LIVE_WORDS)]
    order[3:3] = [command_at(lines, WORDS)]
    assert order == sorted(order)


def test_the_main_job_shows_the_strategy_beside_the_best_one_bet_plan(job_output):
    lines = report_of(job_output[0], WORDS)
    settings = (SETTINGS["base_unit"], SETTINGS["initial_balance"], SETTINGS["goal"], SETTINGS["max_loss"])
    best = kestrel_odds.exact_odds(*settings).best_play()
    at = lines.index("the chance of the goal beside the best with the same money (whole units)")
    shown = {line[2:34].strip(): line[34:].strip() for line in lines[at + 1:at + 6]}
    assert shown["the strategy, simulator rules"] == "56.4859 %"
    assert shown["best plan of one bet a spin"].startswith(f"{100 * best.p_best:.4f} %")
    assert shown["bold play on even chances"] == f"{100 * best.p_bold_even:.4f} %"
    assert shown["no plan of whole-unit bets beats"] == f"{100 * best.bound:.4f} %"
    bet = best.start_bet
    assert shown["the best plan's bet at the start"] == f"{bet.kind}, {bet.units} units ({bet.stake:.2f})"
    assert 0.5648 < best.p_best <= best.bound


def test_the_main_job_shows_the_risk_of_its_live_setting_and_draws_its_page(job_output):
    lines, picture = job_output
    settings = (SETTINGS["base_unit"], SETTINGS["initial_balance"], SETTINGS["goal"], SETTINGS["max_loss"])
    live = kestrel_odds.exact_odds(*settings, rules="live", max_street=TABLE_STREET_LIMIT)
    # The falls as the main command shows them: the deepest a run can take,
    # and the deepest reached by at least 50 %, 5 % and 1 % of runs, each
    # checked against the chance of a fall of at least an amount (a cent deeper: none, or less).
    lines = report_of(lines, LIVE_WORDS)
    at = lines.index("risk along the run")
    shown = lines[at + 1:at + 5]
    deepest = re.fullmatch(r"  deepest fall a run can take +(\d+\.\d\d) below the start, with a chance of "
                           r"(\d+\.\d{4}) %", shown[0])
    assert deepest, shown
    amount, chance = float(deepest[1]), float(deepest[2])
    assert 0 < amount <= SETTINGS["max_loss"] and chance == round(100 * live.p_drawdown(amount), 4)
    assert live.p_drawdown(round(amount + 0.01, 2)) == 0
    for line, share in zip(shown[1:], (0.5, 0.05, 0.01), strict=True):
        reached = re.fullmatch(rf"  fall reached by at least {100 * share:.0f} % of runs +(\d+\.\d\d) below the "
                               r"start \((\d+\.\d{4}) %\)", line)
        assert reached, line
        amount, chance = float(reached[1]), float(reached[2])
        assert chance == round(100 * live.p_drawdown(amount), 4) and live.p_drawdown(amount) >= share
        assert live.p_drawdown(round(amount + 0.01, 2)) < share
    assert re.fullmatch(rf"  spins, median / 95th percentile +{live.spins_quantile(0.5)} / "
                        rf"{live.spins_quantile(0.95)}", lines[at + 5]), lines[at + 5]
    assert re.fullmatch(rf"  value at risk, 95 % +a loss of {live.value_at_risk():.2f} "
                        rf"\(expected shortfall {live.expected_shortfall():.2f}\)", lines[at + 6]), lines[at + 6]
    page = picture.with_suffix(".risk.png")
    assert lines[0].endswith(f" --report {os.path.relpath(page)} --currency EUR")
    assert lines[-2:] == [f"risk report written to {os.path.relpath(page)}", ""]
    assert page.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_main_job_shows_the_season_outlook_of_its_live_setting(job_output):
    lines = job_output[0]
    settings = (SETTINGS["base_unit"], SETTINGS["initial_balance"], SETTINGS["goal"], SETTINGS["max_loss"])
    season = kestrel_odds.exact_odds(*settings, rules="live", max_street=TABLE_STREET_LIMIT).season(20)
    # Behind from the distribution itself, not from the season's own sums.
    behind = math.fsum(p for total, p in season.distribution if total < 0)
    assert season.p_ahead + season.p_even + behind == pytest.approx(1, abs=1e-12)
    outlook = next(i for i, line in enumerate(lines) if line.startswith("season of 20 such runs"))
    assert lines[outlook:outlook + 2] == [
        f"season of 20 such runs, live rules: ahead {100 * season.p_ahead:.4f}%, even {100 * season.p_even:.4f}%, "
        f"behind {100 * behind:.4f}%, expected total {season.expected_total:.2f}",
        f"bankroll for a 5% chance of stopping early in such a season (a run starts only while the loss limit is "
        f"left): {season.bankroll_for(0.05):.2f}"]
    # The bankroll is the least whole cents that keep the chance of stopping early at 5 %.
    bankroll = float(lines[outlook + 1].rsplit(" ", 1)[1])
    assert season.p_stopped(bankroll) <= 0.05 < season.p_stopped(round(bankroll - 0.01, 2))
    assert 0 < behind < 1 and bankroll > SETTINGS["max_loss"]
    assert lines[outlook - 2].startswith("risk report written to ")  # after the live setting's risk


# ---- The balance picture -------------------------------------------------------------

@pytest.fixture
def main_job(monkeypatch):
    """scripts/main_job.py as a module, its pictures kept as Figures."""
    monkeypatch.setenv("KESTREL_BUILD_DIR", str(BUILD_DIR))
    monkeypatch.setattr(sys, "path", list(sys.path))  # the job puts its own entries first
    spec = importlib.util.spec_from_file_location("main_job_under_test", ROOT / "scripts" / "main_job.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.figures = []
    monkeypatch.setattr(module, "draw_balance",
                        lambda *args, **kwargs: module.figures.append(draw_balance(*args, **kwargs)))
    return module


def horizontal_lines(axes):
    """label -> the height of each horizontal line drawn across the axes."""
    return {line.get_label(): line.get_ydata()[0] for line in axes.get_lines()
            if len(set(line.get_ydata())) == 1 and list(line.get_xdata()) == [0, 1]}


def test_the_picture_shows_the_balance_the_table_recorded_after_every_spin(main_job, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("KESTREL_LIVE_PICTURE", str(tmp_path / "run.png"))
    assert main_job.live_run(SETTINGS) == TABLE_STREET_LIMIT
    _, spins = spin_lines(capsys.readouterr().out.splitlines())
    (figure,) = main_job.figures
    (axes,) = figure.axes
    balance = next(line for line in axes.get_lines() if line.get_label() == "balance")
    assert list(balance.get_xdata()) == list(range(len(spins) + 1))
    assert [round(y, 2) for y in balance.get_ydata()] == [SETTINGS["initial_balance"]] + [float(s[5]) for s in spins]
    currency = SETTINGS["currency"]
    start = SETTINGS["initial_balance"]
    assert horizontal_lines(axes) == {
        f"start {start:.2f} {currency}": start,
        f"goal {start + SETTINGS['goal']:.2f} {currency}": start + SETTINGS["goal"],
        f"loss floor {start - SETTINGS['max_loss']:.2f} {currency}": start - SETTINGS["max_loss"],
    }
    assert [text.get_text() for text in axes.get_legend().get_texts()] == [line.get_label()
                                                                           for line in axes.get_lines()]
    assert axes.get_ylabel() == f"balance ({currency})"
    # The axis ends on the last spin, which is labelled.
    assert axes.get_xticks()[-1] == len(spins) and axes.get_xlim()[1] < len(spins) + 1


@pytest.mark.parametrize("first, last, ticks", [
    (0, 0, [0]),
    (0, 1, [0, 1]),
    (3, 9, [3, 4, 5, 6, 7, 8, 9]),
    (0, 26, list(range(0, 27, 2))),
    (0, 27, list(range(0, 27, 2)) + [27]),
    (0, 100, list(range(0, 101, 10))),
    (0, 299, list(range(0, 299, 50)) + [299]),
])
def test_spin_ticks_are_whole_spins_ending_on_the_last(first, last, ticks):
    assert spin_ticks(first, last) == ticks


def test_a_picture_without_goal_or_currency_has_the_start_line_alone(tmp_path):
    figure = draw_balance(tmp_path / "p.png", [0, 1, 3], [10, 12, 9], title="t", start=10)
    (axes,) = figure.axes
    assert horizontal_lines(axes) == {"start 10.00": 10}
    assert axes.get_ylabel() == "balance"
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"


def test_the_main_job_ends_with_a_replay_of_the_bundled_record(job_output):
    lines = job_output[0]
    start = next(i for i, line in enumerate(lines) if line.startswith("replay of scripts/record.txt"))
    assert start == len(lines) - 5
    replayed = kestrel_odds.replay(kestrel_odds.read_results(ROOT / "scripts" / "record.txt"), SETTINGS["base_unit"],
                                   SETTINGS["initial_balance"], SETTINGS["goal"], SETTINGS["max_loss"])
    assert replayed.results == 5000
    assert lines[start].startswith(
        f"replay of scripts/record.txt (5000 results of a seeded fair wheel), offline simulator's rules: "
        f"{len(replayed.runs)} runs, {replayed.reached} reached the goal, {replayed.leftover} results left over (")
    pockets, goal = replayed.pocket_test, replayed.goal_test
    assert lines[start + 1] == (f"  pockets: chi-square {pockets.statistic:.2f} on 36 degrees of freedom, "
                                f"p-value {pockets.p_value:.4f}")
    assert lines[start + 2] == (f"  runs reaching the goal: {goal.reached} of {goal.runs}, {goal.expected:.2f} "
                                f"expected over 5000 results at the exact odds, two-sided exact p-value "
                                f"{goal.p_value:.4f}")
    # The exact law's figures, not a binomial's over the complete runs.
    assert goal.expected == pytest.approx(168.1288, abs=1e-4) and goal.p_value == pytest.approx(0.2409, abs=1e-4)
    assert lines[start + 3] == ("  (the count is compared with its exact law for 5000 results of a fair wheel, each "
                                "pocket 1 in 37 and every result independent of the others: runs back to back from "
                                "the first result, a run still going at the end not counted)")
    assert "does not show the wheel is fair" in lines[start + 4]


def test_the_bundled_record_is_the_one_its_note_says():
    import random

    note = (ROOT / "scripts" / "record.md").read_text()
    assert "Random(2026)" in note and "5000" in note
    rng = random.Random(2026)
    expected = "".join(f"{rng.randint(0, 36)}\n" for _ in range(5000))
    assert (ROOT / "scripts" / "record.txt").read_text() == expected


def test_the_readmes_end_of_the_main_job_is_what_it_prints(job_output):
    """The README's lines of how the main job ends, its figures as printed
    now (the time taken aside)."""
    readme = (ROOT / "README.md").read_text().splitlines()
    at = next(i for i, line in enumerate(readme) if line.endswith("It ends like this:")) + 2
    shown = []
    while at < len(readme) and readme[at].startswith("    "):
        shown.append(readme[at][4:])
        at += 1
    lines, _ = job_output
    def timeless(block):
        return [re.sub(r"\(\d+\.\d+ s\)$", "(TIME s)", line) for line in block]

    assert shown and timeless(shown) == timeless(lines[-len(shown):])


def test_the_virtual_tables_street_item_is_the_one_the_strategy_reads():
    from kestrel_odds import _engine

    assert STREET_LIMIT_ITEM == _engine.STREET_LIMIT_ITEM


def test_the_main_job_uses_the_packages_public_names_and_the_command_alone():
    import ast

    tree = ast.parse((ROOT / "scripts" / "main_job.py").read_text())
    imported = {alias.name for node in ast.walk(tree) if isinstance(node, ast.Import) for alias in node.names}
    imported |= {node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)}
    assert {name for name in imported if name.startswith("kestrel_odds")} == {"kestrel_odds", "kestrel_odds.cli"}
    used = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "kestrel_odds":
            used.add(node.attr)
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Attribute)
                and getattr(node.value.value, "id", None) == "kestrel_odds" and node.value.attr == "cli"):
            used.add(f"cli.{node.attr}")
    assert used and used <= {*kestrel_odds.__all__, "cli", "cli.main"}, used


@pytest.mark.parametrize("picture, problem", [
    ("/nonexistent/dir/lp.png", "cannot write a picture to '/nonexistent/dir/lp.png': not a writable file in an "
                                "existing folder"),
    ("{tmp}/lp.xyz", "cannot write a picture to '{tmp}/lp.xyz': its suffix names no format of "),
    ("{tmp}", "cannot write a picture to '{tmp}': its suffix names no format of "),
    # The risk page beside the picture is checked as well.
    ("{tmp}/taken.png", "cannot write a picture to '{tmp}/taken.risk.png': not a writable file in an existing "
                        "folder"),
])
def test_a_picture_that_cannot_be_written_is_one_line_before_any_work(tmp_path, picture, problem):
    (tmp_path / "taken.risk.png").mkdir()
    picture, problem = (text.replace("{tmp}", str(tmp_path)) for text in (picture, problem))
    env = dict(os.environ, KESTREL_BUILD_DIR=str(BUILD_DIR), KESTREL_LIVE_PICTURE=picture,
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "main_job.py")], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (done.returncode, done.stdout) == (1, "")  # nothing worked out, nothing shown
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"main_job: {problem}"), line
    assert not [path for path in tmp_path.glob("*.png") if path.is_file()]
