"""Shared pieces of the live-play tests: the implementations under test, the
tables of the four layouts, a run on a virtual host, and the checks that hold
a whole run against the virtual table's own record of it.

The whole-run checks replay the progression from the table's own outcomes,
so they hold the rendering and the extension alike; the trace tests compare
the two directly.
"""
import collections

import pytest

import Kestrel
import plain_strategy as plain
from table_layouts import cell_at, layout_of
from virtual_host import VirtualHost
from values import typed
from virtual_table import cents

IMPLEMENTATIONS = [pytest.param(plain, id="rendering"), pytest.param(Kestrel, id="Kestrel")]


@pytest.fixture(params=IMPLEMENTATIONS)
def strategy(request):
    """The module under test: the plain-Python rendering or the extension."""
    return request.param


# casino, table, screen: one table of each layout; D is the "Stake_us" kind.
TABLES = {
    "A": ("Stake_com", "Immersive Roulette", (1366, 768)),
    "B": ("Shuffle", "Roulette La Partage", (1600, 900)),
    "C": ("Coral", "Pragmatic Roulette Classic", (1920, 1080)),
    "D": ("Stake_us", "StakeUs Roulette", (2560, 1440)),
}

SETTINGS = dict(currency="EUR", base_unit=0.1, initial_balance=200, goal=20, max_loss=100, number=7,
                to_addr="player@example.org", version="v3", liveStats=True)


def virtual_host(layout="A", *, seed=0, money=None, screen=None, **options):
    casino, table, default_screen = TABLES[layout]
    return VirtualHost(casino=casino, table=table, seed=seed, screen=default_screen if screen is None else screen,
                       money=SETTINGS["initial_balance"] if money is None else money, **options)


def play(module, host, **settings):
    """One live run of `module` on the host; returns the settings it was given."""
    run = dict(SETTINGS, casino=host.wheelhouse.casino, table=host.wheelhouse.table)
    run.update(settings)
    with host.installed_in(module):
        module.Kestrel_Strategy(**run)
    return run


def typed_trace(calls):
    """The calls with the type of every argument spelled out: 683 and 683.0 differ."""
    return [typed(tuple(call)) for call in calls]


# ---- Checks of a whole run against the table's record ------------------------

def stake(units, base_unit):
    return cents(round(units * base_unit, 2))


def replay_progression(host, base_unit, initial_balance):
    """Replays the progression from the table's own outcomes (results, money
    after each spin, the first number read, the random streets drawn) and
    checks after every placement that the table carries exactly the stakes of
    the step on exactly the targets of the progression. Returns, per spin
    that carried a bet, (step, repeated) with repeated true when the bet was
    restored by the repeat button rather than placed afresh."""
    table = host.wheelhouse
    first = next(i for i, r in enumerate(table.rounds) if r.stakes)
    bet_rounds = table.rounds[first:]
    assert all(r.stakes for r in bet_rounds), "a pass placed no bet"
    anchor = next(number for _, number in table.reads if number != 0)
    draws = iter(host.random.chosen)
    step, streets, splits, numbers = 1, [], [], []
    mark = cents(round(initial_balance, 2))
    repeated = False
    passes = []
    bet_amount = round(6 * base_unit, 2)
    for spin in bet_rounds:
        # A zero read is replaced on every later pass, also where the bet is
        # only repeated and the anchor goes unused.
        if anchor == 0 and spin is not bet_rounds[0]:
            street = next(draws)
            assert street not in streets and 1 <= street <= 12
            anchor = plain.get_street_numbers(street)[0]
        if not repeated:
            streets, last_street = plain.bet_on_streets(anchor, step, streets)
            splits = plain.bet_on_splits(step, splits, streets, last_street)
            if step >= 3:
                numbers = plain.bet_on_straight_up_numbers(step, numbers, streets, last_street)
        expected = {}
        for street in streets:
            expected[("street", street)] = stake(plain.amount_per_street(step), base_unit)
        for a, b in splits:
            expected[("split", a, b)] = stake(plain.amount_per_split(step), base_unit)
        if plain.amount_per_straight_up_number(step):
            for n in numbers:
                expected[("number", n)] = stake(plain.amount_per_straight_up_number(step), base_unit)
        assert spin.stakes == expected, f"spin {spin.spin} at step {step}"
        assert spin.money_before - spin.money_after + spin.payout == sum(expected.values())
        passes.append((step, repeated))
        bet_amount = round(plain.bet_amount_per_step(step) * base_unit, 2)
        if plain.find_street(spin.result) in streets:
            if spin.money_after >= mark:
                mark = spin.money_after
                step, streets, splits, numbers = 1, [], [], []
                repeated = False
                bet_amount = round(6 * base_unit, 2)
            else:
                repeated = True
        else:
            step += 1
            repeated = step > 8
            if step <= 8:
                bet_amount = round(plain.bet_amount_per_step(step) * base_unit, 2)
            else:
                bet_amount = round(2 * bet_amount, 2)
        anchor = spin.result
    assert next(draws, None) is None, "a random street was drawn that no zero asked for"
    return passes, bet_amount


