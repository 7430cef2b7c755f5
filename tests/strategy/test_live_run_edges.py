"""Kestrel_Strategy at its edges: runs with no pass, how a run ends, the
anchor number, skipped passes, the table wait, the statistics window, the
clock and the report."""
import datetime

import pytest

from live_support import (SETTINGS, betting_passes, brief, placement, play, strategy,  # noqa: F401 - a fixture
                          virtual_host)

MARCH_5_2025 = datetime.datetime(2025, 3, 5, 21, 30).timestamp() - datetime.datetime(1970, 1, 1).timestamp()


def report(host):
    """(save_data record, send_email values, from_addr) of the run."""
    table = host.wheelhouse
    (record,), ((values, sender),) = table.saved_data, table.emails
    return record, values, sender


# ---- Runs in which no pass is played -------------------------------------------

@pytest.mark.parametrize("goal, max_loss, street_limit, outcome", [
    (0, 100, 5000, "Won"),        # the goal is reached before any pass
    (-5, 100, 5000, "Won"),
    (0.004, 100, 5000, "Won"),    # rounds to 0
    (20, 0.5, 5000, "Tied"),      # the first stake, 0.6, does not fit
    (20, 0.59, 5000, "Tied"),
    (20, 100, 0.5, "Tied"),       # a street limit below 1 unit: "Tied", not "Table Limit"
    (20, 100, 0, "Tied"),
])
def test_runs_without_a_pass(strategy, goal, max_loss, street_limit, outcome):
    host = virtual_host("A", max_bets=[1, 2, 3, street_limit])
    play(strategy, host, goal=goal, max_loss=max_loss)
    table = host.wheelhouse
    assert not host.trace.of("Wheelhouse.can_I_bet") and not table.chip_selections
    assert table.saved_balances == [[1], [200]]
    record, values, _ = report(host)
    assert record[7] == values[3] == outcome
    assert record[5] == values[8] == round(goal, 2)
    window, = host.live_graph.windows
    assert [u[1:] for u in window.updates] == [([0], [200], 0), ([1], [200], 0)]
    assert window.ran


def test_the_stake_limit_counts_units_not_money(strategy):
    # Streets limited to 2 units: step 3 (3 units a street) is not played,
    # whatever the base unit; the balance then differs from the start.
    for base_unit in (0.1, 5):
        host = virtual_host("A", max_bets=(0, 0, 0, 2, 0), history=[17] * 30, wheel=[32, 2], money=2000)
        play(strategy, host, base_unit=base_unit, initial_balance=2000, goal=500, max_loss=1000)
        record, _, _ = report(host)
        assert record[7] == "Table Limit"
        assert record[6] == round(2000 - 22 * base_unit, 2)
        assert len(betting_passes(host)) == 2


def test_a_street_limit_that_is_not_a_number_raises_at_the_loop_test(strategy):
    host = virtual_host("A", max_bets=[0, 0, 0, "many"])
    with pytest.raises(TypeError):
        play(strategy, host)
    assert host.trace.services()[-1] == "live_graph.keep_alive"


# ---- The anchor number ---------------------------------------------------------

def first_streets(host):
    first = placement(betting_passes(host)[0])
    return [b[1] for b in brief(host, first) if b[0] == "street"][:3]


def test_the_first_anchor_walks_the_history_past_zeros(strategy):
    host = virtual_host("A", history=[0, 0, 17, 5, 5])
    play(strategy, host)
    first_pass = betting_passes(host)[0]
    reads = [c.args[2] for c in first_pass if c.service == "Wheelhouse.result_check"]
    assert reads == [1, 2, 3]
    assert first_streets(host) == [5, 6, 7]


def test_stake_us_polls_for_the_first_number_at_position_1(strategy):
    # The spins end 0, 0, then 20: the first pass bets around 20 (streets 6, 7, 8).
    host = virtual_host("D", history=[17] * 30, wheel=[0, 0, 20])
    play(strategy, host)
    first_pass = betting_passes(host)[0]
    polls = [c.service.removeprefix("Wheelhouse.") for c in first_pass[3:]
             if c.service in ("Wheelhouse.bet_time_closed", "Wheelhouse.can_I_bet", "Wheelhouse.result_check")]
    assert polls == ["bet_time_closed", "can_I_bet", "result_check"] * 3
    assert {c.args[2] for c in first_pass if c.service == "Wheelhouse.result_check"} == {1}
    assert first_streets(host) == [6, 7, 8]
    rounds = host.wheelhouse.rounds
    assert rounds[3].stakes and not any(r.stakes for r in rounds[:3])


