"""Step profit: the gross return of a winning spin, profit_on_step."""
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import Kestrel
import plain_strategy as plain
from progression import bets_by_step
from values import outcome

# What one unit staked returns when its bet wins, the stake included: a
# street pays 11 to 1, a split 17 to 1, a straight-up number 35 to 1.
STREET_RETURN, SPLIT_RETURN, STRAIGHT_UP_RETURN = 12, 18, 36

BETS = bets_by_step()


def units_returned(number, step, splits, straight_ups):
    """What the bets of a step that hold `number` return, in base units: the
    bet on its street, each split holding it and each straight-up bet on it."""
    return (STREET_RETURN * Kestrel.amount_per_street(step)
            + SPLIT_RETURN * sum(number in split for split in splits) * Kestrel.amount_per_split(step)
            + STRAIGHT_UP_RETURN * straight_ups.count(number) * Kestrel.amount_per_straight_up_number(step))


@pytest.mark.parametrize("step, streets, splits, straight_ups", BETS, ids=[f"step {bets[0]}" for bets in BETS])
def test_each_payout_is_the_return_of_the_bets_that_hold_the_number(step, streets, splits, straight_ups):
    # Every number of every street bet, steps 1 to 11 (street 0 and the zero at step 11).
    for street in streets:
        for number in Kestrel.get_street_numbers(street):
            expected = units_returned(number, step, splits, straight_ups)
            for base_unit in (1, 2):
                got = Kestrel.profit_on_step(base_unit, number, streets, step)
                assert got == base_unit * expected and type(got) is int, (street, number, base_unit)


@pytest.mark.parametrize("step", [0, -1, -2])
def test_a_step_below_1_pays_the_return_of_step_8_scaled_down(step):
    _, streets, splits, straight_ups = BETS[7]
    for street in streets:
        for number in Kestrel.get_street_numbers(street):
            expected = round(units_returned(number, 8, splits, straight_ups) * 2 ** (step - 8), 2)
            got = Kestrel.profit_on_step(1, number, streets, step)
            assert got == expected and type(got) is float, (street, number)


@pytest.mark.parametrize("base_unit, result, streets, step, expected", [
    (1, 16, [5, 6, 7], 1, 30),
    (1, 17, [5, 6, 7], 1, 30),
    (1, 18, [5, 6, 7], 1, 12),
    (1, 22, [5, 6, 7], 1, None),
    (0.1, 13, [5], 3, 9.0),                   # 90 * 0.1 = 9.000000000000002, rounded
    (0.5, 17, [6], 10, 33792.0),              # (16896 * 0.5) * 4
    (1, 17, [6, 6], 2, 60),                   # a street twice pays as once
    (1, 16, [6, 6, 6], 4, 204),
    (1, 0, [0], 3, 54),                       # 0 is the last number of street 0
    (1, 0, [5, 6, 7], 3, None),
    (1, 0, [1, 12], 8, None),
    (1, 16, [6], 0, 57.0),                    # a step below 1 takes the last row
    (1, 17, [6], 0, 66.0),
    (1, 36, [], 5, None),
    (0.333, 16, [6], 1, 9.99),                # 9.99 (float noise rounded away)
    (0.0123, 17, [6], 2, 0.74),               # 0.738
    (0.001, 18, [6], 1, 0.01),                # 0.012
    (0.01234, 17, [6], 8, 208.5),             # 208.49664
    (0.00001, 16, [6], 10, 0.58),             # (14592 * 0.00001) * 4 = 0.58368: rounded once, at the end
    (0.125, 18, [6], 1, 1.5),
])
def test_worked_edges(base_unit, result, streets, step, expected):
    got = Kestrel.profit_on_step(base_unit, result, streets, step)
    assert got == expected and type(got) is type(expected)


def test_keywords_and_lists_left_alone():
    streets = [6, 5]
    assert Kestrel.profit_on_step(step=3, streets=streets, result=17, base_unit=2) == 144
    assert streets == [6, 5]


@pytest.mark.parametrize("base_unit, step, expected", [
    (1, 1, 30), (1, 9, 29184), (1, 0, 57.0), (1, -3, 7.12),  # 7.125 exactly: a tie, to even
    (2.0, 1, 60.0), (0.5, 9, 14592.0),
    (Fraction(1, 3), 1, Fraction(10)), (Fraction(1, 8), 9, Fraction(3648)), (Fraction(1, 3), 0, 19.0),
    (Decimal("0.10"), 1, Decimal("3.00")), (Decimal("0.1"), 9, Decimal("2918.4")),
    (True, 2, 42),
])
def test_result_type_follows_the_base_unit(base_unit, step, expected):
    got = Kestrel.profit_on_step(base_unit, 16, [6], step)
    assert got == expected and type(got) is type(expected)


