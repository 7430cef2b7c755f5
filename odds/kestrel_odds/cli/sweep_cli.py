"""kestrel-odds sweep: the exact odds of every combination of settings.

    kestrel-odds sweep BALANCE --base-units A:B:STEP|LIST --goals A:B:STEP|LIST
                       --max-losses A:B:STEP|LIST [--rules live] [--max-street A:B:STEP|LIST]
                       [--workers N] [--max-settings N] [--csv FILE|-] [--json] [--plot FILE.png] [-q]

Prints the ten best settings by the chance of the goal and by the expected
change (--json: those, and every row under "rows"); --csv writes every row (whole or not at all; `-` is standard output,
and the report goes to standard error then), --plot draws the chance of the goal over the
two inputs that vary most, with the expected change beside it. Statuses as
kestrel-odds'.
"""
import argparse
import contextlib
import csv
import heapq
import json
import math
import sys
import tempfile
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Final, NamedTuple, cast

from .._version import __version__
from ..files import replaced
from ..odds import Rules
from .options import DECIMALS, PROG, check_values, command, number, output_options, quiet_option, rules_options, \
    whole
from .options import values as _values
from .output import Failure, closed_output, counted, dump_json, exit_status, given, percent, refused, \
    shown_progress, signed
from .pictures import PictureError
from .pictures import problem as picture_problem
from .pictures import change_scale, hatch_cells, legend_above, pyplot, save, wrapped
from ..sweeps import SweepRow, iter_sweep, max_workers

# How many of the best settings the report shows.
BEST: Final = 10
# The most settings a sweep takes unless --max-settings raises it: about
# minutes of work on a few cores, and a picture of as many cells.
MAX_SETTINGS: Final = 10**6
# `--csv -`: the rows on standard output.
STDOUT: Final = "-"
# The JSON's rows are kept in memory up to this many characters, past it in a temporary file.
SPOOLED: Final = 16 * 2**20


class Input(NamedTuple):
    """One input of the sweep as the command and its report name it."""

    option: str  # on the command line
    dest: str  # argparse's name of its values
    field: str  # the row's field
    plural: str  # in the report
    label: str  # in a table and on a picture


INPUTS: Final = (Input("--base-units", "base_units", "base_unit", "base units", "base unit"),
                 Input("--goals", "goals", "goal", "goals", "goal"),
                 Input("--max-losses", "max_losses", "max_loss", "loss limits", "loss limit"),
                 Input("--max-street", "max_street", "max_street", "table limits", "table limit"))


# ---- Reading the command line -----------------------------------------------------------

def _whole(text: str) -> int:
    n = whole(text)
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {n}")
    return n


def _workers(text: str) -> int:
    n = _whole(text)
    if n > max_workers():
        raise argparse.ArgumentTypeError(f"must be at most {max_workers()}, got {n}")
    return n


def parser() -> argparse.ArgumentParser:
    values_help = (" (A:B:STEP: A, A + STEP, ... up to B, and B itself when a step lands on it, each rounded to "
                   f"{DECIMALS} decimals; or a comma-separated LIST; or one value)")
    p = command(f"{PROG} sweep",
                "Exact odds of a Kestrel run on a fair single-zero wheel, for every combination of base unit, "
                "goal and loss limit (and table limit) given.",
                [rules_options(_values, "A:B:STEP|LIST", "the table's limits in units per street (live rules); "
                                                         "without it the live rules assume no table limit"),
                 output_options(), quiet_option()])
    p.add_argument("initial_balance", type=number, metavar="BALANCE",
                   help="the balance every run starts from (greater than 0)")
    p.add_argument("--base-units", type=_values, required=True, metavar="A:B:STEP|LIST",
                   help="the amounts of one unit of stake" + values_help)
    p.add_argument("--goals", type=_values, required=True, metavar="A:B:STEP|LIST",
                   help="the profits aimed at, in currency" + values_help)
    p.add_argument("--max-losses", type=_values, required=True, metavar="A:B:STEP|LIST",
                   help="the most a run may lose, in currency" + values_help)
    p.add_argument("--workers", type=_workers, default=None, metavar="N",
                   help="settings worked out at once (default: as many as the settings' cost keeps busy, from one at a "
                        "time for short settings up to one per core)")
    p.add_argument("--max-settings", type=_whole, default=MAX_SETTINGS, metavar="N",
                   help=f"the most settings the sweep takes (default {MAX_SETTINGS}); more are refused before any "
                        "work")
    p.add_argument("--csv", default=None, metavar="FILE",
                   help="write every row to FILE as CSV, whole or not at all (- for standard output; the report "
                        "then goes to standard error)")
    p.add_argument("--plot", default=None, metavar="FILE.png",
                   help="draw the chance of the goal over the two inputs that vary most, with the expected "
                        "change beside it and, with --best-play, the efficiency (needs matplotlib; the format "
                        "from the suffix)")
    p.add_argument("--best-play", action="store_true",
                   help="beside each chance of the goal, the best chance any plan of one bet a spin has with the "
                        "same money and the strategy's share of it (columns p_best and efficiency; each "
                        "setting's best plan is worked out too, which takes longer)")
    return p


