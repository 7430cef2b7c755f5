"""Exact odds (kestrel_odds) against plain-Python renderings of the chain,
hand-worked chains, and pooled seeded runs of the module itself."""
import decimal
import fcntl
import fractions
import io
import math
import os
import pty
import random
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import types

import pytest

import Kestrel
import kestrel_odds
import plain_odds
import Wheelhouse
from kestrel_odds.band import percentage_band
from conftest import BUILD_DIR, python_environment
from values import FloatLike
from fuzz_values import HugeFloatInt, LyingFloat, LyingInt
from kestrel_odds import _engine, cli
from kestrel_odds.cli import odds_cli, output
from kestrel_odds.band import percentage_band
from spin_sources import Seeded, spinning

GOAL = {"simulator": "yes", "live": "Won"}


def oracle(settings, rules, **options):
    chain = (plain_odds.SimulatorChain if rules == "simulator" else plain_odds.LiveChain)(*settings, **options)
    return plain_odds.chain_value(chain)


def by_balance(dist):
    merged = {}
    for (balance, _), p in dist.items():
        merged[balance] = merged.get(balance, 0.0) + p
    return sorted(merged.items())


# ---- against the plain-Python recursion --------------------------------------

RECURSION_CASES = [
    # settings, rules, oracle options
    ((1, 30, 10, 25), "simulator", {}),
    ((0.5, 20, 5, 15), "simulator", {}),
    ((0.1234, 10, 2, 5), "simulator", {}),  # unrounded first stake, rounded after restarts
    ((2, 100, 30, 60), "simulator", {}),
    ((0.01, 500, 0.05, 500), "simulator", {"relabel": True}),  # steps past 8: stakes doubled
    ((1, 30, 10, 25), "live", {}),
    ((0.5, 20, 5, 15), "live", {}),
    ((2, 100, 30, 60), "live", {}),
    ((0.01, 500, 0.05, 500), "live", {"relabel": True}),
]


@pytest.mark.parametrize("settings, rules, options", RECURSION_CASES)
def test_equals_the_plain_python_recursion(settings, rules, options):
    dist, spins = oracle(settings, rules, **options)
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    expected = by_balance(dist)
    assert [b for b, _ in odds.balance_distribution] == [b for b, _ in expected]
    for (_, p), (_, q) in zip(odds.balance_distribution, expected):
        assert p == pytest.approx(q, abs=1e-12)
    for outcome, p in odds.outcomes.items():
        assert p == pytest.approx(sum(q for (_, o), q in dist.items() if o == outcome), abs=1e-12)
    assert odds.p_goal == odds.outcomes[GOAL[rules]]
    assert odds.expected_spins == pytest.approx(spins, abs=1e-12)
    assert odds.expected_balance == pytest.approx(sum(b * p for b, p in expected), abs=1e-9)


@pytest.mark.parametrize("settings, rules, options", RECURSION_CASES)
def test_expected_stakes_equal_the_plain_python_recursion(settings, rules, options):
    chain = (plain_odds.SimulatorChain if rules == "simulator" else plain_odds.LiveChain)(*settings, **options)
    plain_odds.chain_value(chain)  # (refuses settings whose states go round in circles)
    staked = plain_odds.expected_staked(chain)
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    assert odds.expected_staked == pytest.approx(staked, rel=1e-12, abs=1e-9)
    assert odds.house_take == pytest.approx(staked / 37, rel=1e-12, abs=1e-9)
    change = odds.expected_balance - odds.initial_balance
    assert odds.table_gap == pytest.approx(change + staked / 37, abs=1e-9)
    assert odds.beyond_table == (abs(odds.table_gap) >= 0.01)


# What the rules pay that a table would not: none under the live rules with
# whole cents; the simulator's street 0 charged as a street and covering one
# number takes some; its steps past 8, charged twice the step before while
# their streets keep growing, give some; stakes under a cent round either way.
TABLE_GAPS = [
    # settings, rules, the gap's sign, the deepest step bet at, the first step rounded
    ((1, 100, 20, 50), "live", 0, 3, 0),
    ((0.1, 200, 20, 10000), "live", 0, 10, 0),
    ((1, 100, 20, 50), "simulator", -1, 3, 0),
    ((0.1, 200, 20, 10000), "simulator", 1, 10, 0),
    ((0.001, 200, 20, 100), "simulator", 1, 10, 1),
    ((0.001, 200, 20, 100), "live", -1, 10, 1),
    ((0.0001, 200, 20, 100), "live", 1, 13, 1),
    ((0.5, 100, 30, 60), "live", 0, 4, 0),
    ((0.01, 500, 0.05, 500), "live", 0, 9, 0),  # past step 8 too: the live bookkeeping pays as a table
    ((0.05, 50, 5, 300), "live", 0, 7, 0),
]


