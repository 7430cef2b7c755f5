"""A season of runs (its total's distribution, and the bankroll it needs)
against plain-Python convolution and stopping recursions, pooled seasons of
Kestrel_Simulator and of Kestrel_Strategy on a virtual table, and the run's
own figures for a season of one run."""
import bisect
import cmath
import itertools
import math
import random
import re
import zlib
from array import array
from fractions import Fraction

import pytest

import Kestrel
import kestrel_odds
import plain_risk
import plain_season
from kestrel_odds import _engine
from kestrel_odds.season import DIRECT, SEASON_LIMITS, MAX_RUNS
from spin_sources import spinning
from test_exact_odds_live_table import quiet_host  # noqa: F401 - the fixture
from test_risk import Recording, RecordingTable, direct_tail

# ---- against the plain-Python renderings ------------------------------------------

PLAIN_CASES = [
    # settings, rules, oracle options (max_street for live), runs
    ((1, 30, 10, 25), "simulator", {}, 1),
    ((1, 30, 10, 25), "simulator", {}, 6),
    ((0.1234, 10, 2, 5), "simulator", {}, 4),  # unrounded first stake: changes a cent apart
    ((0.5, 20, 5, 15), "live", {}, 5),
    ((2, 100, 30, 60), "live", {}, 3),
    ((0.5, 40, 10, 300), "live", {"relabel": True, "max_street": 8}, 3),  # the table limit ends runs
]


def odds_of(settings, rules, options):
    return kestrel_odds.exact_odds(*settings, rules=rules, max_street=options.get("max_street"))


@pytest.mark.parametrize("settings, rules, options, runs", PLAIN_CASES)
def test_equals_the_plain_python_renderings(settings, rules, options, runs):
    changes = plain_season.changes_of(plain_risk.chain_of(settings, rules, **options))
    season = odds_of(settings, rules, options).season(runs)
    expected = plain_season.total_distribution(changes, runs)
    got = season.distribution
    assert [round(t * 100) for t, _ in got] == [t for t, p in expected.items() if p > 0]
    assert all(t == c / 100 for (t, _), c in zip(got, expected))  # the money amount of its cents
    for (_, p), q in zip(got, expected.values()):
        assert p == pytest.approx(q, abs=1e-12)
    assert season.p_ahead == pytest.approx(math.fsum(p for t, p in expected.items() if t > 0), abs=1e-12)
    assert season.p_even == pytest.approx(expected.get(0, 0.0), abs=1e-12)

    loss_limit = round(round(settings[3], 2) * 100)
    worst = -min(changes)
    bankrolls = {0, loss_limit - 1, loss_limit, loss_limit + 1, loss_limit + worst // 2, loss_limit + worst,
                 loss_limit + worst + 7, loss_limit + (runs - 1) * worst, loss_limit + (runs - 1) * worst + 1,
                 loss_limit + runs * worst}
    stops = []
    for cents in sorted(bankrolls):
        stopped, played = plain_season.stopping(changes, runs, loss_limit, cents)
        assert season.p_stopped(cents / 100) == pytest.approx(stopped, abs=1e-12), cents
        assert season.expected_runs(cents / 100) == pytest.approx(played, abs=1e-12), cents
        stops.append(stopped)
    assert runs == 1 or 0 < max(s for s in stops if s < 1)  # some bankroll between sure and never


# ---- the total through the transform -------------------------------------------------

def engine_totals(balances, probabilities, runs, direct, initial=100.0, work=SEASON_LIMITS[1]):
    """(low, grain, totals, error bound, stopping refused) of the engine's
    season; `direct` 0 sends every square through the transform."""
    low, grain, total, _, _, _, error, refused = _engine.season(
        array("d", balances).tobytes(), array("d", probabilities).tobytes(), initial, runs, SEASON_LIMITS[0], work,
        direct, None)
    return low, grain, list(array("d", total)), error, refused


def fraction_totals(changes, runs):
    """{total in cents: Fraction} of `runs` runs with {change in cents: probability}, exactly."""
    law = {c: Fraction(p) for c, p in changes.items()}
    totals = {0: Fraction(1)}
    for _ in range(runs):
        next_totals = {}
        for t, p in totals.items():
            for c, q in law.items():
                next_totals[t + c] = next_totals.get(t + c, 0) + p * q
        totals = next_totals
    return totals


