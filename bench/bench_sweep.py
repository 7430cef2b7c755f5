"""Speed of a sweep of exact odds against sampled estimates of the same
settings and against the plain loop of exact_odds calls, its speed-up over
one worker, and its memory.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_sweep.py

The grid: 20 base units x 20 goals at the bundled defaults' balance and loss
limit (scripts/defaults.json: balance 200, loss limit 100): base units
0.05 .. 1.00 and goals 5 .. 100, each in steps of 0.05 and 5. A sweep works
one chain per base unit (the largest goal's) and reads every goal's row from
it. Side by side in one run, in a shuffled order each repetition:

- sweep: `kestrel_odds.sweep(...)` of the 400 settings by default (short
  jobs on the calling thread, costlier ones on as many threads as they keep
  busy), and on 1, 2, 4, 8 and one worker per core;
- loop: `kestrel_odds.exact_odds(...)` of each of the 400 settings in turn,
  on the calling thread;
- estimate: `Kestrel.Kestrel_Percentage(...)` (10000 simulated runs, the
  host's spin source of the test doubles: a plain Python function returning
  `random.randint(0, 36)`) on SAMPLE settings of the grid drawn at random
  (seeded); their mean times 400 is the estimated time of 400 estimates.

The verdict uses the minimum of each sweep and of the loop (noise only adds
time) and the mean of each estimate's minimum; every worker count's sweep
should take no longer than the loop. Then the workers, on four grids: this one,
a grid of larger chains (base units 0.001 .. 0.02, the largest first), where
the chain's own work, without the interpreter lock, outweighs what each
setting does with the lock held, and grids of 1 000 and 10 000 small
settings (some 150 to 220 states): each on 1, 2, 4, 8 and one worker per
core and by default, interleaved in a shuffled order; the default should be
within DEFAULT_GOAL of the best of them and never slower than one worker,
judged by the medians: on a machine whose cores are shared, the minimums of
identical runs differ by up to a fifth (a run now and then lands on an idle
core), their medians by a few hundredths.
Memory: the Python side's peak (tracemalloc) over sweeps of 400 and of
LONG settings handed over one by one (iter_sweep), which grows with the
goals of a chain (a chain's rows are made together, a few chains per worker
ahead), not with the number of base units, and the process's peak resident
size at the end.

Goals: 400 estimates / the sweep at least 3000, the sweep on every worker
count / the loop at most 1; on each grid, the default / the best worker
count at most 1.1, and the default / one worker at most 1.
Exit status 1 when one is missed.
KESTREL_BENCH_REPS sets the repetitions (default 7).
"""
import contextlib
import gc
import io
import itertools
import json
import os
import pathlib
import platform
import random
import resource
import statistics
import sys
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build"))
for _path in (BUILD_DIR, ROOT / "tests" / "host"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import Kestrel  # noqa: E402
import kestrel_odds  # noqa: E402

DEFAULTS = json.loads((ROOT / "scripts" / "defaults.json").read_text())
BALANCE, MAX_LOSS = DEFAULTS["initial_balance"], DEFAULTS["max_loss"]
BASE_UNITS = [round(0.05 * i, 2) for i in range(1, 21)]
GOALS = list(range(5, 101, 5))
SAMPLE = 8
# The sweep's workers timed: one, a few, one per core, and the default
# (as many as the settings' measured cost keeps busy, up to one per core).
WORKERS = [1, 2, 4, 8, os.cpu_count() or 1, None]
SEED = 4
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "7"))
GOAL = 3000.0
# The grids the workers are timed on: (name, base units, goals, repetitions).
SMALL_BASE_UNITS = [round(0.1 + 0.001 * i, 3) for i in range(100)]
WORKER_GRIDS = [
    ("the grid above", BASE_UNITS, GOALS, REPS),
    # Two chains of 2.4 million states each decide it, each as fast as the core it lands on: twice the runs.
    ("larger chains", [round(0.001 * i, 3) for i in range(1, 21)], [20, 30], 2 * REPS),
    ("1 000 small settings", SMALL_BASE_UNITS, list(range(11, 21)), REPS),
    ("10 000 small settings", SMALL_BASE_UNITS, [round(11 + 0.1 * i, 1) for i in range(100)], max(1, REPS // 2)),
]
DEFAULT_GOAL = 1.1  # the default / the best worker count
# A long sweep of cheap settings, for the memory of rows handed over one by one.
LONG_BASE_UNITS = [round(1 + 0.01 * i, 2) for i in range(200)]
LONG_GOALS = list(range(2, 102))


def python_spin_wheel():
    return random.randint(0, 36)


def time_estimate(settings):
    random.seed(SEED)
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter_ns()
        Kestrel.Kestrel_Percentage(*settings)
        return time.perf_counter_ns() - start


def time_loop():
    start = time.perf_counter_ns()
    for base_unit in BASE_UNITS:
        for goal in GOALS:
            kestrel_odds.exact_odds(base_unit, BALANCE, goal, MAX_LOSS)
    return time.perf_counter_ns() - start


def time_sweep(workers, base_units=BASE_UNITS, goals=GOALS):
    start = time.perf_counter_ns()
    kestrel_odds.sweep(BALANCE, base_units=base_units, goals=goals, max_losses=MAX_LOSS, workers=workers)
    return time.perf_counter_ns() - start


def workers_on_grid(name, base_units, goals, reps):
    """Times the sweep of a grid on each worker count, interleaved; prints
    the minimums and the medians, and the default's ratios by the medians
    against their goals."""
    order = random.Random(SEED)
    times = {w: [] for w in WORKERS}
    time_sweep(None, base_units, goals)  # warm-up
    gc.collect()
    gc.disable()
    try:
        for _ in range(reps):
            jobs = list(WORKERS)
            order.shuffle(jobs)
            for workers in jobs:
                times[workers].append(time_sweep(workers, base_units, goals))
    finally:
        gc.enable()
    counts = [w for w in WORKERS if w is not None]
    size = f"{len(base_units) * len(goals)} settings, {reps} repetitions"
    for label, of in (("min", min), ("median", statistics.median)):  # judged by the last, the medians
        value = {w: of(t) for w, t in times.items()}
        fastest = min(counts, key=lambda w: value[w])
        to_best, to_one = value[None] / value[fastest], value[None] / value[1]
        print(f"{name if label == 'min' else ' ' * len(name)} ({size}, {label} ms): "
              + ", ".join(f"{w} {value[w] / 1e6:.1f}" for w in counts) + f"; default {value[None] / 1e6:.1f};  "
              f"default / best ({fastest}) = {to_best:.3f}, default / 1 = {to_one:.3f}")
    ok = to_best <= DEFAULT_GOAL and to_one <= 1.0
    print(f"  by the medians: default / best = {to_best:.3f}  goal <= {DEFAULT_GOAL}: "
          f"{'PASS' if to_best <= DEFAULT_GOAL else 'FAIL'};  default / 1 worker = {to_one:.3f}  goal <= 1: "
          f"{'PASS' if to_one <= 1.0 else 'FAIL'}")
    return ok


def python_peak(work):
    """The Python side's peak memory in bytes while `work` runs."""
    gc.collect()
    tracemalloc.start()
    try:
        work()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def drain(rows):
    for _ in rows:
        pass


def main():
    cores = os.cpu_count()
    print(f"Kestrel sweep benchmark: Python {platform.python_version()}, {platform.machine()}, {cores} cores, "
          f"load {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"engine: {kestrel_odds._engine.__file__}")
    count = len(BASE_UNITS) * len(GOALS)
    print(f"grid: {len(BASE_UNITS)} base units {BASE_UNITS[0]} .. {BASE_UNITS[-1]} x {len(GOALS)} goals "
          f"{GOALS[0]} .. {GOALS[-1]}, balance {BALANCE}, loss limit {MAX_LOSS} = {count} settings")
    sample = random.Random(SEED).sample(list(itertools.product(BASE_UNITS, GOALS)), SAMPLE)
    sample = [(b, BALANCE, g, MAX_LOSS) for b, g in sample]
    print(f"{REPS} interleaved repetitions; estimates on {SAMPLE} settings of the grid; min decides, GC off while "
          "timing")

    saved = Kestrel.Percentages.spin_wheel
    Kestrel.Percentages.spin_wheel = python_spin_wheel
    jobs = [*(("sweep", w) for w in WORKERS), ("loop", None), *(("estimate", s) for s in sample)]
    times = {job: [] for job in jobs}
    order = random.Random(SEED)
    started = time.perf_counter()
    try:
        time_sweep(None)  # warm-up
        time_loop()
        time_estimate(sample[0])
        gc.collect()
        gc.disable()
        for _ in range(REPS):
            order.shuffle(jobs)
            for kind, what in jobs:
                times[kind, what].append(time_sweep(what) if kind == "sweep" else time_loop() if kind == "loop"
                                         else time_estimate(what))
    finally:
        gc.enable()
        Kestrel.Percentages.spin_wheel = saved

    sweep_all, sweep_one, loop = min(times["sweep", None]), min(times["sweep", 1]), min(times["loop", None])
    per_estimate = statistics.fmean(min(times["estimate", s]) for s in sample)
    ratio = per_estimate * count / sweep_all
    print()
    for s in sample:
        print(f"  estimate {s}: min {min(times['estimate', s]) / 1e6:8.1f} ms")
    print(f"estimate (Kestrel_Percentage): mean of the sample's minimums {per_estimate / 1e6:8.1f} ms, "
          f"so {count} estimates {per_estimate * count / 1e9:8.1f} s")
    print(f"sweep of {count} settings, the default (workers by the settings' measured cost): min "
          f"{sweep_all / 1e6:8.1f} ms   median "
          f"{statistics.median(times['sweep', None]) / 1e6:8.1f} ms   ({sweep_all / count / 1e3:.0f} us a setting)")
    for workers in WORKERS[:-1]:
        print(f"sweep of {count} settings, {workers} worker{'s' if workers > 1 else ' '}: min {min(times['sweep', workers]) / 1e6:8.1f} ms   "
              f"median {statistics.median(times['sweep', workers]) / 1e6:8.1f} ms")
    print(f"loop of {count} exact_odds calls:   min {loop / 1e6:8.1f} ms   median "
          f"{statistics.median(times['loop', None]) / 1e6:8.1f} ms   ({loop / count / 1e3:.0f} us a setting)")
    ok = ratio >= GOAL
    print(f"{count} estimates / the sweep = {ratio:8.0f}x  goal >= {GOAL:.0f}x: {'PASS' if ok else 'FAIL'}   "
          f"(the loop: {per_estimate * count / loop:.0f}x)")
    slowest = max(WORKERS, key=lambda w: min(times["sweep", w]))
    to_loop = min(times["sweep", slowest]) / loop
    print(f"the slowest sweep ({'default' if slowest is None else f'{slowest} workers'}) / the loop = {to_loop:.3f}  "
          f"goal <= 1: {'PASS' if to_loop <= 1 else 'FAIL'};  the loop / the default sweep = {loop / sweep_all:.1f}x")
    ok = ok and to_loop <= 1
    per_core = min(times["sweep", cores])
    print(f"speed-up over one worker: {sweep_one / per_core:.2f}x on {cores} workers, {sweep_one / sweep_all:.2f}x "
          f"by default")

    print()
    for name, base_units, goals, reps in WORKER_GRIDS:
        ok = workers_on_grid(name, base_units, goals, reps) and ok

    long_count = len(LONG_BASE_UNITS) * len(LONG_GOALS)
    short_peak = python_peak(lambda: drain(kestrel_odds.iter_sweep(BALANCE, base_units=BASE_UNITS, goals=GOALS,
                                                                   max_losses=MAX_LOSS)))
    long_peak = python_peak(lambda: drain(kestrel_odds.iter_sweep(BALANCE, base_units=LONG_BASE_UNITS,
                                                                  goals=LONG_GOALS, max_losses=MAX_LOSS)))
    kept_peak = python_peak(lambda: kestrel_odds.sweep(BALANCE, base_units=BASE_UNITS, goals=GOALS,
                                                       max_losses=MAX_LOSS))
    print()
    print(f"Python-side peak memory (tracemalloc), rows handed over one by one: {short_peak / 1024:.0f} KiB over "
          f"{count} settings, {long_peak / 1024:.0f} KiB over {long_count}; every row kept (sweep): "
          f"{kept_peak / 1024:.0f} KiB over {count}")
    print(f"process peak resident size: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")
    print()
    print(f"overall: {'PASS' if ok else 'FAIL'} ({time.perf_counter() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
