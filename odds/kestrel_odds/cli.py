"""kestrel-odds: the exact odds of one setting, as a table on the console.

    kestrel-odds BASE_UNIT BALANCE GOAL MAX_LOSS [--rules live] [--max-street N]
                 [--base-units 0.1,0.2,...] [--plot FILE.png] [--report FILE.png] [--json] [-q]
    kestrel-odds SUBCOMMAND ...   (see SUBCOMMANDS)

Every setting is checked before any work: a usage error ends with the usage
line and status 2, a failure of the work (no plotting library, a plot path
that cannot be written, a chain too large) with one line and status 1, and
Ctrl+C with one line and status 130. A long piece of work shows a progress
bar on stderr, when that is a terminal and tqdm is installed (the
`progress` extra).
"""
import argparse
import importlib.util
import json
import math
import os
import re
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import IO, Any, Final, NamedTuple, Protocol, cast

from ._engine import AMOUNT_LIMIT, ESTIMATE_RUNS, ChainTooLarge
from ._version import __version__
from .odds import ExactOdds, Rules, exact_odds
from .risk import summary as risk_summary
from .search import BaseUnitSearch, best_base_unit
from .settings import RULES

PROG: Final = "kestrel-odds"
# Work that ends sooner than this shows no progress bar.
BAR_DELAY = 1.0
# The share of a sampled estimate's answers the band holds.
BAND_LEVEL: Final = 0.95

# The engine's names of the settings, as the command calls them.
NAMES: Final = {"base_unit": "BASE_UNIT", "initial_balance": "BALANCE", "goal": "GOAL", "max_loss": "MAX_LOSS",
                "max_street": "--max-street"}

# An outcome text of the engine, as a reader of the report takes it.
OUTCOMES: Final = {"yes": "reached the goal", "no": "did not", "Won": "reached the goal",
                   "Lost": "hit the loss limit", "Tied": "ended where it started",
                   "Table Limit": "stopped at the table limit"}


# The subcommands: a first argument of one of these names runs the main(argv,
# out) of the module beside it (a setting's first argument is a number, so
# the two never meet); the help lists them with what they do.
class Subcommand(NamedTuple):
    module: str
    arguments: str  # as the help lists them
    what: str


SUBCOMMANDS: Final[dict[str, Subcommand]] = {
    "sweep": Subcommand(".sweep_cli", "BALANCE --base-units ... --goals ... --max-losses ...",
                        "every combination of settings worked out at once"),
    "replay": Subcommand(".replay_cli", "FILE BASE_UNIT BALANCE GOAL MAX_LOSS",
                         "a record of results played back, and how fair it looks"),
}


class Failure(Exception):
    """A failure of the work itself, not of the command line: status 1."""


# ---- Reading the command line -----------------------------------------------------------

def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    return int(value) if value.is_integer() and "." not in text and "e" not in text.lower() else value


def _numbers(text: str) -> list[float]:
    parts = text.split(",")
    if not text.strip():
        raise argparse.ArgumentTypeError("no base unit given")
    if any(not part.strip() for part in parts):
        raise argparse.ArgumentTypeError(f"an empty item in {text!r}")
    return [_number(part) for part in parts]


# What argparse should take as a value, not as an option: a number (an
# infinity and NaN too) or a list of them, with a minus sign.
NEGATIVE: Final = re.compile(r"^-(\d|\.\d|inf|nan)[^=]*$", re.IGNORECASE)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, description="Exact odds of a Kestrel run on a fair single-zero wheel.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="subcommands (each with --help):\n"
               + "".join(f"  {PROG} {name} {sub.arguments}\n      {sub.what}\n" for name, sub in SUBCOMMANDS.items())
               + "\nAmounts are in the table's currency. Status: 0 done, 1 the work failed, 2 a usage error,\n"
                 "130 interrupted.")
    # No option of ours looks like a number, so a leading minus sign makes a
    # value (argparse's own test knows plain decimals only).
    p._negative_number_matcher = NEGATIVE  # noqa: SLF001
    p.add_argument("base_unit", type=_number, metavar="BASE_UNIT",
                   help="the amount of one unit of stake (greater than 0)")
    p.add_argument("initial_balance", type=_number, metavar="BALANCE",
                   help="the balance the run starts from (greater than 0)")
    p.add_argument("goal", type=_number, metavar="GOAL",
                   help="the profit aimed at, in currency: the run stops once the balance is BALANCE + GOAL "
                        "(greater than 0)")
    p.add_argument("max_loss", type=_number, metavar="MAX_LOSS",
                   help="the most the run may lose, in currency: no stake takes the balance below "
                        "BALANCE - MAX_LOSS (greater than 0)")
    p.add_argument("--rules", choices=RULES, default="simulator",
                   help="the offline simulator's rules (default) or the live run's")
    p.add_argument("--max-street", type=_number, default=None, metavar="N",
                   help="the table's limit in units per street (live rules; greater than 0); without it the "
                        "live rules assume no table limit")
    p.add_argument("--base-units", type=_numbers, default=None, metavar="LIST",
                   help="comma-separated base units to search exactly; one the search cannot use is shown "
                        "as not eligible")
    p.add_argument("--plot", default=None, metavar="FILE.png",
                   help="write the final-balance distribution as a picture (needs matplotlib; the format "
                        "from the suffix)")
    p.add_argument("--report", default=None, metavar="FILE.png",
                   help="write a one-page risk report (the final balance, the drawdown and the duration "
                        "curves; needs matplotlib; .png, .svg, .pdf, ...)")
    p.add_argument("--json", action="store_true", help="print the report as JSON, for scripts")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return p


