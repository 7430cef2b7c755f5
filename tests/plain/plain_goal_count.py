"""Plain-Python renderings of a record's goal count, for the tests: on the
chains of plain_odds.py, by memoised recursions of their own.

- `spins_by_outcome`: {(spins, reached the goal): probability} of one run.
- `goal_count_law`: {k: P(K = k)} for a record of `results` results: the
  record's runs enumerated one after another from its first result, each
  run by its (spins, outcome), a run longer than what is left of the record
  ending the enumeration uncounted.
"""
import functools

import plain_risk


def spins_by_outcome(chain, goal_outcome):
    dist, _ = plain_risk._recursion(chain, lambda state: {(0, chain.end(state) == goal_outcome): 1.0},
                                    lambda state, key: (key[0] + 1, key[1]))
    return dict(sorted(dist.items()))


def goal_count_law(joint, results):
    @functools.lru_cache(maxsize=None)
    def law(left):
        # The run that starts here lasts longer than what is left: it is not counted.
        out = {0: sum(p for (spins, _), p in joint.items() if spins > left)}
        for (spins, reached), p in joint.items():
            if spins <= left:
                for k, q in law(left - spins).items():
                    out[k + reached] = out.get(k + reached, 0.0) + p * q
        return out

    return dict(sorted(law(results).items()))
