"""exact_odds: the exact end of a run under the offline or the live rules."""
from dataclasses import dataclass, field

from . import _engine
from .band import percentage_band
from .settings import checked

OUTCOMES = {"simulator": ("yes", "no"), "live": ("Won", "Lost", "Tied", "Table Limit")}
GOAL_OUTCOME = {"simulator": "yes", "live": "Won"}


@dataclass(frozen=True)
class ExactOdds:
    """The exact end of a run with one setting.

    p_goal: the probability that the run reaches the goal; outcomes: the
    probability of each outcome text; expected_balance and expected_spins:
    the mean final balance and number of spins; balance_distribution:
    (final balance, probability) pairs in ascending balance order; chain: the
    size of the chain worked out (states, levels, peak memory in bytes).
    """

    p_goal: float
    outcomes: dict
    expected_balance: float
    expected_spins: float
    balance_distribution: list
    initial_balance: float
    rules: str
    chain: dict = field(repr=False)

    def percentage_band(self, runs=10000, level=0.95):
        """(low, high), in percent: where `level` of the answers of an
        estimate over `runs` simulated runs fall."""
        return percentage_band(self.p_goal, runs, level)


def exact_odds(base_unit, initial_balance, goal, max_loss, *, rules="simulator", max_street=None):
    """The exact odds of a run with these settings.

    rules="simulator" follows Kestrel_Simulator (p_goal * 100 is what
    Kestrel_Percentage estimates); rules="live" follows Kestrel_Strategy with
    a table on which every pass bets, ending at the table limit when
    max_street (units per street) is given.
    """
    args = checked(base_unit, initial_balance, goal, max_loss, rules, max_street)
    finals, spins, chain = _engine.solve(*args, *_engine.default_limits())
    outcomes = dict.fromkeys(OUTCOMES[rules], 0.0)
    by_balance = {}
    for balance, outcome, p in finals:
        outcomes[outcome] += p
        by_balance[balance] = by_balance.get(balance, 0.0) + p
    distribution = sorted(by_balance.items())
    return ExactOdds(
        p_goal=outcomes[GOAL_OUTCOME[rules]],
        outcomes=outcomes,
        expected_balance=sum(b * p for b, p in distribution),
        expected_spins=spins,
        balance_distribution=distribution,
        initial_balance=round(float(initial_balance), 2),
        rules=rules,
        chain=chain,
    )
