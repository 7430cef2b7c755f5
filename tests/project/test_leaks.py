"""No leaks: every function of both modules, called thousands of times on
successful calls and on every error path (the binder's TypeErrors
included), leaves the interpreter's allocated blocks, the process's resident
memory and the reference counts of its argument objects where they were.

The sanitizer run bypasses the interpreter's own allocator, whose blocks are
what is counted here, so this file runs in the ordinary run only.
"""
import array
import contextlib
import gc
import pathlib
import itertools
import math
import os
import random
import sys
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import Kestrel
import Percentages
import Wheelhouse
import kestrel_odds
import kestrel_odds.band
import kestrel_odds.cli.risk_summary
import kestrel_odds.season
from conftest import SUMMARY_LINES
from fuzz_values import LyingFloat
from kestrel_odds import _engine
from host_trace import HostFailure
from live_support import virtual_host
from values import Boom

pytestmark = [
    pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="the interpreter's allocator is bypassed (sanitizer run)"),
    # Thousands of calls a case: a worker of their own, so the rest of the suite runs beside them.
    pytest.mark.xdist_group("leaks"),
]

CALLS = 5000         # per case; a leak of one block per call shows as 5000
COSTLY_CALLS = 200   # per case of the estimate and the search (10000 runs a call)
LIVE_CALLS = 500     # per case of a whole live run (its host doubles' own blocks come and go by dozens)
WARM_UP = 100


def boom(*args, **kwargs):
    raise Boom("host failed")


class FailingEq:
    """A list item whose comparison raises."""

    def __eq__(self, other):
        raise Boom("compared")

    __hash__ = object.__hash__


# Argument objects whose reference counts are followed: none of them immortal.
BASE_UNIT = 0.1 + 0.4          # a fresh float
AMOUNT = Decimal("100.5")
FRACTION = Fraction(1, 2)
STREETS = [5, 6, 7]
BAD_LIST = [5, FailingEq()]
TEXT = "".join(["Cas", "ino"])
BIG = 2**80 + 1
LYING = LyingFloat(100.0)   # a float whose own methods lie
TRACKED = [BASE_UNIT, AMOUNT, FRACTION, STREETS, BAD_LIST, TEXT, BIG, LYING]

