"""kestrel_odds.replay: runs played back to back over a record, against
Kestrel_Simulator fed the same results through the host's spin source (and
the plain-Python rendering for the final balances), a live run on the
virtual table for the live rules, and the fairness figures against
computations of their own."""
import collections
import math
import pathlib
import random
from fractions import Fraction

import pytest

import Kestrel
import kestrel_odds
import plain_replay
from kestrel_odds import RecordError, read_results, replay
from conftest import BUILD_DIR
from kestrel_odds import _engine
from live_support import play, virtual_host
from spin_sources import Script, ScriptExhausted, spinning


def seeded_record(seed, n):
    rng = random.Random(seed)
    return [rng.randint(0, 36) for _ in range(n)]


def simulator_runs(results, settings):
    """Kestrel_Simulator, call after call, on the record through the host's
    spin source: ([(start, spins, answer), ...], leftover)."""
    source = Script(results)
    runs = []
    with spinning(source):
        while source.calls < len(results):
            start = source.calls
            try:
                answer = Kestrel.Kestrel_Simulator(*settings)
            except ScriptExhausted:
                return runs, len(results) - start
            runs.append((start, source.calls - start, answer))
    return runs, 0


def assert_replays_like_the_simulator(results, settings):
    r = replay(results, *settings)
    expected_runs, expected_leftover = simulator_runs(results, settings)
    assert [(run.start, run.spins, run.outcome) for run in r.runs] == expected_runs
    assert r.leftover == expected_leftover
    plain_runs, plain_leftover = plain_replay.replay(results, *settings)
    assert [(run.start, run.spins, run.outcome, run.final_balance) for run in r.runs] == plain_runs
    assert plain_leftover == expected_leftover
    return r


# ---- The simulator's rules ------------------------------------------------------------------

SETTINGS = {
    "defaults": (0.1, 200, 20, 100),
    "ints": (1, 100, 50, 60),
    "short goal, deep pocket": (0.5, 300, 5, 300),
    "cents that round": (0.003, 10, 1, 5),
    "float amounts": (0.07, 123.45, 17.5, 99.99),
    "long runs": (1, 100000, 100, 90000),
}


