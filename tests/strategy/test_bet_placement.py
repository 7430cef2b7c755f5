"""The bet placement of one pass, seen through whole runs on the virtual
table: openings and closings per step, chip-major and target-major clicking,
odd chip mappings, the waits between doubles, and the worked pass of step 3."""
import pytest

from live_support import betting_passes, brief, placement, play, strategy, virtual_host  # noqa: F401 - a fixture
from virtual_table import CHIPS, greedy_chips

# Opened on 17, then lost to 32, 2, 24, 9, 28, 36, 12 (steps 2 to 8), 0 (step
# 9: repeat and double), 17 (a win at step 9: repeat), 0 (step 10), 13 (repeat).
LONG_WHEEL = [32, 2, 24, 9, 28, 36, 12, 0, 17, 0, 13, 0]
LONG_RUN = dict(initial_balance=10000, goal=5000, max_loss=9000)


def long_run(strategy, layout="A", **options):
    wheel = ([17] if layout == "D" else []) + LONG_WHEEL
    host = virtual_host(layout, history=[17] * 30, wheel=wheel, money=LONG_RUN["initial_balance"], **options)
    play(strategy, host, **LONG_RUN)
    return host, [brief(host, placement(p)) for p in betting_passes(host)]


def streets_clicked(calls):
    return [c[1] for c in calls if c[0] == "street"]


def test_the_worked_pass_at_step_3(strategy):
    # Base unit 1: the host makes 2 units of one chip of 2, and 1 unit of one chip of 1.
    host = virtual_host("A", history=[17] * 30, wheel=[32, 2, 24], money=1000)
    play(strategy, host, base_unit=1, initial_balance=1000, goal=500, max_loss=900)
    step_3 = brief(host, placement(betting_passes(host)[2]))
    each = lambda kind, targets: [c for t in targets for c in ((kind, *t), ("sleep", 0.05))]  # noqa: E731
    assert step_3 == [
        ("repeat",), ("sleep", 0.1),
        ("chips for", 2), ("chip", 2), ("street", 1), ("sleep", 0.05),
        ("chips for", 1), ("chip", 1),
        *each("split", [(1, 2), (2, 3)]),
        *each("street", [(5,), (6,), (7,), (11,), (1,)]),
        *each("number", [(13,), (16,), (19,), (31,), (1,)]),
    ]
    assert host.wheelhouse.rounds[2].stakes == {
        **{("street", s): 300 for s in (5, 6, 7, 11, 1)},
        **{("split", a, a + 1): 100 for a in (13, 16, 19, 14, 17, 20, 31, 32, 1, 2)},
        **{("number", n): 100 for n in (13, 16, 19, 31, 1)},
    }


@pytest.mark.parametrize("layout, between_doubles", [("A", 0.2), ("C", 0.2), ("D", 0.5)])
def test_openings_and_closings_of_every_step(strategy, layout, between_doubles):
    _, passes = long_run(strategy, layout)
    assert len(passes) == 12
    step_1, *steps_2_to_8 = passes[:8]
    assert step_1[0] == ("chips for", 0.1) and ("repeat",) not in step_1 and ("double",) not in step_1
    for placed in steps_2_to_8:
        assert placed[:3] == [("repeat",), ("sleep", 0.1), placed[2]] and placed[2][0] == "chips for"
        assert placed.count(("repeat",)) == 1
    closings = [p[-3:] for p in passes[:8]]
    plain_end = ("sleep", 0.05)
    assert [c[-1] for c in closings[:3]] == [plain_end] * 3
    assert [c[-2:] for c in (closings[3], closings[4], closings[6])] == [[plain_end, ("double",)]] * 3
    assert closings[5] == closings[7] == [("double",), ("sleep", between_doubles), ("double",)]
    # Beyond step 8 only the buttons: repeat and double after a loss, repeat alone after a win.
    assert passes[8:] == [[("repeat",), ("double",)], [("repeat",)], [("repeat",), ("double",)], [("repeat",)]]


def test_group_b_clicks_every_street_at_steps_3_to_5_only(strategy):
    _, passes = long_run(strategy)
    new_streets = [1, 8, 3, 10, 12, 4]            # the last street of steps 3 to 8
    streets = [5, 6, 7, 11]
    for step, placed in zip(range(3, 9), passes[2:8]):
        streets.append(new_streets[step - 3])
        clicked = streets_clicked(placed)
        if step <= 5:
            # Group A on the new street (one click per chip), then every street once per chip of group B.
            assert clicked[-len(streets):] == streets
            assert set(clicked[:-len(streets)]) == {streets[-1]}
        else:
            assert set(clicked) == {streets[-1]}


def test_the_straight_ups_come_after_the_streets_at_step_3_and_before_them_at_4_and_5(strategy):
    _, passes = long_run(strategy)
    for step, placed in zip((3, 4, 5), passes[2:5]):
        kinds = [c[0] for c in placed if c[0] in ("street", "number")]
        last_street = len(kinds) - 1 - kinds[::-1].index("street")
        first_number = kinds.index("number")
        assert (first_number > last_street) if step == 3 else (first_number < last_street)


