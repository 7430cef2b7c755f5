"""What a rule set pays that a table would not, as the reports tell it.

On a real table every bet returns 36/37 of its stake on average, so any
plan's expected change is minus 1/37 of what it stakes (the house's take).
Where a rule set's expected change differs from that by a cent or more
(ExactOdds.beyond_table), a report says so in one line: by how much a run,
and why, from what the rules charge against what their bets cover.
"""
from collections.abc import Callable
from typing import Any, Final

from .._engine import ChainTooLarge
from ..odds import ExactOdds, exact_odds
from .options import readable
from .output import money, percent, signed

# Why, by cause: which of them a setting meets is told by its chain.
PAST_STEP_8: Final = "past step 8 a step is charged twice the step before while its bets grow by a street"
ZERO_STREET: Final = ("after a zero the progression holds the zero's street, charged as a street of three numbers "
                      "and covering one")
ROUNDED: Final = "amounts not in whole cents are rounded to cents"


def causes(odds: ExactOdds) -> list[str]:
    """The causes this setting's runs meet, in the order they weigh as a rule."""
    deepest, rounded_from = odds.chain["deepest_step"], odds.chain["rounded_from_step"]
    found = []
    if odds.rules == "simulator" and deepest > 8:
        found.append(PAST_STEP_8)
    if rounded_from:
        found.append(f"{ROUNDED}, from step {rounded_from}")
    if odds.rules == "simulator" and deepest > 1:  # (a zero lost at a step takes its street into the next)
        found.append(ZERO_STREET)
    return found


def pays(gap: float) -> str:
    """How much these rules pay a run beyond what a table would: "18.65 a run more"."""
    return f"{money(abs(gap))} a run {'more' if gap > 0 else 'less'}"


def gap_line(odds: ExactOdds, runs: int | None = None) -> str | None:
    """The one line a report tells where the rules pay what a table would
    not (with a season's `runs`, over them too); None where they do not."""
    if not odds.beyond_table:
        return None
    change = odds.expected_balance - odds.initial_balance
    why = "; ".join(causes(odds))
    season = "" if runs is None else f"{money(abs(runs * odds.table_gap))} over the {runs} runs; "
    return (f"these rules pay {pays(odds.table_gap)} than a table would ({season}expected change {signed(change)}, "
            f"where a table would keep {money(odds.house_take)}, 1/37 of {money(odds.expected_staked)} staked)"
            + (f": {why}" if why else ""))


def gap_figures(odds: ExactOdds) -> dict[str, Any]:
    """The figures as the JSON carries them."""
    return {"expected_staked": odds.expected_staked, "house_take": odds.house_take, "table_gap": odds.table_gap,
            "beyond_table": odds.beyond_table, "beyond_table_why": causes(odds) if odds.beyond_table else []}


def live_beside(args: Any, odds: ExactOdds, eligible: bool = True,
                progress: Callable[[float], object] | None = None) -> ExactOdds | str | None:
    """Under the simulator's rules where they pay what a table would not: the
    same setting (args' base_unit, initial_balance, goal, max_loss) under the
    live rules, or why it is not worked out; else None. `progress` as
    exact_odds takes it."""
    if args.rules != "simulator" or not odds.beyond_table or not eligible:
        return None
    try:
        return exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss, rules="live",
                          progress=progress)
    except ChainTooLarge as error:
        return f"too large to work out exactly: {readable(str(error))}"


def live_rows(live: ExactOdds | str | None) -> list[tuple[str, str]]:
    if live is None:
        return []
    if isinstance(live, str):
        return [("the live rules", live)]
    return [("the live rules", f"chance of the goal {percent(live.p_goal)}, expected change "
                               f"{signed(live.expected_balance - live.initial_balance)}")]


def live_json(live: ExactOdds | str | None) -> dict[str, Any] | None:
    if live is None:
        return None
    if isinstance(live, str):
        return {"refused": live}
    return {"p_goal": live.p_goal, "expected_change": live.expected_balance - live.initial_balance,
            **gap_figures(live)}