ROOT = pathlib.Path(__file__).resolve().parent.parent
RECORDS = {
    "seed 1": lambda: seeded_record(1, 3000),
    "seed 2": lambda: seeded_record(2, 3000),
    "the main job's record": lambda: list(read_results(ROOT / "scripts" / "record.txt")),
    "the examples' record": lambda: list(read_results(ROOT / "tests" / "fixtures" / "replay" / "record.txt")),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("record", RECORDS.values(), ids=RECORDS.keys())
def test_recorded_sequences_replay_as_the_simulator_plays_them(settings, record):
    r = assert_replays_like_the_simulator(record(), settings)
    assert len(r.runs) >= 3
    assert {run.outcome for run in r.runs} <= {"yes", "no"}


# Hand-made sequences, each with the first run worked out by hand:
# (settings, results, (spins, outcome, final balance), balances after each spin).
HAND_MADE = {
    # 13 is the first number of street 5, held from the opening on 5, 6, 7
    # around 17's street: each pass stakes 0.6 and wins 3.0.
    "goal": ((0.1, 200, 20, 100), [13] * 9, (9, "yes", 221.6),
             [202.4, 204.8, 207.2, 209.6, 212.0, 214.4, 216.8, 219.2, 221.6]),
    # Five streets not held: stakes 0.6, 1.6, 3.0, 9.6, 28.0; the sixth,
    # 128, would pass the floor of 100. The 13 after it is left over.
    "loss limit": ((0.1, 200, 20, 100), [1, 4, 7, 10, 25, 13], (5, "no", 157.2),
                   [199.4, 197.8, 194.8, 185.2, 157.2, 202.4]),
    # The zero loses at step 1 and adds its street 0; the next zero wins at
    # step 2 (42 units, 4.2), a new high; from the zero the opening holds
    # streets -1, 0, 1, and 1 wins 3.0 on 0.6 from then on.
    "zeros": ((0.1, 200, 20, 100), [0, 0] + [1] * 8, (10, "yes", 221.2),
              [199.4, 202.0, 204.4, 206.8, 209.2, 211.6, 214.0, 216.4, 218.8, 221.2]),
    # Ten losses, one street each until every street is held: stakes 0.06
    # .. 128 over the tabled steps, then 256 and 512, doubled.
    "long losing streak": ((0.01, 1000, 20, 1000), [1, 4, 7, 10, 22, 25, 28, 31, 34, 0], (10, "no", 58.12),
                           [999.94, 999.78, 999.48, 998.52, 995.72, 982.92, 954.12, 826.12, 570.12, 58.12]),
}


@pytest.mark.parametrize("case", HAND_MADE.values(), ids=HAND_MADE.keys())
def test_hand_made_sequences(case):
    settings, results, (spins, outcome, final_balance), balances = case
    r = assert_replays_like_the_simulator(results, settings)
    first = r.runs[0]
    assert (first.start, first.spins, first.outcome, first.final_balance) == (0, spins, outcome, final_balance)
    assert r.leftover == len(results) - spins
    assert list(replay(results, *settings, balances=True).balances) == balances


def test_a_win_exactly_at_the_high_water_mark_restarts():
    # With a base unit of 0.003 the stakes and payouts round so that a step-3
    # win on a street's last number (0.16) pays back exactly the 0.02 + 0.05
    # + 0.09 lost since the mark: at 10.22 after the sixth spin, again after
    # the ninth.
    settings = (0.003, 10, 1, 5)
    results = [24, 26, 2, 16, 32, 31, 25, 19, 30] + seeded_record(0, 400)
    events = []
    plain_replay.replay(results[:9], *settings, events=events)
    assert events == [("at mark", 10.22)]
    r = assert_replays_like_the_simulator(results, settings)
    assert list(replay(results, *settings, balances=True).balances[:9]) == [
        9.98, 9.93, 9.84, 10.16, 10.14, 10.22, 10.2, 10.15, 10.22]
    assert r.runs


def test_runs_follow_one_another_and_the_leftover_is_what_remains():
    record = seeded_record(3, 2000)
    whole = replay(record, 0.1, 200, 20, 100, balances=True)
    assert len(whole.balances) == len(record) == whole.results
    position = 0
    for run in whole.runs:
        assert run.start == position and run.spins >= 1
        assert whole.balances[position + run.spins - 1] == run.final_balance
        position += run.spins
    assert whole.leftover == len(record) - position
    for cut in (1, 17, 500, 1999):
        part = replay(record[:cut], 0.1, 200, 20, 100)
        finished = [run for run in whole.runs if run.start + run.spins <= cut]
        assert part.runs == finished
        assert part.leftover == cut - sum(run.spins for run in finished)


def test_bytes_lists_and_the_engine_agree():
    record = seeded_record(4, 1500)
    by_list = replay(record, 0.2, 150, 30, 80)
    assert replay(bytes(record), 0.2, 150, 30, 80).runs == by_list.runs
    assert replay(bytearray(record), 0.2, 150, 30, 80).runs == by_list.runs
    ends, codes, finals, leftover, counts, kept, texts, initial = _engine.replay(
        bytes(record), 0.2, 150, 30, 80, "simulator", None, None, 0)
    assert list(memoryview(ends).cast("q")) == [run.start + run.spins for run in by_list.runs]
    assert [texts[code] for code in codes] == [run.outcome for run in by_list.runs]
    assert list(memoryview(finals).cast("d")) == [run.final_balance for run in by_list.runs]
    assert (leftover, kept, initial) == (by_list.leftover, None, 150.0)
    assert counts == tuple(record.count(pocket) for pocket in range(37))


# ---- The live rules -------------------------------------------------------------------------

# (record, settings, the table's limit in units per street, outcomes to meet)
LIVE_CASES = {
    "zeros": (([0, 0, 5, 0] + seeded_record(5, 300))[:300], (0.1, 200, 20, 100), 5000, {"Won", "Lost"}),
    # Losing streaks up to step 7, whose 160 units per street pass the limit.
    "table limit": ([1, 4, 7, 10, 22, 25, 28, 31, 34, 13] * 6, (0.1, 10000, 20, 10000), 100, {"Table Limit"}),
}


@pytest.mark.parametrize("case", LIVE_CASES.values(), ids=LIVE_CASES.keys())
def test_live_rules_replay_as_a_live_run_on_the_virtual_table(case):
    """Each run of the replay, played by Kestrel_Strategy on a virtual table
    that spins the run's results, with the table's history ending in the
    record's last result other than zero before the run, the table's street
    limit, and the host's random drawing from the replay's seeded generator."""
    record, (base_unit, initial_balance, goal, max_loss), max_street, outcomes = case
    settings = dict(base_unit=base_unit, initial_balance=initial_balance, goal=goal, max_loss=max_loss)
    seed = 11
    r = replay(record, **settings, rules="live", seed=seed, max_street=max_street)
    assert outcomes <= {run.outcome for run in r.runs[:8]}
    draws = random.Random(seed)
    drawn = 0
    for run in r.runs[:8]:
        before = [n for n in record[:run.start] if n != 0]
        history = ([before[-1]] if before else [17]) * 30
        host = virtual_host("A", history=history, wheel=record[run.start:run.start + run.spins],
                            money=initial_balance, max_bets=[1, 1000, 2000, max_street, 10000, 50000])
        host.random._rng = draws
        play(Kestrel, host, liveStats=False, **settings)
        record_row = host.wheelhouse.saved_data[-1]
        betting_rounds = [spin for spin in host.wheelhouse.rounds if spin.stakes]
        assert (len(betting_rounds), record_row[7], record_row[6]) == (run.spins, run.outcome, run.final_balance)
        drawn += len(host.random.chosen)
    assert (drawn > 0) == (0 in record)  # the free streets after a zero were drawn alike


def test_live_rules_with_a_seed_replay_alike():
    record = seeded_record(6, 3000)
    first = replay(record, 0.1, 200, 20, 100, rules="live", seed=9)
    assert replay(record, 0.1, 200, 20, 100, rules="live", seed=9) == first
    others = [replay(record, 0.1, 200, 20, 100, rules="live", seed=s).runs for s in (1, 2, 3)]
    assert any(runs != first.runs for runs in others)
    assert {run.outcome for run in first.runs} <= {"Won", "Lost", "Tied", "Table Limit"}
    assert first.goal_outcome == "Won"


def test_a_choice_that_answers_nonsense_is_refused():
    with pytest.raises(ValueError, match="choice must return one of the streets"):
        _engine.replay(bytes([0, 0, 0]), 0.1, 200, 20, 100, "live", None, lambda streets: 99, 0)

    def boom(streets):
        raise ZeroDivisionError("from choice")
    with pytest.raises(ZeroDivisionError, match="from choice"):
        _engine.replay(bytes([0, 0, 0]), 0.1, 200, 20, 100, "live", None, boom, 0)


# ---- Settings the replay refuses ------------------------------------------------------------

REFUSED = [
    ((0.1, 200, 0, 100), {}, ValueError, "ends before its first spin"),
    ((0.1, 200, 20, 0.5), {}, ValueError, "ends before its first spin"),
    ((0.0000001, 200, 20, 100), {}, ValueError, "too small to replay"),
    ((0, 200, 20, 100), {}, ValueError, "base_unit must be greater than zero"),
    ((0.1, math.inf, 20, 100), {}, ValueError, "initial_balance must be a finite number"),
    (("0.1", 200, 20, 100), {}, TypeError, "base_unit must be an int or a float"),
    ((0.1, 200, 20, 100), {"rules": "bogus"}, ValueError, "rules must be"),
    ((0.1, 200, 20, 100), {"max_street": 10}, ValueError, "max_street applies to the live rules only"),
    ((0.1, 200, 20, 100), {"seed": 3}, ValueError, "seed applies to the live rules only"),
    ((4, 200, 20, 100), {"rules": "live", "max_street": 0.5}, ValueError, "ends before its first spin"),
]


@pytest.mark.parametrize("settings, options, error, message", REFUSED)
def test_settings_refused(settings, options, error, message):
    with pytest.raises(error, match=message):
        replay([1, 2, 3], *settings, **options)  # type: ignore[arg-type]


BAD_RESULTS = [([1, 37], "result 1 is 37"), ([-1], "result 0 is -1"), ([3, 1.0], "result 1 is 1.0"),
               ([True], "result 0 is True"), (["3"], "result 0 is '3'"), (bytes([5, 40]), "result 1 is 40")]


@pytest.mark.parametrize("results, message", BAD_RESULTS)
def test_results_out_of_range_are_refused_with_their_index(results, message):
    with pytest.raises(ValueError, match=message):
        replay(results, 0.1, 200, 20, 100)


def test_the_engine_refuses_results_out_of_range():
    with pytest.raises(ValueError, match="result 2 is 37"):
        _engine.replay(bytes([1, 2, 37]), 0.1, 200, 20, 100, "simulator", None, None, 0)


# ---- Reading a record -------------------------------------------------------------------------

def test_reading_a_record(tmp_path):
    text = tmp_path / "record.txt"
    text.write_text("17\n0\n 36 \n07\n")
    assert read_results(text) == bytes([17, 0, 36, 7])
    table = tmp_path / "log.csv"
    table.write_text("spin,result\n1,5\n2, 0\n3,36\n")
    assert read_results(table, column="result") == bytes([5, 0, 36])
    assert read_results(table, column="spin") == bytes([1, 2, 3])


BAD_FILES = [
    ("17\n37\n", None, 2, "'37' is not a result"),
    ("3\n1.5\n", None, 2, "'1.5' is not a result"),
    ("3\n4\nseventeen\n", None, 3, "'seventeen'"),
    ("5\n\n6\n", None, 2, "an empty line"),
    ("-1\n", None, 1, "'-1'"),
    ("", None, None, "no results in the file"),
    ("spin,result\n", "result", None, "no results in the file"),
    ("spin,result\n1,4\n2,x\n", "result", 3, "'x'"),
    ("spin,result\n1,4\n2\n", "result", 3, "no value of 'result'"),
    ("spin,result\n1,4\n\n2,5\n", "result", 3, "an empty line"),
    ("spin,result\n1,\n", "result", 2, "no value of 'result'"),
    ("spin,number\n1,4\n", "result", 1, "no column 'result'"),
    ("17\n", "result", 1, r"the first line \('17'\) holds numbers only: it looks like results, not a header"),
]


@pytest.mark.parametrize("content, column, line, message", BAD_FILES)
def test_bad_records_are_refused_with_the_line_number(tmp_path, content, column, line, message):
    path = tmp_path / "record"
    path.write_text(content)
    with pytest.raises(RecordError, match=message) as refused:
        read_results(path, column)
    assert refused.value.line == line
    if line is not None:
        assert f"line {line}:" in str(refused.value)


def test_a_file_that_is_not_text_is_refused(tmp_path):
    path = tmp_path / "record.bin"
    path.write_bytes(b"1\n\xff\xfe\n")
    with pytest.raises(RecordError, match="not a text file"):
        read_results(path)


# ---- Is the record fair? ------------------------------------------------------------------------

def chi_square_sf_by_the_lower_series(x, df):
    """1 - P(df/2, x/2), the regularized lower incomplete gamma summed as
    its own series: x**s e**-x sum x**n / Gamma(s + n + 1)."""
    s, h = df / 2, x / 2
    total, n = 0.0, 0
    term = math.exp(s * math.log(h) - h - math.lgamma(s + 1))
    while term > 1e-18 * max(total, 1e-300) or n < 10:
        total += term
        n += 1
        term *= h / (s + n)
    return 1 - total


def binomial_two_sided_exactly(k, n, p):
    """The two-sided binomial p-value in exact fractions (of p as the
    nearest fraction of a denominator up to a million, well within the
    tolerance for these counts)."""
    p = Fraction(p).limit_denominator(10 ** 6)
    pmf = [math.comb(n, i) * p ** i * (1 - p) ** (n - i) for i in range(n + 1)]
    return float(sum(q for q in pmf if q <= pmf[k] * (1 + Fraction(1, 10 ** 7))))


@pytest.mark.parametrize("seed, n", [(1, 5000), (2, 740), (3, 100)])
def test_the_pocket_test_against_a_computation_of_its_own(seed, n):
    record = seeded_record(seed, n)
    pockets = replay(record, 0.1, 200, 20, 100).pocket_test
    counts = collections.Counter(record)
    assert pockets.counts == tuple(counts[p] for p in range(37))
    expected = Fraction(n, 37)
    statistic = sum((counts[p] - expected) ** 2 / expected for p in range(37))
    assert pockets.statistic == pytest.approx(float(statistic), rel=1e-12)
    assert pockets.df == 36
    assert pockets.p_value == pytest.approx(chi_square_sf_by_the_lower_series(float(statistic), 36), rel=1e-9)
    assert "does not show the wheel is fair" in pockets.note
    assert ("too few results" in pockets.note) == (n < 185)


@pytest.mark.parametrize("x", [0.5, 20.0, 35.0, 60.0, 120.0])
def test_the_chi_square_tail_over_its_range(x):
    assert kestrel_odds.fairness.chi_square_sf(x, 36) == pytest.approx(chi_square_sf_by_the_lower_series(x, 36),
                                                                       rel=1e-9, abs=1e-12)


def test_a_rigged_record_fails_the_pocket_test():
    assert replay([17] * 1000, 0.1, 200, 20, 100).pocket_test.p_value < 1e-100


@pytest.mark.parametrize("seed, n, rules", [(1, 3000, "simulator"), (2, 200, "simulator"), (3, 3000, "live")])
def test_the_goal_test_against_the_exact_odds(seed, n, rules):
    record = seeded_record(seed, n)
    r = replay(record, 0.1, 200, 20, 100, rules=rules, seed=0 if rules == "live" else None)
    goal = r.goal_test
    p_goal = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules).p_goal
    reached = sum(run.outcome == r.goal_outcome for run in r.runs)
    assert (goal.runs, goal.reached, goal.statistic, goal.p_goal) == (len(r.runs), reached, reached, p_goal)
    assert goal.expected == pytest.approx(len(r.runs) * p_goal)
    assert goal.p_value == pytest.approx(binomial_two_sided_exactly(reached, len(r.runs), p_goal), rel=1e-9)
    assert "does not show the wheel is fair" in goal.note
    assert ("too few runs" in goal.note) == (min(goal.expected, goal.runs - goal.expected) < 5)


