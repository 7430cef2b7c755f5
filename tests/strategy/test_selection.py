"""Bet target selection: bet_on_streets, bet_on_splits, bet_on_straight_up_numbers.

The caller owns the three lists and always takes the returned ones; some
calls append to the passed list and return it, others return a new list
and leave the passed one alone. Both are checked with `is`.
"""
import copy
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import Kestrel
import plain_strategy as plain
from values import outcome, typed

# A progression opened on 17, then losing to 32, 2, 24, 9, 28, 36 and 12,
# each losing number the anchor of the next step.
# step, anchor, last street, streets afterwards, added splits, added straight-ups
PROGRESSION = [
    (1, 17, -1, [5, 6, 7], [[13, 14], [16, 17], [19, 20]], []),
    (2, 32, 11, [5, 6, 7, 11], [[31, 32], [32, 33], [14, 15], [17, 18], [20, 21]], []),
    (3, 2, 1, [5, 6, 7, 11, 1], [[1, 2], [2, 3]], [13, 16, 19, 31, 1]),
    (4, 24, 8, [5, 6, 7, 11, 1, 8], [[22, 23], [23, 24]], [22, 15, 18, 21, 33, 3, 24]),
    (5, 9, 3, [5, 6, 7, 11, 1, 8, 3], [[7, 8], [8, 9]], [7, 9, 14, 17, 20, 32, 2, 23, 8]),
    (6, 28, 10, [5, 6, 7, 11, 1, 8, 3, 10], [[28, 29], [29, 30]], [28, 29, 30]),
    (7, 36, 12, [5, 6, 7, 11, 1, 8, 3, 10, 12], [[34, 35], [35, 36]], [34, 35, 36]),
    (8, 12, 4, [5, 6, 7, 11, 1, 8, 3, 10, 12, 4], [[10, 11], [11, 12]], [10, 11, 12]),
]

# Sizes of the three lists after each step when every anchor after step 1
# lies outside the streets already chosen (true of the progression above).
SIZES = {1: (3, 3, 0), 2: (4, 8, 0), 3: (5, 10, 5), 4: (6, 12, 12),
         5: (7, 14, 21), 6: (8, 16, 24), 7: (9, 18, 27), 8: (10, 20, 30)}


def test_worked_progression_chained_as_callers_do():
    streets, splits, numbers = [], [], []
    for step, anchor, last, streets_after, added_splits, added_numbers in PROGRESSION:
        passed_streets, passed_splits, passed_numbers = streets, splits, numbers
        splits_before, numbers_before = len(splits), len(numbers)

        pair = Kestrel.bet_on_streets(anchor, step, streets)
        assert type(pair) is tuple and len(pair) == 2
        streets, last_street = pair
        splits = Kestrel.bet_on_splits(step, splits, streets, last_street)
        numbers = Kestrel.bet_on_straight_up_numbers(step, numbers, streets, last_street)

        assert typed(last_street) == typed(last), step
        assert typed(streets) == typed(streets_after), step
        assert typed(splits[splits_before:]) == typed(added_splits), step
        # Steps 1 and 2 bet no straight-up number: a new empty list each time.
        start = 0 if step <= 2 else numbers_before
        assert typed(numbers[start:]) == typed(added_numbers), step
        assert (len(streets), len(splits), len(numbers)) == SIZES[step]

        # Identities: the passed list comes back (grown) except for the
        # straight-ups of steps 1 and 2, which are a new list.
        assert streets is passed_streets
        assert splits is passed_splits
        assert (numbers is passed_numbers) == (step >= 3)


STREET_1_SPLITS = [[34, 35], [1, 2], [4, 5]]
STREET_12_SPLITS = [[31, 32], [34, 35], [1, 2]]