K = Kestrel
# (label, call, expected exception type or None); each call builds the
# lists it lets the function append to, so that every call does the same work.
BUILDING_BLOCKS = [
    ("find_street", lambda: K.find_street(17), None),
    ("find_street of a float", lambda: K.find_street(BASE_UNIT * 33), None),
    ("find_street of a huge int", lambda: K.find_street(BIG), None),
    ("find_street of a text", lambda: K.find_street(TEXT), TypeError),
    ("find_street by keyword", lambda: K.find_street(result=17), TypeError),
    ("find_street with two", lambda: K.find_street(17, 18), TypeError),
    ("get_street_numbers", lambda: K.get_street_numbers(5), None),
    ("get_street_numbers of a Decimal", lambda: K.get_street_numbers(AMOUNT), None),
    ("get_street_numbers of a list", lambda: K.get_street_numbers(STREETS), TypeError),
    ("bet_on_streets, step 1", lambda: K.bet_on_streets(17, 1, []), None),
    ("bet_on_streets, step 1 at the edge", lambda: K.bet_on_streets(1, 1, []), None),
    ("bet_on_streets, step 3", lambda: K.bet_on_streets(FRACTION, 3, [5, 6, 7]), None),
    ("bet_on_streets on None", lambda: K.bet_on_streets(17, 2, None), AttributeError),
    ("bet_on_streets on a text", lambda: K.bet_on_streets(TEXT, 1, []), TypeError),
    ("bet_on_splits, step 1", lambda: K.bet_on_splits(1, [], STREETS, -1), None),
    ("bet_on_splits, step 2", lambda: K.bet_on_splits(2, [], STREETS, 6), None),
    ("bet_on_splits, step 2 without the street", lambda: K.bet_on_splits(2, [], STREETS, 9), ValueError),
    ("bet_on_splits, step 5", lambda: K.bet_on_splits(5, [], STREETS, 6), None),
    ("bet_on_splits on odd items", lambda: K.bet_on_splits(1, [], BAD_LIST, -1), TypeError),
    ("bet_on_straight_up_numbers, step 1", lambda: K.bet_on_straight_up_numbers(1, [], STREETS, 6), None),
    *[(f"bet_on_straight_up_numbers, step {s}", lambda s=s: K.bet_on_straight_up_numbers(s, [], STREETS, 6), None)
      for s in (3, 4, 5, 9)],
    ("bet_on_straight_up_numbers on odd items",
     lambda: K.bet_on_straight_up_numbers(3, [], BAD_LIST, 6), TypeError),
    *[(f"{name}({step!r})", lambda f=getattr(K, name), s=step: f(s), None)
      for name in ("amount_per_street", "amount_per_split", "amount_per_straight_up_number", "bet_amount_per_step")
      for step in (1, 4, 8, 12, 2.5, AMOUNT, BIG % 100)],
    *[(f"{name} of a text", lambda f=getattr(K, name): f(TEXT), TypeError)
      for name in ("amount_per_street", "amount_per_split", "amount_per_straight_up_number", "bet_amount_per_step")],
    ("profit_on_step, a win", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS, 1), None),
    ("profit_on_step, step 12", lambda: K.profit_on_step(BASE_UNIT, 16, STREETS, 12), None),
    ("profit_on_step, Decimal", lambda: K.profit_on_step(AMOUNT, 18, STREETS, 4), None),
    ("profit_on_step, a loss", lambda: K.profit_on_step(BASE_UNIT, 30, STREETS, 1), None),
    ("profit_on_step on odd items", lambda: K.profit_on_step(BASE_UNIT, 17, BAD_LIST, 1), Boom),
    ("profit_on_step on a text", lambda: K.profit_on_step(TEXT, 17, STREETS, 1), TypeError),
    # The binder's four errors, and keywords that bind.
    ("keywords", lambda: K.profit_on_step(step=1, streets=STREETS, result=17, base_unit=BASE_UNIT), None),
    ("too few", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS), TypeError),
    ("too many", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS, 1, 5), TypeError),
    ("missing keyword", lambda: K.profit_on_step(BASE_UNIT, 17, streets=STREETS), TypeError),
    ("unexpected keyword", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS, 1, extra=TEXT), TypeError),
    ("multiple values", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS, 1, step=1), TypeError),
    ("keyword not a text", lambda: K.profit_on_step(BASE_UNIT, 17, STREETS, **{7: 1}), TypeError),
    ("click_on_number", lambda: on_quiet_screen(K.click_on_number, "Stake_com", "Immersive Roulette", 17), None),
    ("click_on_number, la partage", lambda: on_quiet_screen(K.click_on_number, "Shuffle", TABLE, 0), None),
    ("click_on_number, a float", lambda: on_quiet_screen(K.click_on_number, "Coral", "Roulette", BASE_UNIT), None),
    ("click_on_number, unknown table", lambda: on_quiet_screen(K.click_on_number, TEXT, TEXT, 17), None),
    ("click_on_number, odd screen",
     lambda: on_quiet_screen(K.click_on_number, "Stake_com", "Roulette", 17, size=(1920,)), ValueError),
    ("click_on_number, a text", lambda: on_quiet_screen(K.click_on_number, "Stake_com", "Roulette", TEXT), TypeError),
    ("click_on_number, click fails",
     lambda: on_quiet_screen(K.click_on_number, "Stake_com", "Roulette", 17, click=boom), Boom),
    ("click_on_number too many", lambda: K.click_on_number(TEXT, TEXT, 17, 18), TypeError),
]

