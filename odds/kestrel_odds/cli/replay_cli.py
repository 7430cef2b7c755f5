"""kestrel-odds replay: runs played back to back over a record of results.

    kestrel-odds replay FILE BASE_UNIT BALANCE GOAL MAX_LOSS [--rules live] [--max-street N]
                        [--seed N] [--column NAME] [--json] [--plot FILE.png] [-q]

FILE holds one result (0 to 36) per line, or a CSV file with the results in
the column --column names; - reads the record from standard input. Prints the runs (a table, or a summary when there
are many), the results left over at the end, and how fair the record looks:
the pockets' chi-square test and the goal count's exact test against the
exact odds. Errors and statuses as kestrel-odds' (a bad record, a file that
cannot be read, a picture that cannot be written: a failure of the work).
"""
import argparse
import itertools
import math
import os
import textwrap
from collections.abc import Sequence
from typing import IO, Any, Final, cast

from .._version import __version__
from ..odds import Rules
from .options import PROG, check_setting, command, named, number, output_options, quiet_option, rules_options, \
    setting_arguments
from .output import Failure, counted, dump_json, exit_status, given, money, outcome_name, percent, refusals, \
    setting_heading, shown_progress, signed, table
from .pictures import problem as picture_problem
from .pictures import legend_above, pyplot, save, wrapped
from ..records import COLUMN_HINT, RecordError, read_results, read_standard_input
from ..replays import Replay, replay, seed_refusal
from ..settings import opening

# Up to this many runs are listed one by one; more get a summary alone.
MAX_LISTED: Final = 20
# The picture draws the balance as a line over at most this many results, as
# many as a line still reads on its width (a longer record by its lowest and
# highest balance over as many buckets), and marks each run's end while there
# are at most this many runs.
PLOT_POINTS: Final = 600
MAX_MARKED: Final = 2000


def parser() -> argparse.ArgumentParser:
    p = command(f"{PROG} replay", "Replay a record of results, run after run, and test how fair the record looks.",
                [rules_options(number, "N", "the table's limit in units per street (live rules; greater than 0)"),
                 output_options(), quiet_option()])
    p.add_argument("file", metavar="FILE",
                   help="the record: one result 0 to 36 per line, or a CSV file (--column); - for standard input")
    setting_arguments(p, "every run")
    p.add_argument("--seed", type=int, default=None, metavar="N",
                   help="the seed of the free street drawn after a zero (live rules); the same seed replays alike")
    p.add_argument("--column", default=None, metavar="NAME", help="read the results from this column of a CSV file")
    p.add_argument("--plot", default=None, metavar="FILE.png",
                   help="write the balance over the record, each run's end marked, as a picture (needs matplotlib)")
    return p


# ---- The report ---------------------------------------------------------------------------------

def _p_value(p: float | None) -> str:
    return "none" if p is None else f"{p:.4f}"


def _note(note: str) -> list[tuple[str, str]]:
    """A test's note under its figures, a clause a line."""
    return [("", line) for clause in note.split("; ") for line in textwrap.wrap(clause, 88)]


def _heading(args: argparse.Namespace, r: Replay) -> str:
    seed = f", seed {args.seed}" if args.seed is not None else ""
    target = opening(args.initial_balance, args.goal, args.max_loss).target
    return setting_heading(f"replay of {args.file}", args, target) + seed


def summary(r: Replay) -> list[tuple[str, str]]:
    """The runs in a few lines."""
    n = len(r.runs)
    rows = [("results", f"{r.results}"), ("runs", f"{n}"),
            ("left over", f"{counted(r.leftover, 'result')} at the end, not a run")]
    if n:
        runs = r.runs
        counts = {text: runs.count_outcome(text) for text in set(runs.outcome_texts)}
        for text, count in sorted(counts.items(), key=lambda item: (item[0] != r.goal_outcome, item[0])):
            if count:
                rows.append((outcome_name(text), f"{count} ({percent(count / n)})"))
        spins = [end - start for start, end in zip([0, *runs.ends[:-1]], runs.ends)]
        rows.append(("spins per run", f"mean {sum(spins) / n:.2f}, fewest {min(spins)}, most {max(spins)}"))
        finals = runs.final_balances
        change = math.fsum(finals) - n * r.initial_balance
        rows.append(("final balance", f"mean {money(math.fsum(finals) / n)}, lowest {money(min(finals))}, "
                                      f"highest {money(max(finals))}"))
        rows.append(("change over all runs", signed(change)))
    return rows


