"""The main job on the bundled settings (scripts/defaults.json), offline.

The host's own modules are not here, so the test doubles under tests/host
stand in for them: a seeded random spin source and a fixed list of base units.
Prints the stakes of every step, the success estimate and the base-unit
search, with the time each took.
"""
import json
import os
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build")), str(ROOT / "tests" / "host")]

import Kestrel  # noqa: E402
import Wheelhouse  # noqa: E402


def main():
    settings = json.loads((ROOT / "scripts" / "defaults.json").read_text())
    random.seed(settings["seed"])
    Wheelhouse.base_units = settings["base_units"]

    print("step  per street  per split  per straight-up  whole step")
    for step in range(1, 11):
        print(f"{step:>4}  {Kestrel.amount_per_street(step):>10}  {Kestrel.amount_per_split(step):>9}"
              f"  {Kestrel.amount_per_straight_up_number(step):>15}  {Kestrel.bet_amount_per_step(step):>10}")
    print()

    amounts = (settings["initial_balance"], settings["goal"], settings["max_loss"])
    print(f"settings: base unit {settings['base_unit']}, balance {amounts[0]}, goal {amounts[1]}, "
          f"loss limit {amounts[2]}")
    started = time.perf_counter()
    percentage = Kestrel.Kestrel_Percentage(settings["base_unit"], *amounts)
    print(f"chance of reaching the goal: {percentage}% ({time.perf_counter() - started:.2f} s)")
    import kestrel_odds  # the exact odds of the same settings show the estimate's noise

    started = time.perf_counter()
    exact = kestrel_odds.exact_odds(settings["base_unit"], *amounts)
    low, high = exact.percentage_band()
    print(f"exact chance: {100 * exact.p_goal:.4f}%; 95% of such estimates fall within {low}% .. {high}% "
          f"({time.perf_counter() - started:.4f} s)")

    started = time.perf_counter()
    best, best_percentage = Kestrel.Kestrel_Optimal_Base_Unit(
        settings["casino"], settings["table"], settings["currency"], *amounts)
    print(f"best base unit among {settings['base_units']}: {best} at {best_percentage}% "
          f"({time.perf_counter() - started:.2f} s)")


if __name__ == "__main__":
    main()
