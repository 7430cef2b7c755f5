"""kestrel_odds._engine as a module: its result type, its calling form, its
checks of every argument of a direct call, its progress reports, and its
state per interpreter."""
import math
import time

import pytest

import kestrel_odds
from conftest import BUILD_DIR
from kestrel_odds import _engine

CHAIN_LIMITS = _engine.default_limits()
SETTINGS = (1, 100, 10, 50)
PARAMETERS = ["base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "tier_states", "tiers",
              "states", "finals", "progress"]
# A setting of 51 million states: many seconds of work, stopped by the tests long before its end.
LONG = (0.001, 10000, 100, 10000)


def solve(*settings, rules="simulator", max_street=None, limits=CHAIN_LIMITS, progress=None):
    return _engine.solve(*settings, rules, max_street, *limits, progress)


# ---- The result ------------------------------------------------------------------------

def test_the_result_names_its_fields():
    result = solve(*SETTINGS)
    assert type(result) is _engine.Solution
    assert _engine.Solution.__module__ == "kestrel_odds._engine" and _engine.Solution.__name__ == "Solution"
    assert _engine.Solution.__match_args__ == ("outcomes", "goal_outcome", "initial_balance", "expected_balance",
                                               "expected_spins", "balances", "probabilities", "chain",
                                               "expected_staked")
    assert tuple(result) == (result.outcomes, result.goal_outcome, result.initial_balance, result.expected_balance,
                             result.expected_spins, result.balances, result.probabilities, result.chain,
                             result.expected_staked)
    assert len(result.balances) == len(result.probabilities) == 8 * result.chain["final_balances"]
    assert set(result.chain) == {"states", "levels", "levels_replayed", "peak_level_states", "peak_pending_levels",
                                 "peak_bytes", "final_balances", "deepest_step", "rounded_from_step"}


# ---- Many goals from one chain ----------------------------------------------------------

def solve_goals(base_unit, initial_balance, goals, max_loss, rules="simulator", max_street=None, limits=CHAIN_LIMITS,
                progress=None):
    return _engine.solve_goals(base_unit, initial_balance, goals, max_loss, rules, max_street, *limits, progress)


@pytest.mark.parametrize("rules, max_street", [("simulator", None), ("live", None), ("live", 6)])
def test_the_largest_goal_is_its_own_chain_and_the_smaller_are_read_off_it(rules, max_street):
    goals = [7.5, 30, 2.35, 30.0, 11]  # the largest twice, once as a float
    names, initial, answers = solve_goals(0.5, 100, goals, 40, rules, max_street)
    assert names == _engine.OUTCOMES[rules] and initial == 100.0 and len(answers) == len(goals)
    for goal, answer in zip(goals, answers):
        own = solve(0.5, 100, goal, 40, rules=rules, max_street=max_street)
        change = _engine.expected_change(own.balances, own.probabilities, own.initial_balance)
        figures = (own.expected_balance, change, own.expected_spins, own.expected_staked)
        probabilities, *rest = answer
        assert probabilities == pytest.approx(tuple(own.outcomes.values()), rel=1e-15, abs=0)
        assert tuple(rest) == pytest.approx(figures, rel=1e-15, abs=0)
        if goal == 30:  # the chain worked out: every figure as solve() has it
            assert answer == (tuple(own.outcomes.values()), *figures)


def test_a_goal_the_chain_cannot_answer_as_surely_is_left_to_its_own():
    # The start already at the goal (it rounds to 0): its own chain ends at once.
    names, _, answers = solve_goals(0.001, 100, [0.004, 1], 1)
    assert answers[0] is None and answers[1] is not None
    assert solve(0.001, 100, 0.004, 1).outcomes == {"yes": 1.0, "no": 0.0}
    # A limit of the work the largest's chain keeps to, which a smaller goal's might not.
    limits = (2_000_000, 4_000_000, 900, 4_000_000)
    _, _, answers = solve_goals(0.2, 100, [3, 9.99, 25, 14, 60], 50, limits=limits)
    assert [a is None for a in answers] == [False, False, True, False, False]
    assert 0 < solve(0.2, 100, 25, 50, limits=limits).outcomes["yes"] < 1  # answered on its own, within the limit


def test_the_largest_goals_refusal_in_its_place_and_the_others_left():
    limits = (2_000_000, 150, 60_000_000, 4_000_000)
    goals = [3, 60, 9.99, 60]
    with pytest.raises(kestrel_odds.ChainTooLarge) as own:
        solve(0.05, 100, 60, 50, limits=limits)
    _, _, answers = solve_goals(0.05, 100, goals, 50, limits=limits)
    assert answers[0] is None and answers[2] is None
    for refused in (answers[1], answers[3]):
        assert type(refused) is kestrel_odds.ChainTooLarge and refused.args == own.value.args