ENTRY_POINTS = [
    ("Kestrel_Simulator", lambda: K.Kestrel_Simulator(1, 100, 20, 200), None),
    ("Kestrel_Simulator, Decimal", lambda: K.Kestrel_Simulator(Decimal(1), AMOUNT, 20, 200), None),
    ("Kestrel_Simulator, huge ints", lambda: K.Kestrel_Simulator(2**50, BIG, 2**55, 2**60), None),
    ("Kestrel_Simulator refused", lambda: K.Kestrel_Simulator(0, 100, 20, 200), ValueError),
    ("Kestrel_Simulator, mixed types", lambda: K.Kestrel_Simulator(FRACTION, AMOUNT, 20.5, 200), TypeError),
    ("Kestrel_Simulator, spin fails", lambda: failing_spins(K.Kestrel_Simulator, 1, 100, 20, 200), Boom),
    ("Kestrel_Simulator, odd results", lambda: odd_spins(K.Kestrel_Simulator, 1, 100, 20, 200), None),
    ("Kestrel_Simulator too few", lambda: K.Kestrel_Simulator(1, 100, 20), TypeError),
]
LIVE_SETTINGS = dict(currency="EUR", base_unit=0.1, initial_balance=200, goal=2, max_loss=100, number=7,
                     to_addr="player@example.org", version="v3", liveStats=True)

LIVE_RUNS = [
    ("Kestrel_Strategy", lambda: live_run(), None),
    ("Kestrel_Strategy, host fails", lambda: live_run(fail="Wheelhouse.click_at"), HostFailure),
    ("Kestrel_Strategy, odd settings", lambda: live_run(goal=TEXT), TypeError),
    ("Kestrel_Strategy by keyword, unexpected", lambda: live_run(extra=1), TypeError),
]
COSTLY = [
    ("Kestrel_Percentage", lambda: K.Kestrel_Percentage(1, 100, 1, 6), None),
    ("Kestrel_Percentage, no spins", lambda: K.Kestrel_Percentage(BASE_UNIT, 100, 0, 50), None),
    ("Kestrel_Percentage refused", lambda: K.Kestrel_Percentage(-1, 100, 1, 6), ValueError),
    ("Kestrel_Optimal_Base_Unit", lambda: K.Kestrel_Optimal_Base_Unit(TEXT, TEXT, TEXT, 100, 1, 6), None),
    ("Kestrel_Optimal_Base_Unit, none eligible",
     lambda: K.Kestrel_Optimal_Base_Unit(TEXT, TEXT, TEXT, 100, 0.01, 6), None),
    ("Kestrel_Optimal_Base_Unit, host fails",
     lambda: failing_base_units(K.Kestrel_Optimal_Base_Unit, TEXT, TEXT, TEXT, 100, 1, 6), Boom),
    ("Kestrel_Optimal_Base_Unit, empty list",
     lambda: no_base_units(K.Kestrel_Optimal_Base_Unit, TEXT, TEXT, TEXT, 100, 1, 6), ValueError),
]

