"""Speed of an exact season against simulated seasons.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_season.py

On the main job's live setting (scripts/defaults.json, under the live rules
with the virtual table's limit per street, as scripts/main_job.py plays it)
it times, on one ExactOdds worked out beforehand:

- season: `odds.season(100)` and its `bankroll_for()` (the total's
  distribution and the stopping chain for every bankroll, natively);

and, beside it, what 10^5 simulated seasons of 100 runs would take with
`Kestrel.Kestrel_Simulator` on the same amounts: a sample of SAMPLE runs is
timed (spins from a seeded plain-Python spin function, as the host's
estimate draws them) and scaled to 10^7 runs. The minimum of the season's
repetitions is taken (noise only adds time). Goal: the season with its
bankroll at most SEASON_GOAL seconds; exit status 1 when it is missed.
KESTREL_BENCH_REPS sets the repetitions (default 10).
"""
import gc
import json
import os
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "test"))
for _path in (BUILD_DIR, ROOT / "tests" / "host"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

import Kestrel  # noqa: E402
import kestrel_odds  # noqa: E402
from virtual_table import MAX_BETS  # noqa: E402

SEASON_GOAL = 0.1  # seconds for a season of RUNS runs with its bankroll_for
RUNS = 100
SEASONS = 10**5
SAMPLE = 20_000  # simulated runs timed
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "10"))
# The table's answer the main job reads its limit per street from (scripts/main_job.py's STREET_LIMIT).
STREET_LIMIT = 3


def main():
    settings = json.loads((ROOT / "scripts" / "defaults.json").read_text())
    amounts = (settings["base_unit"], settings["initial_balance"], settings["goal"], settings["max_loss"])
    max_street = MAX_BETS[STREET_LIMIT]
    started = time.perf_counter()
    odds = kestrel_odds.exact_odds(*amounts, rules="live", max_street=max_street)
    solved = time.perf_counter() - started

    gc.disable()
    best, season, bankroll = float("inf"), None, None
    for _ in range(REPS):
        started = time.perf_counter()
        season = odds.season(RUNS)
        bankroll = season.bankroll_for()
        best = min(best, time.perf_counter() - started)

    rng = random.Random(settings["seed"])
    Kestrel.Percentages.spin_wheel = lambda: rng.randint(0, 36)
    started = time.perf_counter()
    for _ in range(SAMPLE):
        Kestrel.Kestrel_Simulator(*amounts)
    per_run = (time.perf_counter() - started) / SAMPLE
    gc.enable()
    simulated = per_run * RUNS * SEASONS

    print(f"setting: {amounts}, live rules, table limit {max_street} units per street "
          f"(exact odds of one run: {solved:.3f} s, {len(odds.balance_distribution)} final balances)")
    print(f"season of {RUNS} runs with bankroll_for(): {best:.4f} s (min of {REPS}; goal {SEASON_GOAL} s) - "
          f"P(ahead) {season.p_ahead:.4f}, expected total {season.expected_total:.2f}, "
          f"bankroll for 5% {bankroll:.2f}, {len(season.distribution)} totals")
    print(f"{SEASONS} simulated seasons of {RUNS} runs with Kestrel_Simulator: about {simulated:.0f} s "
          f"({per_run * 1e6:.2f} us a run, from {SAMPLE} runs timed) - {simulated / best:.0f} times the exact season")
    return 0 if best <= SEASON_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
