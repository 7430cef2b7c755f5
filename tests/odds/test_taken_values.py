"""Every value the package takes is taken once, as what it is: an int or a
float subclass answers as the value it holds, whatever its own arithmetic
or repr says; a value of another kind, or out of its range, is refused at
once with a TypeError or ValueError that names the argument. The cases a
fuzz of the package found taking the caller's object instead of its value,
each answered by its value or refused."""
import ctypes
import json
import math
from array import array
from decimal import Decimal

import pytest

import kestrel_odds
import plain_season
from kestrel_odds import _engine, cli, fairness
from kestrel_odds.band import percentage_band
from kestrel_odds.season import SEASON_LIMITS


class LyingFloat(float):
    """A float whose own arithmetic, rounding and repr lie: Python code that
    computes with the object itself gets 0 or a wrong text."""

    def __sub__(self, other):
        return 0.0

    __rsub__ = __add__ = __radd__ = __mul__ = __rmul__ = __truediv__ = __sub__

    def __neg__(self):
        return 0.0

    def __round__(self, ndigits=None):
        return 0.0

    def __repr__(self):
        return "LIE"


class LyingInt(int):
    """The same for an int."""

    def __sub__(self, other):
        return 0

    __rsub__ = __add__ = __radd__ = __mul__ = __rmul__ = __floordiv__ = __sub__

    def __neg__(self):
        return 0

    def __round__(self, ndigits=None):
        return 0

    def __repr__(self):
        return "LIE"


class RaisingInt(int):
    def __rmul__(self, other):
        raise ArithmeticError("a subclass's own product")

    __mul__ = __rmul__


@pytest.fixture(scope="module")
def season():
    return kestrel_odds.exact_odds(1, 100, 20, 50).season(10)


# ---- A season and its questions ------------------------------------------------------

@pytest.mark.parametrize("ask, plain, lying", [
    ("quantile", 0.5, LyingFloat(0.5)),
    ("quantile", 1, LyingInt(1)),
    ("p_stopped", 100.0, LyingFloat(100.0)),
    ("p_stopped", 188, LyingInt(188)),
    ("expected_runs", 100.0, LyingFloat(100.0)),
    ("expected_runs", 60, LyingInt(60)),
    ("bankroll_for", 0.05, LyingFloat(0.05)),
    ("bankroll_for", 0, LyingInt(0)),
])
def test_a_seasons_questions_answer_by_the_value_held(season, ask, plain, lying):
    assert getattr(season, ask)(lying) == getattr(season, ask)(plain)


def test_a_season_of_a_lying_count_is_the_season_of_its_value():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    lying, plain = odds.season(LyingInt(10)), odds.season(10)
    assert type(lying.runs) is int and lying.runs == 10
    assert (lying.expected_total, lying.distribution, lying.bankroll_for()) == \
        (plain.expected_total, plain.distribution, plain.bankroll_for())


@pytest.mark.parametrize("ask, value, error, text", [
    ("quantile", LyingFloat(2.0), ValueError, "q must lie within 0 and 1, got 2.0"),
    ("p_stopped", LyingFloat(-1.0), ValueError, "bankroll must lie within 0 and 68719476736, got -1.0"),
    ("expected_runs", LyingInt(2**40), ValueError, "bankroll must lie within 0 and 68719476736, got 1099511627776"),
    ("bankroll_for", LyingFloat(1.5), ValueError, "risk must lie within 0 and 1, got 1.5"),
    ("bankroll_for", Decimal("0.05"), TypeError, "risk must be an int or a float, not Decimal"),
])
def test_a_seasons_refusals_name_the_argument_and_show_the_value_held(season, ask, value, error, text):
    with pytest.raises(error) as refused:
        getattr(season, ask)(value)
    assert str(refused.value) == text


def test_a_season_count_out_of_range_shows_the_value_held():
    with pytest.raises(ValueError) as refused:
        kestrel_odds.exact_odds(1, 100, 20, 50).season(LyingInt(10**6))
    assert str(refused.value) == "runs must be a whole number from 1 to 100000, got 1000000"


