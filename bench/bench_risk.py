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
difference, and the risk's own size (states of its tiers, drawdown balances,
spins carried) are printed. Goal: the risk block adds at most RISK_GOAL
seconds on the default setting.

Then, where valgrind is installed, the instructions of exact_odds with its
risk block against exact_odds alone (callgrind, per call), on each of
COUNTED, against RATIO_GOAL, beside the values the exact risk stands on
(tiers x balances and spins) per instruction of exact_odds, and where it is
counted the risk's instructions per multiply-add of the arithmetic an exact
risk needs (ARITHMETIC) and whether they lie within 3 x exact_odds + 1.25 x
that arithmetic; and, each in a fresh interpreter, the time and
peak memory of the largest admitted settings' risk (LARGE: within
LARGE_SECONDS and LARGE_MIB) and of settings past the risk's limits
(REFUSED: refused within REFUSED_SECONDS). Exit status 1 when a goal is
missed. KESTREL_BENCH_REPS sets the repetitions of the small settings
(default 100); KESTREL_BENCH_LARGE=0 leaves the counts and the large
settings out.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build" / "test")))

import kestrel_odds  # noqa: E402
from kestrel_odds import _engine  # noqa: E402
from kestrel_odds.settings import CHAIN_LIMITS  # noqa: E402

RISK_GOAL = 0.008  # seconds the risk block may add on the default setting
RATIO_GOAL = 3.0  # instructions of exact_odds and its risk block, against exact_odds alone
LARGE_SECONDS, LARGE_MIB, REFUSED_SECONDS = 10.0, 200, 1.0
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


# (setting, rules) whose instructions are counted; the larger ones take minutes under callgrind.
COUNTED = [((1, 100, 50, 100), "simulator"), ((0.1, 200, 20, 100), "simulator"), ((0.1, 200, 20, 100), "live"),
           ((0.05, 500, 100, 400), "simulator"), ((0.05, 500, 100, 400), "live"),
           ((0.03, 500, 100, 400), "simulator"), ((0.0075, 200, 20, 100), "simulator")]
# The arithmetic an exact risk needs, by the best method found (an independent count, from the shapes):
# the drawdown's multiply-adds over the (tier, threshold) pairs that are not identically zero, each over
# the restarts that can still fall to that threshold, and the spins' over tiers x opening states x
# (restart or ending, lag) edges of the live spin window. Beside each, the risk's instructions per
# multiply-add, and whether it lies within 3 x the chain + 1.25 x that arithmetic.
ARITHMETIC = {((1, 100, 50, 100), "simulator"): 0.02e6, ((0.1, 200, 20, 100), "simulator"): 0.45e6,
              ((0.05, 500, 100, 400), "simulator"): 75.6e6, ((0.0075, 200, 20, 100), "simulator"): 300.6e6}
LARGE = [((0.03, 500, 100, 400), "simulator"), ((0.0075, 200, 20, 100), "simulator"),
         ((0.05, 500, 100, 400), "live")]
REFUSED = [((0.026, 500, 100, 400), "simulator"), ((0.002, 200, 20, 100), "simulator")]

FRESH = """
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import kestrel_odds
settings, rules = eval(sys.argv[2])
odds = kestrel_odds.exact_odds(*settings, rules=rules)
started = time.perf_counter()
try:
    odds.drawdown_curve
    outcome = "answered"
except kestrel_odds.ChainTooLarge as refusal:
    outcome = f"refused ({str(refusal)[:60]}...)"
seconds = time.perf_counter() - started
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, outcome)
"""