def report(args: argparse.Namespace, r: Replay, out: IO[str]) -> None:
    print(_heading(args, r), file=out)
    if 0 < len(r.runs) <= MAX_LISTED:
        print(file=out)
        print(f"{'run':>4}  {'start':>7}  {'spins':>5}  {'final balance':>13}  outcome", file=out)
        for number, run in enumerate(r.runs, 1):
            print(f"{number:>4}  {run.start:>7}  {run.spins:>5}  {money(run.final_balance):>13}  "
                  f"{outcome_name(run.outcome)}", file=out)
    print(file=out)
    table(summary(r), out)
    pockets, goal = r.pocket_test, r.goal_test
    print(file=out)
    print("is the record fair?", file=out)
    expected = "none" if goal.expected is None else f"{goal.expected:.2f}"
    odds = "unknown" if goal.p_goal is None else percent(goal.p_goal)
    table([("pockets, chi-square", f"{pockets.statistic:.2f} on {pockets.df} degrees of freedom, "
                                   f"p-value {_p_value(pockets.p_value)}"),
           *_note(pockets.note),
           ("runs reaching the goal", f"{goal.reached} of {goal.runs}, {expected} expected over {goal.results} "
                                      f"results at the exact odds {odds}, two-sided exact p-value "
                                      f"{_p_value(goal.p_value)}"),
           *_note(goal.note)], out)


def report_json(args: argparse.Namespace, r: Replay, out: IO[str]) -> None:
    pockets, goal = r.pocket_test, r.goal_test
    document: dict[str, Any] = {
        "version": __version__,
        "file": args.file,
        "column": args.column,
        "settings": {"base_unit": args.base_unit, "initial_balance": args.initial_balance, "goal": args.goal,
                     "max_loss": args.max_loss, "rules": args.rules, "max_street": args.max_street,
                     "seed": args.seed},
        "results": r.results,
        "goal_outcome": r.goal_outcome,
        "runs": [{"start": run.start, "spins": run.spins, "outcome": run.outcome, "final_balance": run.final_balance}
                 for run in r.runs],
        "reached": r.reached,
        "leftover": r.leftover,
        "pocket_test": {"counts": list(pockets.counts), "expected": pockets.expected, "statistic": pockets.statistic,
                        "df": pockets.df, "p_value": pockets.p_value, "note": pockets.note},
        "goal_test": {"runs": goal.runs, "reached": goal.reached, "p_goal": goal.p_goal, "expected": goal.expected,
                      "statistic": goal.statistic, "p_value": goal.p_value, "note": goal.note,
                      "results": goal.results, "variance": goal.variance},
    }
    dump_json(document, out)


