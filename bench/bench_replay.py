"""Speed of kestrel_odds.replay against the reading of its record.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_replay.py [RESULTS]

Writes a record of RESULTS results (default a million, drawn from a seeded
fair wheel) to a temporary file, then times, interleaved over a few
repetitions: read_results on the file; replay of what it read under the
simulator's rules and under the live rules (the runs, the pocket and goal
tests with their exact odds); and the engine's replay alone. Prints the
minimum of each (noise only adds time) and the ratios to the reading.

Goal: a replay takes at most twice the time of reading its record (exit
status 1 when missed).
"""
import gc
import os
import pathlib
import random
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
GOAL = 2.0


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
            "read_results": lambda: kestrel_odds.read_results(path),
            "replay, simulator rules": lambda: kestrel_odds.replay(results, *SETTINGS),
            "replay, live rules": lambda: kestrel_odds.replay(results, *SETTINGS, rules="live", seed=1),
            "engine alone, simulator rules": lambda: _engine.replay(results, *SETTINGS, "simulator", None, None, False),
            "engine alone, live rules": lambda: _engine.replay(results, *SETTINGS, "live", None,
                                                               random.Random(1).choice, False),
        }
        times = {name: [] for name in works}
        for _ in range(REPS):
            for name, work in random.sample(list(works.items()), len(works)):
                times[name].append(timed(work))
    best = {name: min(ts) for name, ts in times.items()}
    r = kestrel_odds.replay(results, *SETTINGS)
    print(f"{n} results, settings {SETTINGS}: {len(r.runs)} runs under the simulator's rules; "
          f"minimum of {REPS} repetitions")
    reading = best["read_results"]
    width = max(map(len, best))
    for name, t in best.items():
        print(f"  {name:<{width}}  {t:8.4f} s  {t / reading:6.3f} x reading  {n / t / 1e6:7.2f} M results/s")
    worst = max(best["replay, simulator rules"], best["replay, live rules"]) / reading
    print(f"replay / reading: {worst:.3f} (goal at most {GOAL})")
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
