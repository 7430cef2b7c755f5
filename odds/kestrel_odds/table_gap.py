"""What a rule set pays that a table would not, as the reports tell it.

On a real table every bet returns 36/37 of its stake on average, so any
plan's expected change is minus 1/37 of what it stakes (the house's take).
Where a rule set's expected change differs from that by a cent or more
(ExactOdds.beyond_table), a report says so in one line: by how much a run,
and why, from what the rules charge against what their bets cover.
"""
from typing import Any, Final

from .odds import ExactOdds
from .output import money, signed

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


def gap_line(odds: ExactOdds) -> str | None:
    """The one line a report tells where the rules pay what a table would not; None where they do not."""
    if not odds.beyond_table:
        return None
    change = odds.expected_balance - odds.initial_balance
    why = "; ".join(causes(odds))
    return (f"these rules pay {pays(odds.table_gap)} than a table would (expected change {signed(change)}, "
            f"where a table would keep {money(odds.house_take)}, 1/37 of {money(odds.expected_staked)} staked)"
            + (f": {why}" if why else ""))


def gap_figures(odds: ExactOdds) -> dict[str, Any]:
    """The figures as the JSON carries them."""
    return {"expected_staked": odds.expected_staked, "house_take": odds.house_take, "table_gap": odds.table_gap,
            "beyond_table": odds.beyond_table, "beyond_table_why": causes(odds) if odds.beyond_table else []}
