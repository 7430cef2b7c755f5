"""kestrel_odds.sweep: every combination of settings, in order, each row what
exact_odds answers for its setting (and the plain-Python recursion on small
ones), refusals as exact_odds refuses, the rows handed over a few at a time,
and an early end (an error, leaving the loop, Ctrl+C) that stops the workers."""
import gc
import importlib
import itertools
import math
import os
import sys
import threading
import time

import pytest

import kestrel_odds
import plain_odds
from conftest import BUILD_DIR
from kestrel_odds import _engine

sweep_module = importlib.import_module("kestrel_odds.sweeps")
goal_odds = sweep_module._goal_odds  # the answers of one job: a chain, and the goals it answers
pool_module = importlib.import_module("kestrel_odds.pool")

FIELDS = ("base_unit", "goal", "max_loss", "max_street", "p_goal", "outcomes", "expected_balance",
          "expected_change", "expected_spins", "ineligible", "p_best", "efficiency", "expected_staked", "house_take",
          "table_gap", "beyond_table", "not_worked_out")
NUMBERS = ("p_goal", "outcomes", "expected_balance", "expected_change", "expected_spins", "expected_staked",
           "house_take", "table_gap", "beyond_table")

# Small grids with ineligible cells (a base unit above a goal or a loss limit),
# under both rule sets, the live one with and without a table limit.
GRIDS = [
    (30, {"base_units": [0.5, 1, 2, 7], "goals": [5, 10], "max_losses": [6, 25]}),
    (20, {"base_units": (0.25, 3), "goals": 4, "max_losses": [2.5, 15], "rules": "live", "max_street": [None, 4, 50]}),
    (100, {"base_units": [1, 0.1], "goals": [10, 0.05], "max_losses": 50, "rules": "live"}),
]


def sweep_threads():
    return [t for t in threading.enumerate() if t.name.startswith("kestrel-sweep")]


def settings_of(grid):
    keys = ("base_units", "goals", "max_losses", "max_street")
    axes = [grid.get(key) for key in keys]
    return list(itertools.product(*(a if isinstance(a, (list, tuple)) else [a] for a in axes)))


def within(a, b, relative=1e-15):
    """Whether a is b within `relative` of b (0 within nothing but 0)."""
    return abs(a - b) <= relative * abs(b)


def assert_row_is_exact_odds(row, odds):
    """A row read off a larger goal's chain, beside exact_odds of its own
    setting: within 1e-15 of each figure."""
    assert list(row.outcomes) == list(odds.outcomes), row
    for name, p in odds.outcomes.items():
        assert within(row.outcomes[name], p), (name, row, odds)
    assert row.p_goal == row.outcomes[odds.goal_outcome]
    assert within(row.expected_balance, odds.expected_balance), (row, odds)
    assert within(row.expected_spins, odds.expected_spins), (row, odds)
    # The change, a mean of changes of both signs, within 1e-15 of the mean
    # of their sizes (a change of ulps in one end's probability moves it by
    # that much, whichever chain worked the end out); the gap within that
    # of its terms.
    spread = math.fsum(abs(b - odds.initial_balance) * p for b, p in odds.balance_distribution)
    assert abs(row.expected_change - odds.expected_change) <= 1e-15 * spread, (row, odds)
    assert within(row.expected_staked, odds.expected_staked), (row, odds)
    assert within(row.house_take, odds.house_take), (row, odds)
    assert abs(row.table_gap - odds.table_gap) <= 1e-15 * (spread + odds.house_take), (row, odds)
    assert row.beyond_table == odds.beyond_table, (row, odds)


# Grids whose goals share chains: goals off the base unit's multiples, goals
# a run reaches in a few wins and far past the balance, the largest not last,
# table limits, a loss limit of the whole balance (final balances near 0,
# so that the mean balance is small beside the marks it is read at).
SHARED = [
    (200, {"base_units": [0.05, 0.35, 1], "goals": [5, 7.77, 12.34, 95, 0.07, 250, 50.01], "max_losses": 100}),
    (100, {"base_units": [0.0075, 0.2], "goals": [3.333, 20, 1.25, 40], "max_losses": [20, 60]}),
    (50, {"base_units": [0.5, 1.3], "goals": [1.3, 20, 49.99, 120, 3.9], "max_losses": 50}),
    (100, {"base_units": [1, 0.25], "goals": [2.5, 10, 33.33, 150, 7], "max_losses": [30, 100], "rules": "live",
           "max_street": [None, 3, 8, 50]}),
    (30, {"base_units": [0.1, 0.5], "goals": [0.15, 4, 11.11, 60], "max_losses": 29.9, "rules": "live",
          "max_street": [1, 20]}),
]