def test_stake_us_polls_back_to_back_while_the_host_says_no(strategy):
    host = virtual_host("D", history=[17] * 30, wheel=[20])
    host.wheelhouse.script("bet_time_closed", [False, True, False])
    host.wheelhouse.script("can_I_bet", [True, False])    # the first is the betting phase's
    play(strategy, host)
    first_pass = betting_passes(host)[0]
    polls = [c.service.removeprefix("Wheelhouse.") for c in first_pass[3:] if c.service != "time.sleep"]
    assert polls[:7] == ["bet_time_closed", "bet_time_closed", "can_I_bet", "bet_time_closed", "bet_time_closed",
                         "can_I_bet", "result_check"]
    assert not [c for c in first_pass[3:10] if c.service == "time.sleep"]


def test_a_zero_after_the_first_pass_draws_a_free_street(strategy):
    # Streets 4, 5, 6 (around 14), then a zero: the anchor is the lowest
    # number of a street drawn from the others (street 9 gives 25).
    host = virtual_host("A", history=[14] * 30, wheel=[0])
    host.random.choice = lambda seq: (host.trace.record("random.choice", seq), 9)[1]
    play(strategy, host)
    calls = host.trace.of("random.choice")
    assert calls[0].args == ([1, 2, 3, 7, 8, 9, 10, 11, 12],)
    second = brief(host, placement(betting_passes(host)[1]))
    assert second[:5] == [("repeat",), ("sleep", 0.1), ("chips for", 0.1), ("chip", 0.1), ("street", 9)]


# ---- Skipped passes --------------------------------------------------------------

def test_a_pass_whose_betting_is_skipped_still_deducts_its_stake_and_reads_the_result(strategy):
    host = virtual_host("A", history=[17] * 30, wheel=[32])
    host.wheelhouse.script("can_I_bet", [False])
    play(strategy, host)
    window, = host.live_graph.windows
    # No point, no click in the first pass; the first point shows the stake gone.
    assert window.updates[1][1:3] == ([1], [199.4])
    trace = host.trace
    first_click = trace.services().index("Wheelhouse.click_at")
    assert trace.services()[:first_click].count("Wheelhouse.result_check") == 1
    # The result (32) was read against no streets: a loss, so the first bets are step 2's.
    first = brief(host, placement(betting_passes(host)[0]))
    assert first[:6] == [("repeat",), ("sleep", 0.1), ("chips for", 0.1), ("chip", 0.1), ("street", 11),
                         ("sleep", 0.05)]


@pytest.mark.parametrize("layout", ["A", "D"])
def test_no_number_read_yet_the_next_betting_pass_settles_it_as_a_first_pass(strategy, layout):
    host = virtual_host(layout, history=[0, 14] + [5] * 30, wheel=[14, 20])
    host.wheelhouse.script("can_I_bet", [False])
    host.wheelhouse.script("bet_time_closed", [False])
    play(strategy, host)
    first_pass = betting_passes(host)[0]
    reads = [c.args[2] for c in first_pass if c.service == "Wheelhouse.result_check"]
    assert reads == ([1] if layout == "D" else [1, 2])
    # Streets 4, 5, 6 around 14, at step 1: no repeat opening.
    assert first_streets(host) == [4, 5, 6]
    assert brief(host, placement(first_pass))[0] == ("chips for", 0.1)
    window, = host.live_graph.windows
    assert window.updates[1][1:3] == ([0], [199.4])


@pytest.mark.parametrize("skips, next_pass", [
    (1, ("chips for", 0.1)),   # 200 - 0.6 - 0.6 + 1.2 = 200.0, exactly the mark: a new progression
    (2, ("repeat",)),          # 199.4: below the mark, the bet is repeated
])
def test_a_win_at_the_mark_resets_and_below_it_repeats(strategy, skips, next_pass):
    # Streets 5, 6, 7 are bet once; passes without a bet or a result deduct
    # their stake; then 18 (the last number of street 6) pays 12 units.
    host = virtual_host("A", history=[17] * 30, wheel=[18, 18, 18])
    host.wheelhouse.script("bet_time_closed", [False] * skips)
    host.wheelhouse.script("can_I_bet", [True] + [False] * skips)
    play(strategy, host)
    passes = betting_passes(host)
    assert brief(host, placement(passes[1]))[0] == next_pass
    window, = host.live_graph.windows
    assert window.updates[2][2][1] == round(200 - 0.6 * (skips + 1) + 1.2, 2)


# ---- Table wait, statistics window, clock, report ----------------------------------

