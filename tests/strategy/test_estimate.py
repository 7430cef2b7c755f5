"""The success estimate (Kestrel_Percentage) and the base-unit search
(Kestrel_Optimal_Base_Unit), on scripted and seeded spins."""
import io
import itertools
import pathlib
import random
import signal
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import Kestrel
import Wheelhouse
import plain_strategy as plain
from conftest import python_command, python_environment
from spin_sources import Script, spinning
from values import FloatLike

# Where a fresh interpreter finds the module and the host's test doubles.
MODULE_PATH = [pathlib.Path(Kestrel.__file__).parent, pathlib.Path(Wheelhouse.__file__).parent]

PROBABILITY_LINE = "Please wait while calculating the probability ...\n"
SEARCH_LINE = "Please wait while calculating the optimal base unit ...\n"


def cycle_from(first):
    """The numbers 0..36 over and over, starting at `first`, counting the spins."""
    return Script(itertools.cycle([(first + i) % 37 for i in range(37)]))


# ---- Kestrel_Percentage -----------------------------------------------------------

# Base unit 1, balance 100, goal 1, loss limit 6: every run makes one spin
# (step 2's stake of 16 never fits) and succeeds on 13..21 (streets 5, 6, 7).
# 10000 runs = 270 cycles of 37 results (9 successes each) + 10 results more.
@pytest.mark.parametrize("first, expected", [
    (0, 24.3),    # 2430 successes; the last 10 results, 0..9, all lose
    (13, 24.39),  # 2430 + 9 of the last 10 results, 13..22
    (22, 24.3),   # the last 10 results, 22..31, all lose
    (12, 24.39),  # 12 loses, 13..21 win
])
def test_percentage_is_the_share_of_10000_runs(capsys, first, expected):
    with spinning(cycle_from(first)) as source:
        got = Kestrel.Kestrel_Percentage(1, 100, 1, 6)
    assert got == expected and type(got) is float
    assert source.calls == 10000
    assert capsys.readouterr().out == PROBABILITY_LINE


@pytest.mark.parametrize("amounts, expected", [
    ((1, 100, 0, 50), 100.0),
    ((1, 100, -3, 50), 100.0),
    ((0.5, 100, 0.004, 50), 100.0),   # the goal rounds to 0
    ((1, 100, 10, 5.99), 0.0),
    ((2, 100, 10, 11), 0.0),
])
def test_percentage_without_spins(capsys, amounts, expected):
    with spinning(Script([])) as source:
        got = Kestrel.Kestrel_Percentage(*amounts)
    assert got == expected and type(got) is float
    assert source.calls == 0
    assert capsys.readouterr().out == PROBABILITY_LINE


SEEDED_SETTINGS = [
    (1, 100, 10, 50),
    (0.1, 200, 2, 20),
    (0.25, 50.5, 3.3, 20),
    (0.1234, 100, 1, 30),
    (1, 1000, 60, 20000),            # loss limit deep enough for step 8 and beyond
    (Decimal("0.5"), 100, 5, 50),    # the Python-number path
]


@pytest.mark.parametrize("amounts", SEEDED_SETTINGS, ids=repr)
def test_percentage_matches_the_python_rendering_on_the_same_seed(capsys, amounts):
    random.seed(20240601)
    expected = plain.success_estimate(*amounts)
    state_after = random.getstate()
    random.seed(20240601)
    got = Kestrel.Kestrel_Percentage(*amounts)
    assert got == expected and type(got) is float
    assert random.getstate() == state_after          # the same number of spins drawn
    assert 0 <= got <= 100 and got == round(got * 100) / 100   # a multiple of 0.01
    assert capsys.readouterr().out == PROBABILITY_LINE


def test_percentage_keywords():
    with spinning(cycle_from(0)):
        assert Kestrel.Kestrel_Percentage(max_loss=6, goal=1, initial_balance=100, base_unit=1) == 24.3


@pytest.mark.parametrize("amounts", [
    (0, 100, 10, 50), (-1, 100, 10, 50), (Decimal(0), 100, 10, 50),
    (float("nan"), 100, 10, 50), (1, float("inf"), 10, 50), (1, 100, float("nan"), 50),
    (1, 100, float("inf"), float("inf")),
])
def test_percentage_refuses_settings_before_any_spin(amounts):
    with spinning(Script([])) as source, pytest.raises(ValueError):
        Kestrel.Kestrel_Percentage(*amounts)
    assert source.calls == 0


