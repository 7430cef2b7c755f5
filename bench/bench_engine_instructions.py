"""Instructions of a small exact_odds against the engine of 7555d43 (callgrind).

    KESTREL_BUILD_DIR=<release build> .venv/bin/python bench/bench_engine_instructions.py

For each of SETTINGS (simulator rules) it counts, per call, the instructions
of `kestrel_odds.exact_odds(...)` as a whole and of the chain alone
(solve_chain, inclusive), in one run, and prints them against the same
counts of the engine at 7555d43: measured side by side when
KESTREL_BENCH_BEFORE names a release build of that commit (`git worktree
add /tmp/before 7555d43`, then configure and build it with
-DCMAKE_BUILD_TYPE=Release), else the counts recorded below (measured so on
Python 3.12.1, x86-64). Goal: each within GOAL of 7555d43's; exit status 1
when one is not (or when valgrind is missing).
"""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import callgrind  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "release"))
BEFORE = os.environ.get("KESTREL_BENCH_BEFORE")
GOAL = 1.02
SETTINGS = [(0.1, 200, 20, 100), (0.05, 500, 100, 400), (1, 100, 50, 100)]
# 7555d43's counts per call: (exact_odds, solve_chain).
RECORDED = {(0.1, 200, 20, 100): (613_940, 361_184), (0.05, 500, 100, 400): (4_058_303, 3_503_694),
            (1, 100, 50, 100): (211_118, 120_002)}


def counts(build, settings):
    code = f"import kestrel_odds\ndef call():\n    kestrel_odds.exact_odds(*{settings})\n"
    total, functions = callgrind.instructions(build, code, 10, ["solve_chain"])
    return total, functions["solve_chain"]


def main():
    if not callgrind.available():
        print("valgrind is not installed: no instruction counts")
        return 1
    print(f"build: {BUILD}; 7555d43: {BEFORE or 'recorded counts'}")
    print(f"{'setting':<22} {'':<12} {'7555d43':>11} {'now':>11} {'ratio':>7}  goal <= {GOAL}")
    missed = False
    for settings in SETTINGS:
        before = counts(BEFORE, settings) if BEFORE else RECORDED[settings]
        now = counts(BUILD, settings)
        for what, b, n in zip(("exact_odds", "solve_chain"), before, now):
            ratio = n / b
            missed |= what == "exact_odds" and ratio > GOAL
            print(f"{str(settings):<22} {what:<12} {b:>11,.0f} {n:>11,.0f} {ratio:>7.3f}  "
                  f"{'' if what != 'exact_odds' else 'met' if ratio <= GOAL else 'MISSED'}", flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