def test_the_table_wait_mutes_once_and_speaks_twice_seven_seconds_apart(strategy):
    host = virtual_host("A", light_for=10, poll_time=0.25)
    play(strategy, host)
    services = host.trace.services()
    start = services.index("Wheelhouse.is_light")
    wait = services[start:services.index("Live_Graph.LiveGraph")]
    assert wait[:6] == ["Wheelhouse.is_light", "Wheelhouse.mute", "Wheelhouse.speak_message", "time.sleep",
                        "Wheelhouse.speak_message", "Wheelhouse.is_light"]
    assert len(wait) > 10 and set(wait[6:]) == {"Wheelhouse.is_light"}
    assert host.trace[start + 3].args == (7,)
    assert (host.wheelhouse.muted, host.wheelhouse.spoken) == (1, 2)


def test_no_wait_when_the_table_is_usable_at_once(strategy):
    host = virtual_host("A")
    play(strategy, host)
    assert host.trace.services().count("Wheelhouse.is_light") == 1
    assert 7 not in host.clock.sleeps and host.wheelhouse.muted == 0


def test_the_start_up_order(strategy):
    host = virtual_host("A")
    play(strategy, host)
    assert host.trace[:8] == [
        ("time.time", (), ()), ("pyautogui.size", (), ()),
        ("Wheelhouse.max_bets", ("Stake_com", "Immersive Roulette"), ()),
        ("Wheelhouse.is_light", ("Stake_com", "Immersive Roulette"), ()),
        ("Live_Graph.LiveGraph", ("Live Stats", "Kestrel", "assets/Wheelhouse_logo.ico", 200), ()),
        ("live_graph.update_graph", ("Kestrel", [0], [200], 0), ()),
        ("live_graph.keep_alive", (), ()),
        ("Wheelhouse.can_I_bet", ("Stake_com", "Immersive Roulette"), ()),
    ]


def test_the_window_shows_the_runs_own_lists(strategy):
    host = virtual_host("A", seed=3)
    play(strategy, host)
    window, = host.live_graph.windows
    start, *passes = window.shown_lists
    xs, ys = passes[0]
    assert all(x is xs and y is ys for x, y in passes)
    assert start[0] is not xs and start[1] is not ys
    assert [u[3] for u in window.updates[1:-1]][0] == 0.6 and window.updates[-1][3] == 0
    assert window.updates[1][1:3] == ([0], [200])
    assert host.wheelhouse.saved_balances == [xs, ys]


def test_without_live_stats_only_the_window_is_left_out(strategy):
    traces = []
    for live_stats in (True, False):
        host = virtual_host("B", seed=4)
        play(strategy, host, liveStats=live_stats)
        traces.append([c for c in host.trace if not c.service.lower().startswith("live_graph")])
        assert len(host.live_graph.windows) == int(live_stats)
    assert traces[0] == traces[1]


def test_the_run_time_is_passed_in_whole_seconds_and_the_date_as_day_month_year(strategy):
    host = virtual_host("A", start=MARCH_5_2025, poll_time=125.9)
    play(strategy, host, goal=0)
    assert host.wheelhouse.formatted == [125]
    record, values, _ = report(host)
    assert record[0] == "05/03/2025" and record[8] == values[9] == "00:02:05"


def test_the_report(strategy):
    host = virtual_host("C", seed=2)
    run = play(strategy, host, initial_balance=200.004, goal=20.006, base_unit=0.1, currency="USD")
    record, values, sender = report(host)
    money = host.wheelhouse.money_value
    assert record[1:] == ["Coral", "Kestrel", 0.1, 200.0, 20.01, money, "Won", record[8]]
    assert values == ("Coral", "Pragmatic Roulette Classic", run["to_addr"], "Won", "USD", 0.1, 200.0, money, 20.01,
                      record[8], "Kestrel")
    assert sender == "kestrel-reports@localhost"
    end = host.trace.services()[-10:]
    assert end == ["live_graph.update_graph", "live_graph.keep_alive", "time.time", "Wheelhouse.format_time",
                   "datetime.now", "Wheelhouse.save_balance", "Wheelhouse.save_balance", "Wheelhouse.save_data",
                   "Wheelhouse.send_email", "live_graph.run"]


def test_the_report_sender_is_read_at_the_end_of_every_run(strategy, monkeypatch):
    monkeypatch.setenv("KESTREL_REPORT_FROM", "before@example.org")
    host = virtual_host("A", seed=1)
    saving = host.wheelhouse.save_data

    def save_data(record):
        monkeypatch.setenv("KESTREL_REPORT_FROM", "reports@example.org")
        saving(record)

    host.wheelhouse.save_data = save_data
    play(strategy, host)
    assert report(host)[2] == "reports@example.org"
    monkeypatch.delenv("KESTREL_REPORT_FROM")
    host = virtual_host("A", seed=1)
    play(strategy, host)
    assert report(host)[2] == "kestrel-reports@localhost"
