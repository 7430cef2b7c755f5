"""Speed and memory of reading a record and of kestrel_odds.replay.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_replay.py [RESULTS]

Writes a record of RESULTS results (default a million, drawn from a seeded
fair wheel) to a temporary file, then times, interleaved over a few
repetitions: `wc -l` on the file (the process as a shell runs it) and
read_results on it; replay of what it read under the simulator's rules and
under the live rules (the runs, the pocket and goal tests with their exact
odds); and the engine's replay alone. Prints the minimum of each (noise only
adds time), and the peak memory a replay of ten times as many results adds,
in a fresh process, per run.

Goals (exit status 1 when one is missed): read_results within 5x `wc -l`;
each replay within 1.3x the engine's own; a replay's memory at most the
record's size plus 40 bytes a run.
"""
import gc
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD_DIR))

import kestrel_odds  # noqa: E402
from kestrel_odds import _engine  # noqa: E402

SETTINGS = (0.1, 200, 20, 100)
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "5"))
READING_GOAL = 5.0
REPLAY_GOAL = 1.3
BYTES_PER_RUN_GOAL = 40

# The peak resident memory (Linux's VmHWM), reset once the record is made.
MEMORY = """
import sys
sys.path.insert(0, sys.argv[1])
import kestrel_odds


def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


n = int(sys.argv[2])
record = __import__("os").urandom(n).translate(bytes(i % 37 for i in range(256)))
kestrel_odds.replay(record[:1000], *SETTINGS)  # the package and the odds, loaded before the measure
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = peak()
r = kestrel_odds.replay(record, *SETTINGS, rules=sys.argv[3])
print(len(r.runs), peak() - before)
""".replace("SETTINGS", repr(SETTINGS))


def timed(work):
    gc.disable()
    try:
        started = time.perf_counter()
        work()
        return time.perf_counter() - started
    finally:
        gc.enable()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "record.txt"
        path.write_text("".join(f"{rng.randint(0, 36)}\n" for _ in range(n)))
        results = kestrel_odds.read_results(path)
        works = {
            "wc -l": lambda: subprocess.run(["wc", "-l", str(path)], check=True, stdout=subprocess.DEVNULL),
            "read_results": lambda: kestrel_odds.read_results(path),
            "replay, simulator rules": lambda: kestrel_odds.replay(results, *SETTINGS),
            "replay, live rules": lambda: kestrel_odds.replay(results, *SETTINGS, rules="live", seed=1),
            "engine alone, simulator rules": lambda: _engine.replay(results, *SETTINGS, "simulator", None, None, 0, None),
            "engine alone, live rules": lambda: _engine.replay(results, *SETTINGS, "live", None,
                                                               random.Random(1).choice, 0, None),
        }
        times = {name: [] for name in works}
        for _ in range(REPS):
            for name, work in random.sample(list(works.items()), len(works)):
                times[name].append(timed(work))
    best = {name: min(ts) for name, ts in times.items()}
    r = kestrel_odds.replay(results, *SETTINGS)
    print(f"{n} results, settings {SETTINGS}: {len(r.runs)} runs under the simulator's rules; "
          f"minimum of {REPS} repetitions")
    width = max(map(len, best))
    for name, t in best.items():
        print(f"  {name:<{width}}  {t:8.4f} s  {n / t / 1e6:8.2f} M results/s")
    reading = best["read_results"] / best["wc -l"]
    print(f"read_results / wc -l: {reading:.3f} (goal at most {READING_GOAL})")
    met = reading <= READING_GOAL
    for rules in ("simulator", "live"):
        ratio = best[f"replay, {rules} rules"] / best[f"engine alone, {rules} rules"]
        print(f"replay / engine alone, {rules} rules: {ratio:.3f} (goal at most {REPLAY_GOAL})")
        met = met and ratio <= REPLAY_GOAL
    big = 10 * n
    for rules in ("simulator", "live"):
        done = subprocess.run([sys.executable, "-c", MEMORY, str(BUILD_DIR), str(big), rules], check=True,
                              capture_output=True, text=True)
        runs, added = map(int, done.stdout.split())
        per_run = added / runs
        print(f"replay of {big} results ({big / 2 ** 20:.1f} MiB), {rules} rules: {runs} runs, peak memory added "
              f"{added / 2 ** 20:.1f} MiB, {per_run:.1f} bytes a run (goal at most the record's size plus "
              f"{BYTES_PER_RUN_GOAL} a run: {(big + BYTES_PER_RUN_GOAL * runs) / runs:.1f})")
        met = met and added <= big + BYTES_PER_RUN_GOAL * runs
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
