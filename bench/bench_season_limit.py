"""Time of the largest seasons the engine takes: its work's estimate against the clock.

    KESTREL_BUILD_DIR=<release build> .venv/bin/python bench/bench_season_limit.py

The engine refuses, before any work, a season whose total passes
kestrel_odds.season.SEASON_LIMITS, naming the most runs of its setting, and leaves
out a stopping chain whose work would pass them (some 10 s), naming the
most runs it works out. For each of SETTINGS it reads both from the
refusals, then works out the season of the most runs whose stopping chain
it takes (a setting with few final balances spends most of that time
outside the products the estimate counts first: that is what this checks)
and the season of the most runs its total takes (within MAX_RUNS), and
prints their times. Goal: each within GOAL seconds; exit status 1 when one
is not.
"""
import os
import pathlib
import re
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(BUILD_DIR))

import kestrel_odds  # noqa: E402
from kestrel_odds.season import SEASON_LIMITS, MAX_RUNS  # noqa: E402

GOAL = 12.0  # seconds: the limit's some 10 s, with a little room
SETTINGS = [(1, 100, 5, 10), (1, 100, 1, 10), (1, 100, 20, 50), (0.1, 200, 20, 100)]


def named(text):
    """The most runs a refusal names."""
    return int(re.search(r"at most (\d+) runs? of these settings$", text)[1])


def most_runs(odds):
    """(the most runs the total takes, within MAX_RUNS; the most whose stopping chain is worked out)."""
    try:
        odds.season(MAX_RUNS)
        total = MAX_RUNS
    except kestrel_odds.ChainTooLarge as refused:
        total = named(str(refused))
    refused = odds.season(total).stopping_refused
    return total, total if refused is None else named(refused)


def main():
    missed = False
    print(f"build: {BUILD_DIR}; limits {SEASON_LIMITS}; goal <= {GOAL} s")
    for setting in SETTINGS:
        odds = kestrel_odds.exact_odds(*setting)
        total, chain = most_runs(odds)
        times = []
        for runs in (chain, total):
            start = time.perf_counter()
            season = odds.season(runs)
            times.append(time.perf_counter() - start)
            assert (season.stopping_refused is None) == (runs == chain)
        missed |= max(times) > GOAL
        print(f"{str(setting):<22} {len(odds.balance_distribution):>4} final balances  stopping chain of "
              f"{chain:>6} runs {times[0]:6.2f} s  total of {total:>6} runs {times[1]:6.2f} s  "
              f"{'met' if max(times) <= GOAL else 'MISSED'}", flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
