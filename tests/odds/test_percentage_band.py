"""percentage_band against a brute-force binomial CDF in plain Python: exact
rationals on small run counts (ties included), log-space sums on larger
ones; any number of runs answers at once; bad arguments are refused."""
import math
import random
from decimal import Decimal
from fractions import Fraction

import pytest

from fuzz_values import LyingFloat, LyingInt
from kestrel_odds.band import SUMMED_SIGMA, expanded_counts, percentage_band, summed_counts


def estimate(k, runs):
    return round(k * 100 / runs, 2)


def exact_band(p, runs, level):
    """The quantiles by their definition, q(t) = least k with CDF(k) >= t, in exact rationals."""
    p, tail = Fraction(p), (1 - Fraction(level)) / 2
    low = high = None
    cdf = Fraction(0)
    for k in range(runs + 1):
        cdf += math.comb(runs, k) * p**k * (1 - p) ** (runs - k)
        if low is None and cdf >= tail:
            low = k
        if high is None and cdf >= 1 - tail:
            high = k
    return estimate(low, runs), estimate(high, runs)


def float_band(p, runs, level):
    """The same with every term from log-gamma, summed in floats (math.fsum)."""
    tail = float((1 - Fraction(level)) / 2)
    log_p, log_q = math.log(p), math.log1p(-p)
    log_n = math.lgamma(runs + 1)
    terms = [math.exp(log_n - math.lgamma(k + 1) - math.lgamma(runs - k + 1) + k * log_p + (runs - k) * log_q)
             for k in range(runs + 1)]
    total = math.fsum(terms)
    cdf = [0.0]
    for t in terms:
        cdf.append(cdf[-1] + t)
    low = next(k for k in range(runs + 1) if cdf[k + 1] >= tail * total)
    high = next(k for k in range(runs + 1) if total - cdf[k + 1] <= tail * total)
    return estimate(low, runs), estimate(high, runs)


TIES = [
    # (p, runs, level, band): a CDF value equal to a tail, and which way it goes
    (0.5, 2, 0.5, (0.0, 50.0)),       # CDF(0) = 1/4 = tail, CDF(1) = 3/4 = 1 - tail
    (0.5, 4, 0.375, (25.0, 50.0)),    # CDF(1) = 5/16 = tail, CDF(2) = 11/16 = 1 - tail
    (0.25, 2, 0.75, (0.0, 50.0)),     # CDF(0) = 9/16, tail 1/8; CDF(1) = 15/16 = 1 - 1/16
    (0.5, 1, 0.5, (0.0, 100.0)),
    (0.5, 3, 0.75, (0.0, 66.67)),     # CDF(0) = 1/8 = tail, CDF(2) = 7/8 = 1 - tail
    # Ties the floats cannot see: exact rationals with no float of their own.
    (Fraction(1, 3), 2, Fraction(1, 9), (0.0, 50.0)),            # CDF(0) = 4/9 = tail
    (Fraction(1, 10), 3, Fraction(944, 1000), (0.0, 33.33)),     # CDF(1) = 972/1000 = 1 - tail
    (Fraction(1, 10), 3, Fraction(458, 1000), (0.0, 0.0)),       # CDF(0) = 729/1000 = 1 - tail
    (Fraction(3, 10), 8, Fraction(24470167, 50000000), (12.5, 37.5)),      # CDF(1) = tail
    (Fraction(5, 17), 9, Fraction(117689595247, 118587876497), (0.0, 66.67)),  # CDF(6) = 1 - tail
    (Fraction(11, 38), 5, Fraction(39456533, 39617584), (0.0, 80.0)),      # CDF(4) = 1 - tail
]


@pytest.mark.parametrize("p, runs, level, band", TIES)
def test_ties_go_the_way_the_quantiles_definition_says(p, runs, level, band):
    assert exact_band(p, runs, level) == band
    assert percentage_band(p, runs, level) == band


def drawn_cases(count, seed):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        p = rng.choice([rng.random(), rng.random() ** 8, 1 - rng.random() ** 8, 0.5, 0.25, 0.375, 1e-9])
        level = rng.choice([0.5, 0.9, 0.95, 0.99, 0.375, 0.75, rng.random(), 1 - 1e-12])
        cases.append((p, rng.randint(1, 160), level))
    return cases


SMALL = [(0.03, 200, 0.9), (0.351, 200, 0.9), (0.5, 200, 0.9), (0.97, 200, 0.9), (1e-5, 50, 0.95),
         (0.999, 37, 0.99), (0.5, 1, 0.3), (2**-40, 7, 0.5)] + drawn_cases(200, 5)


