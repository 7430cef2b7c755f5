"""best_base_unit: the exact base-unit search."""
from collections.abc import Callable, Iterable
from typing import NamedTuple

from . import _engine
from ._engine import ChainTooLarge
from .odds import Rules, exact_odds
from .settings import too_large


# Texts and binary data iterate as characters or bytes: never a list of base
# units, however their items read.
NOT_A_LIST: tuple[type, ...] = (str, bytes, bytearray, memoryview)


class BaseUnitSearch(NamedTuple):
    """What best_base_unit answers. table: (base unit, p_goal, or None when
    ineligible) in the given order; best: (base unit, its p_goal) of the
    first highest; why: for each row without a p_goal, why it has none
    (None for the others), when the search was asked to go on past a
    refused base unit (empty otherwise)."""

    table: list[tuple[float, float | None]]
    best: tuple[float, float]
    why: tuple[str | None, ...] = ()


def ineligible(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> str | None:
    """Why the base-unit search would not take this base unit, or None.

    The search's own rule decides; to name the amount it fails on, the rule
    is asked of each comparison alone, in its order (the base unit in place
    of the other two amounts, which it never passes)."""
    if _engine.eligible(base_unit, initial_balance, goal, max_loss):
        return None
    b = base_unit
    if not _engine.eligible(b, b, b, b):  # above zero, compared as held (the probes below stand it in too)
        return "the base unit is not above zero"
    for name, probe in (("goal", (b, b, goal, b)), ("initial balance", (b, initial_balance, b, b)),
                        ("loss limit", (b, b, b, max_loss))):
        if not _engine.eligible(*probe):
            return f"the base unit is above the {name}"
    return "the base unit is not above zero"


def not_worked_out(error: ValueError) -> str:
    """Why the engine did not work a setting out, from its refusal of the
    work (ChainTooLarge, or a run the rules cannot play): the refusal's own
    text, a chain too large said so first."""
    if isinstance(error, ChainTooLarge):
        return too_large(error)
    return str(error)


def best_base_unit(base_units: Iterable[float], initial_balance: float, goal: float, max_loss: float, *,
                   rules: Rules = "simulator", max_street: float | None = None, go_on: bool = False,
                   progress: Callable[[float], object] | None = None) -> BaseUnitSearch:
    """The exact chance of reaching the goal (p_goal, a fraction 0 to 1)
    with each base unit of `base_units` (a non-empty iterable of amounts),
    and the best base unit, for a run from `initial_balance` aiming at a
    profit of `goal` and losing at most `max_loss` (money, as exact_odds
    takes them), under `rules` (and, under the live rules, the table limit
    `max_street`, in units per street). Returns a BaseUnitSearch (table,
    best, why).

    A base unit is eligible when it is at most the goal, the initial balance
    and the loss limit (compared in that order, as given) and above zero, by
    the rule Kestrel_Optimal_Base_Unit applies; an ineligible one counts as
    0 in the choice, and ties go to the base unit listed first, as there.

    A base unit whose odds the engine refuses while working them out (a
    chain too large, a run that can restart forever) raises that error; with
    `go_on` it is a row without a p_goal instead, counted as an ineligible
    one, and `why` holds every such row's reason. `progress`, when given, is
    called with the share of the base units done (0 to 1).

    >>> search = best_base_unit([0.5, 1, 2, 100], 100, 20, 50)
    >>> [(unit, None if p is None else round(p, 4)) for unit, p in search.table]
    [(0.5, 0.4253), (1, 0.458), (2, 0.4456), (100, None)]
    >>> search.best[0]
    1
    """
    if isinstance(base_units, NOT_A_LIST):
        raise TypeError(f"base_units must be an iterable of numbers, not {type(base_units).__name__}")
    try:
        given = iter(base_units)
    except TypeError:
        raise TypeError(f"base_units must be an iterable of numbers, not {type(base_units).__name__}") from None
    base_units = list(given)
    if not base_units:
        raise ValueError("base_units is empty: there is no base unit to choose")
    table: list[tuple[float, float | None]] = []
    why: list[str | None] = []
    for done, base_unit in enumerate(base_units):
        p: float | None = None
        reason = ineligible(base_unit, initial_balance, goal, max_loss)
        if reason is None:
            try:
                p = exact_odds(base_unit, initial_balance, goal, max_loss, rules=rules, max_street=max_street).p_goal
            except ValueError as error:
                if not go_on:
                    raise
                reason = not_worked_out(error)
        table.append((base_unit, p))
        why.append(reason)
        if progress is not None:
            progress((done + 1) / len(base_units))
    scores = [0.0 if p is None else p for _, p in table]
    best = max(scores)
    index = scores.index(best)
    return BaseUnitSearch(table, (base_units[index], best), tuple(why) if go_on else ())
