"""Plain-Python renderings of the exact odds, for the tests.

They walk the full state of a run (the actual street list, the anchor
number, every one of the 37 results) with the plain-Python rules of
tests/plain/plain_strategy.py, and so share nothing with the engine's
reduction to counts of streets.

- `SimulatorChain`: the offline simulator's loop (plain_strategy's
  `simulator_pass`, the one loop body), as a memoised recursion.
- `LiveChain` (with `walk`): one pass of the live driver with
  host services on which every pass bets (the first anchor is the table's most
  recent non-zero number, a zero anchor later becomes the lowest number of a
  free street drawn uniformly), enumerated exactly or sampled.

A chain value is ({(final balance, outcome): probability}, expected spins);
`expected_staked(chain)` is the mean of all the stakes a run is charged,
by a recursion of its own over the same states.
"""
import random
import sys

import plain_strategy as P

sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))


def _street_anchor(result):
    # bet_on_streets looks only at the anchor's street.
    return 3 * P.find_street(result) - 2


def _add(into, dist, weight):
    for key, p in dist.items():
        into[key] = into.get(key, 0.0) + p * weight


def _relabelled(streets, anchor):
    # From step 2 on only membership counts: the held streets 1..12 become
    # 1..k in order, street 0 stays (street -1 of a zero's opening holds no
    # number), and the anchor, whose street the next selection appends, moves
    # with them (a street not held becomes k + 1).
    held = sorted(s for s in streets if 1 <= s <= 12)
    label = {s: i + 1 for i, s in enumerate(held)}
    relabelled = frozenset(label.values()) | (frozenset({0}) & streets)
    if anchor == 0 or P.find_street(anchor) == 0:
        return relabelled, anchor
    return relabelled, 3 * label.get(P.find_street(anchor), len(held) + 1) - 2


class _Chain:
    """relabel=True keys states of step 2 and later on their number of
    streets only (for settings whose runs reach deep steps)."""

    def __init__(self, relabel=False):
        self.memo = {}
        self.staked_memo = {}
        self.on_path = set()
        self.relabel = relabel

    def held(self, streets, step, anchor):
        streets = frozenset(streets)
        return _relabelled(streets, anchor) if self.relabel and step >= 2 else (streets, anchor)

    def value(self, state):
        if state in self.memo:
            return self.memo[state]
        if state in self.on_path:
            raise AssertionError(f"the chain returns to {state}: pick settings without cycles")
        self.on_path.add(state)
        end = self.end(state)
        if end is not None:
            result = ({(state[0], end): 1.0}, 0.0)
        else:
            dist, spins = {}, 1.0
            for next_state, p in self.moves(state):
                d, s = self.value(next_state)
                _add(dist, d, p)
                spins += s * p
            result = (dist, spins)
        self.on_path.discard(state)
        self.memo[state] = result
        return result

    def staked(self, state):
        """The mean of the stakes charged from `state` to the run's end: what
        a spin takes off the balance before it is settled, spin after spin."""
        if state in self.staked_memo:
            return self.staked_memo[state]
        total = 0.0
        if self.end(state) is None:
            balance = state[0]
            total = balance - round(balance - self.stake(state), 2)
            for next_state, p in self.moves(state):
                total += p * self.staked(next_state)
        self.staked_memo[state] = total
        return total


class SimulatorChain(_Chain):
    """The simulator's loop of tests/plain/plain_strategy.py, its passes
    taken one result at a time."""

    def __init__(self, base_unit, initial_balance, goal, max_loss, relabel=False):
        super().__init__(relabel)
        self.base_unit = base_unit
        self.amounts, (balance, mark, step, bet, _, _, _, anchor) = P.simulator_start(
            base_unit, initial_balance, goal, max_loss)
        self.opening = (balance, mark, step, bet, frozenset(), anchor)

    def start(self):
        # balance, high-water mark, step, bet_amount, streets, anchor
        return self.opening

    def end(self, state):
        if P.simulator_going(self.amounts, state):
            return None
        return P.simulator_answer(self.amounts, state)

    def moves(self, state):
        for result in range(37):
            yield self.spin(state, result), 1 / 37

    def stake(self, state):
        return state[3]  # bet_amount, as the loop holds it

    def spin(self, state, result):
        balance, mark, step, bet, streets, anchor = state
        # The splits and straight-up numbers placed bear on nothing: none are kept.
        balance, mark, step, bet, streets, *_ = P.simulator_pass(
            self.base_unit, (balance, mark, step, bet, list(streets), [], [], anchor), lambda: result)
        return (balance, mark, step, bet, *self.held(streets, step, _street_anchor(result)))


