"""The strategy written plainly in Python: the offline rules and live play.

It is the yardstick of the benchmarks and the oracle of the tests: the
extension must give the same answers (values, types and list identities) as
this code does, on the same spin sequence, and make the same calls to the
host's services in the same order. Like the host's own code it reaches those
services through its module globals, so tests swap them the same way.
"""
import math
import os
import random
import time
from datetime import datetime

import Live_Graph
import Percentages
import pyautogui
import Wheelhouse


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


# The simulator's loop, written once: Kestrel_Simulator runs it on the host's
# spin source, the replay's oracle on a record, and the exact odds' oracle
# (tests/plain/plain_odds.py) takes its passes one result at a time. A state
# is (balance, high-water mark, step, bet amount, streets, splits,
# straight-up numbers, last result); the splits and straight-up numbers are
# placed as the host's code places them, though no result depends on them.

def simulator_start(base_unit, initial_balance, goal, max_loss):
    """The run's rounded amounts (initial balance, goal, max loss) and its
    state before the first spin."""
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    return (initial_balance, goal, max_loss), (balance, initial_balance, 1, 6 * base_unit, [], [], [], 17)


def simulator_going(amounts, state):
    """Whether the run bets again: the next bet above the loss floor, the goal not reached."""
    initial_balance, goal, max_loss = amounts
    balance, bet_amount = state[0], state[3]
    return balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal


def simulator_answer(amounts, state):
    initial_balance, goal, _ = amounts
    return "yes" if state[0] >= initial_balance + goal else "no"


def simulator_pass(base_unit, state, spin):
    """The state after one pass of the loop: the bet placed, `spin()` called
    for the result, the result settled. A win at or above the high-water mark
    restarts the run at step 1 with nothing placed."""
    balance, initial_balance_1, step, bet_amount, streets, splits, straight_up_numbers, result = state
    streets, last_street = bet_on_streets(result, step, streets)
    splits = bet_on_splits(step, splits, streets, last_street)
    straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
    balance = round(balance - bet_amount, 2)
    result = spin()
    if find_street(result) in streets:
        balance = round(balance + profit_on_step(base_unit, result, streets, step), 2)
        if balance >= initial_balance_1:
            return (balance, balance, 1, round(6 * base_unit, 2), [], [], [], result)
    else:
        step += 1
        if step <= 8:
            bet_amount = round(bet_amount_per_step(step) * base_unit, 2)
        else:
            bet_amount = round(2 * bet_amount, 2)
    return (balance, initial_balance_1, step, bet_amount, streets, splits, straight_up_numbers, result)


def simulated_run(base_unit, initial_balance, goal, max_loss, spin, events=None):
    """(answer, final balance, spins) of one run on the results `spin()` gives;
    `events`, when given, collects ("at mark", balance) for every win whose
    balance equals the mark it restarts at (a restart: no streets held)."""
    amounts, state = simulator_start(base_unit, initial_balance, goal, max_loss)
    spins = 0
    while simulator_going(amounts, state):
        mark = state[1]
        state = simulator_pass(base_unit, state, spin)
        spins += 1
        if events is not None and state[4] == [] and state[0] == mark:
            events.append(("at mark", state[0]))
    return simulator_answer(amounts, state), state[0], spins


def Kestrel_Simulator(base_unit, initial_balance, goal, max_loss):
    # The host's spin source is looked up at every spin, as a plain call would.
    return simulated_run(base_unit, initial_balance, goal, max_loss, lambda: Percentages.spin_wheel())[0]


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


# ---- Live play ---------------------------------------------------------------

REPORT_SENDER = "kestrel-reports@localhost"


def _screen_size():
    """pyautogui.size() unpacked into two values, with the host
    interpreter's texts when it gives more or fewer."""
    values = iter(pyautogui.size())
    got = []
    for value in values:
        if len(got) == 2:
            raise ValueError("too many values to unpack (expected 2)")
        got.append(value)
    if len(got) < 2:
        raise ValueError(f"need more than {len(got)} value{'' if len(got) == 1 else 's'} to unpack")
    return got[0], got[1]