@pytest.mark.parametrize("anchor, opened, first_splits", [
    (1, [12, 1, 2], STREET_1_SPLITS), (2, [12, 1, 2], STREET_1_SPLITS), (3, [12, 1, 2], STREET_1_SPLITS),
    (34, [11, 12, 1], STREET_12_SPLITS), (35, [11, 12, 1], STREET_12_SPLITS), (36, [11, 12, 1], STREET_12_SPLITS),
])
def test_step_1_wraps_around_on_a_new_list(anchor, opened, first_splits):
    passed = [4, 9]
    streets, last_street = Kestrel.bet_on_streets(anchor, 1, passed)
    assert streets == opened and streets is not passed
    assert passed == [4, 9]
    assert last_street == -1
    # The splits of step 1: the first split of each opened street, in order.
    assert Kestrel.bet_on_splits(1, [], streets, last_street) == first_splits


@pytest.mark.parametrize("anchor, passed, returned", [
    (17, [4], [4, 5, 6, 7]),
    (17, [], [5, 6, 7]),
    (4, [8, 8], [8, 8, 1, 2, 3]),      # street 2: its neighbours 1 and 3, no wrap
    (33, [], [10, 11, 12]),            # street 11: its neighbours 10 and 12, no wrap
    (0, [], [-1, 0, 1]),               # the zero: street 0 and its arithmetic neighbours
])
def test_step_1_otherwise_appends_to_the_passed_list(anchor, passed, returned):
    streets, last_street = Kestrel.bet_on_streets(anchor, 1, passed)
    assert streets is passed and streets == returned
    assert typed(last_street) == typed(-1)


def test_anchor_0_at_step_1():
    streets, last_street = Kestrel.bet_on_streets(0, 1, [])
    assert streets == [-1, 0, 1]
    # Street -1 holds -5, -4, -3; street 0 holds -2, -1, 0; street 1 holds 1, 2, 3.
    assert Kestrel.bet_on_splits(1, [], streets, last_street) == [[-5, -4], [-2, -1], [1, 2]]
    assert Kestrel.bet_on_straight_up_numbers(1, [7], streets, last_street) == []


@pytest.mark.parametrize("step, added_splits, added_numbers", [
    (3, [[-2, -1], [-1, 0]], [13, 16, 19, -2]),            # first number of every street
    (4, [[-2, -1], [-1, 0]], [-2, 15, 18, 21, 0]),         # first of street 0, then every last
    (5, [[-2, -1], [-1, 0]], [-2, 0, 14, 17, 20, -1]),     # first and last of street 0, every middle
    (6, [[-2, -1], [-1, 0]], [-2, -1, 0]),
    (11, [[-2, -1], [-1, 0]], [-2, -1, 0]),
])
def test_anchor_0_at_a_later_step(step, added_splits, added_numbers):
    streets = [5, 6, 7]
    returned, last_street = Kestrel.bet_on_streets(0, step, streets)
    assert returned is streets and streets == [5, 6, 7, 0]
    assert typed(last_street) == typed(0)
    splits = [["kept"]]
    assert Kestrel.bet_on_splits(step, splits, streets, last_street) is splits
    assert splits == [["kept"]] + added_splits
    numbers = [99]
    assert Kestrel.bet_on_straight_up_numbers(step, numbers, streets, last_street) is numbers
    assert numbers == [99] + added_numbers


def test_anchor_0_at_step_2_removes_street_0_from_the_copy_only():
    streets = [5, 6, 7]
    streets, last_street = Kestrel.bet_on_streets(0, 2, streets)
    splits = Kestrel.bet_on_splits(2, [], streets, last_street)
    assert splits == [[-2, -1], [-1, 0], [14, 15], [17, 18], [20, 21]]
    assert streets == [5, 6, 7, 0]


def test_step_2_with_the_last_street_twice_removes_only_its_first_occurrence():
    # Street 6 is chosen at step 1 and again by the anchor 17 at step 2.
    streets = [5, 6, 7]
    streets, last_street = Kestrel.bet_on_streets(17, 2, streets)
    assert streets == [5, 6, 7, 6] and last_street == 6
    splits = []
    assert Kestrel.bet_on_splits(2, splits, streets, last_street) is splits
    # Both splits of street 6, then the last splits of 5, 7 and the remaining 6.
    assert splits == [[16, 17], [17, 18], [14, 15], [20, 21], [17, 18]]
    assert streets == [5, 6, 7, 6]


