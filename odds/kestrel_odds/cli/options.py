"""Reading a kestrel-odds command line: the numbers, the options every
subcommand shares (as argparse parent parsers) and the check of a setting
before any work, in the command's names."""
import argparse
import math
import re
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Final

from .._version import __version__
from ..settings import RULES, value_refusal

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

PROG: Final = "kestrel-odds"
STATUSES: Final = ("Amounts are in the table's currency. Status: 0 done, 1 the work failed, 2 a usage error, "
                   "130 interrupted.")

# The engine's names of the settings, as the command calls them.
NAMES: Final = {"base_unit": "BASE_UNIT", "initial_balance": "BALANCE", "goal": "GOAL", "max_loss": "MAX_LOSS",
                "max_street": "--max-street"}

# What argparse should take as a value, not as an option: a number (an
# infinity and NaN too) or a list of them, with a minus sign.
NEGATIVE: Final = re.compile(r"^-(\d|\.\d|inf|nan)[^=]*$", re.IGNORECASE)


def number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    return int(value) if value.is_integer() and "." not in text and "e" not in text.lower() else value


# A:B:STEP's values are A + i * STEP rounded to this many decimals, so that
# 0.1:0.3:0.1 ends on 0.3 and not on 0.30000000000000004 (nor before it).
DECIMALS: Final = 10
# The most values one range may hold.
MAX_VALUES: Final = 100_000


def value_range(text: str) -> list[float]:
    """A:B:STEP: A, A + STEP, ... up to B (and B itself when a step lands on it)."""
    parts = text.split(":")
    if len(parts) != 3 or any(not part.strip() for part in parts):
        raise argparse.ArgumentTypeError(f"a range is A:B:STEP, got {text!r}")
    start, stop, step = (number(part) for part in parts)
    if not all(math.isfinite(x) for x in (start, stop, step)):
        raise argparse.ArgumentTypeError(f"a range's A, B and STEP must be finite numbers, got {text!r}")
    if not step > 0:
        raise argparse.ArgumentTypeError(f"a range's STEP must be greater than 0, got {text!r}")
    if stop < start:
        raise argparse.ArgumentTypeError(f"{text!r} holds no value: B is below A")
    steps = (stop - start) / step
    if not steps < MAX_VALUES:
        raise argparse.ArgumentTypeError(f"{text!r} holds more than {MAX_VALUES} values")

    def value(i: int) -> float:
        exact = isinstance(start, int) and isinstance(step, int)  # whole numbers stay whole
        return start + i * step if exact else round(start + i * step, DECIMALS)

    last = int(steps)
    while value(last + 1) <= stop:  # the float division may fall a hair short of B
        last += 1
    while last > 0 and value(last) > stop:
        last -= 1
    return [value(i) for i in range(last + 1)]


def values(text: str, empty: str = "no value given") -> list[float]:
    """The values of an option that takes many: a range A:B:STEP or a
    comma-separated list; `empty` the error for none."""
    if ":" in text:
        return value_range(text)
    if not text.strip():
        raise argparse.ArgumentTypeError(empty)
    parts = text.split(",")
    if any(not part.strip() for part in parts):
        raise argparse.ArgumentTypeError(f"an empty item in {text!r}")
    return [number(part) for part in parts]


def numbers(text: str) -> list[float]:
    """Base units to search: a range A:B:STEP or a comma-separated list."""
    return values(text, "no base unit given")


class OutputError(OSError):
    """Standard output (or the stream a report goes to) cannot be written: a full disk."""


class _Parser(argparse.ArgumentParser):
    # argparse drops a help or version text it cannot write; a full disk
    # must say so (the caller ends such a command with one line, status 1).
    def _print_message(self, message: str, file: "SupportsWrite[str] | None" = None) -> None:
        if message:
            try:
                (file or sys.stderr).write(message)
            except BrokenPipeError:
                raise
            except OSError as error:
                raise OutputError(error.errno, error.strerror) from error