def test_decimal_base_unit_below_step_8_fails_as_in_python():
    # 2 ** (step - 8) is a float there, and Decimal * float is refused.
    with pytest.raises(TypeError):
        Kestrel.profit_on_step(Decimal("0.1"), 16, [6], 0)


@pytest.mark.parametrize("step", [1, 2, 3, 5, 8, 9, 0])
def test_a_result_that_is_none_of_its_numbers_gives_the_int_0(step):
    # 16.5 lies in street 6 by the street arithmetic but equals none of 16, 17, 18.
    got = Kestrel.profit_on_step(1, 16.5, [6], step)
    assert got == 0 and type(got) is int
    assert Kestrel.profit_on_step(0.1, 16.5, [6], step) == 0
    assert type(Kestrel.profit_on_step(0.1, 16.5, [6], step)) is int


@pytest.mark.parametrize("result, expected", [(16.0, 30.0), (Decimal(17), 30.0), (Fraction(18), 12.0), (True, 30.0)])
def test_whole_results_of_other_types(result, expected):
    got = Kestrel.profit_on_step(1.0, result, [1, 6], 1)
    assert got == expected and type(got) is float


@pytest.mark.parametrize("streets", [None, 6, 6.0, "abc"])
def test_streets_without_membership_raise_type_error(streets):
    with pytest.raises(TypeError):
        Kestrel.profit_on_step(1, 17, streets, 1)


class Logged(int):
    """An int result that logs what it is compared with."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self

    def __eq__(self, other):
        self.log.append(other)
        return int(self) == other

    __hash__ = int.__hash__


@pytest.mark.parametrize("step", [1, 2, 3, 4, 6, 8, 9, 0])
@pytest.mark.parametrize("result", [16, 17, 18])
def test_comparisons_are_made_in_the_order_of_the_rules(step, result):
    logs = {}
    for name, module in (("module", Kestrel), ("python", plain)):
        log = []
        module.profit_on_step(1, Logged(result, log), [6], step)
        logs[name] = log
    assert logs["module"] == logs["python"]
    # For instance step 2, middle number: tested against 0 (the zero), then
    # the first and the last number, then the middle one.
    if (step, result) == (2, 17):
        assert logs["module"] == [0, 16, 18, 17]


def test_other_steps_scale_after_multiplying_by_the_base_unit():
    # With Decimals at their 28-digit precision the order of the two
    # multiplications shows in the result: (14592 * b) * 2 ** (step - 8).
    # At steps 80 and 83, (14592 * 2 ** (step - 8)) * b or 14592 * (b * 2 **
    # (step - 8)) would end in another last digit.
    base_unit = Decimal("0.1234567890123456789012345678")
    for step in (80, 83):
        got = Kestrel.profit_on_step(base_unit, 16, [6], step)
        assert got == round((14592 * base_unit) * 2 ** (step - 8), 2), step
        assert got == plain.profit_on_step(base_unit, 16, [6], step)


# ---- The Python rendering as oracle ----

base_units = st.one_of(
    st.integers(-5, 10**6),
    st.floats(-10, 10**4, allow_nan=False),
    st.decimals("0.0001", "1000", places=4).map(float),
    st.fractions(-100, 1000, max_denominator=1000),
    st.decimals("-10", "10000", places=5, allow_nan=False, allow_infinity=False),
    st.sampled_from([2**53 + 1, 10**20, 1e300, 0.005, 0.015, 0.125, 1.005]),
)
results = st.one_of(
    st.integers(0, 36),
    st.sampled_from([16.5, 16.0, -3, 37, 40, 2**60, Decimal(17), Decimal("17.5"), Fraction(35, 2), True]),
)
street_lists = st.lists(st.one_of(st.integers(-1, 13), st.sampled_from([6.0, Decimal(6), 2**60])), max_size=5)
steps = st.one_of(st.integers(-2, 20), st.sampled_from([1.0, 8.0, 9.0, 2.5, True]))


@settings(max_examples=600, deadline=None)
@given(base_unit=base_units, result=results, streets=street_lists, step=steps)
def test_matches_the_python_rendering(base_unit, result, streets, step):
    expected = outcome(plain.profit_on_step, base_unit, result, list(streets), step)
    got = outcome(Kestrel.profit_on_step, base_unit, result, list(streets), step)
    assert got == expected