CHAIN_LIMITS = _engine.default_limits()
SEASON_RUN = (array.array("d", [90.0, 110.0]).tobytes(), array.array("d", [0.5, 0.5]).tobytes())
SEASON_LIMITS = (*kestrel_odds.season.SEASON_LIMITS, kestrel_odds.season.DIRECT)
# A run of one to three spins (a goal after two or three), and a quarter of
# its mass past them.
GOAL_COUNT_RUN = (array.array("d", [0, 0, 0.25, 0.125]).tobytes(), array.array("d", [0, 0.25, 0, 0.125]).tobytes())
REPLAYED = bytes(random.Random(1).randint(0, 36) for _ in range(300))
RECORD_FILE = pathlib.Path(__file__).parent.parent / "fixtures" / "replay" / "record.txt"
RECORD_TABLE = pathlib.Path(__file__).parent.parent / "fixtures" / "replay" / "table_log.csv"
ODDS = [
    ("exact_odds", lambda: kestrel_odds.exact_odds(BASE_UNIT, 100, 10, 50), None),
    ("exact_odds, live with a table limit", lambda: kestrel_odds.exact_odds(1, 100, 6, 22, rules="live", max_street=1),
     None),
    ("exact_odds, a lying float", lambda: kestrel_odds.exact_odds(1, LYING, 10, 50), None),
    ("exact_odds, progress refuses a float", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, progress=len), TypeError),
    ("exact_odds, progress", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, progress=lambda done: None), None),
    ("exact_odds, progress fails", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, progress=boom), Boom),
    ("exact_odds, a huge int", lambda: kestrel_odds.exact_odds(1, BIG**20, 10, 50), ValueError),
    ("exact_odds, a Decimal", lambda: kestrel_odds.exact_odds(AMOUNT, 100, 10, 50), TypeError),
    ("exact_odds, NaN", lambda: kestrel_odds.exact_odds(1, math.nan, 10, 50), ValueError),
    ("exact_odds, rules", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, rules=TEXT), ValueError),
    ("exact_odds, too large", lambda: kestrel_odds.exact_odds(0.01, 100, 1e6, 100), kestrel_odds.ChainTooLarge),
    ("exact_odds, unsolvable", lambda: kestrel_odds.exact_odds(2e-6, 100, 10, 50), ValueError),
    ("solve by keyword", lambda: _engine.solve(progress=None, finals=BIG, states=BIG, tiers=10**6, tier_states=BIG,
                                               max_street=None, rules="simulator", max_loss=50, goal=10,
                                               initial_balance=100, base_unit=BASE_UNIT), None),
    ("solve, a limit passed", lambda: _engine.solve(0.05, 500, 100, 400, "simulator", None, 10, 10**6, 10**6, 10**6, None),
     kestrel_odds.ChainTooLarge),
    ("solve, a bad limit", lambda: _engine.solve(1, 100, 10, 50, "live", 5, FRACTION, 100, 100, 100, None), TypeError),
    ("solve too few", lambda: _engine.solve(1, 100, 10, 50), TypeError),
    ("check_setting", lambda: _engine.check_setting(BASE_UNIT, 100, 10, 50, "live", 5), None),
    ("check_setting by keyword", lambda: _engine.check_setting(max_street=None, rules="simulator", max_loss=LYING,
                                                               goal=10, initial_balance=100, base_unit=1), None),
    ("check_setting, NaN", lambda: _engine.check_setting(1, math.nan, 10, 50, "simulator", None), ValueError),
    ("check_setting, a Decimal", lambda: _engine.check_setting(AMOUNT, 100, 10, 50, "simulator", None), TypeError),
    ("check_setting, rules", lambda: _engine.check_setting(1, 100, 10, 50, TEXT, None), ValueError),
    ("estimate", lambda: _engine.estimate(4321, 10000), None),
    ("estimate, many runs", lambda: _engine.estimate(BIG**3, BIG**4), None),
    ("estimate, more successes than runs", lambda: _engine.estimate(3, 2), ValueError),
    ("estimate, not an int", lambda: _engine.estimate(1, FRACTION), TypeError),
    ("risk", lambda: _engine.risk(BASE_UNIT, 100, 10, 50, "simulator", None, *CHAIN_LIMITS, None), None),
    ("risk, live with a table limit", lambda: _engine.risk(1, 100, 6, 22, "live", 1, *CHAIN_LIMITS, None), None),
    ("risk, progress fails", lambda: _engine.risk(1, 100, 10, 50, "simulator", None, *CHAIN_LIMITS, boom), Boom),
    ("risk, a limit passed", lambda: _engine.risk(0.05, 500, 100, 400, "simulator", None, 40, *CHAIN_LIMITS[1:], None),
     kestrel_odds.ChainTooLarge),
    ("risk, NaN", lambda: _engine.risk(1, math.nan, 10, 50, "live", None, *CHAIN_LIMITS, None), ValueError),
    ("risk on the result", lambda: kestrel_odds.cli.risk_summary.summary(kestrel_odds.exact_odds(1, 100, 10, 50), 50), None),
    ("season", lambda: _engine.season(*SEASON_RUN, 100, 5, *SEASON_LIMITS, None), None),
    ("season, a limit passed", lambda: _engine.season(*SEASON_RUN, 100, 5, 3, *SEASON_LIMITS[1:], None),
     kestrel_odds.ChainTooLarge),
    ("season, its stopping chain past its limit", lambda: _engine.season(*SEASON_RUN, 100, 2000, SEASON_LIMITS[0],
                                                                        2_000_000, 0, None), None),
    ("season through the transform", lambda: _engine.season(*SEASON_RUN, 100, 40, *SEASON_LIMITS[:2], 0, None), None),
    ("season, not ascending", lambda: _engine.season(SEASON_RUN[0][::-1], SEASON_RUN[1], 100, 5, *SEASON_LIMITS, None),
     ValueError),
    ("season, not bytes", lambda: _engine.season([1.0], SEASON_RUN[1], 100, 5, *SEASON_LIMITS, None), TypeError),
    ("season on the result", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, rules="live").season(4).bankroll_for(),
     None),
    ("season, progress", lambda: _engine.season(*SEASON_RUN, 100, 5, *SEASON_LIMITS, lambda done: None), None),
    ("season, progress fails", lambda: _engine.season(*SEASON_RUN, 100, 5, *SEASON_LIMITS, boom), Boom),
    ("season, progress not callable", lambda: _engine.season(*SEASON_RUN, 100, 5, *SEASON_LIMITS, TEXT), TypeError),
    ("expected change", lambda: _engine.expected_change(*SEASON_RUN, 100), None),
    ("expected change, not ascending", lambda: _engine.expected_change(SEASON_RUN[0][::-1], SEASON_RUN[1], 100),
     ValueError),
    ("season and goal count limits", lambda: (_engine.season_limits(), _engine.goal_count_limits()), None),
    ("real and cents", lambda: (_engine.real("x", LYING), _engine.cents("x", 12.345)), None),
    ("cents, refused", lambda: _engine.cents("x", math.nan), ValueError),
    ("real, a name not a str", lambda: _engine.real(b"x", 1.0), TypeError),
    ("tail", lambda: _engine.tail(*SEASON_RUN, 100, 0.05, 1e-12), None),
    ("tail, not ascending", lambda: _engine.tail(SEASON_RUN[0][::-1], SEASON_RUN[1], 100, 0.05, 1e-12), ValueError),
    ("tail, a share past 1", lambda: _engine.tail(*SEASON_RUN, 100, 1.5, 1e-12), ValueError),
    ("tail, not bytes", lambda: _engine.tail([1.0], SEASON_RUN[1], 100, 0.05, 1e-12), TypeError),
    ("tail on the result", lambda: kestrel_odds.exact_odds(1, 100, 10, 50).expected_shortfall(0.9), None),
    ("a season's tail", lambda: _engine.grid_tail(-500, 20, SEASON_RUN[1], 0.05, 1e-12), None),
    ("a season's tail past 64 bits", lambda: _engine.grid_tail(2**62, 2**62, SEASON_RUN[1], 0.05, 1e-12), ValueError),
    ("a season's tail of nothing", lambda: _engine.grid_tail(0, 1, b"", 0.05, 1e-12), ValueError),
    ("goal_count", lambda: _engine.goal_count(*GOAL_COUNT_RUN, 0.25, 40, 10**9, None), None),
    ("goal_count, a limit passed", lambda: _engine.goal_count(*GOAL_COUNT_RUN, 0.25, 10**6, 10, None),
     kestrel_odds.ChainTooLarge),
    ("goal_count, not a whole", lambda: _engine.goal_count(*GOAL_COUNT_RUN, 0.5, 40, 10**9, None), ValueError),
    ("goal_count, not bytes", lambda: _engine.goal_count([0.0], GOAL_COUNT_RUN[1], 0.25, 40, 10**9, None), TypeError),
    ("goal_count, progress fails", lambda: _engine.goal_count(*GOAL_COUNT_RUN, 0.25, 40, 10**9, boom), Boom),
    ("goal_count on a replay", lambda: kestrel_odds.replay(bytes(range(37)) * 3, 1, 100, 10, 50).goal_test, None),
    ("percentage_band", lambda: kestrel_odds.band.percentage_band(0.4, 10000, 0.95), None),
    ("percentage_band, a tie", lambda: kestrel_odds.band.percentage_band(0.5, 2, 0.5), None),
    ("percentage_band, many runs", lambda: kestrel_odds.band.percentage_band(0.4, BIG, 0.95), None),
    ("percentage_band, NaN", lambda: kestrel_odds.band.percentage_band(math.nan), ValueError),
    ("best_base_unit", lambda: kestrel_odds.best_base_unit([1, 2, 200], 100, 10, 50), None),
    # The best one-bet plan.
    ("best_play", lambda: kestrel_odds.exact_odds(1, 100, 10, 50, rules="live", max_street=3).best_play(), None),
    ("best_play engine", lambda: _engine.best_play(30, 60, 60, 10**6, 10**9, 2, None), None),
    ("best_play engine, progress", lambda: _engine.best_play(30, 60, 60, 10**6, 10**9, 1, lambda done: None), None),
    ("best_play engine, progress fails", lambda: _engine.best_play(300, 600, 600, 10**6, 10**9, 3, boom), Boom),
    ("best_play engine, progress not callable", lambda: _engine.best_play(3, 6, 6, 10, 10**9, 0, TEXT), TypeError),
    ("best_play engine, a limit passed", lambda: _engine.best_play(30, 60, 60, 10, 10**9, 0, None),
     kestrel_odds.ChainTooLarge),
    ("best_play engine, not an int", lambda: _engine.best_play(FRACTION, 60, 60, 10, 10**9, 0, None), TypeError),
    ("best_play engine, start past the goal", lambda: _engine.best_play(BIG, 60, 60, 10, 10**9, 0, None), ValueError),
    ("best_play limits", lambda: _engine.best_play_limits(), None),
    # Replays of a record.
    ("replay engine", lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "simulator", None, None, 1_000_000, None), None),
    ("replay engine, balances by bucket",
     lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "simulator", None, None, 7, None), None),
    ("replay engine, memory of wide items",
     lambda: _engine.replay(memoryview(array.array("i", [1])), 1, 100, 10, 50, "simulator", None, None, 0, None), TypeError),
    ("replay engine, live", lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "live", 5000, random.choice, 0, None),
     None),
    ("replay engine, choice fails", lambda: _engine.replay(bytes([0, 0]), 1, 100, 10, 50, "live", None, boom, 0, None),
     Boom),
    ("replay engine, choice answers nonsense",
     lambda: _engine.replay(bytes([0, 0]), 1, 100, 10, 50, "live", None, repr, 0, None), ValueError),
    ("replay engine, a result out of range",
     lambda: _engine.replay(bytes([1, 99]), 1, 100, 10, 50, "simulator", None, None, 0, None), ValueError),
    ("replay engine, not bytes", lambda: _engine.replay([1, 2], 1, 100, 10, 50, "simulator", None, None, 0, None),
     TypeError),
    ("replay engine, no first spin",
     lambda: _engine.replay(REPLAYED, 1, 100, 0, 50, "simulator", None, None, 0, None), ValueError),
    ("replay engine, progress",
     lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "live", None, random.choice, 0, lambda done: None), None),
    ("replay engine, progress fails",
     lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "simulator", None, None, 0, boom), Boom),
    ("replay engine, progress not callable",
     lambda: _engine.replay(REPLAYED, 1, 100, 10, 50, "simulator", None, None, 0, TEXT), TypeError),
    ("replay", lambda: kestrel_odds.replay(list(REPLAYED[:50]), 1, 100, 10, 50, rules="live", seed=1), None),
    ("replay's runs", lambda: list(kestrel_odds.replay(REPLAYED, 1, 100, 10, 50).runs[::3]), None),
    # Reading a record.
    ("read_results", lambda: kestrel_odds.read_results(RECORD_FILE), None),
    ("read_results, a column", lambda: kestrel_odds.read_results(RECORD_TABLE, "result"), None),
    ("read_results, no such column", lambda: kestrel_odds.read_results(RECORD_TABLE, "spins"),
     kestrel_odds.RecordError),
    ("read_results, a bad line", lambda: kestrel_odds.read_results(RECORD_TABLE), kestrel_odds.RecordError),
    ("read_record, no file", lambda: _engine.read_record(-1, None, 1, None), ValueError),
    ("read_record, not a file", lambda: _engine.read_record(999_999, b"result", 1, None), None),
    ("read_results, progress", lambda: kestrel_odds.read_results(RECORD_FILE, progress=lambda done: None), None),
    ("read_results, progress fails", lambda: kestrel_odds.read_results(RECORD_FILE, progress=boom), Boom),
    ("read_record, progress not callable", lambda: _engine.read_record(999_999, None, 1, TEXT), TypeError),
]