TINY = [
    # {change in cents: probability}: a gap in the grid, a mass that no double sum keeps, changes 20 cents apart
    {-10: 0.5, 0: 0.25, 30: 0.25},
    {-700: 0.999, 100: 1e-3 - 1e-9, 4300: 1e-9},
    {-5: 0.3, 15: 0.3, 35: 0.4},
    {-1: 0.1, 0: 0.2, 1: 0.3, 2: 0.15, 9: 0.25},
]


@pytest.mark.parametrize("changes", TINY)
@pytest.mark.parametrize("direct", [0, DIRECT])
def test_the_total_equals_a_fraction_convolution(changes, direct):
    cents = sorted(changes)
    balances = [100 + c / 100 for c in cents]
    probabilities = [changes[c] for c in cents]
    for runs in (1, 2, 3, 7, 16, 45):
        low, grain, total, error, refused = engine_totals(balances, probabilities, runs, direct)
        exact = fraction_totals(changes, runs)
        assert refused is None and low == runs * cents[0] and all(0 <= p <= 1 for p in total)
        assert low + (len(total) - 1) * grain == runs * cents[-1] and set(exact) <= {low + i * grain for i in
                                                                                     range(len(total))}
        worst = max(abs(Fraction(p) - exact.get(low + i * grain, 0)) for i, p in enumerate(total))
        # (The bound grows with the largest mass, nearly 1 here: past 1e-13 when
        # every square is transformed, which the engine does not do to so few totals.)
        assert worst <= error and worst <= 1e-13 and (error <= 1e-13 or direct == 0), (runs, float(worst), error)
        if runs == 1:
            assert (total, error) == ([changes.get(low + i * grain, 0.0) for i in range(len(total))], 0.0)


def dense(season):
    """{total in cents: probability} of every cell of a season's grid."""
    return {season._low + i * season._grain: p for i, p in enumerate(season._total)}  # noqa: SLF001


@pytest.mark.parametrize("settings, rules, options, runs", [case[:3] + (runs,) for case in PLAIN_CASES
                                                           for runs in (2, 6, 13)])
def test_the_transform_equals_the_plain_python_renderings(monkeypatch, settings, rules, options, runs):
    changes = plain_season.changes_of(plain_risk.chain_of(settings, rules, **options))
    expected = plain_season.total_distribution(changes, runs)
    monkeypatch.setattr(kestrel_odds.season, "DIRECT", 0)  # every square through the transform
    season = odds_of(settings, rules, options).season(runs)
    got = dense(season)
    assert set(expected) <= set(got) and 0 < season.error_bound
    # (The plain sums are within a few roundings of each total's probability.)
    worst = max(abs(p - expected.get(t, 0.0)) for t, p in got.items())
    assert worst <= 1e-13 and worst <= season.error_bound + 1e-15 * max(expected.values()), worst
    assert season.p_ahead == pytest.approx(math.fsum(p for t, p in expected.items() if t > 0), abs=1e-13)
    assert season.p_even == pytest.approx(expected.get(0, 0.0), abs=1e-13)


@pytest.mark.parametrize("rules, max_street", [("simulator", None), ("live", 20)])
def test_the_transform_equals_the_direct_squares_over_hundreds_of_runs(rules, max_street):
    # 300 runs of the main job's setting: squares of up to 54 000 totals, summed
    # directly (each within 3 roundings) or through the transform.
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=max_street)
    balances, probabilities = (list(array("d", packed)) for packed in odds._packed)  # noqa: SLF001
    _, _, direct, direct_error, _ = engine_totals(balances, probabilities, 300, 10**18, odds.initial_balance, 10**18)
    _, _, transformed, error, _ = engine_totals(balances, probabilities, 300, 0, odds.initial_balance)
    assert len(direct) == len(transformed) and direct_error < 1e-15 and 0 < error <= 1e-13
    assert max(abs(p - q) for p, q in zip(direct, transformed)) <= error + direct_error


