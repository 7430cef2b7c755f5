"""exact_odds: the exact end of a run under the offline or the live rules."""
from array import array
from collections.abc import Callable
from typing import Literal, TypeAlias

from . import _engine
from ._engine import ESTIMATE_RUNS
from .band import percentage_band
from .risk import RunRisk, Setting
from .settings import LIMITS

# The rule sets by name (the engine's RULES, which a test holds this to).
Rules: TypeAlias = Literal["simulator", "live"]


class ExactOdds(RunRisk):
    """The exact end of a run with one setting.

    p_goal: the probability that the run reaches the goal; outcomes: the
    probability of each outcome text, the goal's first, in the order a
    report shows them; expected_balance and expected_spins: the mean final
    balance and number of spins; balance_distribution: (final balance,
    probability) pairs in ascending balance order; chain: the size of the
    chain worked out (states, levels, peak memory in bytes).
    """

    __slots__ = ("p_goal", "goal_outcome", "outcomes", "expected_balance", "expected_spins", "initial_balance",
                 "rules", "chain", "_packed", "_distribution")

    p_goal: float
    goal_outcome: str
    outcomes: dict[str, float]
    expected_balance: float
    expected_spins: float
    initial_balance: float
    rules: Rules
    chain: dict[str, int]
    _packed: tuple[bytes, bytes]
    _distribution: list[tuple[float, float]] | None

    def __init__(self, rules: Rules, solution: _engine.Solution, setting: Setting | None = None) -> None:
        self._setting, self._risk, self._changes_of_runs = setting, None, None
        self.rules = rules
        self.initial_balance = solution.initial_balance
        self.outcomes = dict(solution.outcomes)
        self.goal_outcome = solution.goal_outcome
        self.p_goal = self.outcomes[solution.goal_outcome]
        self.expected_balance = solution.expected_balance
        self.expected_spins = solution.expected_spins
        self.chain = solution.chain
        self._packed = (solution.balances, solution.probabilities)
        self._distribution = None

    @property
    def balance_distribution(self) -> list[tuple[float, float]]:
        if self._distribution is None:  # built when first asked for: it can be long
            balances, probabilities = (array("d", packed) for packed in self._packed)
            self._distribution = list(zip(balances, probabilities))
        return self._distribution

    def percentage_band(self, runs: int = ESTIMATE_RUNS, level: float = 0.95) -> tuple[float, float]:
        """(low, high), in percent: where `level` of the answers of an
        estimate over `runs` simulated runs fall."""
        return percentage_band(self.p_goal, runs, level)

    def __repr__(self) -> str:
        return (f"ExactOdds(rules={self.rules!r}, p_goal={self.p_goal!r}, outcomes={self.outcomes!r}, "
                f"expected_balance={self.expected_balance!r}, expected_spins={self.expected_spins!r})")


def exact_odds(base_unit: float, initial_balance: float, goal: float, max_loss: float, *, rules: Rules = "simulator",
               max_street: float | None = None, progress: Callable[[float], object] | None = None) -> ExactOdds:
    """The exact odds of a run with these settings (see settings for what
    each may be).

    rules="simulator" follows Kestrel_Simulator (p_goal * 100 is what
    Kestrel_Percentage estimates); rules="live" follows Kestrel_Strategy with
    a table on which every pass bets, ending at the table limit when
    max_street (units per street) is given.

    The work runs without the interpreter lock: other threads run meanwhile,
    and Ctrl+C ends it. progress, when given, is called with the fraction of
    the work done so far (a rough estimate, 0 to 1, never going back) about
    ten times a second while the work lasts, and with 1.0 when it is done;
    an exception it raises stops the work and comes out of exact_odds.
    """
    solution = _engine.solve(base_unit, initial_balance, goal, max_loss, rules, max_street, *LIMITS, progress)
    return ExactOdds(rules, solution, Setting(base_unit, initial_balance, goal, max_loss, rules, max_street))
