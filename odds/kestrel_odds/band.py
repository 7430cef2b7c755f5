"""The spread of a sampled success estimate around the exact probability.

The successes of `runs` runs are binomial. The band's ends are two of its
quantiles, q(t) = the least count k with P(successes <= k) >= t, found
without walking every count, so any number of runs answers at once:

- where the standard deviation is at most SUMMED_SIGMA runs, by summing the
  terms of the distribution outward from its mode until they no longer
  count (a few dozen standard deviations at most); a count whose test the
  floats cannot settle (an exact tie, which only small run counts meet) is
  settled in exact integer arithmetic;
- above it, by the Cornish-Fisher expansion of the quantile with the
  continuity correction, whose error there is a small fraction of a run.
"""
import math
from collections.abc import Callable
from decimal import Decimal
from fractions import Fraction
from statistics import NormalDist
from typing import Final

from ._engine import ESTIMATE_RUNS, estimate
from .settings import TINY_DIGITS, exact_real, shown_any

SUMMED_SIGMA: Final = 1000
# Counts up to this many runs are settled exactly when the floats cannot tell.
EXACT_RUNS: Final = 1000
# A sum of terms within this relative distance of its target is checked exactly.
TIE_DISTANCE: Final = 1e-9


def percentage_band(p: float, runs: int = ESTIMATE_RUNS, level: float = 0.95) -> tuple[float, float]:
    """(low, high): the estimates, in percent and in steps of 0.01, between
    which at least `level` of the answers of a `runs`-run estimate fall, when
    each run succeeds with probability `p` (clamped to [0, 1]).

    low and high are the (1 - level) / 2 and (1 + level) / 2 quantiles of the
    successes, so no more than (1 - level) / 2 of the answers lie below low,
    and no more than that above high. `runs` is 10000 by default, as
    Kestrel_Percentage runs; `level` is a fraction strictly between 0 and 1.

    >>> percentage_band(0.5)
    (49.02, 50.98)
    >>> percentage_band(0.5, runs=100, level=0.9)
    (42.0, 58.0)
    """
    if isinstance(runs, int) and not isinstance(runs, bool):
        runs = int.__index__(runs)  # its value, whatever a subclass's own methods answer
    if isinstance(runs, bool) or not isinstance(runs, int) or runs < 1:
        raise ValueError(f"runs must be a whole number of at least 1, got {shown_any(runs)}")
    exact_level = exact_real("level", level)
    if exact_level is None or not 0 < exact_level < 1:
        raise ValueError(f"level must lie strictly between 0 and 1, got {shown_any(level)}")
    tail = (1 - Fraction(exact_level)) / 2
    if _never_won(p, runs, tail):
        return estimate(0, runs), estimate(0, runs)
    exact_p = exact_real("p", p)
    if exact_p is None:
        raise ValueError(f"p must be a probability, got {shown_any(p)}")
    exact_p = Fraction(min(max(exact_p, 0), 1))
    low, high = quantile_counts(exact_p, runs, tail)
    return estimate(low, runs), estimate(high, runs)  # as Kestrel_Percentage answers them


def _never_won(p: object, runs: int, tail: Fraction) -> bool:
    """Whether p is a Decimal so small (below 10**-TINY_DIGITS) that both
    quantiles are 0 successes: P(no success) = (1 - p)**runs >= 1 - runs * p
    stays above 1 - tail while runs * p < tail / 10, told by the sizes alone.
    Its exact fraction, with as many digits as its exponent, is never built
    then (nor for one below zero, which the band takes as 0)."""
    if not isinstance(p, Decimal) or not p.is_finite() or p.is_zero() or p.adjusted() >= -TINY_DIGITS:
        return False
    if p < 0:
        return True
    # p < 10**(adjusted + 1); log10 of the ints, never of a float they would pass.
    size = math.log10(runs) + p.adjusted() + 1
    return size < math.log10(tail.numerator) - math.log10(tail.denominator) - 1


def quantile_counts(p: Fraction, runs: int, tail: Fraction) -> tuple[int, int]:
    """(q(tail), q(1 - tail)) of the successes of `runs` runs each won with
    probability p (a Fraction), for 0 < tail < 1/2 (a Fraction)."""
    if p == 0:
        return 0, 0
    if p == 1:
        return runs, runs
    variance = runs * p * (1 - p)
    if variance <= SUMMED_SIGMA**2:
        return summed_counts(p, runs, tail)
    return expanded_counts(p, runs, tail, variance)


# ---- Summing the terms ---------------------------------------------------------------

