"""The risk along a run on the exact result (drawdown, number of spins, value
at risk and expected shortfall) against plain-Python recursions, pooled
runs of Kestrel_Simulator and of Kestrel_Strategy on a virtual table, and
direct computations from the distributions."""
import fractions
import inspect
import math
import random
import zlib

import pytest

import Kestrel
import kestrel_odds
import plain_risk
from kestrel_odds import _engine
from kestrel_odds.odds import ExactOdds
from kestrel_odds.risk import RunRisk, tail
from kestrel_odds.cli.risk_summary import summary
from kestrel_odds.settings import CHAIN_LIMITS
from spin_sources import spinning
from test_exact_odds_live_table import VirtualTable, quiet_host  # noqa: F401 - the fixture

# ---- against the plain-Python recursion ------------------------------------------

RECURSION_CASES = [
    # settings, rules, oracle options (max_street for live)
    ((1, 30, 10, 25), "simulator", {}),
    ((0.1234, 10, 2, 5), "simulator", {}),  # unrounded first stake
    ((0.5, 40, 4, 30), "simulator", {}),
    ((2, 100, 30, 60), "live", {}),
    ((0.5, 20, 5, 15), "live", {}),
    ((0.5, 40, 10, 300), "live", {"relabel": True, "max_street": 8}),  # the table limit ends runs
]


@pytest.mark.parametrize("settings, rules, options", RECURSION_CASES)
def test_equals_the_plain_python_recursion(settings, rules, options):
    chain = plain_risk.chain_of(settings, rules, **options)
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=options.get("max_street"))
    curve = plain_risk.drawdown_curve(chain)
    assert [b for b, _ in odds.drawdown_curve] == [b for b, _ in curve]
    assert len(curve) >= 3  # something below the start
    for (_, p), (_, q) in zip(odds.drawdown_curve, curve):
        assert p == pytest.approx(q, abs=1e-12)
    spins = plain_risk.spins_distribution(chain)
    assert [n for n, _ in odds.spins_distribution] == [n for n, p in spins.items() if p > 0]
    for n, p in odds.spins_distribution:
        assert p == pytest.approx(spins[n], abs=1e-12)
    # p_drawdown reads the curve at whole amounts below the start.
    lows = plain_risk.minimum_distribution(chain)
    for amount in (0, 0.01, 1, 2.5, 5, settings[3] / 2, settings[3]):
        fallen = sum(p for low, p in lows.items() if round(odds.initial_balance - low, 2) >= amount)
        assert odds.p_drawdown(amount) == pytest.approx(fallen, abs=1e-12), amount


# ---- whole distributions -------------------------------------------------------------

WHOLE = [
    ((0.1, 200, 20, 100), "simulator", None),
    ((0.1, 200, 20, 100), "live", 20),
    ((0.05, 500, 100, 400), "simulator", None),  # some 40 000 states, 300 spins
    ((0.01, 500, 0.05, 500), "live", None),  # steps past 8
    ((0.5, 40, 10, 300), "live", 3),  # the table limit
    ((50, 100, 10, 5), "simulator", None),  # a run that cannot start
]


@pytest.mark.parametrize("settings, rules, max_street", WHOLE)
def test_distributions_are_whole(settings, rules, max_street):
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=max_street)
    curve, spins = odds.drawdown_curve, odds.spins_distribution
    assert curve[-1] == (odds.initial_balance, 1.0)
    assert [b for b, _ in curve] == sorted({b for b, _ in curve})
    probabilities = [p for _, p in curve]
    assert probabilities == sorted(probabilities)  # falling lower is never likelier
    assert all(0 <= p <= 1 for p in [*probabilities, *(p for _, p in spins)])
    assert 0 <= odds.spins_left < 1e-15
    assert math.fsum(p for _, p in spins) == pytest.approx(1.0, abs=1e-12)
    assert math.fsum(n * p for n, p in spins) == pytest.approx(odds.expected_spins, rel=1e-12, abs=1e-12)
    # The lowest final balance was reached on the way (the path ends there).
    low, p_low = odds.balance_distribution[0]
    if low < odds.initial_balance:
        assert odds.p_drawdown(round(odds.initial_balance - low, 2)) >= p_low - 1e-15
    assert 0 <= odds.spins_quantile(0.5) <= odds.spins_quantile(0.95) <= spins[-1][0]


