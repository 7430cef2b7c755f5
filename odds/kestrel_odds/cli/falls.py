"""How far a run's balance falls below its start on the way, from the exact
drawdown curve: the deepest fall a run can take, and the falls a given share
of the runs reach; as figures and as the lines a report shows."""
from typing import Any, Final

from ..odds import ExactOdds
from .output import money, percent
from ..risk import SLACK
from ..settings import balance, cents

# The chances whose falls the report shows: a fall of this or more happens
# to at least this share of the runs.
FALL_CHANCES: Final = (0.5, 0.05, 0.01)


def falls(odds: ExactOdds) -> dict[str, Any]:
    """The deepest fall below the start a run can take and its chance, and
    for each of FALL_CHANCES the deepest fall at least that share of the
    runs reach (with its exact chance), from the exact drawdown curve."""
    curve = odds.drawdown_curve  # (ascending balances, the start's chance 1)
    start = cents("initial_balance", odds.initial_balance)
    lowest, p_lowest = curve[0]

    def fall(to: float) -> float:
        """The fall from the start to a balance, in money: the double nearest its whole cents."""
        return balance(start - cents("balance", to))

    def reached(chance: float) -> dict[str, float]:
        to, p = next((b, p) for b, p in curve if p >= chance - SLACK)
        return {"chance_at_least": chance, "amount": fall(to), "probability": p}

    return {"deepest": {"amount": fall(lowest), "probability": p_lowest},
            "reached": [reached(chance) for chance in FALL_CHANCES]}


def fall_rows(figures: dict[str, Any]) -> list[tuple[str, str]]:
    """The falls of `figures` (as falls() gives them) as a report's rows: (name, value)."""
    deepest = figures["deepest"]
    rows = [("deepest fall a run can take",
             f"{money(deepest['amount'])} below the start, with a chance of {percent(deepest['probability'])}"
             if deepest["amount"] > 0 else "none: the balance never falls below the start")]
    rows += [(f"fall reached by at least {100 * d['chance_at_least']:.0f} % of runs",
              f"{money(d['amount'])} below the start ({percent(d['probability'])})")
             for d in figures["reached"]]
    return rows