def _amount_problem(value: float) -> str | None:
    if not math.isfinite(value):
        return "must be a finite number"
    if abs(value) > AMOUNT_LIMIT:
        return f"must lie within ±{AMOUNT_LIMIT:.0f}"
    if not value > 0:
        return "must be greater than 0"
    return None


def check(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Every setting judged before any work; a usage error for the first
    that is nonsense. (Subcommands share it: a picture option they lack is
    taken as not given.)"""
    for name in ("base_unit", "initial_balance", "goal", "max_loss"):
        value = getattr(args, name)
        problem = _amount_problem(value)
        if problem:
            p.error(f"{NAMES[name]} {problem}, got {value!r}")
    if args.max_street is not None:
        if args.rules != "live":
            p.error("--max-street needs --rules live")
        if not args.max_street > 0:
            p.error(f"--max-street must be greater than 0, got {args.max_street!r}")
    if getattr(args, "plot", None) is not None:
        plot_problem = _plot_problem(args.plot)
        if plot_problem:
            raise Failure(plot_problem)
    if getattr(args, "report", None) is not None:
        report_problem = _plot_problem(args.report)
        if report_problem:
            raise Failure(report_problem.replace("--plot", "--report"))


def _plot_problem(path_text: str) -> str | None:
    """Why the picture could not be written, found before the work."""
    if importlib.util.find_spec("matplotlib") is None:
        return "--plot needs matplotlib (pip install 'kestrel-strategy[plot]')"
    path = Path(path_text)
    suffix = path.suffix.lower().lstrip(".")
    from matplotlib.backend_bases import FigureCanvasBase  # only for --plot

    formats = FigureCanvasBase.get_supported_filetypes()
    if suffix not in formats:
        return f"cannot write a picture to {path_text!r}: its suffix names no format of {', '.join(sorted(formats))}"
    folder = path.parent
    if path.is_dir() or not folder.is_dir() or not os.access(folder, os.W_OK | os.X_OK) or (
            path.exists() and not os.access(path, os.W_OK)):
        return f"cannot write a picture to {path_text!r}: not a writable file in an existing folder"
    return None


def _readable(message: str) -> str:
    """An engine message with the settings named as the command names them."""
    return re.sub(r"\b(" + "|".join(NAMES) + r")\b", lambda m: NAMES[m[1]], message)


# ---- The progress bar ---------------------------------------------------------------------

class _Tqdm(Protocol):
    n: float

    def update(self, n: float) -> object: ...

    def close(self) -> None: ...


class ProgressBar:
    """exact_odds' progress as a bar on `stream` (tqdm's), which appears only
    once the work has lasted BAR_DELAY seconds and is gone when it ends."""

    def __init__(self, tqdm: Callable[..., _Tqdm], stream: IO[str]) -> None:
        self._bar = tqdm(total=1.0, file=stream, delay=BAR_DELAY, leave=False, desc="working out the chain",
                         bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}")

    def __call__(self, done: float) -> None:
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def progress_bar(stream: IO[str] | None) -> ProgressBar | None:
    """A ProgressBar on `stream` when it is a terminal and tqdm is installed; else None."""
    if stream is None or not stream.isatty():
        return None
    try:
        tqdm = importlib.import_module("tqdm").tqdm  # the `progress` extra
    except ImportError:
        return None
    return ProgressBar(cast(Callable[..., _Tqdm], tqdm), stream)


# ---- The report ------------------------------------------------------------------------------

def money(amount: float) -> str:
    """An amount as money: two decimals."""
    return f"{amount:.2f}"


def given(amount: float) -> str:
    """An amount as set: as money, with more decimals only where it has them
    (a base unit of 0.001 is not 0.00)."""
    shown = money(amount)
    return shown if float(shown) == amount else repr(float(amount))


def percent(p: float) -> str:
    return f"{100 * p:.4f} %"


def outcome_name(text: str) -> str:
    plain = OUTCOMES.get(text)
    return text if plain is None or plain == text else f"{plain} ({text})"


def settings_of(args: argparse.Namespace) -> dict[str, Any]:
    return {"base_unit": args.base_unit, "initial_balance": args.initial_balance, "goal": args.goal,
            "max_loss": args.max_loss, "rules": args.rules, "max_street": args.max_street}


def table(rows: Sequence[tuple[str, str]], out: IO[str]) -> None:
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"  {name:<{width}}  {value}", file=out)


def report(args: argparse.Namespace, odds: ExactOdds, found: BaseUnitSearch | None, out: IO[str]) -> None:
    limit = (f", table limit {args.max_street} units per street" if args.max_street is not None
             else ", no table limit" if args.rules == "live" else "")
    print(f"exact odds, {args.rules} rules: base unit {given(args.base_unit)}, balance {given(args.initial_balance)}, "
          f"goal +{given(args.goal)} (balance {money(odds.initial_balance + args.goal)}), "
          f"loss limit {given(args.max_loss)}{limit}", file=out)
    print(file=out)
    print("outcome", file=out)
    names = {text: outcome_name(text) for text in odds.outcomes}
    table([(names[text], f"{percent(p):>10}") for text, p in odds.outcomes.items()], out)
    print(file=out)
    change = odds.expected_balance - odds.initial_balance
    low, high = odds.percentage_band(ESTIMATE_RUNS, BAND_LEVEL)
    estimate = ("Kestrel_Percentage's answer" if args.rules == "simulator" else "the share of such runs won")
    table([("expected final balance", f"{money(odds.expected_balance)} ({'+' if change >= 0 else '-'}"
                                      f"{money(abs(change))} on {money(odds.initial_balance)})"),
           ("mean number of spins", f"{odds.expected_spins:.2f}"),
           (f"{estimate}, {ESTIMATE_RUNS} runs", f"{100 * BAND_LEVEL:.0f} % of the time within {low:.2f} % .. {high:.2f} %")],
          out)
    risk_report(args, odds, out)
    if found is not None:
        shown = [given(b) if math.isfinite(b) else repr(b) for b, _ in found.table]
        width = max(len("base unit"), *(len(s) for s in shown))
        print(file=out)
        print(f"{'base unit':>{width}}  chance of the goal", file=out)
        for text, (_, p) in zip(shown, found.table):
            print(f"{text:>{width}}  {'not eligible' if p is None else f'{percent(p):>10}'}", file=out)
        base_unit, p = found.best
        if all(score is None for _, score in found.table):
            print("best base unit: none, no base unit listed is eligible", file=out)
        else:
            print(f"best base unit: {given(base_unit)} at {percent(p)}", file=out)


# ---- The risk along the run ----------------------------------------------------------------

SHARE_NAMES: Final = {0.25: "a quarter of", 0.5: "half", 1.0: "all of"}


def risk_figures(args: argparse.Namespace, odds: ExactOdds) -> dict[str, Any]:
    """The risk's figures, or {"refused": why} for settings past its limits."""
    try:
        return risk_summary(odds, args.max_loss)
    except ChainTooLarge as error:
        return {"refused": f"too large to work out exactly: {_readable(str(error))}"}