@pytest.mark.parametrize("settings, rules", [((0.001, 1, 40, 40), "live"), ((0.1, 1000, 1, 1e5), "simulator")])
def test_settings_past_the_risks_limits_are_refused(settings, rules):
    # Their chains are worked out; the risk would hold too many states or values.
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="the risk of these settings"):
        odds.drawdown_curve
    with pytest.raises(kestrel_odds.ChainTooLarge):
        odds.spins_quantile(0.5)
    assert odds.value_at_risk() == tail([(round(b - odds.initial_balance, 2), p)
                                         for b, p in odds.balance_distribution], 0.95)[0]


def test_a_run_that_cannot_start_falls_nowhere_and_lasts_no_spin():
    odds = kestrel_odds.exact_odds(50, 100, 10, 5)
    assert odds.drawdown_curve == [(100.0, 1.0)]
    assert odds.spins_distribution == [(0, 1.0)]
    assert odds.p_drawdown(0.01) == 0.0 and odds.p_drawdown(0) == odds.p_drawdown(-0.004) == 1.0  # (a cent's half)
    assert odds.spins_quantile(0.95) == 0 and odds.expected_time(30) == 0.0


def test_quantiles_and_time_read_the_distribution():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    spins = odds.spins_distribution
    for q in (0.0, 0.05, 0.5, 0.95, 0.999, 1.0):
        n = odds.spins_quantile(q)
        assert math.fsum(p for m, p in spins if m <= n) >= q - 1e-12
        assert math.fsum(p for m, p in spins if m < n) < q - 1e-12 or n == spins[0][0]
    assert odds.expected_time(12.5) == pytest.approx(12.5 * odds.expected_spins)


@pytest.mark.parametrize("call, error", [
    (lambda o: o.p_drawdown("5"), TypeError), (lambda o: o.p_drawdown(math.nan), ValueError),
    (lambda o: o.p_drawdown(-1), ValueError), (lambda o: o.p_drawdown(-0.01), ValueError),  # no fall
    (lambda o: o.spins_quantile(1.5), ValueError), (lambda o: o.spins_quantile(-0.1), ValueError),
    (lambda o: o.expected_time(-1), ValueError), (lambda o: o.expected_time(math.inf), ValueError),
    (lambda o: o.value_at_risk(1), ValueError), (lambda o: o.value_at_risk(0), ValueError),
    (lambda o: o.expected_shortfall(True), TypeError), (lambda o: o.value_at_risk(math.nan), ValueError),
])
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call(kestrel_odds.exact_odds(1, 30, 10, 25))


def test_the_risk_is_worked_out_once():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    assert odds.drawdown_curve is odds.drawdown_curve
    assert odds.spins_distribution is odds.spins_distribution


def test_every_risk_method_has_its_documented_face_on_the_result():
    # A method added to RunRisk and not to ExactOdds would be out of a user's reach.
    for name in (n for n in vars(RunRisk) if not n.startswith("_")):
        kept, face = vars(RunRisk)[name], vars(ExactOdds).get(name)
        if type(kept).__name__ == "member_descriptor":  # (a value the result holds itself)
            assert type(face).__name__ == "member_descriptor", name
        elif isinstance(kept, property):
            assert isinstance(face, property) and face.__doc__, name
        else:
            assert callable(face) and face.__doc__, name
            assert inspect.signature(face) == inspect.signature(kept), name


def test_the_risk_keeps_within_its_limits_and_stops_when_asked():
    settings = (0.05, 500, 100, 400, "simulator", None)
    for limits, text in [((40, *CHAIN_LIMITS[1:]), "states"), ((CHAIN_LIMITS[0], CHAIN_LIMITS[1], 1000, CHAIN_LIMITS[3]), "work"),
                         ((*CHAIN_LIMITS[:3], 10), "values")]:
        with pytest.raises(kestrel_odds.ChainTooLarge, match=text):
            _engine.risk(*settings, *limits, None)

    class Stop(Exception):
        pass

    calls = []

    def progress(done):
        calls.append(done)
        raise Stop

    with pytest.raises(Stop):
        _engine.risk(*settings, *CHAIN_LIMITS, progress)
    assert len(calls) == 1


