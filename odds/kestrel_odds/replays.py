"""replay: runs played back to back over a record of results, and how fair
the record looks.

A record is a sequence of results 0 to 36, as the wheel gave them. The runs
are played by the engine (C++, without the interpreter lock): each run
starts on the result after the last one of the run before, with the full
starting balance, by the rules of Kestrel_Simulator or of a live run; the
results at the end that do not finish a run are the leftover.

Beside the runs, two tests of the record against a fair single-zero wheel:
the counts of the pockets (a chi-square test), and the number of runs that
reached the goal against the exact odds of exact_odds (a two-sided binomial
test). Neither can show that a wheel is fair: a high p-value only says that
the record does not show it unfair.
"""
import csv
import math
import random
from array import array
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Final

from . import _engine
from .odds import Rules, exact_odds

POCKETS: Final = 37  # 0..36, each as likely on a fair wheel
# The chi-square test's rule of thumb: at least this many expected per pocket.
MIN_EXPECTED: Final = 5.0

# Each result's text as a record writes it.
_RESULTS: Final = {str(n): n for n in range(POCKETS)}


class RecordError(ValueError):
    """A record that cannot be replayed: a line that is not a result 0 to 36,
    no results at all, or a column that is not there. `line` is the line
    number (from 1) of the culprit, or None for the file as a whole."""

    def __init__(self, message: str, line: int | None = None) -> None:
        super().__init__(message)
        self.line = line


def _result(text: str, where: str, line: int, empty: str) -> int:
    value = _RESULTS.get(text)
    if value is None:
        if not (text.isascii() and text.isdigit() and int(text) < POCKETS):
            shown = empty if not text else f"{text!r}"
            raise RecordError(f"{where}line {line}: {shown} is not a result of the wheel (a whole number 0 to 36)",
                              line)
        value = int(text)
    return value


def _lines(path: Path, column: str | None) -> Iterator[tuple[int, str, str]]:
    """(line number, text, what an empty text is) of every result of the
    file, read as it goes."""
    with path.open(newline="", encoding="utf-8") as f:
        if column is None:
            for number, line in enumerate(f, 1):
                yield number, line.strip(), "an empty line"
            return
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None:
            return
        names = [name.strip() for name in header]
        if column not in names:
            raise RecordError(f"{path}: line 1: no column {column!r} (the header names {', '.join(map(repr, names))})",
                              1)
        index = names.index(column)
        for row in reader:
            if not row:  # a blank line between rows
                yield reader.line_num, "", "an empty line"
            else:
                yield reader.line_num, row[index].strip() if index < len(row) else "", f"no value of {column!r}"


def read_results(path: str | Path, column: str | None = None) -> bytes:
    """The results of a record file: one per line, or in the CSV column named
    `column` (its first line the header). The file is read line by line; the
    results are kept one byte each. A line that is not a whole number 0 to
    36, a missing column or a file without results raises RecordError with
    the line number; nothing is returned then."""
    path = Path(path)
    where = f"{path}: "
    results = bytearray()
    append = results.append
    try:
        for line, text, empty in _lines(path, column):
            append(_result(text, where, line, empty))
    except UnicodeDecodeError as error:
        raise RecordError(f"{path}: not a text file ({error.reason})") from None
    except csv.Error as error:
        raise RecordError(f"{path}: not a CSV file ({error})") from None
    if not results:
        raise RecordError(f"{path}: no results in the file")
    return bytes(results)


def _as_results(results: bytes | bytearray | memoryview | Iterable[int]) -> bytes:
    """The results as bytes, each checked to be an int 0 to 36."""
    if isinstance(results, (bytes, bytearray, memoryview)):
        packed = bytes(results)
        if packed and max(packed) >= POCKETS:
            index = next(i for i, value in enumerate(packed) if value >= POCKETS)
            raise ValueError(f"result {index} is {packed[index]}, not a number of the wheel (0 to 36)")
        return packed
    out = bytearray()
    for index, value in enumerate(results):
        if type(value) is not int or not 0 <= value < POCKETS:
            raise ValueError(f"result {index} is {value!r}, not a number of the wheel (an int 0 to 36)")
        out.append(value)
    return bytes(out)


# ---- The fairness tests ------------------------------------------------------------------

