"""A progression that takes a new street at every step, bet as the module
bets it: each step's streets, splits and straight-up numbers come from the
module's own selection functions."""
import Kestrel

# Each anchor is the losing number of the step before (17 before the first
# spin) and lies in a street not chosen yet; 0 brings in street 0 at step 11.
ANCHORS = [17, 32, 2, 24, 9, 28, 36, 12, 5, 26, 0]


def bets_by_step():
    """(step, streets, splits, straight-up numbers) as bet at each step, in copies."""
    streets, splits, numbers = [], [], []
    out = []
    for step, anchor in enumerate(ANCHORS, start=1):
        streets, last_street = Kestrel.bet_on_streets(anchor, step, streets)
        splits = Kestrel.bet_on_splits(step, splits, streets, last_street)
        numbers = Kestrel.bet_on_straight_up_numbers(step, numbers, streets, last_street)
        out.append((step, list(streets), [list(split) for split in splits], list(numbers)))
    assert len(set(streets)) == len(streets)   # every street once
    return out