@pytest.mark.parametrize("settings, rules, sign, deepest, rounded", TABLE_GAPS)
def test_what_the_rules_pay_beyond_a_table(settings, rules, sign, deepest, rounded):
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    assert (odds.chain["deepest_step"], odds.chain["rounded_from_step"]) == (deepest, rounded)
    if sign == 0:
        assert odds.table_gap == pytest.approx(0, abs=1e-9) and not odds.beyond_table
    else:
        assert math.copysign(1, odds.table_gap) == sign and odds.beyond_table


def test_the_zero_street_by_hand():
    # Balance 100, goal 1, loss limit 22, base unit 1: step 1 on three streets,
    # then at most step 2 (94 >= 100 - 22 + 16, and no step 3). Every spin is
    # fair but step 2 after a zero at step 1 (1 in 37): charged 16 units as for
    # four streets, it covers three streets (144 units each) and the zero (the
    # last number's 42): (3 * 144 + 42 - 16 * 36) / 37 units a spin.
    odds = kestrel_odds.exact_odds(1, 100, 1, 22)
    assert odds.chain["deepest_step"] == 2
    assert odds.table_gap == pytest.approx((3 * 144 + 42 - 16 * 36) / 37 / 37, abs=1e-12)
    # One spin at step 1 alone: as a table pays.
    assert kestrel_odds.exact_odds(1, 100, 1, 6).table_gap == pytest.approx(0, abs=1e-12)


def test_the_simulators_deep_steps_pay_more_than_a_table():
    # Past step 8 a step is charged twice the one before while its bets grow by a
    # street: a run that bets there gains what a table would not pay. The same
    # setting with a loss limit that stops every run by step 8 only loses to the
    # zero's street; under the live rules both pay as a table.
    deep, shallow = (kestrel_odds.exact_odds(0.1, 200, 20, max_loss) for max_loss in (10000, 3000))
    assert (deep.chain["deepest_step"], shallow.chain["deepest_step"]) == (10, 8)
    assert deep.table_gap > 40 > 0 > shallow.table_gap
    for max_loss in (10000, 3000):
        assert kestrel_odds.exact_odds(0.1, 200, 20, max_loss, rules="live").table_gap == pytest.approx(0, abs=1e-9)


def test_the_deep_settings_reach_past_step_eight():
    # The steps-past-8 case above is only worth its place if runs bet there.
    chain = plain_odds.SimulatorChain(0.01, 500, 0.05, 500, relabel=True)
    plain_odds.chain_value(chain)
    assert max(state[2] for state in chain.memo if chain.end(state) is None) >= 9


@pytest.mark.parametrize("max_street", [3, 8])
def test_live_table_limit_equals_the_recursion(max_street):
    settings = (0.5, 40, 10, 300)  # room to reach steps 4 to 6
    dist, _ = oracle(settings, "live", max_street=max_street, relabel=True)
    odds = kestrel_odds.exact_odds(*settings, rules="live", max_street=max_street)
    for outcome, p in odds.outcomes.items():
        assert p == pytest.approx(sum(q for (_, o), q in dist.items() if o == outcome), abs=1e-12)
    assert odds.outcomes["Table Limit"] > 0


# ---- the engine's keying of balances on cents ---------------------------------------

def test_money_rounding_gives_the_double_of_its_cents():
    # round(x, 2) is the double that one division gives from its cents, so a
    # balance can be held as whole cents.
    rng = random.Random(11)
    for _ in range(100_000):
        x = rng.uniform(-1, 1) * 2.0 ** rng.randint(-8, 36)
        cents = int(decimal.Decimal(x).quantize(decimal.Decimal("0.01"), decimal.ROUND_HALF_EVEN) * 100)
        assert round(x, 2) == cents / 100


def test_stakes_and_payouts_add_in_whole_cents():
    # Within the amount limit, round(b - s, 2) and round(b + s, 2) of two
    # money values are the double of the difference or sum of their cents.
    limit = int(_engine.AMOUNT_LIMIT) * 16 * 100  # every balance of a run, in cents
    rng = random.Random(12)
    for _ in range(100_000):
        b, s = rng.randint(-limit, limit), rng.randint(0, rng.choice((10**4, 10**8, limit)))
        assert round(b / 100 - s / 100, 2) == (b - s) / 100
        assert round(b / 100 + s / 100, 2) == (b + s) / 100


# ---- hand-worked chains ---------------------------------------------------------

def test_a_run_that_cannot_start():
    for rules, outcome in (("simulator", "yes"), ("live", "Won")):
        odds = kestrel_odds.exact_odds(1, 100, 0, 50, rules=rules)  # goal reached before any spin
        assert (odds.p_goal, odds.outcomes[outcome], odds.expected_spins) == (1.0, 1.0, 0.0)
        assert odds.balance_distribution == [(100.0, 1.0)]
    no_room = kestrel_odds.exact_odds(1, 100, 10, 5)  # the first stake of 6 breaks the loss limit
    assert (no_room.p_goal, no_room.outcomes["no"], no_room.balance_distribution) == (0.0, 1.0, [(100.0, 1.0)])
    assert kestrel_odds.exact_odds(1, 100, 10, 5, rules="live").outcomes["Tied"] == 1.0