class LiveChain(_Chain):
    def __init__(self, base_unit, initial_balance, goal, max_loss, max_street=None, relabel=False):
        super().__init__(relabel)
        self.base_unit = base_unit
        self.initial = round(initial_balance, 2)
        self.max_loss = round(max_loss, 2)
        self.goal = round(goal, 2)
        self.max_street = max_street

    def start(self):
        # balance, high-water mark, step, bet_amount, streets, repeat, anchor (None: first pass)
        return (self.initial, self.initial, 1, round(6 * self.base_unit, 2), frozenset(), False, None)

    def end(self, state):
        balance, _, step, bet, _, _, _ = state
        floor, target = self.initial - self.max_loss, self.initial + self.goal
        if (balance >= floor + bet and balance < target
                and (self.max_street is None or round(P.amount_per_street(step), 2) <= self.max_street)):
            return None
        if balance >= target:
            return "Won"
        if balance < floor + round(bet, 2) and balance != self.initial:
            return "Lost"
        if balance == self.initial:
            return "Tied"
        return "Table Limit"

    def anchors(self, state):
        streets, anchor = state[4], state[6]
        if anchor is None:  # the most recent non-zero number of a fair table
            return [(n, 1 / 36) for n in range(1, 37)]
        if anchor == 0:
            choices = [s for s in range(1, 13) if s not in streets]
            if choices:
                return [(P.get_street_numbers(s)[0], 1 / len(choices)) for s in choices]
        return [(anchor, 1.0)]

    def stake(self, state):
        return round(P.bet_amount_per_step(state[2]) * self.base_unit, 2)  # as spin() deducts it

    def moves(self, state):
        for anchor, pa in self.anchors(state):
            for result in range(37):
                yield self.spin(state, anchor, result), pa / 37

    def spin(self, state, anchor, result):
        balance, mark, step, bet, streets, repeat, _ = state
        base_unit = self.base_unit
        streets = list(streets)
        if not repeat:
            streets, _ = P.bet_on_streets(anchor, step, streets)
        bet = round(P.bet_amount_per_step(step) * base_unit, 2)
        balance = round(balance - bet, 2)
        kept = 0 if result == 0 else _street_anchor(result)
        if P.find_street(result) in streets:
            balance = round(balance + P.profit_on_step(base_unit, result, streets, step), 2)
            if balance >= mark:
                return (balance, balance, 1, round(6 * base_unit, 2), frozenset(), False, kept)
            held, kept = self.held(streets, step, kept)
            return (balance, mark, step, bet, held, True, kept)
        step += 1
        held, kept = self.held(streets, step, kept)
        if step <= 8:
            return (balance, mark, step, round(P.bet_amount_per_step(step) * base_unit, 2), held, False, kept)
        return (balance, mark, step, round(2 * bet, 2), held, True, kept)

    def walk(self, rng):
        """One sampled run: (final balance, outcome)."""
        state = self.start()
        while (outcome := self.end(state)) is None:
            anchors = self.anchors(state)
            anchor = anchors[0][0] if len(anchors) == 1 else rng.choice(anchors)[0]
            state = self.spin(state, anchor, rng.randint(0, 36))
        return state[0], outcome


def chain_value(chain):
    return chain.value(chain.start())


def expected_staked(chain):
    return chain.staked(chain.start())