def test_a_season_of_ten_thousand_runs():
    # The main job's setting: 3 630 001 totals. The cumulants of a sum of
    # independent runs are the sums of theirs: the first three hold the whole
    # distribution to its mean, spread and skew.
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    season = odds.season(10_000)
    assert season.error_bound <= 1e-13
    run = [(round(b - odds.initial_balance, 2), p) for b, p in odds.balance_distribution]
    totals = [((season._low + i * season._grain) / 100, p) for i, p in enumerate(season._total)]  # noqa: SLF001

    def cumulants(dist):
        mean = math.fsum(t * p for t, p in dist)
        return mean, math.fsum((t - mean) ** 2 * p for t, p in dist)
    assert math.fsum(p for _, p in totals) == pytest.approx(1, abs=1e-12)
    for k, (one, many) in enumerate(zip(cumulants(run), cumulants(totals)), 1):
        assert many == pytest.approx(10_000 * one, rel=1e-9), k
    assert season.expected_total == pytest.approx(10_000 * cumulants(run)[0], rel=1e-12)
    # Its characteristic function is the run's to the 10 000th power, at
    # every frequency; within the bound on each total, summed over them all.
    spread = math.sqrt(cumulants(totals)[1]) * 100  # cents
    for omega in (0.7 / spread, 2 / spread):
        want = sum(p * cmath.exp(1j * omega * round(t * 100)) for t, p in run) ** 10_000
        got = math.fsum(p * math.cos(omega * round(t * 100)) for t, p in totals) + 1j * math.fsum(
            p * math.sin(omega * round(t * 100)) for t, p in totals)
        assert abs(got - want) <= len(totals) * season.error_bound + 1e-12, omega
    # The quantiles and the tail from the grid itself.
    cumulative = list(itertools.accumulate(p for _, p in totals))
    for q in (0.01, 0.05, 0.5, 0.95, 0.99):
        assert season.quantile(q) == totals[bisect.bisect_left(cumulative, q - 1e-12)][0]
    # The worst 5 %, taken total by total from the worst.
    left, taken = 0.05, []
    for t, p in totals:
        taken.append(min(p, left) * t)
        left -= min(p, left)
        if left <= 0:
            var = -t
            break
    assert season.value_at_risk() == var
    assert season.expected_shortfall() == pytest.approx(-math.fsum(taken) / 0.05, rel=1e-12)
    assert season.p_ahead + season.p_even + season.p_behind == pytest.approx(1, abs=1e-12)
    # The stopping chain goes as far as 1284 runs here: its figures are refused, naming them.
    assert season.stopping_refused.endswith(": it is worked out for at most 1284 runs of these settings")
    for figure in (lambda: season.p_stopped(300), lambda: season.expected_runs(300), season.bankroll_for):
        with pytest.raises(kestrel_odds.ChainTooLarge, match="^the chance of stopping early in a season of 10000 "):
            figure()


@pytest.mark.parametrize("cells, work", [(2001, SEASON_LIMITS[1]), (10**6, 20_000), (10**6, 2_000_000), (10**7, 10**9),
                                         (3 * 10**5, 10**9)])
def test_the_most_runs_a_refusal_names_are_the_most_taken(cells, work):
    # A fair coin of ±10: 2 grains of totals a run, 1 of falls; the total
    # refused for its array or for its work, the stopping chain for its work.
    def season(runs):
        return _engine.season(*PACKED, 100, runs, cells, work, DIRECT, None)
    with pytest.raises(kestrel_odds.ChainTooLarge, match=r"at most (\d+) runs? of these settings$") as refused:
        season(10**6)
    most = int(re.search(r"at most (\d+) run", str(refused.value))[1])
    assert most < 10**6 and season(most)[2]
    assert most <= (cells - 1) // 2 and (most == 1000 or work < SEASON_LIMITS[1])
    with pytest.raises(kestrel_odds.ChainTooLarge, match=f"^a season of {most + 1} runs"):
        season(most + 1)
    stops = season(most)[7]
    if stops is not None:
        chain = int(re.search(r"at most (\d+) runs? of these settings$", stops)[1])
        assert season(chain)[7] is None and season(chain + 1)[7] is not None
        assert season(chain)[4] is not None and season(chain + 1)[4:6] == (None, None)