def risk_report(args: argparse.Namespace, odds: ExactOdds, out: IO[str]) -> None:
    figures = risk_figures(args, odds)
    print(file=out)
    print("risk along the run", file=out)
    if "refused" in figures:
        print(f"  {figures['refused']}", file=out)
        return
    rows = [(f"falls {money(d['amount'])} below the start ({SHARE_NAMES[d['share_of_loss_limit']]} the loss limit)",
             f"{percent(d['probability']):>10}") for d in figures["drawdown"]]
    spins, tail = figures["spins"], figures["value_at_risk"]
    rows.append(("spins, median / 95th percentile", f"{spins['median']} / {spins['p95']}"))
    var = tail["value_at_risk"]
    rows.append((f"value at risk, {100 * tail['level']:.0f} %",
                 f"{'a loss of ' if var >= 0 else 'a gain of '}{money(abs(var))} "
                 f"(expected shortfall {money(tail['expected_shortfall'])})"))
    table(rows, out)


def _json_number(value: float) -> float | str:
    # JSON has no infinity or NaN: those are given as their text.
    return value if math.isfinite(value) else repr(float(value))


def report_json(args: argparse.Namespace, odds: ExactOdds, found: BaseUnitSearch | None, out: IO[str]) -> None:
    low, high = odds.percentage_band(ESTIMATE_RUNS, BAND_LEVEL)
    document: dict[str, Any] = {
        "version": __version__,
        "settings": settings_of(args),
        "goal_outcome": odds.goal_outcome,
        "outcomes": odds.outcomes,
        "p_goal": odds.p_goal,
        "initial_balance": odds.initial_balance,
        "expected_balance": odds.expected_balance,
        "expected_change": odds.expected_balance - odds.initial_balance,
        "expected_spins": odds.expected_spins,
        "band": {"runs": ESTIMATE_RUNS, "level": BAND_LEVEL, "low": low, "high": high},
        "search": None if found is None else {
            "table": [{"base_unit": _json_number(b), "eligible": p is not None, "p_goal": p} for b, p in found.table],
            "best": {"base_unit": _json_number(found.best[0]), "p_goal": found.best[1]},
        },
        "risk": risk_figures(args, odds),
    }
    json.dump(document, out, indent=2, allow_nan=False)
    print(file=out)


