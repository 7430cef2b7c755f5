"""Speed of the exact odds against the sampled estimate, and their memory.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_exact_odds.py

For each setting it times, side by side in one run and in a shuffled order:

- estimate: `Kestrel.Kestrel_Percentage(...)` (10000 simulated runs) with the
  host's spin source of the test doubles, a plain Python function returning
  `random.randint(0, 36)`;
- exact: `kestrel_odds.exact_odds(...)` on the same settings.

The verdict uses the minimum of each (noise only adds time); the median of
the per-repetition ratios is printed beside it. Memory is what the engine's
containers held at their peak (counted by the engine), with the chain's
size, and the process's peak resident size at the end.

Goal: estimate / exact at least 1000 on every setting. Exit status 1 when a
goal is missed. KESTREL_BENCH_REPS sets the repetitions (default 7).
"""
import contextlib
import gc
import io
import os
import pathlib
import platform
import random
import resource
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build"))
for _path in (BUILD_DIR, ROOT / "tests" / "host"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import Kestrel  # noqa: E402
import kestrel_odds  # noqa: E402

SETTINGS = [(1, 100, 50, 100), (0.1, 200, 20, 100), (0.05, 500, 100, 400)]
SEED = 4
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "7"))
EXACT_CALLS = 20  # exact calls per timed sample (each is short)
GOAL = 1000.0


def python_spin_wheel():
    return random.randint(0, 36)


def time_estimate(settings):
    random.seed(SEED)
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter_ns()
        Kestrel.Kestrel_Percentage(*settings)
        return time.perf_counter_ns() - start


def time_exact(settings):
    start = time.perf_counter_ns()
    for _ in range(EXACT_CALLS):
        kestrel_odds.exact_odds(*settings)
    return (time.perf_counter_ns() - start) / EXACT_CALLS


def main():
    print(f"Kestrel exact odds benchmark: Python {platform.python_version()}, {platform.machine()}, "
          f"{os.cpu_count()} cores, load {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"engine: {kestrel_odds._engine.__file__}")
    print(f"{REPS} interleaved repetitions; estimate = one Kestrel_Percentage call, exact = mean of "
          f"{EXACT_CALLS} exact_odds calls; min decides, GC off while timing")
    saved = Kestrel.Percentages.spin_wheel
    Kestrel.Percentages.spin_wheel = python_spin_wheel
    times = {(s, kind): [] for s in SETTINGS for kind in ("estimate", "exact")}
    order = random.Random(SEED)
    started = time.perf_counter()
    try:
        for s in SETTINGS:  # warm-up
            time_estimate(s)
            time_exact(s)
        gc.collect()
        gc.disable()
        for _ in range(REPS):
            samples = list(times)
            order.shuffle(samples)
            for s, kind in samples:
                times[s, kind].append(time_estimate(s) if kind == "estimate" else time_exact(s))
    finally:
        gc.enable()
        Kestrel.Percentages.spin_wheel = saved
    all_pass = True
    for s in SETTINGS:
        estimate, exact = times[s, "estimate"], times[s, "exact"]
        ratio = min(estimate) / min(exact)
        median_ratio = statistics.median(e / x for e, x in zip(estimate, exact))
        odds = kestrel_odds.exact_odds(*s)
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            sampled = Kestrel.Kestrel_Percentage(*s)
        low, high = odds.percentage_band()
        chain = odds.chain
        ok = ratio >= GOAL
        all_pass = all_pass and ok
        print()
        print(f"settings {s}: exact p_goal = {100 * odds.p_goal:.4f} %, a seeded estimate {sampled} %, "
              f"95 % band {low} .. {high}")
        print(f"  estimate (Kestrel_Percentage)  min {min(estimate) / 1e6:9.2f} ms   median "
              f"{statistics.median(estimate) / 1e6:9.2f} ms")
        print(f"  exact (exact_odds)             min {min(exact) / 1e6:9.3f} ms   median "
              f"{statistics.median(exact) / 1e6:9.3f} ms")
        print(f"  estimate / exact = {ratio:8.0f}x (median of paired ratios {median_ratio:8.0f}x)"
              f"  goal >= {GOAL:.0f}x: {'PASS' if ok else 'FAIL'}")
        print(f"  chain: {chain['states']} states in {chain['levels']} levels, at most "
              f"{chain['peak_level_states']} states of one level and {chain['peak_pending_levels']} pending "
              f"levels at once; engine memory at its peak {chain['peak_bytes'] / 1024:.1f} KiB")
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print()
    print(f"process peak resident size: {rss / 1024:.1f} MiB")
    print(f"overall: {'PASS' if all_pass else 'FAIL'} ({time.perf_counter() - started:.0f} s)")
    return 0 if all_pass else 1


if __name__ == "__main__":
    sys.exit(main())