def test_console_lines_go_to_the_current_sys_stdout(capsys, monkeypatch):
    console = io.StringIO()
    monkeypatch.setattr(sys, "stdout", console)
    monkeypatch.setattr(Wheelhouse, "base_units", [5])
    with spinning(Script([])):
        Kestrel.Kestrel_Percentage(1, 100, 0, 50)
        Kestrel.Kestrel_Optimal_Base_Unit("casino", "table", "EUR", 100, 1, 100)
    assert console.getvalue() == PROBABILITY_LINE + SEARCH_LINE
    assert capsys.readouterr().out == ""


# ---- Kestrel_Optimal_Base_Unit -------------------------------------------------------

@pytest.fixture
def host(monkeypatch):
    """The host's base-unit list, with its calls recorded afresh."""
    monkeypatch.setattr(Wheelhouse, "calls", [])

    def offer(base_units):
        monkeypatch.setattr(Wheelhouse, "base_units", base_units)
        return Wheelhouse.calls

    return offer


def search(*amounts, casino="Casino", table="Table 1", currency="EUR"):
    return Kestrel.Kestrel_Optimal_Base_Unit(casino, table, currency, *amounts)


def test_search_example_0_1_0_2_0_5(host, capsys):
    # Balance 100, goal 0.3, loss limit 50: 0.5 is above the goal and gets
    # 0.0 without a run; the better of 0.1 and 0.2 wins, 0.1 on a tie.
    calls = host([0.1, 0.2, 0.5])
    random.seed(77)
    first = plain.success_estimate(0.1, 100, 0.3, 50)
    second = plain.success_estimate(0.2, 100, 0.3, 50)
    state_after = random.getstate()
    expected = (0.1, first) if first >= second else (0.2, second)

    random.seed(77)
    got = search(100, 0.3, 50)
    assert got == expected and type(got) is tuple and type(got[1]) is float
    assert random.getstate() == state_after           # no spin for 0.5
    assert calls == [("get_base_units", "Casino", "Table 1", "EUR")]
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_on_scripted_spins(host, capsys):
    # Balance 100, goal 0.5, loss limit 1:
    # 0.2 and 0.5 are eligible, but their first stake (1.2, 3.0) does not fit
    # the loss limit: 0.0, no spin. 0.1: one spin a run (stake 0.6; after a
    # loss step 2's 1.6 does not fit), any hit on 13..21 reaches the goal
    # (99.4 + 1.2 at the least): 24.3 on the cycle from 0. 2 is above the goal.
    calls = host([0.2, 0.1, 0.5, 2])
    with spinning(cycle_from(0)) as source:
        got = search(100, 0.5, 1)
    assert got == (0.1, 24.3)
    assert source.calls == 10000
    assert len(calls) == 1
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_ties_go_to_the_first_listed(host, capsys):
    # Every spin is 16: each run wins its first spin and reaches the goal.
    first, second = Fraction(1, 10), Fraction(1, 10)
    host([5, first, 0.2, second])
    with spinning(Script(itertools.repeat(16))) as source:
        got = search(100, 1, 50)
    assert got == (Fraction(1, 10), 100.0) and got[0] is first
    assert source.calls == 30000                       # 5 is above the goal: no run
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_returns_the_base_unit_object_as_given(host):
    units = [FloatLike(0.5), FloatLike(0.25)]
    host(units)
    with spinning(Script(itertools.repeat(16))):
        got = search(100, 1, 50)
    assert got[0] is units[0] and got[1] == 100.0


@pytest.mark.parametrize("base_units, amounts", [
    ([5, 10], (100, 1, 100)),               # above the goal
    ([200], (100, 500, 2000)),              # above the balance
    ([5], (100, 10, 4)),                    # above the loss limit
    ([0, -1, -0.5, Decimal(0)], (100, 10, 100)),   # zero or less: ineligible, not an error
    ([float("nan"), 1], (100, 0, 100)),     # nothing is below NaN; 1 is above a goal of 0
    ([5], ("abc", 1, None)),                # 5 > goal: the balance and loss limit are not compared
    ([0.3], (100, 0.299, 50)),              # compared as received (0.299 would round to 0.3)
])
def test_search_with_no_eligible_base_unit(host, capsys, base_units, amounts):
    host(base_units)
    with spinning(Script([])) as source:
        got = search(*amounts)
    assert got[0] is base_units[0] and got[1] == 0.0 and type(got[1]) is float
    assert source.calls == 0
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_skips_base_units_of_zero_or_less(host):
    host([0, -0.5, 0.1])
    with spinning(Script(itertools.repeat(16))) as source:
        assert search(100, 1, 50) == (0.1, 100.0)
    assert source.calls == 10000


