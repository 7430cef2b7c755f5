"""The run simulator, Kestrel_Simulator, against scripted and seeded spins.

Every expected answer below is worked out by hand from the rules of a run;
the comments give the balance after each spin.
"""
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import Kestrel
import plain_strategy as plain
from spin_sources import Script, ScriptExhausted, Seeded, spinning
from values import Boom, FloatLike, IntLike, outcome


def python_numbers(value):
    return FloatLike(value) if isinstance(value, float) else IntLike(value)


def decimal(value):
    return Decimal(repr(value)) if isinstance(value, float) else Decimal(value)


FORMS = {"as given": lambda v: v, "number subclasses": python_numbers, "decimals": decimal}


def simulate(amounts, spins, module=Kestrel):
    """Answer of one run against the scripted spins, and the spins it used."""
    with spinning(Script(spins)) as source:
        answer = module.Kestrel_Simulator(*amounts)
    return answer, source.calls


# ---- Scripted runs worked out by hand ----------------------------------------

# Base unit 1, balance 100 000, goal 100, loss limit 90 000 (floor 10 000).
# step: stake -> balance after the stake; result -> balance after the spin
LONG_RUN_AMOUNTS = (1, 100000, 100, 90000)
LONG_RUN = [
    0,   # 1: streets 5, 6, 7 (around 17): 6 -> 99994; street 0 loses
    1,   # 2: + street 0: 16 -> 99978; street 1 loses
    4,   # 3: + street 1: 30 -> 99948; street 2 loses
    7,   # 4: + street 2: 96 -> 99852; street 3 loses
    10,  # 5: + street 3: 280 -> 99572; street 4 loses
    22,  # 6: + street 4: 1280 -> 98292; street 8 loses
    13,  # 7: + street 8: 2880 -> 95412; 13, first of street 5, pays 3648 -> 99060,
         #    below the mark of 100000: step 7 and its stake stay
    25,  # 7: + street 5: 2880 -> 96180; street 9 loses
    28,  # 8: + street 9: 12800 -> 83380; street 10 loses
    29,  # 9: + street 10: twice 12800 = 25600 -> 57780; 29, middle of street 10,
         #    pays 16896 * 2 = 33792 -> 91572, below the mark: step 9 stays
    32,  # 9: + street 10: 25600 -> 65972; street 11 loses
    31,  # 10: + street 11: 51200 -> 14772; 31, first of street 11, pays
         #    14592 * 4 = 58368 -> 73140, below the mark: step 10 stays
    35,  # 10: + street 11: 51200 -> 21940; street 12 loses
]      # 11: the stake 102400 does not fit above 10000: "no" after 13 spins


def test_long_run_by_hand():
    assert simulate(LONG_RUN_AMOUNTS, LONG_RUN) == ("no", 13)


# The run goes on while the balance is at least the floor plus the next
# stake: balance - next stake (the balance once staked, 99994, 99978, ...
# above) must be >= 100000 - max_loss. A loss limit one short of the
# balance once staked stops the run just before that spin; an exact fit
# lets it through, to the next balance once staked that is lower.
@pytest.mark.parametrize("max_loss, spins", [
    (5, 0), (6, 1),                  # 99994 once staked for spin 1
    (21, 1), (22, 2),                # 99978 for spin 2
    (4587, 6), (4588, 8),            # 95412 for spin 7; 96180 for spin 8 fits too
    (16619, 8), (16620, 9),          # 83380 for spin 9
    (42219, 9), (42220, 11),         # 57780 for spin 10; 65972 for spin 11
    (85227, 11), (85228, 13),        # 14772 for spin 12; 21940 for spin 13
])
def test_long_run_stops_where_the_next_stake_no_longer_fits(max_loss, spins):
    assert simulate((1, 100000, 100, max_loss), LONG_RUN) == ("no", spins)


# Base unit 1, balance 100, loss limit 100:
#   1: streets 5, 6, 7: 6 -> 94; 16 (first of street 6) pays 30 -> 124,
#      the new mark: back to step 1, stake 6
#   2: streets 5, 6, 7 (around 16): 6 -> 118; 3 (street 1) loses
#   3: + street 1: 16 -> 102; 2 (middle of street 1) pays 60 -> 162, the new mark
SHORT_RUN = [16, 3, 2]


