"""exact_odds: the exact end of a run under the offline or the live rules."""
from collections.abc import Callable
from typing import TYPE_CHECKING, Final, Literal, Protocol, TypeAlias

from . import _engine
from ._engine import ESTIMATE_RUNS
from .risk import LEVEL, RunRisk
from .settings import CHAIN_LIMITS as CHAIN_LIMITS  # the limits exact_odds works within (a sweep's too)
from .settings import Setting

if TYPE_CHECKING:
    from .best_play import BestPlay
    from .season import Season

# The rule sets by name (the engine's RULES, which a test holds this to).
Rules: TypeAlias = Literal["simulator", "live"]

# On a fair single-zero wheel every bet returns 36 of 37 parts of its stake on
# average (one part in POCKETS): the house keeps that part of all that is staked.
# A table gap from a cent on is one a report tells.
GAP_TOLD: Final = 0.01


class _Staked(Protocol):
    @property
    def expected_change(self) -> float: ...
    @property
    def expected_staked(self) -> float: ...


def _house_take(figures: _Staked) -> float:
    return figures.expected_staked / _engine.POCKETS


class TableFigures:
    """What a table would let a run's change be, from its expected_change
    and expected_staked (see ExactOdds)."""

    __slots__ = ()

    @property
    def house_take(self: _Staked) -> float:
        """What a real table keeps on average of a run that stakes
        expected_staked: 1/37 of it, whatever the plan."""
        return _house_take(self)

    @property
    def table_gap(self: _Staked) -> float:
        """The expected change plus the house's take: 0 for rules that pay
        as a table pays; above 0 where they pay more than their bets would
        win on a table (stakes charged below the bets' cost, stakes under a
        cent rounded away), below 0 where they pay less."""
        return self.expected_change + _house_take(self)

    @property
    def beyond_table(self: _Staked) -> bool:
        """Whether the expected change differs from minus the house's take by a cent or more."""
        return abs(self.expected_change + _house_take(self)) >= GAP_TOLD