def test_a_season_of_one_run_is_the_run():
    for rules, max_street in (("simulator", None), ("live", 20)):
        odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=max_street)
        season = odds.season(1)
        assert season.distribution == [(round(b - odds.initial_balance, 2), p) for b, p in odds.balance_distribution]
        for level in (0.5, 0.9, 0.95, 0.99):
            assert season.value_at_risk(level) == odds.value_at_risk(level)
            assert season.expected_shortfall(level) == odds.expected_shortfall(level)
        assert season.expected_total == odds.expected_change
        assert season.p_ahead == pytest.approx(odds.p_goal, abs=1e-12)  # only a goal ends a run ahead
        assert (season.p_stopped(99.99), season.p_stopped(100), season.expected_runs(100)) == (1.0, 0.0, 1.0)
        assert season.bankroll_for(0.5) == 100.0


@pytest.mark.parametrize("rules, max_street", [("simulator", None), ("live", 20)])
def test_reading_the_distribution(rules, max_street):
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=max_street)
    season = odds.season(12)
    dist = season.distribution
    assert all(a[0] < b[0] for a, b in zip(dist, dist[1:])) and all(p > 0 for _, p in dist)
    assert math.fsum(p for _, p in dist) == pytest.approx(1, abs=1e-12)
    assert math.fsum(t * p for t, p in dist) == pytest.approx(season.expected_total, abs=1e-9)
    assert season.expected_total == 12 * odds.expected_change
    for q in (0, 0.01, 0.05, 0.5, 0.95, 1):
        least = next(t for i, (t, _) in enumerate(dist) if math.fsum(p for _, p in dist[:i + 1]) >= q - 1e-12)
        assert season.quantile(q) == least
    for level in (0.5, 0.95, 0.99):
        var, es = direct_tail(dist, level)
        assert season.value_at_risk(level) == pytest.approx(var, abs=1e-9)
        assert season.expected_shortfall(level) == pytest.approx(es, abs=1e-9)
    least, greatest = dist[0][0], dist[-1][0]
    for low, high in ((least, greatest), (-1e9, 1e9), (-100.1, 20.3), (-100.2, -100.2), (-99.99, -99.81),
                      (greatest, greatest + 1), (greatest + 0.01, 1e9), (5, -5), (least + 0.001, least + 0.199)):
        assert season.distribution_between(low, high) == [(t, p) for t, p in dist if low <= t <= high], (low, high)


def test_the_tail_of_a_season_whose_totals_pass_any_one_run():
    # Every amount 10^8 times the last: totals far past the balances of one
    # run, the same tail scaled.
    small = kestrel_odds.exact_odds(1, 100, 20, 50).season(300)
    large = kestrel_odds.exact_odds(1e8, 100e8, 20e8, 50e8).season(300)
    for level in (0.5, 0.95, 0.99):
        assert large.value_at_risk(level) == pytest.approx(small.value_at_risk(level) * 1e8, rel=1e-12)
        assert large.expected_shortfall(level) == pytest.approx(small.expected_shortfall(level) * 1e8, rel=1e-12)


@pytest.mark.parametrize("rules, max_street", [("simulator", None), ("live", 10000)])
def test_the_bankroll_for_a_risk_is_the_least(rules, max_street):
    season = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=max_street).season(30)
    cents = range(0, 200_000, 37)
    stops = [season.p_stopped(c / 100) for c in cents]
    assert all(a >= b for a, b in zip(stops, stops[1:])) and stops[0] == 1 and stops[-1] < 1e-6
    runs = [season.expected_runs(c / 100) for c in cents]
    assert all(a <= b for a, b in zip(runs, runs[1:])) and runs[0] == 0 and runs[-1] == pytest.approx(30)
    for risk in (0.5, 0.1, 0.05, 0.01, 1e-6):
        w = season.bankroll_for(risk)
        assert round(w, 2) == w and season.p_stopped(w) <= risk < season.p_stopped(round(w - 0.01, 2))
    assert season.bankroll_for(1) == 0.0 and season.p_stopped(season.bankroll_for(0)) == 0.0
    assert season.p_stopped(1e9) == 0.0 and season.expected_runs(1e9) == 30.0
    assert season.p_stopped(123.456) == season.p_stopped(123.46)  # a bankroll is rounded to cents