@pytest.mark.parametrize("goal, expected", [
    (24, ("yes", 1)),     # 124 reaches 100 + 24
    (25, ("yes", 3)),
    (62, ("yes", 3)),     # 162 reaches 100 + 62
    (0.004, ("yes", 0)),  # the goal rounds to 0: reached before any spin
])
def test_short_run_by_hand(goal, expected):
    assert simulate((1, 100, goal, 100), SHORT_RUN) == expected


def test_short_run_asks_for_a_fourth_spin_when_162_is_short_of_the_goal():
    with spinning(Script(SHORT_RUN)) as source, pytest.raises(ScriptExhausted):
        Kestrel.Kestrel_Simulator(1, 100, 63, 100)
    assert source.calls == 4


# Base unit 0.00000984375, balance 100, goal 1, loss limit 1.98 (floor 98.02).
# Stakes: step 1 6 * b = 0.0000590625 (not rounded), steps 2..5 round to 0.0,
# step 6 0.0126 -> 0.01, step 7 0.02835 -> 0.03, step 8 0.126 -> 0.13, then
# each further step twice the stake before: 0.26, 0.52, 1.04. (The step
# table scaled up, 12800 * 2 ** (step - 8) * b, would give 0.25, 0.5, 1.01.)
# Ten losses on ten new streets:
#   100.0 (1..5), 99.99 (6), 99.96 (7), 99.83 (8), 99.57 (9), 99.05 (10);
# step 11 would stake 1.04: 99.05 < 98.02 + 1.04 = 99.06, "no" after 10
# spins. (With the scaled table: 99.08 >= 98.02 + 1.01, an eleventh spin.)
DOUBLING_AMOUNTS = (0.00000984375, 100, 1, 1.98)
DOUBLING_RUN = [0, 1, 4, 7, 10, 22, 25, 28, 31, 34]

# Base unit 0.0002, balance 100, goal 0.02, loss limit 1:
#   1: streets 5, 6, 7: 6 * b = 0.0012 -> 100.0; 0 loses; step 2 stakes round(0.0032) = 0.0
#   2: + street 0: -> 100.0; 1 (street 1) loses; step 3 stakes round(0.006) = 0.01
#   3: + street 1: -> 99.99; 3 (last of street 1) pays round(54 * b) = 0.01 -> 100.0,
#      exactly the mark of 100: back to step 1, stake round(0.0012) = 0.0
#   4: street 1 opens across the wrap, streets 12, 1, 2: -> 100.0; 35 (middle of
#      street 12) pays round(30 * b) = 0.01 -> 100.01, the new mark
#   5: street 12 opens across the wrap, streets 11, 12, 1: -> 100.01; 2 (middle
#      of street 1) pays 0.01 -> 100.02, the goal: "yes" after 5 spins
EXACT_MARK_AMOUNTS = (0.0002, 100, 0.02, 1)
EXACT_MARK_RUN = [0, 1, 3, 35, 2]

# Base unit 0.1234, balance 100, loss limit 0.75 (floor 99.25), goal 5:
#   1: first stake 0.7404, not rounded (99.25 + 0.7404 <= 100) -> 99.26;
#      16 pays round(3.702) = 3.7 -> 102.96, the new mark; stake now 0.74
#   2: -> 102.22; 18 (last of street 6) pays round(1.4808) = 1.48 -> 103.7
#   3: -> 102.96; 17 pays 3.7 -> 106.66, the goal: "yes" after 3 spins
ODD_UNIT_RUN = [16, 18, 17]

