"""The main job on the bundled settings (scripts/defaults.json), offline.

The host's own modules are not here, so the test doubles under tests/host
stand in for them: a seeded random spin source and a fixed list of base units.
Prints the stakes of every step; plays one whole live run on the virtual
casino table (seeded, on a fake clock), one line per spin with whether its
bets won or lost, then its outcome, its report and the picture of its
balance; then the chances of the goal, each under the rules it follows: the
exact chance under the live rules the run just played (with the risk along
such runs, and its one-page report beside the picture), and under the offline
simulator's rules the success estimate, the exact chance beside it, the best
chance any plan of one bet a spin has with the same money (with bold play on
even chances and the bound no plan passes) and the base-unit search, with the
time each took; last, a replay of the bundled
record of results (scripts/record.txt) with how fair it looks.
"""
import json
import os
import pathlib
import random
import shlex
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build")))
sys.path[:0] = [str(BUILD_DIR), str(ROOT / "tests" / "host")]

import Kestrel  # noqa: E402
import kestrel_odds  # noqa: E402
import kestrel_odds.cli  # noqa: E402
import Wheelhouse  # noqa: E402
from spin_log import SpinLog  # noqa: E402
from stats_window import draw_balance, picture_problem  # noqa: E402
from virtual_host import VirtualHost  # noqa: E402
from virtual_table import STREET_LIMIT_ITEM, hours_minutes_seconds  # noqa: E402

# The table is not usable for the first seconds, as a page that is loading.
LIGHT_FOR = 15.0


def step_of(base_unit):
    """The progression step whose whole stake is the given amount."""
    def step(stake):
        return next((s for s in range(1, 64) if round(Kestrel.bet_amount_per_step(s) * base_unit, 2) == stake), None)
    return step


def percent(p):
    return f"{100 * p:.4f}%"


def live_run(settings):
    """Plays the run and prints it; returns the table's limit per street, in units."""
    run = {name: settings[name] for name in ("casino", "table", "currency", "base_unit", "initial_balance", "goal",
                                             "max_loss", "to_addr", "version")}
    run.update(number=0, liveStats=True)
    print(f"live run on the virtual table {run['casino']} / {run['table']}, "
          f"screen {settings['screen'][0]}x{settings['screen'][1]}, under the live rules")
    print(f"a line per spin: its step, its whole stake in {run['currency']}, the number that came up, "
          f"whether the bets won or lost, the balance after it")

    host = VirtualHost(casino=run["casino"], table=run["table"], seed=settings["seed"], money=run["initial_balance"],
                       screen=tuple(settings["screen"]), light_for=LIGHT_FOR,
                       on_spin=SpinLog(step_of(run["base_unit"])))
    started = time.perf_counter()
    with host.installed_in(Kestrel):
        Kestrel.Kestrel_Strategy(**run)
    took = time.perf_counter() - started

    table = host.wheelhouse
    (record,), ((values, sender),) = table.saved_data, table.emails
    date, casino, strategy, base_unit, initial_balance, goal, balance, outcome, total_time = record
    print(f"outcome: {outcome}, balance {balance:.2f} from {initial_balance:.2f} (goal {goal:.2f}) "
          f"after {len(table.rounds)} spins")
    print(f"report: {date}  {casino}  {strategy}  base unit {base_unit}  start {initial_balance:.2f}  "
          f"goal {goal:.2f}  balance {balance:.2f}  {outcome}  {total_time}")
    print(f"report mail to {values[2]} from {sender}: handed to the virtual host, not sent")
    table_time = host.clock.readings[-1] - host.clock.readings[0]
    print(f"table time {hours_minutes_seconds(int(table_time))} on the fake clock ({table_time:.2f} s, "
          f"{sum(host.clock.sleeps):.2f} s of it the strategy's own waits), played in {took:.2f} s")

    # The balance after every spin as the table settled it, from the start
    # (spin 0) to the last spin.
    picture = live_picture()
    # (The bundled amounts are whole cents, as the run keeps its balances.)
    target, floor = initial_balance + run["goal"], initial_balance - run["max_loss"]
    draw_balance(picture, range(len(table.rounds) + 1),
                 [initial_balance] + [spin.money_after / 100 for spin in table.rounds],
                 title=f"{strategy} on {casino} / {run['table']}: {outcome} after {len(table.rounds)} spins",
                 start=initial_balance, goal=target, floor=floor, currency=run["currency"])
    print(f"balance picture: {os.path.relpath(picture)} (spins 0 to {len(table.rounds)}, goal {target:.2f}, "
          f"loss floor {floor:.2f} {run['currency']})")
    return table.max_bets_answer[STREET_LIMIT_ITEM]  # the item the run itself read


def live_picture():
    """Where the balance picture goes; its risk page goes beside it."""
    return pathlib.Path(os.environ.get("KESTREL_LIVE_PICTURE", BUILD_DIR / "live_run.png"))


def command(words):
    """Prints what `kestrel-odds WORDS` prints, as a user who runs it sees it
    (its one line on stderr when it fails); its exit status."""
    print(f"$ kestrel-odds {shlex.join(words)}")
    return kestrel_odds.cli.main(words, sys.stdout)


