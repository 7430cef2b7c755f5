"""The risk along a run, on the exact result: how low the balance falls
before the run ends, how long the run lasts, and the tail of its result.

ExactOdds holds a RunRisk and answers its risk methods from it (a new risk
method goes in RunRisk, with its public face and help on ExactOdds). The
drawdown and the number of spins are worked out by the engine
(kestrel_odds._engine.risk) on first use and kept; the value at risk and the
expected shortfall come from the exact final-balance distribution, by
`tail`, which a season's tail follows too.
"""
import math
from array import array
from collections.abc import Callable
from typing import Final, NamedTuple

from . import _engine
from .settings import CHAIN_LIMITS, Setting, balance, cents, confidence, real, setting_cents, share, shown

# The share of the worst results the value at risk and the expected shortfall
# look past, by default.
LEVEL = 0.95
# A cumulative probability within this of a level counts as reaching it: the
# exact distribution's sums carry roundings of some 1e-15.
SLACK = 1e-12


class _Risk(NamedTuple):
    drawdown: list[tuple[float, float]]
    spins: list[tuple[int, float]]
    spins_left: float
    spins_goal: list[float]  # by spins 0, 1, ...: P(the run ends there with the goal reached)
    spins_all: list[float]   # by spins 0, 1, ...: P(the run ends there)


def _worst_share(level: float) -> float:
    """1 - level, the share of the worst results, for a level strictly between 0 and 1."""
    return 1 - confidence("level", level)


def tail(changes: list[tuple[float, float]], level: float) -> tuple[float, float]:
    """(value at risk, expected shortfall) of a distribution of changes,
    (change, probability) pairs in strictly ascending whole cents: losses positive.

    The value at risk is the loss v with P(change < -v) <= 1 - level <=
    P(change <= -v); the expected shortfall the mean loss over the worst
    1 - level of the mass, the atom at -v counted in part to make it up
    (worked out by the engine, _engine.tail, as a run's own tail is).
    """
    share = _worst_share(level)
    return _no_negative_zero(_engine.tail(array("d", [c for c, _ in changes]).tobytes(),
                                          array("d", [p for _, p in changes]).tobytes(), 0.0, share, SLACK))


def grid_tail(low: int, grain: int, probabilities: array[float], level: float) -> tuple[float, float]:
    """tail() of a distribution on a grid of whole cents (low, low + grain,
    ..., each with its probability), as a season's total lies: its totals
    never pass through doubles, however far they reach."""
    return _no_negative_zero(_engine.grid_tail(low, grain, probabilities.tobytes(), _worst_share(level), SLACK))


def _no_negative_zero(pair: tuple[float, float]) -> tuple[float, float]:
    """A tail's figures with a loss of nothing as 0.0: the engine negates a
    change of 0.0 into -0.0."""
    return pair[0] + 0.0, pair[1] + 0.0


class RunRisk:
    """The risk along the runs of one setting, from its exact result: each
    method is the ExactOdds method of that name, which says what it answers."""

    __slots__ = ("_setting", "initial_balance", "expected_spins", "_packed", "_risk", "_refused")

    _risk: _Risk | None
    _refused: tuple[object, ...] | None  # a refusal's arguments: past the limits, the risk is refused again at once

    def __init__(self, setting: Setting | None, initial_balance: float, expected_spins: float,
                 packed: tuple[bytes, bytes]) -> None:
        """`packed`: the exact final balances and their probabilities, as the engine packs them."""
        self._setting: Final = setting
        self.initial_balance: Final = initial_balance
        self.expected_spins: Final = expected_spins
        self._packed: Final = packed
        self._risk, self._refused = None, None

    def work_out_risk(self, progress: Callable[[float], object] | None = None) -> None:
        self._worked_out(progress)

    def _worked_out(self, progress: Callable[[float], object] | None = None) -> _Risk:
        if self._risk is None:
            if self._setting is None:
                raise ValueError("this result holds no setting to work its risk out from")
            if self._refused is not None:
                raise _engine.ChainTooLarge(*self._refused)
            from array import array

            s = self._setting
            try:
                balances, probabilities, spins, left, _, goal = _engine.risk(
                    s.base_unit, s.initial_balance, s.goal, s.max_loss, s.rules, s.max_street, *CHAIN_LIMITS, progress)
            except _engine.ChainTooLarge as refused:
                self._refused = refused.args
                raise
            every = array("d", spins).tolist()
            self._risk = _Risk(list(zip(array("d", balances), array("d", probabilities))),
                               [(n, p) for n, p in enumerate(every) if p > 0], left, array("d", goal).tolist(), every)
        return self._risk

    @property
    def drawdown_curve(self) -> list[tuple[float, float]]:
        return self._worked_out().drawdown

    def p_drawdown(self, amount: float) -> float:
        import bisect  # (not an import of the package's own: a run's risk is asked for far less often)

        fall = cents("amount", amount)
        if fall < 0:  # a rise: no fall at all, most likely a loss given with its sign
            raise ValueError(f"amount must be a fall of 0 or more below the start, got {shown(amount)}")
        if self._setting is None:
            raise ValueError("this result holds no setting to work its risk out from")
        curve = self.drawdown_curve
        # The last balance (ascending) at or below the start less the fall: a balance is the double nearest
        # its cents, and so is that one, so comparing the doubles compares the cents.
        at = bisect.bisect_right(curve, balance(setting_cents(self._setting)[0] - fall),
                                 key=lambda point: point[0])
        return curve[at - 1][1] if at > 0 else 0.0

    @property
    def spins_distribution(self) -> list[tuple[int, float]]:
        return self._worked_out().spins

    def spins_by_outcome(self) -> list[tuple[int, float, float]]:
        r = self._worked_out()
        return [(n, min(goal, p), max(p - goal, 0.0)) for n, (goal, p) in enumerate(zip(r.spins_goal, r.spins_all))
                if p > 0]

    @property
    def spins_left(self) -> float:
        return self._worked_out().spins_left

    def spins_quantile(self, q: float) -> int:
        held = share("q", q)
        spins = self.spins_distribution
        done = 0.0
        for n, p in spins:
            done += p
            if done >= held - SLACK:
                return n
        return spins[-1][0]

    def expected_time(self, seconds_per_spin: float) -> float:
        seconds = real("seconds_per_spin", seconds_per_spin)
        if not seconds >= 0:
            raise ValueError(f"seconds_per_spin must be 0 or more, got {shown(seconds_per_spin)}")
        time = self.expected_spins * seconds
        if math.isinf(time):
            raise ValueError(f"seconds_per_spin is too large: the expected time would pass the float range, "
                             f"got {shown(seconds_per_spin)}")
        return time

    def _tail(self, level: float) -> tuple[float, float]:
        return _no_negative_zero(_engine.tail(*self._packed, self.initial_balance, _worst_share(level), SLACK))

    def value_at_risk(self, level: float = LEVEL) -> float:
        return self._tail(level)[0]

    def expected_shortfall(self, level: float = LEVEL) -> float:
        return self._tail(level)[1]