TABLE = "Roulette La Partage"


class QuietScreen:
    """Screen and click doubles that keep nothing (a trace would grow)."""

    def __init__(self, size, click):
        self.size = lambda: size
        self.click_at = click
        self.mouse_controller = types.SimpleNamespace(position=(0, 0))
        self.la_partage_tables = [TABLE]


def on_quiet_screen(function, *args, size=(1920, 1080), click=lambda x, y: None):
    quiet = QuietScreen(size, click)
    with swapped(Kestrel, "pyautogui", quiet), swapped(Kestrel, "Wheelhouse", quiet):
        return function(*args)


def live_run(fail=None, **settings):
    """One short live run on a fresh virtual host (freed after the call)."""
    host = virtual_host("B", seed=1)
    if fail is not None:
        host.trace.fail(fail, call=3)
    with host.installed_in(Kestrel):
        return Kestrel.Kestrel_Strategy(casino=host.wheelhouse.casino, table=host.wheelhouse.table,
                                        **dict(LIVE_SETTINGS, **settings))


def failing_spins(function, *args):
    with swapped(Percentages, "spin_wheel", boom):
        return function(*args)


ODD_RESULTS = itertools.cycle([16.5, AMOUNT, FRACTION, 17, 0, BIG])


def odd_spins(function, *args):
    with swapped(Percentages, "spin_wheel", ODD_RESULTS.__next__):
        return function(*args)


