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

Then the largest chains: settings near the limits (long runs of tiers,
replays, single tiers of millions of states, and settings the limits
refuse), each timed once in a fresh interpreter, with the states worked out
per second. KESTREL_BENCH_BEFORE=<build dir> times the same settings with an
other engine too, side by side (the engine before this chain's rework is
commit 7555d43: `git worktree add /tmp/before 7555d43`, then configure and
build it with -DCMAKE_BUILD_TYPE=Release into a directory of its own), each
call cut off after KESTREL_BENCH_TIMEOUT seconds (default 300); without it
the figures of that engine recorded below are printed instead.

Goals: estimate / exact at least 1000 on every setting; every large setting
answered or refused within LARGE_GOAL seconds. Exit status 1 when a goal is
missed. KESTREL_BENCH_REPS sets the repetitions (default 7);
KESTREL_BENCH_LARGE=0 leaves the large settings out.
"""
import contextlib
import gc
import io
import json
import os
import pathlib
import platform
import random
import resource
import statistics
import subprocess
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


# The largest chains: settings, rules, what they are.
LARGE = [
    ((0.001, 123.17, 150, 200), "simulator", "15 000 tiers, 85 % of them replayed: near the work's limit, admitted"),
    ((0.001, 1, 150, 150), "live", "15 000 tiers, ties at the start balance inside them: admitted"),
    ((0.001, 123.17, 300, 300), "simulator", "30 000 tiers, 80 % of them replayed"),
    ((0.001, 1, 300, 300), "live", "30 000 tiers, ties at the start balance inside them"),
    ((1e-5, 1000, 1000, 0), "live", "100 000 tiers, no loss allowed"),
    ((0.01, 100000, 10000, 50000), "live", "a million tiers, each replayed ending on its own balances"),
    ((0.01, 1.2e6, 0.01, 1.2e6), "live", "one tier of 1.5 million states"),
    ((0.01, 1.7e6, 0.01, 1.7e6), "live", "one tier of 2.5 million states"),
    ((0.01, 2.0**36, 1, 2.0**36), "live", "tiers of more states than the limit holds at once"),
]
LARGE_GOAL = 10.0  # seconds
# The engine of commit 7555d43 on these settings, timed by this bench with
# KESTREL_BENCH_BEFORE (a Release build, each setting in a fresh interpreter,
# on this machine: 15 cores shared with other work at a load of 2 to 3); the
# two it cut off after 300 s were timed to the end once on their own:
# seconds, and the answer.
RECORDED_BEFORE = {
    (0.001, 123.17, 150, 200): (20.5, "p_goal 0.9715956170893553, 31639496 states, 1.54 million states/s"),
    (0.001, 1, 150, 150): (13.1, "p_goal 0.12170481372923056, 34592909 states, 2.64 million states/s"),
    (0.001, 123.17, 300, 300): (39.0, "p_goal 0.9888236241775404, 87362495 states, 2.2 million states/s"),
    (0.001, 1, 300, 300): (113.9, "p_goal 0.10966230308194758, 285250825 states, 2.5 million states/s"),
    (1e-5, 1000, 1000, 0): (227.1, "refused: take more than 400000000 states"),
    (0.01, 100000, 10000, 50000): (1023.0, "refused: take more than 400000000 states"),
    (0.01, 1.2e6, 0.01, 1.2e6): (47.6, "p_goal 0.9999934785022677, 1518812 states, 0.03 million states/s"),
    (0.01, 1.7e6, 0.01, 1.7e6): (80.6, "refused: hold more than 2000000 states of one level at once"),
    (0.01, 2.0**36, 1, 2.0**36): (392.6, "refused: hold more than 2000000 states of one level at once"),
}

# Run in a fresh interpreter for each engine: one setting, its time and answer as JSON.
LARGE_CHILD = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kestrel_odds
settings, rules = json.loads(sys.argv[2])
start = time.perf_counter()
try:
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    answer = {"p_goal": odds.p_goal, "chain": odds.chain}
except kestrel_odds.ChainTooLarge as refusal:
    answer = {"refused": str(refusal)}
answer["seconds"] = time.perf_counter() - start
print(json.dumps(answer))
"""


def time_large(build_dir, settings, rules, timeout):
    try:
        done = subprocess.run([sys.executable, "-c", LARGE_CHILD, str(build_dir), json.dumps([settings, rules])],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"seconds": timeout, "cut_off": True}
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout)


def describe(answer):
    if answer.get("cut_off"):
        return f"cut off after {answer['seconds']:.0f} s"
    if "refused" in answer:
        return "refused: " + answer["refused"].removeprefix("exact odds for these settings ").removesuffix(
            ", their limit")
    chain = answer["chain"]
    return (f"p_goal {answer['p_goal']!r}, {chain['states']} states, {chain['states'] / answer['seconds'] / 1e6:.2f} "
            f"million states/s, {chain['levels_replayed']} of {chain['levels']} tiers replayed, "
            f"{chain['peak_bytes'] / 2**20:.0f} MiB")


def bench_large():
    before_dir = os.environ.get("KESTREL_BENCH_BEFORE")
    timeout = float(os.environ.get("KESTREL_BENCH_TIMEOUT", "300"))
    print()
    print(f"largest chains, each in a fresh interpreter; goal: answered or refused within {LARGE_GOAL:.0f} s")
    if before_dir:
        print(f"before: the engine in {before_dir}, cut off after {timeout:.0f} s")
    else:
        print("before: figures recorded from the engine of commit 7555d43 (see RECORDED_BEFORE)")
    all_pass = True
    for settings, rules, what in LARGE:
        after = time_large(BUILD_DIR, settings, rules, timeout)
        ok = after["seconds"] <= LARGE_GOAL and not after.get("cut_off")
        all_pass = all_pass and ok
        print()
        print(f"{settings} {rules}: {what}")
        print(f"  after  {after['seconds']:8.2f} s  {describe(after)}  {'PASS' if ok else 'FAIL'}")
        if before_dir:
            before = time_large(before_dir, settings, rules, timeout)
            print(f"  before {before['seconds']:8.2f} s  {describe(before)}")
        elif settings in RECORDED_BEFORE:
            seconds, answer = RECORDED_BEFORE[settings]
            print(f"  before {seconds:8.1f} s  {answer} (recorded)")
        else:
            print("  before  (not recorded)")
    return all_pass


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
        print(f"  chain: {chain['states']} states in {chain['levels']} tiers, at most "
              f"{chain['peak_level_states']} states of one tier and {chain['peak_pending_levels']} pending "
              f"tiers at once; engine memory at its peak {chain['peak_bytes'] / 1024:.1f} KiB")
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print()
    print(f"process peak resident size: {rss / 1024:.1f} MiB")
    if os.environ.get("KESTREL_BENCH_LARGE", "1") != "0":
        all_pass = bench_large() and all_pass
    print()
    print(f"overall: {'PASS' if all_pass else 'FAIL'} ({time.perf_counter() - started:.0f} s)")
    return 0 if all_pass else 1


if __name__ == "__main__":
    sys.exit(main())