def click_on_number(casino, table, n):
    if casino == "BCGame" or casino == "Shuffle" or casino == "Stake_com" or casino == "Coral":
        if (table == "BCGame Roulette" or table == "Immersive Roulette" or table == "Roulette"
                or table == "Instant Roulette" or table == "Ruleta en Espanol"):
            screen_width, screen_height = _screen_size()
            if n == 0:
                x = (368 * screen_width) / 1366
                y = (560 * screen_height) / 768
            elif n % 3 == 1:
                m = n - (n % 3)
                x = ((428 + 16.2121 * m) * screen_width) / 1366
                y = (590 * screen_height) / 768
            elif n % 3 == 2:
                m = n - (n % 3)
                x = ((428 + 16.2121 * m) * screen_width) / 1366
                y = (554 * screen_height) / 768
            elif n % 3 == 0:
                n = n - 1
                m = n - (n % 3)
                x = ((428 + 16.2121 * m) * screen_width) / 1366
                y = (520 * screen_height) / 768
            else:
                return
        elif table in Wheelhouse.la_partage_tables:
            screen_width, screen_height = _screen_size()
            if n == 0:
                x = (320 * screen_width) / 1366
                y = (544 * screen_height) / 768
            elif n % 3 == 1:
                m = n - (n % 3)
                x = ((383 + 15.8181 * m) * screen_width) / 1366
                y = (588 * screen_height) / 768
            elif n % 3 == 2:
                m = n - (n % 3)
                x = ((383 + 15.8181 * m) * screen_width) / 1366
                y = (541 * screen_height) / 768
            elif n % 3 == 0:
                n = n - 1
                m = n - (n % 3)
                x = ((383 + 15.8181 * m) * screen_width) / 1366
                y = (497 * screen_height) / 768
            else:
                return
        elif table == "Pragmatic Roulette Classic":
            screen_width, screen_height = _screen_size()
            if n == 0:
                # The zero's x is scaled from 1366, as the table was measured.
                x = (414 * screen_width) / 1366
                y = (736 * screen_height) / 1080
            elif n % 3 == 1:
                c = n // 3
                x = ((645 + 57.363636 * c) * screen_width) / 1920
                y = (807 * screen_height) / 1080
            elif n % 3 == 2:
                c = n // 3
                x = ((645 + 57.363636 * c) * screen_width) / 1920
                y = (736 * screen_height) / 1080
            elif n % 3 == 0:
                c = n // 3 - 1
                x = ((645 + 57.363636 * c) * screen_width) / 1920
                y = (664 * screen_height) / 1080
            else:
                return
        else:
            return
    elif casino == "Stake_us" and table == "StakeUs Roulette":
        screen_width, screen_height = _screen_size()
        if n == 0:
            x = (491 * screen_width) / 1920
            y = (773 * screen_height) / 1080
        elif n % 3 == 1:
            c = n // 3
            x = ((562 + 72.8181 * c) * screen_width) / 1920
            y = (856 * screen_height) / 1080
        elif n % 3 == 2:
            c = n // 3
            x = ((562 + 72.8181 * c) * screen_width) / 1920
            y = (772 * screen_height) / 1080
        elif n % 3 == 0:
            c = n // 3 - 1
            x = ((562 + 72.8181 * c) * screen_width) / 1920
            y = (695 * screen_height) / 1080
        else:
            return
    else:
        return
    Wheelhouse.click_at(x, y)
    Wheelhouse.mouse_controller.position = (screen_width / 2, screen_height / 2)


def _click_street(casino, table, street):
    Wheelhouse.click_on_triple(casino, table, street)


def _click_split(casino, table, split):
    Wheelhouse.click_on_cheval(casino, table, split[0], split[1])


def _click_number(casino, table, n):
    click_on_number(casino, table, n)


def _stake_group(casino, table, currency, version, base_unit, balance, initial_balance, k, groups):
    """Puts k base units on every target of the groups: chip by chip, and
    within one chip target by target, each target `count` times."""
    mapping = Wheelhouse.find_best_combination(casino, table, currency, round(k * base_unit, 2), version)
    for chip, count in mapping.items():
        Wheelhouse.click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version)
        for click, targets in groups:
            for target in targets:
                for _ in range(count):
                    click(casino, table, target)
                    time.sleep(0.05)


def place_step_bets(casino, table, currency, version, base_unit, initial_balance, balance, step, result,
                    repeat, double, streets, splits, straight_up_numbers):
    """Puts the bet of one pass on the table; returns the three target lists."""
    def group(k, *groups):
        _stake_group(casino, table, currency, version, base_unit, balance, initial_balance, k, groups)

    def press_repeat():
        Wheelhouse.click_at_repeat(casino, table, initial_balance, version)

    def press_double():
        Wheelhouse.click_at_double(casino, table, initial_balance, version)

    def double_twice():
        press_double()
        if casino == "Stake_us":
            time.sleep(0.5)
        else:
            time.sleep(0.2)
        press_double()

    if repeat:
        press_repeat()
        if double:
            press_double()
        return streets, splits, straight_up_numbers

    if step == 1:
        streets, last_street = bet_on_streets(result, step, streets)
        group(1, (_click_street, streets))
        splits = bet_on_splits(step, splits, streets, last_street)
        group(1, (_click_split, splits))
    elif step == 2:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        group(1, (_click_street, [last_street]), (_click_street, streets), (_click_split, splits[-5:]))
    elif step == 3:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(2, (_click_street, [last_street]))
        group(1, (_click_split, splits[-2:]), (_click_street, streets), (_click_number, straight_up_numbers))
    elif step == 4:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(3, (_click_street, [last_street]))
        group(1, (_click_split, splits[-2:]), (_click_number, straight_up_numbers[-7:]), (_click_street, streets))
        press_double()
    elif step == 5:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(8, (_click_street, [last_street]))
        group(2, (_click_split, splits[-2:]), (_click_number, straight_up_numbers[-9:]), (_click_street, streets))
        press_double()
    elif step == 6:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(20, (_click_street, [last_street]))
        group(4, (_click_split, splits[-2:]), (_click_number, straight_up_numbers[-3:]))
        double_twice()
    elif step == 7:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(80, (_click_street, [last_street]))
        group(16, (_click_split, splits[-2:]), (_click_number, straight_up_numbers[-3:]))
        press_double()
    elif step == 8:
        press_repeat()
        time.sleep(0.1)
        streets, last_street = bet_on_streets(result, step, streets)
        splits = bet_on_splits(step, splits, streets, last_street)
        straight_up_numbers = bet_on_straight_up_numbers(step, straight_up_numbers, streets, last_street)
        group(160, (_click_street, [last_street]))
        group(32, (_click_split, splits[-2:]), (_click_number, straight_up_numbers[-3:]))
        double_twice()
    return streets, splits, straight_up_numbers