def command(prog: str, description: str, parents: Iterable[argparse.ArgumentParser], epilog: str = "",
            formatter_class: type[argparse.HelpFormatter] = argparse.HelpFormatter) -> argparse.ArgumentParser:
    """A (sub)command's parser, with the statuses in its epilog."""
    p = _Parser(prog=prog, description=description, epilog=epilog + STATUSES, parents=list(parents),
                formatter_class=formatter_class)
    # No option of ours looks like a number, so a leading minus sign makes a
    # value (argparse's own test knows plain decimals only).
    p._negative_number_matcher = NEGATIVE  # noqa: SLF001
    return p


def rules_options(max_street: Callable[[str], object], metavar: str, street_help: str) -> argparse.ArgumentParser:
    """--rules and --max-street, a table limit read by `max_street`."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--rules", choices=RULES, default="simulator",
                   help="the offline simulator's rules (default) or the live run's")
    p.add_argument("--max-street", type=max_street, default=None, metavar=metavar, help=street_help)
    return p


def output_options() -> argparse.ArgumentParser:
    """--json and --version."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--json", action="store_true", help="print the report as JSON, for scripts")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return p


def whole(text: str) -> int:
    """A whole number as the command line gives it; its range is its reader's to check."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def setting_arguments(p: argparse.ArgumentParser, whose: str = "the run") -> None:
    """BASE_UNIT BALANCE GOAL MAX_LOSS, a run's setting, in every command
    that takes one; `whose` names the runs they set ("every run")."""
    p.add_argument("base_unit", type=number, metavar="BASE_UNIT",
                   help="the amount of one unit of stake (greater than 0)")
    p.add_argument("initial_balance", type=number, metavar="BALANCE",
                   help=f"the balance {whose} starts from (greater than 0)")
    p.add_argument("goal", type=number, metavar="GOAL",
                   help=f"the profit aimed at, in currency: {whose} stops once the balance is BALANCE + GOAL "
                        "(greater than 0)")
    p.add_argument("max_loss", type=number, metavar="MAX_LOSS",
                   help=f"the most {whose} may lose, in currency: no stake takes the balance below "
                        "BALANCE - MAX_LOSS (greater than 0)")


def quiet_option() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


# ---- The check of a setting ---------------------------------------------------------------

def named(error: Exception, names: Mapping[str, str] = NAMES) -> str:
    """An engine refusal with the setting it names called as the caller calls it."""
    text, setting = str(error), getattr(error, "setting", None)
    if isinstance(setting, str) and setting in names and text.startswith(setting):
        return names[setting] + text[len(setting):]
    return readable(text, names)


def readable(message: str, names: Mapping[str, str] = NAMES) -> str:
    """An engine message with the settings named as the command names them."""
    return re.sub(r"\b(" + "|".join(names) + r")\b", lambda m: names[m[1]], message)


def check_values(p: argparse.ArgumentParser, values: Iterable[tuple[str, float]], rules: str,
                 names: Mapping[str, str] = NAMES) -> None:
    """A usage error for the first value that is nonsense: refused by the
    engine's check (in its words: a table limit without the live rules
    too), or, as the command asks more of them, an amount or a table limit
    not greater than zero or a table limit beyond every number. (`values` are (name as exact_odds
    names it, value) pairs.)"""
    for name, value in values:
        refused = value_refusal(name, value, rules)
        if refused is not None:
            p.error(named(refused, names))
        if not value > 0:
            p.error(f"{names[name]} must be greater than 0, got {value!r}")


def check_setting(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The setting of a command line (BASE_UNIT BALANCE GOAL MAX_LOSS,
    --rules, --max-street) judged before any work."""
    values = [(name, getattr(args, name)) for name in ("base_unit", "initial_balance", "goal", "max_loss")]
    if args.max_street is not None:
        values.append(("max_street", args.max_street))
    check_values(p, values, args.rules)