def test_a_season_near_the_amounts_limit_is_worked_out():
    # A balance within the amounts' limit can end a run past it: the season
    # takes the run's changes, as the run's own answer does.
    odds = kestrel_odds.exact_odds(1, 2**36 - 50, 20, 50)
    assert max(b for b, _ in odds.balance_distribution) > _engine.AMOUNT_LIMIT
    initial = round(odds.initial_balance * 100)
    changes = {}
    for balance, p in odds.balance_distribution:
        changes[round(balance * 100) - initial] = changes.get(round(balance * 100) - initial, 0.0) + p
    expected = plain_season.total_distribution(changes, 2)
    got = odds.season(2).distribution
    assert [round(total * 100) for total, _ in got] == [t for t, p in expected.items() if p > 0]
    assert all(math.isclose(p, expected[round(total * 100)], rel_tol=1e-12) for total, p in got)


def test_the_season_command_near_the_amounts_limit_answers_as_the_one_setting_command(capsys):
    status = cli.main(["season", "--json", "2", "1", str(2**36 - 50), "20", "50"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    expected = kestrel_odds.exact_odds(1, 2**36 - 50, 20, 50).season(2).expected_total
    assert json.loads(out)["expected_total"] == expected
    assert cli.main(["1", str(2**36 - 50), "20", "50", "-q"]) == 0


@pytest.mark.parametrize("runs, balances", [
    (2**62, [90.0, 110.0]),          # totals past 64 bits of cents, whatever the limits
    (2**40, [-2.0**40, 2.0**40]),    # the widest changes a run can end with
    (3, [90.0, 2.0**40 + 1]),        # no run ends past 2**40
])
def test_the_engines_season_holds_its_own_checks_for_any_caller(runs, balances):
    packed = array("d", balances).tobytes()
    probabilities = array("d", [0.5, 0.5]).tobytes()
    with pytest.raises(ValueError, match="season of|balance 1"):
        _engine.season(packed, probabilities, 100, runs, 2**63, 2**64, 1 << 24, None)


# ---- The risk -------------------------------------------------------------------------

def test_an_expected_time_past_the_float_range_is_refused():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    assert odds.expected_time(LyingFloat(2.0)) == odds.expected_spins * 2.0
    with pytest.raises(ValueError, match=r"^seconds_per_spin is too large.*got 1e\+308$"):
        odds.expected_time(1e308)


# ---- The band -------------------------------------------------------------------------

@pytest.mark.parametrize("level", [Decimal("1E+99999999"), Decimal("-1E+99999999"), Decimal("10")])
def test_a_level_far_past_its_range_is_refused_before_its_digits_are_built(level):
    with pytest.raises(ValueError, match="level must lie strictly between 0 and 1"):
        kestrel_odds.exact_odds(1, 100, 20, 50).percentage_band(10000, level)


def test_a_probability_far_past_its_range_is_clamped_as_any_other():
    band = percentage_band
    assert band(Decimal("1E+99999999"), 100) == band(1, 100) == (100.0, 100.0)
    assert band(Decimal("-1E+99999999"), 100) == band(0, 100) == (0.0, 0.0)


def test_a_probability_far_below_every_double_answers_by_its_size():
    band = percentage_band
    tiny, below = Decimal("1E-999999999"), Decimal("-1E-999999999")
    assert band(tiny, 100) == band(below, 100) == band(0, 100) == (0.0, 0.0)
    assert band(tiny, 10**6, 0.999999) == band(tiny, 10**5000) == (0.0, 0.0)
    # Just within the digits taken exactly: p = 1e-4300 over 10**4301 runs is some ten successes.
    low, high = quantile_counts_of(Decimal("1E-4300"), 10**4301)
    assert 0 < low < 10 < high < 25


def quantile_counts_of(p, runs):
    from fractions import Fraction

    from kestrel_odds.band import quantile_counts

    return quantile_counts(Fraction(p), runs, Fraction(1, 40))


@pytest.mark.parametrize("level", [Decimal("1E-999999999"), Decimal("-1E-999999999")])
def test_a_level_far_below_every_double_is_refused_by_its_size(level):
    with pytest.raises(ValueError, match="^level must "):
        percentage_band(0.5, 100, level)


# ---- The searches and the sweep -------------------------------------------------------

NOT_AMOUNTS = [Decimal("NaN"), Decimal("0.5"), True, "1"]


@pytest.mark.parametrize("base_unit", NOT_AMOUNTS)
@pytest.mark.parametrize("search", ["best_base_unit", "sweep", "iter_sweep", "exact_odds"])
def test_a_base_unit_of_another_kind_is_refused_as_exact_odds_refuses_it(search, base_unit):
    calls = {
        "best_base_unit": lambda: kestrel_odds.best_base_unit([base_unit], 100, 20, 50),
        "sweep": lambda: kestrel_odds.sweep(100, base_units=[base_unit], goals=20, max_losses=50),
        "iter_sweep": lambda: list(kestrel_odds.iter_sweep(100, base_units=[base_unit], goals=20, max_losses=50)),
        "exact_odds": lambda: kestrel_odds.exact_odds(base_unit, 100, 20, 50),
    }
    with pytest.raises(TypeError) as refused:
        calls[search]()
    assert str(refused.value) == f"base_unit must be an int or a float, not {type(base_unit).__name__}"


@pytest.mark.parametrize("amounts, eligible", [
    ((LyingFloat(0.5), 100, 20, 50), True),
    ((LyingInt(30), 100, LyingInt(20), 50), False),  # above the goal, whatever its own arithmetic says
    ((2**1100, 100, 20, 50), False),                  # an int past the float range compares as Python does
])
def test_the_eligibility_compares_the_values_held(amounts, eligible):
    assert _engine.eligible(*amounts) is eligible


@pytest.mark.parametrize("workers", [LyingInt(2), RaisingInt(2)])
def test_a_worker_count_is_taken_as_the_int_it_holds(workers):
    grid = {"base_units": [0.5, 1, 2], "goals": [10, 20], "max_losses": 50}
    assert kestrel_odds.sweep(100, **grid, workers=workers) == kestrel_odds.sweep(100, **grid, workers=2)


# ---- Records ----------------------------------------------------------------------------

RESULTS = [17, 0, 36, 5, 5, 12, 30, 1, 2, 3] * 20


@pytest.mark.parametrize("memory", [
    lambda: memoryview((ctypes.c_uint8 * len(RESULTS))(*RESULTS)),                # format '<B'
    lambda: memoryview((ctypes.c_int8 * len(RESULTS))(*RESULTS)),                 # format '<b'
    lambda: memoryview((ctypes.c_uint8 * (2 * len(RESULTS)))(*[r for r in RESULTS for _ in (0, 1)]))[::2],
], ids=["<B", "<b", "<B strided"])
def test_memory_of_single_bytes_with_a_byte_order_is_read_as_its_bytes(memory):
    expected = kestrel_odds.replay(bytes(RESULTS), 1, 100, 20, 50)
    assert kestrel_odds.replay(memory(), 1, 100, 20, 50) == expected


# ---- The fairness tests -------------------------------------------------------------------

def plain_chi_square_sf(statistic, df):
    """Q(df/2, statistic/2) summed over every term, as a plain rendering writes it."""
    h = statistic / 2
    terms = [i * math.log(h) - math.lgamma(i + 1) - h for i in range(df // 2)]
    top = max(terms)
    return min(1.0, math.exp(top) * math.fsum(math.exp(t - top) for t in terms))


@pytest.mark.parametrize("statistic, df", [(29.57, 36), (0.5, 2000), (10.0, 20000), (2e4, 20000), (3e4, 20000),
                                           (1e5, 2 * 10**5 + 2), (1e-3, 4000)])
def test_the_chi_square_tail_sums_only_the_terms_that_count(statistic, df):
    assert fairness.chi_square_sf(statistic, df) == plain_chi_square_sf(statistic, df)


def test_the_chi_square_tail_of_any_df_answers_at_once():
    # Poisson(5) stays below 5 * 10**11 but with a probability far below a
    # double's last bit; Poisson(5 * 10**14) passes 5 * 10**11 as surely.
    assert 1 - 1e-15 <= fairness.chi_square_sf(10.0, 10**12) <= 1.0
    assert fairness.chi_square_sf(1e15, LyingInt(10**12)) == 0.0
    with pytest.raises(TypeError, match="df must be an int, not float"):
        fairness.chi_square_sf(10.0, 36.0)


class Floating:
    """No number, but one that answers __float__ and __index__."""

    def __float__(self):
        raise AssertionError("its own __float__ was called")

    def __index__(self):
        raise AssertionError("its own __index__ was called")


@pytest.mark.parametrize("call, error, text", [
    (lambda: _engine.read_record(True, None, 10, None), TypeError, "fd must be an int, not bool"),
    (lambda: _engine.read_record(Floating(), None, 10, None), TypeError, "fd must be an int, not Floating"),
    (lambda: _engine.goal_count(array("d", [0, 0.5]).tobytes(), array("d", [0, 0.5]).tobytes(), Floating(), 10, 10,
                                None), TypeError, "left must be an int or a float, not Floating"),
    (lambda: _engine.tail(memoryview(array("d", [1.0])), array("d", [1.0]).tobytes(), 0, 0.05, 0), TypeError,
     "balances must be bytes or memory of single bytes"),
], ids=["fd a bool", "fd another object", "left another object", "memory of doubles named"])
def test_the_engines_own_arguments_are_taken_as_what_they_are(call, error, text):
    with pytest.raises(error, match=text):
        call()


# ---- What a fuzz of every public function found next ------------------------------------

class RaisingInt(int):
    """An int whose every number method and repr raises: only its held value may be used."""

    def _boom(self, *args):
        raise AssertionError("a method of the caller's int was called")

    __repr__ = __float__ = __index__ = __int__ = __abs__ = __mul__ = __rmul__ = __add__ = __radd__ = _boom
    __sub__ = __rsub__ = __lt__ = __le__ = __gt__ = __ge__ = __round__ = __neg__ = __truediv__ = _boom


class RaisingFloat(float):
    def _boom(self, *args):
        raise AssertionError("a method of the caller's float was called")

    __repr__ = __float__ = __abs__ = __mul__ = __rmul__ = __add__ = __radd__ = __sub__ = __rsub__ = _boom
    __lt__ = __le__ = __gt__ = __ge__ = __round__ = __neg__ = __truediv__ = _boom


def test_values_whose_own_methods_raise_are_taken_by_what_they_hold():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    assert percentage_band(odds.p_goal, RaisingInt(10000), RaisingFloat(0.95)) == odds.percentage_band(10000, 0.95)
    # (int(x) and float(x) are the held values here: the types' own methods, not the raising ones)
    assert fairness.chi_square_sf(RaisingFloat(10.0), 36) == fairness.chi_square_sf(10.0, 36)
    played = kestrel_odds.replay(bytes(range(37)) * 3, 1, 100, 20, 50, balances=RaisingInt(5))
    assert played == kestrel_odds.replay(bytes(range(37)) * 3, 1, 100, 20, 50, balances=5)
    search = kestrel_odds.best_base_unit([RaisingInt(1), 2], 100, 20, 50)
    assert search.table == kestrel_odds.best_base_unit([1, 2], 100, 20, 50).table
    assert not kestrel_odds.sweep(100, base_units=[RaisingInt(1000)], goals=20, max_losses=50)[0].p_goal


@pytest.mark.parametrize("call, error, text", [
    (lambda: percentage_band(0.5, RaisingFloat(3.0)), ValueError, "runs must be a whole number of at least 1, got 3.0"),
    (lambda: percentage_band(RaisingFloat(math.nan), 100), ValueError, "p must be a probability, got nan"),
    (lambda: kestrel_odds.exact_odds(1, 100, 20, 50, rules=RaisingInt(3)), ValueError,
     "rules must be 'simulator' or 'live', got 3"),
    (lambda: kestrel_odds.exact_odds(1, 100, 20, 50, rules=LyingFloat(1.0)), ValueError,
     "rules must be 'simulator' or 'live', got 1.0"),
    (lambda: kestrel_odds.replay(3, 1, 100, 20, 50), TypeError,
     "results must be bytes-like or an iterable of ints, not int"),
    (lambda: kestrel_odds.replay(b"\x01", 1, 100, 20, 50, balances=[]), TypeError,
     "balances must be True, False or a number of points, not list"),
    (lambda: kestrel_odds.best_base_unit(0.5, 100, 20, 50), TypeError,
     "base_units must be an iterable of numbers, not float"),
    (lambda: fairness.chi_square_sf(Decimal("1"), 36), TypeError, "statistic must be an int or a float, not Decimal"),
    (lambda: fairness.chi_square_sf(10**400, 36), ValueError, "statistic must lie within the float range"),
])
def test_refusals_name_the_argument_and_call_none_of_its_methods(call, error, text):
    with pytest.raises(error) as refused:
        call()
    assert str(refused.value).startswith(text), str(refused.value)


def test_a_refusal_inside_a_sweep_is_noted_without_the_values_own_repr():
    with pytest.raises(ValueError) as refused:
        kestrel_odds.sweep(100, base_units=1e-9, goals=[RaisingInt(20)], max_losses=50)
    assert refused.value.__notes__ == ["in the sweep at base_unit=1e-09, goal=20, max_loss=50"]


@pytest.mark.parametrize("statistic, df", [(68719476737, 68719476736), (9007199254740993, 2**63), (1e10, 10**10)])
def test_a_chi_square_too_wide_to_sum_is_refused_at_once(statistic, df):
    with pytest.raises(ValueError, match="^statistic and df are too large together"):
        fairness.chi_square_sf(statistic, df)


def test_a_chi_square_within_the_terms_summed_answers():
    # (the law of a chi-square of 2k degrees at 2k is near its median: within a few 1/sqrt(k) of 1/2)
    for k in (10**6, 10**7):
        assert abs(fairness.chi_square_sf(2.0 * k, 2 * k) - 0.5) < 1 / math.sqrt(k)


def test_the_engine_rounds_a_callers_money_to_cents_as_the_interpreter_would():
    import random

    draw = random.Random(30)
    values = ([draw.uniform(-1e6, 1e6) for _ in range(20000)] + [draw.uniform(1e9, 2**40) for _ in range(20000)]
              + [k / 1000 for k in range(-20000, 20000)] + [k / 100 + 0.005 for k in range(-20000, 20000)]
              + [draw.randint(-2**40 + 1, 2**40 - 1) for _ in range(2000)] + [2.675, 1.005, -0.005, -0.0, 0])
    assert [_engine.cents("amount", v) for v in values] == [round(round(v, 2) * 100) for v in values]
    # Past every balance either way: far past them all, however far the value is.
    assert [_engine.cents("amount", v) for v in (2**40, -2.0**40, 1e308, -10**300)] == [2**52, -2**52, 2**52, -2**52]
    assert _engine.cents("amount", LyingFloat(12.345)) == round(round(12.345, 2) * 100)
    for value, error in ((math.nan, ValueError), (10**400, ValueError), (Decimal("1"), TypeError), (True, TypeError)):
        with pytest.raises(error, match="^amount must "):
            _engine.cents("amount", value)