def Kestrel_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number, to_addr, version,
                     liveStats):
    start = time.time()
    screen_width, screen_height = _screen_size()
    initial_balance = round(initial_balance, 2)
    initial_balance_1 = initial_balance
    balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    repeat = False
    double = False
    step = 1
    streets = []
    splits = []
    straight_up_numbers = []
    spin = 1
    spins = []
    balances = []
    max_bets = Wheelhouse.max_bets(casino, table)
    max_street = max_bets[3]
    bet_amount = round(6 * base_unit, 2)

    mute_called = False
    message_told = False
    while Wheelhouse.is_light(casino, table):
        if not mute_called:
            Wheelhouse.mute(casino, table)
            mute_called = True
        if not message_told:
            Wheelhouse.speak_message()
            time.sleep(7)
            Wheelhouse.speak_message()
            message_told = True

    if liveStats:
        live_graph = Live_Graph.LiveGraph("Live Stats", "Kestrel", "assets/Wheelhouse_logo.ico", initial_balance)
        live_graph.update_graph("Kestrel", [0], [initial_balance], 0)
        live_graph.keep_alive()

    # No number read yet: the first betting pass reads the table's, and so does
    # a later one when every pass before it was skipped without a result.
    result = None
    while (balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal
           and round(amount_per_street(step), 2) <= max_street):
        if Wheelhouse.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if liveStats:
                live_graph.update_graph("Kestrel", spins, balances, bet_amount)
                live_graph.keep_alive()
            Wheelhouse.click_at(screen_width / 2, screen_height / 2)
            time.sleep(0.01)
            Wheelhouse.click_at(screen_width / 2, screen_height / 2)

            if result is None:
                if casino == "Stake_us":
                    result = 0
                    while result == 0:
                        if Wheelhouse.bet_time_closed(casino, table) and Wheelhouse.can_I_bet(casino, table):
                            result = Wheelhouse.result_check(casino, table, 1)
                else:
                    result = Wheelhouse.result_check(casino, table, 1)
                    m = 2
                    while result == 0:
                        result = Wheelhouse.result_check(casino, table, m)
                        m = m + 1
            elif result == 0:
                choices = [s for s in range(1, 13) if s not in streets]
                if choices:
                    strt = random.choice(choices)
                    result = get_street_numbers(strt)[0]

            streets, splits, straight_up_numbers = place_step_bets(
                casino, table, currency, version, base_unit, initial_balance, balance, step, result,
                repeat, double, streets, splits, straight_up_numbers)

        bet_amount = round(bet_amount_per_step(step) * base_unit, 2)
        balance = round(balance - bet_amount, 2)
        if Wheelhouse.bet_time_closed(casino, table) and Wheelhouse.can_I_bet(casino, table):
            spin = spin + 1
            repeat = False
            double = False
            result = Wheelhouse.result_check(casino, table, 1)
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
                    repeat = True
            else:
                step = step + 1
                if step <= 8:
                    bet_amount = round(bet_amount_per_step(step) * base_unit, 2)
                else:
                    bet_amount = round(2 * bet_amount, 2)
                    double = True
                    repeat = True

    spins.append(spin)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph("Kestrel", spins, balances, 0)
        live_graph.keep_alive()

    if balance >= initial_balance + goal:
        outcome = "Won"
    elif balance < (initial_balance - max_loss) + round(bet_amount, 2) and balance != initial_balance:
        outcome = "Lost"
    elif balance == initial_balance:
        outcome = "Tied"
    else:
        outcome = "Table Limit"

    end = time.time()
    total_time = Wheelhouse.format_time(int(end - start))
    current_date = datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")

    Wheelhouse.save_balance(spins)
    Wheelhouse.save_balance(balances)
    Wheelhouse.save_data([formatted_date, casino, "Kestrel", base_unit, initial_balance, goal, balance, outcome,
                          total_time])
    Wheelhouse.send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance, balance, goal,
                          total_time, "Kestrel", from_addr=os.environ.get("KESTREL_REPORT_FROM", REPORT_SENDER))
    if liveStats:
        live_graph.run()
