"""A season: many runs with one setting, exactly, from the run's own exact
final-balance distribution.

A season of N runs is N independent runs with one setting, each starting
from the full initial balance (as `replay` plays them). Its total is the sum
of the N runs' changes (final balance - initial balance), in cents, so sums
are exact.

A bankroll W is the money set aside for the season. Before each run the
player starts it only if the money left, W + the total so far, is at least
the loss limit, so that no run can take the money below zero (a run never
loses more than its loss limit). The season stops early when, before some
run of the N, the money left is below the loss limit.

The engine (kestrel_odds._engine.season) works out the total's
distribution and the stopping chain for every bankroll at once, without the
interpreter lock; Ctrl+C ends it.
"""
import bisect
import math
from array import array
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final

from . import _engine
from .risk import LEVEL, SLACK, grid_tail
from .settings import count, money, share

if TYPE_CHECKING:
    from .odds import ExactOdds

# The most runs a season takes.
MAX_RUNS = 100_000
# The engine's limits on a season: doubles in one array (of totals, or of
# the fall so far), and products summed (about 0.3 ns each: some 10 s).
SEASON_LIMITS = (50_000_000, 30_000_000_000)
# The risk bankroll_for aims at, by default.
RISK = 0.05


def _runs(runs: int) -> int:
    return count("runs", runs, 1, MAX_RUNS)


def _bankroll(bankroll: float) -> float:
    return money("bankroll", bankroll, 0, _engine.AMOUNT_LIMIT)


def _risk(risk: float) -> float:
    return share("risk", risk)


# The check of each value a season takes, by its name: each returns the value it holds.
_CHECKS: Final[dict[str, Callable[[Any], object]]] = {"runs": _runs, "bankroll": _bankroll, "risk": _risk}


def refusal(name: str, value: object) -> TypeError | ValueError | None:
    """The refusal of a season's `runs`, or of a `bankroll` or a `risk` it
    is asked about (by that name), or None: a caller's check before any work."""
    try:
        _CHECKS[name](value)
    except (TypeError, ValueError) as error:
        return error
    return None


def _cents(money: float) -> int:
    """The whole cents of round(money, 2), as a balance holds them."""
    return round(round(money, 2) * 100)