@pytest.mark.parametrize("balance, grid", SHARED)
def test_each_goal_of_a_chain_is_read_as_its_own_chain_answers(monkeypatch, balance, grid):
    chains, own = [], []
    solve_goals = _engine.solve_goals
    monkeypatch.setattr(_engine, "solve_goals", lambda *args: chains.append(args) or solve_goals(*args))
    monkeypatch.setattr(sweep_module, "exact_odds", lambda *args, **kwargs: own.append(args) or
                        kestrel_odds.exact_odds(*args, **kwargs))
    rows = kestrel_odds.sweep(balance, **grid, workers=2)
    rules = grid.get("rules", "simulator")
    assert [r[:4] for r in rows] == settings_of(grid)
    answered = 0
    for row in rows:
        if row.ineligible is not None:
            assert all(getattr(row, name) is None for name in NUMBERS), row
            continue
        answered += 1
        assert_row_is_exact_odds(row, kestrel_odds.exact_odds(row.base_unit, balance, row.goal, row.max_loss,
                                                                rules=rules, max_street=row.max_street))
    # One chain per base unit, loss limit and table limit, which answered every goal itself.
    jobs = {(r.base_unit, r.max_loss, r.max_street) for r in rows if r.ineligible is None}
    assert len(chains) == len(jobs) and own == [] and answered > len(jobs)


def test_small_simulator_settings_read_off_one_chain_equal_the_plain_python_recursion():
    rows = kestrel_odds.sweep(30, base_units=[1, 0.5], goals=[2.5, 6, 10], max_losses=12)
    for row in rows:
        dist, spins = plain_odds.chain_value(plain_odds.SimulatorChain(row.base_unit, 30, row.goal, row.max_loss))
        assert row.p_goal == pytest.approx(sum(p for (_, o), p in dist.items() if o == "yes"), abs=1e-12)
        assert row.expected_spins == pytest.approx(spins, abs=1e-12)
        assert row.expected_balance == pytest.approx(sum(b * p for (b, _), p in dist.items()), abs=1e-9)


def each_on_its_own(balance, grid):
    """What exact_odds answers for each setting of a sweep, in its order, up
    to the first it refuses: (rows, the refusal or None)."""
    rules = grid.get("rules", "simulator")
    answers = []
    for base_unit, goal, max_loss, max_street in settings_of(grid):
        if not _engine.eligible(base_unit, balance, goal, max_loss):
            answers.append(None)
            continue
        try:
            answers.append(kestrel_odds.exact_odds(base_unit, balance, goal, max_loss, rules=rules,
                                                   max_street=max_street))
        except (kestrel_odds.ChainTooLarge, ValueError) as refused:
            return answers, refused
    return answers, None


# Limits (level_states, levels, states, finals) that refuse some goals of a
# chain and not others: the levels and work grow with the goal, and a
# smaller goal's chain can work out afresh what the largest's replays.
TIGHT = [
    (2_000_000, 150, 60_000_000, 4_000_000),
    (2_000_000, 4_000_000, 900, 4_000_000),
    (2_000_000, 4_000_000, 2_500, 4_000_000),
    (2_000_000, 4_000_000, 60_000_000, 120),
    (6, 4_000_000, 60_000_000, 4_000_000),
]


NEAR_LIMITS = [
    (100, {"base_units": [0.2, 0.05], "goals": [3, 9.99, 25, 14, 60], "max_losses": 50}),
    (100, {"base_units": [0.5, 0.1], "goals": [5, 41, 12.5], "max_losses": 60, "rules": "live",
           "max_street": [None, 20]}),
]


@pytest.mark.parametrize("limits", TIGHT)
@pytest.mark.parametrize("balance, grid", NEAR_LIMITS)
def test_near_the_limits_each_row_is_answered_or_refused_as_on_its_own(monkeypatch, limits, balance, grid):
    monkeypatch.setattr(kestrel_odds.odds, "CHAIN_LIMITS", limits)  # the limits exact_odds works within
    expected, refused = each_on_its_own(balance, grid)
    rows = kestrel_odds.iter_sweep(balance, **grid)
    for odds in expected:
        row = next(rows)
        if odds is None:
            assert row.ineligible is not None
        else:
            assert_row_is_exact_odds(row, odds)
    if refused is None:
        assert next(rows, None) is None
    else:
        with pytest.raises(type(refused)) as raised:
            next(rows)
        assert str(raised.value) == str(refused)