def chi_square_sf(statistic: float, df: int) -> float:
    """P(X >= statistic) for a chi-square X of an even `df`: the regularized
    upper incomplete gamma Q(df/2, statistic/2), which for a whole shape k is
    exp(-h) * sum of h**i / i! for i < k (summed in logs, so that no term
    overflows)."""
    if df % 2 or df <= 0:
        raise ValueError(f"df must be even and positive, got {df}")
    if statistic <= 0:
        return 1.0
    h = statistic / 2
    log_h = math.log(h)
    terms = [i * log_h - math.lgamma(i + 1) - h for i in range(df // 2)]
    top = max(terms)
    return min(1.0, math.exp(top) * math.fsum(math.exp(t - top) for t in terms))


def binomial_two_sided(k: int, n: int, p: float) -> float:
    """The probability, for a count of n trials of chance p, of a count no
    more likely than k (the two-sided binomial test); a relative tolerance
    of 1e-7 counts as equally likely counts of equal probability that
    rounding set apart."""
    if not 0 <= k <= n:
        raise ValueError(f"k must lie within 0..{n}, got {k}")
    if p <= 0 or p >= 1:
        certain = 0 if p <= 0 else n
        return 1.0 if k == certain else 0.0
    log_p, log_q = math.log(p), math.log1p(-p)
    base = math.lgamma(n + 1)

    def log_pmf(i: int) -> float:
        return base - math.lgamma(i + 1) - math.lgamma(n - i + 1) + i * log_p + (n - i) * log_q

    # The counts as likely as k or less lie in two tails: the pmf rises up
    # to the mode and falls after it, so each tail's edge is found by
    # bisection, and each tail is summed outward until its terms no longer
    # count.
    threshold = log_pmf(k) + math.log1p(1e-7)
    mode = min(n, int((n + 1) * p))

    def edge(lo: int, hi: int, rising: bool) -> int:
        """In lo..hi, where the pmf rises (falls): the last (first) count
        within the threshold, or lo - 1 (hi + 1) for none."""
        if rising:
            while lo <= hi:
                mid = (lo + hi) // 2
                if log_pmf(mid) <= threshold:
                    lo = mid + 1
                else:
                    hi = mid - 1
            return hi
        while lo <= hi:
            mid = (lo + hi) // 2
            if log_pmf(mid) <= threshold:
                hi = mid - 1
            else:
                lo = mid + 1
        return lo

    low, high = edge(0, mode, True), edge(mode, n, False)
    if low >= high - 1:  # every count is within it
        return 1.0

    def tail(start: int, stop: int, step: int) -> list[float]:
        logs: list[float] = []
        for i in range(start, stop, step):
            lp = log_pmf(i)
            if logs and lp < logs[0] - 80:  # e**-80 of the tail's largest term: nothing left to add
                break
            logs.append(lp)
        return logs

    logs = tail(low, -1, -1) + tail(high, n + 1, 1)
    if not logs:
        return 0.0
    top = max(logs)
    return min(1.0, math.exp(top) * math.fsum(math.exp(lp - top) for lp in logs))


HIGH_P_NOTE: Final = "a high p-value does not show the wheel is fair, only that this record does not show it unfair"


@dataclass(frozen=True, slots=True)
class PocketTest:
    """The pockets' counts against a fair single-zero wheel: Pearson's
    chi-square statistic over the 37 pockets (36 degrees of freedom) and its
    p-value, the chance of a statistic this large from a fair wheel."""

    counts: tuple[int, ...]  # by pocket 0..36
    expected: float          # per pocket
    statistic: float
    df: int
    p_value: float
    note: str


@dataclass(frozen=True, slots=True)
class GoalTest:
    """The runs that reached the goal against the exact odds: the count, the
    count expected from p_goal, and the two-sided binomial p-value (the
    chance from a fair wheel of a count no more likely than this one). With
    settings whose exact odds cannot be worked out (too large a chain), p_goal,
    expected and p_value are None."""

    runs: int
    reached: int
    p_goal: float | None
    expected: float | None
    statistic: int  # the count of runs that reached the goal
    p_value: float | None
    note: str


def pocket_test(results: bytes) -> PocketTest:
    n = len(results)
    counts = tuple(results.count(pocket) for pocket in range(POCKETS))
    expected = n / POCKETS
    statistic = math.fsum((c - expected) ** 2 / expected for c in counts) if n else 0.0
    df = POCKETS - 1
    p_value = chi_square_sf(statistic, df)
    notes = []
    if expected < MIN_EXPECTED:
        notes.append(f"too few results for the chi-square test: {expected:.2f} expected per pocket, below the "
                     f"{MIN_EXPECTED:.0f} it needs ({math.ceil(MIN_EXPECTED * POCKETS)} results), so the p-value "
                     "is rough")
    notes.append("it looks at how often each pocket came up, not at the order of the results")
    notes.append(HIGH_P_NOTE)
    return PocketTest(counts, expected, statistic, df, p_value, "; ".join(notes))


def goal_test(reached: int, runs: int, p_goal: float | None, why: str = "") -> GoalTest:
    """The test of `reached` of `runs` at the exact odds p_goal; none when
    p_goal is None, for the reason `why`."""
    notes = []
    if p_goal is None:
        notes.append(f"the exact odds of these settings cannot be worked out ({why}): no test")
        return GoalTest(runs, reached, None, None, reached, None, "; ".join(notes))
    expected = runs * p_goal
    p_value = binomial_two_sided(reached, runs, p_goal)
    if runs == 0:
        notes.append("no run finished: nothing to test")
    elif min(expected, runs - expected) < MIN_EXPECTED:
        notes.append(f"too few runs: {expected:.2f} of {runs} expected to reach the goal, so only a large "
                     "difference could show")
    notes.append("the runs are compared with the exact odds of a fair wheel")
    notes.append(HIGH_P_NOTE)
    return GoalTest(runs, reached, p_goal, expected, reached, p_value, "; ".join(notes))


# ---- The replay -----------------------------------------------------------------------------

@dataclass(frozen=True, slots=True)
class ReplayRun:
    """One run of a replay: its first result's index in the record, how many
    results it took, its outcome text (as Kestrel_Simulator answers, or as a
    live run reports) and its final balance."""

    start: int
    spins: int
    outcome: str
    final_balance: float


@dataclass(frozen=True, slots=True)
class Replay:
    """The runs of a record, the leftover results at its end (not a run),
    and the fairness tests. `balances`, when asked for, holds the balance
    after every result of the record (of the leftover too)."""

    rules: Rules
    results: int
    runs: list[ReplayRun]
    leftover: int
    initial_balance: float
    goal_outcome: str
    pocket_test: PocketTest
    goal_test: GoalTest
    balances: array[float] | None

    @property
    def reached(self) -> int:
        """How many runs reached the goal."""
        return sum(run.outcome == self.goal_outcome for run in self.runs)


GOAL_OUTCOMES: Final[dict[str, str]] = {"simulator": "yes", "live": "Won"}


def replay(results: bytes | bytearray | memoryview | Iterable[int], base_unit: float, initial_balance: float,
           goal: float, max_loss: float, *, rules: Rules = "simulator", max_street: float | None = None,
           seed: int | None = None, balances: bool = False) -> Replay:
    """Replays `results` (bytes, or ints 0 to 36) run after run with these
    settings, under the rules of Kestrel_Simulator ("simulator") or of a
    live run ("live": the free street after a zero drawn by
    random.Random(seed).choice, so a seed replays alike; a run's first
    anchor is the last result other than zero before it, the record's first
    run anchoring on 17 as the simulator does; every pass bets; max_street
    the table limit in units per street). Settings are taken as exact_odds
    takes them; settings under which a run ends before its first spin, or
    whose stakes round to nothing, are a ValueError, and so is a result out
    of range (with its index)."""
    if seed is not None and rules == "simulator":
        raise ValueError("seed applies to the live rules only (rules='live')")
    packed = _as_results(results)
    choice = random.Random(seed).choice if rules == "live" else None
    runs, leftover, balance_bytes = _engine.replay(packed, base_unit, initial_balance, goal, max_loss, rules,
                                                   max_street, choice, balances)
    played = [ReplayRun(*run) for run in runs]
    goal_outcome = GOAL_OUTCOMES[rules]
    p_goal: float | None = None
    why = ""
    try:
        p_goal = exact_odds(base_unit, initial_balance, goal, max_loss, rules=rules, max_street=max_street).p_goal
    except ValueError as error:  # ChainTooLarge, or a chain the engine does not solve
        why = str(error)
    reached = sum(run.outcome == goal_outcome for run in played)
    return Replay(rules, len(packed), played, leftover, round(float(initial_balance), 2), goal_outcome,
                  pocket_test(packed), goal_test(reached, len(played), p_goal, why),
                  None if balance_bytes is None else array("d", balance_bytes))
