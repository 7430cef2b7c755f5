"""kestrel-odds BASE_UNIT BALANCE GOAL MAX_LOSS: the exact odds of one
setting, as a table on the console (or JSON), with the risk along the run,
the base-unit search and pictures beside it."""
import argparse
import contextlib
import math
import sys
from collections.abc import Sequence
from typing import IO, Any, Final, cast

from .._engine import ESTIMATE_RUNS, ChainTooLarge
from .._version import __version__
from ..odds import ExactOdds, Rules, exact_odds
from .options import PROG, check_setting, command, number, numbers, output_options, quiet_option, readable, \
    rules_options, setting_arguments
from .output import Failure, counted, dump_json, exit_status, given, money, no_stake, outcome_name, percent, \
    progress_bar, refusals, setting_heading, shown_progress, signed, table, tail_words
from .falls import fall_rows, falls
from .pictures import problem as picture_problem
from .pictures import PERCENT, distribution_bars, in_money, legend_above, pyplot, save, wrapped
from .report import draw
from .risk_summary import summary as risk_summary
from ..search import BaseUnitSearch, best_base_unit, ineligible
from ..settings import opening, too_large
from .table_gap import gap_figures, gap_line, live_beside, live_json, live_rows

# The share of a sampled estimate's answers the band holds.
BAND_LEVEL: Final = 0.95


# ---- Reading the command line -----------------------------------------------------------

def parser(epilog: str = "") -> argparse.ArgumentParser:
    """The command line of the main command; `epilog` (the subcommands) before the statuses."""
    p = command(PROG, "Exact odds of a Kestrel run on a fair single-zero wheel.",
                [rules_options(number, "N", "the table's limit in units per street (live rules; greater than 0); "
                                            "without it the live rules assume no table limit"),
                 output_options(), quiet_option()],
                epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)
    setting_arguments(p)
    p.add_argument("--base-units", type=numbers, default=None, metavar="A:B:STEP|LIST",
                   help="base units to search exactly, as a range A:B:STEP (as sweep reads it) or a "
                        "comma-separated list; one the search cannot use is shown as not eligible, with why")
    p.add_argument("--plot", default=None, metavar="FILE.png",
                   help="write the final-balance distribution as a picture (needs matplotlib; the format "
                        "from the suffix)")
    p.add_argument("--report", default=None, metavar="FILE.png",
                   help="write a one-page risk report (the final balance, the drawdown and the duration "
                        "curves; needs matplotlib; .png, .svg, .pdf, ...)")
    p.add_argument("--currency", default=None, metavar="NAME",
                   help="the currency's name the pictures give amounts in (e.g. EUR; default: currency)")
    return p


def not_eligible(args: argparse.Namespace) -> str | None:
    """Why a run cannot use the base unit (a run with it places no stake), or None."""
    return ineligible(args.base_unit, args.initial_balance, args.goal, args.max_loss)