@pytest.mark.parametrize("limits", TIGHT)
@pytest.mark.parametrize("balance, grid", NEAR_LIMITS)
def test_near_the_limits_with_go_on_each_refusal_is_its_own_row(monkeypatch, limits, balance, grid):
    monkeypatch.setattr(kestrel_odds.odds, "CHAIN_LIMITS", limits)
    rules = grid.get("rules", "simulator")
    rows = kestrel_odds.sweep(balance, **grid, go_on=True, workers=2)
    assert [r[:4] for r in rows] == settings_of(grid)
    for row in rows:
        if row.ineligible is not None:
            continue
        try:
            odds = kestrel_odds.exact_odds(row.base_unit, balance, row.goal, row.max_loss, rules=rules,
                                           max_street=row.max_street)
        except ValueError as refused:  # (ChainTooLarge too)
            assert row.not_worked_out == kestrel_odds.search.not_worked_out(refused), row
            assert all(getattr(row, name) is None for name in NUMBERS), row
            continue
        assert row.not_worked_out is None
        assert_row_is_exact_odds(row, odds)


@pytest.mark.parametrize("balance, grid", GRIDS)
def test_rows_in_order_each_what_exact_odds_answers(balance, grid):
    rows = kestrel_odds.sweep(balance, **grid, workers=3)
    assert type(rows) is kestrel_odds.Sweep and all(type(r) is kestrel_odds.SweepRow for r in rows)
    assert kestrel_odds.SweepRow._fields == FIELDS
    # Base units slowest, then goals, loss limits, table limits, each as given.
    assert [r[:4] for r in rows] == settings_of(grid)
    rules = grid.get("rules", "simulator")
    for row in rows:
        eligible = _engine.eligible(row.base_unit, balance, row.goal, row.max_loss)
        assert (row.ineligible is None) == eligible, row
        if not eligible:
            assert all(getattr(row, name) is None for name in NUMBERS), row
            continue
        odds = kestrel_odds.exact_odds(row.base_unit, balance, row.goal, row.max_loss, rules=rules,
                                       max_street=row.max_street)
        assert_row_is_exact_odds(row, odds)
        assert all(0.0 <= p <= 1.0 for p in row.outcomes.values())
        assert math.fsum(row.outcomes.values()) == pytest.approx(1.0, abs=1e-12)
    assert any(r.ineligible for r in rows) and any(not r.ineligible for r in rows)
    assert all(r.p_best is None and r.efficiency is None for r in rows)  # only when asked for


@pytest.mark.parametrize("balance, grid", GRIDS)
def test_the_best_one_bet_plan_beside_each_row_when_asked(balance, grid):
    rows = kestrel_odds.sweep(balance, **grid, workers=2, best_play=True)
    rules = grid.get("rules", "simulator")
    for row in rows:
        if row.ineligible is not None:
            assert (row.p_best, row.efficiency) == (None, None), row
            continue
        best = kestrel_odds.exact_odds(row.base_unit, balance, row.goal, row.max_loss, rules=rules,
                                       max_street=row.max_street).best_play()
        assert row.p_best == best.p_best, row
        assert (row.efficiency is None) == (best.efficiency is None), row
        assert row.efficiency is None or within(row.efficiency, best.efficiency, 2e-15), row  # of p_goal read off
    assert [r[:10] for r in rows] == [r[:10] for r in kestrel_odds.sweep(balance, **grid)]  # the rest as without
    with pytest.raises(TypeError, match="best_play must be a bool"):
        kestrel_odds.sweep(balance, **grid, best_play=1)


def test_small_settings_equal_the_plain_python_recursion():
    rows = kestrel_odds.sweep(30, base_units=[1, 2], goals=[5, 10], max_losses=15, rules="live")
    for row in rows:
        dist, spins = plain_odds.chain_value(plain_odds.LiveChain(row.base_unit, 30, row.goal, row.max_loss))
        assert row.p_goal == pytest.approx(sum(p for (_, o), p in dist.items() if o == "Won"), abs=1e-12)
        assert row.expected_spins == pytest.approx(spins, abs=1e-12)
        assert row.expected_balance == pytest.approx(sum(b * p for (b, _), p in dist.items()), abs=1e-9)


@pytest.mark.parametrize("base_unit, balance, goal, max_loss, why", [
    (2, 30, 1, 25, "the base unit is above the goal"),
    (2, 1.5, 10, 25, "the base unit is above the initial balance"),
    (2, 30, 10, 1.99, "the base unit is above the loss limit"),
    (2, 1, 1, 1, "the base unit is above the goal"),  # the first the rule compares
    (2, 1, 10, 1, "the base unit is above the initial balance"),
    (0.3, 0.3, 0.3, 0.3, None),  # equal is eligible
])
def test_an_ineligible_setting_says_why(base_unit, balance, goal, max_loss, why):
    row, = kestrel_odds.sweep(balance, base_units=base_unit, goals=goal, max_losses=max_loss)
    assert row.ineligible == why
    assert (row.p_goal is None) == (why is not None)


