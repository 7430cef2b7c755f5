"""Every public function of kestrel_odds called with values that are not what it asks for.

    KESTREL_BUILD_DIR=<release build> .venv/bin/python bench/fuzz_package.py [--random N] [--seed S]

Each of the package's functions and methods is called with one argument at
a time replaced by an adversarial value (numbers of every kind and size,
NaN, infinities, Decimals far past a double's range, bools, subclasses
whose special methods lie or raise, non-numbers), the others valid; then N
random calls (2000 by default) with several arguments replaced at once.
Each function's calls run in a child interpreter, so that a crash is seen
as one (and told by its signal) without ending the rest.

A call passes when it answers, or when it is refused with a TypeError or a
ValueError whose text names the argument (or, for a setting, whose
`setting` attribute does, or that refuses the settings as a whole), with
ChainTooLarge for a setting past the engine's limits, or with an OSError
for a path that names no file it can read; and when it ends within LIMIT
seconds. Prints a line per
function and the totals: calls, answered, refused, too large, slowest
call; and every failure (another exception, a refusal that does not name
its argument, a slow call, a hang, a crash). Exit status 1 when there is one.
"""
import argparse
import json
import math
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time
from decimal import Decimal
from fractions import Fraction

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build" / "release"))
# The longest a call may take, in seconds.
LIMIT = 1.0
# What a child may take in all before it counts as hung.
CHILD_LIMIT = 600


# ---- Adversarial values ---------------------------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


class LyingInt(int):
    """Number methods that lie: a NaN float, another index, no size, upside-down comparisons and
    arithmetic that answers 0."""

    def __repr__(self):
        return f"LyingInt({int.__repr__(self)})"

    def __float__(self):
        return math.nan

    def __index__(self):
        return 7

    def __int__(self):
        return 7

    def __abs__(self):
        return 0

    def __lt__(self, other):
        return not int.__lt__(self, other)

    def __gt__(self, other):
        return not int.__gt__(self, other)

    def __mul__(self, other):
        return 0

    __rmul__ = __mul__

    def __sub__(self, other):
        return 0

    __rsub__ = __sub__

    def __round__(self, n=None):
        return 0

    def __neg__(self):
        return 0


class RaisingInt(int):
    """Every number method raises."""

    def __repr__(self):
        raise RuntimeError("repr")

    def _boom(self, *args):
        raise RuntimeError("a number method was called")

    __float__ = __index__ = __int__ = __abs__ = __mul__ = __rmul__ = __add__ = __radd__ = _boom
    __sub__ = __rsub__ = __lt__ = __le__ = __gt__ = __ge__ = __round__ = __neg__ = __truediv__ = _boom


class LyingFloat(float):
    def __repr__(self):
        return f"LyingFloat({float.__repr__(self)})"

    def __float__(self):
        return 1.0

    def __abs__(self):
        return 0.0

    def __lt__(self, other):
        return not float.__lt__(self, other)

    def __gt__(self, other):
        return not float.__gt__(self, other)

    def __round__(self, n=None):
        return 0.0

    def __mul__(self, other):
        return 0.0

    __rmul__ = __mul__

    def __sub__(self, other):
        return 0.0

    __rsub__ = __sub__


class RaisingFloat(float):
    def __repr__(self):
        raise RuntimeError("repr")

    def _boom(self, *args):
        raise RuntimeError("a number method was called")

    __float__ = __abs__ = __mul__ = __rmul__ = __add__ = __radd__ = __sub__ = __rsub__ = _boom
    __lt__ = __le__ = __gt__ = __ge__ = __round__ = __neg__ = __truediv__ = _boom