def test_one_spin_chain():
    # Base unit 1, balance 100, goal 1, loss limit 6: one spin of step 1 on
    # three streets. First or middle number (6 of 37): 100 - 6 + 30 = 124;
    # last number (3): 100 - 6 + 12 = 106; anything else (28): 94, where
    # step 2's stake of 16 no longer fits above 94.
    odds = kestrel_odds.exact_odds(1, 100, 1, 6)
    assert dict(odds.balance_distribution) == pytest.approx({94.0: 28 / 37, 106.0: 3 / 37, 124.0: 6 / 37},
                                                            abs=1e-15)
    assert odds.p_goal == pytest.approx(9 / 37, abs=1e-15)
    assert odds.expected_spins == 1.0
    assert odds.expected_balance == pytest.approx((94 * 28 + 106 * 3 + 124 * 6) / 37, abs=1e-12)


def test_two_spin_chain_with_the_zero():
    # Base unit 1, balance 100, goal 6, loss limit 22 (floor 78). Step 1 as
    # above: a win ends the run at 124 or 106. A loss leaves 94, where step 2
    # (16 units) just fits: 94 >= 78 + 16. Step 2 pays 42 on first and last
    # numbers and 60 on middle ones: 78 + 42 = 120, 78 + 60 = 138; a loss
    # ends at 78. The simulator's zero joins street 0 as its last number:
    # after a loss to another street (27 of 37) step 2 holds four streets
    # (8 first/last, 4 middle numbers); after the zero (1 of 37) three
    # streets and the zero (7 and 3).
    a = 1 / 37
    sim = {
        78.0: 27 * a * 25 * a + a * 27 * a,
        106.0: 3 * a,
        120.0: 27 * a * 8 * a + a * 7 * a,
        124.0: 6 * a,
        138.0: 27 * a * 4 * a + a * 3 * a,
    }
    odds = kestrel_odds.exact_odds(1, 100, 6, 22)
    assert dict(odds.balance_distribution) == pytest.approx(sim, abs=1e-15)
    assert odds.outcomes["no"] == pytest.approx(sim[78.0], abs=1e-15)
    assert odds.expected_spins == pytest.approx(1 + 28 * a, abs=1e-15)
    # Live: a zero never wins; its anchor becomes a free street, so step 2
    # always holds four streets.
    live = {78.0: 28 * a * 25 * a, 106.0: 3 * a, 120.0: 28 * a * 8 * a, 124.0: 6 * a, 138.0: 28 * a * 4 * a}
    odds = kestrel_odds.exact_odds(1, 100, 6, 22, rules="live")
    assert dict(odds.balance_distribution) == pytest.approx(live, abs=1e-15)
    assert odds.outcomes == pytest.approx({"Won": 1 - live[78.0], "Lost": live[78.0], "Tied": 0, "Table Limit": 0},
                                          abs=1e-15)
    # With a table limit of 1 unit per street, step 2 (2 units) is never bet.
    limited = kestrel_odds.exact_odds(1, 100, 6, 22, rules="live", max_street=1)
    assert limited.outcomes == pytest.approx({"Won": 9 * a, "Lost": 0, "Tied": 0, "Table Limit": 28 * a},
                                             abs=1e-15)
    # Below 1 unit not even step 1 is bet, and the balance is untouched.
    assert kestrel_odds.exact_odds(1, 100, 6, 22, rules="live", max_street=0.5).outcomes["Tied"] == 1.0


# ---- pooled seeded runs of the module ------------------------------------------------

MONTE_CARLO = [(1, 100, 50, 100), (0.5, 100, 10, 50), (0.1, 200, 20, 100), (0.25, 60, 15, 45)]
RUNS = 15000


@pytest.mark.parametrize("settings", MONTE_CARLO)
def test_agrees_with_seeded_simulator_runs(settings):
    p = kestrel_odds.exact_odds(*settings).p_goal
    with spinning(Seeded(sum(map(hash, map(str, settings))) & 0xFFFF, limit=10_000_000)):
        successes = sum(Kestrel.Kestrel_Simulator(*settings) == "yes" for _ in range(RUNS))
    standard_error = math.sqrt(p * (1 - p) / RUNS)
    assert abs(successes / RUNS - p) <= 4.5 * standard_error


@pytest.mark.parametrize("settings, rules", [((0.1, 200, 20, 10000), "simulator"), ((0.05, 50, 5, 300), "simulator"),
                                             ((0.1, 200, 20, 10000), "live")])