def test_one_value_or_any_sequence_of_values():
    one = kestrel_odds.sweep(100, base_units=1, goals=10, max_losses=50)
    assert list(one) == list(kestrel_odds.sweep(100, base_units=[1], goals=(10,), max_losses=range(50, 51)))
    assert [r[:3] for r in kestrel_odds.sweep(100, base_units=(b for b in [1, 2]), goals=range(10, 30, 10),
                                              max_losses=50.0)] == [(1, 10, 50.0), (1, 20, 50.0), (2, 10, 50.0),
                                                                    (2, 20, 50.0)]
    assert one[0].max_street is None


def test_as_many_workers_as_asked_give_the_same_rows():
    grid = {"base_units": [0.1, 0.2, 0.5, 1, 2, 5], "goals": [10, 20, 30], "max_losses": [50, 100]}
    assert kestrel_odds.sweep(200, **grid, workers=1) == kestrel_odds.sweep(200, **grid)
    assert kestrel_odds.sweep(200, **grid, workers=4) == kestrel_odds.sweep(200, **grid, workers=1)
    assert not sweep_threads()


class CountedCost:
    """The sweep's clock, with each setting costing `cost` seconds of CPU
    time on whichever thread works it out, and no wall time passing."""

    def __init__(self, cost):
        self.cost = cost
        self._spent = threading.local()

    def thread_time(self):
        self._spent.seconds = getattr(self._spent, "seconds", 0.0) + self.cost
        return self._spent.seconds

    def perf_counter(self):
        return 0.0


# A job of many goals holds the lock for each goal's row: what it costs
# beyond that is what keeps workers busy.
MANY_GOALS = list(range(10, 70, 2))
MANY_WEIGHT = 1 + sweep_module.COST_PER_GOAL / pool_module.COST_PER_WORKER * (len(MANY_GOALS) - 1)


@pytest.mark.parametrize("cost, workers, goals", [
    (lambda per_worker: 0.2 * per_worker, lambda: 1, [10, 20]),  # cheap: the calling thread alone
    (lambda per_worker: 1.9 * per_worker, lambda: 1, [10, 20]),  # past the midpoint to two, not by the margin
    # Two workers' worth, as measured with the two contending.
    (lambda per_worker: 2 * per_worker * (1 + pool_module.CONTENTION), lambda: 2, [10, 20]),
    (lambda per_worker: 2 * per_worker * (1 + pool_module.CONTENTION) * MANY_WEIGHT, lambda: 2, MANY_GOALS),
    (lambda per_worker: 1e9 * per_worker, lambda: min(os.cpu_count() or 1, 18), [10, 20]),  # as many as there are
])
def test_the_default_keeps_as_many_workers_as_the_settings_cost_keeps_busy(monkeypatch, cost, workers, goals):
    # The calling thread is one of the workers: the cost of a setting
    # decides how many more work beside it.
    monkeypatch.setattr(pool_module, "time", CountedCost(cost(pool_module.COST_PER_WORKER)))
    threads = []

    def recording(*args, **kwargs):
        threads.append(threading.current_thread())
        # A wait without the interpreter lock, as the chain's work: a helper the sweep wants gets in
        # even on a busy machine (on one core, it would not otherwise before the calling thread had
        # taken every job). The sweep's clock counts none of it.
        time.sleep(0.002)
        return goal_odds(*args, **kwargs)

    monkeypatch.setattr(sweep_module, "_goal_odds", recording)
    # 18 jobs (chains): a base unit and a loss limit each.
    grid = {"base_units": [0.1, 0.2, 0.5, 1, 2, 2.5, 4, 5, 8], "goals": goals, "max_losses": [50, 100]}
    rows = kestrel_odds.sweep(200, **grid)
    assert rows == kestrel_odds.sweep(200, **grid, workers=1) and len(threads) == 2 * 18
    assert threads[0] is threading.main_thread()
    working = set(threads[:18])
    assert threading.main_thread() in working
    if workers() <= 2:
        assert len(working) == workers()
    else:  # how many of them get a setting before the others are all taken is up to the threads
        assert 2 <= len(working) <= workers()
    assert not sweep_threads()


