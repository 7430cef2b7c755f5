"""Speed of the risk along a run beside the exact odds it belongs to.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_risk.py

For each setting (the bundled default of scripts/defaults.json first, under
both rule sets, then larger ones) it times, in a fresh ExactOdds each
repetition:

- exact: `kestrel_odds.exact_odds(...)` alone;
- with risk: the same call, then its risk block: the drawdown curve and the
  spins distribution (worked out together, natively), p_drawdown at a
  quarter, half and all of the loss limit, the median and 95th-percentile
  spins, the value at risk and expected shortfall.

The minimum of each over the repetitions (noise only adds time), the
difference, and the risk's own size (states enumerated, drawdown balances,
spins carried) are printed. Goal: the risk block adds at most RISK_GOAL
seconds on the default setting; exit status 1 when it does not.
KESTREL_BENCH_REPS sets the repetitions of the small settings (default 100).
"""
import json
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build" / "test")))

import kestrel_odds  # noqa: E402
from kestrel_odds import _engine  # noqa: E402
from kestrel_odds.settings import LIMITS  # noqa: E402

RISK_GOAL = 0.008  # seconds the risk block may add on the default setting
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "100"))

DEFAULTS = json.loads((ROOT / "scripts" / "defaults.json").read_text())
DEFAULT = (DEFAULTS["base_unit"], DEFAULTS["initial_balance"], DEFAULTS["goal"], DEFAULTS["max_loss"])
SETTINGS = [
    (DEFAULT, "simulator", None),
    (DEFAULT, "live", None),
    (DEFAULT, "live", 20),
    ((1, 100, 50, 100), "simulator", None),
    ((0.01, 500, 0.05, 500), "simulator", None),
    ((0.05, 500, 100, 400), "simulator", None),
    ((0.05, 500, 100, 400), "live", None),
]


def risk_block(odds, max_loss):
    odds.drawdown_curve  # noqa: B018 - works the risk out
    for share in (0.25, 0.5, 1.0):
        odds.p_drawdown(share * max_loss)
    odds.spins_quantile(0.5), odds.spins_quantile(0.95)
    odds.value_at_risk(), odds.expected_shortfall()


def timed(settings, rules, max_street, with_risk, reps):
    best = float("inf")
    for _ in range(reps):
        started = time.perf_counter()
        odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
        if with_risk:
            risk_block(odds, settings[3])
        best = min(best, time.perf_counter() - started)
    return best


def main():
    print(f"{'setting':<34} {'rules':<14} {'exact':>10} {'with risk':>10} {'risk adds':>10}  "
          f"{'states':>7} {'balances':>8} {'spins':>6}")
    missed = False
    for settings, rules, max_street in SETTINGS:
        reps = REPS if settings in (DEFAULT, (1, 100, 50, 100)) else 3
        exact = timed(settings, rules, max_street, False, reps)
        with_risk = timed(settings, rules, max_street, True, reps)
        _, _, spins, _, states = _engine.risk(*settings, rules, max_street, *LIMITS, None)
        odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
        shown_rules = rules if max_street is None else f"{rules}, {max_street}"
        print(f"{str(settings):<34} {shown_rules:<14} {1e3 * exact:>8.3f}ms {1e3 * with_risk:>8.3f}ms "
              f"{1e3 * (with_risk - exact):>8.3f}ms  {states:>7} {len(odds.drawdown_curve):>8} "
              f"{len(spins) // 8:>6}")
        if settings == DEFAULT and with_risk - exact > RISK_GOAL:
            missed = True
    print(f"goal: the risk block adds at most {1e3 * RISK_GOAL:.0f} ms on the default setting: "
          f"{'missed' if missed else 'met'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
