"""A replay of a record in plain Python: plain_strategy's Kestrel_Simulator,
run after run over the record, each run's loop as that function's with the
final balance and the spins it took kept, and the wins that land exactly on
the high-water mark noted. The oracle of the replay's final balances."""
from plain_strategy import bet_amount_per_step, bet_on_streets, find_street, profit_on_step


class RecordEnded(Exception):
    """The record ended in the middle of a run."""


def simulated_run(base_unit, initial_balance, goal, max_loss, spin, events=None):
    """(answer, final balance, spins) of one run on the results `spin()` gives;
    `events`, when given, collects ("at mark", balance) for every win whose
    balance equals the mark it restarts at."""
    initial_balance = round(initial_balance, 2)
    initial_balance_1 = initial_balance
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    bet_amount = 6 * base_unit
    step = 1
    result = 17
    streets = []
    spins = 0
    while balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal:
        streets, last_street = bet_on_streets(result, step, streets)
        balance = round(balance - bet_amount, 2)
        result = spin()
        spins += 1
        if find_street(result) in streets:
            balance = round(balance + profit_on_step(base_unit, result, streets, step), 2)
            if balance >= initial_balance_1:
                if events is not None and balance == initial_balance_1:
                    events.append(("at mark", balance))
                initial_balance_1 = balance
                step = 1
                streets = []
                bet_amount = round(6 * base_unit, 2)
        else:
            step += 1
            if step <= 8:
                bet_amount = round(bet_amount_per_step(step) * base_unit, 2)
            else:
                bet_amount = round(2 * bet_amount, 2)
    return ("yes" if balance >= initial_balance + goal else "no"), balance, spins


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
