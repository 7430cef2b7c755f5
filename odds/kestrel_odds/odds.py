"""exact_odds: the exact end of a run under the offline or the live rules."""
from array import array

from . import _engine
from .band import percentage_band
from .settings import checked

GOAL_OUTCOME = {"simulator": "yes", "live": "Won"}
OUTCOMES = {"simulator": ("yes", "no"), "live": ("Won", "Lost", "Tied", "Table Limit")}  # as shown


class ExactOdds:
    """The exact end of a run with one setting.

    p_goal: the probability that the run reaches the goal; outcomes: the
    probability of each outcome text; expected_balance and expected_spins:
    the mean final balance and number of spins; balance_distribution:
    (final balance, probability) pairs in ascending balance order; chain: the
    size of the chain worked out (states, levels, peak memory in bytes).
    """

    __slots__ = ("p_goal", "outcomes", "expected_balance", "expected_spins", "initial_balance", "rules",
                 "chain", "_packed", "_distribution")

    def __init__(self, rules, initial_balance, answer):
        outcomes, expected_balance, expected_spins, balances, probabilities, chain = answer
        self.rules = rules
        self.initial_balance = initial_balance
        self.outcomes = {outcome: outcomes[outcome] for outcome in OUTCOMES[rules]}
        self.p_goal = outcomes[GOAL_OUTCOME[rules]]
        self.expected_balance = expected_balance
        self.expected_spins = expected_spins
        self.chain = chain
        self._packed = (balances, probabilities)
        self._distribution = None

    @property
    def balance_distribution(self):
        if self._distribution is None:  # built when first asked for: it can be long
            balances, probabilities = (array("d", packed) for packed in self._packed)
            self._distribution = list(zip(balances, probabilities))
        return self._distribution

    def percentage_band(self, runs=10000, level=0.95):
        """(low, high), in percent: where `level` of the answers of an
        estimate over `runs` simulated runs fall."""
        return percentage_band(self.p_goal, runs, level)

    def __repr__(self):
        return (f"ExactOdds(rules={self.rules!r}, p_goal={self.p_goal!r}, outcomes={self.outcomes!r}, "
                f"expected_balance={self.expected_balance!r}, expected_spins={self.expected_spins!r})")


_LIMITS = _engine.default_limits()


def exact_odds(base_unit, initial_balance, goal, max_loss, *, rules="simulator", max_street=None):
    """The exact odds of a run with these settings.

    rules="simulator" follows Kestrel_Simulator (p_goal * 100 is what
    Kestrel_Percentage estimates); rules="live" follows Kestrel_Strategy with
    a table on which every pass bets, ending at the table limit when
    max_street (units per street) is given.
    """
    args = checked(base_unit, initial_balance, goal, max_loss, rules, max_street)
    answer = _engine.solve(*args, *_LIMITS)
    return ExactOdds(rules, round(args[1], 2), answer)
