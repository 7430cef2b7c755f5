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
"""
from typing import Final

from ._engine import AMOUNT_LIMIT, RULES, default_limits

# The engine's limits on a chain (states, levels, final balances): a setting
# whose chain would pass one is refused with ChainTooLarge.
LIMITS: Final = default_limits()

__all__ = ["AMOUNT_LIMIT", "LIMITS", "RULES"]