def main():
    settings = json.loads((ROOT / "scripts" / "defaults.json").read_text())
    random.seed(settings["seed"])
    Wheelhouse.base_units = settings["base_units"]
    # Every picture the job draws, checked before any work: one that cannot be written is one line.
    picture = live_picture()
    risk_page = picture.with_suffix(".risk.png")
    for path in (picture, risk_page):
        problem = picture_problem(path, "KESTREL_LIVE_PICTURE")
        if problem is not None:
            print(f"main_job: {problem}", file=sys.stderr)
            return 1

    print("the progression's stakes, in base units:")
    print("step  per street  per split  per straight-up  whole step")
    for step in range(1, 11):
        print(f"{step:>4}  {Kestrel.amount_per_street(step):>10}  {Kestrel.amount_per_split(step):>9}"
              f"  {Kestrel.amount_per_straight_up_number(step):>15}  {Kestrel.bet_amount_per_step(step):>10}")
    print()

    try:
        max_street = live_run(settings)
    except OSError as error:  # the picture, which could be written when checked
        print(f"main_job: {error}", file=sys.stderr)
        return 1
    print()

    # Each chance says the rules it follows: the live run's, or the offline
    # simulator's, which the estimate and the base-unit search play.
    amounts = (settings["initial_balance"], settings["goal"], settings["max_loss"])
    words = [str(value) for value in (settings["base_unit"], *amounts)]
    print(f"settings: base unit {settings['base_unit']}, balance {amounts[0]}, goal {amounts[1]}, "
          f"loss limit {amounts[2]}")
    # The exact odds of such runs under the live rules, as the run above played them (its table
    # limit), with the risk along them and its one-page report beside the picture.
    print("the exact odds of such runs, live rules, as the run above played them:")
    status = command([*words, "--rules", "live", "--max-street", str(max_street), "--report",
                      os.path.relpath(risk_page), "--currency", settings["currency"]])
    if status != 0:
        return status
    print()
    # A season of such runs, each from the full balance, and the money to set aside for it.
    live = kestrel_odds.exact_odds(settings["base_unit"], *amounts, rules="live", max_street=max_street)
    season = live.season(20)
    print(f"season of {season.runs} such runs, live rules: ahead {percent(season.p_ahead)}, even "
          f"{percent(season.p_even)}, behind {percent(season.p_behind)}, expected total {season.expected_total:.2f}")
    print(f"bankroll for a 5% chance of stopping early in such a season (a run starts only while the loss limit "
          f"is left): {season.bankroll_for(0.05):.2f}")

    started = time.perf_counter()
    percentage = Kestrel.Kestrel_Percentage(settings["base_unit"], *amounts)
    print(f"estimated chance of the goal, offline simulator's rules (Kestrel_Percentage, "
          f"{kestrel_odds.ESTIMATE_RUNS} simulated runs): "
          f"{percentage}% ({time.perf_counter() - started:.2f} s)")

    # The exact odds of the same rules show the estimate's noise, and how good the strategy is:
    # the best chance any plan of one bet a spin has with the same money.
    started = time.perf_counter()
    print("the exact odds of such runs, offline simulator's rules:")
    status = command(words)
    if status != 0:
        return status
    print(f"(worked out in {time.perf_counter() - started:.2f} s)")

    started = time.perf_counter()
    best, best_percentage = Kestrel.Kestrel_Optimal_Base_Unit(
        settings["casino"], settings["table"], settings["currency"], *amounts)
    took = time.perf_counter() - started
    exact = kestrel_odds.exact_odds(best, *amounts, rules="simulator").p_goal
    print(f"best base unit among {settings['base_units']}, offline simulator's rules: {best} at "
          f"{best_percentage}%, Kestrel_Optimal_Base_Unit's estimate over {kestrel_odds.ESTIMATE_RUNS} simulated "
          f"runs (exact: {percent(exact)}) ({took:.2f} s)")

    # A replay of the bundled record of a seeded fair wheel (how it was made:
    # scripts/record.md), run after run with the settings above.
    print()
    record = ROOT / "scripts" / "record.txt"
    started = time.perf_counter()
    replayed = kestrel_odds.replay(kestrel_odds.read_results(record), settings["base_unit"], *amounts)
    pockets, goal = replayed.pocket_test, replayed.goal_test
    print(f"replay of {os.path.relpath(record, ROOT)} ({replayed.results} results of a seeded fair wheel), offline "
          f"simulator's rules: {len(replayed.runs)} runs, {replayed.reached} reached the goal, "
          f"{replayed.leftover} results left over ({time.perf_counter() - started:.2f} s)")
    print(f"  pockets: chi-square {pockets.statistic:.2f} on {pockets.df} degrees of freedom, "
          f"p-value {pockets.p_value:.4f}")
    print(f"  runs reaching the goal: {goal.reached} of {goal.runs}, {goal.expected:.2f} expected over "
          f"{goal.results} results at the exact odds, two-sided exact p-value {goal.p_value:.4f}")
    *_, law, high_p = goal.note.split("; ")
    print(f"  ({law})")
    print(f"  ({high_p})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
