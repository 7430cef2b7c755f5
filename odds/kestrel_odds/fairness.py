"""How fair a record looks, against a fair single-zero wheel: the counts of
the pockets (a chi-square test), and the number of runs that reached the
goal against the exact odds (a two-sided binomial test). Neither can show
that a wheel is fair: a high p-value only says that the record does not
show it unfair.
"""
import math
from typing import Final, NamedTuple

from ._engine import POCKETS  # 0..36, each as likely on a fair wheel

# The chi-square test's rule of thumb: at least this many expected per pocket.
MIN_EXPECTED: Final = 5.0


def chi_square_sf(statistic: float, df: int) -> float:
    """P(X >= statistic) for a chi-square X of an even `df`: the regularized
    upper incomplete gamma Q(df/2, statistic/2), which for a whole shape k is
    exp(-h) * sum of h**i / i! for i < k (summed in logs, so that no term
    overflows)."""
    if df % 2 or df <= 0:
        raise ValueError(f"df must be even and positive, got {df}")
    if statistic <= 0:
        return 1.0
    h = statistic / 2
    log_h = math.log(h)
    terms = [i * log_h - math.lgamma(i + 1) - h for i in range(df // 2)]
    top = max(terms)
    return min(1.0, math.exp(top) * math.fsum(math.exp(t - top) for t in terms))


def binomial_two_sided(k: int, n: int, p: float) -> float:
    """The probability, for a count of n trials of chance p, of a count no
    more likely than k (the two-sided binomial test); a relative tolerance
    of 1e-7 counts as equally likely counts of equal probability that
    rounding set apart."""
    if not 0 <= k <= n:
        raise ValueError(f"k must lie within 0..{n}, got {k}")
    if p <= 0 or p >= 1:
        certain = 0 if p <= 0 else n
        return 1.0 if k == certain else 0.0
    log_p, log_q = math.log(p), math.log1p(-p)
    base = math.lgamma(n + 1)

    def log_pmf(i: int) -> float:
        return base - math.lgamma(i + 1) - math.lgamma(n - i + 1) + i * log_p + (n - i) * log_q

    # The counts as likely as k or less lie in two tails: the pmf rises up
    # to the mode and falls after it, so each tail's edge is found by
    # bisection, and each tail is summed outward until its terms no longer
    # count.
    threshold = log_pmf(k) + math.log1p(1e-7)
    mode = min(n, int((n + 1) * p))

    def edge(lo: int, hi: int, rising: bool) -> int:
        """In lo..hi, where the pmf rises (falls): the last (first) count
        within the threshold, or lo - 1 (hi + 1) for none."""
        if rising:
            while lo <= hi:
                mid = (lo + hi) // 2
                if log_pmf(mid) <= threshold:
                    lo = mid + 1
                else:
                    hi = mid - 1
            return hi
        while lo <= hi:
            mid = (lo + hi) // 2
            if log_pmf(mid) <= threshold:
                hi = mid - 1
            else:
                lo = mid + 1
        return lo

    low, high = edge(0, mode, True), edge(mode, n, False)
    if low >= high - 1:  # every count is within it
        return 1.0

    def tail(start: int, stop: int, step: int) -> list[float]:
        logs: list[float] = []
        for i in range(start, stop, step):
            lp = log_pmf(i)
            if logs and lp < logs[0] - 80:  # e**-80 of the tail's largest term: nothing left to add
                break
            logs.append(lp)
        return logs

    logs = tail(low, -1, -1) + tail(high, n + 1, 1)
    if not logs:
        return 0.0
    top = max(logs)
    return min(1.0, math.exp(top) * math.fsum(math.exp(lp - top) for lp in logs))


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
    """The runs that reached the goal against the exact odds: the count, the
    count expected from p_goal, and the two-sided binomial p-value (the
    chance from a fair wheel of a count no more likely than this one). With
    settings whose exact odds cannot be worked out (too large a chain), p_goal,
    expected and p_value are None."""

    runs: int
    reached: int
    p_goal: float | None
    expected: float | None
    statistic: int  # the count of runs that reached the goal
    p_value: float | None
    note: str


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


def goal_test(reached: int, runs: int, p_goal: float | None, why: str = "") -> GoalTest:
    """The test of `reached` of `runs` at the exact odds p_goal; none when
    p_goal is None, for the reason `why`."""
    notes = []
    if p_goal is None:
        notes.append(f"the exact odds of these settings cannot be worked out ({why}): no test")
        return GoalTest(runs, reached, None, None, reached, None, "; ".join(notes))
    expected = runs * p_goal
    p_value = binomial_two_sided(reached, runs, p_goal)
    if runs == 0:
        notes.append("no run finished: nothing to test")
    elif min(expected, runs - expected) < MIN_EXPECTED:
        notes.append(f"too few runs: {expected:.2f} of {runs} expected to reach the goal, so only a large "
                     "difference could show")
    notes.append("the runs are compared with the exact odds of a fair wheel")
    notes.append(HIGH_P_NOTE)
    return GoalTest(runs, reached, p_goal, expected, reached, p_value, "; ".join(notes))
