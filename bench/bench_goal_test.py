"""The replay's goal test over simulated fair records: the share of records
whose goal count has a p-value of at most 0.05, in each tail, beside the
exact size of the test (the sum of P(K = k) over those k, from K's exact
law). Each record: seeded fair results (Python's random), replayed.

    KESTREL_BUILD_DIR=build/release .venv/bin/python bench/bench_goal_test.py [records]
"""
import math
import os
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build" / "release")))

import kestrel_odds  # noqa: E402
from kestrel_odds.fairness import goal_count_law, two_sided  # noqa: E402

SETTING = (0.1, 200, 20, 100)
LEVEL = 0.05


def main() -> None:
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    odds = kestrel_odds.exact_odds(*SETTING)
    rng = random.Random(20260425)
    print(f"setting {SETTING}, {records} fair records each, p-value at most {LEVEL}")
    for results in (200, 1000, 5000):
        started = time.perf_counter()
        law = goal_count_law(odds.spins_by_outcome(), odds.spins_left, results)
        timed = time.perf_counter() - started
        mean = math.fsum(k * p for k, p in enumerate(law))
        rejected = [k for k in range(len(law)) if two_sided(k, law) <= LEVEL]
        size_low = math.fsum(law[k] for k in rejected if k < mean)
        size_high = math.fsum(law[k] for k in rejected if k > mean)
        low = high = 0
        for _ in range(records):
            r = kestrel_odds.replay(bytes(rng.randrange(37) for _ in range(results)), *SETTING)
            if r.goal_test.p_value is not None and r.goal_test.p_value <= LEVEL:
                low += r.reached < mean
                high += r.reached > mean
        for name, hits, size in (("short of goals", low, size_low), ("rich in goals", high, size_high)):
            se = math.sqrt(size * (1 - size) / records)
            print(f"  {results:>5} results, {name:<14}: {100 * hits / records:6.2f} % of records, exact size "
                  f"{100 * size:6.2f} % (+- {100 * se:.2f} %)")
        print(f"  {results:>5} results, both tails    : {100 * (low + high) / records:6.2f} % of records, exact size "
              f"{100 * (size_low + size_high):6.2f} %; the law in {1000 * timed:.1f} ms")


if __name__ == "__main__":
    main()
