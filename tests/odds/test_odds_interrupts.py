"""The exact odds work without the interpreter lock: a Ctrl+C, from whatever
thread or timer it comes, ends a long call at once, and the host's other
threads keep running meanwhile.

Each case runs in a fresh interpreter on a setting whose chain (or best
one-bet plan) takes seconds. A call that held the lock, or that looked for
signals only at its end, would let the interrupt in only after the whole
work (and the other thread not at all): the child would report the call finished, or an
interrupt long after it was sent."""
import pytest

from conftest import BUILD_DIR

LONG_CALL = """
import _thread, signal, sys, threading, time
import kestrel_odds
from kestrel_odds.best_play import BestPlay
from kestrel_odds.settings import Setting

# Ctrl+C raises KeyboardInterrupt here even when the test runner was started
# with SIGINT ignored (a background job of a plain shell).
signal.signal(signal.SIGINT, signal.default_int_handler)

how, work = sys.argv[1:3]
main = threading.get_ident()
sent = []


def interrupt():
    sent.append(time.perf_counter())
    if how == "interrupt_main":
        _thread.interrupt_main()
    elif how == "raise_signal":
        signal.raise_signal(signal.SIGINT)
    elif how == "pthread_kill":
        signal.pthread_kill(main, signal.SIGINT)


def later():
    time.sleep(0.3)  # the call has begun by then
    interrupt()


if how == "alarm":
    def on_alarm(signum, frame):
        sent.append(time.perf_counter())
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
elif how == "timer":
    how = "interrupt_main"
    threading.Timer(0.3, interrupt).start()
else:
    threading.Thread(target=later).start()
try:
    if work == "chain":
        kestrel_odds.exact_odds(0.001, 10000, 100, 10000)  # 51 million states
    else:  # the best one-bet plan of 29 999 rooms, on every core
        BestPlay(Setting(0.01, 1000, 150, 150, "simulator", None), 0.5)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.perf_counter() - sent[0]:.3f}")
# The interpreter goes on as before.
print(kestrel_odds.exact_odds(1, 100, 10, 50).p_goal)
"""


@pytest.mark.parametrize("work", ["chain", "best play"])
@pytest.mark.parametrize("how", ["timer", "interrupt_main", "raise_signal", "pthread_kill", "alarm"])
def test_ctrl_c_ends_a_long_call_at_once(fresh_python, how, work):
    import kestrel_odds

    done = fresh_python(LONG_CALL, path=[BUILD_DIR], args=[how, work.split()[0]], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, after = done.stdout.split()[:2], done.stdout.split()[2:]
    assert outcome[0] == "interrupted", done.stdout
    # Within a few milliseconds as measured (bench/bench_odds_interrupts.py);
    # a chain that took signals only at its end would take seconds more.
    assert float(outcome[1]) < 1.0
    assert after == [repr(kestrel_odds.exact_odds(1, 100, 10, 50).p_goal)]


OTHER_THREAD = """
import _thread, signal, threading, time
import kestrel_odds

signal.signal(signal.SIGINT, signal.default_int_handler)
counted = []


def count():
    time.sleep(0.2)  # the call has begun by then
    n, end = 0, time.perf_counter() + 0.3
    while time.perf_counter() < end:
        n += 1
    counted.append(n)
    _thread.interrupt_main()


threading.Thread(target=count).start()
try:
    kestrel_odds.exact_odds(0.001, 10000, 100, 10000)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", counted[0])
"""


def test_other_threads_run_during_a_long_call(fresh_python):
    done = fresh_python(OTHER_THREAD, path=[BUILD_DIR], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, rounds = done.stdout.split()
    # A loop of Python code makes millions of rounds in 0.3 s on its own; a
    # call holding the lock would have let it make none before the chain's end.
    assert outcome == "interrupted" and int(rounds) > 100_000