def test_the_default_never_works_a_long_first_job_alone(monkeypatch):
    # The first job lasts until another has begun on a helper: the sweep
    # would hang (and fail at the bound) if it waited for the first.
    others_began = threading.Event()

    def slow_first(grid, job, *args):
        if job.base_unit == 0.1:
            others_began.wait(timeout=30)
        else:
            others_began.set()
        return goal_odds(grid, job, *args)

    monkeypatch.setattr(sweep_module, "_goal_odds", slow_first)
    grid = {"base_units": [0.1, 0.2, 0.5, 1], "goals": [10, 20], "max_losses": 100}
    rows = kestrel_odds.sweep(200, **grid)
    assert others_began.is_set()
    assert rows == kestrel_odds.sweep(200, **grid, workers=1)
    assert not sweep_threads()


# ---- Refusals ------------------------------------------------------------------------------

GOOD = {"base_units": [1, 2], "goals": [10, 20], "max_losses": 50}
# A sweep's settings, and the setting exact_odds would first refuse in its order.
REFUSED = [
    ({**GOOD, "goals": [10, float("nan")]}, (1, 100, float("nan"), 50)),
    ({**GOOD, "base_units": [1, 0], "goals": [10, float("nan")]}, (1, 100, float("nan"), 50)),  # goals vary faster
    ({**GOOD, "base_units": [1, "2"], "max_losses": [50, math.inf]}, (1, 100, 10, math.inf)),
    ({**GOOD, "base_units": [1, "2"]}, ("2", 100, 10, 50)),
    ({**GOOD, "base_units": [0, 1], "goals": [float("nan")]}, (0, 100, float("nan"), 50)),  # goal checked first
    ({**GOOD, "base_units": [1, True]}, (True, 100, 10, 50)),
    ({**GOOD, "max_losses": 1e300}, (1, 100, 10, 1e300)),
    ({**GOOD, "goals": "10"}, (1, 100, "10", 50)),  # a text is one value, not a sequence
]


def test_a_base_unit_the_search_would_not_take_is_a_row_not_a_refusal(monkeypatch):
    # As best_base_unit lists it: not eligible, and the rest answered.
    base_units = [0, -1, 0.5, 10**400, math.inf, float("nan")]
    found = kestrel_odds.best_base_unit(base_units, 100, 10, 50)
    rows = kestrel_odds.sweep(100, base_units=base_units, goals=10, max_losses=50)
    assert [row.ineligible is None for row in rows] == [p is not None for _, p in found.table]
    assert [row.p_goal for row in rows] == [p for _, p in found.table]
    assert rows[0].ineligible == "the base unit is not above zero"


@pytest.mark.parametrize("grid, first_refused", REFUSED)
def test_a_setting_is_refused_as_exact_odds_refuses_it(monkeypatch, grid, first_refused):
    with pytest.raises((TypeError, ValueError)) as expected:
        kestrel_odds.exact_odds(*first_refused)
    monkeypatch.setattr(sweep_module, "_goal_odds", no_work)
    with pytest.raises(expected.type) as refused:
        kestrel_odds.sweep(100, **grid)
    assert str(refused.value) == str(expected.value)


@pytest.mark.parametrize("options, first_refused", [
    ({"rules": "offline"}, {"rules": "offline"}),
    ({"rules": "simulator", "max_street": [None, 5]}, {"rules": "simulator", "max_street": 5}),
    ({"rules": "live", "max_street": [5, float("nan")]}, {"rules": "live", "max_street": float("nan")}),
    ({"rules": "live", "max_street": ["5"]}, {"rules": "live", "max_street": "5"}),
])
def test_rules_and_table_limits_are_refused_as_exact_odds_refuses_them(monkeypatch, options, first_refused):
    with pytest.raises((TypeError, ValueError)) as expected:
        kestrel_odds.exact_odds(1, 100, 10, 50, **first_refused)
    monkeypatch.setattr(sweep_module, "_goal_odds", no_work)
    with pytest.raises(expected.type) as refused:
        kestrel_odds.sweep(100, **GOOD, **options)
    assert str(refused.value) == str(expected.value)


def no_work(*args, **kwargs):
    raise AssertionError("the work started")


@pytest.mark.parametrize("options, error, text", [
    ({"base_units": []}, ValueError, "base_units is empty"),
    ({"goals": ()}, ValueError, "goals is empty"),
    ({"max_losses": range(0)}, ValueError, "max_losses is empty"),
    ({"rules": "live", "max_street": []}, ValueError, "max_street is empty"),
    ({"workers": 0}, ValueError, "workers must be at least 1, got 0"),
    ({"workers": 2.0}, TypeError, "workers must be an int or None, not float"),
    ({"workers": True}, TypeError, "workers must be an int or None, not bool"),
    ({"workers": 40000}, ValueError, r"workers must be at most \d+ \(8 per core\), got 40000"),
])
def test_no_values_or_no_workers(monkeypatch, options, error, text):
    monkeypatch.setattr(sweep_module, "_goal_odds", no_work)
    with pytest.raises(error, match=text):
        kestrel_odds.sweep(100, **{**GOOD, **options})
    assert not sweep_threads()


