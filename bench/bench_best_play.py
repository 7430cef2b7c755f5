"""Speed of the best one-bet plan (ExactOdds.best_play) beside the chain.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_best_play.py

For each setting it times `exact_odds` (the strategy's chain) and then
`best_play()` on its result (the best chance of any plan of one bet a spin,
by policy iteration over the whole-unit rooms), the minimum of the
repetitions (noise only adds time), with what the answer took: policies
evaluated, warm-up sweeps, units of work.

- (0.1, 200, 20, 100): the main job's setting, 1 199 states; goal at most
  MAIN_GOAL seconds.
- (0.05, 500, 100, 400): 9 999 states; goal at most LARGE_GOAL seconds.
- settings of about 10^5 states, with no table limit and with limits of 10,
  100 and 1000 units a bet: each answered or refused (ChainTooLarge) within
  HUGE_GOAL seconds.

Exit status 1 when a goal is missed. KESTREL_BENCH_REPS sets the
repetitions (default 5); KESTREL_BENCH_THREADS the threads of best_play
(default: as many as the machine runs at once).
"""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "test"))
if str(BUILD_DIR) not in sys.path:
    sys.path.insert(0, str(BUILD_DIR))

import kestrel_odds  # noqa: E402
from kestrel_odds.best_play import BestPlay  # noqa: E402
from kestrel_odds.settings import Setting  # noqa: E402

MAIN_GOAL = 0.020
LARGE_GOAL = 1.0
HUGE_GOAL = 10.0
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "5"))
THREADS = int(os.environ.get("KESTREL_BENCH_THREADS", "0"))

TIMED = [((0.1, 200, 20, 100), "simulator", None, MAIN_GOAL), ((0.05, 500, 100, 400), "simulator", None, LARGE_GOAL)]
# About 10^5 states: a base unit of 0.01 over 800 to lose and 200 to win.
HUGE = [((0.01, 1000, 200, 800), "live", street) for street in (None, 10, 100, 1000)]


def timed(work):
    best, answer = float("inf"), None
    for _ in range(REPS):
        started = time.perf_counter()
        answer = work()
        best = min(best, time.perf_counter() - started)
    return best, answer


def main():
    missed = False
    for amounts, rules, street, goal in TIMED:
        chain, odds = timed(lambda: kestrel_odds.exact_odds(*amounts, rules=rules, max_street=street))
        took, best = timed(lambda: BestPlay(Setting(*amounts, rules, street), odds.p_goal, threads=THREADS))
        missed |= took > goal
        print(f"{amounts}, {rules} rules: best_play() {took:.4f} s (min of {REPS}; goal {goal} s) for "
              f"{best.states} states ({best.evaluations} policies evaluated, {best.sweeps} sweeps, "
              f"{best.work:.3g} units of work); the chain {1000 * chain:.3f} ms - p_goal {odds.p_goal:.6f}, "
              f"p_best {best.p_best:.6f}, bold even {best.p_bold_even:.6f}, bound {best.bound:.6f}, "
              f"residual {best.residual:.1e}")
    for amounts, rules, street in HUGE:
        setting = Setting(*amounts, rules, street)
        started = time.perf_counter()
        try:
            best = BestPlay(setting, 0.0, threads=THREADS)
            said = (f"answered: p_best {best.p_best:.6f} ({best.evaluations} policies evaluated, "
                    f"{best.work:.3g} units of work)")
        except kestrel_odds.ChainTooLarge as refused:
            said = f"refused: {refused}"
        took = time.perf_counter() - started
        missed |= took > HUGE_GOAL
        limit = f"at most {street} units a bet" if street is not None else "no table limit"
        print(f"{amounts}, {limit}: {took:.2f} s (goal {HUGE_GOAL} s), {said}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
