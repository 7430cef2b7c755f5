"""Plain-Python renderings of the risk along a run, for the tests: on the
chains of plain_odds.py (every state of a run with the plain rules), by
memoised recursions of their own.

- `minimum_distribution`: {lowest balance of the path (the start and the
  balance after every spin): probability}, each state's own from those of
  the states its spin leads to.
- `spins_distribution`: {number of spins: probability}, the same way.
- `drawdown_curve`: (balance, probability of falling to it or below) for
  every balance below the start a state holds, and the start, from the
  minimum's distribution.
"""
import plain_odds


def _recursion(chain, at_end, combine):
    memo = {}

    def value(state):
        if state in memo:
            return memo[state]
        if chain.end(state) is not None:
            result = at_end(state)
        else:
            result = {}
            for next_state, p in chain.moves(state):
                for key, q in value(next_state).items():
                    key = combine(state, key)
                    result[key] = result.get(key, 0.0) + p * q
        memo[state] = result
        return result

    return value(chain.start()), memo


def minimum_distribution(chain):
    dist, _ = _recursion(chain, lambda state: {state[0]: 1.0}, lambda state, low: min(state[0], low))
    return dist


def spins_distribution(chain):
    dist, _ = _recursion(chain, lambda state: {0: 1.0}, lambda state, spins: spins + 1)
    return dict(sorted(dist.items()))


def drawdown_curve(chain):
    _, memo = _recursion(chain, lambda state: {state[0]: 1.0}, lambda state, low: min(state[0], low))
    start = chain.start()[0]
    lows = minimum_distribution(chain)
    balances = sorted({state[0] for state in memo if state[0] < start} | {start})
    return [(b, sum(p for low, p in lows.items() if low <= b)) for b in balances]


def chain_of(settings, rules, **options):
    return (plain_odds.SimulatorChain if rules == "simulator" else plain_odds.LiveChain)(*settings, **options)
