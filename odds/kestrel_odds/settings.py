"""The settings of the exact odds, as the engine takes them.

exact_odds hands every setting over as given, and the engine checks them
all: each amount must be an int or a float (a TypeError otherwise; a bool is
not taken), and is converted to the value the run's arithmetic sees (an int
or float subclass's own __float__ or __abs__ never enters) before it is
checked: NaN, an infinity or an amount beyond AMOUNT_LIMIT is a ValueError,
and so is a base unit of zero or less, rules other than RULES, and a
max_street (units per street, live rules only) that is NaN, infinite (None
is no table limit) or beyond the float range. With ints and floats the run's arithmetic is the interpreter's
float arithmetic, which the engine reproduces bit for bit.

`refusal` is that check on its own, for a caller that must know before any
work: the refusal's `setting` attribute names the setting refused, so a
caller that calls it otherwise can put its own name in its place.
"""
import math
from typing import TYPE_CHECKING, Final, NamedTuple

from . import _engine
from ._engine import AMOUNT_LIMIT, OUTCOMES, POCKETS, RULES, default_limits

if TYPE_CHECKING:
    from fractions import Fraction

# The engine's limits on a chain (states, tiers, final balances): a setting
# whose chain would pass one is refused with ChainTooLarge.
CHAIN_LIMITS: Final = default_limits()

# A Decimal whose first digit lies this many places past the point or more is not taken exactly: its
# fraction would have as many digits (the interpreter's own limit on an int's digits).
TINY_DIGITS: Final = 4300

# Values the check takes, standing in for the others while one is checked.
_STAND_INS: Final = {"base_unit": 1, "initial_balance": 1, "goal": 1, "max_loss": 1, "max_street": None}


class Setting(NamedTuple):
    """A setting as exact_odds was given it: what a result's risk and season are worked out from."""

    base_unit: float
    initial_balance: float
    goal: float
    max_loss: float
    rules: str
    max_street: float | None


class Opening(NamedTuple):
    """The balances a run opens with, as the run rounds them."""

    initial_balance: float  # round(initial_balance, 2)
    target: float  # the balance that reaches the goal
    loss_floor: float  # the lowest balance the loss limit lets a run reach


def refusal(base_unit: object, initial_balance: object, goal: object, max_loss: object, rules: object = "simulator",
            max_street: object = None) -> TypeError | ValueError | None:
    """What exact_odds raises for this setting before any work (its
    `setting` attribute naming the setting refused), or None when it takes
    it."""
    try:
        _engine.check_setting(base_unit, initial_balance, goal, max_loss, rules, max_street)
    except (TypeError, ValueError) as refused:
        return refused
    return None


def value_refusal(name: str, value: object, rules: object = "simulator") -> TypeError | ValueError | None:
    """The refusal of one value of a setting on its own (`name` as
    exact_odds names it), or None."""
    return refusal(**{**_STAND_INS, name: value, "rules": rules})


# ---- The values beside a setting ----------------------------------------------------------
#
# One converter for each kind of value the package's Python takes beside a
# setting: each takes the value once, as what it is (the value an int or a
# float holds, whatever a subclass's own methods would answer), and refuses
# the rest with a TypeError or a ValueError that names the argument and
# shows the held value. What it returns is a plain int or float, which the
# caller computes with.

def real(name: str, value: float) -> float:
    """The value an int or a float holds, as a float, whatever a subclass's
    own methods (__float__, comparisons, arithmetic) would answer: the
    engine takes its settings the same way, and refuses the rest in the same
    words (_engine.real). For the values the package's Python takes beside
    a setting (a level, a share, an amount)."""
    return _engine.real(name, value)


