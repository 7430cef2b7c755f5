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


ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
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
        bytes(record), 0.2, 150, 30, 80, "simulator", None, None, 0, None)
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
        _engine.replay(bytes([0, 0, 0]), 0.1, 200, 20, 100, "live", None, lambda streets: 99, 0, None)

    def boom(streets):
        raise ZeroDivisionError("from choice")
    with pytest.raises(ZeroDivisionError, match="from choice"):
        _engine.replay(bytes([0, 0, 0]), 0.1, 200, 20, 100, "live", None, boom, 0, None)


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
        _engine.replay(bytes([1, 2, 37]), 0.1, 200, 20, 100, "simulator", None, None, 0, None)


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
    ("spin,result\n1,4\n2\n", "result", 3, "the row has nothing in column 'result'"),
    ("spin,result\n1,4\n\n2,5\n", "result", 3, "an empty line"),
    ("spin,result\n1,\n", "result", 2, "the row has nothing in column 'result'"),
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


WHEEL = "is not a result of the wheel (a whole number 0 to 36)"
# A record's bytes, the column read, and the whole message (after the file's name) as a reader meets it:
# what a line holds shown once, as itself where it is text.
MESSAGES = [
    (b"\xef\xbb\xbf", None, "no results in the file"),  # a byte-order mark alone
    (b"\xef\xbb\xbf\r\n\n", None, "no results in the file"),
    (b"\xef\xbb\xbf\xef\xbb\xbf7\n", None, f"line 1: '\\ufeff7' {WHEEL}"),  # a second mark is the line's
    ("1\n\u0665\n".encode(), None, f"line 2: '\u0665' {WHEEL}"),  # an Arabic-Indic five: text, not escaped
    ("1\n\u00e9\n".encode(), None, f"line 2: '\u00e9' {WHEEL}"),
    (b"1\n\x00x\n", None, f"line 2: '\\x00x' {WHEEL}"),  # a control character escaped, once
    (b"1\n\xe9\n", None, "line 2: not a text file (invalid continuation byte)"),
    (b"spin,result\n1,\n", "result", f"line 2: the row has nothing in column 'result': an empty cell {WHEEL}"),
    (b"spin,result\n1,\"\"\n", "result", f"line 2: the row has nothing in column 'result': an empty cell {WHEEL}"),
    (b"spin,result\n1,4\n2\n", "result", f"line 3: the row has nothing in column 'result': an empty cell {WHEEL}"),
    (b"spin,result\n1,4\n", None, f"line 1: 'spin,result' {WHEEL}; it looks like a CSV file's header ('spin', "
                                  "'result'): name the column that holds the results"),
    (b"1,4\n", None, f"line 1: '1,4' {WHEEL}"),  # numbers: no header
    (b"3\nspin,result\n", None, f"line 2: 'spin,result' {WHEEL}"),  # a first line only
]


@pytest.mark.parametrize("content, column, message", MESSAGES)
def test_a_refusal_tells_what_the_line_holds_as_a_reader_would_write_it(tmp_path, content, column, message):
    path = tmp_path / "record"
    path.write_bytes(content)
    with pytest.raises(RecordError) as refused:
        read_results(path, column)
    assert str(refused.value) == f"{path}: {message}"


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
    # Against the exact law of the goal count for a record of n results (tests/odds/test_goal_count.py proves it).
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules)
    law = kestrel_odds.fairness.goal_count_law(odds.spins_by_outcome(), odds.spins_left, n)
    assert goal.results == n
    assert goal.expected == pytest.approx(math.fsum(k * p for k, p in enumerate(law)), rel=1e-12)
    assert goal.p_value == pytest.approx(math.fsum(p for p in law if p <= law[reached] * (1 + 1e-7)), rel=1e-12)
    assert "does not show the wheel is fair" in goal.note
    assert ("too few runs" in goal.note) == (min(goal.expected, goal.runs - goal.expected) < 5)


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
    assert goal.note == ("the exact law of the goal count cannot be worked out (the chain passes 4000000 levels): "
                         "no test")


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
    _engine.replay(record, 0.1, 100000, 50000, 100000, "simulator", None, None, 0, None)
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