def test_step_2_without_the_last_street_fails_after_its_two_splits():
    streets = [5, 6, 7]
    splits = [[13, 14]]
    with pytest.raises(ValueError):
        Kestrel.bet_on_splits(2, splits, streets, 9)
    assert splits == [[13, 14], [25, 26], [26, 27]]
    assert streets == [5, 6, 7]


@pytest.mark.parametrize("step", [1, 2])
def test_straight_ups_of_steps_1_and_2_are_a_new_empty_list(step):
    passed = [13, 16]
    numbers = Kestrel.bet_on_straight_up_numbers(step, passed, [5, 6, 7, 11], 11)
    assert numbers == [] and numbers is not passed
    assert passed == [13, 16]
    assert Kestrel.bet_on_straight_up_numbers(step, passed, [5, 6, 7], -1) is not \
        Kestrel.bet_on_straight_up_numbers(step, passed, [5, 6, 7], -1)


def test_step_3_takes_every_occurrence_of_a_repeated_street():
    numbers = Kestrel.bet_on_straight_up_numbers(3, [], [5, 6, 6, 1], 1)
    assert numbers == [13, 16, 16, 1]


@pytest.mark.parametrize("step", [9, 10, 14, 40])
def test_steps_beyond_8_add_one_street_its_two_splits_and_its_three_numbers(step):
    streets = list(PROGRESSION[-1][3])
    splits = [["old"]]
    numbers = ["old"]
    streets_out, last_street = Kestrel.bet_on_streets(31, step, streets)   # street 11
    assert streets_out is streets and streets[-1] == 11 and len(streets) == 11
    assert last_street == 11
    assert Kestrel.bet_on_splits(step, splits, streets, last_street) is splits
    assert splits == [["old"], [31, 32], [32, 33]]
    assert Kestrel.bet_on_straight_up_numbers(step, numbers, streets, last_street) is numbers
    assert numbers == ["old", 31, 32, 33]


def test_steps_below_1_follow_the_rule_for_other_steps():
    streets, last_street = Kestrel.bet_on_streets(20, 0, [5])
    assert streets == [5, 7] and last_street == 7
    assert Kestrel.bet_on_splits(-1, [], streets, last_street) == [[19, 20], [20, 21]]
    assert Kestrel.bet_on_straight_up_numbers(0, [], streets, last_street) == [19, 20, 21]


# ---- Bad arguments: the interpreter's error for the operation, as in Python ----

NOT_LISTS = [None, (5, 6, 7), 7]

BAD_CALLS = (
    [("bet_on_streets", (17, 1, bad)) for bad in NOT_LISTS]
    + [("bet_on_streets", (2, 3, bad)) for bad in NOT_LISTS]
    + [("bet_on_splits", (1, bad, [5, 6, 7], -1)) for bad in NOT_LISTS]
    + [("bet_on_splits", (1, [], bad, -1)) for bad in NOT_LISTS]
    + [("bet_on_splits", (2, [], bad, 6)) for bad in NOT_LISTS]
    + [("bet_on_splits", (2, bad, [5, 6], 6)) for bad in NOT_LISTS]
    + [("bet_on_splits", (5, bad, [5, 6], 6)) for bad in NOT_LISTS]
    + [("bet_on_straight_up_numbers", (3, bad, [5, 6], 6)) for bad in NOT_LISTS]
    + [("bet_on_straight_up_numbers", (4, [], bad, 6)) for bad in NOT_LISTS]
    + [("bet_on_straight_up_numbers", (6, bad, [5, 6], 6)) for bad in NOT_LISTS]
    + [("bet_on_streets", ("17", 1, [])), ("bet_on_splits", (3, [], [5], "6")),
       ("bet_on_straight_up_numbers", (5, [], [5, "6"], 5)), ("bet_on_splits", (1, [], [None], -1))]
)


@pytest.mark.parametrize("name, args", BAD_CALLS)
def test_bad_arguments_fail_as_in_python(name, args):
    expected = call(getattr(plain, name), copy.deepcopy(args))
    got = call(getattr(Kestrel, name), copy.deepcopy(args))
    assert got == expected


