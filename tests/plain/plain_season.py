"""Plain-Python renderings of a season of runs, for the tests: from a run's
exact distribution of changes, {change in cents: probability}, as the host's
own code would write them, sharing nothing with the engine.

- `total_distribution`: {total in cents: probability} of N runs, by
  convolving the run's changes with the totals so far, run after run.
- `stopping`: (probability of stopping early, mean runs played) for a
  bankroll, by a memoised recursion over (runs left, money left in cents):
  a run starts only if the money left is at least the loss limit.
"""
import functools
import math

import plain_odds


def changes_of(chain):
    """{change in cents: probability} of a plain chain's run."""
    dist, _ = plain_odds.chain_value(chain)
    start = chain.start()[0]
    changes = {}
    for (balance, _), p in dist.items():
        cents = round(round(balance - start, 2) * 100)
        changes[cents] = changes.get(cents, 0.0) + p
    return changes


def total_distribution(changes, runs):
    totals = {0: 1.0}
    for _ in range(runs):
        terms = {}
        for total, p in totals.items():
            for change, q in changes.items():
                terms.setdefault(total + change, []).append(p * q)
        totals = {total: math.fsum(ps) for total, ps in terms.items()}
    return dict(sorted(totals.items()))


def stopping(changes, runs, loss_limit_cents, bankroll_cents):
    @functools.lru_cache(maxsize=None)
    def value(left, money):
        if left == 0:
            return 0.0, 0.0
        if money < loss_limit_cents:
            return 1.0, 0.0
        stopped, played = [], []
        for change, p in changes.items():
            s, n = value(left - 1, money + change)
            stopped.append(p * s)
            played.append(p * n)
        return math.fsum(stopped), 1 + math.fsum(played)

    return value(runs, bankroll_cents)