def test_the_initial_balance_is_refused_as_exact_odds_refuses_it():
    with pytest.raises(ValueError, match="initial_balance must be a finite number, got inf"):
        kestrel_odds.sweep(math.inf, **GOOD)
    with pytest.raises(TypeError, match="initial_balance must be an int or a float, not NoneType"):
        kestrel_odds.sweep(None, **GOOD)


# ---- A few rows at a time, and an early end ----------------------------------------------

class Counted:
    """The answers of a sweep's jobs (one chain each), counting the jobs
    worked out; the job of base unit `fail_at` refused."""

    def __init__(self, fail_at=None):
        self.calls = []
        self.fail_at = fail_at
        self._lock = threading.Lock()

    def __call__(self, grid, job, goals, progress):
        with self._lock:
            self.calls.append(job.base_unit)
        if job.base_unit == self.fail_at:
            return [kestrel_odds.ChainTooLarge("too large here")]
        return goal_odds(grid, job, goals, progress)


def test_rows_are_worked_out_a_few_ahead_of_the_one_handed_over(monkeypatch):
    counted = Counted()
    monkeypatch.setattr(sweep_module, "_goal_odds", counted)
    base_units = [1 + i / 1000 for i in range(5000)]
    rows = kestrel_odds.iter_sweep(100, base_units=base_units, goals=10, max_losses=50, workers=2)
    assert counted.calls == []  # the iterator has not begun
    first = next(rows)
    assert first.base_unit == 1
    ahead = 1 + 2 * pool_module.AHEAD_PER_WORKER  # the row handed over, and a few per worker
    assert len(counted.calls) <= ahead < len(base_units) // 10
    rows.close()  # leaving early: the rest is never worked out
    assert len(counted.calls) <= ahead and not sweep_threads()


@pytest.mark.parametrize("end", ["close", "drop"])
@pytest.mark.parametrize("workers", [None, 4])
def test_leaving_a_loop_early_stops_the_work(monkeypatch, workers, end):
    counted = Counted()
    monkeypatch.setattr(sweep_module, "_goal_odds", counted)
    rows = kestrel_odds.iter_sweep(200, base_units=[round(0.001 * i, 3) for i in range(50, 150)], goals=range(10, 60),
                                   max_losses=100, workers=workers)
    for i, _ in enumerate(rows):
        if i == 200:  # the first row of the fifth base unit: five jobs of 50 goals each
            break
    # Still referenced: the workers finish what they had taken, a job or two
    # each, and then wait.
    ahead = pool_module.AHEAD_PER_WORKER * (workers or os.cpu_count())
    deadline = time.monotonic() + 30
    settled = -1
    while settled != len(counted.calls) and time.monotonic() < deadline:
        settled = len(counted.calls)
        time.sleep(0.2)
        settled = settled if all(idle(t) for t in sweep_threads()) else -1
    assert 5 <= settled <= 5 + ahead
    time.sleep(0.3)
    assert len(counted.calls) == settled
    if end == "close":
        rows.close()
    else:
        del rows
        gc.collect()
    assert not sweep_threads()


def test_a_sweep_left_after_one_row_begins_nothing_new(monkeypatch):
    counted = Counted()
    monkeypatch.setattr(sweep_module, "_goal_odds", counted)
    rows = kestrel_odds.iter_sweep(1000, base_units=[round(0.01 + 0.0001 * i, 4) for i in range(300)], goals=100,
                                   max_losses=1000, workers=sweep_module.max_workers())
    next(rows)
    time.sleep(0.05)  # (a thread or a setting that began as the row was handed over is there by now)
    threads, calls = len(sweep_threads()), len(counted.calls)
    deadline = time.monotonic() + 60
    while not all(idle(t) for t in sweep_threads()) and time.monotonic() < deadline:
        time.sleep(0.01)  # what had begun ends
    spent = time.process_time()
    time.sleep(0.5)
    spent = time.process_time() - spent
    # Without end, the sweep started every worker it may have and worked a few settings ahead for each.
    assert (len(sweep_threads()), len(counted.calls)) == (threads, calls) and calls <= threads + 1
    assert spent < 0.25, f"{spent:.2f} s of CPU time while the sweep waited"
    rows.close()
    assert not sweep_threads()


class Unstartable:
    """The threading module as the sweep sees it, whose threads fail to start
    from the `nth` on (from 1), with `error`."""

    def __init__(self, nth, error):
        outer = self
        self.started = 0

        class Thread(threading.Thread):
            def start(self):
                outer.started += 1
                if outer.started >= nth:
                    raise error
                super().start()

        self.Thread = Thread

    def __getattr__(self, name):
        return getattr(threading, name)


