"""Ctrl+C during the waits of a live run that would otherwise never end, with
host predicates written in C (they never run Python code): the table wait,
the first-pass history walk, the "Stake_us" poll and the pass loop. The
interrupt comes from another thread, which runs only if the run lets it."""
import pytest

from conftest import BENCH_DIR, BUILD_DIR, HOST_DIR
from live_support import pending_in_kestrel

# Services built from C callables: operator.is_not(casino, table) is true,
# operator.is_ false, str.count(casino, table, m) is 0 (the table's name is
# not in the casino's), abs(seconds) a sleep that returns at once.
NEVER_ENDING = """
    import _thread, operator, signal, threading, time, types
    import {module} as strategy
    true, false, zero = operator.is_not, operator.is_, str.count
    services = dict(max_bets=lambda casino, table: [0, 0, 0, 10 ** 9], is_light=false, mute=true,
                    speak_message=tuple, can_I_bet=true, bet_time_closed=true, result_check=zero,
                    click_at=operator.add)
    services.update({services})
    strategy.Wheelhouse = types.SimpleNamespace(**services)
    strategy.time = types.SimpleNamespace(time=time.time, sleep=abs)
    strategy.pyautogui = types.SimpleNamespace(size=lambda: (1920, 1080))
    threading.Timer(0.3, {interrupt}).start()
    started = time.monotonic()
    try:
        strategy.Kestrel_Strategy({casino!r}, "z", "EUR", {base_unit}, 200, 20, 100, 0, "to", "v", False)
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - started, 1) < 5, flush=True)
    except NotImplementedError:
        print("not built", flush=True)
    else:
        print("returned", flush=True)
"""

LOOPS = {
    "table wait": dict(services="is_light=true", casino="Coral", base_unit=0.1),
    "history walk": dict(services="", casino="Coral", base_unit=0.1),
    "Stake_us poll": dict(services="", casino="Stake_us", base_unit=0.1),
    # A base unit of 0 stakes nothing: passes that never bet nor read go on for ever.
    "pass loop": dict(services="can_I_bet=false, bet_time_closed=false", casino="Coral", base_unit=0),
}

INTERRUPTS = {"interrupt_main": "_thread.interrupt_main", "raise_signal": "lambda: signal.raise_signal(signal.SIGINT)"}


@pytest.mark.parametrize("module", ["pure_python_strategy", pytest.param("Kestrel", marks=pending_in_kestrel)])
@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("interrupt", sorted(INTERRUPTS))
def test_ctrl_c_from_another_thread_ends_a_live_wait(fresh_python, module, loop, interrupt):
    code = NEVER_ENDING.format(module=module, interrupt=INTERRUPTS[interrupt], **LOOPS[loop])
    done = fresh_python(code, path=[BUILD_DIR, HOST_DIR, BENCH_DIR], timeout=60)
    if done.stdout == "not built\n":
        raise NotImplementedError("Kestrel_Strategy")
    assert done.stdout == "interrupted True\n", done.stderr
