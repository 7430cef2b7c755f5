"""kestrel-odds: the exact odds of one setting, as a table on the console.

    kestrel-odds BASE_UNIT BALANCE GOAL MAX_LOSS [--rules live] [--max-street N]
                 [--base-units 0.1,0.2,...] [--plot FILE.png] [-q]

A long piece of work shows a progress bar on stderr, when that is a terminal
and tqdm is installed (the `progress` extra); Ctrl+C ends it.
"""
import argparse
import os
import sys

from .odds import exact_odds
from .search import best_base_unit
from ._engine import ESTIMATE_RUNS
from .settings import RULES

# Work that ends sooner than this shows no progress bar.
BAR_DELAY = 1.0


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    return int(value) if value.is_integer() and "." not in text and "e" not in text.lower() else value


def _numbers(text):
    return [_number(part) for part in text.split(",") if part.strip()]


def parser():
    p = argparse.ArgumentParser(prog="kestrel-odds", description="Exact odds of a Kestrel run on a fair single-zero wheel.")
    p.add_argument("base_unit", type=_number, metavar="BASE_UNIT")
    p.add_argument("initial_balance", type=_number, metavar="BALANCE")
    p.add_argument("goal", type=_number, metavar="GOAL")
    p.add_argument("max_loss", type=_number, metavar="MAX_LOSS")
    p.add_argument("--rules", choices=RULES, default="simulator",
                   help="the offline simulator's rules (default) or the live run's")
    p.add_argument("--max-street", type=_number, default=None, metavar="N",
                   help="the table's limit in units per street (live rules)")
    p.add_argument("--base-units", type=_numbers, default=None, metavar="LIST",
                   help="comma-separated base units to search exactly")
    p.add_argument("--plot", default=None, metavar="FILE.png", help="write the final-balance distribution")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


class ProgressBar:
    """exact_odds' progress as a bar on `stream` (tqdm's), which appears only
    once the work has lasted BAR_DELAY seconds and is gone when it ends."""

    def __init__(self, tqdm, stream):
        self._bar = tqdm(total=1.0, file=stream, delay=BAR_DELAY, leave=False, desc="working out the chain",
                         bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}")

    def __call__(self, done):
        self._bar.update(done - self._bar.n)

    def close(self):
        self._bar.close()


def progress_bar(stream):
    """A ProgressBar on `stream` when it is a terminal and tqdm is installed; else None."""
    if stream is None or not stream.isatty():
        return None
    try:
        from tqdm import tqdm  # the `progress` extra
    except ImportError:
        return None
    return ProgressBar(tqdm, stream)


def _percent(p):
    return f"{100 * p:8.4f} %"


def report(args, odds, out):
    print(f"exact odds, {args.rules} rules: base unit {args.base_unit}, balance {args.initial_balance}, "
          f"goal {args.goal}, loss limit {args.max_loss}"
          + (f", table limit {args.max_street} units per street" if args.max_street is not None else ""), file=out)
    print(file=out)
    print("outcome            probability", file=out)
    for outcome, p in odds.outcomes.items():
        print(f"{outcome:<16} {_percent(p)}", file=out)
    print(file=out)
    change = odds.expected_balance - odds.initial_balance
    print(f"expected final balance  {odds.expected_balance:.4f} ({change:+.4f} on {odds.initial_balance})", file=out)
    print(f"mean number of spins    {odds.expected_spins:.2f}", file=out)
    if args.rules == "simulator":
        low, high = odds.percentage_band()
        print(f"Kestrel_Percentage answers ({ESTIMATE_RUNS} runs): 95 % of them within {low} .. {high}", file=out)
    else:
        low, high = odds.percentage_band()
        print(f"a share of {ESTIMATE_RUNS} such runs that win: 95 % of the time within {low} .. {high} %", file=out)


def search_report(args, out):
    found = best_base_unit(args.base_units, args.initial_balance, args.goal, args.max_loss, rules=args.rules,
                           max_street=args.max_street)
    print(file=out)
    print("base unit   chance of the goal", file=out)
    for base_unit, p in found.table:
        print(f"{base_unit!s:>9}   {'not eligible' if p is None else _percent(p)}", file=out)
    base_unit, p = found.best
    print(f"best base unit: {base_unit} at {_percent(p).strip()}", file=out)


def plot(odds, path):
    import matplotlib  # only for --plot

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    balances = [b for b, _ in odds.balance_distribution]
    probabilities = [p for _, p in odds.balance_distribution]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    width = max((max(balances) - min(balances)) / 400, 0.01) if balances else 0.01
    ax.bar(balances, probabilities, width=width)
    ax.axvline(odds.initial_balance, color="grey", linestyle=":", label="initial balance")
    ax.axvline(odds.expected_balance, color="red", linestyle="--", label="expected final balance")
    ax.set_xlabel("final balance")
    ax.set_ylabel("probability")
    ax.set_title(f"Final balance, {odds.rules} rules (goal reached: {100 * odds.p_goal:.2f} %)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None, out=None):
    out = sys.stdout if out is None else out
    p = parser()
    args = p.parse_args(argv)
    if args.max_street is not None and args.rules != "live":
        p.error("--max-street needs --rules live")
    try:
        bar = None if args.quiet else progress_bar(sys.stderr)
        try:
            odds = exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss,
                              rules=args.rules, max_street=args.max_street, progress=bar)
        finally:
            if bar is not None:
                bar.close()
        report(args, odds, out)
        if args.base_units:
            search_report(args, out)
    except (TypeError, ValueError) as error:
        print(f"kestrel-odds: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("kestrel-odds: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader left (| head): not an error of ours
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - kept for the interpreter's final flush
        return 0
    if args.plot:
        plot(odds, args.plot)
        print(f"\nfinal-balance distribution written to {args.plot}", file=out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