# ---- Reading a record, against the interpreter's own reading ------------------------------------

def read_as_the_interpreter_does(data, column):
    """The record read with the interpreter's text file and csv module, by
    the rules of a record: ("ok", results) or (fault, line); None when the
    bytes are not UTF-8 (the decoder refuses the file as a whole)."""
    import csv
    import io
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    f = io.StringIO(text.removeprefix("\ufeff"), newline="")
    results, blank = bytearray(), None

    def result(value, line, fault):
        if not value:
            return fault
        if blank is not None:
            return ("empty_line", blank)
        if not (value.isascii() and value.isdigit() and int(value) < 37):
            return ("not_a_result", line)
        results.append(int(value))

    if column is None:
        for number, line in enumerate(f, 1):
            if not line.strip():
                blank = blank or number
            elif refused := result(line.strip(), number, None):
                return refused
    else:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None:
            return ("no_results", None)
        names = [name.strip() for name in header]
        if names and all(name.isascii() and name.isdigit() for name in names):
            return ("header_is_data", 1)
        if column not in names:
            return ("no_column", 1)
        index = names.index(column)
        for row in reader:
            if not row:
                blank = blank or reader.line_num
                continue
            value = row[index].strip() if index < len(row) else ""
            if refused := result(value, reader.line_num, ("no_value", reader.line_num)):
                return ("empty_line", blank) if blank is not None else refused
    return ("ok", bytes(results)) if results else ("no_results", None)


RECORD_PIECES = [b"1", b"7", b"17", b"36", b"37", b"0", b"05", b"x", b" ", b"\t", b"\xc2\xa0", b"\xe3\x80\x80",
                 b"\n", b"\n", b"\r", b"\r\n", b",", b",", b'"', b'""', b"\xef\xbb\xbf", b"\xff", b"\xe2\x82"]


@pytest.mark.parametrize("column", [None, "a", "b"])
def test_records_read_as_the_interpreter_reads_them(tmp_path, column):
    rng = random.Random(column)
    path = tmp_path / "record"
    for case in range(1500):
        data = b"".join(rng.choice(RECORD_PIECES) for _ in range(rng.randint(0, 30)))
        if column is not None and rng.random() < 0.7:
            data = rng.choice([b"a,b\n", b" a , b \r\n", b"\xef\xbb\xbfb,a\n"]) + data
        path.write_bytes(data)
        expected = read_as_the_interpreter_does(data, column)
        got = read_outcome(path, column)
        if expected is None:
            assert got[0] != "ok", data
        else:
            assert got == expected, data


def read_outcome(path, column):
    """("ok", results) or (fault, line) of read_results."""
    try:
        return ("ok", read_results(path, column))
    except RecordError as error:
        return (next(fault for fault, words in FAULT_WORDS.items() if words in str(error)), error.line)


# A refusal's fault by its words, the most particular first (the texts
# themselves are checked by the table of bad records above).
FAULT_WORDS = {"empty_line": "an empty line", "no_value": "the row has nothing in column", "header_is_data": "holds numbers only",
               "no_column": "no column", "no_results": "no results", "not_text": "not a text file",
               "not_a_result": "is not a result"}


# ---- Records that would run away with memory ----------------------------------------------------

