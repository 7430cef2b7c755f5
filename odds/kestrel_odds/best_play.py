"""How good is the strategy? The best chance of the goal that any plan of one
standard bet a spin has with the same money, exactly (ExactOdds.best_play).

The game is the run's money in whole base units u: a loss limit L leaves
⌊L/u⌋ units above the floor F = balance - L at the start, the goal G needs
⌈G/u⌉ more, so the room k (whole units above the floor) runs from 0, where
no stake is left, to K = ⌊L/u⌋ + ⌈G/u⌉, the goal. (An amount within a
billionth of a unit of a whole number of units counts as that number: in
floats 0.3 / 0.1 is 2.9999999999999996.) A spin places one bet on a
single-zero wheel, of any kind (an even chance, a dozen or column, a six
line, a corner, a street, a split, a straight up: m pockets of 37, paying
36/m - 1 per unit) and any whole number of units, at most the room and, under
the live rules with a table limit, at most max_street units. The same game is
asked under both rule sets: the rules change only the strategy's own p_goal.

The engine (kestrel_odds._engine.best_play) finds the best plan by Howard's
policy iteration, every policy evaluated by an exact sparse solve; see
BestPlay for what the result holds and what it does not claim.
"""
import math
from collections.abc import Callable
from typing import Final, NamedTuple

from . import _engine
from .settings import Setting, balance, real, setting_cents

# The limits of the best one-bet plan (rooms, units of work): a game past one
# is refused with ChainTooLarge.
BEST_PLAY_LIMITS: Final = _engine.best_play_limits()
# A spin of any bet returns this share of its stake on average.
RETURN: Final = 36 / 37
# An amount this close to a whole number of units (relative) counts as that number.
_WHOLE: Final = 1e-9
# The engine's mark of a room where the plan places no bet.
_NO_BET: Final = 255


class Bet(NamedTuple):
    """A bet of a plan: its kind ("even chance", "dozen or column", "six
    line", "corner", "street", "split", "straight up"), the pockets it
    covers, and its stake in base units and in money."""

    kind: str
    pockets: int
    units: int
    stake: float


def whole_units(amount: float, base_unit: float, *, up: bool) -> int:
    """How many whole base units `amount` holds (up: how many it takes),
    an amount within a billionth of a unit of a whole number counting as it."""
    q = amount / base_unit
    n = round(q)
    if abs(q - n) <= _WHOLE * max(1.0, abs(q)):
        return int(n)
    return math.ceil(q) if up else math.floor(q)


def rooms(setting: Setting) -> tuple[int, int, int]:
    """(the start's room, the goal's room, the most units a bet may stake) of
    a setting, checked as exact_odds checks it."""
    _, goal_cents, loss_cents = setting_cents(setting)
    u = real("base_unit", setting.base_unit)
    start = whole_units(balance(loss_cents), u, up=False)
    goal = start + whole_units(balance(goal_cents), u, up=True)
    most = goal  # (no table limit: no stake past the goal's room is ever of use)
    limit = setting.max_street
    # (the rules by the text they hold, as the check took them, not by their own __eq__)
    if str.__eq__(setting.rules, "live") is True and limit is not None:  # (an int or a finite float: checked above)
        held = float.__float__(limit) if isinstance(limit, float) else int.__index__(limit)
        units = held if isinstance(held, int) else whole_units(held, 1, up=False)
        most = max(0, min(goal, units))
    return max(start, 0), max(goal, start + 1, 1), most


