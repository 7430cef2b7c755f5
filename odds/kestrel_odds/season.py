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
interpreter lock; Ctrl+C ends it. The total goes by repeated squaring, its
large squares through the Fourier transform: each probability within
`error_bound` of the exact (absolute, some 10^-14 at most for 10^4 runs of
a main-job setting). What bounds a season, told up front:

- runs: 1 to MAX_RUNS;
- the total's array: runs x the run's range of changes (in steps of their
  greatest common divisor) + 1 at most SEASON_LIMITS[0] totals; past it the season
  is refused, the most runs of its setting named;
- the stopping figures (p_stopped, expected_runs, bankroll_for): their
  chain's work grows with the square of the runs, at most SEASON_LIMITS[1]; past
  it the season's total stands alone, and those figures raise
  ChainTooLarge, naming the most runs the chain takes for the setting.
"""
import bisect
import itertools
import math
from array import array
from collections.abc import Callable
from typing import Any, Final

from . import _engine
from ._engine import ChainTooLarge
from .risk import LEVEL, SLACK, grid_tail
from .settings import Setting, balance, cents, count, money, real, setting_cents, share

# The most runs a season takes, and the engine's limits on its work:
# doubles in one array (of totals, or of the fall so far: the transforms of
# the largest take some 1 GiB), products summed (about 0.3 ns each: some
# 10 s); squares of the totals of at most DIRECT products are summed
# directly (exact to 3 roundings), larger ones through the transform.
MAX_RUNS, _CELLS, _WORK, DIRECT = _engine.season_limits()
SEASON_LIMITS: Final = (_CELLS, _WORK)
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


class Season:
    """The exact outcome of a season of `runs` runs with one setting.

    distribution: (total, probability) pairs in ascending order of total, the
    total the sum of the runs' changes (final balance - initial balance), a
    money amount as the run's own changes are; p_ahead = P(total > 0),
    p_even = P(total = 0), p_behind = P(total < 0); expected_total = runs x
    the run's expected change (ExactOdds.expected_change, from the run's
    distribution of changes in cents). A season
    of 1 run is the run: its distribution is the run's changes, its value at
    risk and expected shortfall the run's own. ExactOdds.season(runs) makes
    one (from the run's setting and its final balances, as the engine packs them).

    error_bound: the bound on each probability's absolute error.

    The bankroll: p_stopped(bankroll) is the chance that a season with
    that money set aside stops early, expected_runs(bankroll) the runs it
    plays on average, bankroll_for(risk) the least bankroll that stops
    with at most that chance. stopping_refused: None, or why the stopping
    chain was past its limits (each of the three then raises ChainTooLarge
    with it).

    >>> from kestrel_odds import exact_odds
    >>> season = exact_odds(1, 100, 20, 50).season(10)
    >>> round(season.expected_total, 2), round(season.p_ahead, 4)
    (-6.75, 0.4646)
    >>> season.value_at_risk(0.95), season.bankroll_for(0.05)
    (136.0, 188.0)
    >>> round(season.p_stopped(50), 4), round(season.expected_runs(50), 2)
    (0.8345, 3.33)
    """

    __slots__ = ("runs", "expected_total", "loss_limit", "error_bound", "stopping_refused", "_loss_cents", "_low",
                 "_grain", "_total", "_stop_grain", "_stopped", "_short", "_distribution", "_cumulative")

    _low: int
    _grain: int
    _total: array[float]
    _stop_grain: int
    _stopped: array[float]
    _short: array[float]
    _distribution: list[tuple[float, float]] | None
    _cumulative: array[float] | None

    def __init__(self, setting: Setting | None, packed: tuple[bytes, bytes], runs: int,
                 progress: Callable[[float], object] | None = None) -> None:
        """`packed`: the run's exact final balances and their probabilities, as the engine packs them."""
        runs = _runs(runs)
        self.runs: Final = runs
        if setting is None:
            raise ValueError("this result holds no setting to work a season out from")
        initial_cents, _, loss_cents = setting_cents(setting)
        self._loss_cents: Final = loss_cents
        self.loss_limit: Final = balance(loss_cents)
        initial = balance(initial_cents)
        balances, probabilities = packed
        self.expected_total: Final = runs * _engine.expected_change(balances, probabilities, initial)
        self._low, self._grain, total, self._stop_grain, stopped, short, error, refused = _engine.season(
            balances, probabilities, initial, runs, *SEASON_LIMITS, DIRECT, progress)
        self.error_bound: Final = error
        self.stopping_refused: Final = refused
        self._total, self._stopped, self._short = (array("d", packed or b"") for packed in (total, stopped, short))
        self._distribution = None
        self._cumulative = None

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

    def distribution_between(self, low: float, high: float) -> list[tuple[float, float]]:
        """The pairs of `distribution` whose total lies within low and high
        (money), read from the grid alone: a long season's whole list can
        take gigabytes."""
        grain = self._grain
        first = max(0, math.floor((low * 100 - self._low) / grain) - 1)
        last = min(len(self._total), math.ceil((high * 100 - self._low) / grain) + 2)
        pairs = (((self._low + i * grain) / 100, self._total[i]) for i in range(first, max(first, last)))
        return [(t, p) for t, p in pairs if p > 0 and low <= t <= high]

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
        if self._cumulative is None:  # the running sum, in order, as one would add the totals' probabilities
            self._cumulative = array("d", itertools.accumulate(self._total))
        cumulative = self._cumulative
        # The first total with a probability whose running sum reaches q - SLACK.
        at = bisect.bisect_left(cumulative, q - SLACK) if q - SLACK > 0 else bisect.bisect_right(cumulative, 0.0)
        if at >= len(cumulative):  # (rounding short of q: the greatest total)
            at = max(i for i, p in enumerate(self._total) if p > 0)
        return (self._low + at * self._grain) / 100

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
        if self.stopping_refused is not None:
            raise ChainTooLarge(self.stopping_refused)
        above = cents("bankroll", _bankroll(bankroll)) - self._loss_cents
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
        if self.p_stopped(0) <= risk:  # (which refuses for a chain not worked out)
            return 0.0
        # p_stopped falls with the bankroll, one step per grain from the loss limit on.
        j = bisect.bisect_left(self._stopped, -risk, key=lambda p: -p)
        return balance(self._loss_cents + j * self._stop_grain)

    def bankroll_grid(self, end: float, points: int) -> list[float]:
        """The bankrolls (money, in whole cents, ascending, none below 0) at
        which a picture of p_stopped reads the season: points + 1 of them
        evenly from 0 to `end`, and the loss limit and the cent below it,
        where p_stopped steps."""
        top, n = real("end", end), count("points", points, 1, MAX_RUNS)
        grid = {balance(cents("bankroll", top * i / n)) for i in range(n + 1)}
        grid |= {self.loss_limit, balance(self._loss_cents - 1)}
        return sorted(w for w in grid if w >= 0)

    def __repr__(self) -> str:
        return (f"Season(runs={self.runs!r}, p_ahead={self.p_ahead!r}, p_even={self.p_even!r}, "
                f"expected_total={self.expected_total!r})")