def plot(odds: ExactOdds, goal: float, path: str) -> None:
    import matplotlib  # only for --plot

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    balances = [b for b, _ in odds.balance_distribution]
    probabilities = [p for _, p in odds.balance_distribution]
    target = odds.initial_balance + goal
    fig, ax = plt.subplots(figsize=(9, 4.5))
    span = max([*balances, target]) - min([*balances, odds.initial_balance])
    ax.bar(balances, probabilities, width=max(span / 400, 0.01), label="probability of a final balance")
    ax.axvline(odds.initial_balance, color="grey", linestyle=":", label=f"starting balance {money(odds.initial_balance)}")
    ax.axvline(target, color="green", linestyle="-.", label=f"goal {money(target)}")
    ax.axvline(odds.expected_balance, color="red", linestyle="--",
               label=f"expected final balance {money(odds.expected_balance)}")
    ax.set_xlabel("final balance")
    ax.set_ylabel("probability")
    ax.set_title(f"Final balance, {odds.rules} rules (goal reached: {100 * odds.p_goal:.2f} %)")
    ax.legend()
    fig.tight_layout()
    try:
        fig.savefig(path)
    except OSError as error:
        raise Failure(f"cannot write a picture to {path!r}: {error.strerror or error}") from None
    finally:
        plt.close(fig)


def draw_report(odds: ExactOdds, goal: float, path: str) -> None:
    from .report import draw  # only for --report: it needs matplotlib

    try:
        draw(odds, goal, path)
    except OSError as error:
        raise Failure(f"cannot write a picture to {path!r}: {error.strerror or error}") from None


# ---- The command -------------------------------------------------------------------------------

def _fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return 1


def exit_status(work: Callable[[], object], *, failures: tuple[type[Exception], ...] = (Failure,),
                readable: Callable[[Exception], str] = lambda error: _readable(str(error))) -> int:
    """Runs a command's work after its command line was read: 0 when done; 1
    for one of `failures` (its text as it is) or a setting refused while
    working (its text made `readable`), with one line on stderr; 130 on
    Ctrl+C. A reader that left (| head) is not an error of ours."""
    try:
        work()
    except failures as failure:
        return _fail(str(failure))
    except ChainTooLarge as error:
        return _fail(f"too large to work out exactly: {readable(error)}")
    except (TypeError, ValueError) as error:  # a setting the engine refuses while working it out
        return _fail(readable(error))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - kept for the interpreter's final flush
        return 0
    return 0


def main(argv: Sequence[str] | None = None, out: IO[str] | None = None) -> int:
    out = sys.stdout if out is None else out
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] in SUBCOMMANDS:
        subcommand: Callable[[Sequence[str], IO[str]], int] = importlib.import_module(
            SUBCOMMANDS[argv[0]].module, __package__).main
        return subcommand(argv[1:], out)
    p = parser()
    args = p.parse_args(argv)
    rules = cast(Rules, args.rules)

    def work() -> None:
        check(p, args)
        bar = None if args.quiet else progress_bar(sys.stderr)
        try:
            odds = exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss,
                              rules=rules, max_street=args.max_street, progress=bar)
        finally:
            if bar is not None:
                bar.close()
        found = None
        if args.base_units is not None:
            found = best_base_unit(args.base_units, args.initial_balance, args.goal, args.max_loss, rules=rules,
                                   max_street=args.max_street)
        if args.plot is not None:
            plot(odds, args.goal, args.plot)
        if args.report is not None:
            draw_report(odds, args.goal, args.report)
        (report_json if args.json else report)(args, odds, found, out)
        if args.plot is not None and not args.json:
            print(f"\nfinal-balance distribution written to {args.plot}", file=out)
        if args.report is not None and not args.json:
            print(f"\nrisk report written to {args.report}", file=out)

    return exit_status(work)


if __name__ == "__main__":
    sys.exit(main())
