"""The settings of the exact odds, as the engine takes them.

exact_odds hands every setting over as given, and the engine checks them
all: each amount must be an int or a float (a TypeError otherwise; a bool is
not taken), and is converted to the value the run's arithmetic sees (an int
or float subclass's own __float__ or __abs__ never enters) before it is
checked: NaN, an infinity or an amount beyond AMOUNT_LIMIT is a ValueError,
and so is a base unit of zero or less, rules other than RULES, and a
max_street (units per street, live rules only) that is NaN or beyond the
float range. With ints and floats the run's arithmetic is the interpreter's
float arithmetic, which the engine reproduces bit for bit.

`refusal` is that check on its own, for a caller that must know before any
work: the refusal's `setting` attribute names the setting refused, so a
caller that calls it otherwise can put its own name in its place.
"""
import math
from typing import Final, NamedTuple

from . import _engine
from ._engine import AMOUNT_LIMIT, OUTCOMES, POCKETS, RULES, default_limits

# The engine's limits on a chain (states, tiers, final balances): a setting
# whose chain would pass one is refused with ChainTooLarge.
CHAIN_LIMITS: Final = default_limits()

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
    engine takes its settings the same way. For the values the package's
    Python takes beside a setting (a level, a share, an amount)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    if isinstance(value, float):
        held = float.__float__(value)
    else:
        try:
            held = int.__float__(value)
        except OverflowError:
            raise ValueError(f"{name} must lie within the float range, got an int beyond it") from None
    if not math.isfinite(held):
        raise ValueError(f"{name} must be a finite number, got {shown(value)}")
    return held


def shown(value: float) -> str:
    """The held value's text in a refusal, as int's or float's own repr writes it."""
    return float.__repr__(value) if isinstance(value, float) else int.__repr__(value)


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


def opening(initial_balance: float, goal: float, max_loss: float) -> Opening:
    """The balances a run with these amounts opens with (checked as
    exact_odds checks them)."""
    return Opening(*_engine.check_setting(1, initial_balance, goal, max_loss, "simulator", None))


__all__ = ["AMOUNT_LIMIT", "CHAIN_LIMITS", "OUTCOMES", "POCKETS", "RULES", "Opening", "Setting", "confidence", "count",
           "money", "opening", "real", "refusal", "share", "shown", "value_refusal"]
