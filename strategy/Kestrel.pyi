# Type stubs of the Kestrel extension module, for the host's type checker.
# Amounts may be any Python number the host's own arithmetic takes; the
# stubs name the kinds the host passes. The module's functions carry no
# docstring (the host reads none): what each does is told here, where an
# editor shows it.
import datetime as _datetime
from types import ModuleType
from typing import Any, Literal

Wheelhouse: ModuleType
time: ModuleType
datetime: type[_datetime.datetime]
Percentages: ModuleType
math: ModuleType
pyautogui: ModuleType
Live_Graph: ModuleType
random: ModuleType

def click_on_number(casino: str, table: str, n: int) -> None:
    """Clicks the number `n` (0 to 36) on the table `table` of the casino
    `casino`, where the player's screen shows it, then moves the pointer to
    the centre of the screen; returns None. A casino and table without a
    known layout are left alone."""

def find_street(result: float, /) -> int:
    """The street of the number `result` (0 to 36): 1 to 12, street s holding
    3s-2, 3s-1 and 3s; 0 for the zero."""

def get_street_numbers(street: int, /) -> list[int]:
    """A new list of the three numbers of the street `street` (1 to 12): its
    first, middle and last number, [3s-2, 3s-1, 3s]."""

def bet_on_streets(result: int, step: int, streets: list[int]) -> tuple[list[int], int]:
    """The streets to bet at step `step` after the number `result`: (the street
    list, the last street). At step 1 the street of `result` and its two
    neighbours (12 and 1 are neighbours), the last street -1; at a later
    step the street of `result` is added to `streets` and is the last
    street. Returns the list `streets` itself, extended, except at step 1 on
    street 1 or 12, which start a new list."""

def bet_on_splits(step: int, splits: list[list[int]], streets: list[int], last_street: int) -> list[list[int]]:
    """The splits (two numbers of one street) to bet at step `step`: the list
    `splits` itself, extended. Step 1 adds the first split of each of
    `streets`; step 2 both splits of `last_street` and the last split of
    each other street; a later step both splits of `last_street`."""

def bet_on_straight_up_numbers(
    step: int, straight_up_numbers: list[int], streets: list[int], last_street: int
) -> list[int]:
    """The single numbers to bet at step `step`: a new empty list at steps 1
    and 2, else the list `straight_up_numbers` itself, extended. Step 3 adds
    the first number of each of `streets`; step 4 the first number of
    `last_street` and the last number of each; step 5 the first and last
    number of `last_street` and the middle number of each; a later step the
    three numbers of `last_street`."""

def amount_per_street(step: int, /) -> int:
    """The stake on each street at step `step`, in base units: 1, 2, 3, 8, 20,
    80, 160 and 640 at steps 1 to 8, doubled at each step after."""

def amount_per_split(step: int, /) -> int:
    """The stake on each split at step `step`, in base units: 1, 1, 1, 2, 4,
    16, 32 and 128 at steps 1 to 8, doubled at each step after."""

def amount_per_straight_up_number(step: int, /) -> int:
    """The stake on each single number at step `step`, in base units: 0, 0, 1,
    2, 4, 16, 32 and 128 at steps 1 to 8, doubled at each step after."""

def bet_amount_per_step(step: int, /) -> int:
    """The whole stake of step `step`, in base units: 6, 16, 30, 96, 280, 1280,
    2880 and 12800 at steps 1 to 8, doubled at each step after."""

def profit_on_step(base_unit: float, result: int, streets: list[int], step: int) -> float | None:
    """What the bets of step `step` pay back when `result` wins, in money (a
    unit worth `base_unit`), stakes included, rounded to 2 decimals; None
    when the street of `result` is not one of `streets`."""

def Kestrel_Strategy(
    casino: str,
    table: str,
    currency: str,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: Any,
    to_addr: str,
    version: Any,
    liveStats: bool,
) -> None:
    """Plays one live run on the table `table` of the casino `casino`, a unit
    worth `base_unit` (in `currency`), from the balance `initial_balance`
    until it gains `goal`, the next stake would take it more than `max_loss`
    below the start, or a street's stake would pass the table's limit; then
    saves the run and mails its report to `to_addr`. `liveStats` true shows
    the live statistics; `version` goes to the host's chip and click
    services; `number` is not used. Returns None."""

def Kestrel_Simulator(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> Literal["yes", "no"]:
    """Plays one run offline on the host's random spins, a unit worth
    `base_unit`, from the balance `initial_balance`: "yes" when it gains
    `goal`, "no" when the next stake would take it more than `max_loss`
    below the start."""

def Kestrel_Percentage(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> float:
    """The chance, in percent rounded to 2 decimals, that a run of
    Kestrel_Simulator with a unit worth `base_unit`, from the balance
    `initial_balance`, gains `goal` before the loss limit `max_loss` stops
    it: the share of 10000 such runs that do. Prints a line first."""

def Kestrel_Optimal_Base_Unit(
    casino: str, table: str, currency: str, initial_balance: float, goal: float, max_loss: float
) -> tuple[float, float]:
    """The base unit, of those the host offers for the table `table` of the
    casino `casino` in `currency`, with the best estimated chance of gaining
    `goal` from `initial_balance` within the loss limit `max_loss`: (base
    unit, its percentage), as Kestrel_Percentage estimates it. A base unit
    above the goal, the balance or the loss limit counts as 0; ties go to
    the first. Prints a line first."""