def test_expected_stakes_agree_with_pooled_runs(settings, rules):
    # Runs of the plain loops, each stake charged summed: their mean within
    # 4.5 standard errors of the exact mean.
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    rng = random.Random(31)
    runs, totals = 4000, []
    if rules == "simulator":
        import plain_strategy
        for _ in range(runs):
            amounts, state = plain_strategy.simulator_start(settings[0], *settings[1:])
            staked = 0.0
            while plain_strategy.simulator_going(amounts, state):
                staked += state[0] - round(state[0] - state[3], 2)
                state = plain_strategy.simulator_pass(settings[0], state, lambda: rng.randint(0, 36))
            totals.append(staked)
    else:
        chain = plain_odds.LiveChain(*settings)
        for _ in range(runs):
            state, staked = chain.start(), 0.0
            while chain.end(state) is None:
                staked += state[0] - round(state[0] - chain.stake(state), 2)
                anchors = chain.anchors(state)
                anchor = anchors[0][0] if len(anchors) == 1 else rng.choice(anchors)[0]
                state = chain.spin(state, anchor, rng.randint(0, 36))
            totals.append(staked)
    mean = sum(totals) / runs
    se = math.sqrt(sum((t - mean) ** 2 for t in totals) / (runs - 1) / runs)
    assert abs(mean - odds.expected_staked) <= 4.5 * se


@pytest.mark.parametrize("settings, max_street", [((1, 100, 50, 100), None), ((0.5, 100, 10, 50), None),
                                                  ((0.1, 200, 20, 100), 20)])
def test_live_rules_agree_with_a_sampled_walk(settings, max_street):
    odds = kestrel_odds.exact_odds(*settings, rules="live", max_street=max_street)
    chain = plain_odds.LiveChain(*settings, max_street=max_street)
    rng = random.Random(7)
    runs = 4000
    counts = {}
    for _ in range(runs):
        _, outcome = chain.walk(rng)
        counts[outcome] = counts.get(outcome, 0) + 1
    for outcome, p in odds.outcomes.items():
        se = math.sqrt(max(p * (1 - p), 1e-12) / runs)
        assert abs(counts.get(outcome, 0) / runs - p) <= 4.5 * se + 1e-12, outcome


def test_a_distribution_sums_to_one():
    for rules in ("simulator", "live"):
        odds = kestrel_odds.exact_odds(0.05, 500, 100, 400, rules=rules)
        balances = [b for b, _ in odds.balance_distribution]
        assert balances == sorted(set(balances))
        assert math.fsum(p for _, p in odds.balance_distribution) == pytest.approx(1.0, abs=1e-12)
        assert math.fsum(odds.outcomes.values()) == pytest.approx(1.0, abs=1e-12)


# ---- whole probabilities on awkward settings ---------------------------------------

AWKWARD = [
    # settings, rules, max_street
    ((8.743045808875342e-05, 60.53, 100, 100), "simulator", None),  # 10 000 tiers, the goal all but sure
    ((0.01, 10000, 1000, 5000), "simulator", None),  # 50 000 tiers, each restarting thousands above it
    ((1e-6, 100, 10, 50), "simulator", None),  # a million restarts at one balance before it moves
    ((0.01, 1e5, 0.01, 1e5), "live", None),  # one tier of some 100 000 states
    ((0.001, 1, 40, 40), "live", None),  # ties at the start balance inside the tiers
    ((1e-5, 1000, 10, 0), "live", None),  # no loss allowed: stakes of 0.00 and ties
    ((0.5, 40, 10, 300), "live", 3),  # the table limit
    ((0.03, 77.77, 123.45, 66.66), "simulator", None),
    ((0.2, 1000, 1, 1e5), "simulator", None),  # a deep progression, steps past 8
]


@pytest.mark.parametrize("settings, rules, max_street", AWKWARD)
def test_probabilities_are_whole(settings, rules, max_street):
    # Every run ends, so the final balances, and the outcomes, add up to 1;
    # none of them passes 1 or goes below 0.
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
    probabilities = [p for _, p in odds.balance_distribution]
    assert all(0.0 <= p <= 1.0 for p in [*probabilities, *odds.outcomes.values(), odds.p_goal])
    assert math.fsum(probabilities) == pytest.approx(1.0, abs=1e-12)
    assert math.fsum(odds.outcomes.values()) == pytest.approx(1.0, abs=1e-12)
    balances = [b for b, _ in odds.balance_distribution]
    assert balances == sorted(set(balances))


@pytest.mark.parametrize("rules", ["simulator", "live"])
def test_the_same_chain_at_ten_times_the_amounts(rules):
    # With base unit 0.01 and 0.1 every stake and payout rounds to exactly
    # ten times as much: the same chain with balances ten times as large, its
    # balances, grains, restarts and replayed tiers all on other numbers.
    small = kestrel_odds.exact_odds(0.01, 2000, 30, 2000, rules=rules)
    large = kestrel_odds.exact_odds(0.1, 20000, 300, 20000, rules=rules)
    assert small.chain["levels_replayed"] > 1000 and small.chain["peak_level_states"] > 1000
    assert [round(10 * b, 2) for b, _ in small.balance_distribution] == [b for b, _ in large.balance_distribution]
    assert [p for _, p in small.balance_distribution] == pytest.approx([p for _, p in large.balance_distribution],
                                                                      abs=1e-15)
    assert small.outcomes == pytest.approx(large.outcomes, abs=1e-12)
    assert small.expected_spins == pytest.approx(large.expected_spins, abs=1e-12)


