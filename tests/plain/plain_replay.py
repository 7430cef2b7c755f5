"""A replay of a record in plain Python: plain_strategy's simulator loop,
run after run over the record, with each run's final balance and the spins it
took kept, and the wins that land exactly on the high-water mark noted. The
oracle of the replay's final balances."""
from plain_strategy import simulated_run


class RecordEnded(Exception):
    """The record ended in the middle of a run."""


def replay(results, base_unit, initial_balance, goal, max_loss, events=None):
    """([(start, spins, answer, final balance), ...], leftover)."""
    results = list(results)
    position = 0

    def spin():
        nonlocal position
        if position == len(results):
            raise RecordEnded
        position += 1
        return results[position - 1]

    runs = []
    while position < len(results):
        start = position
        try:
            answer, balance, spins = simulated_run(base_unit, initial_balance, goal, max_loss, spin, events)
        except RecordEnded:
            return runs, position - start
        runs.append((start, spins, answer, balance))
    return runs, 0
