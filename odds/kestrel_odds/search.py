"""best_base_unit: the exact base-unit search."""
from collections.abc import Iterable
from typing import NamedTuple

from . import _engine
from .odds import Rules, exact_odds


class BaseUnitSearch(NamedTuple):
    """What best_base_unit answers. table: (base unit, p_goal, or None when
    ineligible) in the given order; best: (base unit, its p_goal) of the
    first highest."""

    table: list[tuple[float, float | None]]
    best: tuple[float, float]


def best_base_unit(base_units: Iterable[float], initial_balance: float, goal: float, max_loss: float, *,
                   rules: Rules = "simulator", max_street: float | None = None) -> BaseUnitSearch:
    """The exact chance of reaching the goal (p_goal, a fraction 0 to 1)
    with each base unit of `base_units` (a non-empty iterable of amounts),
    and the best base unit, for a run from `initial_balance` aiming at a
    profit of `goal` and losing at most `max_loss` (money, as exact_odds
    takes them), under `rules` (and, under the live rules, the table limit
    `max_street`, in units per street). Returns a BaseUnitSearch (table,
    best).

    A base unit is eligible when it is at most the goal, the initial balance
    and the loss limit (compared in that order, as given) and above zero, by
    the rule Kestrel_Optimal_Base_Unit applies; an ineligible one counts as
    0 in the choice, and ties go to the base unit listed first, as there.

    >>> search = best_base_unit([0.5, 1, 2, 100], 100, 20, 50)
    >>> [(unit, None if p is None else round(p, 4)) for unit, p in search.table]
    [(0.5, 0.4253), (1, 0.458), (2, 0.4456), (100, None)]
    >>> search.best[0]
    1
    """
    base_units = list(base_units)
    if not base_units:
        raise ValueError("base_units is empty: there is no base unit to choose")
    table: list[tuple[float, float | None]] = []
    for base_unit in base_units:
        p: float | None = None
        if _engine.eligible(base_unit, initial_balance, goal, max_loss):
            p = exact_odds(base_unit, initial_balance, goal, max_loss, rules=rules, max_street=max_street).p_goal
        table.append((base_unit, p))
    scores = [0.0 if p is None else p for _, p in table]
    best = max(scores)
    index = scores.index(best)
    return BaseUnitSearch(table, (base_units[index], best))