BINOMIAL_CASES = [(0, 10, 0.5), (5, 10, 0.5), (3, 10, 0.5), (10, 10, 0.5), (1, 40, 0.3), (17, 40, 0.3),
                  (30, 40, 0.3), (170, 293, 0.5648589530841744), (0, 1, 0.9), (480, 1000, 0.5), (3, 1000, 0.01),
                  (25, 1000, 0.01), (10, 1000, 0.01)]


@pytest.mark.parametrize("k, n, p", BINOMIAL_CASES)
def test_the_binomial_test_against_exact_fractions(k, n, p):
    assert kestrel_odds.fairness.binomial_two_sided(k, n, p) == pytest.approx(
        binomial_two_sided_exactly(k, n, p), rel=1e-9, abs=1e-300)


def test_a_record_too_short_for_a_run_says_so():
    r = replay([1, 2, 3], 0.1, 200, 20, 100)
    assert (r.runs, r.leftover) == ([], 3)
    assert r.goal_test.p_value == 1.0 and "no run finished" in r.goal_test.note
    assert "too few results" in r.pocket_test.note


def test_a_rigged_record_fails_the_goal_test():
    # Every run wins at once on 13, nine spins a run: far more than the odds.
    r = replay([13] * 900, 0.1, 200, 20, 100)
    assert r.goal_test.reached == r.goal_test.runs == 100
    assert r.goal_test.p_value < 1e-20