def failing_base_units(function, *args):
    with swapped(Wheelhouse, "get_base_units", boom):
        return function(*args)


def no_base_units(function, *args):
    with swapped(Wheelhouse, "get_base_units", lambda *a: []):
        return function(*args)


@contextlib.contextmanager
def swapped(owner, name, value):
    saved = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, saved)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def outcome(thunk):
    try:
        thunk()
    except Exception as error:  # noqa: BLE001 - the error path is what is measured
        return type(error)
    return None


def growth(label, thunk, expected, calls):
    """Blocks gained over a round of `calls` calls, after a warm-up. A leak
    gains at least one block a call in every round; a cache that some
    lookup fills over a few hundred calls settles, so up to three rounds
    are made and the smallest gain counts."""
    assert outcome(thunk) is expected, label
    for _ in range(min(WARM_UP, calls)):
        outcome(thunk)
    gains = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            outcome(thunk)
        gc.collect()
        gains.append(sys.getallocatedblocks() - before)
        if gains[-1] <= calls // 10:
            break
    return min(gains), len(gains) * calls


@pytest.fixture
def quiet_host():
    """A cheap, allocation-free spin source (every number in turn), the
    host's base units 1 and 2, and console lines to the null device."""
    with open(os.devnull, "w") as null, swapped(sys, "stdout", null), \
            swapped(Percentages, "spin_wheel", itertools.cycle(range(37)).__next__), \
            swapped(Wheelhouse, "get_base_units", lambda *a: [1, 2]):
        yield