HAND_RUNS = {
    "long run": (LONG_RUN_AMOUNTS, LONG_RUN, ("no", 13)),
    "short run": ((1, 100, 50, 100), SHORT_RUN, ("yes", 3)),
    "doubling past step 8": (DOUBLING_AMOUNTS, DOUBLING_RUN, ("no", 10)),
    "win exactly at the mark": (EXACT_MARK_AMOUNTS, EXACT_MARK_RUN, ("yes", 5)),
    "base unit with 4 decimals": ((0.1234, 100, 5, 0.75), ODD_UNIT_RUN, ("yes", 3)),
    # 1: 0.7404 -> 99.26; 22 loses; step 2 stakes round(1.9744) = 1.97 > 99.26 - 99.25
    "base unit with 4 decimals, one loss": ((0.1234, 100, 1, 0.75), [22], ("no", 1)),
    # 0.7404 does not fit: 99.26 + 0.7404 > 100 (a rounded 0.74 would)
    "unrounded first stake does not fit": ((0.1234, 100, 1, 0.74), [], ("no", 0)),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", HAND_RUNS)
def test_hand_worked_runs(name, form):
    amounts, spins, expected = HAND_RUNS[name]
    assert simulate([FORMS[form](a) for a in amounts], spins) == expected


@pytest.mark.parametrize("result", range(37))
def test_first_spin_is_chosen_around_17(result):
    # Balance 100, loss limit 6: one spin of 6 fits, step 2's 16 does not.
    # Streets 5, 6, 7 hold 13..21; any hit there reaches the goal of 1.
    expected = "yes" if 13 <= result <= 21 else "no"
    assert simulate((1, 100, 1, 6), [result]) == (expected, 1)


@pytest.mark.parametrize("amounts, expected", [
    ((1, 100, 0, 50), "yes"),
    ((1, 100, -5, 50), "yes"),
    ((1, 100, 0.004, 50), "yes"),      # goal rounds to 0.0
    ((1, 100, 0, 0), "yes"),
    ((1, 100, 10, 5), "no"),           # max_loss below 6 * base unit
    ((1, 100, 10, 5.994), "no"),       # rounds to 5.99
    ((2, 100, 10, 11.99), "no"),
    ((0.5, 0, 10, 2.99), "no"),
])
def test_runs_that_end_before_any_spin(amounts, expected):
    answer, calls = simulate(amounts, [])
    assert answer == expected and type(answer) is str and calls == 0


def test_a_run_without_spins_does_not_look_for_the_spin_source(monkeypatch):
    # The host's spin source is reached only when a spin is due.
    monkeypatch.delattr(Kestrel.Percentages, "spin_wheel")
    assert Kestrel.Kestrel_Simulator(1, 100, 0, 50) == "yes"
    with pytest.raises(AttributeError, match="spin_wheel"):
        Kestrel.Kestrel_Simulator(1, 100, 10, 50)


def test_loss_limit_is_rounded_before_the_first_test():
    # 5.996 rounds to 6.0: the first stake of 6 fits; 16 wins.
    assert simulate((1, 100, 1, 5.996), [16]) == ("yes", 1)


def test_answers_are_exactly_the_texts_yes_and_no_and_nothing_is_printed(capsys):
    for spins, expected in (([16], "yes"), ([0], "no")):
        answer, _ = simulate((1, 100, 1, 6), spins)
        assert type(answer) is str and answer == expected
    assert capsys.readouterr() == ("", "")


def test_keywords():
    with spinning(Script([16, 0])) as source:
        assert Kestrel.Kestrel_Simulator(base_unit=1, goal=1, max_loss=6, initial_balance=100) == "yes"
        assert Kestrel.Kestrel_Simulator(1, 100, max_loss=6, goal=1) == "no"
    assert source.calls == 2


# ---- Refused settings: ValueError before any spin ------------------------------

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("amounts", [
    (0, 100, 10, 50), (0.0, 100, 10, 50), (-0.0, 100, 10, 50), (-1, 100, 10, 50), (-0.01, 100, 10, 50),
    (Decimal(0), 100, 10, 50), (Fraction(-1, 2), 100, 10, 50), (-INF, 100, 10, 50),
    (NAN, 100, 10, 50), (INF, 100, 10, 50),
    (1, NAN, 10, 50), (1, 100, NAN, 50), (1, 100, 10, NAN),
    (1, INF, 10, 50), (1, -INF, 10, 50), (1, 100, INF, 50), (1, 100, -INF, 50), (1, 100, 10, INF),
    (1, 100, INF, INF),                                   # a run that could never end
    (1, Decimal("NaN"), 10, 50), (1, 100, Decimal("NaN"), 50), (1, 100, 10, Decimal("NaN")),
    (Decimal("Infinity"), 100, 10, 50), (1, 100, Decimal("Infinity"), Decimal("Infinity")),
    (FloatLike(NAN), 100, 10, 50), (1, FloatLike(INF), 10, 50),
    (Decimal("NaN"), 100, 10, 50),                        # not InvalidOperation from "<= 0"
])
def test_refused_settings_raise_value_error_before_any_spin(amounts):
    with spinning(Script([])) as source, pytest.raises(ValueError):
        Kestrel.Kestrel_Simulator(*amounts)
    assert source.calls == 0


# ---- Errors from the spin source ----------------------------------------------

@pytest.mark.parametrize("error", [Boom("spin failed"), KeyboardInterrupt(), StopIteration(), SystemExit(3)])
def test_errors_from_spin_wheel_propagate_unchanged(error):
    spins = iter([0, 1])

    def spin_wheel():
        for result in spins:
            return result
        raise error

    with spinning(spin_wheel), pytest.raises(BaseException) as caught:
        Kestrel.Kestrel_Simulator(1, 1000, 100, 900)
    assert caught.value is error


# ---- Odd spin results: as the Python rendering treats them ----------------------

ODD_RESULTS = [
    [16.0, 17.0, 3.0],
    [16.5, 16.5, 0.5],                     # in street 6, but none of its numbers: pays 0
    [16.5, 2, 16.5],
    [10**20, 10**20, 10**20 + 1],
    [2**48, 2**48 + 1, 2**48 + 2, 2**48 + 1],
    [-3, -3, 40, 40, -4, 37, 0],
    [200, 200, -100, -100, 2**40, 2**40, 190, 192],   # streets far outside 0..12
    [Decimal(17), Decimal(0), Decimal("16.5"), Decimal(0)],
    [Fraction(35, 2), Fraction(51, 3), True, False, True],
    [IntLike(16), IntLike(0), IntLike(0)],
    [FloatLike(13.0), FloatLike(2.0), 1e300, 1e300],
    [0, float("nan")],
    [1, 2, float("inf")],
    ["17"],
    [0, None],
    [3j],
]


@pytest.mark.parametrize("amounts", [(1, 100, 20, 200), (0.1, 50, 3, 30), (Decimal("0.5"), 100, 10, 100)])
@pytest.mark.parametrize("odd", ODD_RESULTS, ids=repr)
def test_odd_spin_results_match_the_python_rendering(odd, amounts):
    got = []
    for module in (plain, Kestrel):
        with spinning(Seeded(7, prefix=odd)) as source:
            got.append((outcome(module.Kestrel_Simulator, *amounts), source.calls))
    assert got[1] == got[0]


@pytest.mark.parametrize("amounts", [
    (Fraction(1, 2), 100.5, 10.25, 50),
    (True, 100, 10, 50),
    (1, True, 10, 50),
    (1, 100, 10, False),
    (2**64, 2**70, 2**65, 7 * 2**66),
    (0.25, 2**53 + 1, 10, 50),
    (IntLike(2), 100.5, FloatLike(10.0), 60),
    (Decimal("0.5"), 100.0, 10, 50),     # Decimal and float do not mix: TypeError
    (0.5, Decimal(100), 10, 50),
    (1, "100", 10, 50),
    (1, 100, None, 50),
    (1, 100, 10, 5j),
], ids=repr)
def test_mixed_amount_types_match_the_python_rendering(amounts):
    assert run_with_seed(Kestrel, amounts, 3) == run_with_seed(plain, amounts, 3)


# ---- Property tests on seeded spins ----------------------------------------------

base_units = st.one_of(
    st.integers(1, 5),
    st.decimals("0.001", "5", places=2).map(float),
    st.decimals("0.001", "5", places=4).map(float),
    st.floats(0.001, 5),
)


@st.composite
def run_amounts(draw):
    """Amounts of runs that spin and stay short: a goal of up to 400 base units."""
    base_unit = draw(base_units)
    as_int = isinstance(base_unit, int)
    initial = draw(st.one_of(
        st.integers(0, 10**6),
        st.floats(-1000, 10**6),
        st.decimals("0", "100000", places=3).map(float),
        st.sampled_from([2.0**44 - 0.5, 2.0**44 + 0.5, 2.0**45 + 0.25, 2.0**46 + 0.125, 2**44 + 1, 2**45 + 3]),
    ))

    def scaled(units):
        units = draw(units)
        amount = units * base_unit
        return amount if not as_int or isinstance(units, int) else round(amount, draw(st.integers(0, 3)))

    # Runs that spin (those that end at once are covered above).
    goal = scaled(st.one_of(st.integers(1, 400), st.floats(1, 400)))
    max_loss = scaled(st.one_of(st.integers(6, 100_000), st.floats(6, 100_000)))
    return (base_unit, initial, goal, max_loss)


def run_with_seed(module, amounts, seed, prefix=()):
    with spinning(Seeded(seed, prefix)) as source:
        return outcome(module.Kestrel_Simulator, *amounts), source.calls


SIMULATION = settings(max_examples=500, deadline=None)


@SIMULATION
@given(amounts=run_amounts(), seed=st.integers(0, 2**32))
def test_matches_the_python_rendering(amounts, seed):
    expected = run_with_seed(plain, amounts, seed)
    assert run_with_seed(Kestrel, amounts, seed) == expected


@settings(max_examples=200, deadline=None)
@given(base_unit=base_units, initial=st.one_of(st.integers(0, 10**6), st.floats(0, 10**6)),
       goal=st.integers(200, 400), max_loss=st.integers(30_000, 100_000), seed=st.integers(0, 2**32),
       losses=st.integers(0, len(DOUBLING_RUN)))
def test_long_runs_past_step_8_match_the_python_rendering(base_unit, initial, goal, max_loss, seed, losses):
    # The run opens with up to ten losses on new streets, up to step 11.
    amounts = (base_unit, initial, goal * base_unit, max_loss * base_unit)
    prefix = DOUBLING_RUN[:losses]
    expected = run_with_seed(plain, amounts, seed, prefix)
    assert run_with_seed(Kestrel, amounts, seed, prefix) == expected
    assert run_with_seed(Kestrel, [python_numbers(a) for a in amounts], seed, prefix) == expected
    assert run_with_seed(Kestrel, [decimal(a) for a in amounts], seed, prefix) == \
        run_with_seed(plain, [decimal(a) for a in amounts], seed, prefix)


@SIMULATION
@given(amounts=run_amounts(), seed=st.integers(0, 2**32))
def test_python_number_path_matches_the_native_path(amounts, seed):
    native = run_with_seed(Kestrel, amounts, seed)
    assert run_with_seed(Kestrel, [python_numbers(a) for a in amounts], seed) == native
    # One amount alone off the native path is enough to take the other road.
    for i in range(4):
        mixed = list(amounts)
        mixed[i] = python_numbers(mixed[i])
        assert run_with_seed(Kestrel, mixed, seed) == native


@SIMULATION
@given(amounts=run_amounts(), seed=st.integers(0, 2**32))
def test_decimal_and_fraction_amounts_match_the_python_rendering(amounts, seed):
    for convert in (decimal, Fraction):
        converted = [convert(a) for a in amounts]
        expected = run_with_seed(plain, converted, seed)
        assert run_with_seed(Kestrel, converted, seed) == expected


@SIMULATION
@given(base_unit=st.integers(1, 5), initial=st.integers(2**53 - 10, 2**70),
       goal=st.integers(-2, 40), max_loss=st.integers(0, 2500), seed=st.integers(0, 2**32))
def test_ints_beyond_double_precision_match_the_python_rendering(base_unit, initial, goal, max_loss, seed):
    amounts = (base_unit, initial, goal * base_unit, max_loss * base_unit)
    expected = run_with_seed(plain, amounts, seed)
    assert run_with_seed(Kestrel, amounts, seed) == expected


@settings(max_examples=300, deadline=None)
@given(base_unit=st.decimals("0.0005", "0.01", places=6).map(float), seed=st.integers(0, 2**32))
def test_small_base_units_with_many_decimals_match_the_python_rendering(base_unit, seed):
    # Stakes and payouts of a few hundredths, where every rounding counts.
    amounts = (base_unit, 100, 0.05, 1)
    expected = run_with_seed(plain, amounts, seed)
    assert run_with_seed(Kestrel, amounts, seed) == expected