RUNAWAY = [
    ("/dev/zero", None, 1, "a line of more than 4300 characters is not a result"),
    ("/dev/zero", "result", 1, r"not a CSV file \(field larger than field limit \(131072\)\)"),
    (b"3\n" + b"0" * 4298 + b"17\n" + b"1" * 4301 + b"\n", None, 3, "a line of more than 4300 characters"),
    (b"spin,result\n1,2\n2," + b"3" * 131073 + b"\n", "spin", 3, r"field larger than field limit \(131072\)"),
    (b"spin,result\n1," + b"0" * 5000 + b"\n", "result", 2, "a value of more than 4300 characters"),
    (b"result\n1\n" + b"0" * 4301, "result", 3, "a value of more than 4300 characters"),
    (b"1\n" * 10 + b"\n" + b"7" * 10 ** 7, None, 11, "an empty line"),
]


@pytest.mark.parametrize("content, column, line, message", RUNAWAY)
def test_a_line_longer_than_any_result_is_refused_at_once(tmp_path, content, column, line, message):
    path = content
    if isinstance(content, bytes):
        path = tmp_path / "record"
        path.write_bytes(content)
    with pytest.raises(RecordError, match=message) as refused:
        read_results(path, column)
    assert refused.value.line == line and f"line {line}: " in str(refused.value)


def test_the_longest_result_is_still_one(tmp_path):
    path = tmp_path / "record"
    path.write_bytes(b"0" * 4298 + b"17\n\t 5 \n")
    assert read_results(path) == bytes([17, 5])


FORGIVEN = [
    (b"\xef\xbb\xbf17\n3\n\n \n\r\n", None, [17, 3]),
    (b"\xef\xbb\xbfspin,result\r\n1,5\r\n2,6\r\n\r\n\n", "spin", [1, 2]),
    (b"spin,result\n1,5\n\n", "result", [5]),
]


@pytest.mark.parametrize("content, column, results", FORGIVEN)
def test_a_byte_order_mark_and_blank_lines_at_the_end_are_no_results(tmp_path, content, column, results):
    path = tmp_path / "record"
    path.write_bytes(content)
    assert read_results(path, column) == bytes(results)


TRUNCATING = """
import os, signal, sys
from kestrel_odds import RecordError, read_results

path = sys.argv[1]
with open(path, "wb") as f:
    f.write(b"1\\n" * 40_000_000)
cut = []


def truncate(*_):
    os.truncate(path, 0)
    cut.append(True)


signal.signal(signal.SIGALRM, truncate)
signal.setitimer(signal.ITIMER_REAL, 0.001)
try:
    read_results(path)
    print("read", cut)
except RecordError as error:
    print("refused", cut, error.line, error)
"""