def installer_cases(installer, tmp):
    page = tmp / "page.html"
    # An empty block after the anchor's next lines leaves the page as it was,
    # so every call reads and writes the same text.
    page.write_text("a\nANCHOR\nb\nc\nd\n")
    path, missing = str(page), str(tmp / "missing.html")
    i = installer
    return [
        ("add_code_after_two_lines", lambda: i.add_code_after_two_lines(path, "", "ANCHOR"), None),
        ("add_code_after_three_lines", lambda: i.add_code_after_three_lines(path, "", "ANCHOR"), None),
        ("add_code_after_line, not found", lambda: i.add_code_after_line(path, "X", "nowhere"), None),
        ("add_code_after_line, missing file", lambda: i.add_code_after_line(missing, "X", "ANCHOR"), None),
        ("add_code_after_line, path None", lambda: i.add_code_after_line(None, "X", "ANCHOR"), None),
        ("add_code_after_line, anchor not text", lambda: i.add_code_after_line(path, "X", BIG), None),
        ("add_code_after_line, keywords",
         lambda: i.add_code_after_line(target_line="nowhere", code_to_add=TEXT, file_path=path), None),
        ("add_code_after_line, too few", lambda: i.add_code_after_line(path, "X"), TypeError),
        ("add_code_after_line, unexpected keyword",
         lambda: i.add_code_after_line(path, "X", "A", where=TEXT), TypeError),
    ]