BAD = [
    (lambda s: s.season(0), ValueError, "runs must be a whole number from 1 to"),
    (lambda s: s.season(-3), ValueError, "runs must be"),
    (lambda s: s.season(MAX_RUNS + 1), ValueError, "runs must be"),
    (lambda s: s.season(10**100), ValueError, "runs must be"),
    (lambda s: s.season(True), TypeError, "runs must be an int, not bool"),
    (lambda s: s.season(2.0), TypeError, "runs must be an int, not float"),
    (lambda s: s.season("2"), TypeError, "runs must be an int"),
    (lambda s: s.season(3).quantile(1.5), ValueError, "q must lie within 0 and 1"),
    (lambda s: s.season(3).quantile(math.nan), ValueError, "q must be a finite number"),
    (lambda s: s.season(3).quantile("0.5"), TypeError, "q must be an int or a float"),
    (lambda s: s.season(3).value_at_risk(1), ValueError, "level must lie strictly between 0 and 1"),
    (lambda s: s.season(3).expected_shortfall(0), ValueError, "level must lie strictly"),
    (lambda s: s.season(3).bankroll_for(-0.1), ValueError, "risk must lie within 0 and 1"),
    (lambda s: s.season(3).bankroll_for(math.inf), ValueError, "risk must be a finite number"),
    (lambda s: s.season(3).bankroll_for(None), TypeError, "risk must be an int or a float"),
    (lambda s: s.season(3).p_stopped(-1), ValueError, "bankroll must lie within 0 and"),
    (lambda s: s.season(3).p_stopped(1e300), ValueError, "bankroll must lie within 0 and"),
    (lambda s: s.season(3).expected_runs(math.nan), ValueError, "bankroll must be a finite number"),
    (lambda s: s.season(3).expected_runs(True), TypeError, "bankroll must be an int or a float, not bool"),
]


@pytest.mark.parametrize("call, error, text", BAD)
def test_bad_arguments_raise(call, error, text):
    odds = kestrel_odds.exact_odds(1, 100, 10, 50)
    with pytest.raises(error, match=text):
        call(odds)


PACKED = (array("d", [90.0, 100.0, 110.0]).tobytes(), array("d", [0.25, 0.5, 0.25]).tobytes())


@pytest.mark.parametrize("args, error, text", [
    ((*PACKED, 100, 10**18, *SEASON_LIMITS, DIRECT), kestrel_odds.ChainTooLarge,
     "of 1000000000000000000 runs .* would hold 2000000000000000000 totals"),
    ((*PACKED, 100, 1000, 2000, SEASON_LIMITS[1], DIRECT), kestrel_odds.ChainTooLarge,
     "2001 totals in an array, more than 2000, the limit: at most 999 runs of these settings$"),
    ((*PACKED, 100, 0, *SEASON_LIMITS, DIRECT), ValueError, "limits must be at least 1"),
    ((*PACKED, 100, 3, *SEASON_LIMITS, -1), ValueError, "direct must be"),
    ((PACKED[0][:-1], PACKED[1], 100, 3, *SEASON_LIMITS, DIRECT), ValueError, "balances must hold packed doubles"),
    ((PACKED[0], PACKED[1][:8], 100, 3, *SEASON_LIMITS, DIRECT), ValueError, "must be as many"),
    ((b"", b"", 100, 3, *SEASON_LIMITS, DIRECT), ValueError, "not none"),
    ((array("d", [90.0, math.inf]).tobytes(), PACKED[1][:16], 100, 3, *SEASON_LIMITS, DIRECT), ValueError,
     "balance 1 is not within"),
    ((array("d", [110.0, 90.0]).tobytes(), PACKED[1][:16], 100, 3, *SEASON_LIMITS, DIRECT), ValueError,
     "strictly ascending"),
    ((PACKED[0], array("d", [0.5, math.nan, 0.5]).tobytes(), 100, 3, *SEASON_LIMITS, DIRECT), ValueError, "probability 1"),
    ((PACKED[0], PACKED[1], math.inf, 3, *SEASON_LIMITS, DIRECT), ValueError, "initial_balance must be a finite number"),
    (([90.0], PACKED[1], 100, 3, *SEASON_LIMITS, DIRECT), TypeError, "bytes-like"),
])
def test_the_engine_refuses_up_front(args, error, text):
    with pytest.raises(error, match=text):
        _engine.season(*args, None)