@pytest.mark.parametrize("p, runs, level", SMALL)
def test_small_run_counts_against_exact_sums(p, runs, level):
    assert percentage_band(p, runs, level) == exact_band(p, runs, level)


LARGER = [(0.5, 10000, 0.95), (0.4606, 10000, 0.95), (0.01, 10000, 0.95), (0.993, 25000, 0.9),
          (0.2, 40000, 0.99), (0.7, 3001, 0.5), (1e-4, 50000, 0.95), (0.05, 12345, 1 - 1e-9)]


@pytest.mark.parametrize("p, runs, level", LARGER)
def test_larger_run_counts_against_log_space_sums(p, runs, level):
    assert percentage_band(p, runs, level) == float_band(p, runs, level)


@pytest.mark.parametrize("p", [0.5, 0.3, 0.01, 0.9, 0.001])
@pytest.mark.parametrize("sigma", [SUMMED_SIGMA, 1.5 * SUMMED_SIGMA, 3 * SUMMED_SIGMA])
def test_the_expansion_agrees_with_the_sums_where_it_takes_over(p, sigma):
    runs = int(sigma**2 / (p * (1 - p)))
    p = Fraction(p)
    for tail in [Fraction(1, 40), Fraction(1, 4), Fraction(1, 10**6), Fraction(1, 2) - Fraction(1, 10**6)]:
        assert summed_counts(p, runs, tail) == expanded_counts(p, runs, tail, runs * p * (1 - p))


@pytest.mark.parametrize("runs", [10**8, 10**12, 10**30, 10**400])
@pytest.mark.parametrize("p", [0.5, 0.46057847875211677, 1e-6, 1 - 1e-9])
def test_any_number_of_runs_answers(runs, p):
    low, high = percentage_band(p, runs)
    assert low <= round(100 * p, 2) <= high
    if runs >= 10**12:  # the spread is far below a hundredth of a percent
        assert low == high == round(100 * p, 2)


@pytest.mark.parametrize("p, runs, level, band", [
    (Fraction(1, 3), 90, Fraction(9, 10), exact_band(Fraction(1, 3), 90, Fraction(9, 10))),
    (Decimal("0.25"), 40, Decimal("0.8"), exact_band(Fraction(1, 4), 40, Fraction(4, 5))),
    (LyingFloat(0.3), LyingInt(50), LyingFloat(0.9), exact_band(0.3, 50, 0.9)),  # by the values held
    (True, 10, 0.5, (100.0, 100.0)),
    (1.5, 10, 0.5, (100.0, 100.0)),   # clamped to [0, 1]
    (-0.1, 10, 0.5, (0.0, 0.0)),
    (math.inf, 10**400, 0.5, (100.0, 100.0)),
    (Decimal("-Infinity"), 10, 0.5, (0.0, 0.0)),
])
def test_numbers_of_every_kind(p, runs, level, band):
    assert percentage_band(p, runs, level) == band


@pytest.mark.parametrize("p, runs, level, error, text", [
    (math.nan, 100, 0.95, ValueError, "p must be a probability, got nan"),
    (Decimal("NaN"), 100, 0.95, ValueError, "p must be a probability, got Decimal('NaN')"),
    (Decimal("sNaN"), 100, 0.95, ValueError, "p must be a probability, got Decimal('sNaN')"),
    ("0.5", 100, 0.95, TypeError, "p must be a real number, not str"),
    (0.5j, 100, 0.95, TypeError, "p must be a real number, not complex"),
    (0.5, 0, 0.95, ValueError, "runs must be a whole number of at least 1, got 0"),
    (0.5, True, 0.95, ValueError, "runs must be a whole number of at least 1, got True"),
    (0.5, 100.0, 0.95, ValueError, "runs must be a whole number of at least 1, got 100.0"),
    (0.5, LyingInt(-3), 0.95, ValueError, "runs must be a whole number of at least 1, got -3"),
    (0.5, 100, 1.0, ValueError, "level must lie strictly between 0 and 1, got 1.0"),
    (0.5, 100, math.nan, ValueError, "level must lie strictly between 0 and 1, got nan"),
    (0.5, 100, math.inf, ValueError, "level must lie strictly between 0 and 1, got inf"),
    (0.5, 100, Decimal("sNaN"), ValueError, "level must lie strictly between 0 and 1, got Decimal('sNaN')"),
    (0.5, 100, "0.9", TypeError, "level must be a real number, not str"),
])
def test_bad_arguments(p, runs, level, error, text):
    with pytest.raises(error) as raised:
        percentage_band(p, runs, level)
    assert str(raised.value) == text
