"""Street arithmetic and the stakes per step, as the host sees them.

The worked cases come from the layout and the staking plan; the properties
hold the module to the plain Python rendering of the same rules for every
kind of number the host might pass (values, result types and errors).
"""
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Kestrel
import plain_strategy as plain
from progression import ANCHORS, bets_by_step
from values import FloatLike, IntLike, outcome, typed

STAKES = ["amount_per_street", "amount_per_split", "amount_per_straight_up_number", "bet_amount_per_step"]


# ---- Streets -------------------------------------------------------------------------------

@pytest.mark.parametrize("result, street", [
    (0, 0), (1, 1), (2, 1), (3, 1), (16, 6), (17, 6), (18, 6), (34, 12), (35, 12), (36, 12),
    (37, 13), (-1, 0), (-2, 0), (-3, -1), (-4, -1),
    (3.0, 1), (36.0, 12), (17.0, 6), (0.0, 0), (True, 1), (False, 0),
])
def test_find_street_gives_an_int_street(result, street):
    assert typed(Kestrel.find_street(result)) == typed(street)


def test_find_street_covers_the_wheel_and_each_number_lies_in_its_street():
    for n in range(1, 37):
        street = Kestrel.find_street(n)
        assert street == (n - 1) // 3 + 1, n
        numbers = Kestrel.get_street_numbers(street)
        assert numbers.index(n) == (n - 1) % 3, n
    assert [Kestrel.find_street(n) for n in range(38)] == [0] + [s for s in range(1, 13) for _ in range(3)] + [13]


@pytest.mark.parametrize("street, numbers", [
    (0, [-2, -1, 0]), (1, [1, 2, 3]), (6, [16, 17, 18]), (12, [34, 35, 36]), (-1, [-5, -4, -3]),
    (13, [37, 38, 39]), (True, [1, 2, 3]), (2.0, [4.0, 5.0, 6.0]),
    (Fraction(4, 3), [Fraction(2), Fraction(3), Fraction(4)]),
])
def test_get_street_numbers(street, numbers):
    assert typed(Kestrel.get_street_numbers(street)) == typed(numbers)


def test_get_street_numbers_gives_a_fresh_list_every_call():
    first = Kestrel.get_street_numbers(1)
    second = Kestrel.get_street_numbers(1)
    assert first is not second
    first.append(99)
    first[0] = -7
    assert second == [1, 2, 3]
    assert Kestrel.get_street_numbers(1) == [1, 2, 3]


@pytest.mark.parametrize("function, value, operation", [
    ("find_street", "3", lambda: "3" % 3),
    ("find_street", "%d", lambda: "%d" / 3),  # "%d" % 3 works, so the division is what fails
    ("find_street", None, lambda: None % 3),
    ("get_street_numbers", "1", lambda: "1" - 1),
    ("get_street_numbers", [1], lambda: [1] - 1),
    ("amount_per_street", "4", lambda: "4" <= 3),
    ("amount_per_split", "4", lambda: "4" <= 3),
    ("amount_per_straight_up_number", "4", lambda: "4" - 8),  # equality with a text is just False
    ("bet_amount_per_step", "4", lambda: "4" - 8),
])
def test_values_without_the_arithmetic_raise_the_operations_type_error(function, value, operation):
    with pytest.raises(TypeError) as expected:
        operation()
    with pytest.raises(TypeError) as actual:
        getattr(Kestrel, function)(value)
    assert str(actual.value) == str(expected.value)


# ---- Stakes --------------------------------------------------------------------------------