def test_the_engine_alone():
    # A fair coin of ±10, four times: the total is binomial, and the
    # stopping chain is the walk of ±1 (in tens), worked out by hand.
    low, grain, total, stop_grain, stopped, short, error, refused = _engine.season(
        array("d", [90.0, 110.0]).tobytes(), array("d", [0.5, 0.5]).tobytes(), 100, 4, *SEASON_LIMITS, DIRECT, None)
    assert refused is None and 0 <= error < 1e-15
    assert (low, grain, stop_grain) == (-4000, 2000, 1000)
    assert list(array("d", total)) == [1 / 16, 4 / 16, 6 / 16, 4 / 16, 1 / 16]
    # With j loss-grains above the limit before run 1, the walk of ±1 must
    # stay above -j - 1 over runs 1..3: P(its lowest point of 3 steps < -j).
    assert list(array("d", stopped)) == [5 / 8, 1 / 4, 1 / 8, 0.0]
    # Runs short: P(lowest point over the first k steps < -j), k = 0..3, summed.
    assert list(array("d", short)) == [0.5 + 0.5 + 5 / 8, 1 / 4 + 1 / 4, 1 / 8, 0.0]


# ---- pooled seasons ------------------------------------------------------------------

def z_scores(season, totals, loss_limit, bankrolls):
    """(what, z) for P(ahead), P(total <= the median), and P(stopped early)
    and the mean runs played at each bankroll, from sampled seasons' changes."""
    n = len(totals)
    scores = []

    def share(sampled, p, what):
        scores.append((what, (sampled - p) / math.sqrt(max(p * (1 - p), 1e-12) / n)))

    share(sum(sum(t) > 0 for t in totals) / n, season.p_ahead, "P(ahead)")
    median = season.quantile(0.5)
    below = math.fsum(p for t, p in season.distribution if t <= median)
    share(sum(round(sum(t), 2) <= median for t in totals) / n, below, f"P(total <= {median})")
    for bankroll in bankrolls:
        stopped, played = [], []
        for changes in totals:
            money, runs = round(bankroll, 2), 0
            for change in changes:
                if money < loss_limit:
                    break
                money, runs = round(money + change, 2), runs + 1
            stopped.append(runs < len(changes))
            played.append(runs)
        p = season.p_stopped(bankroll)
        assert 0.02 < p < 0.98, (bankroll, p)  # a bankroll where both happen
        share(sum(stopped) / n, p, f"p_stopped({bankroll})")
        mean = sum(played) / n
        sd = math.sqrt(sum((r - mean) ** 2 for r in played) / (n - 1))
        scores.append((f"expected_runs({bankroll})", (mean - season.expected_runs(bankroll)) / (sd / math.sqrt(n))))
    return scores


@pytest.mark.parametrize("settings, runs, seasons", [((0.5, 100, 10, 50), 6, 4000), ((1, 100, 50, 100), 4, 4000)])
def test_agrees_with_pooled_simulator_seasons(settings, runs, seasons):
    odds = kestrel_odds.exact_odds(*settings)
    season = odds.season(runs)
    chain = plain_risk.chain_of(settings, "simulator")
    source = Recording(zlib.crc32(repr((settings, runs)).encode()))
    totals = []
    with spinning(source):
        for _ in range(seasons):
            changes = []
            for _ in range(runs):
                source.results = []
                answer = Kestrel.Kestrel_Simulator(*settings)
                # The run's final balance, from its own spins by the plain rules: it ends as the run did.
                state = chain.start()
                for result in source.results:
                    state = chain.spin(state, result)
                assert chain.end(state) == answer
                changes.append(round(state[0] - odds.initial_balance, 2))
            totals.append(changes)
    bankrolls = (season.bankroll_for(0.3), season.bankroll_for(0.1))
    scores = z_scores(season, totals, round(settings[3], 2), bankrolls)
    worst = max(scores, key=lambda s: abs(s[1]))
    print(f"simulator {settings} x {runs}: worst z {worst[1]:+.2f} ({worst[0]}) of {len(scores)}")
    assert all(abs(z) <= 4.5 for _, z in scores), worst


