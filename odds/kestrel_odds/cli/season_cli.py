"""kestrel-odds season: many runs with one setting, and the bankroll they need.

    kestrel-odds season RUNS BASE_UNIT BALANCE GOAL MAX_LOSS [--bankroll W] [--risk R]
                        [--rules live] [--max-street N] [--json] [--plot FILE.png] [-q]

A season of RUNS runs is RUNS independent runs with one setting, each from
the full balance (as replay plays them); its total is the sum of the runs'
changes. A bankroll is the money set aside for the season: a run starts only
while the money left (the bankroll + the total so far) is at least the loss
limit, and the season stops early when it is not. Prints the chance to be
ahead, even and behind after the season, the expected total and its
quantiles, its value at risk, the bankroll each chance of stopping early
needs, and with --bankroll that bankroll's chance of stopping early. Errors
and statuses as kestrel-odds'.
"""
import argparse
from collections.abc import Sequence
from typing import IO, Any, Final, cast

from .._version import __version__
from ..odds import ExactOdds, Rules, exact_odds
from .options import NAMES, PROG, check_setting, command, named, number, output_options, quiet_option, \
    readable, rules_options, setting_arguments, whole
from .output import Failure, dump_json, exit_status, given, money, no_stake, percent, refusals, setting_heading, \
    shown_progress, signed, table, tail_words
from .pictures import problem as picture_problem
from .pictures import PERCENT, binned, distribution_bars, in_money, pyplot, round_width, save
from ..risk import LEVEL
from ..search import ineligible
from ..season import MAX_RUNS, SEASON_LIMITS, Season, refusal
from ..settings import opening
from .table_gap import gap_figures, gap_line, live_beside, live_json

# The quantiles of the total the report shows.
QUANTILES: Final = (0.05, 0.5, 0.95)
# The chances of stopping early the report shows the bankroll for.
RISKS: Final = (0.01, 0.05, 0.1)
# The season's values as the command names them.
SEASON_NAMES: Final = {**NAMES, "runs": "RUNS", "bankroll": "--bankroll", "risk": "--risk"}
# The picture's curve of the chance of stopping early: this many bankrolls,
# up to the one this chance needs (and past --bankroll).
CURVE_POINTS: Final = 400
CURVE_END: Final = 1e-4
# The picture of the total leaves out this much of each tail, and shows the
# rest in about this many bars.
TAIL: Final = 1e-5
# What bounds RUNS, as the help tells it, with the most runs of the main job's setting (the tests hold them
# to the engine's refusals).
RUNS_BOUNDS: Final = (
    f"1 to {MAX_RUNS}, while RUNS x the run's range of changes (in steps of their greatest common divisor) "
    f"stays within {SEASON_LIMITS[0]} totals (at most 44077 runs of 0.1 200 20 100); the bankroll's figures as far as "
    f"their chain's work goes, which grows with the square of RUNS (at most 1284 runs of 0.1 200 20 100), the "
    f"season's total alone past it. A refusal names the most runs of its setting")
BARS: Final = 80


def parser() -> argparse.ArgumentParser:
    p = command(f"{PROG} season",
                "Exact odds of a season of Kestrel runs on a fair single-zero wheel, and the bankroll it needs.",
                [rules_options(number, "N", "the table's limit in units per street (live rules; greater than 0); "
                                            "without it the live rules assume no table limit"),
                 output_options(), quiet_option()])
    p.add_argument("runs", type=whole, metavar="RUNS",
                   help=f"the runs of the season, each from the full balance: {RUNS_BOUNDS}")
    setting_arguments(p, "every run")
    p.add_argument("--bankroll", type=number, default=None, metavar="W",
                   help="the money set aside for the season, in currency: its chance of stopping early (a run not "
                        "started because less than MAX_LOSS is left) and the runs it lasts on average")
    p.add_argument("--risk", type=number, default=None, metavar="R",
                   help="a chance of stopping early, within 0 and 1 (0.02 for 2 %%): the bankroll it needs, beside "
                        f"those of {', '.join(f'{100 * r:g} %%' for r in RISKS)}")
    p.add_argument("--plot", default=None, metavar="FILE.png",
                   help="write the total's distribution and the chance of stopping early against the bankroll as a "
                        "picture (needs matplotlib; the format from the suffix)")
    return p