def check(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Every setting judged before any work: a usage error for the first
    that is nonsense; a picture that cannot be written a failure, and so is
    one of a run that cannot use its base unit (there is nothing to draw)."""
    check_setting(p, args)
    for option, path in (("--plot", args.plot), ("--report", args.report)):
        if path is not None:
            why = picture_problem(path, option)
            if not why and not_eligible(args):
                why = (f"{option}: no picture drawn: BASE_UNIT {given(args.base_unit)} is not eligible, "
                       f"{not_eligible(args)}: a run with it places no stake")
            if why:
                raise Failure(why)


# ---- The report ------------------------------------------------------------------------------

def settings_of(args: argparse.Namespace) -> dict[str, Any]:
    return {"base_unit": args.base_unit, "initial_balance": args.initial_balance, "goal": args.goal,
            "max_loss": args.max_loss, "rules": args.rules, "max_street": args.max_street}


def report(args: argparse.Namespace, odds: ExactOdds, found: BaseUnitSearch | None, out: IO[str],
           live: ExactOdds | str | None = None) -> None:
    opened = opening(args.initial_balance, args.goal, args.max_loss)
    print(setting_heading("exact odds", args, opened.target), file=out)
    why = not_eligible(args)
    if why is not None:
        print(no_stake(why), file=out)
    print(file=out)
    print("outcome", file=out)
    names = {text: outcome_name(text) for text in odds.outcomes}
    table([(names[text], f"{percent(p):>10}") for text, p in odds.outcomes.items() if possible(odds, text, p)], out)
    print(file=out)
    change = odds.expected_change
    low, high = odds.percentage_band(ESTIMATE_RUNS, BAND_LEVEL)
    estimate = ("Kestrel_Percentage's answer" if args.rules == "simulator" else "the share of such runs won")
    table([("expected final balance", f"{money(odds.expected_balance)} ({signed(change)} on "
                                      f"{money(odds.initial_balance)})"),
           ("mean number of spins", f"{odds.expected_spins:.2f}"),
           (f"{estimate}, {ESTIMATE_RUNS} runs", f"{100 * BAND_LEVEL:.0f} % of the time within {low:.2f} % .. {high:.2f} %"),
           ("staked in all, on average", f"{money(odds.expected_staked)} (a table keeps 1/37 of it: "
                                         f"{money(odds.house_take)})"),
           *live_rows(live)],
          out)
    line = gap_line(odds)
    if line is not None:
        print(f"beyond a table: {line}", file=out)
    if why is None:
        risk_report(args, odds, out)
    best_report(args, odds, out)
    if found is not None:
        shown = [given(b) if math.isfinite(b) else repr(b) for b, _ in found.table]
        width = max(len("base unit"), *(len(s) for s in shown))
        print(file=out)
        print(f"{'base unit':>{width}}  chance of the goal", file=out)
        for text, (b, p), reason in zip(shown, found.table, found.why):
            print(f"{text:>{width}}  {f'{percent(p):>10}' if p is not None else unanswered(b, args, reason)}",
                  file=out)
        base_unit, p = found.best
        if all(score is None for _, score in found.table):
            print("best base unit: none, no base unit listed is eligible", file=out)
        else:
            print(f"best base unit: {given(base_unit)} at {percent(p)}", file=out)


def possible(odds: ExactOdds, outcome: str, p: float) -> bool:
    """Whether a run of this setting can end with `outcome`: the exact odds
    give what cannot happen (a stop at the table limit without one, a tie
    the progression never reaches) no mass at all. The goal's row stays,
    whatever its chance: it is what the report answers."""
    return p > 0 or outcome == odds.goal_outcome


def unanswered(base_unit: float, args: argparse.Namespace, reason: str | None) -> str:
    """A searched base unit without a chance, and why."""
    if ineligible(base_unit, args.initial_balance, args.goal, args.max_loss) is not None:
        return f"not eligible: {reason}"
    return f"not worked out: {readable(reason or '')}"


# ---- The risk along the run ----------------------------------------------------------------

def risk_figures(args: argparse.Namespace, odds: ExactOdds) -> dict[str, Any]:
    """The risk's figures, or {"refused": why} for settings past its limits."""
    try:
        return {**risk_summary(odds, args.max_loss), "falls": falls(odds)}
    except ChainTooLarge as error:
        return {"refused": too_large(readable(str(error)))}


def risk_report(args: argparse.Namespace, odds: ExactOdds, out: IO[str]) -> None:
    figures = risk_figures(args, odds)
    print(file=out)
    print("risk along the run", file=out)
    if "refused" in figures:
        print(f"  {figures['refused']}", file=out)
        return
    rows = fall_rows(figures["falls"])
    spins, tail = figures["spins"], figures["value_at_risk"]
    rows.append(("spins, median / 95th percentile", f"{spins['median']} / {spins['p95']}"))
    rows.append((f"value at risk, {100 * tail['level']:.0f} %", tail_words(tail["value_at_risk"],
                                                                          tail["expected_shortfall"])))
    table(rows, out)


# ---- How good the strategy is ----------------------------------------------------------------

def best_figures(odds: ExactOdds) -> dict[str, Any]:
    """The best one-bet plan's figures, or {"refused": why} past its limits."""
    try:
        return odds.best_play().figures()
    except ChainTooLarge as error:
        return {"refused": too_large(readable(str(error)))}


def bet_text(bet: dict[str, Any] | None) -> str:
    """A bet as a report says it: "straight up, 4 units (0.40)"."""
    if bet is None:
        return "none: no stake is left or allowed"
    return f"{bet['kind']}, {counted(bet['units'], 'unit')} ({given(bet['stake'])})"


def best_rows(figures: dict[str, Any], rules: str) -> list[tuple[str, str]]:
    """The rows of the comparison: the strategy's chance, the best one-bet
    plan's, bold play on even chances, the bound, the plan's first bet."""
    if "refused" in figures:
        return [("best plan of one bet a spin", figures["refused"])]
    efficiency = figures["efficiency"]
    share = f" (the strategy gets {100 * efficiency:.1f} % of it)" if efficiency is not None else ""
    return [(f"the strategy, {rules} rules", f"{percent(figures['p_goal']):>10}"),
            ("best plan of one bet a spin", f"{percent(figures['p_best']):>10}{share}"),
            ("bold play on even chances", f"{percent(figures['p_bold_even']):>10}"),
            ("no plan of whole-unit bets beats", f"{percent(figures['bound']):>10}"),
            ("the best plan's bet at the start", bet_text(figures["start_bet"]))]


def best_report(args: argparse.Namespace, odds: ExactOdds, out: IO[str]) -> None:
    figures = best_figures(odds)
    print(file=out)
    limit = (f", at most {counted(figures['table_limit_units'], 'unit')} a bet"
             if figures.get("table_limit_units") is not None else "")
    print(f"the chance of the goal beside the best with the same money (whole units{limit})", file=out)
    table(best_rows(figures, args.rules), out)


def report_json(args: argparse.Namespace, odds: ExactOdds, found: BaseUnitSearch | None, out: IO[str],
                live: ExactOdds | str | None = None) -> None:
    low, high = odds.percentage_band(ESTIMATE_RUNS, BAND_LEVEL)
    document: dict[str, Any] = {
        "version": __version__,
        "settings": settings_of(args),
        "goal_outcome": odds.goal_outcome,
        "outcomes": odds.outcomes,
        "p_goal": odds.p_goal,
        "initial_balance": odds.initial_balance,
        "expected_balance": odds.expected_balance,
        "expected_change": odds.expected_change,
        "expected_spins": odds.expected_spins,
        **gap_figures(odds),
        "beyond_table_line": gap_line(odds),
        "live_rules": live_json(live),
        "eligible": not_eligible(args) is None,
        "ineligible": not_eligible(args),
        "band": {"runs": ESTIMATE_RUNS, "level": BAND_LEVEL, "low_percent": low, "high_percent": high},
        "search": None if found is None else {
            # (eligible by the search's rule; a p_goal of null with a why when not worked out)
            "table": [{"base_unit": b, "p_goal": p, "why": reason,
                       "eligible": ineligible(b, args.initial_balance, args.goal, args.max_loss) is None}
                      for (b, p), reason in zip(found.table, found.why)],
            "best": {"base_unit": found.best[0], "p_goal": found.best[1]},
        },
        "risk": risk_figures(args, odds),
        "best_play": best_figures(odds),
    }
    dump_json(document, out)


def plot(odds: ExactOdds, args: argparse.Namespace, path: str) -> None:
    plt = pyplot()
    balances = [b for b, _ in odds.balance_distribution]
    target = opening(args.initial_balance, args.goal, args.max_loss).target
    fig, ax = plt.subplots(figsize=(9, 5.5))
    span = max([*balances, target]) - min([*balances, odds.initial_balance])
    # (The bars over the lines: a run that ends at its goal shows its bar there.)
    distribution_bars(ax, odds.balance_distribution, max(span / 400, 0.01), label="chance of a final balance")
    ax.axvline(odds.initial_balance, color="grey", linestyle=":", label=f"starting balance {money(odds.initial_balance)}")
    ax.axvline(target, color="green", linestyle="-.", label=f"goal {money(target)}")
    ax.axvline(odds.expected_balance, color="red", linestyle="--",
               label=f"expected final balance {money(odds.expected_balance)}")
    ax.set_xlabel(in_money("final balance", args.currency))
    ax.set_ylabel("chance of a final balance (%)")
    ax.set_ylim(0, max(PERCENT * p for _, p in odds.balance_distribution) * 1.05)
    fig.suptitle(wrapped(setting_heading("Final balance", args, target)), fontsize="medium")
    legend_above(ax, f"goal reached: {100 * odds.p_goal:.2f} %")
    fig.tight_layout()
    save(fig, path)


# ---- The command -------------------------------------------------------------------------------

def main(argv: Sequence[str], out: IO[str], epilog: str = "") -> int:
    """The main command on `argv` (its arguments), its report to `out`; `epilog` its help's."""
    p = parser(epilog)
    args = p.parse_args(argv)
    rules = cast(Rules, args.rules)

    def work() -> None:
        check(p, args)
        bar = None if args.quiet else progress_bar(sys.stderr)
        try:
            with refusals():
                odds = exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss,
                                  rules=rules, max_street=args.max_street, progress=bar)
        finally:
            if bar is not None:
                bar.close()
        found = None
        if args.base_units is not None:
            bar = None if args.quiet else progress_bar(sys.stderr, "searching the base units")
            try:
                with refusals():
                    found = best_base_unit(args.base_units, args.initial_balance, args.goal, args.max_loss,
                                           rules=rules, max_street=args.max_street, go_on=True, progress=bar)
            finally:
                if bar is not None:
                    bar.close()
        if not_eligible(args) is None:
            # The risk's figures come next, in the report and its page: worked out here, behind a bar.
            with shown_progress(args.quiet, "working out the risk") as risk_bar:
                try:
                    odds.work_out_risk(risk_bar)
                except ChainTooLarge as error:
                    if args.report is not None:  # the page draws the risk: refused before any output
                        raise Failure(f"--report: no report drawn: too large to work out exactly: "
                                      f"{readable(str(error))}") from None
        with shown_progress(args.quiet, "working out the best plan") as best_bar, contextlib.suppress(ChainTooLarge):
            odds.best_play(progress=best_bar)
        with shown_progress(args.quiet, "working out the live rules") as live_bar, refusals():
            live = live_beside(args, odds, not_eligible(args) is None, live_bar)
        if args.plot is not None:
            plot(odds, args, args.plot)
        if args.report is not None:
            with refusals():
                draw(odds, args.goal, args.report, currency=args.currency)
        (report_json if args.json else report)(args, odds, found, out, live)
        if args.plot is not None and not args.json:
            print(f"\nfinal-balance distribution written to {args.plot}", file=out)
        if args.report is not None and not args.json:
            print(f"\nrisk report written to {args.report}", file=out)

    return exit_status(work, out)