def exact_real(name: str, value: object) -> "Fraction | float | None":
    """The exact value of a real number (an int, float, Decimal, Fraction...)
    as a Fraction, an infinity as a float, a NaN as None: for a value taken
    exactly (a band's probability and level), not as a run's arithmetic
    would. A Decimal of 10 or more in size is ten, of its sign: past every
    range asked of it (a probability is clamped to [0, 1], a level lies
    within it), and its digits, which may run to millions, are never built;
    nor are those of one smaller than 10**-TINY_DIGITS in size, which is
    refused (a caller that can say what so small a value answers does so
    before)."""
    import numbers  # (exact arithmetic costs an import: only where it is asked for)
    from decimal import Decimal
    from fractions import Fraction

    if isinstance(value, (str, bytes, bytearray)) or not isinstance(value, (numbers.Real, Decimal)):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    if isinstance(value, Decimal) and value.is_finite() and value.adjusted() > 0:
        return Fraction(10 if value > 0 else -10)
    if isinstance(value, Decimal) and value.is_finite() and not value.is_zero() and value.adjusted() < -TINY_DIGITS:
        raise ValueError(f"{name} must be 0 or at least 1e-{TINY_DIGITS} in size, got a Decimal of "
                         f"{-value.adjusted()} digits past the point")
    try:
        return Fraction(value)  # type: ignore[arg-type]  # a Real or a Decimal, checked above
    except OverflowError:  # an infinity
        return math.inf if value > 0 else -math.inf  # type: ignore[operator]
    except ValueError:  # a NaN
        return None


def shown(value: float) -> str:
    """The held value's text in a refusal, as int's or float's own repr writes it."""
    return float.__repr__(value) if isinstance(value, float) else int.__repr__(value)


def shown_any(value: object) -> str:
    """Any value's text in a refusal or a note, without a caller's own code:
    an int's or a float's as the type itself writes it (never a subclass's
    own __repr__), the repr of a value of a built-in type, of a Decimal or
    a Fraction, and the type's name for any other."""
    if isinstance(value, bool):
        return repr(bool(value))
    if isinstance(value, (int, float)):
        return shown(value)
    if type(value).__module__ in ("builtins", "decimal", "fractions"):
        return repr(value)
    return f"a {type(value).__name__}"


def share(name: str, value: float) -> float:
    """A probability or a share of a whole (a quantile's q, a risk): a real within 0 and 1."""
    held = real(name, value)
    if not 0 <= held <= 1:
        raise ValueError(f"{name} must lie within 0 and 1, got {shown(value)}")
    return held


def confidence(name: str, value: float) -> float:
    """A confidence level: a real strictly between 0 and 1."""
    held = real(name, value)
    if not 0 < held < 1:
        raise ValueError(f"{name} must lie strictly between 0 and 1, got {shown(value)}")
    return held


def money(name: str, value: float, low: float, high: float) -> float:
    """An amount of money from `low` to `high` (whole numbers)."""
    held = real(name, value)
    if not low <= held <= high:
        raise ValueError(f"{name} must lie within {low:.0f} and {high:.0f}, got {shown(value)}")
    return held


def count(name: str, value: int, low: int, high: int) -> int:
    """A count of things (runs, workers): an int from `low` to `high`, as the int it holds."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    held = int.__index__(value)
    if not low <= held <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}, got {held!r}")
    return held


def cents(name: str, value: float) -> int:
    """An amount of money (a real, as real() takes it) in the whole cents of
    round(value, 2), as a balance holds them, rounded by the engine as a
    run rounds its own; one beyond any balance (2**40 either way) is 2**52
    cents that way, past them all."""
    return _engine.cents(name, value)


def balance(cents: int) -> float:
    """The balance of these whole cents, as the engine holds it: the double nearest them."""
    return cents / 100


def too_large(why: object) -> str:
    """The reason a report gives for a setting whose work would pass the
    engine's limits (ChainTooLarge), `why` its text."""
    return f"too large to work out exactly: {why}"


def opening(initial_balance: float, goal: float, max_loss: float) -> Opening:
    """The balances a run with these amounts opens with (checked as
    exact_odds checks them)."""
    return Opening(*_engine.check_setting(1, initial_balance, goal, max_loss, "simulator", None)[:3])


def setting_cents(setting: Setting) -> tuple[int, int, int]:
    """The amounts of a setting (checked as exact_odds checks it) as a run
    rounds them, in whole cents: (initial balance, goal, loss limit)."""
    _, _, _, initial, goal, loss = _engine.check_setting(*setting)
    return initial, goal, loss


__all__ = ["AMOUNT_LIMIT", "CHAIN_LIMITS", "OUTCOMES", "POCKETS", "RULES", "Opening", "Setting", "balance",
           "cents", "confidence", "count", "exact_real", "money", "opening", "real", "refusal", "setting_cents",
           "share", "shown", "shown_any", "TINY_DIGITS", "too_large", "value_refusal"]
