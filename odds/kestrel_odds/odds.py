"""exact_odds: the exact end of a run under the offline or the live rules."""
from collections.abc import Callable
from typing import TYPE_CHECKING, Literal, TypeAlias

from . import _engine
from ._engine import ESTIMATE_RUNS
from .risk import RunRisk, Setting
from .settings import LIMITS

if TYPE_CHECKING:
    from .season import Season

# The rule sets by name (the engine's RULES, which a test holds this to).
Rules: TypeAlias = Literal["simulator", "live"]


class ExactOdds(RunRisk):
    """The exact end of a run with one setting, as exact_odds answers it.

    p_goal: the probability that the run reaches the goal; outcomes: the
    probability of each outcome text, the goal's first, in the order a
    report shows them; expected_balance and expected_spins: the mean final
    balance and number of spins; balance_distribution: (final balance,
    probability) pairs in ascending balance order; chain: the size of the
    chain worked out (states, levels, peak memory in bytes). Beside them,
    the risk along the run: drawdown_curve and p_drawdown(amount) (how far
    the balance falls below the start before the run ends),
    spins_distribution and spins_quantile(q), value_at_risk(level) and
    expected_shortfall(level) (losses as positive money amounts), and
    percentage_band() and season(runs).

    >>> odds = exact_odds(1, 100, 20, 50)
    >>> round(odds.p_goal, 4), round(odds.expected_balance, 2)
    (0.458, 99.32)
    >>> odds.value_at_risk(0.95), round(odds.p_drawdown(25), 4)
    (22.0, 0.0293)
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
            from array import array

            balances, probabilities = (array("d", packed) for packed in self._packed)
            self._distribution = list(zip(balances, probabilities))
        return self._distribution

    def percentage_band(self, runs: int = ESTIMATE_RUNS, level: float = 0.95) -> tuple[float, float]:
        """(low, high), in percent: the range in which at least `level` (a
        fraction, 0.95 by default) of the answers of Kestrel_Percentage fall
        for this setting, an estimate over `runs` simulated runs (10000, as
        there, by default); see kestrel_odds.band.percentage_band.

        >>> exact_odds(1, 100, 20, 50).percentage_band()
        (44.82, 46.77)
        """
        from .band import percentage_band  # its exact arithmetic costs an import

        return percentage_band(self.p_goal, runs, level)

    def season(self, runs: int, *, progress: Callable[[float], object] | None = None) -> "Season":
        """A Season: `runs` independent runs (1 to 100000) with this
        setting, each from the full initial balance. It holds the exact
        distribution of the season's total (the sum of the runs' changes, in
        money), its chance of ending ahead, and the bankroll a season needs
        (bankroll_for(risk): the least money set aside with which the
        season stops early, for want of the loss limit before a run, with
        at most that chance). Worked out without the interpreter lock;
        ChainTooLarge when it would pass the engine's limits. progress,
        when given, is called as exact_odds calls it, with the share of the
        season's work done (0 to 1).

        >>> season = exact_odds(1, 100, 20, 50).season(10)
        >>> round(season.p_ahead, 4), season.quantile(0.5), season.bankroll_for(0.05)
        (0.4646, -6.0, 188.0)
        """
        from .season import Season  # imported when a season is asked for

        return Season(self, runs, progress)

    def __repr__(self) -> str:
        return (f"ExactOdds(rules={self.rules!r}, p_goal={self.p_goal!r}, outcomes={self.outcomes!r}, "
                f"expected_balance={self.expected_balance!r}, expected_spins={self.expected_spins!r})")


def exact_odds(base_unit: float, initial_balance: float, goal: float, max_loss: float, *, rules: Rules = "simulator",
               max_street: float | None = None, progress: Callable[[float], object] | None = None) -> ExactOdds:
    """The exact odds of a run with these settings, as an ExactOdds.

    base_unit is the money value of one betting unit (above zero),
    initial_balance the balance the run starts from, goal the profit aimed
    at and max_loss the most the run may lose, all in the table's currency:
    the run ends when its balance reaches initial_balance + goal, or when
    its next stake would take it below initial_balance - max_loss. Each is
    an int or a float: another type is a TypeError, and NaN, an infinity,
    an amount beyond 2**36 either way or a base unit of zero or less a
    ValueError that names the setting; ChainTooLarge (a ValueError) when
    the run's chain would pass the engine's limits on size.

    rules="simulator" follows Kestrel_Simulator (p_goal * 100 is what
    Kestrel_Percentage estimates); rules="live" follows Kestrel_Strategy with
    a table on which every pass bets, ending at the table limit when
    max_street (units per street) is given.

    The work runs without the interpreter lock: other threads run meanwhile,
    and Ctrl+C ends it. progress, when given, is called with the fraction of
    the work done so far (a rough estimate, 0 to 1, never going back) about
    ten times a second while the work lasts, and with 1.0 when it is done;
    an exception it raises stops the work and comes out of exact_odds.

    >>> odds = exact_odds(1, 100, 20, 50)
    >>> round(odds.p_goal, 4)
    0.458
    >>> {outcome: round(p, 4) for outcome, p in odds.outcomes.items()}
    {'yes': 0.458, 'no': 0.542}
    """
    solution = _engine.solve(base_unit, initial_balance, goal, max_loss, rules, max_street, *LIMITS, progress)
    return ExactOdds(rules, solution, Setting(base_unit, initial_balance, goal, max_loss, rules, max_street))
