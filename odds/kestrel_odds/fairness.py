"""How fair a record looks, against a fair single-zero wheel: the counts of
the pockets (a chi-square test), and the number of runs that reached the
goal against its exact law for a record of this length (a two-sided exact
test). Neither can show that a wheel is fair: a high p-value only says that
the record does not show it unfair.
"""
import math
from collections.abc import Callable, Iterable, Sequence
from typing import Final, NamedTuple

from . import _engine
from ._engine import POCKETS  # 0..36, each as likely on a fair wheel
from .settings import real

# The chi-square test's rule of thumb: at least this many expected per pocket.
MIN_EXPECTED: Final = 5.0
# The most terms chi_square_sf sums (some two thirds of a second of the interpreter's work).
MOST_TERMS: Final = 1_500_000
# The products the exact law of a record's goal count may take (a few seconds): the engine's.
GOAL_COUNT_WORK: Final = _engine.goal_count_limits()[0]


def chi_square_sf(statistic: float, df: int) -> float:
    """P(X >= statistic) for a chi-square X of an even `df`: the regularized
    upper incomplete gamma Q(df/2, statistic/2), which for a whole shape k is
    exp(-h) * sum of h**i / i! for i < k (summed in logs, so that no term
    overflows). Only the terms near the largest are summed: the terms fall
    away from it on both sides (their logs are concave in i), and one below
    exp(-800) times the largest is nothing in a double's sum, so any df
    answers at once."""
    if isinstance(df, bool) or not isinstance(df, int):
        raise TypeError(f"df must be an int, not {type(df).__name__}")
    df = int.__index__(df)
    if df % 2 or df <= 0:
        raise ValueError(f"df must be even and positive, got {df}")
    h = real("statistic", statistic) / 2  # (a plain float: a subclass's own arithmetic never enters)
    if not h > 0:  # (a statistic below twice the least double too)
        return 1.0
    log_h = math.log(h)
    shape = df // 2

    def term(i: int) -> float:
        return i * log_h - math.lgamma(i + 1) - h

    if math.isinf(h):
        return 0.0
    peak = min(shape - 1, int(h))  # the largest term of i < shape, or next to it
    # The terms within exp(-800) of the largest lie within some sqrt(1600 i) of it at i = peak (their logs
    # bend by 1/i a step), and within 800 / log(h / i) below it where the terms still rise there (a
    # shape below the mode): told before summing so many that the sum would not end in a second.
    reach = math.isqrt(1700 * (peak + 1)) + 1
    if h > peak + 1:
        reach = min(reach, math.ceil(810 / math.log(h / (peak + 1))) + 1)
    if min(shape, peak + 1 + reach) - max(0, peak - reach) > MOST_TERMS:
        raise ValueError(f"statistic and df are too large together to sum exactly: the terms near df / 2 = "
                         f"{shape} of statistic / 2 = {h!r} would pass {MOST_TERMS}")
    low, high = peak, peak + 1
    while low > 0 and term(low - 1) > term(peak) - 800:
        low -= 1
    while high < shape and term(high) > term(peak) - 800:
        high += 1
    terms = [term(i) for i in range(low, high)]
    top = max(terms)
    return min(1.0, math.exp(top) * math.fsum(math.exp(t - top) for t in terms))


def two_sided(k: int, law: Sequence[float]) -> float:
    """The two-sided p-value of a count k under its law (P(K = j) for j =
    0, 1, ...): the probability of a count no more likely than k, the sum
    of P(K = j) over every j with P(K = j) <= P(K = k) x (1 + 1e-7), as
    scipy.stats.binomtest sums it (the tolerance counts as equally likely
    counts that rounding set apart). A count past the law's end has
    probability 0."""
    if k < 0:
        raise ValueError(f"k must be 0 or more, got {k}")
    threshold = (law[k] if k < len(law) else 0.0) * (1 + 1e-7)
    return min(1.0, math.fsum(p for p in law if p <= threshold))