@pytest.mark.parametrize("goals, error, text", [
    ([], ValueError, "goals is empty"),
    ([10, math.nan], ValueError, "goal must be a finite number, got nan"),
    ([10, "10"], TypeError, "goal must be an int or a float, not str"),
    (10, TypeError, "object is not iterable"),
])
def test_the_goals_are_checked_as_solve_checks_a_goal(goals, error, text):
    with pytest.raises(error, match=text):
        solve_goals(1, 100, goals, 50)


def test_many_goals_report_progress_as_one_chain():
    told = []
    solve_goals(0.01, 100, [5, 20, 40], 50, progress=told.append)
    assert told and told[-1] == 1.0 and told == sorted(told)


@pytest.mark.parametrize("rules, shown", [("simulator", ["yes", "no"]), ("live", ["Won", "Lost", "Tied", "Table Limit"])])
def test_outcomes_come_from_the_engine_in_report_order_the_goal_first(rules, shown):
    result = solve(*SETTINGS, rules=rules)
    assert list(result.outcomes) == shown and result.goal_outcome == shown[0]
    odds = kestrel_odds.exact_odds(*SETTINGS, rules=rules)
    assert list(odds.outcomes) == shown and odds.goal_outcome == shown[0]
    assert odds.p_goal == odds.outcomes[shown[0]] == result.outcomes[shown[0]]


def test_probabilities_lie_within_zero_and_one():
    # (0.01, 10000, 10000, 10000) sums to 1 + 3.4e-13 in the chain.
    for settings in [(0.01, 10000, 10000, 10000), (1, 100, 0, 50), (0.05, 500, 100, 400)]:
        odds = kestrel_odds.exact_odds(*settings)
        assert all(0.0 <= p <= 1.0 for p in odds.outcomes.values())
        assert all(0.0 <= p <= 1.0 for _, p in odds.balance_distribution)


def test_chain_too_large_is_the_packages_value_error():
    error = kestrel_odds.ChainTooLarge
    assert error is _engine.ChainTooLarge and issubclass(error, ValueError)
    assert (error.__module__, error.__qualname__) == ("kestrel_odds", "ChainTooLarge")
    assert error.__doc__ == "Settings whose exact chain would pass one of the engine's limits (the message names it)."
    assert _engine.RULES == ("simulator", "live") and _engine.AMOUNT_LIMIT == 2.0**36


# ---- The calling form ----------------------------------------------------------------------

def test_solve_binds_by_position_or_by_name():
    values = [*SETTINGS, "live", 20, *CHAIN_LIMITS, None]
    by_position = _engine.solve(*values)
    by_name = _engine.solve(**dict(zip(PARAMETERS, values)))
    mixed = _engine.solve(*values[:5], **dict(zip(PARAMETERS[5:], values[5:])))
    assert by_position == by_name == mixed


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "solve() takes exactly 11 positional arguments (0 given)"),
    ((*SETTINGS, "simulator", None, *CHAIN_LIMITS), {}, "solve() takes exactly 11 positional arguments (10 given)"),
    ((*SETTINGS, "simulator", None, *CHAIN_LIMITS, None, None), {}, "solve() takes exactly 11 positional arguments (12 given)"),
    ((*SETTINGS, "simulator", None, *CHAIN_LIMITS, None), {"goal": 1}, "solve() got multiple values for keyword argument 'goal'"),
    ((*SETTINGS, "simulator", None, *CHAIN_LIMITS, None), {"extra": 1}, "solve() got an unexpected keyword argument 'extra'"),
])
def test_solve_refuses_calls_it_cannot_bind(args, kwargs, text):
    with pytest.raises(TypeError) as raised:
        _engine.solve(*args, **kwargs)
    assert str(raised.value) == text


# ---- Every argument checked in the engine -------------------------------------------------