def check(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Every value judged before any work: a usage error for the first that
    is nonsense; a picture that cannot be written a failure."""
    def check_own(*names: str) -> None:
        for name in names:
            value = getattr(args, name)
            refused = None if value is None else refusal(name, value)
            if refused is not None:
                p.error(named(refused, SEASON_NAMES))

    check_own("runs")  # (the first argument)
    check_setting(p, args)
    check_own("bankroll", "risk")
    if args.plot is not None:
        why = picture_problem(args.plot)
        if why:
            raise Failure(why)


# ---- The figures -------------------------------------------------------------------------------

def _risk_shown(risk: float) -> str:
    return f"{100 * risk:g} %"


def figures(args: argparse.Namespace, season: Season, odds: ExactOdds,
            live: ExactOdds | str | None = None) -> dict[str, Any]:
    """What the report shows, as its JSON holds it: beside the season's
    figures, a run's stakes and what its rules pay beyond a table
    (`run`), and the same setting's run under the live rules (`live_rules`,
    where the simulator's pay what a table would not)."""
    risks = sorted({*RISKS, *([args.risk] if args.risk is not None else [])})
    why = ineligible(args.base_unit, args.initial_balance, args.goal, args.max_loss)
    refused = season.stopping_refused
    return {
        "run": {**gap_figures(odds), "beyond_table_line": gap_line(odds, season.runs)},
        "live_rules": live_json(live),
        "runs": season.runs,
        "eligible": why is None,
        "ineligible": why,
        "p_ahead": season.p_ahead,
        "p_even": season.p_even,
        "p_behind": season.p_behind,
        "expected_total": season.expected_total,
        "quantiles": [{"q": q, "total": season.quantile(q)} for q in QUANTILES],
        "value_at_risk": {"level": LEVEL, "value_at_risk": season.value_at_risk(LEVEL),
                          "expected_shortfall": season.expected_shortfall(LEVEL)},
        "bankroll_for": None if refused else [{"risk": risk, "bankroll": season.bankroll_for(risk)} for risk in risks],
        "bankroll": None if args.bankroll is None or refused else {
            "bankroll": args.bankroll, "p_stopped": season.p_stopped(args.bankroll),
            "expected_runs": season.expected_runs(args.bankroll)},
        "stopping_refused": refused and f"too large to work out exactly: {readable(refused)}",
    }


def _heading(args: argparse.Namespace) -> str:
    target = opening(args.initial_balance, args.goal, args.max_loss).target
    return setting_heading(f"season of {args.runs} run{'s' if args.runs != 1 else ''}", args, target)


def report(args: argparse.Namespace, found: dict[str, Any], out: IO[str]) -> None:
    print(_heading(args), file=out)
    if found["ineligible"] is not None:  # every run ends where it starts: the season is even
        print(no_stake(found["ineligible"]), file=out)
    print(file=out)
    print("after the season", file=out)
    var = found["value_at_risk"]
    table([("ahead", f"{percent(found['p_ahead']):>10}"),
           ("even", f"{percent(found['p_even']):>10}"),
           ("behind", f"{percent(found['p_behind']):>10}"),
           ("expected total", signed(found["expected_total"])),
           ("total, " + " / ".join(f"{100 * q['q']:g} %" for q in found["quantiles"]),
            " / ".join(signed(q["total"]) for q in found["quantiles"])),
           (f"value at risk, {100 * var['level']:.0f} %", tail_words(var["value_at_risk"],
                                                                     var["expected_shortfall"])),
           *live_season_rows(found)], out)
    run = found["run"]
    if run["beyond_table_line"] is not None:
        print(f"beyond a table: {run['beyond_table_line']}", file=out)
    print(file=out)
    print("bankroll the season needs (a run starts only while the money left is at least the loss limit)", file=out)
    if found["stopping_refused"] is not None:
        print(f"  not worked out: {found['stopping_refused']}", file=out)
        return
    table([(f"for a {_risk_shown(b['risk'])} chance of stopping early", money(b["bankroll"]))
           for b in found["bankroll_for"]], out)
    if found["bankroll"] is not None:
        held = found["bankroll"]
        print(file=out)
        print(f"with a bankroll of {given(held['bankroll'])}", file=out)
        table([("chance of stopping early", f"{percent(held['p_stopped']):>10}"),
               ("runs played on average", f"{held['expected_runs']:.2f} of {found['runs']}")], out)


def live_season_rows(found: dict[str, Any]) -> list[tuple[str, str]]:
    """The live rules' run beside the season, where the report shows it."""
    live = found["live_rules"]
    if live is None:
        return []
    if "refused" in live:
        return [("the live rules", live["refused"])]
    return [("the live rules", f"a run reaches the goal {percent(live['p_goal'])}, expected total "
                               f"{signed(found['runs'] * live['expected_change'])}")]


def report_json(args: argparse.Namespace, found: dict[str, Any], out: IO[str]) -> None:
    document: dict[str, Any] = {
        "version": __version__,
        "settings": {"runs": args.runs, "base_unit": args.base_unit, "initial_balance": args.initial_balance,
                     "goal": args.goal, "max_loss": args.max_loss, "rules": args.rules,
                     "max_street": args.max_street, "bankroll": args.bankroll, "risk": args.risk},
        **found,
    }
    dump_json(document, out)


# ---- The picture --------------------------------------------------------------------------------

def total_bars(season: Season) -> tuple[float, float, float, list[tuple[float, float]]]:
    """The season's total as its pictures show it: the totals between the far
    tails' (which can span many times the rest), summed into bars of a round
    width, each the chance of a total within it (bar k holds (k w, (k + 1) w],
    so that the bars right of 0 are the chance of ending ahead). Returns (the
    least and the greatest total shown, the width, (the bar's middle, its
    probability) pairs)."""
    low, high = (min(season.quantile(TAIL), 0.0, season.expected_total),
                 max(season.quantile(1 - TAIL), 0.0, season.expected_total))
    width = round_width(high - low, BARS)
    return low, high, width, binned([(t, p) for t, p in season.distribution_between(low, high) if low <= t <= high], width)


def plot(args: argparse.Namespace, season: Season, found: dict[str, Any], path: str) -> None:
    """The total's distribution, in bars of a round width (each the chance of
    a total within it, those of being ahead in green), with zero and the
    expected total marked; beside
    it the chance of stopping early against the bankroll, each bankroll of the
    report marked."""
    plt = pyplot()
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.4), layout="constrained")

    low, high, width, bars = total_bars(season)
    for ahead, colour, name in ((False, "tab:red", "behind or even"), (True, "tab:green", "ahead")):
        shown = [(t, p) for t, p in bars if (t > 0) == ahead]
        if shown:
            distribution_bars(left, shown, width, color=colour, alpha=0.85,
                              label=f"{name}: {percent(season.p_ahead if ahead else 1 - season.p_ahead)}")
    left.axvline(0, color="grey", linestyle=":", zorder=4, label="even (0.00)")
    left.axvline(season.expected_total, color="black", linestyle="--", zorder=4,
                 label=f"expected total {signed(season.expected_total)}")
    left.set_xlabel(in_money(f"total after {season.runs} runs"))
    left.set_ylabel(f"chance of a total within a bar of {money(width)} (%)")
    left.set_ylim(bottom=0)
    margin = max((high - low) / 20, width)
    left.set_xlim(low - margin, high + margin)
    left.set_title(f"the total, in bars of {money(width)}: the chance of ending ahead (green) "
                   f"{100 * season.p_ahead:.2f} %", fontsize=10)

    if found["stopping_refused"] is not None:
        right.text(0.5, 0.5, f"the chance of stopping early: not worked out\n({found['stopping_refused']})",
                   ha="center", va="center", wrap=True, fontsize=9)
        right.set_axis_off()
        left.grid(alpha=0.3)
        left.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), fontsize="small", ncols=1, frameon=False)
        fig.suptitle(_heading(args).replace(": ", "\n", 1))
        save(fig, path, dpi=90)
        return
    marked = [(b["bankroll"], b["risk"]) for b in found["bankroll_for"]]
    end = max(season.bankroll_for(CURVE_END), *(w for w, _ in marked),
              *([found["bankroll"]["bankroll"]] if found["bankroll"] is not None else []))
    bankrolls = sorted({*season.bankroll_grid(end * 1.05, CURVE_POINTS), *(w for w, _ in marked)})
    bankrolls = [w for w in bankrolls if w >= 0]
    right.step(bankrolls, [PERCENT * season.p_stopped(w) for w in bankrolls], where="post", color="tab:blue",
               label="chance of stopping early")
    right.plot([w for w, _ in marked], [100 * season.p_stopped(w) for w, _ in marked], "o", color="tab:orange",
               label="the bankroll for " + ", ".join(_risk_shown(r) for _, r in marked) + ": "
                     + ", ".join(money(w) for w, _ in marked))
    if found["bankroll"] is not None:
        held = found["bankroll"]
        right.plot([held["bankroll"]], [100 * held["p_stopped"]], "s", color="tab:red",
                   label=f"--bankroll {given(held['bankroll'])}: {percent(held['p_stopped'])}")
    right.set_xlabel(in_money("bankroll set aside for the season"))
    right.set_ylabel("chance of stopping early (%)")
    right.set_ylim(-2, 102)
    right.set_title(f"stopping early: a run starts only while at least the loss limit "
                    f"{money(season.loss_limit)} is left", fontsize=10)
    for ax in (left, right):
        ax.grid(alpha=0.3)
        # Below the axes, so that no legend covers a curve.
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), fontsize="small", ncols=1, frameon=False)
    fig.suptitle(_heading(args).replace(": ", "\n", 1))
    save(fig, path, dpi=90)


# ---- The command ---------------------------------------------------------------------------------

def main(argv: Sequence[str], out: IO[str]) -> int:
    p = parser()
    args = p.parse_args(argv)

    def work() -> None:
        check(p, args)
        with refusals():
            with shown_progress(args.quiet, "working out the chain") as bar:
                odds = exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss,
                                  rules=cast(Rules, args.rules), max_street=args.max_street, progress=bar)
            with shown_progress(args.quiet, "working out the season") as bar:
                season = odds.season(args.runs, progress=bar)
            with shown_progress(args.quiet, "working out the live rules") as bar:
                live = live_beside(args, odds, progress=bar)
            found = figures(args, season, odds, live)
        if args.plot is not None:
            plot(args, season, found, args.plot)
        (report_json if args.json else report)(args, found, out)
        if args.plot is not None and not args.json:
            print(f"\nseason's total and bankroll written to {args.plot}", file=out)

    return exit_status(work, out)
