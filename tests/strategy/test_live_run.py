"""Whole live runs on the virtual casino table, for the four table layouts and
both casino kinds ("Stake_us" and the others), held against the table's own
record: the stakes after every placement, the money at every pass, the report
and the waits.
"""
import collections
import datetime

import pytest

from live_support import (SETTINGS, TABLES, check_money_matches_balance, expected_outcome, expected_sleeps, play,
                          replay_progression, strategy, virtual_host)  # noqa: F401 - strategy is a fixture
from virtual_table import hours_minutes_seconds

SEEDS = range(6)


def check_whole_run(host, run):
    table = host.wheelhouse
    passes, last_stake = replay_progression(host, run["base_unit"], run["initial_balance"])
    check_money_matches_balance(host)

    # The report: what the table saw, in the host's own formats.
    outcome = expected_outcome(table.money, round(run["initial_balance"], 2), round(run["goal"], 2),
                               round(run["max_loss"], 2), last_stake)
    started, ended = host.clock.readings
    assert table.formatted == [int(ended - started)]
    date = (datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ended)).strftime("%d/%m/%Y")
    window, = host.live_graph.windows
    _, spins, balances, _ = window.updates[-1]
    # Every pass read one result: x runs 0, 1, ... and the last point is one more.
    assert spins == list(range(len(passes))) + [len(passes) + 1]
    assert table.saved_balances == [spins, balances]
    money = table.money / 100
    formatted = hours_minutes_seconds(int(ended - started))
    assert table.saved_data == [[date, run["casino"], "Kestrel", run["base_unit"], round(run["initial_balance"], 2),
                                 round(run["goal"], 2), money, outcome, formatted]]
    assert table.emails == [((run["casino"], run["table"], run["to_addr"], outcome, run["currency"],
                              run["base_unit"], round(run["initial_balance"], 2), money, round(run["goal"], 2),
                              formatted, "Kestrel"), "kestrel-reports@localhost")]
    assert window.ran and host.trace[-1].service == "live_graph.run"

    # The waits, to the hundredth of a second.
    sleeps = collections.Counter(host.clock.sleeps)
    assert sleeps == expected_sleeps(host, passes, run["casino"])
    assert round(sum(host.clock.sleeps), 2) == round(sum(v * n for v, n in expected_sleeps(
        host, passes, run["casino"]).items()), 2)
    return passes, outcome


@pytest.mark.parametrize("layout", sorted(TABLES))
@pytest.mark.parametrize("seed", SEEDS)
def test_seeded_runs_hold_every_invariant(strategy, layout, seed):
    host = virtual_host(layout, seed=seed, light_for=10 * (seed % 2))
    run = play(strategy, host)
    passes, outcome = check_whole_run(host, run)
    assert outcome == "Won" and len(passes) > 5


# The progression opened on 17 and lost to 32, 2, 24, 9, 28, 36 and 12 (the
# anchors of steps 2 to 8), then 0 (step 9: repeat and double), 17 (a win at
# step 9 below the high-water mark: repeat), 0 (step 10: repeat and double),
# 13 (a win at step 10: repeat), 0 (step 11: its stake no longer fits).
LONG_WHEEL = [32, 2, 24, 9, 28, 36, 12, 0, 17, 0, 13, 0]
LONG_RUN = dict(initial_balance=10000, goal=5000, max_loss=9000)


@pytest.mark.parametrize("layout", sorted(TABLES))
def test_a_run_through_every_step_and_the_doubled_passes_beyond_8(strategy, layout):
    first = [17] if layout == "D" else [0, 0, 17]
    history = None if layout == "D" else first + [5] * 20
    wheel = (first if layout == "D" else []) + LONG_WHEEL
    host = virtual_host(layout, history=history, wheel=wheel, money=LONG_RUN["initial_balance"])
    run = play(strategy, host, **LONG_RUN)
    passes, outcome = check_whole_run(host, run)
    assert passes == [(1, False), (2, False), (3, False), (4, False), (5, False), (6, False), (7, False),
                      (8, False), (9, True), (9, True), (10, True), (10, True)]
    assert outcome == "Lost"
    assert host.trace.of("Wheelhouse.click_at_double")  # the doubled passes pressed double


@pytest.mark.parametrize("layout", ["A", "D"])
def test_a_run_with_zeros_draws_free_streets_and_still_holds(strategy, layout):
    # Zeros right after the opening: each later anchor is a free street drawn at random.
    wheel = ([17] if layout == "D" else []) + [0, 0, 0, 35, 4]
    host = virtual_host(layout, seed=5, history=None if layout == "D" else [17] * 30, wheel=wheel)
    run = play(strategy, host)
    passes, _ = check_whole_run(host, run)
    assert len(host.random.chosen) >= 3  # one per zero read; the replay counts them exactly
    assert passes[:4] == [(1, False), (2, False), (3, False), (4, False)]
    for call in host.trace.of("random.choice"):
        assert call.args[0] == sorted(call.args[0]) and set(call.args[0]) <= set(range(1, 13))


@pytest.mark.parametrize("base_unit", [0.2, 0.5, 1, 5])
def test_other_base_units_hold_every_invariant(strategy, base_unit):
    host = virtual_host("B", seed=11, money=2000)
    run = play(strategy, host, base_unit=base_unit, initial_balance=2000, goal=40 * base_unit, max_loss=1000)
    check_whole_run(host, run)

