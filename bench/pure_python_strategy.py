"""The strategy's offline rules written plainly in Python.

It is the yardstick of the benchmarks and the oracle of the tests: the
extension must give the same answers (values, types and list identities) as
this code does, on the same spin sequence.
"""
import math

import Percentages


def find_street(result):
    if result == 0:
        return 0
    elif result % 3 == 0:
        return int(result / 3 - 1) + 1
    else:
        return math.floor(result / 3) + 1


def get_street_numbers(street):
    start = (street - 1) * 3 + 1
    return [start, start + 1, start + 2]


def bet_on_streets(result, step, streets):
    f = find_street(result)
    if step == 1:
        if f == 1:
            streets = [12, 1, 2]
        elif f == 12:
            streets = [11, 12, 1]
        else:
            streets.append(f - 1)
            streets.append(f)
            streets.append(f + 1)
        last_street = -1
    else:
        last_street = f
        streets.append(f)
    return streets, last_street


def bet_on_splits(step, splits, streets, last_street):
    if step == 1:
        for street in streets:
            n = get_street_numbers(street)
            splits.append([n[0], n[1]])
    elif step == 2:
        n = get_street_numbers(last_street)
        splits.append([n[0], n[1]])
        splits.append([n[1], n[2]])
        others = streets.copy()
        others.remove(last_street)
        for street in others:
            n = get_street_numbers(street)
            splits.append([n[1], n[2]])
    else:
        n = get_street_numbers(last_street)
        splits.append([n[0], n[1]])
        splits.append([n[1], n[2]])
    return splits


def bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street):
    if step == 1 or step == 2:
        return []
    elif step == 3:
        for street in streets:
            straight_up_numbers.append(get_street_numbers(street)[0])
    elif step == 4:
        straight_up_numbers.append(get_street_numbers(last_street)[0])
        for street in streets:
            straight_up_numbers.append(get_street_numbers(street)[2])
    elif step == 5:
        n = get_street_numbers(last_street)
        straight_up_numbers.append(n[0])
        straight_up_numbers.append(n[2])
        for street in streets:
            straight_up_numbers.append(get_street_numbers(street)[1])
    else:
        n = get_street_numbers(last_street)
        straight_up_numbers.append(n[0])
        straight_up_numbers.append(n[1])
        straight_up_numbers.append(n[2])
    return straight_up_numbers


def _by_step(step, amounts):
    """The amount of the first (k, amount) pair whose k `step` equals, tested
    in order; any other step: the last amount, step 8's, times 2 ** (step - 8)."""
    for k, amount in amounts:
        if step == k:
            return amount
    return amounts[-1][1] * 2 ** (step - 8)


def amount_per_street(step):
    if step <= 3:
        return step
    return _by_step(step, ((4, 8), (5, 20), (6, 80), (7, 160), (8, 640)))


def amount_per_split(step):
    if step <= 3:
        return 1
    return _by_step(step, ((4, 2), (5, 4), (6, 16), (7, 32), (8, 128)))


def amount_per_straight_up_number(step):
    return _by_step(step, ((1, 0), (2, 0), (3, 1), (4, 2), (5, 4), (6, 16), (7, 32), (8, 128)))


def bet_amount_per_step(step):
    return _by_step(step, ((1, 6), (2, 16), (3, 30), (4, 96), (5, 280), (6, 1280), (7, 2880), (8, 12800)))


_ROWS = {
    4: (204, 168),
    5: (456, 528),
    6: (1824, 2112),
    7: (3648, 4224),
    8: (14592, 16896),
}


def profit_on_step(base_unit, result, streets, step):
    f = find_street(result)
    if f not in streets:
        return None
    a, b, c = get_street_numbers(f)
    if step == 1:
        if result == a or result == b:
            return round(30 * base_unit, 2)
        elif result == c:
            return round(12 * base_unit, 2)
    elif step == 2:
        if result == a or result == c:
            return round(42 * base_unit, 2)
        elif result == b:
            return round(60 * base_unit, 2)
    elif step == 3:
        if result == a:
            return round(90 * base_unit, 2)
        elif result == b:
            return round(72 * base_unit, 2)
        elif result == c:
            return round(54 * base_unit, 2)
    else:
        for k, (first, middle) in _ROWS.items():
            if step == k:
                if result == a or result == c:
                    return round(first * base_unit, 2)
                elif result == b:
                    return round(middle * base_unit, 2)
                return 0
        if result == a or result == c:
            return round((14592 * base_unit) * 2 ** (step - 8), 2)
        elif result == b:
            return round((16896 * base_unit) * 2 ** (step - 8), 2)
    return 0


def Kestrel_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    initial_balance_1 = initial_balance
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    bet_amount = 6 * base_unit
    step = 1
    result = 17
    streets = []
    splits = []
    straight_up_numbers = []
    while balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal:
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        balance = round(balance - bet_amount, 2)
        result = Percentages.spin_wheel()
        if find_street(result) in streets:
            balance = round(balance + profit_on_step(base_unit, result, streets, step), 2)
            if balance >= initial_balance_1:
                initial_balance_1 = balance
                step = 1
                streets = []
                splits = []
                straight_up_numbers = []
                bet_amount = round(6 * base_unit, 2)
        else:
            step += 1
            if step <= 8:
                bet_amount = round(bet_amount_per_step(step) * base_unit, 2)
            else:
                bet_amount = round(2 * bet_amount, 2)
    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def Kestrel_Percentage(base_unit, initial_balance, goal, max_loss):
    print("Please wait while calculating the probability ...")
    return success_estimate(base_unit, initial_balance, goal, max_loss)


def success_estimate(base_unit, initial_balance, goal, max_loss):
    result = 0
    repetition = 10000
    for _ in range(repetition):
        if Kestrel_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round(result * 100 / repetition, 2)