def goal_count_law(by_outcome: Iterable[tuple[int, float, float]], left: float, results: int,
                   progress: Callable[[float], object] | None = None) -> list[float]:
    """The law of the goal count K of a record of `results` results from a
    fair wheel: P(K = k) for k = 0, 1, ... The runs are played back to
    back from the record's first result, each independent of the others,
    and a run still going at the record's end is not counted. From one
    run's joint law of its spins and its outcome (spins, P(goal), P(not
    goal)) triples, as ExactOdds.spins_by_outcome gives them, and the mass
    `left` past them. Worked out by the engine; ChainTooLarge when the work
    would pass GOAL_COUNT_WORK (a record of some hundred thousand results
    or more)."""
    from array import array

    goal, other = array("d"), array("d")
    for spins, reached, not_reached in by_outcome:
        while len(goal) <= spins:
            goal.append(0.0)
            other.append(0.0)
        goal[spins], other[spins] = reached, not_reached
    return array("d", _engine.goal_count(goal.tobytes(), other.tobytes(), left, results, GOAL_COUNT_WORK,
                                         progress)).tolist()


HIGH_P_NOTE: Final = "a high p-value does not show the wheel is fair, only that this record does not show it unfair"


class PocketTest(NamedTuple):
    """The pockets' counts against a fair single-zero wheel: Pearson's
    chi-square statistic over the 37 pockets (36 degrees of freedom) and its
    p-value, the chance of a statistic this large from a fair wheel."""

    counts: tuple[int, ...]  # by pocket 0..36
    expected: float          # per pocket
    statistic: float
    df: int
    p_value: float
    note: str


class GoalTest(NamedTuple):
    """The runs that reached the goal against the exact law of that count,
    K, for a record of `results` results on a fair wheel (runs back to back
    from the first result, a run still going at the end not counted): the
    count, its expected value and variance under that law, and the
    two-sided p-value (the chance from a fair wheel of a count no more
    likely than this one, see two_sided). p_goal is one run's chance of the
    goal. With settings or records whose exact law cannot be worked out,
    p_goal (when the run's odds cannot be either), expected, variance and
    p_value are None."""

    runs: int
    reached: int
    p_goal: float | None
    expected: float | None
    statistic: int  # the count of runs that reached the goal
    p_value: float | None
    note: str
    results: int = 0
    variance: float | None = None


def pocket_test(counts: tuple[int, ...]) -> PocketTest:
    """The test of the pockets' counts, by pocket 0..36."""
    n = sum(counts)
    expected = n / POCKETS
    statistic = math.fsum((c - expected) ** 2 / expected for c in counts) if n else 0.0
    df = POCKETS - 1
    p_value = chi_square_sf(statistic, df)
    notes = []
    if expected < MIN_EXPECTED:
        notes.append(f"too few results for the chi-square test: {expected:.2f} expected per pocket, below the "
                     f"{MIN_EXPECTED:.0f} it needs ({math.ceil(MIN_EXPECTED * POCKETS)} results), so the p-value "
                     "is rough")
    notes.append("it looks at how often each pocket came up, not at the order of the results")
    notes.append(HIGH_P_NOTE)
    return PocketTest(counts, expected, statistic, df, p_value, "; ".join(notes))


def goal_test(reached: int, runs: int, results: int, p_goal: float | None, law: Sequence[float] | None,
              why: str = "") -> GoalTest:
    """The test of `reached` of `runs` complete runs over a record of
    `results` results, against `law`, the goal count's exact law for such
    a record (goal_count_law); none when law is None, for the reason
    `why`."""
    notes = []
    if law is None:
        notes.append(f"the exact law of the goal count cannot be worked out ({why}): no test")
        return GoalTest(runs, reached, p_goal, None, reached, None, "; ".join(notes), results)
    expected = math.fsum(k * p for k, p in enumerate(law))
    variance = math.fsum((k - expected) ** 2 * p for k, p in enumerate(law))
    p_value = two_sided(reached, law)
    if len(law) == 1:  # (a record too short for any run to finish)
        notes.append("no run finished: nothing to test")
    elif min(expected, runs - expected) < MIN_EXPECTED:
        notes.append(f"too few runs: {expected:.2f} of {runs} expected to reach the goal, so only a large "
                     "difference could show")
    notes.append(f"the count is compared with its exact law for {results} results of a fair wheel, each pocket "
                 "1 in 37 and every result independent of the others: runs back to back from the first result, "
                 "a run still going at the end not counted")
    notes.append(HIGH_P_NOTE)
    return GoalTest(runs, reached, p_goal, expected, reached, p_value, "; ".join(notes), results, variance)