def test_search_with_an_empty_list(host, capsys):
    host([])
    with pytest.raises(ValueError, match=r"^max\(\) arg is an empty sequence$"):
        search(100, 1, 50)
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_keywords_pass_the_table_through(host):
    calls = host([0.1])
    with spinning(Script(itertools.repeat(16))):
        got = Kestrel.Kestrel_Optimal_Base_Unit(max_loss=50, goal=1, initial_balance=100,
                                                currency="USD", table="Roulette", casino="Lucky")
    assert got == (0.1, 100.0)
    assert calls == [("get_base_units", "Lucky", "Roulette", "USD")]


def test_search_lets_host_errors_through(monkeypatch, capsys):
    error = ConnectionError("host down")

    def get_base_units(casino, table, currency):
        raise error

    monkeypatch.setattr(Wheelhouse, "get_base_units", get_base_units)
    with pytest.raises(ConnectionError) as caught:
        search(100, 1, 50)
    assert caught.value is error
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_lets_spin_errors_through(host):
    error = RuntimeError("wheel jammed")

    def spin_wheel():
        raise error

    host([0.1, 0.2])
    with spinning(spin_wheel), pytest.raises(RuntimeError) as caught:
        search(100, 1, 50)
    assert caught.value is error


# ---- Ctrl+C during a long estimate with a spin source written in C -------------------

# Every spin is 16, from a C iterator: each run wins every spin, 0.24 a
# spin, towards a goal of a million, so an estimate would take hours.
# Arguments: the entry point, the type of the base unit 0.01, and who
# interrupts: "nobody" (the test sends SIGINT), or a timer thread after 0.2 s
# through "interrupt_main" or "raise_signal".
LONG_ESTIMATE = """
    import _thread, itertools, signal, sys, threading
    from decimal import Decimal
    import Kestrel
    # Ctrl+C raises KeyboardInterrupt here even when the test runner was
    # started with SIGINT ignored (a background job of a plain shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    entry_point, unit_type, interrupter = sys.argv[1:]
    base_unit = {"float": float, "Decimal": Decimal}[unit_type]("0.01")
    Kestrel.Percentages.spin_wheel = itertools.repeat(16).__next__
    Kestrel.Wheelhouse.base_units = [base_unit]
    calls = {
        "Kestrel_Percentage": lambda: Kestrel.Kestrel_Percentage(base_unit, 100, 10**6, 100),
        "Kestrel_Optimal_Base_Unit": lambda: Kestrel.Kestrel_Optimal_Base_Unit("c", "t", "EUR", 100, 10**6, 100),
    }
    if interrupter == "interrupt_main":
        threading.Timer(0.2, _thread.interrupt_main).start()
    elif interrupter == "raise_signal":
        threading.Timer(0.2, signal.raise_signal, [signal.SIGINT]).start()
    try:
        answer = calls[entry_point]()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("returned", answer, flush=True)
"""


@pytest.mark.parametrize("entry_point, unit_type, line", [
    ("Kestrel_Percentage", "float", PROBABILITY_LINE),
    ("Kestrel_Percentage", "Decimal", PROBABILITY_LINE),   # the Python-number path
    ("Kestrel_Optimal_Base_Unit", "float", SEARCH_LINE),
])
def test_ctrl_c_ends_a_long_estimate(entry_point, unit_type, line):
    child = subprocess.Popen(python_command(LONG_ESTIMATE, [entry_point, unit_type, "nobody"]),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(python_environment(MODULE_PATH), PYTHONUNBUFFERED="1"))
    try:
        assert child.stdout.readline() == line   # printed by the call: the estimate is under way
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out == "interrupted\n", err
    assert child.returncode == 0


@pytest.mark.parametrize("interrupter", ["interrupt_main", "raise_signal"])
def test_keyboard_interrupt_from_another_thread_ends_a_long_estimate(fresh_python, interrupter):
    # The timer thread runs only if the estimate lets other threads run.
    done = fresh_python(LONG_ESTIMATE, args=["Kestrel_Percentage", "float", interrupter], path=MODULE_PATH,
                        timeout=60)
    assert done.stdout == PROBABILITY_LINE + "interrupted\n", done.stderr
