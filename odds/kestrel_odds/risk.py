"""The risk along a run, on the exact result: how low the balance falls
before the run ends, how long the run lasts, and the tail of its result.

ExactOdds takes these methods from RunRisk. The drawdown and the number of
spins are worked out by the engine (kestrel_odds._engine.risk) on first use
and kept; the value at risk and the expected shortfall come from the exact
final-balance distribution.
"""
import math
from typing import Any, NamedTuple

from . import _engine
from .settings import LIMITS

# The share of the worst results the value at risk and the expected shortfall
# look past, by default.
LEVEL = 0.95
# A cumulative probability within this of a level counts as reaching it: the
# exact distribution's sums carry roundings of some 1e-15.
SLACK = 1e-12


class Setting(NamedTuple):
    base_unit: float
    initial_balance: float
    goal: float
    max_loss: float
    rules: str
    max_street: float | None


class _Risk(NamedTuple):
    drawdown: list[tuple[float, float]]
    spins: list[tuple[int, float]]
    spins_left: float
    spins_goal: list[float]  # by spins 0, 1, ...: P(the run ends there with the goal reached)
    spins_all: list[float]   # by spins 0, 1, ...: P(the run ends there)


def _real(name: str, value: float) -> float:
    """The value an int or a float holds, as a float, whatever a subclass's
    own methods (__float__, comparisons, arithmetic) would answer: the
    engine takes its settings the same way."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    if isinstance(value, float):
        held = float.__float__(value)
    else:
        try:
            held = int.__float__(value)
        except OverflowError:
            raise ValueError(f"{name} must lie within the float range, got an int beyond it") from None
    if not math.isfinite(held):
        raise ValueError(f"{name} must be a finite number, got {_shown(value)}")
    return held


def _shown(value: float) -> str:
    """The held value's text in a refusal, as int's or float's own repr writes it."""
    return float.__repr__(value) if isinstance(value, float) else int.__repr__(value)


def _worst_share(level: float) -> float:
    """1 - level, the share of the worst results, for a level strictly between 0 and 1."""
    held = _real("level", level)
    if not 0 < held < 1:
        raise ValueError(f"level must lie strictly between 0 and 1, got {_shown(level)}")
    return 1 - held


def tail(changes: list[tuple[float, float]], level: float) -> tuple[float, float]:
    """(value at risk, expected shortfall) of a distribution of changes,
    (change, probability) pairs in ascending change order: losses positive.

    The value at risk is the loss v with P(change < -v) <= 1 - level <=
    P(change <= -v); the expected shortfall the mean loss over the worst
    1 - level of the mass, the atom at -v counted in part to make it up.
    """
    alpha = _worst_share(level)
    # The mass under the quantile, and its changes' sum. (Each addition of two
    # floats is correctly rounded, as math.fsum of the two would be.)
    below, weighted = 0.0, 0.0
    for change, p in changes:
        if below + p >= alpha - SLACK:
            # (What is left of 1 - level is taken from this atom; none of it when the slack took it.)
            weighted += max(alpha - below, 0.0) * change
            return -change, -weighted / alpha
        below += p
        weighted += p * change
    change = changes[-1][0]  # (only when the probabilities fall short of 1 by more than the slack)
    return -change, -weighted / alpha


