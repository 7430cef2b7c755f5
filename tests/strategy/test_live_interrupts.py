"""Ctrl+C from another thread ends each polling loop of a live run, even
when the host's predicates are C functions that never run Python code: the
loop must both hand the GIL to the interrupting thread and take the signal.

Each case runs in a fresh interpreter with a host whose loop predicate never
lets the loop end; a loop that held the GIL or ignored the signal would hang
the child until the timeout fails the test."""
import pathlib

import pytest

import Kestrel
import Wheelhouse

MODULE_PATH = [pathlib.Path(Kestrel.__file__).parent, pathlib.Path(Wheelhouse.__file__).parent]

# Host predicates written in C, each with the loop's arguments:
#   operator.is_not(casino, table) is True, operator.is_(casino, table) False;
#   "".count(casino, table, position) is 0 for a text casino and int table:
#   a history of zeros only.
ENDLESS_LOOP = """
import _thread, operator, signal, sys, threading, types
import Kestrel

# Ctrl+C raises KeyboardInterrupt here even when the test runner was started
# with SIGINT ignored (a background job of a plain shell).
signal.signal(signal.SIGINT, signal.default_int_handler)

loop = sys.argv[1]
casino = "Stake_us" if loop == "first poll" else "Demo Casino"
table = 0
wheelhouse = types.SimpleNamespace(
    max_bets=lambda casino, table: [0, 0, 0, 10**9],
    is_light=operator.is_,                  # the table is usable at once
    can_I_bet=operator.is_not,              # bets can always be placed
    bet_time_closed=operator.is_,           # the spin never closes
    result_check="".count,                  # the history holds zeros only
    mute=lambda casino, table: None,
    speak_message=lambda: None,
    click_at=lambda x, y: None,
)
base_unit = 1
if loop == "table wait":
    wheelhouse.is_light = operator.is_not   # the table never becomes usable
elif loop == "pass loop":
    wheelhouse.can_I_bet = operator.is_     # no pass bets, no result is read,
    base_unit = 0.0001                      # and a stake of 0.00 never ends the run
Kestrel.Wheelhouse = wheelhouse
Kestrel.pyautogui = types.SimpleNamespace(size=lambda: (1920, 1080))
Kestrel.time = types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None)
threading.Timer(0.2, _thread.interrupt_main).start()
try:
    Kestrel.Kestrel_Strategy(casino, table, "EUR", base_unit, 100, 50, 50, 0, "to", 1, False)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("loop", ["table wait", "history walk", "first poll", "pass loop"])
def test_ctrl_c_from_another_thread_ends_the_loop(fresh_python, loop):
    done = fresh_python(ENDLESS_LOOP, path=MODULE_PATH, args=[loop], timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "interrupted"), done.stderr