# ---- polled while a tier is worked --------------------------------------------------

BIG_TIER = (0.01, 1e5, 0.01, 1e5)  # live rules: one tier of some 100 000 states
# One tier of 1.5 million states: long enough (a few tenths of a second) that a
# timer ticking every millisecond meets many of its polls, however fast the machine.
LONG_LEVEL = (0.01, 1e6, 0.01, 1e6)


def test_a_large_level_takes_signals_while_it_is_worked():
    # A timer's signal every millisecond: its handler runs inside the call,
    # again and again, not only once the tier is done.
    handled = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(time.perf_counter()))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        start = time.perf_counter()
        odds = kestrel_odds.exact_odds(*LONG_LEVEL, rules="live")
        end = time.perf_counter()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert odds.chain["levels"] == 1 and odds.chain["states"] > 100_000
    assert sum(start < t < end for t in handled) >= 3


class Stop(Exception):
    pass


def test_a_handler_that_raises_stops_the_chain():
    def stop(signum, frame):
        raise Stop

    expected = kestrel_odds.exact_odds(*BIG_TIER, rules="live")
    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        with pytest.raises(Stop):
            kestrel_odds.exact_odds(*LONG_LEVEL, rules="live")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Nothing of the stopped chain is left behind.
    again = kestrel_odds.exact_odds(*BIG_TIER, rules="live")
    assert (again.balance_distribution, again.chain) == (expected.balance_distribution, expected.chain)


# ---- the band of a sampled estimate ---------------------------------------------

def exact_binomial_cdf(k, runs, p):
    p = fractions.Fraction(p)
    return sum(math.comb(runs, i) * p**i * (1 - p) ** (runs - i) for i in range(k + 1))


@pytest.mark.parametrize("p", [0.03, 0.351, 0.5, 0.97])
def test_band_holds_the_central_share(p):
    runs, level = 200, 0.9
    low, high = percentage_band(p, runs, level)
    to_count = {round(k * 100 / runs, 2): k for k in range(runs + 1)}
    lo, hi = to_count[low], to_count[high]
    tail = fractions.Fraction(1 - level) / 2
    assert exact_binomial_cdf(lo - 1, runs, p) < tail <= exact_binomial_cdf(lo, runs, p)
    assert 1 - exact_binomial_cdf(hi, runs, p) <= tail < 1 - exact_binomial_cdf(hi - 1, runs, p)


def test_band_in_steps_of_a_hundredth_as_the_estimate_reports():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    low, high = odds.percentage_band()
    assert low <= 100 * odds.p_goal <= high
    assert all(round(v, 2) == v for v in (low, high))
    assert 0.7 < high - low < 2.3  # about ±1 point at 10000 runs
    assert percentage_band(0.0) == (0.0, 0.0) and percentage_band(1.0) == (100.0, 100.0)
    with pytest.raises(ValueError):
        odds.percentage_band(runs=0)
    with pytest.raises(ValueError):
        odds.percentage_band(level=1.0)


# ---- base-unit search -----------------------------------------------------------------

def test_search_eligibility_and_choice():
    found = kestrel_odds.best_base_unit([0.1, 0.2, 0.5], 100, 0.3, 50)
    assert [b for b, _ in found.table] == [0.1, 0.2, 0.5]
    assert found.table[2] == (0.5, None)  # above the goal of 0.3
    for base_unit, p in found.table[:2]:
        assert p == kestrel_odds.exact_odds(base_unit, 100, 0.3, 50).p_goal
    best = max(found.table[:2], key=lambda row: row[1])
    assert found.best == best


def test_search_ties_go_to_the_first_listed():
    assert kestrel_odds.best_base_unit([0.5, 0.5, 1], 100, 10, 50).best[0] == 0.5
    none_fit = kestrel_odds.best_base_unit([200, 300], 100, 10, 50)
    assert none_fit.table == [(200, None), (300, None)] and none_fit.best == (200, 0.0)
    with pytest.raises(ValueError, match="empty"):
        kestrel_odds.best_base_unit([], 100, 10, 50)


# The edge base units of the eligibility rule both searches share: zero,
# negative, equal to the goal (eligible), NaN, above the balance, and a
# float subclass; each list beside an ordinary base unit, or alone.
NAN = float("nan")
SEARCH_CASES = [
    # base units, (balance, goal, loss limit), which are eligible
    ([0, 0.1], (200, 20, 100), [False, True]),
    ([-1, 0.1], (200, 20, 100), [False, True]),
    ([NAN, 0.1], (200, 20, 100), [False, True]),
    ([0.1, -0.0, 300], (200, 20, 100), [True, False, False]),
    ([0, -1, NAN, 20], (200, 20, 150), [False, False, False, True]),
    ([20, 0.1], (200, 20, 100), [True, True]),  # 20: its first stake passes the loss limit, p = 0
    ([0, -1, NAN], (200, 20, 100), [False, False, False]),
    ([FloatLike(0.0), FloatLike(0.2)], (200, 20, 100), [False, True]),
]