def test_settings_whose_exact_odds_cannot_be_worked_out_have_no_goal_test(monkeypatch):
    def too_large(*args, **kwargs):
        raise kestrel_odds.ChainTooLarge("the chain passes 4000000 levels")
    monkeypatch.setattr(kestrel_odds.replays, "exact_odds", too_large)
    r = replay(seeded_record(1, 500), 0.1, 200, 20, 100)
    goal = r.goal_test
    assert r.runs and (goal.runs, goal.reached) == (len(r.runs), r.reached)
    assert (goal.p_goal, goal.expected, goal.p_value) == (None, None, None)
    assert goal.note == "the exact odds of these settings cannot be worked out (the chain passes 4000000 levels): no test"


LONG_REPLAY = """
import os, signal, threading, time
from kestrel_odds import _engine

signal.signal(signal.SIGINT, signal.default_int_handler)
# 30 million results (some seconds of work), long runs: few of them to keep.
record = os.urandom(30_000_000).translate(bytes(i % 37 for i in range(256)))
ticks, sent = [0], []


def count():
    while not sent:
        ticks[0] += 1
        time.sleep(0.001)


def interrupt():
    time.sleep(0.3)
    sent.append((time.perf_counter(), ticks[0]))
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


threading.Thread(target=count).start()
threading.Thread(target=interrupt).start()
started = time.perf_counter()
try:
    _engine.replay(record, 0.1, 100000, 50000, 100000, "simulator", None, None, 0)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.perf_counter() - sent[0][0]:.3f} {sent[0][1]}")
"""


def test_ctrl_c_ends_a_long_replay_and_other_threads_run_meanwhile(fresh_python):
    done = fresh_python(LONG_REPLAY, path=[BUILD_DIR], timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, took, ticks = done.stdout.split()
    assert outcome == "interrupted"
    assert float(took) < 1.0
    assert int(ticks) > 20  # the other thread ran while the replay worked