class Season:
    """The exact outcome of a season of `runs` runs with one setting.

    distribution: (total, probability) pairs in ascending order of total, the
    total the sum of the runs' changes (final balance - initial balance), a
    money amount as the run's own changes are; p_ahead = P(total > 0),
    p_even = P(total = 0), p_behind = P(total < 0); expected_total = runs x
    the run's expected change (expected_balance - initial_balance). A season
    of 1 run is the run: its distribution is the run's changes, its value at
    risk and expected shortfall the run's own. ExactOdds.season(runs) makes
    one.

    The bankroll: p_stopped(bankroll) is the chance that a season with
    that money set aside stops early, expected_runs(bankroll) the runs it
    plays on average, bankroll_for(risk) the least bankroll that stops
    with at most that chance.

    >>> from kestrel_odds import exact_odds
    >>> season = exact_odds(1, 100, 20, 50).season(10)
    >>> round(season.expected_total, 2), round(season.p_ahead, 4)
    (-6.75, 0.4646)
    >>> season.value_at_risk(0.95), season.bankroll_for(0.05)
    (136.0, 188.0)
    >>> round(season.p_stopped(50), 4), round(season.expected_runs(50), 2)
    (0.8345, 3.33)
    """

    __slots__ = ("runs", "expected_total", "loss_limit", "_low", "_grain", "_total", "_stop_grain", "_stopped",
                 "_short", "_distribution")

    _low: int
    _grain: int
    _total: array[float]
    _stop_grain: int
    _stopped: array[float]
    _short: array[float]
    _distribution: list[tuple[float, float]] | None

    def __init__(self, odds: "ExactOdds", runs: int, progress: Callable[[float], object] | None = None) -> None:
        runs = _runs(runs)
        self.runs: Final = runs
        if odds._setting is None:  # noqa: SLF001 - the package's own result
            raise ValueError("this result holds no setting to work a season out from")
        self.loss_limit: Final = round(odds._setting.max_loss, 2)  # noqa: SLF001
        self.expected_total: Final = runs * (odds.expected_balance - odds.initial_balance)
        balances, probabilities = odds._packed  # noqa: SLF001
        self._low, self._grain, total, self._stop_grain, stopped, short = _engine.season(
            balances, probabilities, odds.initial_balance, runs, *SEASON_LIMITS, progress)
        self._total, self._stopped, self._short = (array("d", packed) for packed in (total, stopped, short))
        self._distribution = None

    # ---- The total ---------------------------------------------------------------------

    def _index(self, cents: int) -> int:
        """The index of the first total of at least `cents` cents."""
        return max(0, min(len(self._total), -((self._low - cents) // self._grain)))

    @property
    def distribution(self) -> list[tuple[float, float]]:
        if self._distribution is None:  # built when first asked for: it can be long
            low, grain = self._low, self._grain
            self._distribution = [((low + i * grain) / 100, p) for i, p in enumerate(self._total) if p > 0]
        return self._distribution

    @property
    def p_ahead(self) -> float:
        return min(1.0, math.fsum(self._total[self._index(1):]))

    @property
    def p_behind(self) -> float:
        """P(total < 0)."""
        return min(1.0, math.fsum(self._total[:self._index(0)]))

    @property
    def p_even(self) -> float:
        at = self._index(0)
        return self._total[at] if at < len(self._total) and self._low + at * self._grain == 0 else 0.0

    def quantile(self, q: float) -> float:
        """The least total t (money) with P(total <= t) >= q, for q in [0,
        1] (0.5 the median); a cumulative probability within 1e-12 of q
        counts as reaching it, so q = 1 gives the greatest total.

        >>> from kestrel_odds import exact_odds
        >>> exact_odds(1, 100, 20, 50).season(10).quantile(0.5)
        -6.0
        """
        q = share("q", q)
        done = 0.0
        for total, p in self.distribution:
            done = math.fsum([done, p])
            if done >= q - SLACK:
                return total
        return self.distribution[-1][0]

    def value_at_risk(self, level: float = LEVEL) -> float:
        """The loss (the total, negated: positive for a loss) that the worst
        1 - level of seasons reach: the v with P(total < -v) <= 1 - level <=
        P(total <= -v), as a run's own value at risk."""
        return grid_tail(self._low, self._grain, self._total, level)[0]

    def expected_shortfall(self, level: float = LEVEL) -> float:
        """The mean loss over the worst 1 - level of the seasons (the totals
        at the value at risk counted in part, so that exactly 1 - level of
        the probability is averaged); positive for a loss."""
        return grid_tail(self._low, self._grain, self._total, level)[1]

    # ---- The bankroll ------------------------------------------------------------------

    def _bankroll(self, bankroll: float) -> int | None:
        """Where a bankroll reads the stopping chain: None below the loss limit."""
        above = _cents(_bankroll(bankroll)) - _cents(self.loss_limit)
        return None if above < 0 else above // self._stop_grain

    def p_stopped(self, bankroll: float) -> float:
        """The probability that a season with this bankroll (rounded to
        cents) stops early: that before some run of the N the money left,
        bankroll + the total so far, is below the loss limit (1 for a
        bankroll below the loss limit)."""
        j = self._bankroll(bankroll)
        if j is None:
            return 1.0
        return self._stopped[j] if j < len(self._stopped) else 0.0

    def expected_runs(self, bankroll: float) -> float:
        """The mean number of runs a season with this bankroll plays (0 below
        the loss limit, `runs` where it can never stop early)."""
        j = self._bankroll(bankroll)
        if j is None:
            return 0.0
        return self.runs - self._short[j] if j < len(self._short) else float(self.runs)

    def bankroll_for(self, risk: float = RISK) -> float:
        """The least bankroll (money, in whole cents) with
        p_stopped(bankroll) <= risk, for a risk (a fraction) within 0 and 1,
        0.05 by default.

        >>> from kestrel_odds import exact_odds
        >>> exact_odds(1, 100, 20, 50).season(10).bankroll_for(0.05)
        188.0
        """
        risk = _risk(risk)
        if self.p_stopped(0) <= risk:
            return 0.0
        # p_stopped falls with the bankroll, one step per grain from the loss limit on.
        j = bisect.bisect_left(self._stopped, -risk, key=lambda p: -p)
        return (_cents(self.loss_limit) + j * self._stop_grain) / 100

    def __repr__(self) -> str:
        return (f"Season(runs={self.runs!r}, p_ahead={self.p_ahead!r}, p_even={self.p_even!r}, "
                f"expected_total={self.expected_total!r})")
