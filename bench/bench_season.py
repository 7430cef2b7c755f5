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
bankroll at most SEASON_GOAL seconds.

Then, in a fresh process (so that its peak memory is the season's own, with
the interpreter and the run's chain), a long season on LONG_SETTING under
the simulator's rules: `exact_odds(...).season(LONG_RUNS)` and the figures
of its total the report shows (ahead, even, the quantiles, the value at
risk and expected shortfall), its time and the process's peak resident
memory. Goals: at most LONG_GOAL seconds and LONG_MEMORY bytes. Exit status
1 when a goal is missed. KESTREL_BENCH_REPS sets the repetitions (default 10).
"""
import gc
import json
import os
import pathlib
import random
import resource
import subprocess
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
LONG_SETTING = (0.1, 200, 20, 100)
LONG_RUNS = 10_000
LONG_GOAL = 10.0  # seconds for the season and its total's figures
LONG_MEMORY = 1 << 30  # bytes of the process at its peak


def long_season():
    """In this process: the long season's figures, time and peak memory, as one line of JSON."""
    odds = kestrel_odds.exact_odds(*LONG_SETTING)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    started = time.perf_counter()
    season = odds.season(LONG_RUNS)
    figures = {"p_ahead": season.p_ahead, "p_even": season.p_even,
               "quantiles": [season.quantile(q) for q in (0.05, 0.5, 0.95)],
               "value_at_risk": season.value_at_risk(), "expected_shortfall": season.expected_shortfall()}
    took = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": took, "peak": peak, "before": peak if before > peak else before,
                      "totals": len(season._total), "error_bound": season.error_bound,  # noqa: SLF001
                      "stopping_refused": season.stopping_refused, **figures}))


def long_report():
    """The long season in a child, its line printed; whether it met its goals."""
    child = subprocess.run([sys.executable, __file__, "--long"], capture_output=True, text=True, check=True,
                           env={**os.environ, "KESTREL_BUILD_DIR": str(BUILD_DIR)})
    got = json.loads(child.stdout)
    met = got["seconds"] <= LONG_GOAL and got["peak"] <= LONG_MEMORY
    print(f"season of {LONG_RUNS} runs of {LONG_SETTING} with its total's figures: {got['seconds']:.3f} s "
          f"(goal {LONG_GOAL} s), peak memory {got['peak'] / 2**20:.0f} MiB (goal {LONG_MEMORY / 2**20:.0f} MiB; "
          f"{got['before'] / 2**20:.0f} MiB before the season) - {got['totals']} totals, each within "
          f"{got['error_bound']:.1e}; P(ahead) {got['p_ahead']:.3g}, 5/50/95 % "
          f"{' / '.join(f'{q:+.2f}' for q in got['quantiles'])}, value at risk {got['value_at_risk']:.2f}, "
          f"expected shortfall {got['expected_shortfall']:.2f} - {'met' if met else 'MISSED'}")
    print(f"  its stopping figures: {got['stopping_refused'] or 'worked out'}")
    return met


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
    long_met = long_report()
    return 0 if best <= SEASON_GOAL and long_met else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--long"]:
        long_season()
        sys.exit(0)
    sys.exit(main())
