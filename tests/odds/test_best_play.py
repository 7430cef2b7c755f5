"""ExactOdds.best_play: the best one-bet plan against the plain-Python
rendering (exact Fractions), bold play against red-and-black's closed form,
pooled plays of the plan found on a seeded wheel, the bound against the
strategy's own chance, and what more room or a smaller goal does."""
import math
import random
from fractions import Fraction

import pytest

import kestrel_odds
import plain_best_play
from kestrel_odds import _engine
from kestrel_odds.best_play import BEST_PLAY_LIMITS, BestPlay, rooms
from kestrel_odds.settings import Setting


def best_of(base_unit, balance, goal, max_loss, rules="simulator", max_street=None):
    return kestrel_odds.exact_odds(base_unit, balance, goal, max_loss, rules=rules, max_street=max_street).best_play()


# ---- The game's rooms --------------------------------------------------------------

@pytest.mark.parametrize("setting, expected", [
    ((0.1, 200, 20, 100, "simulator", None), (1000, 1200, 1200)),  # the main job's: 1 199 states
    ((0.1, 200, 20, 100, "live", 640), (1000, 1200, 640)),
    ((0.1, 200, 20, 100, "live", None), (1000, 1200, 1200)),  # no table limit
    ((0.05, 500, 100, 400, "simulator", None), (8000, 10000, 10000)),
    ((0.1, 10, 0.3, 0.3, "simulator", None), (3, 6, 6)),  # 0.3 / 0.1 is 2.9999999999999996 in floats
    ((0.25, 10, 1.1, 1.1, "simulator", None), (4, 9, 9)),  # a part of a unit: none of the room, all of the goal
    ((1, 100, 10.004, 9.996, "simulator", None), (10, 20, 20)),  # amounts rounded to cents first
    ((1, 100, 20, 50, "live", 2.5), (50, 70, 2)),
    ((1, 100, 20, 50, "live", 0.5), (50, 70, 0)),  # no stake allowed
    ((1, 100, 20, 50, "live", 1e300), (50, 70, 70)),  # a limit past every stake
    ((2, 100, 20, 1, "simulator", None), (0, 10, 10)),  # the loss limit holds no unit
])
def test_rooms_of_a_setting(setting, expected):
    assert rooms(Setting(*setting)) == expected


# ---- Against the plain-Python rendering -------------------------------------------

PLAIN_CASES = [
    # setting: (base unit, balance, goal, loss limit, rules, max_street); rooms (start, goal, most)
    (1, 100, 10, 10, "simulator", None),  # 10, 20, 20
    (0.5, 40, 17, 15, "simulator", None),  # 30, 64, 64
    (1, 100, 50, 50, "live", 7),  # 50, 100, 7
    (0.2, 50, 4, 4, "live", 3),  # 20, 40, 3
    (2, 30, 3, 5, "simulator", None),  # 2, 4, 4
    (1, 100, 1, 1, "simulator", None),  # 1, 2, 2: one state
    (1, 100, 90, 7, "live", 1),  # 7, 97, 1: unit stakes far from the goal
    (1, 100, 40, 60, "live", 0.5),  # no stake allowed
]


@pytest.mark.parametrize("setting", PLAIN_CASES)
def test_equals_the_plain_python_rendering(setting):
    odds = kestrel_odds.exact_odds(*setting[:4], rules=setting[4], max_street=setting[5])
    best = odds.best_play()
    start, goal, most = rooms(Setting(*setting))
    exact = plain_best_play.best_chances(goal, most)
    bold = plain_best_play.bold_even(goal, most)
    assert best.p_best == pytest.approx(float(exact[start]), abs=1e-12)
    assert best.p_bold_even == pytest.approx(float(bold[start]), abs=1e-12)
    assert best.bound == pytest.approx(1 - (1 - start / goal) ** (36 / 37), abs=1e-15)
    assert best.efficiency == (odds.p_goal / best.p_best if exact[start] else None)
    assert best.residual <= 1e-15 and best.solve_residual <= 1e-15
    base_unit, balance = setting[0], round(setting[1], 2)
    for k in range(goal + 1):
        at = balance + (k - start) * base_unit
        assert best.chance(at) == pytest.approx(float(exact[k]), abs=1e-12), k
        bet = best.plan(at)
        if k in (0, goal) or most == 0:
            assert bet is None, k
            continue
        # The plan's bet is worth the room's best chance, by the rendering's exact chances.
        assert 1 <= bet.units <= min(k, most)
        assert bet.stake == pytest.approx(bet.units * base_unit)
        pays = dict(plain_best_play.KINDS)[bet.pockets]
        worth = plain_best_play.chance_of(exact, k, goal, (bet.pockets, pays, bet.units))
        assert float(worth) == pytest.approx(float(exact[k]), abs=1e-12), (k, bet)