# ---- pooled runs of the module --------------------------------------------------------

def z_scores(odds, lows, spins, initial):
    """(what, z) for every point of the drawdown curve and of the spins'
    distribution function, and for the mean number of spins, from sampled
    runs' lowest balances and numbers of spins."""
    runs = len(lows)
    scores = []

    def share(sampled, p, what):
        se = math.sqrt(max(p * (1 - p), 1e-12) / runs)
        scores.append((what, (sampled - p) / se))

    for balance, p in odds.drawdown_curve:
        share(sum(low <= balance for low in lows) / runs, p, f"P(low <= {balance})")
    done = 0.0
    for n, p in odds.spins_distribution:
        done += p
        if done > 1 - 1e-9:
            break
        share(sum(s <= n for s in spins) / runs, done, f"P(spins <= {n})")
    mean = sum(spins) / runs
    sd = math.sqrt(sum((s - mean) ** 2 for s in spins) / (runs - 1))
    scores.append(("mean spins", (mean - odds.expected_spins) / (sd / math.sqrt(runs))))
    assert min(lows) < initial  # the runs did fall
    return scores


class Recording:
    """Spins of a seeded wheel, each run's kept."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.results = []

    def __call__(self):
        self.results.append(self.rng.randint(0, 36))
        return self.results[-1]


SAMPLED = [(0.1, 200, 20, 100), (0.5, 100, 10, 50), (1, 100, 50, 100),
           # Wins that land exactly on the mark restart its tier at the same balance, from
           # either opening state (on both, with the run's first pass among them, in the first).
           (0.001, 1, 0.2, 0.5), (0.0003, 10, 0.5, 2)]
RUNS = 4000


@pytest.mark.parametrize("settings", SAMPLED)
def test_agrees_with_pooled_simulator_runs(settings):
    odds = kestrel_odds.exact_odds(*settings)
    chain = plain_risk.chain_of(settings, "simulator")
    source = Recording(zlib.crc32(repr(settings).encode()))  # (the same seed in every process)
    lows, spins = [], []
    with spinning(source):
        for _ in range(RUNS):
            source.results = []
            answer = Kestrel.Kestrel_Simulator(*settings)
            # The run's balances, from its own spins by the plain rules: they end as it did.
            state, low = chain.start(), chain.start()[0]
            for result in source.results:
                assert chain.end(state) is None
                state = chain.spin(state, result)
                low = min(low, state[0])
            assert chain.end(state) == answer
            lows.append(low)
            spins.append(len(source.results))
    scores = z_scores(odds, lows, spins, odds.initial_balance)
    worst = max(scores, key=lambda s: abs(s[1]))
    print(f"simulator {settings}: worst z {worst[1]:+.2f} ({worst[0]}) of {len(scores)}")
    assert all(abs(z) <= 4.5 for _, z in scores), worst


class RecordingTable(VirtualTable):
    """The virtual table, keeping the run's balances as the strategy saves them."""

    def host(self):
        host = super().host()
        host.save_balance = lambda values: setattr(self, "balances", list(values))
        return host


@pytest.mark.parametrize("settings, max_street", [((0.1, 200, 20, 100), 20), ((1, 100, 50, 100), 10**9)])
def test_agrees_with_pooled_live_runs(quiet_host, settings, max_street):  # noqa: F811 - the fixture
    odds = kestrel_odds.exact_odds(*settings, rules="live", max_street=max_street)
    rng = random.Random(hash(settings) & 0xFFFF)
    quiet_host.setattr(Kestrel, "random", random.Random(rng.random()))
    lows, spins = [], []
    runs = 2500
    for _ in range(runs):
        table = RecordingTable(rng, max_street)
        quiet_host.setattr(Kestrel, "Wheelhouse", table.host())
        Kestrel.Kestrel_Strategy("Demo Casino", "Demo Roulette", "EUR", settings[0], *settings[1:],
                                 0, "player@example.com", 1, False)
        # The start, the balance after every spin (every pass bets), the last.
        assert table.balances[0] == odds.initial_balance and table.balances[-1] == table.balance
        lows.append(min(table.balances))
        spins.append(len(table.balances) - 1)
    scores = z_scores(odds, lows, spins, odds.initial_balance)
    worst = max(scores, key=lambda s: abs(s[1]))
    print(f"live {settings}: worst z {worst[1]:+.2f} ({worst[0]}) of {len(scores)}")
    assert all(abs(z) <= 4.5 for _, z in scores), worst


