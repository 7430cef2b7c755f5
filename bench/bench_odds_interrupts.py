"""How the exact odds share the interpreter while they work.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_odds_interrupts.py

On a setting whose chain takes many seconds (51 million states), it measures:

- Ctrl+C: the time from _thread.interrupt_main() in a timer thread to the
  KeyboardInterrupt out of exact_odds, over repeated calls, with the
  interpreter otherwise idle and beside a thread busy with Python code
  (goal: every one within 0.1 s);
- another thread: the rounds a plain Python counting loop makes per second
  alone, and while a call runs in the main thread (goal: at least half);
- the call's own cost of sharing: a whole call on a shorter setting
  (MEDIUM), alone and beside the busy thread (goal: at most twice as long);
- progress: the reports per second a callback gets (goal: at most about ten).

KESTREL_BENCH_REPS sets the Ctrl+C repetitions (default 20). Exit status 1
when a goal is missed.
"""
import _thread
import os
import pathlib
import platform
import signal
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build"))
if str(BUILD_DIR) not in sys.path:
    sys.path.insert(0, str(BUILD_DIR))

import kestrel_odds  # noqa: E402

LONG = (0.001, 10000, 100, 10000)
MEDIUM = (0.01, 1000, 1000, 1000)  # about a million states
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "20"))
WINDOW = 1.0  # seconds of each timed window


class Stop(Exception):
    pass


class Busy:
    """A thread running Python code for as long as the block lasts."""

    def __enter__(self):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.spin)
        self.thread.start()

    def spin(self):
        while not self.stopping.is_set():
            count_for(0.01)

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


def ctrl_c_latencies():
    latencies = []
    for i in range(REPS):
        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            _thread.interrupt_main()

        threading.Timer(0.05 + 0.013 * i, interrupt).start()  # at varied points of the work
        try:
            kestrel_odds.exact_odds(*LONG)
            raise SystemExit("the call ended before the interrupt")
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent[0])
    return latencies


def count_for(seconds):
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        n += 1
    return n


def rounds_during_a_call():
    counted = []

    def count():
        time.sleep(0.1)
        counted.append(count_for(WINDOW))
        _thread.interrupt_main()

    threading.Thread(target=count).start()
    try:
        kestrel_odds.exact_odds(*LONG)
    except KeyboardInterrupt:
        pass
    return counted[0]


def call_time():
    start = time.perf_counter()
    kestrel_odds.exact_odds(*MEDIUM)
    return time.perf_counter() - start


def reports_in_a_window():
    reports = []
    stop_at = time.perf_counter() + WINDOW

    def progress(done):
        reports.append(done)
        if time.perf_counter() >= stop_at:
            raise Stop

    try:
        kestrel_odds.exact_odds(*LONG, progress=progress)
    except Stop:
        pass
    return len(reports)


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(f"Kestrel exact odds sharing benchmark: Python {platform.python_version()}, {platform.machine()}, "
          f"{os.cpu_count()} cores, load {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"engine: {kestrel_odds._engine.__file__}; setting {LONG}; switch interval {sys.getswitchinterval()} s")
    ok = True

    for beside, context in (("", None), (" beside a busy thread", Busy)):
        if context:
            with context():
                latencies = ctrl_c_latencies()
        else:
            latencies = ctrl_c_latencies()
        passed = max(latencies) < 0.1
        ok &= passed
        print(f"Ctrl+C from a timer thread{beside}, {len(latencies)} calls: median "
              f"{statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms"
              f"   goal < 100 ms: {'PASS' if passed else 'FAIL'}")

    alone = count_for(WINDOW)
    during = rounds_during_a_call()
    passed = during >= alone / 2
    ok &= passed
    print(f"another thread's Python loop: {alone / WINDOW / 1e6:.2f} M rounds/s alone, "
          f"{during / WINDOW / 1e6:.2f} M rounds/s during a call ({100 * during / alone:.0f} %)"
          f"   goal >= 50 %: {'PASS' if passed else 'FAIL'}")

    quiet = min(call_time() for _ in range(3))
    with Busy():
        shared = min(call_time() for _ in range(3))
    passed = shared <= 2 * quiet
    ok &= passed
    print(f"a call on {MEDIUM}: {quiet:.3f} s alone, {shared:.3f} s beside a busy thread ({shared / quiet:.2f}x)"
          f"   goal <= 2x: {'PASS' if passed else 'FAIL'}")
    reports = reports_in_a_window()
    passed = reports <= 11 * WINDOW + 1
    ok &= passed
    print(f"progress reports: {reports / WINDOW:.1f} a second   goal <= about 10: {'PASS' if passed else 'FAIL'}")
    print(f"overall: {'PASS' if ok else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