def test_live_rules_agree_with_pooled_seasons_on_the_virtual_table(quiet_host):  # noqa: F811 - the fixture
    settings, max_street, runs, seasons = (0.1, 200, 20, 100), 20, 4, 1500
    season = kestrel_odds.exact_odds(*settings, rules="live", max_street=max_street).season(runs)
    rng = random.Random(25)
    quiet_host.setattr(Kestrel, "random", random.Random(rng.random()))
    totals = []
    for _ in range(seasons):
        changes = []
        for _ in range(runs):
            table = RecordingTable(rng, max_street)
            quiet_host.setattr(Kestrel, "Wheelhouse", table.host())
            Kestrel.Kestrel_Strategy("Demo Casino", "Demo Roulette", "EUR", settings[0], *settings[1:],
                                     0, "player@example.com", 1, False)
            changes.append(round(table.balance - settings[1], 2))
        totals.append(changes)
    bankrolls = (season.bankroll_for(0.4), season.bankroll_for(0.15))
    scores = z_scores(season, totals, round(settings[3], 2), bankrolls)
    worst = max(scores, key=lambda s: abs(s[1]))
    print(f"live {settings} x {runs}: worst z {worst[1]:+.2f} ({worst[0]}) of {len(scores)}")
    assert all(abs(z) <= 4.5 for _, z in scores), worst


# ---- without the lock ------------------------------------------------------------------

LONG_SEASON = """
import threading, time, _thread
from array import array
from kestrel_odds import _engine

sent = []


def later():
    time.sleep(0.3)  # the call has begun by then
    sent.append(time.perf_counter())
    _thread.interrupt_main()


threading.Thread(target=later).start()
# A run of 1001 changes a cent apart: a season of 3000 runs takes minutes.
balances = array("d", [100 + (i - 500) / 100 for i in range(1001)]).tobytes()
probabilities = array("d", [1 / 1001] * 1001).tobytes()
try:
    _engine.season(balances, probabilities, 100, 3000, 10**9, 10**15, 1 << 24, None)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.perf_counter() - sent[0]:.3f}")
"""


def test_ctrl_c_ends_a_long_season_at_once(fresh_python):
    from conftest import BUILD_DIR

    done = fresh_python(LONG_SEASON, path=[BUILD_DIR], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, seconds = done.stdout.split()
    assert outcome == "interrupted" and float(seconds) < 1.0


def test_a_season_tells_its_progress():
    odds = kestrel_odds.exact_odds(1, 100, 20, 50)
    shares = []
    season = odds.season(40, progress=shares.append)
    assert shares and shares[-1] == 1.0 and shares == sorted(shares) and all(0 <= s <= 1 for s in shares)
    plain = odds.season(40)
    assert (season.distribution, season.bankroll_for(0.05)) == (plain.distribution, plain.bankroll_for(0.05))

    class Stop(Exception):
        pass

    def stop(done):
        raise Stop(done)

    with pytest.raises(Stop):  # a bar that fails stops the work, its error unchanged
        odds.season(40, progress=stop)


# ---- The expected changes, against the exact sum of the run's changes --------------------

def exact_change(odds):
    """The run's mean change, exactly: the changes in whole cents (each balance the double nearest its cents)
    weighted by the probabilities the engine gives, summed as fractions."""
    start = round(odds.initial_balance * 100)
    return sum(Fraction(round(b * 100) - start) * Fraction(p) for b, p in odds.balance_distribution) / 100


@pytest.mark.parametrize("settings, rules, max_street, runs", [
    ((1, 600, 20, 50), "simulator", None, (1, 2, 7, 100, 1000)),  # a balance of 600: its mean's last bits ~1e-13
    ((0.1, 200, 20, 100), "live", 20, (1, 3, 100)),
    ((0.05, 500, 10, 40), "simulator", None, (1, 12, 250)),
    ((1, 2**30, 20, 50), "simulator", None, (1, 100)),            # a huge balance, a small change
])
def test_expected_changes_are_the_exact_mean_of_the_changes(settings, rules, max_street, runs):
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
    exact = exact_change(odds)

    def close(got, want):
        return abs(Fraction(got) - want) <= Fraction(1, 10**14) * abs(want)

    assert close(odds.expected_change, exact)
    for n in runs:
        assert close(odds.season(n).expected_total, n * exact), n
    row, = kestrel_odds.sweep(settings[1], base_units=settings[0], goals=settings[2], max_losses=settings[3],
                              rules=rules, max_street=max_street)
    assert row.expected_change == odds.expected_change
    # (the old way, the balance's mean less the start, misses by far more at a large balance)
    if settings[1] >= 600:
        assert not close(runs[-1] * (odds.expected_balance - odds.initial_balance), runs[-1] * exact)