@pytest.mark.parametrize("base_units, settings, eligible", SEARCH_CASES)
def test_both_searches_share_the_eligibility(monkeypatch, capsys, base_units, settings, eligible):
    # Kestrel_Optimal_Base_Unit scores an ineligible base unit 0 without a
    # run and samples the others; best_base_unit leaves it out (None) and
    # works the others out exactly: both must choose the same one.
    monkeypatch.setattr(Wheelhouse, "base_units", base_units)
    exact = kestrel_odds.best_base_unit(base_units, *settings)
    assert [p is not None for _, p in exact.table] == eligible
    chosen, percentage = Kestrel.Kestrel_Optimal_Base_Unit("Casino", "Table 1", "EUR", *settings)
    assert chosen is exact.best[0]
    if exact.best[1] == 0.0:
        assert percentage == 0.0
    else:  # the estimate of the same base unit, within its noise
        low, high = percentage_band(exact.best[1], level=1 - 1e-6)
        assert low <= percentage <= high


def test_search_under_the_live_rules_takes_the_table_limit():
    found = kestrel_odds.best_base_unit([1, 2], 100, 10, 50, rules="live", max_street=2)
    assert found.table == [(b, kestrel_odds.exact_odds(b, 100, 10, 50, rules="live", max_street=2).p_goal)
                           for b in (1, 2)]
    assert found.table != kestrel_odds.best_base_unit([1, 2], 100, 10, 50, rules="live").table


