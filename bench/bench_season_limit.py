"""Time of the largest season the engine takes: its work's estimate against the clock.

    KESTREL_BUILD_DIR=<release build> .venv/bin/python bench/bench_season_limit.py

The engine refuses, before any work, a season whose work it expects to pass
kestrel_odds.season.SEASON_LIMITS (some 10 s of work). For each of SETTINGS it
finds the most runs the engine takes (the refusal costs nothing, so the
count is bisected), works out that season once and prints its time. A
setting with few final balances spends most of its time outside the
products the estimate counts first: that is what this checks. Goal: each
within GOAL seconds; exit status 1 when one is not.
"""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(BUILD_DIR))

import kestrel_odds  # noqa: E402
from kestrel_odds import _engine  # noqa: E402
from kestrel_odds.season import SEASON_LIMITS  # noqa: E402

GOAL = 12.0  # seconds: the limit's some 10 s, with a little room
SETTINGS = [(1, 100, 5, 10), (1, 100, 1, 10), (1, 100, 20, 50), (0.1, 200, 20, 100)]


def most_runs(odds):
    """The most runs the engine takes for this setting (bisected on its refusal)."""
    balances, probabilities = odds._packed  # noqa: SLF001 - the package's own result
    def takes(runs):
        try:
            _engine.season(balances, probabilities, odds.initial_balance, runs, SEASON_LIMITS[0], SEASON_LIMITS[1],
                           lambda done: (_ for _ in ()).throw(StopIteration))
        except StopIteration:  # past the up-front check: the work began
            return True
        except kestrel_odds.ChainTooLarge:
            return False
        return True
    low, high = 1, 10**7
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if takes(middle) else (low, middle - 1)
    return low


def main():
    missed = False
    print(f"build: {BUILD_DIR}; limits {SEASON_LIMITS}; goal <= {GOAL} s")
    for setting in SETTINGS:
        odds = kestrel_odds.exact_odds(*setting)
        runs = most_runs(odds)
        start = time.perf_counter()
        odds.season(runs)
        took = time.perf_counter() - start
        missed |= took > GOAL
        print(f"{str(setting):<22} {len(odds.balance_distribution):>4} final balances  most runs {runs:>7}  "
              f"{took:6.2f} s  {'met' if took <= GOAL else 'MISSED'}", flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
