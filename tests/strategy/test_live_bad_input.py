"""Bad input to a live run: odd settings and host services that raise or
answer oddly. Each gives the error the host's own code would, where it would,
and nothing happens after it: no save, no mail, no window run."""
import time

import pytest

import Wheelhouse
from host_trace import HostFailure
from live_support import play, strategy, virtual_host  # noqa: F401 - strategy is a fixture

AFTER = {"Wheelhouse.save_balance", "Wheelhouse.save_data", "Wheelhouse.send_email", "live_graph.run"}


def nothing_after(host, last_service):
    services = host.trace.services()
    assert services[-1] == last_service
    if last_service not in AFTER:
        assert not AFTER & set(services)


@pytest.mark.parametrize("answer, error", [
    ((1920,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    ((1920, 1080, 1), "too many values to unpack (expected 2)"),
])
def test_a_screen_size_of_other_than_two_values_fails_the_start_up(strategy, answer, error):
    host = virtual_host("A", screen=answer)
    with pytest.raises(ValueError) as raised:
        play(strategy, host)
    assert str(raised.value) == error
    assert host.trace.services() == ["time.time", "pyautogui.size"]


@pytest.mark.parametrize("max_bets, error, text", [
    ([1, 2, 3], IndexError, "list index out of range"),
    ((1, 2, 3), IndexError, "tuple index out of range"),
    ([], IndexError, "list index out of range"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
    (5000, TypeError, "'int' object is not subscriptable"),
])
def test_max_bets_without_an_item_3_fails_the_start_up(strategy, max_bets, error, text):
    host = virtual_host("A", max_bets=max_bets)
    with pytest.raises(error) as raised:
        play(strategy, host)
    assert str(raised.value) == text and type(raised.value) is error
    nothing_after(host, "Wheelhouse.max_bets")


def test_max_bets_may_be_any_mapping_or_sequence_with_an_item_3(strategy):
    host = virtual_host("A", max_bets={3: 2})
    play(strategy, host, goal=1000, max_loss=190)
    assert host.wheelhouse.saved_data[0][7] == "Table Limit"


@pytest.mark.parametrize("setting, value, last_service", [
    ("initial_balance", "200", "pyautogui.size"),
    ("initial_balance", None, "pyautogui.size"),
    ("max_loss", "100", "pyautogui.size"),
    ("goal", [20], "pyautogui.size"),
    ("base_unit", "0.1", "Wheelhouse.max_bets"),
    ("base_unit", None, "Wheelhouse.max_bets"),
])
def test_a_non_numeric_amount_fails_at_its_first_arithmetic(strategy, setting, value, last_service):
    host = virtual_host("A")
    with pytest.raises(TypeError):
        play(strategy, host, **{setting: value})
    nothing_after(host, last_service)


SERVICES = [
    ("time.time", 1), ("pyautogui.size", 1), ("Wheelhouse.max_bets", 1), ("Wheelhouse.is_light", 1),
    ("Wheelhouse.is_light", 3), ("Wheelhouse.mute", 1), ("Wheelhouse.speak_message", 2), ("time.sleep", 1),
    ("Live_Graph.LiveGraph", 1), ("live_graph.update_graph", 1), ("live_graph.update_graph", 3),
    ("live_graph.keep_alive", 2), ("Wheelhouse.can_I_bet", 1), ("Wheelhouse.can_I_bet", 4),
    ("Wheelhouse.click_at", 1), ("Wheelhouse.click_at", 2), ("Wheelhouse.result_check", 1),
    ("Wheelhouse.result_check", 2), ("Wheelhouse.find_best_combination", 1),
    ("Wheelhouse.find_best_combination", 5), ("Wheelhouse.click_at_base_unit", 3),
    ("Wheelhouse.click_on_triple", 2), ("Wheelhouse.click_on_cheval", 4), ("Wheelhouse.click_at_repeat", 1),
    ("Wheelhouse.click_at_double", 1), ("Wheelhouse.bet_time_closed", 1), ("Wheelhouse.bet_time_closed", 3),
    ("Wheelhouse.mouse_controller.position", 1), ("Wheelhouse.la_partage_tables.__contains__", 1),
    ("random.choice", 1), ("Wheelhouse.format_time", 1), ("datetime.now", 1), ("time.time", 2),
    ("Wheelhouse.save_balance", 1), ("Wheelhouse.save_balance", 2), ("Wheelhouse.save_data", 1),
    ("Wheelhouse.send_email", 1), ("live_graph.run", 1),
]


@pytest.mark.parametrize("service, call", SERVICES)
def test_a_failing_service_ends_the_run_with_its_own_error(strategy, service, call):
    # Layout B asks the host's table collection; the wheel runs through steps 1 to 4
    # after a light table, a zero and a doubled pass, so every service is reached.
    host = virtual_host("B", light_for=8, history=[0, 17] + [5] * 30, wheel=[32, 0, 24, 9], money=1000)
    host.wheelhouse.la_partage_tables.names.append("Roulette La Partage")
    failure = HostFailure(service)
    host.trace.fail(service, call, failure)
    with pytest.raises(HostFailure) as raised:
        play(strategy, host, initial_balance=1000, max_loss=900)
    assert raised.value is failure
    nothing_after(host, service)
    assert host.trace.services().count(service) == call
    # The doubles are unbound again, also after a failed run.
    assert strategy.Wheelhouse is Wheelhouse and strategy.time is time