# ---- value at risk and expected shortfall -----------------------------------------------

def direct_tail(changes, level):
    """By exact fractions of the decimals written: the value at risk as the least loss v meeting its
    definition, the expected shortfall as the mean of the worst 1 - level of
    the mass, taken atom by atom from the worst."""
    # (The numbers as written: an atom of 0.05 ends exactly at a level of 0.95.)
    alpha = 1 - fractions.Fraction(str(level))
    atoms = [(fractions.Fraction(str(c)), fractions.Fraction(str(p))) for c, p in changes]
    atoms.sort()
    candidates, below = [], fractions.Fraction(0)
    for c, p in atoms:
        if below <= alpha <= below + p:
            candidates.append(-c)
        below += p
    var = max(candidates)  # (at an atom that ends exactly at 1 - level, the loss of that atom)
    left, total = alpha, fractions.Fraction(0)
    for c, p in atoms:
        take = min(p, left)
        total += take * c
        left -= take
    return float(var), float(-total / alpha)


HAND_MADE = [
    # changes, level
    ([(-10, 0.05), (0, 0.95)], 0.95),  # the atom ends exactly at the split
    ([(-10, 0.02), (-5, 0.06), (3, 0.92)], 0.95),  # the split inside an atom
    ([(-10, 0.5), (10, 0.5)], 0.95),
    ([(-10, 0.5), (10, 0.5)], 0.4),  # the quantile a gain: a negative value at risk
    ([(-7.25, 0.01), (-3.5, 0.03), (-1, 0.2), (2, 0.76)], 0.99),
    ([(-7.25, 0.01), (-3.5, 0.03), (-1, 0.2), (2, 0.76)], 0.5),
    ([(5, 1.0)], 0.95),
]


@pytest.mark.parametrize("changes, level", HAND_MADE)
def test_tail_of_hand_made_distributions(changes, level):
    var, es = tail(changes, level)
    want_var, want_es = direct_tail(changes, level)
    assert var == pytest.approx(want_var, abs=1e-12)
    assert es == pytest.approx(want_es, abs=1e-12)
    assert es >= var - 1e-12  # the mean beyond the quantile is no smaller a loss


@pytest.mark.parametrize("settings, rules", [((0.1, 200, 20, 100), "simulator"), ((0.1, 200, 20, 100), "live"),
                                             ((0.5, 40, 10, 300), "live"), ((0.05, 500, 100, 400), "simulator")])
@pytest.mark.parametrize("level", [0.5, 0.9, 0.95, 0.99, 0.999])
def test_tail_of_exact_distributions(settings, rules, level):
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    changes = [(round(b - odds.initial_balance, 2), p) for b, p in odds.balance_distribution]
    want_var, want_es = direct_tail(changes, level)
    assert odds.value_at_risk(level) == pytest.approx(want_var, abs=1e-9)
    assert odds.expected_shortfall(level) == pytest.approx(want_es, abs=1e-9)


def test_summary_reads_the_result():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    figures = summary(odds, 100)
    assert [d["probability"] for d in figures["drawdown"]] == [odds.p_drawdown(a) for a in (25, 50, 100)]
    assert figures["spins"]["median"] == odds.spins_quantile(0.5)
    assert figures["spins"]["p95"] == odds.spins_quantile(0.95)
    assert figures["value_at_risk"]["value_at_risk"] == odds.value_at_risk(0.95)
    assert figures["value_at_risk"]["expected_shortfall"] == odds.expected_shortfall(0.95)