class BestPlay:
    """The best chance of the goal that any plan of one standard bet a spin
    has with the money of a setting, beside the strategy's own.

    - p_best: the best chance over every plan that places one bet a spin
      (any kind, any whole number of units within the room and the table
      limit), exactly: Howard's policy iteration over the room, each policy
      evaluated by a sparse direct solve and improved over every kind and
      stake until no change gains more than 1e-14. `residual` is the Bellman
      residual of the chances found over every kind and stake at every room
      (the most any one bet gains on them), the certificate: about 1e-16
      says no single change of plan improves them. `solve_residual` is the
      last solve's own; `evaluations`, `sweeps` and `work` what it took.
    - plan(balance): the bet the plan found places at that balance (None
      where none is placed: the goal reached, or less than a unit above the
      floor), and chance(balance) its chance of the goal from there. The
      best plan is not unique where chances tie (a tie is broken towards
      the kind with more pockets and the smaller stake): compare chances,
      never plans.
    - p_bold_even: the chance of bold play on even chances in whole units
      (at each spin the stake that reaches the goal on a win, or all that
      the room and the table limit allow).
    - bound: 1 - (1 - x)^(36/37), x = ⌊L/u⌋ / K, which no plan of
      whole-unit bets can beat, one bet a spin or several at once. Why:
      with the room r = k / K and z = 1 - r, U(r) = 1 - max(z, 0)^a, a =
      36/37, is a supermartingale under every plan. A spin staking S in all
      (as a share of K, any bets together) pays W_i ≥ 0 on pocket i, with
      sum W_i = 36 S over the 37 pockets; then 1 - U afterwards is
      (z + S - W_i)_+^a, which is at least c^(a-1) (c - W_i) for c = z + S
      (the chord of a concave power on [0, c], and 0 past it), so its mean
      is at least c^(a-1) (z + S / 37) ≥ z^a, as (1 + S/z)^(1/37) ≤ 1 +
      S/(37 z) (Bernoulli). So E U never rises: P(goal) ≤ E U(end) ≤
      U(start). Plans of several bets a spin can do a little better than
      p_best; none does better than bound.
    - p_goal: the strategy's chance under its setting's rules, and
      efficiency = p_goal / p_best (None when p_best is 0). Where the
      strategy's rules charge what its bets cost (the live rules), p_goal
      never passes bound.

    The chances are of the whole-unit game (see the module): money above a
    whole number of units, and the table's limits past one bet a spin,
    are not in it.

    >>> from kestrel_odds import exact_odds
    >>> best = exact_odds(1, 100, 20, 50).best_play()
    >>> round(best.p_best, 4), round(best.p_bold_even, 4), round(best.efficiency, 4)
    (0.7029, 0.6975, 0.6515)
    >>> best.plan(119), best.plan(120), round(best.chance(119), 4)
    (Bet(kind='even chance', pockets=18, units=1, stake=1.0), None, 0.9835)
    """

    __slots__ = ("p_best", "p_bold_even", "bound", "p_goal", "efficiency", "residual", "solve_residual",
                 "evaluations", "sweeps", "work", "start_room", "goal_room", "most_units", "base_unit",
                 "initial_balance", "_chance", "_kind", "_stake", "_kinds")

    def __init__(self, setting: Setting, p_goal: float, *, threads: int = 0,
                 progress: Callable[[float], object] | None = None) -> None:
        from array import array

        start, goal, most = rooms(setting)
        self.start_room: Final = start
        self.goal_room: Final = goal
        self.most_units: Final = most
        self.base_unit: Final = real("base_unit", setting.base_unit)
        self.initial_balance: Final = balance(setting_cents(setting)[0])
        chance, kind, stake, bold, residual, solve_residual, evaluations, sweeps, work, kinds = _engine.best_play(
            self.start_room, self.goal_room, self.most_units, *BEST_PLAY_LIMITS, threads, progress)
        self._chance: Final = array("d", chance)
        self._kind: Final = kind
        self._stake: Final = array("q", stake)
        self._kinds: Final = kinds
        self.p_best: Final = self._chance[self.start_room]
        self.p_bold_even: Final = bold
        self.bound: Final = 1 - (1 - self.start_room / self.goal_room) ** RETURN
        self.p_goal: Final = p_goal
        self.efficiency: Final = p_goal / self.p_best if self.p_best > 0 else None
        self.residual: Final = residual
        self.solve_residual: Final = solve_residual
        self.evaluations: Final = evaluations
        self.sweeps: Final = sweeps
        self.work: Final = work

    @property
    def states(self) -> int:
        """The rooms strictly between nothing left and the goal."""
        return self.goal_room - 1

    def room(self, balance: float) -> int:
        """The room of a balance: whole units above the floor, the start's
        room plus the whole units the balance lies above the start (below it:
        minus those it lies below, a part of a unit counting as a whole one)."""
        held = real("balance", balance)
        return self.start_room + whole_units(held - self.initial_balance, self.base_unit, up=False)

    def plan(self, balance: float) -> Bet | None:
        """The bet the plan places at `balance`, or None where it places
        none (the goal reached, or less than a unit above the floor)."""
        k = self.room(balance)
        if not 0 < k < self.goal_room or self._kind[k] == _NO_BET:
            return None
        name, pockets, _ = self._kinds[self._kind[k]]
        units = self._stake[k]
        return Bet(name, pockets, units, round(units * self.base_unit, 10))

    def chance(self, balance: float) -> float:
        """The plan's chance of the goal from `balance`: 1 at the goal or
        past it, 0 less than a unit above the floor."""
        k = self.room(balance)
        return 1.0 if k >= self.goal_room else 0.0 if k <= 0 else self._chance[k]

    @property
    def start_bet(self) -> Bet | None:
        """What the plan bets at the start balance."""
        return self.plan(self.initial_balance)

    def figures(self) -> dict[str, object]:
        """The figures a report shows (JSON's types): the chances, the
        efficiency, the residual, the game's size and the start's bet."""
        bet = self.start_bet
        return {"p_goal": self.p_goal, "p_best": self.p_best, "p_bold_even": self.p_bold_even, "bound": self.bound,
                "efficiency": self.efficiency, "residual": self.residual, "states": self.states,
                "table_limit_units": self.most_units if self.most_units < self.goal_room else None,
                "start_bet": None if bet is None else bet._asdict()}

    def __repr__(self) -> str:
        return (f"BestPlay(p_best={self.p_best!r}, p_bold_even={self.p_bold_even!r}, bound={self.bound!r}, "
                f"p_goal={self.p_goal!r}, efficiency={self.efficiency!r}, residual={self.residual!r})")