# ---- refusals ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, text", [
    ((0, 100, 10, 50), {}, ValueError, "base_unit must be greater than zero"),
    ((-1, 100, 10, 50), {}, ValueError, "base_unit must be greater than zero"),
    ((1, float("nan"), 10, 50), {}, ValueError, "initial_balance must be a finite number"),
    ((1, 100, float("inf"), 50), {}, ValueError, "goal must be a finite number"),
    ((1, 100, 10, "50"), {}, TypeError, "max_loss must be an int or a float, not str"),
    ((True, 100, 10, 50), {}, TypeError, "base_unit must be an int or a float, not bool"),
    ((1, 1e15, 10, 50), {}, ValueError, "initial_balance must lie within"),
    ((1, 100, 10, 50), {"rules": "casino"}, ValueError, "rules must be 'simulator' or 'live'"),
    ((1, 100, 10, 50), {"max_street": 10}, ValueError, "max_street applies to the live rules only"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": float("nan")}, ValueError, "max_street must be a number"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": "10"}, TypeError, "max_street must be an int or a float"),
    # Each value as the run's arithmetic sees it, whatever its own methods say.
    ((1, 10**400, 10, 50), {}, ValueError,
     "^initial_balance must lie within ±68719476736, got an int beyond the float range$"),
    ((1, -(10**400), 10, 50), {}, ValueError, "^initial_balance must lie within ±68719476736, got an int beyond"),
    ((1, 100, 2**36 + 1, 50), {}, ValueError, "^goal must lie within ±68719476736, got 68719476737$"),
    ((1, 100, 10, -1e11), {}, ValueError, r"^max_loss must lie within ±68719476736, got -100000000000\.0$"),
    ((0, 100, 10, 50), {}, ValueError, "^base_unit must be greater than zero, got 0$"),
    ((-0.0, 100, 10, 50), {}, ValueError, r"^base_unit must be greater than zero, got -0\.0$"),
    ((1, float("-inf"), 10, 50), {}, ValueError, "^initial_balance must be a finite number, got -inf$"),
    ((1, LyingFloat(1e300), 10, 50), {}, ValueError, r"^initial_balance must lie within ±68719476736, got 1e\+300$"),
    ((1, LyingFloat("nan"), 10, 50), {}, ValueError, "^initial_balance must be a finite number, got nan$"),
    ((1, HugeFloatInt(10**400), 10, 50), {}, ValueError, "^initial_balance must lie within ±68719476736, got an int"),
    ((LyingInt(0), 100, 10, 50), {}, ValueError, "^base_unit must be greater than zero, got 0$"),
    ((LyingFloat(-2.5), 100, 10, 50), {}, ValueError, r"^base_unit must be greater than zero, got -2\.5$"),
    ((decimal.Decimal(1), 100, 10, 50), {}, TypeError, "^base_unit must be an int or a float, not Decimal$"),
    ((1, fractions.Fraction(100), 10, 50), {}, TypeError, "^initial_balance must be an int or a float, not Fraction$"),
    ((1, 100, 1j, 50), {}, TypeError, "^goal must be an int or a float, not complex$"),
    ((1, 100, 10, None), {}, TypeError, "^max_loss must be an int or a float, not NoneType$"),
    ((1, 100, 10, 50), {"rules": None}, ValueError, "^rules must be 'simulator' or 'live', got None$"),
    ((1, 100, 10, 50), {"rules": "Live"}, ValueError, "^rules must be 'simulator' or 'live', got 'Live'$"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": 10**400}, ValueError,
     "^max_street must lie within the float range, got an int beyond it$"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": LyingFloat("nan")}, ValueError,
     "^max_street must be a number, got nan$"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": True}, TypeError, "^max_street must be an int or a float, not bool$"),
    # No table limit is None, as the command has it: an infinite one is refused.
    ((1, 100, 10, 50), {"rules": "live", "max_street": math.inf}, ValueError, "^max_street must be a finite number, got inf$"),
    ((1, 100, 10, 50), {"rules": "live", "max_street": -math.inf}, ValueError,
     "^max_street must be a finite number, got -inf$"),
    ((1, 100, 10, 50), {"progress": "bar"}, TypeError, "^progress must be callable or None, not str$"),
    # Checked in this order: the amounts as given, the base unit, the rules, the table limit.
    ((float("nan"), 100, "x", 50), {}, ValueError, "^base_unit must be a finite number"),
    ((0, 100, 10, 50), {"rules": "casino"}, ValueError, "^base_unit must be greater than zero"),
    ((1, 100, 10, 50), {"rules": "casino", "max_street": "x"}, ValueError, "^rules must be"),
])
def test_bad_settings(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        kestrel_odds.exact_odds(*args, **kwargs)


PLAIN = (1, 100, 10, 50)


def answer(odds):
    return (odds.outcomes, odds.balance_distribution, odds.expected_balance, odds.expected_spins,
            odds.initial_balance)


@pytest.mark.parametrize("kind", [LyingInt, HugeFloatInt, LyingFloat])
@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("rules", ["simulator", "live"])
def test_a_number_is_taken_by_its_value_not_by_what_its_methods_say(kind, position, rules):
    # Python's arithmetic on an int or float subclass uses the number it
    # holds: so does the engine, whatever __float__, __abs__ or the
    # comparisons answer.
    settings = list(PLAIN)
    settings[position] = kind(settings[position])
    assert answer(kestrel_odds.exact_odds(*settings, rules=rules)) == answer(kestrel_odds.exact_odds(*PLAIN, rules=rules))


@pytest.mark.parametrize("kind", [LyingInt, HugeFloatInt, LyingFloat])
def test_a_table_limit_is_taken_by_its_value(kind):
    plain = kestrel_odds.exact_odds(1, 100, 6, 22, rules="live", max_street=1)
    assert answer(kestrel_odds.exact_odds(1, 100, 6, 22, rules="live", max_street=kind(1))) == answer(plain)
    assert plain.outcomes["Table Limit"] > 0


@pytest.mark.parametrize("max_street", [1e300, 2**1000])  # (an infinite one is refused: no limit is None)
def test_a_table_limit_beyond_every_stake_is_no_limit(max_street):
    limited = kestrel_odds.exact_odds(0.5, 100, 10, 50, rules="live", max_street=max_street)
    assert answer(limited) == answer(kestrel_odds.exact_odds(0.5, 100, 10, 50, rules="live"))


def test_the_initial_balance_is_rounded_as_the_run_starts():
    for given, shown in ((100, 100.0), (100.004, 100.0), (100.015, round(100.015, 2)), (LyingInt(7), 7.0)):
        odds = kestrel_odds.exact_odds(1, given, 0, 50)  # the goal is reached before any spin
        assert odds.initial_balance == shown and type(odds.initial_balance) is float
        assert odds.balance_distribution == [(shown, 1.0)]


def test_chains_beyond_the_limits_are_refused():
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 4000000 levels"):
        kestrel_odds.exact_odds(0.01, 100, 1e6, 100)  # a hundred million cent tiers to the goal
    tier_states, tiers, states, finals = _engine.default_limits()
    settings = (0.05, 500.0, 100.0, 400.0, "simulator", None)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 10 states of one level"):
        _engine.solve(*settings, 10, tiers, states, finals, None)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 100 states, their limit"):
        _engine.solve(*settings, tier_states, tiers, 100, finals, None)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 50 distinct final balances"):
        _engine.solve(*settings, tier_states, tiers, states, 50, None)
    # The same settings within the limits:
    assert _engine.solve(*settings, tier_states, tiers, states, finals, None).chain["final_balances"] > 50
    assert issubclass(kestrel_odds.ChainTooLarge, ValueError)


def test_replayed_levels_count_against_the_work_limit():
    # 50 000 tiers of which all but some 500 are replayed: 1.8 million
    # states worked out, and the replays' exits and endings some 12 million
    # states' worth of work more.
    tier_states, tiers, _, finals = _engine.default_limits()
    settings = (0.01, 10000.0, 1000.0, 5000.0, "simulator", None)
    chain = _engine.solve(*settings, tier_states, tiers, 20_000_000, finals, None).chain
    assert chain["states"] < 2_000_000 and chain["levels_replayed"] > 49_000
    with pytest.raises(kestrel_odds.ChainTooLarge, match="more than 2000000 states, their limit"):
        _engine.solve(*settings, tier_states, tiers, 2_000_000, finals, None)


def test_a_run_that_never_ends_is_refused():
    # With a base unit of 1e-8 every stake and every payout a run can meet
    # rounds to 0.00: the balance never moves (the simulator would spin on).
    with pytest.raises(ValueError, match="forever"):
        kestrel_odds.exact_odds(1e-8, 100, 10, 50)


def test_a_win_that_pays_less_than_its_stake_is_refused():
    # Base unit 2e-6: past step 8 the stake doubles its own rounding (0.03,
    # 0.06, 0.12, 0.24 at step 11) while a first-number win at step 11 pays
    # round(14592 * 2e-6 * 8, 2) = 0.23: a balance can fall and rise again
    # at one step.
    assert round(14592 * 2e-6 * 8, 2) < round(2 * round(2 * round(2 * round(12800 * 2e-6, 2), 2), 2), 2)
    with pytest.raises(ValueError, match="win at step 11 can pay back less than its stake"):
        kestrel_odds.exact_odds(2e-6, 100, 10, 50)


def test_restarts_at_the_same_balance_keep_the_probabilities_whole():
    # A base unit of 1e-6 rounds most stakes and payouts to 0.00: runs
    # restart at the same mark time and again before they move (over a
    # million spins on average), the tier's loop solved in closed form.
    odds = kestrel_odds.exact_odds(1e-6, 100, 10, 50)
    assert odds.expected_spins > 1e6
    assert math.fsum(odds.outcomes.values()) == pytest.approx(1.0, abs=1e-11)


# ---- the command ----------------------------------------------------------------------------

# What it prints and how it refuses: tests/odds/test_odds_command.py; here its
# progress bar and Ctrl+C on the long work.

LONG = ("0.001", "10000", "100", "10000")  # 51 million states: many seconds of work


def interrupted_command(*args, terminal, wait_for=None, wait=1.5):
    """Runs kestrel-odds on the long setting with stderr on a terminal (a
    pseudo-terminal) or a pipe; once `wait_for` has appeared on it (or after
    `wait` seconds), sends Ctrl+C. Returns (exit status, what stderr showed)."""
    if terminal:
        reader, writer = pty.openpty()
        fcntl.ioctl(writer, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 100 columns
    else:
        reader, writer = os.pipe()
    child = subprocess.Popen([sys.executable, "-m", "kestrel_odds", *LONG, *args], stdout=subprocess.DEVNULL,
                             stderr=writer, env=python_environment([BUILD_DIR]))
    os.close(writer)
    shown = b""
    deadline = time.monotonic() + (60 if wait_for else wait)
    while time.monotonic() < deadline and not (wait_for and wait_for in shown):
        if select.select([reader], [], [], 0.05)[0]:
            try:
                shown += os.read(reader, 4096)
            except OSError:  # the child has ended, and the terminal with it
                break
    child.send_signal(signal.SIGINT)
    status = child.wait(timeout=120)
    while select.select([reader], [], [], 0.2)[0]:
        try:
            chunk = os.read(reader, 4096)
        except OSError:  # the terminal's other end is gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(reader)
    return status, shown.decode(errors="replace")


def test_command_shows_a_progress_bar_on_a_terminal_and_stops_on_ctrl_c():
    status, shown = interrupted_command(terminal=True, wait_for=b"%|")
    assert "working out the chain:" in shown and "%|" in shown
    assert status == 130 and "kestrel-odds: interrupted" in shown


@pytest.mark.parametrize("args, terminal", [(("-q",), True), ((), False)])
def test_command_shows_no_bar_when_quiet_or_not_on_a_terminal(args, terminal):
    status, shown = interrupted_command(*args, terminal=terminal)
    assert status == 130 and shown.strip() == "kestrel-odds: interrupted"


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_command_bar_appears_only_after_a_while(monkeypatch):
    # A stand-in for the engine's work that reports progress for `lasting` seconds.
    def work(lasting):
        def exact_odds(*args, progress, **kwargs):
            start = time.monotonic()
            while (done := (time.monotonic() - start) / lasting) < 1:
                progress(done)
                time.sleep(0.01)
            progress(1.0)
            return kestrel_odds.exact_odds(*args, **kwargs)
        return exact_odds

    monkeypatch.setattr(output, "BAR_DELAY", 0.2)
    for lasting, bar in ((0.05, False), (0.6, True)):
        monkeypatch.setattr(odds_cli, "exact_odds", work(lasting))
        err = Terminal()
        monkeypatch.setattr(sys, "stderr", err)
        assert cli.main(["1", "100", "10", "50"], out=io.StringIO()) == 0
        assert ("%|" in err.getvalue()) == bar, err.getvalue()


def test_the_packages_names_are_its_api_and_its_modules():
    """What dir() lists is what __all__ exports, and the submodules loaded
    so far: nothing the package's own code imports for itself."""
    public = {name for name in dir(kestrel_odds) if not name.startswith("_")}
    modules = {name for name in public if isinstance(getattr(kestrel_odds, name), types.ModuleType)}
    assert public - modules == set(kestrel_odds.__all__) - {"__version__"}
    assert not hasattr(kestrel_odds, "TYPE_CHECKING")