def counted(build):
    import callgrind  # noqa: PLC0415 - beside this file

    missed = False
    print(f"\n{'instructions per call (callgrind)':<48} {'exact':>13} {'with risk':>14} {'ratio':>8}  goal"
          f"{'':>13}  {'values':>10} {'per exact':>9}  {'per madd':>8}  3 x exact + 1.25 x madds")
    for settings, rules in COUNTED:
        exact_code = f"import kestrel_odds\ndef call():\n    kestrel_odds.exact_odds(*{settings}, rules={rules!r})\n"
        risk_code = ("import kestrel_odds\nfrom bench_risk import risk_block\n"
                     f"def call():\n    risk_block(kestrel_odds.exact_odds(*{settings}, rules={rules!r}), {settings[3]})\n")
        calls = 5 if settings[0] >= 0.1 else 1
        exact, _ = callgrind.instructions(build, exact_code, calls, extra_path=[pathlib.Path(__file__).parent])
        with_risk, _ = callgrind.instructions(build, risk_code, calls, extra_path=[pathlib.Path(__file__).parent])
        ratio = with_risk / exact
        missed |= ratio > RATIO_GOAL
        values = values_of(settings, rules)
        madds = ARITHMETIC.get((settings, rules))
        arithmetic = "" if madds is None else (
            f"  {(with_risk - exact) / madds:>8.2f}  {'met' if with_risk - exact <= 3 * exact + 1.25 * madds else 'MISSED'}"
            f" ({(3 * exact + 1.25 * madds) / exact:.1f}x)")
        print(f"{str(settings) + ', ' + rules:<48} {exact:>13,.0f} {with_risk:>14,.0f} {ratio:>7.1f}x  "
              f"<= {RATIO_GOAL:g}x {'met' if ratio <= RATIO_GOAL else 'MISSED':<7}  {values:>10,} {values / exact:>8.2f}x"
              f"{arithmetic}", flush=True)
    print("values: what the exact risk is made of, a probability for every tier (high-water mark the runs\n"
          "reach) and balance below the start, and for every tier and spin; each is a sum over the tier's\n"
          "restarts (some 10 to 20), so the risk's instructions are a few times the values at the least.\n"
          "per madd: the risk's instructions (with risk - exact) per multiply-add of ARITHMETIC, where it is counted.")
    return missed


def values_of(settings, rules):
    """Tiers x (balances below the start + spins): the values the risk's answer stands on."""
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    return odds.chain["levels"] * (len(odds.drawdown_curve) - 1 + len(odds.spins_distribution))


def fresh(build):
    missed = False
    print(f"\n{'the risk in a fresh interpreter':<40} {'seconds':>8} {'peak MiB':>9}  outcome")
    for (settings, rules), refused in [*((c, False) for c in LARGE), *((c, True) for c in REFUSED)]:
        done = subprocess.run([sys.executable, "-c", FRESH, str(build), repr((settings, rules))],
                              capture_output=True, text=True, check=True)
        seconds, mib, outcome = done.stdout.split(maxsplit=2)
        seconds, mib = float(seconds), float(mib)
        met = seconds <= REFUSED_SECONDS if refused else seconds <= LARGE_SECONDS and mib <= LARGE_MIB
        goal = (f"refused within {REFUSED_SECONDS:g} s" if refused else
                f"within {LARGE_SECONDS:g} s and {LARGE_MIB} MiB")
        missed |= not met
        print(f"{str(settings) + ', ' + rules:<40} {seconds:>8.3f} {mib:>9.1f}  {outcome.strip()}; "
              f"goal {goal}: {'met' if met else 'MISSED'}", flush=True)
    return missed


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
        _, _, spins, _, states, _ = _engine.risk(*settings, rules, max_street, *CHAIN_LIMITS, None)
        odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
        shown_rules = rules if max_street is None else f"{rules}, {max_street}"
        print(f"{str(settings):<34} {shown_rules:<14} {1e3 * exact:>8.3f}ms {1e3 * with_risk:>8.3f}ms "
              f"{1e3 * (with_risk - exact):>8.3f}ms  {states:>7} {len(odds.drawdown_curve):>8} "
              f"{len(spins) // 8:>6}")
        if settings == DEFAULT and with_risk - exact > RISK_GOAL:
            missed = True
    print(f"goal: the risk block adds at most {1e3 * RISK_GOAL:.0f} ms on the default setting: "
          f"{'missed' if missed else 'met'}")
    if os.environ.get("KESTREL_BENCH_LARGE", "1") != "0":
        build = pathlib.Path(kestrel_odds.__file__).parent.parent
        sys.path.insert(0, str(ROOT / "bench"))
        import callgrind  # noqa: PLC0415 - beside this file

        if callgrind.available():
            missed |= counted(build)
        else:
            print("valgrind is not installed: instruction counts skipped")
        missed |= fresh(build)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