def call(function, args):
    """The outcome of a call and the passed arguments afterwards."""
    return outcome(function, *args), typed(list(args))


def test_a_tuple_of_streets_is_iterated_where_python_iterates_it():
    # Step 1 only iterates the street list; a tuple serves there as in Python.
    assert Kestrel.bet_on_splits(1, [], (5, 6), -1) == [[13, 14], [16, 17]]
    assert Kestrel.bet_on_straight_up_numbers(3, [], (5, 6), 6) == [13, 16]


# ---- The Python rendering as oracle, over random steps, anchors and lists ----

numbers_like = st.one_of(
    st.integers(-40, 80),
    st.integers(-40, 80).map(float),
    st.integers(-40, 80).map(lambda n: n + 0.5),
    st.integers(-40, 80).map(Decimal),
    st.integers(-120, 240).map(lambda n: Fraction(n, 3)),
    st.sampled_from([2**60 + 1, -(2**70), 2**48, 2**48 + 1, True, False]),
)
streets_like = st.one_of(st.integers(-2, 14), st.integers(-2, 14).map(float), numbers_like)
steps = st.one_of(st.integers(-2, 12), st.sampled_from([1.0, 2.0, 3.0, 4.0, 5.0, True, 2.5, Decimal(2)]))


def selection_outcome(module, step, anchor, streets, splits, numbers, last_street):
    """Runs the three calls the way callers chain them; returns what each
    gave, which passed list each result is, and the passed lists afterwards."""
    streets, splits, numbers = copy.deepcopy((streets, splits, numbers))
    passed = (streets, splits, numbers)
    record = []
    try:
        got_streets, got_last = module.bet_on_streets(anchor, step, streets)
        record.append(("streets", typed(got_streets), typed(got_last), got_streets is streets))
        got_splits = module.bet_on_splits(step, splits, got_streets, got_last)
        record.append(("splits", typed(got_splits), got_splits is splits))
        got_numbers = module.bet_on_straight_up_numbers(step, numbers, got_streets, got_last)
        record.append(("numbers", typed(got_numbers), got_numbers is numbers))
        # The same building blocks on a last street the caller supplies.
        record.append(("splits2", typed(module.bet_on_splits(step, splits, streets, last_street))))
        record.append(("numbers2", typed(module.bet_on_straight_up_numbers(step, numbers, streets, last_street))))
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        record.append(("raised", type(error), str(error)))
    record.append(("passed", typed(list(passed))))
    return record


@settings(max_examples=400, deadline=None)
@given(step=steps, anchor=numbers_like, streets=st.lists(streets_like, max_size=6),
       splits=st.lists(st.lists(st.integers(0, 36), min_size=2, max_size=2), max_size=3),
       numbers=st.lists(st.integers(0, 36), max_size=3), last_street=streets_like)
def test_selection_matches_the_python_rendering(step, anchor, streets, splits, numbers, last_street):
    expected = selection_outcome(plain, step, anchor, streets, splits, numbers, last_street)
    assert selection_outcome(Kestrel, step, anchor, streets, splits, numbers, last_street) == expected


# A target that is not a list fails where Python's own evaluation of
# `targets.append(value)` fails: the method is looked up first, so a missing
# append is the error even when the value could not be worked out either,
# unless the value was worked out in a statement before.
@pytest.mark.parametrize("name, args", [
    ("bet_on_straight_up_numbers", (3, 0, [5], None)),
    ("bet_on_straight_up_numbers", (4, 0, None, None)),
    ("bet_on_straight_up_numbers", (5, 0, [5], None)),
    ("bet_on_straight_up_numbers", (6, 0, [5], None)),
    ("bet_on_splits", (3, 0, [5], None)),
    ("bet_on_streets", (17, 1, 0)),
    ("bet_on_streets", (17, 2, 0)),
])
def test_a_target_without_append_fails_as_python_evaluates_the_call(name, args):
    got = outcome(getattr(Kestrel, name), *args)
    assert got == outcome(getattr(plain, name), *args)
    assert got[0] == "raised"