def test_no_function_leaks_on_any_path(quiet_host, installer, tmp_path):
    cases = ([(c, CALLS) for c in BUILDING_BLOCKS + ENTRY_POINTS + installer_cases(installer, tmp_path)]
             + [(c, COSTLY_CALLS) for c in COSTLY + ODDS] + [(c, LIVE_CALLS) for c in LIVE_RUNS])
    counts = [sys.getrefcount(o) for o in TRACKED]
    leaking = {}
    total = 0
    # Case by case: a leak of anything per call gains at least `calls` blocks,
    # ten times the gain allowed.
    for (label, thunk, expected), calls in cases:
        gained, made = growth(label, thunk, expected, calls)
        total += made + min(WARM_UP, calls) + 1
        if gained > calls // 10:
            leaking[label] = gained
    assert leaking == {}
    # Then every case again, with the caches of all of them filled: the
    # interpreter's blocks and the process's memory as a whole stay put.
    gc.collect()
    blocks_before, rss_before = sys.getallocatedblocks(), rss_bytes()
    for (label, thunk, expected), calls in cases:
        for _ in range(calls // 5):
            outcome(thunk)
        total += calls // 5
    gc.collect()
    blocks_after, rss_after = sys.getallocatedblocks(), rss_bytes()
    SUMMARY_LINES.append(
        f"leak check: {total} calls in {len(cases)} cases; over the last {sum(c // 5 for _, c in cases)}: "
        f"allocated blocks {blocks_before} -> {blocks_after}, "
        f"resident memory {rss_before / 2**20:.1f} -> {rss_after / 2**20:.1f} MiB")
    assert [sys.getrefcount(o) for o in TRACKED] == counts
    assert blocks_after - blocks_before < CALLS // 10
    assert rss_after - rss_before < 2**20
