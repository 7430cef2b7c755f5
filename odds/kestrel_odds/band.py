"""The spread of a sampled success estimate around the exact probability."""
import math


def _estimate(successes, runs):
    # What Kestrel_Percentage answers for this many successful runs.
    return round(successes * 100 / runs, 2)


def percentage_band(p, runs=10000, level=0.95):
    """(low, high): the estimates, in percent and in steps of 0.01, between
    which at least `level` of the answers of a `runs`-run estimate fall, when
    each run succeeds with probability `p`.

    The successes are binomial; low and high are its (1 - level) / 2 and
    (1 + level) / 2 quantiles, so no more than (1 - level) / 2 of the answers
    lie below low, and no more than that above high.
    """
    if isinstance(runs, bool) or not isinstance(runs, int) or runs < 1:
        raise ValueError(f"runs must be a whole number of at least 1, got {runs!r}")
    if not (0 < level < 1):
        raise ValueError(f"level must lie strictly between 0 and 1, got {level!r}")
    p = min(max(p, 0.0), 1.0)
    if p == 0.0 or p == 1.0:
        return (_estimate(round(p * runs), runs),) * 2
    tail = (1 - level) / 2
    log_p, log_q = math.log(p), math.log1p(-p)
    log_n = math.lgamma(runs + 1)

    def pmf(k):
        return math.exp(log_n - math.lgamma(k + 1) - math.lgamma(runs - k + 1) + k * log_p + (runs - k) * log_q)

    low = high = None
    cdf = 0.0
    for k in range(runs + 1):
        cdf += pmf(k)
        if low is None and cdf >= tail:
            low = k
        if cdf >= 1 - tail:
            high = k
            break
    if high is None:  # rounding left the sum a hair under 1
        high = runs
    return _estimate(low, runs), _estimate(high, runs)