def check_money_matches_balance(host):
    """Where every pass bets: the driver's balance at every pass (its graph
    points and the balance it shows the chip service) is the table's money."""
    table = host.wheelhouse
    bet_rounds = [r for r in table.rounds if r.stakes]
    window, = host.live_graph.windows
    _, _, balances, _ = window.updates[-1]
    assert [cents(b) for b in balances] == [r.money_before for r in bet_rounds] + [table.money]
    money_before = {r.spin: r.money_before for r in table.rounds}
    assert all(cents(balance) == money_before[spin] for balance, spin in table.chip_selections)


def expected_sleeps(host, passes, casino):
    """The waits a run must make, from what the table saw."""
    trace = host.trace
    width, height = host.screen.answer
    target_clicks = (len(trace.of("Wheelhouse.click_on_triple")) + len(trace.of("Wheelhouse.click_on_cheval"))
                     + sum(1 for c in trace.of("Wheelhouse.click_at") if c.args != (width / 2, height / 2)))
    sleeps = collections.Counter({0.05: target_clicks, 0.01: len(passes)})
    fresh = [step for step, repeated in passes if not repeated]
    sleeps[0.1] += sum(1 for step in fresh if 2 <= step <= 8)
    sleeps[0.5 if casino == "Stake_us" else 0.2] += sum(1 for step in fresh if step in (6, 8))
    if host.wheelhouse.spoken:
        sleeps[7] += 1
    return +sleeps


def expected_outcome(money, initial_balance, goal, max_loss, last_stake):
    balance = money / 100
    if balance >= initial_balance + goal:
        return "Won"
    if balance < (initial_balance - max_loss) + last_stake and balance != initial_balance:
        return "Lost"
    if balance == initial_balance:
        return "Tied"
    return "Table Limit"


# ---- Reading a trace ---------------------------------------------------------

ANCHOR_SERVICES = {"Wheelhouse.result_check", "Wheelhouse.bet_time_closed", "Wheelhouse.can_I_bet",
                   "random.choice"}


def betting_passes(host):
    """The calls of each betting pass, from its first focus click up to (not
    including) the bookkeeping's bet_time_closed."""
    width, height = host.screen_size
    centre = ("Wheelhouse.click_at", (width / 2, height / 2), ())
    trace = list(host.trace)
    passes = []
    i = 0
    while i < len(trace):
        if trace[i] == centre and trace[i + 1] == ("time.sleep", (0.01,), ()) and trace[i + 2] == centre:
            j = i + 3
            while j < len(trace) and trace[j].service in ANCHOR_SERVICES:
                j += 1
            while j < len(trace) and trace[j].service != "Wheelhouse.bet_time_closed":
                j += 1
            passes.append(trace[i:j])
            i = j
        else:
            i += 1
    return passes


def placement(calls):
    """The placement part of one betting pass: after the focus clicks and
    the anchor's own calls."""
    calls = calls[3:]
    while calls and calls[0].service in ANCHOR_SERVICES:
        calls = calls[1:]
    return calls


def brief(host, calls):
    """A placement in short: (what, the telling arguments); a number click is
    shown as the number whose cell it hits."""
    table = host.wheelhouse
    layout = layout_of(table.casino, table.table, table.la_partage_tables.names)
    out = []
    for call in calls:
        name = call.service.removeprefix("Wheelhouse.")
        if name in ("click_on_triple",):
            out.append(("street", call.args[2]))
        elif name == "click_on_cheval":
            out.append(("split", call.args[2], call.args[3]))
        elif name == "click_at":
            out.append(("number", cell_at(layout, *call.args, *host.screen_size)))
        elif name == "find_best_combination":
            out.append(("chips for", call.args[3]))
        elif name == "click_at_base_unit":
            out.append(("chip", call.args[3]))
        elif name == "time.sleep":
            out.append(("sleep", call.args[0]))
        elif name in ("click_at_repeat", "click_at_double"):
            out.append((name.removeprefix("click_at_"),))
        elif name in ("pyautogui.size", "mouse_controller.position", "la_partage_tables.__contains__"):
            continue
        else:
            out.append((name,) + call.args)
    return out