def plot(args: argparse.Namespace, r: Replay, path: str) -> None:
    """The balance after every result, each run from the starting balance,
    with each run's end marked by whether it reached the goal (a long
    record: the band its balances span, the ends in front of it); below,
    the change over all runs so far, one step a run, which reads at any
    length."""
    plt = pyplot()
    balances = r.balances
    fig, (ax, total) = plt.subplots(2, 1, figsize=(10, 7.5), sharex=True, height_ratios=(3, 1.4))
    finished = r.results - r.leftover
    if balances is not None:
        # Each run drawn from its start at the starting balance.
        xs: list[float] = []
        ys: list[float] = []
        starts = [run.start for run in r.runs]
        for start, end in zip(starts, [*starts[1:], finished]):
            xs += [start, *range(start + 1, end + 1), math.nan]
            ys += [r.initial_balance, *balances[start:end], math.nan]
        ax.plot(xs, ys, color="tab:blue", linewidth=0.8, label="balance", rasterized=len(xs) > 20_000)
        if r.leftover:
            ax.plot([finished, *range(finished + 1, r.results + 1)], [r.initial_balance, *balances[finished:]],
                    color="grey", linewidth=0.8, label=f"the {counted(r.leftover, 'result')} left over, not a run")
    else:
        # A long record: the band its balances span, bucket by bucket.
        assert r.balance_range is not None
        bucket, lowest, highest = r.balance_range
        xs = [min((i + 1) * bucket, r.results) for i in range(len(lowest))]
        ax.fill_between(xs, lowest, highest, step="pre", color="tab:blue", alpha=0.3, linewidth=0,
                        label=f"balance, lowest to highest of every {counted(bucket, 'result')}")
    ends = [run.start + run.spins for run in r.runs]
    if len(r.runs) <= MAX_MARKED:
        for reached, colour, name in ((True, "green", "run's end, goal reached"),
                                      (False, "red", "run's end, goal not reached")):
            marked = [(end, run.final_balance) for end, run in zip(ends, r.runs)
                      if (run.outcome == r.goal_outcome) == reached]
            if marked:
                ax.scatter([x for x, _ in marked], [y for _, y in marked], s=14 if len(r.runs) <= 200 else 6,
                           color=colour, zorder=3, label=name)
    opened = opening(args.initial_balance, args.goal, args.max_loss)
    target = opened.target
    ax.axhline(r.initial_balance, color="grey", linestyle=":", label=f"starting balance {money(r.initial_balance)}")
    ax.axhline(target, color="green", linestyle="-.", label=f"goal {money(target)}")
    # The lines are balances: the loss limit shows as the lowest balance it lets a run reach.
    floor = opened.loss_floor
    ax.axhline(floor, color="red", linestyle="--", label=f"loss floor {money(floor)}")
    ax.set_ylabel("balance (currency)")
    seed = f", seed {args.seed}" if args.seed is not None else ""
    fig.suptitle(wrapped(setting_heading(f"Replay of {os.path.basename(args.file)}", args, target) + seed, 120),
                 fontsize="medium")
    legend_above(ax, f"{r.reached} of {counted(len(r.runs), 'run')} reached the goal")

    so_far = itertools.accumulate((final - r.initial_balance for final in r.runs.final_balances), initial=0.0)
    change = math.fsum(r.runs.final_balances) - len(r.runs) * r.initial_balance  # as the report sums it
    total.step([0, *ends], list(so_far), where="post", color="black", linewidth=1)
    total.axhline(0.0, color="grey", linestyle=":", linewidth=1)
    total.set_title(f"Change over all runs so far: {signed(change)} after {counted(len(r.runs), 'run')}",
                    fontsize="medium")
    total.set_ylabel("change (currency)")
    total.set_xlabel("results of the record")
    fig.tight_layout()
    save(fig, path, dpi=100)


# ---- The command ---------------------------------------------------------------------------------

def main(argv: Sequence[str], out: IO[str]) -> int:
    p = parser()
    args = p.parse_args(argv)
    rules = cast(Rules, args.rules)

    def work() -> None:
        refused = seed_refusal(args.seed, args.rules)
        if refused is not None:
            p.error(named(refused, {"seed": "--seed"}))
        check_setting(p, args)
        if args.plot is not None:
            why = picture_problem(args.plot)
            if why:
                raise Failure(why)
        try:
            with shown_progress(args.quiet, "reading the record") as bar:
                results = (read_standard_input(args.column, progress=bar) if args.file == "-" else
                           read_results(args.file, args.column, progress=bar))
        except OSError as error:
            raise Failure(f"cannot read {args.file!r}: {error.strerror or error}") from None
        except RecordError as error:
            if str(error).endswith(COLUMN_HINT):
                raise Failure(f"{error} with --column") from None
            raise
        with refusals(), shown_progress(args.quiet, "replaying the record") as bar:
            r = replay(results, args.base_unit, args.initial_balance, args.goal, args.max_loss, rules=rules,
                       max_street=args.max_street, seed=args.seed,
                       balances=PLOT_POINTS if args.plot is not None else False, progress=bar)
        if args.plot is not None:
            plot(args, r, args.plot)
        (report_json if args.json else report)(args, r, out)
        if args.plot is not None and not args.json:
            print(f"\nbalance over the record written to {args.plot}", file=out)

    return exit_status(work, out, failures=(RecordError,))