class Text(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


NUMBERS = [0, 1, -1, 2, 37, 255, 256, 2**31, 2**36, 2**36 + 1, 2**53 + 1, 2**63, 2**64, -2**63, 10**400, -10**400,
           0.0, -0.0, 0.5, -0.5, 1e-9, 5e-324, 1e308, -1e308, math.inf, -math.inf, math.nan, 0.01, 0.1 + 0.2]
ODD = [True, False, None, "1", b"1", [], [1], (), {}, object(), 1j, Text("live"),
       IntSub(3), FloatSub(0.5), LyingInt(3), LyingInt(-3), LyingInt(0), RaisingInt(3), LyingFloat(0.5),
       LyingFloat(-0.5), RaisingFloat(0.5),
       Decimal("0.5"), Decimal("NaN"), Decimal("sNaN"), Decimal("Infinity"), Decimal("1E+99999999"),
       Decimal("-1E+99999999"), Decimal("1E-999999999"), Decimal("-1E-999999999"), Fraction(1, 3)]
VALUES = NUMBERS + ODD


def shown(value):
    try:
        return repr(value)
    except Exception:  # noqa: BLE001 - a value whose repr raises
        return f"<{type(value).__name__}>"


# ---- The functions --------------------------------------------------------------------------

def targets():
    """(label, call(**arguments), the valid arguments, the names that are fuzzed)."""
    import kestrel_odds as k
    from kestrel_odds import band, fairness

    odds = k.exact_odds(1, 100, 20, 50)
    live = k.exact_odds(1, 100, 20, 50, rules="live", max_street=10)
    season = odds.season(10)
    best = odds.best_play()
    record = bytes(random.Random(1).randint(0, 36) for _ in range(300))
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "record.txt")
    with open(path, "w") as f:
        f.write("\n".join(map(str, record)) + "\n")
    setting = {"base_unit": 1, "initial_balance": 100, "goal": 20, "max_loss": 50}
    grid = {"initial_balance": 100, "base_units": [1], "goals": [20], "max_losses": [50]}
    return [
        ("exact_odds", lambda **a: k.exact_odds(**a), {**setting, "rules": "simulator", "max_street": None},
         ["base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street"]),
        ("exact_odds live", lambda **a: k.exact_odds(**a), {**setting, "rules": "live", "max_street": 10},
         ["base_unit", "max_street", "progress"]),
        ("best_base_unit", lambda **a: k.best_base_unit(**a), {"base_units": [0.5, 1], **{n: v for n, v in setting.items()
                                                                                          if n != "base_unit"}},
         ["base_units", "initial_balance", "goal", "max_loss", "max_street"]),
        ("sweep", lambda **a: k.sweep(a.pop("initial_balance"), **a), grid,
         ["initial_balance", "base_units", "goals", "max_losses", "workers", "max_street", "rules"]),
        ("iter_sweep", lambda **a: list(k.iter_sweep(a.pop("initial_balance"), **a)), grid,
         ["initial_balance", "base_units", "goals", "max_losses", "workers"]),
        ("replay", lambda **a: k.replay(**a), {"results": record, **setting},
         ["results", "base_unit", "initial_balance", "goal", "max_loss", "seed", "balances", "max_street"]),
        ("replay live", lambda **a: k.replay(**a), {"results": record, **setting, "rules": "live", "seed": 1},
         ["seed", "max_street"]),
        ("read_results", lambda **a: k.read_results(**a), {"path": path, "column": None}, ["path", "column"]),
        ("percentage_band", lambda **a: band.percentage_band(**a), {"p": 0.45, "runs": 10000, "level": 0.95},
         ["p", "runs", "level"]),
        ("ExactOdds.percentage_band", lambda **a: odds.percentage_band(**a), {"runs": 10000, "level": 0.95},
         ["runs", "level"]),
        ("ExactOdds.p_drawdown", lambda **a: odds.p_drawdown(**a), {"amount": 10}, ["amount"]),
        ("ExactOdds.spins_quantile", lambda **a: odds.spins_quantile(**a), {"q": 0.5}, ["q"]),
        ("ExactOdds.expected_time", lambda **a: odds.expected_time(**a), {"seconds_per_spin": 30},
         ["seconds_per_spin"]),
        ("ExactOdds.value_at_risk", lambda **a: odds.value_at_risk(**a), {"level": 0.95}, ["level"]),
        ("ExactOdds.expected_shortfall", lambda **a: live.expected_shortfall(**a), {"level": 0.95}, ["level"]),
        ("ExactOdds.season", lambda **a: odds.season(**a).p_ahead, {"runs": 10}, ["runs", "progress"]),
        ("Season.quantile", lambda **a: season.quantile(**a), {"q": 0.5}, ["q"]),
        ("Season.value_at_risk", lambda **a: season.value_at_risk(**a), {"level": 0.95}, ["level"]),
        ("Season.expected_shortfall", lambda **a: season.expected_shortfall(**a), {"level": 0.95}, ["level"]),
        ("Season.p_stopped", lambda **a: season.p_stopped(**a), {"bankroll": 100}, ["bankroll"]),
        ("Season.expected_runs", lambda **a: season.expected_runs(**a), {"bankroll": 100}, ["bankroll"]),
        ("Season.bankroll_for", lambda **a: season.bankroll_for(**a), {"risk": 0.05}, ["risk"]),
        ("BestPlay.plan", lambda **a: best.plan(**a), {"balance": 100}, ["balance"]),
        ("BestPlay.chance", lambda **a: best.chance(**a), {"balance": 100}, ["balance"]),
        ("BestPlay.room", lambda **a: best.room(**a), {"balance": 100}, ["balance"]),
        ("chi_square_sf", lambda **a: fairness.chi_square_sf(**a), {"statistic": 10.0, "df": 36},
         ["statistic", "df"]),
    ]


def names_it(error, name):
    """Whether a refusal names the argument: by its text or its `setting` attribute; a refusal of a
    setting as a whole (valid values a run cannot play) says so."""
    text = str(error)
    one = name.removesuffix("es") if name.endswith("sses") else name.removesuffix("s")  # (one of a sweep's values)
    return (name in text or one in text or getattr(error, "setting", None) in (name, one)
            or "these settings" in text)


