"""replay: runs played back to back over a record of results.

A record is a sequence of results 0 to 36, as the wheel gave them. The runs
are played by the engine (C++, without the interpreter lock): each run
starts on the result after the last one of the run before, with the full
starting balance, by the rules of Kestrel_Simulator or of a live run; the
results at the end that do not finish a run are the leftover. The runs are
kept as columns, a run made when it is asked for. Beside the runs, the
record's fairness tests (see fairness).
"""
import operator
from array import array
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Final, NamedTuple, overload

from . import _engine
from .fairness import HIGH_P_NOTE, GoalTest, PocketTest, goal_count_law, goal_test, pocket_test
from .odds import Rules, exact_odds

__all__ = ["HIGH_P_NOTE", "BalanceRange", "Replay", "ReplayRun", "ReplayRuns", "replay", "seed_refusal"]

# Memory whose items are single bytes, taken as it is; wider items are read item by item.
_BYTE_FORMATS: Final = ("B", "b", "c")


def _as_results(results: bytes | bytearray | memoryview | Iterable[int]) -> bytes | bytearray | memoryview:
    """The results as bytes-like memory of single bytes, or bytes of ints
    each checked to be a byte: the engine checks every byte to be a pocket,
    and refuses one in the same words as a value no byte holds."""
    if isinstance(results, (bytes, bytearray)):
        return results
    if isinstance(results, memoryview):
        # A byte's format may carry a byte-order mark ('<B', as ctypes writes
        # it), which says nothing of one byte: the engine reads it alike.
        single = results.format.lstrip("@=<>!") if results.itemsize == 1 else None
        if results.ndim == 1 and single in _BYTE_FORMATS and results.c_contiguous:
            return results
        if results.ndim == 1 and single in ("B", "c"):
            return results.tobytes()
        if results.ndim == 1 and single == "b":
            results = memoryview(results.tobytes()).cast("b")
        items = results.tolist()
        results = items if isinstance(items, list) else [items]
    out = bytearray()
    try:
        values = iter(results)
    except TypeError:
        raise TypeError(f"results must be bytes-like or an iterable of ints, not {type(results).__name__}") from None
    for index, value in enumerate(values):
        if type(value) is not int or not 0 <= value <= 255:
            raise ValueError(f"result {index} is {value!r}, {_engine.NOT_A_POCKET}")
        out.append(value)
    return bytes(out)


def seed_refusal(seed: object, rules: object) -> ValueError | None:
    """What replay raises for a seed under these rules (a seed draws the
    live rules' free street after a zero), its `setting` attribute naming
    the seed, or None when it takes it."""
    if seed is None or rules != "simulator":
        return None
    refused = ValueError(f"seed {_engine.LIVE_ONLY}")
    refused.setting = "seed"  # type: ignore[attr-defined]
    return refused


class ReplayRun(NamedTuple):
    """One run of a replay: its first result's index in the record, how many
    results it took, its outcome text (as Kestrel_Simulator answers, or as a
    live run reports) and its final balance."""

    start: int
    spins: int
    outcome: str
    final_balance: float