def finished_within(seconds, work):
    """What `work()` returns or raises, on a thread of its own, or AssertionError when it has not ended in time."""
    done = []

    def run():
        try:
            done.append((work(), None))
        except Exception as error:  # noqa: BLE001 - handed over
            done.append((None, error))
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert done, f"not done in {seconds} s: the sweep waits for ever"
    return done[0]


NO_THREAD = RuntimeError("can't start new thread")


@pytest.mark.parametrize("workers", [None, 4])
@pytest.mark.parametrize("nth", [1, 2, 3])
def test_a_thread_that_cannot_start_leaves_the_sweep_with_those_it_has(monkeypatch, workers, nth):
    grid = {"base_units": [round(0.01 + 0.001 * i, 3) for i in range(40)], "goals": [20, 25], "max_losses": 100}
    expected = kestrel_odds.sweep(200, **grid, workers=1)
    unstartable = Unstartable(nth, NO_THREAD)
    monkeypatch.setattr(pool_module, "threading", unstartable)
    rows, error = finished_within(120, lambda: kestrel_odds.sweep(200, **grid, workers=workers))
    assert error is None and rows == expected
    assert unstartable.started == nth  # tried once, then the sweep went on without more
    assert not sweep_threads()


def test_a_fault_of_a_helper_ends_the_sweep_with_it(monkeypatch):
    monkeypatch.setattr(pool_module, "threading", Unstartable(2, ValueError("a fault of the helper")))
    grid = {"base_units": [round(0.01 + 0.001 * i, 3) for i in range(40)], "goals": 20, "max_losses": 100}
    rows, error = finished_within(120, lambda: kestrel_odds.sweep(200, **grid, workers=4))
    assert rows is None and isinstance(error, ValueError) and str(error) == "a fault of the helper"
    assert not sweep_threads()


def idle(thread):
    """Whether the helper waits for work: in a wait called by the helper's
    own loop (not, say, by its starting the next helper)."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_back is not None:
        if frame.f_code.co_name == "wait" and frame.f_back.f_code.co_name == "_help":
            return True
        frame = frame.f_back
    return False


def test_a_refusal_in_the_work_names_its_setting_and_stops_the_rest(monkeypatch):
    counted = Counted(fail_at=1.5)
    monkeypatch.setattr(sweep_module, "_goal_odds", counted)
    base_units = [1, 1.5] + [2 + i / 100 for i in range(1000)]
    rows = kestrel_odds.iter_sweep(100, base_units=base_units, goals=10, max_losses=50, workers=2)
    assert next(rows).base_unit == 1
    with pytest.raises(kestrel_odds.ChainTooLarge, match="too large here") as refused:
        next(rows)
    assert refused.value.__notes__ == ["in the sweep at base_unit=1.5, goal=10, max_loss=50"]
    assert len(counted.calls) <= 2 * pool_module.AHEAD_PER_WORKER + 2
    assert not sweep_threads()


@pytest.mark.parametrize("base_units, goals, workers", [
    ([0.1, 1e-300, 0.2], 20, 1),  # a run whose stakes round to nothing
    ([0.1, 0.2], [20, 1e6], 1),  # a chain past the engine's limits
    ([0.1, 1e-300, 0.2, 300], [20, 1e6], 3),
])
def test_with_go_on_a_setting_the_engine_refuses_is_a_row_that_says_why(base_units, goals, workers):
    rows = kestrel_odds.sweep(200, base_units=base_units, goals=goals, max_losses=100, workers=workers, go_on=True)
    assert [(r.base_unit, r.goal) for r in rows] == [(b, g) for b in base_units
                                                     for g in (goals if isinstance(goals, list) else [goals])]
    refused = 0
    for row in rows:
        if row.ineligible is not None:
            assert row.not_worked_out is None
            continue
        try:
            odds = kestrel_odds.exact_odds(row.base_unit, 200, row.goal, 100)
        except ValueError as error:
            refused += 1
            expected = (f"too large to work out exactly: {error}" if isinstance(error, kestrel_odds.ChainTooLarge)
                        else str(error))
            assert row.not_worked_out == expected and row[4:9] == (None,) * 5, row
        else:
            assert row.not_worked_out is None and row.p_goal == odds.p_goal, row
    assert refused > 0
    with pytest.raises(ValueError) as ended:  # without go_on, the sweep ends there, naming the setting
        kestrel_odds.sweep(200, base_units=base_units, goals=goals, max_losses=100, workers=workers)
    assert ended.value.__notes__[0].startswith("in the sweep at base_unit=")
    with pytest.raises(TypeError, match="go_on must be a bool"):
        kestrel_odds.sweep(200, base_units=base_units, goals=goals, max_losses=100, go_on=1)


def test_a_live_refusal_names_the_table_limit_too(monkeypatch):
    monkeypatch.setattr(sweep_module, "_goal_odds", Counted(fail_at=1))
    with pytest.raises(kestrel_odds.ChainTooLarge) as refused:
        kestrel_odds.sweep(100, base_units=1, goals=10, max_losses=50, rules="live", max_street=[7])
    assert refused.value.__notes__ == ["in the sweep at base_unit=1, goal=10, max_loss=50, max_street=7"]


INTERRUPTED = """
import _thread, signal, sys, threading, time
import kestrel_odds