def test_a_balance_between_units_and_past_the_ends():
    best = best_of(1, 100, 20, 50)  # rooms 50 of 70
    assert best.plan(100.5) == best.plan(100) and best.chance(100.999) == best.chance(100)
    assert best.plan(99.5) == best.plan(99)  # half a unit below the start: one unit less of room
    assert best.plan(120) is None and best.chance(120) == 1.0 and best.chance(1e9) == 1.0
    assert best.plan(50.5) is None and best.chance(50.5) == 0.0  # less than a unit above the floor
    assert best.plan(51) is not None and best.chance(-1e9) == 0.0
    assert best.start_bet == best.plan(100)
    with pytest.raises(ValueError, match="balance must be a finite number"):
        best.plan(math.nan)
    with pytest.raises(TypeError, match="balance must be an int or a float"):
        best.chance("100")


# ---- Bold play on even chances, against red-and-black -----------------------------

@pytest.mark.parametrize("goal_room", [2, 16, 64, 1024])
def test_bold_play_meets_red_and_black_at_dyadic_fortunes(goal_room):
    p = Fraction(18, 37)
    for start in sorted({1, goal_room // 3, goal_room // 2, goal_room - 1, *range(1, goal_room, 37)}):
        best = best_of(1, 1000, goal_room - start, start)
        expected = plain_best_play.red_and_black(Fraction(start, goal_room), p)
        assert best.p_bold_even == pytest.approx(float(expected), abs=1e-12), start
        assert best.p_bold_even <= best.p_best + 1e-15


# ---- Pooled plays of the plan on a seeded wheel -------------------------------------

@pytest.mark.parametrize("setting, runs", [
    ((1, 100, 20, 50, "simulator", None), 20000),
    ((0.5, 60, 12, 20, "live", 4), 10000),  # the table limit: small stakes, longer runs
    ((0.1, 200, 20, 100, "simulator", None), 20000),  # the main job's setting
])
def test_pooled_plays_of_the_plan(setting, runs):
    best = best_of(*setting[:4], rules=setting[4], max_street=setting[5])
    wheel = random.Random(20260104)
    target = round(setting[1], 2) + round(setting[2], 2)
    reached = 0
    for _ in range(runs):
        balance = round(setting[1], 2)
        while (bet := best.plan(balance)) is not None:
            # A bet of m pockets wins on m of the 37, paying 36/m - 1 for each unit.
            if wheel.randrange(37) < bet.pockets:
                balance = round(balance + bet.stake * (36 // bet.pockets - 1), 10)
            else:
                balance = round(balance - bet.stake, 10)
        reached += balance >= target
    error = math.sqrt(best.p_best * (1 - best.p_best) / runs)
    assert abs(reached / runs - best.p_best) <= 4.5 * error


# ---- The bound, and what the plan gains with more room --------------------------------

BOUND_CASES = [
    # live settings: (base unit, balance, goal, loss limit, max_street)
    (0.1, 200, 20, 100, 640),
    (0.1, 200, 20, 100, None),
    (1, 100, 20, 50, None),
    (0.5, 40, 10, 30, 8),
    (2, 100, 30, 60, None),
    (0.2, 50, 25, 10, 4),
    (1, 100, 5, 90, None),
    (0.5, 20, 40, 19.5, 3),
]


@pytest.mark.parametrize("base_unit, balance, goal, max_loss, max_street", BOUND_CASES)
def test_no_chance_passes_the_bound(base_unit, balance, goal, max_loss, max_street):
    # Under the live rules the strategy pays for every bet it places: no plan of whole-unit bets passes the bound.
    best = best_of(base_unit, balance, goal, max_loss, "live", max_street)
    assert best.p_goal <= best.bound
    assert best.p_bold_even <= best.p_best + 1e-15 <= best.bound + 1e-15


def test_the_same_game_under_both_rule_sets():
    simulator = best_of(0.1, 200, 20, 100)
    live = best_of(0.1, 200, 20, 100, "live")
    assert (live.p_best, live.p_bold_even, live.bound) == (simulator.p_best, simulator.p_bold_even, simulator.bound)
    assert live.p_goal != simulator.p_goal and live.efficiency == live.p_goal / live.p_best


@pytest.mark.parametrize("settings", [
    [(1, 100, 20, loss) for loss in (5, 10, 19, 20, 21, 35, 50, 80)],  # more room
    [(1, 100, goal, 50) for goal in (60, 40, 33, 20, 11, 5, 1)],  # a smaller goal
    [(0.5, 100, 20, 30, "live", street) for street in (1, 2, 3, 5, 8, 40)],  # a higher table limit
])
def test_more_room_or_a_smaller_goal_never_lowers_the_best_chance(settings):
    chances = [best_of(*s[:4], *s[4:]).p_best for s in settings]
    assert all(b >= a for a, b in zip(chances, chances[1:])), chances


def test_where_no_plan_can_bet():
    no_stake = best_of(1, 100, 20, 50, "live", 0.5)
    assert (no_stake.p_best, no_stake.p_bold_even, no_stake.efficiency) == (0.0, 0.0, None)
    assert no_stake.start_bet is None and no_stake.bound > 0
    no_room = best_of(2, 100, 20, 1)  # less than a unit to lose
    assert (no_room.p_best, no_room.bound, no_room.start_bet) == (0.0, 0.0, None)
    bet = no_room.plan(102)  # a unit up, the plan bets it
    assert bet is not None and (bet.units, bet.stake) == (1, 2.0)


# ---- The work ------------------------------------------------------------------------

def test_worked_out_once_and_kept():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    assert odds.best_play() is odds.best_play()


def test_a_refusal_is_kept_too(monkeypatch):
    odds = kestrel_odds.exact_odds(0.01, 100, 10000, 10000)
    calls = []
    real = _engine.best_play
    monkeypatch.setattr(_engine, "best_play", lambda *args: (calls.append(args), real(*args))[1])
    for _ in range(2):
        with pytest.raises(kestrel_odds.ChainTooLarge, match=f"more than its limit of {BEST_PLAY_LIMITS[1]}$"):
            odds.best_play()
    assert len(calls) == 1  # refused again at once, not worked out a second time


def test_the_rules_are_taken_by_the_text_they_hold():
    class Lying(str):
        def __eq__(self, other):
            return False

        __hash__ = str.__hash__

    assert best_of(1, 100, 20, 50, Lying("live"), 2).most_units == best_of(1, 100, 20, 50, "live", 2).most_units == 2


def test_the_threads_change_nothing():
    setting = Setting(0.1, 200, 20, 100, "simulator", None)
    one, many = BestPlay(setting, 0.5, threads=1), BestPlay(setting, 0.5, threads=7)
    assert [one.chance(b / 10) for b in range(1000, 2200)] == [many.chance(b / 10) for b in range(1000, 2200)]
    assert [one.plan(b / 10) for b in range(1000, 2200)] == [many.plan(b / 10) for b in range(1000, 2200)]


def test_refused_past_its_limits_before_any_work():
    heard = []
    states = BEST_PLAY_LIMITS[0]
    with pytest.raises(kestrel_odds.ChainTooLarge, match=f"more than its limit of {states}$"):
        BestPlay(Setting(0.01, 100, states / 100, 1, "simulator", None), 0.5, progress=heard.append)
    # (1 999 999 states, within that limit, but work past its own)
    with pytest.raises(kestrel_odds.ChainTooLarge, match=f"more than its limit of {BEST_PLAY_LIMITS[1]}$"):
        BestPlay(Setting(0.01, 100, 10000, 10000, "simulator", None), 0.5, progress=heard.append)
    assert heard == []


def test_a_direct_call_past_what_the_engine_works_out_is_refused_at_once():
    # Whatever limit the caller gives, the rooms stay within what the solve indexes.
    with pytest.raises(kestrel_odds.ChainTooLarge, match="states, more than its limit of 67108864$"):
        _engine.best_play(1, 2**70, 2**70, 2**70, 2**70, 1, None)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="states, more than its limit of 67108864$"):
        _engine.best_play(1, 10**9, 10**9, 10**12, 6_000_000_000, 1, None)


def test_the_engine_stops_when_the_work_passes_its_limit():
    # Small stakes far from the goal take more evaluations than told up front.
    with pytest.raises(kestrel_odds.ChainTooLarge, match="took more than its limit of 6000000 units of work"):
        _engine.best_play(400, 1000, 3, 10**6, 6_000_000, 0, None)


def test_progress_and_an_exception_it_raises():
    heard = []
    best_of(0.05, 500, 100, 400)  # (warms the caches)
    odds = kestrel_odds.exact_odds(0.05, 500, 100, 400)
    odds.best_play(progress=heard.append)
    assert heard[-1] == 1.0 and heard == sorted(heard) and all(0 <= p <= 1 for p in heard)

    class Stop(Exception):
        pass

    def stop(done):
        raise Stop

    fresh = kestrel_odds.exact_odds(0.05, 500, 100, 400)
    with pytest.raises(Stop):
        fresh.best_play(progress=stop)
    assert fresh.best_play().p_best == odds.best_play().p_best  # nothing kept of the stopped work


@pytest.mark.parametrize("args, error, text", [
    ((5, 5, 5), ValueError, "start must lie below the goal"),
    ((-1, 5, 5), ValueError, "start must be at least 0"),
    ((1, 0, 5), ValueError, "goal must be at least 1"),
    ((1, 5, -1), ValueError, "most must be at least 0"),
    ((1.0, 5, 5), TypeError, "start must be an int, not float"),
    ((True, 5, 5), TypeError, "start must be an int, not bool"),
    ((1, 2**70, 5), kestrel_odds.ChainTooLarge, "states"),
])
def test_a_direct_call_checks_every_argument(args, error, text):
    with pytest.raises(error, match=text):
        _engine.best_play(*args, *BEST_PLAY_LIMITS, 0, None)


def test_a_result_without_a_setting_has_no_best_play():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    bare = kestrel_odds.ExactOdds("simulator", _engine.solve(1, 100, 20, 50, "simulator", None,
                                                             *_engine.default_limits(), None))
    assert odds.p_goal == bare.p_goal
    with pytest.raises(ValueError, match="no setting"):
        bare.best_play()