def _terms(p: Fraction, runs: int, tail: Fraction) -> tuple[int, list[float]]:
    """(first count, relative terms from it on): every term of the
    distribution that counts, in ascending count, the mode's being 1."""
    # Worked out on the side of the less likely result (its counts j), where
    # the mean n * r is small enough for a float even when n is not.
    mirrored = p > Fraction(1, 2)
    r = 1 - p if mirrored else p
    mode = (runs + 1) * r.numerator // r.denominator
    mean, rf = float(runs * r), float(r)
    cut = max(min(1e-40, float(tail) * 1e-25), 1e-290)  # what a term can be left out below
    up: list[float] = []
    term, j = 1.0, mode
    while j < runs:  # term(j + 1) / term(j) = (n - j) r / ((j + 1) (1 - r))
        term *= (mean - j * rf) / ((j + 1) * (1 - rf))
        if term < cut:
            break
        j += 1
        up.append(term)
    down: list[float] = []
    term, j = 1.0, mode
    while j > 0:  # term(j - 1) / term(j) = j (1 - r) / ((n - j + 1) r)
        term *= j * (1 - rf) / (mean - (j - 1) * rf)
        if term < cut:
            break
        j -= 1
        down.append(term)
    terms = down[::-1] + [1.0] + up  # counts j = mode - len(down) ...
    first = mode - len(down)
    if mirrored:  # the successes are n - j
        return runs - (first + len(terms) - 1), terms[::-1]
    return first, terms


def summed_counts(p: Fraction, runs: int, tail: Fraction) -> tuple[int, int]:
    first, terms = _terms(p, runs, tail)
    total = math.fsum(terms)
    target = float(tail) * total
    low = first + len(terms) - 1
    cdf = 0.0
    for i, term in enumerate(terms):  # cdf: P(successes <= first + i), relative
        cdf += term
        if cdf >= target:
            low = first + i
            break
    high = first
    sf = 0.0
    for i in range(len(terms) - 1, -1, -1):  # sf: P(successes > first + i), relative
        if sf > target:
            high = first + i + 1
            break
        sf += terms[i]
    # Near a tie the floats cannot tell the side; the exact sums can (at a cost
    # that small run counts only can pay).
    if runs <= EXACT_RUNS:
        low = _settled(low, lambda k: _cdf_at_least(p, runs, k, tail), target, terms, first, total)
        high = _settled(high, lambda k: _cdf_at_least(p, runs, k, 1 - tail), target, terms, first, total)
    return low, high


def _settled(k: int, holds: Callable[[int], bool], target: float, terms: list[float], first: int,
             total: float) -> int:
    """q settled exactly when a test next to the count k found lies too
    close to call: the least of k - 1, k, k + 1 for which `holds`."""
    near = any(abs(math.fsum(terms[: i + 1]) - target) <= TIE_DISTANCE * target
               or abs(math.fsum(terms[i + 1:]) - target) <= TIE_DISTANCE * target
               for i in (k - 1 - first, k - first) if 0 <= i < len(terms))
    if not near:
        return k
    for candidate in (k - 1, k, k + 1):
        if holds(candidate):
            return candidate
    return k + 1


def _cdf_at_least(p: Fraction, runs: int, k: int, t: Fraction) -> bool:
    """P(successes <= k) >= t, in exact integer arithmetic."""
    if k < 0:
        return False
    a, b = p.numerator, p.denominator
    # P(successes <= k) * b**n = sum of comb(n, i) a**i (b - a)**(n - i), i <= k
    term = (b - a) ** runs
    total = term
    for i in range(min(k, runs)):
        term = term * (runs - i) * a // ((i + 1) * (b - a))
        total += term
    return bool(total * t.denominator >= t.numerator * b**runs)


# ---- The expansion -----------------------------------------------------------------------

def expanded_counts(p: Fraction, runs: int, tail: Fraction, variance: Fraction) -> tuple[int, int]:
    mean = runs * p
    log_variance = math.log(variance.numerator) - math.log(variance.denominator)
    inverse_sigma = math.exp(-0.5 * log_variance)
    pf = float(p)
    skewness = (1 - 2 * pf) * inverse_sigma
    kurtosis = (1 - 6 * pf * (1 - pf)) * inverse_sigma**2
    z = NormalDist().inv_cdf(float(tail))

    def count(z: float) -> int:
        # The quantile of the continuous approximation, in standard deviations.
        w = (z + skewness * (z * z - 1) / 6 + kurtosis * (z**3 - 3 * z) / 24
             - skewness**2 * (2 * z**3 - 5 * z) / 36)
        # sigma * |w| to within 2**-32 runs, for any number of runs.
        offset = Fraction(math.isqrt(math.floor(variance * Fraction(w) ** 2 * 2**64)), 2**32)
        # The least k with (k + 1/2 - mean) / sigma >= w.
        k = math.ceil(mean - Fraction(1, 2) + (offset if w > 0 else -offset))
        return min(max(k, 0), runs)

    return count(z), count(-z)