class ReplayRuns(Sequence[ReplayRun]):
    """The runs of a replay as the engine keeps them, column by column: the
    index after each run's last result, its outcome (an index into
    `outcome_texts`) and its final balance. A ReplayRun is made when one is
    asked for; indexing, slicing (a list), iteration and equality (with
    another replay's runs or a list of ReplayRun) are a list's."""

    __slots__ = ("ends", "outcome_codes", "final_balances", "outcome_texts")

    def __init__(self, ends: bytes, outcome_codes: bytes, final_balances: bytes, outcome_texts: tuple[str, ...]) -> None:
        self.ends: Final = memoryview(ends).cast("q")
        self.outcome_codes: Final = outcome_codes
        self.final_balances: Final = memoryview(final_balances).cast("d")
        self.outcome_texts: Final = outcome_texts

    def __len__(self) -> int:
        return len(self.outcome_codes)

    def _run(self, i: int) -> ReplayRun:
        start = self.ends[i - 1] if i else 0
        end = self.ends[i]
        return ReplayRun(start, end - start, self.outcome_texts[self.outcome_codes[i]], self.final_balances[i])

    @overload
    def __getitem__(self, index: int) -> ReplayRun: ...
    @overload
    def __getitem__(self, index: slice) -> list[ReplayRun]: ...
    def __getitem__(self, index: int | slice) -> ReplayRun | list[ReplayRun]:
        if isinstance(index, slice):
            return [self._run(i) for i in range(*index.indices(len(self)))]
        i = operator.index(index)
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError("run index out of range")
        return self._run(i)

    def __iter__(self) -> Iterator[ReplayRun]:
        texts = self.outcome_texts
        start = 0
        for end, code, balance in zip(self.ends, self.outcome_codes, self.final_balances):
            yield ReplayRun(start, end - start, texts[code], balance)
            start = end

    def count_outcome(self, outcome: str) -> int:
        """How many runs ended with this outcome text."""
        return sum(self.outcome_codes.count(code) for code, text in enumerate(self.outcome_texts) if text == outcome)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, ReplayRuns) and self.outcome_texts == other.outcome_texts:
            return (self.ends == other.ends and self.outcome_codes == other.outcome_codes
                    and self.final_balances == other.final_balances)
        if isinstance(other, (ReplayRuns, list)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # as a list's

    def __repr__(self) -> str:
        return repr(list(self))


class BalanceRange(NamedTuple):
    """The balances over a long record, in bounded memory: the lowest and
    the highest balance of each bucket of `bucket` results (the last bucket
    may hold fewer)."""

    bucket: int
    lowest: array[float]
    highest: array[float]


class Replay(NamedTuple):
    """What replay answers: the runs of a record (`runs`, each a
    ReplayRun), the leftover results at its end (not a run), how many runs
    reached the goal (`reached`), and the fairness tests. `balances`, when asked for, holds the balance
    after every result of the record (of the leftover too); `balance_range`
    their lowest and highest by bucket, when fewer points than results were
    asked for."""

    rules: Rules
    results: int
    runs: ReplayRuns
    leftover: int
    initial_balance: float
    goal_outcome: str
    pocket_test: PocketTest
    goal_test: GoalTest
    balances: array[float] | None
    balance_range: BalanceRange | None = None

    @property
    def reached(self) -> int:
        """How many runs reached the goal."""
        return self.runs.count_outcome(self.goal_outcome)


def replay(results: bytes | bytearray | memoryview | Iterable[int], base_unit: float, initial_balance: float,
           goal: float, max_loss: float, *, rules: Rules = "simulator", max_street: float | None = None,
           seed: int | None = None, balances: bool | int = False,
           progress: Callable[[float], object] | None = None) -> Replay:
    """Replays `results` (bytes, or ints 0 to 36) run after run with these
    settings, under the rules of Kestrel_Simulator ("simulator") or of a
    live run ("live": the free street after a zero drawn by
    random.Random(seed).choice, so a seed replays alike; a run's first
    anchor is the last result other than zero before it, the record's first
    run anchoring on 17 as the simulator does; every pass bets; max_street
    the table limit in units per street). Settings are taken as exact_odds
    takes them; settings under which a run ends before its first spin, or
    whose stakes round to nothing, are a ValueError, and so is a result out
    of range (with its index). `balances`: True keeps the balance after
    every result; a number N of points keeps them when the record has at
    most N results, else their lowest and highest over N buckets.
    `progress`, when given, is called with the share of the record played
    so far (0 to 1) about ten times a second while the runs are played, and
    with 1.0 once they are; an exception it raises stops the replay and
    comes out of it.

    Returns a Replay: the runs (each a ReplayRun: its first result's
    index, its spins, its outcome text and final balance), the leftover
    results, how many runs reached the goal (`reached`), and how fair the
    record looks (pocket_test: each pocket's share against 1/37; goal_test:
    the runs that reached the goal against the exact law of that count for
    a record of this length on a fair wheel).

    >>> record = bytes([5, 17, 32, 0, 9, 14, 26, 3, 21, 30])
    >>> played = replay(record, 1, 100, 20, 50)
    >>> len(played.runs), played.reached, played.leftover
    (4, 2, 2)
    >>> played.runs[0]
    ReplayRun(start=0, spins=2, outcome='yes', final_balance=138.0)
    >>> [(run.outcome, run.final_balance) for run in played.runs]
    [('yes', 138.0), ('no', 78.0), ('yes', 138.0), ('no', 78.0)]
    """
    refused = seed_refusal(seed, rules)
    if refused is not None:
        raise refused
    packed = _as_results(results)
    if balances is True:
        points = max(len(packed), 1)
    elif balances is False:
        points = 0
    elif not isinstance(balances, int):
        raise TypeError(f"balances must be True, False or a number of points, not {type(balances).__name__}")
    else:
        points = int.__index__(balances)  # the int it holds, whatever a subclass's __index__ answers
        if points < 0:
            raise ValueError(f"balances must be True, False or a number of points, got {points!r}")
    choice = None
    if rules == "live":
        import random  # the live rules' draw alone

        choice = random.Random(seed).choice
    ends, codes, finals, leftover, counts, kept, texts, initial = _engine.replay(
        packed, base_unit, initial_balance, goal, max_loss, rules, max_street, choice, points, progress)
    runs = ReplayRuns(ends, codes, finals, texts)
    goal_outcome = _engine.OUTCOMES[rules][0]  # (the goal's text first)
    n = len(packed)
    p_goal: float | None = None
    law: list[float] | None = None
    why = ""
    try:
        odds = exact_odds(base_unit, initial_balance, goal, max_loss, rules=rules, max_street=max_street)
        p_goal = odds.p_goal
        law = goal_count_law(odds.spins_by_outcome(), odds.spins_left, n)
    except ValueError as error:  # ChainTooLarge, or a chain the engine does not solve
        why = str(error)
    every: array[float] | None = None
    ranges: BalanceRange | None = None
    if kept is not None and n <= points:
        every = array("d", kept)
    elif kept is not None:
        pairs = array("d", kept)
        ranges = BalanceRange(-(-n // points), pairs[0::2], pairs[1::2])
    return Replay(rules, n, runs, leftover, initial, goal_outcome, pocket_test(counts),
                  goal_test(runs.count_outcome(goal_outcome), len(runs), n, p_goal, law, why), every, ranges)