class Hang(BaseException):
    pass


def _alarm(signum, frame):
    raise Hang


def one_call(call, arguments, fuzzed):
    """(verdict, seconds, text): verdict 'answered', 'refused', 'too large' or a failure's name."""
    import kestrel_odds

    signal.setitimer(signal.ITIMER_REAL, 10 * LIMIT)
    start = time.perf_counter()
    try:
        call(**dict(arguments))
        verdict, text = "answered", ""
    except Hang:
        verdict, text = "hang", ""
    except kestrel_odds.ChainTooLarge as error:
        verdict, text = "too large", str(error)
    except OSError as error:  # a file that cannot be read is the answer of a path that names none
        verdict, text = ("refused" if "path" in fuzzed else f"raised {type(error).__name__}"), str(error)
    except (TypeError, ValueError) as error:
        named = any(names_it(error, name) for name in fuzzed)
        verdict, text = ("refused" if named else "unnamed refusal"), f"{type(error).__name__}: {error}"
    except Exception as error:  # noqa: BLE001 - what the fuzz looks for
        verdict, text = f"raised {type(error).__name__}", str(error)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    seconds = time.perf_counter() - start
    if verdict in ("answered", "refused", "too large") and seconds > LIMIT:
        verdict = "slow"
    return verdict, seconds, text


def child(index, randoms, seed):
    signal.signal(signal.SIGALRM, _alarm)
    label, call, valid, names = targets()[index]
    rng = random.Random(seed + index)
    tally = {}
    slowest = (0.0, "")
    failures = []

    def record(arguments, fuzzed):
        nonlocal slowest
        verdict, seconds, text = one_call(call, arguments, fuzzed)
        tally[verdict] = tally.get(verdict, 0) + 1
        what = ", ".join(f"{n}={shown(arguments[n])}" for n in fuzzed)
        if seconds > slowest[0]:
            slowest = (seconds, what)
        if verdict not in ("answered", "refused", "too large"):
            failures.append([f"{label}: {verdict}: {text[:90]}", f"({what[:300]}) after {seconds:.2f} s"])

    for name in names:
        for value in VALUES:
            record({**valid, name: value}, [name])
    for _ in range(randoms):
        fuzzed = rng.sample(names, rng.randint(1, len(names)))
        record({**valid, **{n: rng.choice(VALUES) for n in fuzzed}}, fuzzed)
    print(json.dumps({"label": label, "tally": tally, "slowest": slowest, "failures": failures}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--random", type=int, default=2000, help="random calls per function (default 2000)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, str(BUILD))
    if args.child is not None:
        child(args.child, args.random, args.seed)
        return 0
    count = len(targets())
    print(f"fuzzing kestrel_odds in {BUILD}: {count} functions, {len(VALUES)} values, "
          f"{args.random} random calls each; a call's limit {LIMIT:.0f} s")
    totals, failures, slowest = {}, [], (0.0, "")
    started = time.perf_counter()
    for index in range(count):
        try:
            done = subprocess.run([sys.executable, __file__, "--child", str(index), "--random", str(args.random),
                                   "--seed", str(args.seed)], capture_output=True, text=True, timeout=CHILD_LIMIT,
                                  env={**os.environ, "KESTREL_BUILD_DIR": str(BUILD)})
        except subprocess.TimeoutExpired:
            failures.append(f"function {index}: hung past {CHILD_LIMIT} s")
            continue
        if done.returncode != 0:
            how = f"signal {-done.returncode}" if done.returncode < 0 else f"status {done.returncode}"
            failures.append(f"function {index}: the child ended by {how}: {done.stderr[-2000:]}")
            continue
        result = json.loads(done.stdout.splitlines()[-1])
        calls = sum(result["tally"].values())
        print(f"  {result['label']:<28} {calls:>6} calls  " +
              ", ".join(f"{v} {n}" for v, n in sorted(result["tally"].items())) +
              f"; slowest {result['slowest'][0]:.3f} s", flush=True)
        for verdict, n in result["tally"].items():
            totals[verdict] = totals.get(verdict, 0) + n
        failures += result["failures"]
        if result["slowest"][0] > slowest[0]:
            slowest = (result["slowest"][0], f"{result['label']}({result['slowest'][1]})")
    print(f"total: {sum(totals.values())} calls in {time.perf_counter() - started:.0f} s: " +
          ", ".join(f"{n} {v}" for v, n in sorted(totals.items())))
    print(f"slowest call: {slowest[0]:.3f} s, {slowest[1]}")
    print(f"failures: {len(failures)}")
    kinds = {}
    for failure in failures:
        kind, example = failure if isinstance(failure, list) else (failure, "")
        kinds.setdefault(kind, []).append(example)
    for kind, examples in kinds.items():
        print(f"  {len(examples)} x {kind}\n      e.g. {examples[0]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