@pytest.mark.parametrize("position, value, error, text", [
    (0, "1", TypeError, "base_unit must be an int or a float, not str"),
    (0, math.nan, ValueError, "base_unit must be a finite number, got nan"),
    (0, 0.0, ValueError, "base_unit must be greater than zero, got 0.0"),
    (1, math.inf, ValueError, "initial_balance must be a finite number, got inf"),
    (2, 2.0**37, ValueError, "goal must lie within ±68719476736, got 137438953472.0"),
    (3, 10**309, ValueError, "max_loss must lie within ±68719476736, got an int beyond the float range"),
    (4, b"live", ValueError, "rules must be 'simulator' or 'live', got b'live'"),
    (5, 10, ValueError, "max_street applies to the live rules only (rules='live')"),
    (6, 0, ValueError, "limits must be at least 1"),
    (7, -(10**30), ValueError, "limits must be at least 1"),
    (8, 2.5, TypeError, "limits must be ints, not float"),
    (9, None, TypeError, "limits must be ints, not NoneType"),
    (10, 3, TypeError, "progress must be callable or None, not int"),
])
def test_a_direct_call_checks_every_argument(position, value, error, text):
    values = [*SETTINGS, "simulator", None, *CHAIN_LIMITS, None]
    values[position] = value
    with pytest.raises(error) as raised:
        _engine.solve(*values)
    assert str(raised.value) == text


def test_limits_beyond_what_the_engine_counts_are_no_limit():
    assert solve(*SETTINGS, limits=(10**30, 2**64, 10**400, True + 10**20)) == solve(*SETTINGS)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 1 states, their limit"):
        solve(*SETTINGS, limits=(CHAIN_LIMITS[0], CHAIN_LIMITS[1], True, CHAIN_LIMITS[3]))


# ---- Progress ----------------------------------------------------------------------------

class Stop(Exception):
    pass


def test_a_short_call_reports_only_its_end():
    seen = []
    kestrel_odds.exact_odds(*SETTINGS, progress=seen.append)
    assert seen == [1.0]


def test_progress_of_a_long_call_then_stopped_by_the_callback():
    seen = []
    stop = Stop("enough")

    def progress(done):
        seen.append((time.perf_counter(), done))
        # Calling back into the engine from the callback works: the lock is held.
        assert kestrel_odds.exact_odds(*SETTINGS).outcomes == kestrel_odds.exact_odds(*SETTINGS).outcomes
        if len(seen) == 6:
            raise stop

    start = time.perf_counter()
    with pytest.raises(Stop) as raised:
        kestrel_odds.exact_odds(*LONG, progress=progress)
    assert raised.value is stop  # the callback's own exception, unchanged
    fractions = [done for _, done in seen]
    assert all(type(d) is float and 0.0 <= d <= 1.0 for d in fractions)
    assert fractions == sorted(fractions) and fractions[-1] < 1.0
    # About ten reports a second: never two within a few hundredths of a second.
    times = [start] + [t for t, _ in seen]
    assert min(b - a for a, b in zip(times, times[1:])) > 0.05
    # The interpreter goes on as before.
    assert kestrel_odds.exact_odds(*SETTINGS).p_goal == solve(*SETTINGS).outcomes["yes"]


@pytest.mark.parametrize("error", [KeyboardInterrupt("from progress"), SystemExit(3), Stop("stopped")])
def test_any_exception_of_the_callback_stops_the_work(error):
    def progress(done):
        raise error

    with pytest.raises(BaseException) as raised:
        kestrel_odds.exact_odds(*LONG, progress=progress)
    assert raised.value is error


# ---- Per interpreter ---------------------------------------------------------------------

SUBINTERPRETER = """
import glob, sys
import _xxsubinterpreters as interpreters

engine = glob.glob(sys.argv[1] + "/kestrel_odds/_engine.cpython-312*.so")[0]
code = '''
import importlib.util
found = importlib.util.spec_from_file_location("kestrel_odds._engine", {engine!r})
engine = importlib.util.module_from_spec(found)
found.loader.exec_module(engine)
result = engine.solve(1, 100, 10, 50, "live", None, *engine.default_limits(), None)
try:
    engine.solve(0.01, 100, 1e6, 100, "simulator", None, *engine.default_limits(), None)
except engine.ChainTooLarge as error:
    assert isinstance(error, ValueError)
print(repr(result.outcomes))
'''.format(engine=engine)
for _ in range(2):
    interpreter = interpreters.create(isolated=True)  # with its own interpreter lock
    interpreters.run_string(interpreter, code)
    interpreters.destroy(interpreter)
"""


def test_each_interpreter_has_its_own_engine(fresh_python):
    done = fresh_python(SUBINTERPRETER, args=[BUILD_DIR], timeout=120)
    assert done.returncode == 0, done.stderr
    expected = repr(solve(*SETTINGS, rules="live").outcomes)
    assert done.stdout.splitlines() == [expected, expected]