# ---- the engine's entry ---------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    (0, 100, 10, 50, "simulator", None), (1, math.nan, 10, 50, "simulator", None),
    (1, 100, 10**400, 50, "simulator", None), (1, 100, 10, 50, "bogus", None), (1, 100, 10, 50, "simulator", 5),
    (1, 100, 10, 50, "live", math.nan), (True, 100, 10, 50, "simulator", None),
])
def test_the_risk_refuses_what_solve_refuses(values):
    # One home for a setting's checks: the same error, word for word.
    with pytest.raises((TypeError, ValueError)) as solved:
        _engine.solve(*values, *CHAIN_LIMITS, None)
    with pytest.raises(type(solved.value)) as risked:
        _engine.risk(*values, *CHAIN_LIMITS, None)
    assert str(risked.value) == str(solved.value)


def test_a_balance_that_can_go_round_in_circles_is_refused():
    # (exact_odds refuses such settings first; the engine's entry on its own too.)
    with pytest.raises(ValueError, match="can pay back less than its stake after rounding, so a balance can go "
                                         "round in circles"):
        _engine.risk(2e-6, 100, 10, 50, "simulator", None, *CHAIN_LIMITS, None)


LONG_RISK = """
import signal, threading, time, _thread
import kestrel_odds
from kestrel_odds import _engine

signal.signal(signal.SIGINT, signal.default_int_handler)
sent = []


def later():
    time.sleep(0.3)  # the call has begun by then
    sent.append(time.perf_counter())
    _thread.interrupt_main()


threading.Thread(target=later).start()
limits = list(_engine.default_limits())
# Work without end in sight (a million restarts at one balance before it
# moves), and room for its states: on a fast machine the states the risk may
# hold by default run out before the interrupt comes.
limits[0], limits[2] = 10**9, 10**15
try:
    _engine.risk(1e-6, 100, 10, 50, "live", None, *limits, None)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.perf_counter() - sent[0]:.3f}")
print(kestrel_odds.exact_odds(1, 100, 10, 50).spins_quantile(0.5))
"""