class RunRisk:
    """Risk methods of an exact result (mixed into ExactOdds)."""

    __slots__ = ("_setting", "_risk", "_changes_of_runs")

    _setting: Setting | None
    _risk: _Risk | None
    _changes_of_runs: list[tuple[float, float]] | None
    initial_balance: float
    expected_spins: float

    @property
    def balance_distribution(self) -> list[tuple[float, float]]:
        raise NotImplementedError

    def _worked_out(self) -> _Risk:
        if self._risk is None:
            if self._setting is None:
                raise ValueError("this result holds no setting to work its risk out from")
            from array import array

            s = self._setting
            balances, probabilities, spins, left, _, goal = _engine.risk(
                s.base_unit, s.initial_balance, s.goal, s.max_loss, s.rules, s.max_street, *LIMITS, None)
            every = array("d", spins).tolist()
            self._risk = _Risk(list(zip(array("d", balances), array("d", probabilities))),
                               [(n, p) for n, p in enumerate(every) if p > 0], left, array("d", goal).tolist(), every)
        return self._risk

    @property
    def drawdown_curve(self) -> list[tuple[float, float]]:
        """(balance, probability) pairs, in ascending balance order: for every
        balance a run can hold after a spin below the start, and the start
        itself, the exact probability that the balance falls to it or below
        before the run ends (1 for the start). Worked out on first use:
        ChainTooLarge when that passes the engine's limits."""
        return self._worked_out().drawdown

    def p_drawdown(self, amount: float) -> float:
        """The probability that the balance falls at least `amount` below
        the start before the run ends (1 for an amount of 0 or less). The
        amount is rounded to cents first, as every balance is
        (round(amount, 2)): 0.1 + 0.2 asks for a fall of 0.3."""
        cents = round(_real("amount", amount), 2)
        fallen = 0.0
        for balance, p in self.drawdown_curve:  # (ascending: the last one that far down)
            if round(self.initial_balance - balance, 2) >= cents:
                fallen = p
            else:
                break
        return fallen

    @property
    def spins_distribution(self) -> list[tuple[int, float]]:
        """(spins, probability) pairs, in ascending order of spins: the
        exact probability that the run ends after that many spins. A run can
        last any number of spins in principle (a win landing on its mark
        restarts it at the same balance): the distribution is carried until
        less than 1e-15 of the mass goes on (spins_left), so it sums to 1
        within that."""
        return self._worked_out().spins

    def spins_by_outcome(self) -> list[tuple[int, float, float]]:
        """(spins, P(goal), P(not goal)) triples, in ascending order of
        spins: for every number of spins a run can end after, the exact
        probability that it ends after that many spins having reached the
        goal, and that it ends then without it (their sum is
        spins_distribution's probability). Carried as far as
        spins_distribution (spins_left goes on)."""
        r = self._worked_out()
        return [(n, min(goal, p), max(p - goal, 0.0)) for n, (goal, p) in enumerate(zip(r.spins_goal, r.spins_all))
                if p > 0]

    @property
    def spins_left(self) -> float:
        """The probability that a run lasts longer than spins_distribution goes (below 1e-15)."""
        return self._worked_out().spins_left

    def spins_quantile(self, q: float) -> int:
        """The least number of spins n with P(spins <= n) >= q, for q in [0,
        1] (0.5 the median); q within 1e-12 of 1 gives the last counted."""
        share = _real("q", q)
        if not 0 <= share <= 1:
            raise ValueError(f"q must lie within 0 and 1, got {_shown(q)}")
        spins = self.spins_distribution
        done = 0.0
        for n, p in spins:
            done += p
            if done >= share - SLACK:
                return n
        return spins[-1][0]

    def expected_time(self, seconds_per_spin: float) -> float:
        """The mean time at the table, in seconds, at this many seconds a spin."""
        seconds = _real("seconds_per_spin", seconds_per_spin)
        if not seconds >= 0:
            raise ValueError(f"seconds_per_spin must be 0 or more, got {_shown(seconds_per_spin)}")
        return self.expected_spins * seconds

    def _changes(self) -> list[tuple[float, float]]:
        if self._changes_of_runs is None:  # (kept: the value at risk and the expected shortfall both read it)
            self._changes_of_runs = [(round(balance - self.initial_balance, 2), p)
                                     for balance, p in self.balance_distribution]
        return self._changes_of_runs

    def value_at_risk(self, level: float = LEVEL) -> float:
        """The loss (final balance - initial balance, negated: positive for a
        loss) that the worst 1 - level of runs reach: the v with
        P(change < -v) <= 1 - level <= P(change <= -v)."""
        return tail(self._changes(), level)[0]

    def expected_shortfall(self, level: float = LEVEL) -> float:
        """The mean loss over the worst 1 - level of the runs (the final
        balances at the value at risk counted in part, so that exactly
        1 - level of the probability is averaged); positive for a loss."""
        return tail(self._changes(), level)[1]


# ---- For reports --------------------------------------------------------------------------

# The drawdowns a report shows, as shares of the loss limit; the quantiles of spins.
DRAWDOWN_SHARES = (0.25, 0.5, 1.0)
SPINS_QUANTILES = (0.5, 0.95)


def summary(odds: RunRisk, max_loss: float, level: float = LEVEL) -> dict[str, Any]:
    """The figures a report shows, as plain data (for JSON too)."""
    var, es = tail(odds._changes(), level)  # noqa: SLF001 - the same module's helper
    return {
        "drawdown": [{"share_of_loss_limit": share, "amount": round(share * max_loss, 2),
                      "probability": odds.p_drawdown(round(share * max_loss, 2))} for share in DRAWDOWN_SHARES],
        "spins": {"median": odds.spins_quantile(0.5), "p95": odds.spins_quantile(0.95),
                  "mean": odds.expected_spins, "left": odds.spins_left},
        "value_at_risk": {"level": level, "value_at_risk": var, "expected_shortfall": es},
    }