signal.signal(signal.SIGINT, signal.default_int_handler)
sent = []


def later():
    time.sleep(0.5)  # the long settings are in work by then
    sent.append(time.perf_counter())
    _thread.interrupt_main()


threading.Thread(target=later).start()
try:
    # Each setting is 51 million states, many seconds of work.
    kestrel_odds.sweep(10000, base_units=[0.001, 0.002, 0.003], goals=[100, 101], max_losses=10000, workers=4)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.perf_counter() - sent[0]:.3f}")
print(len([t for t in threading.enumerate() if t.name.startswith("kestrel-sweep")]))
print(kestrel_odds.sweep(100, base_units=1, goals=10, max_losses=50)[0].p_goal)
"""


def test_ctrl_c_stops_every_worker_at_once(fresh_python):
    done = fresh_python(INTERRUPTED, path=[BUILD_DIR], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, seconds, threads, after = done.stdout.split()
    assert outcome == "interrupted", done.stdout
    # The workers' settings would take seconds more each: they stopped, and
    # the sweep waited for them, within this.
    assert float(seconds) < 1.0
    assert threads == "0"
    assert after == repr(kestrel_odds.exact_odds(1, 100, 10, 50).p_goal)


LEFT_SUSPENDED = """
import atexit, threading, time
import kestrel_odds

# A row taken and the sweep kept, neither closed nor asked for more: its helpers wait.
rows = kestrel_odds.iter_sweep(200, base_units=[round(0.01 + 0.001 * i, 3) for i in range(40)], goals=20,
                               max_losses=100, workers=4)
next(rows)
print(len([t for t in threading.enumerate() if t.name.startswith("kestrel-sweep")]))
ended = time.perf_counter()
# atexit's hooks run once the interpreter has waited for its threads.
atexit.register(lambda: print(f"{time.perf_counter() - ended:.3f}"))
"""


def test_a_program_that_leaves_a_sweep_held_exits_at_once(fresh_python):
    done = fresh_python(LEFT_SUSPENDED, path=[BUILD_DIR], timeout=60)
    assert done.returncode == 0, done.stderr
    helpers, seconds = done.stdout.split()
    assert int(helpers) > 0  # there were helpers to end
    assert float(seconds) < 1.0


# ---- pandas ------------------------------------------------------------------------------

def test_rows_make_a_dataframe():
    pandas = pytest.importorskip("pandas")
    rows = kestrel_odds.sweep(30, base_units=[1, 20], goals=[5, 10], max_losses=25)
    frame = rows.to_dataframe()
    assert isinstance(frame, pandas.DataFrame)
    assert tuple(frame.columns) == FIELDS and len(frame) == len(rows)
    for row, (_, record) in zip(rows, frame.iterrows()):
        for name in FIELDS:
            value, taken = getattr(row, name), record[name]
            assert taken == value or (value is None and (taken is None or pandas.isna(taken))), (name, row)
    assert pandas.DataFrame(list(kestrel_odds.iter_sweep(30, base_units=1, goals=5, max_losses=25))).columns.tolist() \
        == list(FIELDS)


@pytest.mark.parametrize("base_units", ["1", b"\x01", bytearray(b"\x01"), memoryview(b"\x01")])
def test_text_or_binary_data_is_no_list_of_base_units(base_units):
    # Their items read as characters or byte values (a bytearray's \x01 as the
    # base unit 1): one answer for all four, in the sweep and in the search.
    kind = type(base_units).__name__
    with pytest.raises(TypeError, match=f"^base_unit must be an int or a float, not {kind}$"):
        kestrel_odds.sweep(200, base_units=base_units, goals=20, max_losses=100)
    with pytest.raises(TypeError, match=f"^base_units must be an iterable of numbers, not {kind}$"):
        kestrel_odds.best_base_unit(base_units, 200, 20, 100)