# (step, per street, per split, per straight-up, whole step); a list, since 1, 1.0 and True are
# equal dict keys.
PLAN = [
    (-1, (-1, 1, 0.25, 25.0)),
    (0, (0, 1, 0.5, 50.0)),
    (1, (1, 1, 0, 6)),
    (2, (2, 1, 0, 16)),
    (3, (3, 1, 1, 30)),
    (4, (8, 2, 2, 96)),
    (5, (20, 4, 4, 280)),
    (6, (80, 16, 16, 1280)),
    (7, (160, 32, 32, 2880)),
    (8, (640, 128, 128, 12800)),
    (9, (1280, 256, 256, 25600)),
    (10, (2560, 512, 512, 51200)),
    (100, (640 * 2**92, 128 * 2**92, 128 * 2**92, 12800 * 2**92)),
    (4.0, (8, 2, 2, 96)),
    (8.0, (640, 128, 128, 12800)),
    (9.0, (1280.0, 256.0, 256.0, 25600.0)),
    (2.5, (2.5, 1, 128 * 2**-5.5, 12800 * 2**-5.5)),
    (True, (True, 1, 0, 6)),
    (False, (False, 1, 0.5, 50.0)),
]


@pytest.mark.parametrize("step, expected", PLAN, ids=[repr(row[0]) for row in PLAN])
def test_stakes_per_step(step, expected):
    got = tuple(getattr(Kestrel, name)(step) for name in STAKES)
    assert typed(got) == typed(expected)


@pytest.mark.parametrize("step, streets, splits, straight_ups", bets_by_step(),
                         ids=[f"step {step}" for step in range(1, len(ANCHORS) + 1)])
def test_a_step_costs_what_its_bets_cost_and_beyond_step_8_twice_the_step_before(
        step, streets, splits, straight_ups):
    if step <= 8:
        assert Kestrel.bet_amount_per_step(step) == (
            len(streets) * Kestrel.amount_per_street(step)
            + len(splits) * Kestrel.amount_per_split(step)
            + len(straight_ups) * Kestrel.amount_per_straight_up_number(step))
    else:
        # The grown lists would cost more: every stake doubles instead.
        for name in STAKES:
            stake = getattr(Kestrel, name)
            assert stake(step) == 2 * stake(step - 1), name


def test_step_100_gives_exact_unbounded_ints():
    total = Kestrel.bet_amount_per_step(100)
    assert type(total) is int
    assert total == 63382530011411470074835160268800  # 12800 * 2**92, digit for digit
    assert total.bit_length() == 106


@pytest.mark.parametrize("step", [3, 2, 1, 0, -1, -1000, -10**30, True, False, 2.5, 3.0, -0.0,
                                  Fraction(5, 2), Decimal("2.5")], ids=repr)
def test_amount_per_street_gives_a_low_step_back_itself(step):
    assert Kestrel.amount_per_street(step) is step


# ---- The plain Python rendering as oracle ----------------------------------------------------

def numbers(int_range, fraction_range):
    lo, hi = int_range
    return st.one_of(
        st.integers(-40, 40),
        st.integers(lo, hi),
        st.booleans(),
        st.floats(allow_nan=True, allow_infinity=True),
        st.floats(-40, 40).map(lambda x: float(round(x * 2)) / 2),  # whole and half steps
        st.fractions(min_value=fraction_range[0], max_value=fraction_range[1]),
        st.decimals(allow_nan=True, allow_infinity=True),
        st.decimals(-40, 40, places=1),
        st.integers(-40, 40).map(IntLike),
        st.floats(-40, 40).map(FloatLike),
    )


ORACLE = settings(max_examples=600, derandomize=True, database=None, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow])


@ORACLE
@given(value=numbers((-2**3000, 2**3000), (-10**40, 10**40)))
@pytest.mark.parametrize("name", ["find_street", "get_street_numbers"])
def test_streets_match_the_plain_rules(name, value):
    assert outcome(getattr(Kestrel, name), value) == outcome(getattr(plain, name), value)


# Big positive steps would make the plain rules build ints of astronomical size,
# so positive ints and fractions are kept to a few thousand.
@ORACLE
@given(value=numbers((-2**3000, 4000), (-4000, 4000)))
@pytest.mark.parametrize("name", STAKES)
def test_stakes_match_the_plain_rules(name, value):
    assert outcome(getattr(Kestrel, name), value) == outcome(getattr(plain, name), value)