def test_ctrl_c_ends_a_long_risk_at_once(fresh_python):
    from conftest import BUILD_DIR

    done = fresh_python(LONG_RISK, path=[BUILD_DIR], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, seconds, median = done.stdout.split()
    assert outcome == "interrupted" and float(seconds) < 1.0
    assert int(median) == kestrel_odds.exact_odds(1, 100, 10, 50).spins_quantile(0.5)


# ---- values taken by what they are --------------------------------------------------------

class LyingFloat(float):
    """A float whose own methods answer what its value does not."""

    def __float__(self):
        return 0.5

    def __lt__(self, other):
        return True

    __le__ = __gt__ = __ge__ = __lt__

    def __eq__(self, other):
        return True

    __hash__ = float.__hash__

    def __sub__(self, other):
        return 0.5

    __rsub__ = __mul__ = __rmul__ = __radd__ = __add__ = __sub__


class LyingInt(int):
    def __float__(self):
        return 1e300

    def __lt__(self, other):
        return False

    __le__ = __gt__ = __ge__ = __lt__

    def __mul__(self, other):
        return -16.77

    __rmul__ = __mul__


RISK_CALLS = {
    "p_drawdown": lambda o, v: o.p_drawdown(v),
    "spins_quantile": lambda o, v: o.spins_quantile(v),
    "expected_time": lambda o, v: o.expected_time(v),
    "value_at_risk": lambda o, v: o.value_at_risk(level=v),
    "expected_shortfall": lambda o, v: o.expected_shortfall(level=v),
}


@pytest.mark.parametrize("method", RISK_CALLS)
@pytest.mark.parametrize("value, error, text", [
    (10**400, ValueError, "must lie within the float range, got an int beyond it"),
    (-10**400, ValueError, "must lie within the float range, got an int beyond it"),
    (LyingInt(10**400), ValueError, "must lie within the float range"),
    (math.inf, ValueError, "must be a finite number, got inf"),
    (LyingFloat(math.nan), ValueError, "must be a finite number, got nan"),
    (True, TypeError, "must be an int or a float, not bool"),
    (fractions.Fraction(1, 2), TypeError, "not Fraction"),
])
def test_hostile_values_are_refused_by_what_they_are(method, value, error, text):
    with pytest.raises(error, match=text):
        RISK_CALLS[method](kestrel_odds.exact_odds(1, 30, 10, 25), value)


@pytest.mark.parametrize("method, lying, value", [
    ("value_at_risk", LyingFloat(5), 5.0), ("expected_shortfall", LyingFloat(-1.0), -1.0),
    ("spins_quantile", LyingFloat(1.5), 1.5), ("expected_time", LyingInt(-1), -1),
    ("expected_time", LyingFloat(-0.5), -0.5),
])
def test_a_subclass_out_of_range_is_refused_whatever_it_answers(method, lying, value):
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    with pytest.raises(ValueError) as plain:
        RISK_CALLS[method](odds, value)
    with pytest.raises(ValueError) as subclassed:
        RISK_CALLS[method](odds, lying)
    assert str(subclassed.value) == str(plain.value)


@pytest.mark.parametrize("method, lying, value", [
    ("p_drawdown", LyingFloat(25.0), 25.0), ("p_drawdown", LyingInt(50), 50),
    ("spins_quantile", LyingFloat(0.5), 0.5), ("expected_time", LyingInt(30), 30),
    ("expected_time", LyingFloat(12.5), 12.5), ("value_at_risk", LyingFloat(0.9), 0.9),
    ("expected_shortfall", LyingFloat(0.99), 0.99),
])
def test_a_subclass_in_range_answers_as_its_value(method, lying, value):
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    assert RISK_CALLS[method](odds, lying) == RISK_CALLS[method](odds, value)
    assert type(RISK_CALLS[method](odds, lying)) is type(RISK_CALLS[method](odds, value))


# ---- the drawdown's amount, in cents -----------------------------------------------------------

SMALL = (0.05, 100, 1, 30)


@pytest.fixture(scope="module")
def small_lows():
    """The plain rendering's distribution of the lowest balance on SMALL (some 20 s: worked out once)."""
    return plain_risk.minimum_distribution(plain_risk.chain_of(SMALL, "simulator"))


@pytest.mark.xdist_group("small lows")  # one worker, so that the fixture is worked out once
@pytest.mark.parametrize("amount, same_as", [
    (0.1 + 0.2, 0.3), (0.605, 0.6),  # (0.605 is 0.60499...: round(0.605, 2) is 0.6)
    (0.615, 0.61), (2.004999, 2.0), (0.004, 0), (-0.004, 0),
])
def test_the_drawdown_amount_is_rounded_to_cents(amount, same_as, small_lows):
    odds = kestrel_odds.exact_odds(*SMALL)
    lows = small_lows
    fallen = math.fsum(p for low, p in lows.items() if round(odds.initial_balance - low, 2) >= round(amount, 2))
    assert odds.p_drawdown(amount) == odds.p_drawdown(same_as)
    assert odds.p_drawdown(amount) == pytest.approx(fallen, abs=1e-12)


@pytest.mark.parametrize("settings, rules", [((0.1, 200, 20, 100), "simulator"), ((0.5, 40, 10, 300), "live"),
                                             ((2, 100, 30, 60), "live")])
def test_the_drawdown_read_at_every_cent_is_the_curves_last_balance_that_far_down(settings, rules):
    # The curve read directly, a cent at a time past its deepest fall, and far past every fall; a rise, no
    # fall, refused however far.
    odds = kestrel_odds.exact_odds(*settings, rules=rules)
    curve = odds.drawdown_curve

    def scanned(amount):
        fallen = 0.0
        for balance, p in curve:
            if round(odds.initial_balance - balance, 2) >= round(amount, 2):
                fallen = p
        return fallen

    deepest = round(odds.initial_balance - curve[0][0], 2)
    for cents in range(0, round(100 * deepest) + 4):
        assert odds.p_drawdown(cents / 100) == scanned(cents / 100), cents
    for amount in (2.0**40, 1e300, 1.7e308, 10**30, 2.0**36, 2.0**40 - 1):
        assert odds.p_drawdown(amount) == 0.0, amount
    for amount in (-0.01, -0.03, -(2.0**40), -1e300, -1.7e308, -(10**30)):
        with pytest.raises(ValueError, match="^amount must be a fall of 0 or more below the start, got -"):
            odds.p_drawdown(amount)


@pytest.mark.parametrize("changes, share, slack, error", [
    ([(1.0, 0.5), (0.5, 0.5)], 0.05, 1e-12, "ascending"),
    ([(1.0, 0.5), (1.001, 0.5)], 0.05, 1e-12, "ascending"),  # (the same whole cents)
    ([(1.0, 1.5)], 0.05, 1e-12, "probability"),
    ([], 0.05, 1e-12, "not none"),
    ([(1.0, 1.0)], 0.0, 1e-12, "share"), ([(1.0, 1.0)], 1.01, 1e-12, "share"), ([(1.0, 1.0)], math.nan, 1e-12, "share"),
    ([(1.0, 1.0)], 0.05, -1.0, "slack"), ([(1.0, 1.0)], 0.05, math.inf, "slack"),
])
def test_the_engines_tail_refuses_what_is_not_a_distribution(changes, share, slack, error):
    from array import array

    with pytest.raises(ValueError, match=error):
        _engine.tail(array("d", [c for c, _ in changes]).tobytes(), array("d", [p for _, p in changes]).tobytes(),
                     0.0, share, slack)


def test_the_tail_of_a_run_is_that_of_its_changes_from_the_start():
    # The same distribution as balances from the start and as changes from 0, at every level's edge.
    odds = kestrel_odds.exact_odds(0.5, 40, 10, 300, rules="live")
    changes = [(round(b - odds.initial_balance, 2), p) for b, p in odds.balance_distribution]
    below = 0.0
    for _, p in changes[:-1]:
        below += p
        for level in (1 - below, 1 - below + 1e-13, 1 - below - 1e-13, 1 - below + 1e-9):
            if 0 < level < 1:
                assert (odds.value_at_risk(level), odds.expected_shortfall(level)) == tail(changes, level)
        if 0 < 1 - below + 1e-9 < 1:  # (clear of the slack: as the exact fractions say)
            assert tail(changes, 1 - below + 1e-9) == pytest.approx(direct_tail(changes, 1 - below + 1e-9), abs=1e-9)


def test_a_half_cent_amount_reads_the_fall_it_rounds_to():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    assert odds.p_drawdown(0.605) == odds.p_drawdown(0.6) == pytest.approx(0.9507, abs=1e-4)
    assert odds.p_drawdown(0.61) == pytest.approx(0.8893, abs=1e-4)


def test_the_risk_worked_out_ahead_reports_its_progress_and_answers_alike():
    # As the command works it out behind its bar: the shares rise to 1, and
    # the figures are those of a risk worked out on first use.
    ahead, later = (kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live") for _ in range(2))
    shares = []
    ahead.work_out_risk(shares.append)
    assert shares and shares == sorted(shares) and shares[-1] == 1.0 and all(0 <= s <= 1 for s in shares)
    assert ahead.drawdown_curve == later.drawdown_curve
    assert ahead.spins_distribution == later.spins_distribution
    told = len(shares)
    ahead.work_out_risk(shares.append)  # kept: nothing is worked out again, nothing told
    assert len(shares) == told


def test_a_risk_past_its_limits_is_refused_again_without_the_work(monkeypatch):
    # The command works the risk out behind its bar, then its report asks
    # for the figures: a refusal is not paid for twice.
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    calls = []

    def refusing(*args):
        calls.append(args)
        raise _engine.ChainTooLarge("the risk of these settings would hold more than 1 value")

    monkeypatch.setattr(_engine, "risk", refusing)
    for ask in (odds.work_out_risk, lambda: odds.p_drawdown(1), lambda: odds.spins_distribution):
        with pytest.raises(kestrel_odds.ChainTooLarge, match="^the risk of these settings would hold more than 1 value$"):
            ask()
    assert len(calls) == 1
