"""Checks of the settings handed to the exact odds."""
import math

from ._engine import AMOUNT_LIMIT

RULES = ("simulator", "live")


def amount(name, value):
    """The amount as a float; TypeError for a non-number, ValueError for NaN,
    an infinite amount or one beyond AMOUNT_LIMIT.

    Only ints and floats are taken: with them the run's arithmetic is the
    interpreter's float arithmetic, which the engine reproduces bit for bit.
    """
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    if abs(value) > AMOUNT_LIMIT:
        raise ValueError(f"{name} must lie within ±{AMOUNT_LIMIT:.0f}, got {value!r}")
    return float(value)


def checked(base_unit, initial_balance, goal, max_loss, rules, max_street):
    """The settings as the engine takes them: (floats..., live, max_street)."""
    amounts = [amount(name, value) for name, value in
               (("base_unit", base_unit), ("initial_balance", initial_balance), ("goal", goal),
                ("max_loss", max_loss))]
    if amounts[0] <= 0:
        raise ValueError(f"base_unit must be greater than zero, got {base_unit!r}")
    if rules not in RULES:
        raise ValueError(f"rules must be 'simulator' or 'live', got {rules!r}")
    if max_street is not None:
        if rules != "live":
            raise ValueError("max_street applies to the live rules only (rules='live')")
        if isinstance(max_street, bool) or not isinstance(max_street, (int, float)):
            raise TypeError(f"max_street must be an int or a float, not {type(max_street).__name__}")
        if math.isnan(max_street):
            raise ValueError("max_street must be a number, got nan")
        max_street = float(max_street)
    return (*amounts, rules == "live", max_street)