def check(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Every value judged before any work; a usage error for the first that
    is nonsense. (A base unit the search would not take is a row that says
    so, as in the sweep.)"""
    count = math.prod(len(values) for values in axes_of(args).values())
    if count > args.max_settings:
        p.error(f"{count} settings are more than --max-settings {args.max_settings}: narrow the ranges, or raise "
                "the limit with --max-settings N")
    values = [("initial_balance", args.initial_balance)]
    values += [(name.field, value) for name in INPUTS[1:] for value in getattr(args, name.dest) or ()]
    check_values(p, values, args.rules, {"initial_balance": "BALANCE", **{i.field: i.option for i in INPUTS}})
    if args.plot is not None:
        plot_problem = picture_problem(args.plot)
        if plot_problem:
            raise Failure(plot_problem)


def axes_of(args: argparse.Namespace) -> dict[str, list[Any]]:
    """Each input's values, by the row's field."""
    return {i.field: [None] if getattr(args, i.dest) is None else getattr(args, i.dest) for i in INPUTS}


# ---- The rows as they come --------------------------------------------------------------

class Best:
    """The `n` best rows by `key`, ties to the row that came first."""

    def __init__(self, key: Callable[[SweepRow], float], n: int = BEST) -> None:
        self._key = key
        self._n = n
        self._heap: list[tuple[float, int, SweepRow]] = []  # the worst kept first

    def add(self, index: int, row: SweepRow) -> None:
        entry = (self._key(row), -index, row)
        if len(self._heap) < self._n:
            heapq.heappush(self._heap, entry)
        elif entry[:2] > self._heap[0][:2]:
            heapq.heapreplace(self._heap, entry)

    def rows(self) -> list[SweepRow]:
        return [row for _, _, row in sorted(self._heap, key=lambda e: e[:2], reverse=True)]


class Tally:
    """What a sweep's report keeps of its rows as they come: the best of each
    ranking, how many were not eligible and how many not worked out, by
    why, and, where `every` is given, every row, a line of JSON each."""

    def __init__(self, every: IO[str] | None) -> None:
        self.by_p_goal = Best(lambda r: cast(float, r.p_goal))
        self.by_change = Best(lambda r: cast(float, r.expected_change))
        self.not_eligible: Counter[str] = Counter()  # why -> rows
        self.not_worked_out: Counter[str] = Counter()
        self.beyond_table = 0  # rows whose rules pay what a table would not
        self.every = every

    @property
    def ineligible(self) -> int:
        return self.not_eligible.total()

    def add(self, index: int, row: SweepRow) -> None:
        if self.every is not None:
            self.every.write(json.dumps(row._asdict()) + "\n")
        if row.ineligible is not None:
            self.not_eligible[row.ineligible] += 1
        elif row.not_worked_out is not None:
            self.not_worked_out[row.not_worked_out] += 1
        else:
            self.beyond_table += bool(row.beyond_table)
            self.by_p_goal.add(index, row)
            self.by_change.add(index, row)

    def left_out(self) -> list[str]:
        """The rows without figures, a line for each cause: "N not eligible:
        why" and "N not worked out: why", the commonest first."""
        return [f"{n} {word}: {why}"
                for word, causes in (("not eligible", self.not_eligible), ("not worked out", self.not_worked_out))
                for why, n in causes.most_common()]

    def json_rankings(self) -> list[tuple[str, list[SweepRow]]]:
        return [("best_by_p_goal", self.by_p_goal.rows()), ("best_by_expected_change", self.by_change.rows())]


@contextlib.contextmanager
def worked_rows(args: argparse.Namespace) -> Iterator[Iterator[tuple[int, SweepRow]]]:
    """The sweep the command's arguments ask for, its rows numbered as they
    come; a setting the engine does not work out is a row that says why
    (not_worked_out). Left early, nothing new is begun."""
    with contextlib.closing(iter_sweep(
            args.initial_balance, base_units=args.base_units, goals=args.goals, max_losses=args.max_losses,
            rules=cast(Rules, args.rules), max_street=args.max_street, workers=args.workers,
            best_play=args.best_play, go_on=True)) as rows:
        yield enumerate(refused(rows, _in_the_sweep))


def _csv_value(value: object) -> object:
    if value is None:
        return ""
    if isinstance(value, dict):
        return json.dumps(value)
    return value


# The unit of each input on a picture's axis.
UNITS: Final = {"base_unit": "currency", "goal": "currency", "max_loss": "currency", "max_street": "units per street"}


class Panel(NamedTuple):
    """One panel of the sweep's picture: the figure a cell shows (the best
    of its rows by it), how it is named, and the best of all its cells."""

    field: str  # the row's
    title: str  # its legend's, with what the cell is the best over
    star: str  # what its star marks


class Picture:
    """Each pair of values of the two inputs that vary most, a cell: on one
    panel the best chance of the goal over the values of the others, on
    another the best expected change, with best_play the best efficiency
    (the chance over the best one-bet plan's) between them. Each panel
    marks its own best setting, named in full, and hatches the cells whose
    rules pay more than a table would, whose colour would read as a gain
    that no table gives. (Rules that pay less, as the simulator's zero
    street makes nearly all its settings, are told by the report's column:
    hatched, they would hatch every cell.)"""

    def __init__(self, axes: dict[str, list[Any]], best_play: bool = False) -> None:
        varying = sorted(INPUTS, key=lambda i: -len(axes[i.field]))  # stable: the inputs' order for ties
        self.x, self.y = varying[0], varying[1]
        self.x_values, self.y_values = axes[self.x.field], axes[self.y.field]
        self.others = [i for i in INPUTS if i not in (self.x, self.y) and len(axes[i.field]) > 1]
        self.named = [i for i in INPUTS if axes[i.field] != [None]]  # the inputs a setting is named by
        self._index = {i.field: {repr(v): n for n, v in enumerate(axes[i.field])} for i in (self.x, self.y)}
        size = len(self.x_values) * len(self.y_values)
        over = f", the best over the {', '.join(i.plural for i in self.others)}" if self.others else ""
        self.best_play = best_play
        self.panels = [Panel("p_goal", f"Chance of the goal{over}", "best chance of the goal"),
                       *([Panel("efficiency", f"Efficiency{over}", "best efficiency")] if best_play else []),
                       Panel("expected_change", f"Expected change{over}", "best expected change")]
        # By panel: each cell's figure (NaN for none), whether its row pays what a table
        # would not, and the best row of all.
        self.values: dict[str, list[float]] = {panel.field: [math.nan] * size for panel in self.panels}
        self.beyond: dict[str, list[bool]] = {panel.field: [False] * size for panel in self.panels}
        self.best_of: dict[str, SweepRow | None] = {panel.field: None for panel in self.panels}
        self.efficiency_missing = False  # a cell's best plan passed its limits
        self.ineligible = False
        self.grey = "not eligible"  # what a cell without figures is

    @property
    def p_goal(self) -> list[float]:
        return self.values["p_goal"]

    @property
    def change(self) -> list[float]:
        return self.values["expected_change"]

    @property
    def best(self) -> SweepRow | None:
        """The row of the best chance of the goal."""
        return self.best_of["p_goal"]

    def add(self, row: SweepRow) -> None:
        if row.not_worked_out is not None:
            self.grey = "not eligible or not worked out"
        if row.p_goal is None or row.expected_change is None:
            self.ineligible = True
            return
        cell = (self._index[self.y.field][repr(getattr(row, self.y.field))] * len(self.x_values)
                + self._index[self.x.field][repr(getattr(row, self.x.field))])
        for field, values in self.values.items():
            value = getattr(row, field)
            if value is None:  # (an efficiency whose best plan passed its limits)
                self.efficiency_missing = True
                continue
            if math.isnan(values[cell]) or value > values[cell]:
                values[cell] = value
                self.beyond[field][cell] = bool(row.beyond_table) and cast(float, row.table_gap) > 0
            best = self.best_of[field]
            if best is None or value > getattr(best, field):
                self.best_of[field] = row

    def setting_of(self, row: SweepRow) -> str:
        """A setting named in full: every input the sweep gives."""
        return ", ".join(f"{i.label} {_shown(getattr(row, i.field))}" for i in self.named)

    def star_label(self, panel: Panel, row: SweepRow) -> str:
        value = getattr(row, panel.field)
        shown = (percent(value) if panel.field == "p_goal" else f"{100 * value:.1f} %" if panel.field == "efficiency"
                 else signed(value))
        beyond = (f" (its rules pay {signed(cast(float, row.table_gap))} a run beyond a table)"
                  if row.beyond_table else "")
        return f"{panel.star} {shown}: {self.setting_of(row)}{beyond}"

    def draw(self, title: str, path: str) -> None:
        plt = pyplot()
        width, height = len(self.x_values), len(self.y_values)

        def grid(values: list[float], scale: float = 1.0) -> list[list[float]]:
            return [[scale * values[r * width + c] for c in range(width)] for r in range(height)]

        change_cmap, change_norm, which = change_scale(self.change)
        shown = [c for c in self.change if math.isfinite(c)]
        low, high = min(shown, default=0.0), max(shown, default=0.0)
        change_name = "expected change (currency)" + (
            "" if not shown else f"\nlosses red, gains green: {signed(low)} to {signed(high)}" if which == "both"
            else f"\nevery one a gain: {signed(low)} to {signed(high)}" if which == "gains"
            else f"\n{'every one a loss' if high < 0 else 'no gain'}: {signed(low)} to {signed(high)}")
        scales: dict[str, tuple[Any, Any, str, float]] = {
            "p_goal": (plt.get_cmap("viridis").with_extremes(bad="lightgrey"), None, "chance of the goal (%)", 100),
            "expected_change": (change_cmap, change_norm, change_name, 1)}
        if self.best_play:  # beside the chance: how near it comes to the best one-bet plan's
            from matplotlib import colors  # only for a picture

            efficiencies = [100 * e for e in self.values["efficiency"] if math.isfinite(e)]
            # (From 0, so that a colour reads as a share; past 100 % only when a strategy of several
            # bets a spin beats every plan of one.)
            scales["efficiency"] = (plt.get_cmap("plasma").with_extremes(bad="lightgrey"),
                                    colors.Normalize(0.0, max(100.0, *efficiencies)),
                                    "efficiency (% of the best one-bet plan's chance)", 100)
        fig, panels = plt.subplots(1, len(self.panels), figsize=(6.5 * len(self.panels), 5.9), layout="constrained")
        for ax, panel in zip(panels, self.panels):
            cmap, norm, name, scale = scales[panel.field]
            image = ax.imshow(grid(self.values[panel.field], scale), origin="lower", aspect="auto", cmap=cmap,
                              norm=norm, interpolation="nearest")
            fig.colorbar(image, ax=ax, label=name)
            hatch_cells(ax, grid([1.0 if b else math.nan for b in self.beyond[panel.field]]),
                        "hatched: its rules pay more than a table would (a cent or more a run)")
            ax.set_xlabel(f"{self.x.label} ({UNITS[self.x.field]})")
            ax.set_ylabel(f"{self.y.label} ({UNITS[self.y.field]})")
            for set_ticks, set_labels, values in ((ax.set_xticks, ax.set_xticklabels, self.x_values),
                                                  (ax.set_yticks, ax.set_yticklabels, self.y_values)):
                every = max(1, math.ceil(len(values) / 12))
                positions = list(range(0, len(values), every))
                set_ticks(positions)
                set_labels([_shown(values[n]) for n in positions])
            best = self.best_of[panel.field]
            if best is not None:
                # Drawn whole at an edge cell too: over the frame rather than cut by it.
                ax.plot(self._index[self.x.field][repr(getattr(best, self.x.field))],
                        self._index[self.y.field][repr(getattr(best, self.y.field))], marker="*",
                        markersize=16, color="deepskyblue", markeredgecolor="black", linestyle="none",
                        clip_on=False, zorder=3, label=wrapped(self.star_label(panel, best), 60))
            legend_above(ax, panel.title, columns=1)
        title = title[:1].upper() + title[1:] + (
            f"; grey: {self.grey}" if any(math.isnan(p) for p in self.p_goal) else "") + (
            "; no efficiency where the best plan passes its limits"
            if self.best_play and any(math.isnan(e) and not math.isnan(p)
                                      for e, p in zip(self.values["efficiency"], self.p_goal)) else "")
        fig.suptitle(wrapped(title, 130))
        save(fig, path, dpi=80)


def _shown(value: float | None) -> str:
    return "none" if value is None else given(value)


# ---- The report ------------------------------------------------------------------------------

def _span(values: Sequence[float | None]) -> str:
    """The range the values cover, the least to the greatest, whatever their
    order (a table limit of none beside it)."""
    numbers = [v for v in values if v is not None]
    shown = f"{_shown(min(numbers))} .. {_shown(max(numbers))}" if numbers else ""
    return ", ".join(part for part in (shown, "none" if len(numbers) < len(values) else "") if part)


def describe(args: argparse.Namespace, axes: dict[str, list[Any]], count: int) -> str:
    parts = []
    for name in INPUTS:
        values = axes[name.field]
        if name.field == "max_street" and args.max_street is None:
            continue
        parts.append(f"{name.label} {_shown(values[0])}" if len(values) == 1 else
                     f"{len(values)} {name.plural} {_span(values)}")
    return (f"exact odds of {counted(count, 'setting')}, {args.rules} rules, balance {given(args.initial_balance)}: "
            + ", ".join(parts))


def report(heading: str, rankings: Sequence[tuple[str, list[SweepRow]]], live_limits: bool, left_out: Sequence[str],
           out: IO[str], best_play: bool = False, beyond_table: int = 0) -> None:
    print(heading, file=out)
    for line in left_out:
        print(f"({line})", file=out)
    if beyond_table:
        print(f"({counted(beyond_table, 'setting')} {'pays' if beyond_table == 1 else 'pay'} what a table would not, "
              f"a cent or more a run: the column '{BEYOND}' says how much more (+) or less (-); on a table every "
              "plan's expected change is -1/37 of what it stakes)", file=out)
    columns = ["base unit", "goal", "loss limit", *(["table limit"] if live_limits else []),
               "chance of the goal", "expected change", BEYOND, "mean spins",
               *(["best one-bet plan", "efficiency"] if best_play else [])]
    for title, rows in rankings:
        print(file=out)
        print(title, file=out)
        if not rows:
            print("  none: no setting is eligible and worked out", file=out)
            continue
        cells = [[_shown(r.base_unit), _shown(r.goal), _shown(r.max_loss),
                  *([_shown(r.max_street)] if live_limits else []), percent(cast(float, r.p_goal)),
                  signed(cast(float, r.expected_change)), beyond_cell(r), f"{r.expected_spins:.2f}",
                  *([_share(r.p_best, percent), _share(r.efficiency, lambda e: f"{100 * e:.1f} %")]
                    if best_play else [])] for r in rows]
        widths = [max(len(c), *(len(row[n]) for row in cells)) for n, c in enumerate(columns)]
        print("  " + "  ".join(f"{c:>{w}}" for c, w in zip(columns, widths)), file=out)
        for row in cells:
            print("  " + "  ".join(f"{c:>{w}}" for c, w in zip(row, widths)), file=out)


# The column that marks a row whose rules pay what a table would not.
BEYOND: Final = "beyond a table"


def beyond_cell(row: SweepRow) -> str:
    """What the row's rules pay a run beyond a table's, where it is a cent or more; "-" else."""
    return signed(cast(float, row.table_gap)) if row.beyond_table else "-"


def _share(value: float | None, shown: Callable[[float], str]) -> str:
    return "-" if value is None else shown(value)


def report_json(args: argparse.Namespace, axes: dict[str, list[Any]], count: int, tally: Tally,
                out: IO[str]) -> None:
    """The report as JSON: how many rows are not eligible and how many not
    worked out, the BEST best rows of each ranking by its name, and every
    row in the sweep's order under "rows" (read back from the tally's
    `every`, a row's JSON a line)."""
    rows = cast(IO[str], tally.every)
    document = {
        "version": __version__,
        "settings": {"initial_balance": args.initial_balance, "rules": args.rules, "base_units": axes["base_unit"],
                     "goals": axes["goal"], "max_losses": axes["max_loss"], "max_street": args.max_street},
        "count": count,
        "ineligible": tally.ineligible,
        "not_worked_out": tally.not_worked_out.total(),
        "beyond_table": tally.beyond_table,
        **{key: [row._asdict() for row in best] for key, best in tally.json_rankings()},
    }
    rows.seek(0)
    dump_json(document, out, ("rows", (json.loads(line) for line in rows)))


# ---- The CSV's file ---------------------------------------------------------------------

def _cannot_write(path: str, error: OSError) -> Failure:
    where = "standard output" if path == STDOUT else repr(path)
    return Failure(f"cannot write the rows to {where}: {error.strerror or error}")


@contextlib.contextmanager
def rows_file(path: str) -> Iterator[IO[str]]:
    """The CSV's file, whole or not at all (files.replaced: on a failure,
    Ctrl+C or a kill a file that was there stays as it was). `-` is
    standard output."""
    if path == STDOUT:
        try:
            yield sys.stdout
            sys.stdout.flush()
        except (BrokenPipeError, PictureError):  # (a picture drawn meanwhile fails on its own)
            raise
        except OSError as error:
            closed_output()  # what is left unwritten goes nowhere at exit
            raise _cannot_write(path, error) from None
        return
    try:
        with replaced(path) as table:
            yield table
    except PictureError:
        raise
    except OSError as error:
        raise _cannot_write(path, error) from None


# ---- The command -------------------------------------------------------------------------------

def run(args: argparse.Namespace, out: IO[str]) -> None:
    # --json: every row kept as it comes, a line of JSON each, until the report reads them back.
    with contextlib.ExitStack() as kept:
        every = kept.enter_context(tempfile.SpooledTemporaryFile(SPOOLED, "w+", encoding="utf-8")) if args.json \
            else None
        _run(args, every, out)


def _run(args: argparse.Namespace, every: IO[str] | None, out: IO[str]) -> None:
    axes = axes_of(args)
    count = math.prod(len(values) for values in axes.values())
    if args.csv == STDOUT:
        out = sys.stderr  # standard output carries the rows
    tally = Tally(every)
    picture = Picture(axes, args.best_play) if args.plot is not None else None
    with contextlib.ExitStack() as stack:
        writer = None
        if args.csv is not None:
            writer = csv.writer(stack.enter_context(rows_file(args.csv)))
            writer.writerow(SweepRow._fields)
        bar = stack.enter_context(shown_progress(args.quiet, "working out the settings", count))
        for index, row in stack.enter_context(worked_rows(args)):
            if writer is not None:
                writer.writerow([_csv_value(value) for value in row])
            tally.add(index, row)
            if picture is not None:
                picture.add(row)
            if bar is not None:
                bar(index + 1)
        heading = describe(args, axes, count)
        if picture is not None:  # drawn before the CSV is put in place: a picture that fails leaves neither
            no_limit = ", no table limit" if args.rules == "live" and args.max_street is None else ""
            picture.draw(heading.replace(": ", "\n", 1) + no_limit, args.plot)
    live_limits = args.max_street is not None
    if every is not None:
        report_json(args, axes, count, tally, out)
        return
    report(heading, [(f"the {BEST} best by the chance of the goal", tally.by_p_goal.rows()),
                     (f"the {BEST} best by the expected change", tally.by_change.rows())], live_limits,
           tally.left_out(), out, args.best_play, tally.beyond_table)
    if args.csv is not None and args.csv != STDOUT:
        print(f"\nevery row written to {args.csv}", file=out)
    if args.plot is not None:
        print(f"{'' if args.csv not in (None, STDOUT) else chr(10)}heatmap written to {args.plot}", file=out)


def _in_the_sweep(error: Exception) -> str:
    """The error's text, with the setting of the sweep it came from."""
    notes = getattr(error, "__notes__", [])
    return str(error) + "".join(f" ({note})" for note in notes)


def main(argv: Sequence[str], out: IO[str]) -> int:
    p = parser()
    args = p.parse_args(argv)

    def work() -> None:
        check(p, args)
        run(args, out)

    leave_out = ", or leave out --plot" if args.plot is not None else ""
    return exit_status(work, out, short_of_memory=f" for this sweep: narrow the ranges{leave_out}")