def test_a_file_cut_short_while_it_is_read_is_refused(fresh_python, tmp_path):
    done = fresh_python(TRUNCATING, path=[BUILD_DIR], args=[str(tmp_path / "record")], timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused [True] None "), done.stdout
    assert "the file was cut short while it was read" in done.stdout


# ---- Results taken by what they are -------------------------------------------------------------

def test_memory_of_wider_items_is_read_by_item():
    from array import array
    by_item = replay(memoryview(array("i", [1, 2, 3])), 0.5, 50, 5, 20)
    assert (by_item.results, by_item.pocket_test.counts[:4]) == (3, (0, 1, 1, 1))
    with pytest.raises(ValueError, match="result 1 is -2"):
        replay(memoryview(array("b", [1, -2, 3])), 0.5, 50, 5, 20)
    with pytest.raises(ValueError, match="result 0 is 1.5"):
        replay(memoryview(array("d", [1.5])), 0.5, 50, 5, 20)
    record = bytes(seeded_record(7, 600))
    assert replay(memoryview(record)[::2], 0.1, 200, 20, 100).runs == replay(record[::2], 0.1, 200, 20, 100).runs
    with pytest.raises(TypeError, match="memory of single bytes"):
        _engine.replay(memoryview(array("i", [1, 2, 3])), 0.5, 50, 5, 20, "simulator", None, None, 0, None)


def test_the_initial_balance_is_the_one_the_runs_were_played_at():
    class Lying(int):
        def __float__(self):
            return 1e300

    record = seeded_record(8, 500)
    lying = replay(record, 0.1, Lying(200), 20, 100)
    assert lying.initial_balance == 200.0
    assert lying.runs == replay(record, 0.1, 200, 20, 100).runs


# ---- The runs as columns ----------------------------------------------------------------------------

def test_the_runs_behave_as_a_list_of_runs():
    record = seeded_record(9, 3000)
    runs = replay(record, 0.1, 200, 20, 100).runs
    plain_runs, _ = plain_replay.replay(record, 0.1, 200, 20, 100)
    as_list = [kestrel_odds.ReplayRun(*run) for run in plain_runs]
    assert len(runs) == len(as_list) > 10
    assert runs == as_list and as_list == runs and list(runs) == as_list
    assert runs[0] == as_list[0] and runs[-1] == as_list[-1] and runs[-len(runs)] == as_list[0]
    assert runs[3:9] == as_list[3:9] and runs[::-5] == as_list[::-5]
    assert runs != as_list[:-1] and runs != tuple(as_list)
    for index in (len(runs), -len(runs) - 1):
        with pytest.raises(IndexError):
            runs[index]


def test_a_long_records_balances_are_kept_as_their_range():
    record = seeded_record(10, 5000)
    every = replay(record, 0.1, 200, 20, 100, balances=True).balances
    ranged = replay(record, 0.1, 200, 20, 100, rules="simulator", balances=64)
    assert ranged.balances is None
    bucket, lowest, highest = ranged.balance_range
    assert bucket == 79 and len(lowest) == len(highest) == 64
    for i in range(64):
        part = every[i * bucket:(i + 1) * bucket]
        assert (lowest[i], highest[i]) == (min(part), max(part))
    short = replay(record[:64], 0.1, 200, 20, 100, balances=64)
    assert (list(short.balances), short.balance_range) == (list(every[:64]), None)


@pytest.mark.parametrize("column", [None, "a"])
@pytest.mark.parametrize("straddling", [b"\r\n", b"\r", b"\xc2\xa0", b"\xe3\x80\x80"])
def test_lines_read_alike_across_the_reading_s_chunks(tmp_path, column, straddling):
    # The engine reads a MiB at a time: a line's end or a character split between two reads.
    head = b"a,b\r\n" if column else b""
    for shift in range(-3, 3):
        filler = b"5\r\n" * ((2 ** 20 - len(head)) // 3 - 1)
        pad = 2 ** 20 - len(head) - len(filler) - len(straddling) // 2 + shift
        data = head + filler + b" " * max(pad - 1, 0) + b"3" + straddling + b"\n7\n36\r"
        path = tmp_path / "record"
        path.write_bytes(data)
        expected = read_as_the_interpreter_does(data, column)
        assert read_outcome(path, column) == expected
        assert expected[0] == "ok" or straddling == b"\r\n"


class Stop(Exception):
    pass


def refuse_to_go_on(done):
    raise Stop(done)


@pytest.mark.parametrize("work", [
    lambda progress: read_results(ROOT / "tests" / "fixtures" / "replay" / "record.txt", progress=progress),
    lambda progress: read_results(ROOT / "tests" / "fixtures" / "replay" / "table_log.csv", "result", progress=progress),
    lambda progress: replay(seeded_record(5, 20_000), 0.2, 150, 30, 80, progress=progress),
    lambda progress: replay(seeded_record(5, 20_000), 0.2, 150, 30, 80, rules="live", seed=3, progress=progress),
], ids=["a record", "a CSV column", "a replay", "a live replay"])
def test_the_record_and_its_replay_tell_their_progress(work):
    shares = []
    assert work(shares.append) == work(None)  # the same answer with a bar as without
    assert shares and shares[-1] == 1.0 and shares == sorted(shares) and all(0 <= s <= 1 for s in shares)
    with pytest.raises(Stop):  # a bar that fails stops the work, its error unchanged
        work(refuse_to_go_on)