class ExactOdds(TableFigures):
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
    percentage_band(), season(runs) and best_play() (how the strategy
    compares with the best any plan of one bet a spin could do).
    Beside the change, what a table would let it be: expected_staked (the
    mean of all the stakes a run is charged), house_take (1/37 of that,
    what a real table keeps on average of any plan staking so much) and
    table_gap (the expected change plus the house's take: what these rules
    pay on average that a table would not; beyond_table when it comes to a
    cent or more).

    >>> odds = exact_odds(1, 100, 20, 50)
    >>> round(odds.p_goal, 4), round(odds.expected_balance, 2)
    (0.458, 99.32)
    >>> odds.value_at_risk(0.95), round(odds.p_drawdown(25), 4)
    (22.0, 0.0293)
    """

    __slots__ = ("p_goal", "goal_outcome", "outcomes", "expected_balance", "expected_spins", "initial_balance",
                 "rules", "chain", "expected_staked", "_setting", "_packed", "_risk", "_distribution", "_best",
                 "_best_refused", "_expected_change")

    _distribution: list[tuple[float, float]] | None
    _expected_change: float | None
    _best: "BestPlay | None"
    _best_refused: tuple[object, ...] | None  # past its limits, the best plan is refused again at once

    def __init__(self, rules: Rules, solution: _engine.Solution, setting: Setting | None = None) -> None:
        self.rules: Final[Rules] = rules
        self.initial_balance: Final = solution.initial_balance
        self.outcomes: Final = dict(solution.outcomes)
        self.goal_outcome: Final = solution.goal_outcome
        self.p_goal: Final = self.outcomes[solution.goal_outcome]
        self.expected_balance: Final = solution.expected_balance
        self.expected_spins: Final = solution.expected_spins
        self.chain: Final = solution.chain
        self.expected_staked: Final = solution.expected_staked
        self._setting: Final = setting
        self._packed: Final = (solution.balances, solution.probabilities)
        # The risk along the run: its own class, worked out when first asked for.
        self._risk: Final = RunRisk(setting, self.initial_balance, self.expected_spins, self._packed)
        self._distribution = None
        self._expected_change = None
        self._best = None
        self._best_refused = None

    @property
    def balance_distribution(self) -> list[tuple[float, float]]:
        if self._distribution is None:  # built when first asked for: it can be long
            from array import array

            balances, probabilities = (array("d", packed) for packed in self._packed)
            self._distribution = list(zip(balances, probabilities))
        return self._distribution

    @property
    def expected_change(self) -> float:
        """The mean change of a run, final balance - initial balance (money;
        below zero for a mean loss), from the exact distribution of the
        changes in whole cents: as good as one rounding of their exact mean,
        where expected_balance - initial_balance would keep the last bits of
        the balance's mean."""
        if self._expected_change is None:
            self._expected_change = _engine.expected_change(*self._packed, self.initial_balance)
        return self._expected_change

    # ---- The risk along the run (answered by its RunRisk) ----------------------------------

    @property
    def drawdown_curve(self) -> list[tuple[float, float]]:
        """(balance, probability) pairs, in ascending balance order: for every
        balance a run can hold after a spin below the start, and the start
        itself, the exact probability that the balance falls to it or below
        before the run ends (1 for the start). Worked out on first use:
        ChainTooLarge when that passes the engine's limits."""
        return self._risk.drawdown_curve

    def p_drawdown(self, amount: float) -> float:
        """The probability that the balance falls at least `amount` below
        the start before the run ends (1 for an amount of 0). The amount is
        rounded to cents first, as every balance is (round(amount, 2)): 0.1
        + 0.2 asks for a fall of 0.3; one below zero is no fall, and raises
        ValueError."""
        return self._risk.p_drawdown(amount)

    @property
    def spins_distribution(self) -> list[tuple[int, float]]:
        """(spins, probability) pairs, in ascending order of spins: the
        exact probability that the run ends after that many spins. A run can
        last any number of spins in principle (a win landing on its mark
        restarts it at the same balance): the distribution is carried until
        less than 1e-15 of the mass goes on (spins_left), so it sums to 1
        within that."""
        return self._risk.spins_distribution

    def work_out_risk(self, progress: Callable[[float], object] | None = None) -> None:
        """Works the risk along the run out now, as the first of the risk's
        figures asked for would (it is kept: later ones cost nothing more);
        `progress`, when given, is called with the share done (0 to 1).
        ChainTooLarge when it would pass the risk's limits."""
        self._risk.work_out_risk(progress)

    def spins_by_outcome(self) -> list[tuple[int, float, float]]:
        """(spins, P(goal), P(not goal)) triples, in ascending order of
        spins: for every number of spins a run can end after, the exact
        probability that it ends after that many spins having reached the
        goal, and that it ends then without it (their sum is
        spins_distribution's probability). Carried as far as
        spins_distribution (spins_left goes on)."""
        return self._risk.spins_by_outcome()

    @property
    def spins_left(self) -> float:
        """The probability that a run lasts longer than spins_distribution goes (below 1e-15)."""
        return self._risk.spins_left

    def spins_quantile(self, q: float) -> int:
        """The least number of spins n with P(spins <= n) >= q, for q in [0,
        1] (0.5 the median); q within 1e-12 of 1 gives the last counted."""
        return self._risk.spins_quantile(q)

    def expected_time(self, seconds_per_spin: float) -> float:
        """The mean time at the table, in seconds, at this many seconds a spin."""
        return self._risk.expected_time(seconds_per_spin)

    def value_at_risk(self, level: float = LEVEL) -> float:
        """The loss (final balance - initial balance, negated: positive for a
        loss) that the worst 1 - level of runs reach: the v with
        P(change < -v) <= 1 - level <= P(change <= -v)."""
        return self._risk.value_at_risk(level)

    def expected_shortfall(self, level: float = LEVEL) -> float:
        """The mean loss over the worst 1 - level of the runs (the final
        balances at the value at risk counted in part, so that exactly
        1 - level of the probability is averaged); positive for a loss."""
        return self._risk.expected_shortfall(level)

    # ---- Beside it ---------------------------------------------------------------------------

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
        ChainTooLarge when its total would pass the engine's limits (the
        most runs of the setting named); past its stopping chain's, the
        bankroll's figures raise it (see kestrel_odds.season). progress,
        when given, is called as exact_odds calls it, with the share of the
        season's work done (0 to 1).

        >>> season = exact_odds(1, 100, 20, 50).season(10)
        >>> round(season.p_ahead, 4), season.quantile(0.5), season.bankroll_for(0.05)
        (0.4646, -6.0, 188.0)
        """
        from .season import Season  # imported when a season is asked for

        return Season(self._setting, self._packed, runs, progress)

    def best_play(self, *, progress: Callable[[float], object] | None = None) -> "BestPlay":
        """How good is the strategy? A BestPlay: the best chance of the goal
        that any plan of one standard bet a spin has with the same money
        (p_best, exactly, with the plan: plan(balance)), bold play on even
        chances (p_bold_even), the bound no plan of whole-unit bets can pass
        (bound), and the strategy's p_goal over p_best (efficiency). The
        same game under both rule sets, with the table limit of max_street
        under the live rules. Worked out on first use without the
        interpreter lock (and kept); ChainTooLarge when it would pass its
        limits. progress, when given, is called as exact_odds calls it.

        >>> best = exact_odds(1, 100, 20, 50).best_play()
        >>> round(best.p_goal, 4), round(best.p_best, 4), round(best.bound, 4)
        (0.458, 0.7029, 0.7044)
        >>> best.start_bet
        Bet(kind='six line', pockets=6, units=4, stake=4.0)
        """
        if self._best is None:
            if self._setting is None:
                raise ValueError("this result holds no setting to work the best plan out from")
            if self._best_refused is not None:
                raise _engine.ChainTooLarge(*self._best_refused)
            from .best_play import BestPlay  # imported when the best plan is asked for

            try:
                self._best = BestPlay(self._setting, self.p_goal, progress=progress)
            except _engine.ChainTooLarge as refused:
                self._best_refused = refused.args
                raise
        return self._best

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
    solution = _engine.solve(base_unit, initial_balance, goal, max_loss, rules, max_street, *CHAIN_LIMITS, progress)
    return ExactOdds(rules, solution, Setting(base_unit, initial_balance, goal, max_loss, rules, max_street))