def test_step_2_clicks_the_new_street_twice_per_chip(strategy):
    # Opened on 32 (streets 10, 11, 12), lost to 20: street 7 is new at step 2.
    # Base unit 0.3 is one chip of 0.2 and one of 0.1.
    host = virtual_host("A", history=[32] * 30, wheel=[20], money=2000)
    play(strategy, host, base_unit=0.3, initial_balance=2000, goal=5, max_loss=1000)
    step_2 = brief(host, placement(betting_passes(host)[1]))
    assert [c for c in step_2 if c[0] == "chip"] == [("chip", 0.2), ("chip", 0.1)]
    assert streets_clicked(step_2) == [7, 10, 11, 12, 7] * 2
    assert host.wheelhouse.rounds[1].stakes[("street", 7)] == 60


def test_a_mapping_of_two_chips_is_placed_chip_by_chip_and_target_by_target(strategy):
    host = virtual_host("A", history=[17] * 30, money=500)
    # The host makes 2.5 of two chips of 1 and one of 0.5.
    host.wheelhouse.chip_mapping = lambda amount: {1: 2, 0.5: 1}
    play(strategy, host, base_unit=2.5, initial_balance=500, goal=5, max_loss=400)
    first = brief(host, placement(betting_passes(host)[0]))
    twice = lambda kind, targets: [c for t in targets for c in ((kind, *t), ("sleep", 0.05)) * 2]  # noqa: E731
    once = lambda kind, targets: [c for t in targets for c in ((kind, *t), ("sleep", 0.05))]  # noqa: E731
    assert first == [
        ("chips for", 2.5), ("chip", 1), *twice("street", [(5,), (6,), (7,)]),
        ("chip", 0.5), *once("street", [(5,), (6,), (7,)]),
        ("chips for", 2.5), ("chip", 1), *twice("split", [(13, 14), (16, 17), (19, 20)]),
        ("chip", 0.5), *once("split", [(13, 14), (16, 17), (19, 20)]),
    ]
    assert set(host.wheelhouse.rounds[0].stakes.values()) == {250}


def test_an_empty_mapping_places_nothing_and_the_double_still_follows(strategy):
    host = virtual_host("A", history=[17] * 30, wheel=[32, 2, 24], money=10000)

    def mapping(amount):
        # Step 4's first group (3 units of 0.1) gets no chips.
        if not host.trace.of("Wheelhouse.click_at_double") and amount == 0.3:
            return {}
        return greedy_chips(CHIPS, amount)

    host.wheelhouse.chip_mapping = mapping

    host.wheelhouse.chip_mapping = mapping
    play(strategy, host, **LONG_RUN)
    step_4 = brief(host, placement(betting_passes(host)[3]))
    assert step_4[:5] == [("repeat",), ("sleep", 0.1), ("chips for", 0.3), ("chips for", 0.1), ("chip", 0.1)]
    # No chip on the new street 8 from group A: group B's one chip is all it gets.
    assert step_4[-1] == ("double",) and streets_clicked(step_4).count(8) == 1


def test_a_count_of_zero_selects_the_chip_and_clicks_nothing(strategy):
    host = virtual_host("A", history=[17] * 30)
    host.wheelhouse.chip_mapping = lambda amount: {0.5: 0, 0.1: 1}
    play(strategy, host, goal=0.5)
    first = brief(host, placement(betting_passes(host)[0]))
    assert first[:3] == [("chips for", 0.1), ("chip", 0.5), ("chip", 0.1)]
    assert streets_clicked(first) == [5, 6, 7]


@pytest.mark.parametrize("casino, wait", [("Stake_us", 0.5), ("Stake_com", 0.2), ("Stake_us ", 0.2),
                                          ("stake_us", 0.2), ("Stake_US", 0.2)])
def test_the_wait_between_two_doubles(strategy, casino, wait):
    if casino == "Stake_us":
        # Its first number is polled from the spins, not read from the history.
        host = virtual_host("D", wheel=[17] + LONG_WHEEL[:7], money=10000)
    else:
        host = virtual_host("A", history=[17] * 30, wheel=LONG_WHEEL[:7], money=10000)
        host.wheelhouse.casino = casino
    play(strategy, host, **LONG_RUN)
    for step in (6, 8):
        placed = brief(host, placement(betting_passes(host)[step - 1]))
        assert placed[-3:] == [("double",), ("sleep", wait), ("double",)]


def test_a_list_shorter_than_the_last_n_is_clicked_whole(strategy):
    # The first pass is skipped but reads 32: step 2 starts on an empty
    # street list, so its split list holds 2 entries, not the 5 asked for.
    host = virtual_host("A", history=[17] * 30, wheel=[32])
    host.wheelhouse.script("can_I_bet", [False])
    play(strategy, host)
    first = brief(host, placement(betting_passes(host)[0]))
    assert first == [("repeat",), ("sleep", 0.1), ("chips for", 0.1), ("chip", 0.1),
                     ("street", 11), ("sleep", 0.05), ("street", 11), ("sleep", 0.05),
                     ("split", 31, 32), ("sleep", 0.05), ("split", 32, 33), ("sleep", 0.05)]


def test_the_buttons_and_chips_get_the_runs_own_values(strategy):
    host, _ = long_run(strategy)
    trace = host.trace
    run = ("Stake_com", "Immersive Roulette")
    assert {c.args for c in trace.of("Wheelhouse.click_at_repeat")} == {run + (10000, "v3")}
    assert {c.args for c in trace.of("Wheelhouse.click_at_double")} == {run + (10000, "v3")}
    assert {c.args[:3] + c.args[4:] for c in trace.of("Wheelhouse.find_best_combination")} == {
        run + ("EUR", "v3")}
    selections = trace.of("Wheelhouse.click_at_base_unit")
    assert {c.args[:3] + c.args[5:] for c in selections} == {run + ("EUR", 10000, "v3")}
