"""sweep: the exact odds of every combination of settings, on every core.

Each setting of a sweep is one exact_odds call, whose chain the engine works
out without the interpreter lock: a pool of threads works out many settings
at once. (What a setting does with the lock held, its money tables and its
result, takes about as long as a small setting's chain: sweeps of small
settings gain less from more workers than sweeps of large ones.)
`iter_sweep` hands the rows over one by one, in order, with only a few
settings ahead of the one handed over in work or waiting (its memory stays
the same however long the sweep is); `sweep` keeps every row (a small tuple
each: the distributions are not kept).
"""
import itertools
import os
import time
from collections import deque
from collections.abc import Generator, Iterable, Iterator
from typing import Any, NamedTuple, TypeAlias

from . import _engine
from .odds import ExactOdds, Rules, exact_odds
from .settings import refusal

# One setting of a sweep: (base_unit, goal, max_loss, max_street), as given.
Setting: TypeAlias = tuple[Any, ...]

# Pieces of work in work or waiting per worker, ahead of the row handed over:
# enough that no worker waits for a slow setting at the head, few enough to
# hold; a piece is at most MAX_PER_TASK settings.
AHEAD_PER_WORKER = 4
MAX_PER_TASK = 16


class SweepRow(NamedTuple):
    """The exact end of a run with one setting of a sweep.

    The numbers are exact_odds' (expected_change is the expected final
    balance less the initial balance as the run rounds it); for a setting
    whose base unit is not eligible, `ineligible` says why and the numbers
    are None.
    """

    base_unit: float
    goal: float
    max_loss: float
    max_street: float | None
    p_goal: float | None
    outcomes: dict[str, float] | None
    expected_balance: float | None
    expected_change: float | None
    expected_spins: float | None
    ineligible: str | None


class Sweep(list[SweepRow]):
    """Every row of a sweep, in its order: base units varying slowest, then
    goals, loss limits and table limits, each in the order given."""

    def to_dataframe(self) -> Any:
        """The rows as a pandas DataFrame, a column per field (needs pandas,
        the `pandas` extra)."""
        import importlib

        pandas = importlib.import_module("pandas")  # the `pandas` extra
        return pandas.DataFrame(self, columns=SweepRow._fields)


class _Stopped(Exception):
    """The sweep ended early: a setting still in work stops."""


def _axis(name: str, values: object) -> tuple[object, ...]:
    """The values of one input: a single one, or each of a sequence."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        return (values,)  # a single value (a text is one too: exact_odds refuses it)
    items = tuple(values)
    if not items:
        raise ValueError(f"{name} is empty: there is no setting to work out")
    return items


def _refusal(initial_balance: float, rules: str, setting: Setting) -> Exception | None:
    """What exact_odds raises for this setting before any work, or None when
    it takes it. A base unit the base-unit search would not take (zero or
    less, above the goal...) is no refusal: its row says why; the setting's
    other values are checked all the same."""
    base_unit, goal, max_loss, max_street = setting
    refused = refusal(base_unit, initial_balance, goal, max_loss, rules, max_street)
    if refused is not None and getattr(refused, "setting", None) == "base_unit" and _never_eligible(setting, initial_balance):
        refused = refusal(1, initial_balance, goal, max_loss, rules, max_street)
    return refused


def _never_eligible(setting: Setting, initial_balance: float) -> bool:
    base_unit, goal, max_loss, _ = setting
    try:
        return not _engine.eligible(base_unit, initial_balance, goal, max_loss)
    except (TypeError, ValueError):  # not a number the search compares: the check's refusal says so
        return False


def _ineligible(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> str | None:
    """Why the base-unit search would not take this base unit, or None.

    The search's own rule decides; to name the amount it fails on, the rule
    is asked of each comparison alone, in its order (the base unit in place
    of the other two amounts, which it never passes)."""
    if _engine.eligible(base_unit, initial_balance, goal, max_loss):
        return None
    b = base_unit
    if not b > 0:  # (the probes below stand the base unit in for amounts, which it then fails too)
        return "the base unit is not above zero"
    for name, probe in (("goal", (b, b, goal, b)), ("initial balance", (b, initial_balance, b, b)),
                        ("loss limit", (b, b, b, max_loss))):
        if not _engine.eligible(*probe):
            return f"the base unit is above the {name}"
    return "the base unit is not above zero"


def _note(setting: Setting) -> str:
    base_unit, goal, max_loss, max_street = setting
    street = "" if max_street is None else f", max_street={max_street!r}"
    return f"in the sweep at base_unit={base_unit!r}, goal={goal!r}, max_loss={max_loss!r}{street}"


class _Grid:
    """The settings of a sweep, checked as exact_odds checks them."""

    def __init__(self, initial_balance: float, base_units: object, goals: object, max_losses: object,
                 rules: Rules, max_street: object) -> None:
        self.initial_balance = initial_balance
        self.rules = rules
        self.axes = (_axis("base_units", base_units), _axis("goals", goals), _axis("max_losses", max_losses),
                     _axis("max_street", max_street))
        self._check()

    def __len__(self) -> int:
        n = 1
        for axis in self.axes:
            n *= len(axis)
        return n

    def settings(self) -> Iterator[Setting]:
        return itertools.product(*self.axes)

    def _check(self) -> None:
        """Raises what exact_odds raises for the first setting it refuses, in
        the sweep's order; each value is checked once.

        exact_odds checks each value on its own, so a setting is refused when
        one of its values is: with the values of the first setting, which it
        takes, standing in for the others'."""
        first: Setting = tuple(axis[0] for axis in self.axes)
        self._raise_refusal(first)
        firsts_refused = []  # per input, the first setting refused for one of its values
        for position, axis in enumerate(self.axes):
            for index, value in enumerate(axis):
                setting = list(first)
                setting[position] = value
                if _refusal(self.initial_balance, self.rules, tuple(setting)) is not None:
                    firsts_refused.append(tuple(index if i == position else 0 for i in range(len(self.axes))))
                    break
        if firsts_refused:
            earliest = min(firsts_refused)
            self._raise_refusal(tuple(axis[i] for axis, i in zip(self.axes, earliest)))

    def _raise_refusal(self, setting: Setting) -> None:
        refusal = _refusal(self.initial_balance, self.rules, setting)
        if refusal is not None:
            raise refusal

    def ineligible_row(self, setting: Setting) -> SweepRow | None:
        base_unit, goal, max_loss, max_street = setting
        why = _ineligible(base_unit, self.initial_balance, goal, max_loss)
        if why is None:
            return None
        return SweepRow(base_unit, goal, max_loss, max_street, None, None, None, None, None, why)


def _row(setting: Setting, odds: ExactOdds) -> SweepRow:
    base_unit, goal, max_loss, max_street = setting
    return SweepRow(base_unit, goal, max_loss, max_street, odds.p_goal, odds.outcomes, odds.expected_balance,
                    odds.expected_balance - odds.initial_balance, odds.expected_spins, None)


def _workers(workers: int | None) -> int | None:
    """The workers asked for; None leaves it to the sweep (see _rows)."""
    if workers is None:
        return None
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers!r}")
    return workers


def iter_sweep(initial_balance: float, *, base_units: float | Iterable[float], goals: float | Iterable[float],
               max_losses: float | Iterable[float], rules: Rules = "simulator",
               max_street: float | Iterable[float | None] | None = None,
               workers: int | None = None) -> Generator[SweepRow, None, None]:
    """The rows of the sweep one by one, in `sweep`'s order, as they are
    worked out: only a few settings per worker are ahead of the row handed
    over, however long the sweep is.

    The settings are checked before any work. Ending the iteration early
    (leaving a loop, closing it, an error, Ctrl+C) cancels the settings not
    begun, stops those in work within a fraction of a second, and waits for
    the workers to end.
    """
    grid = _Grid(initial_balance, base_units, goals, max_losses, rules, max_street)
    return _rows(grid, _workers(workers))


def sweep(initial_balance: float, *, base_units: float | Iterable[float], goals: float | Iterable[float],
          max_losses: float | Iterable[float], rules: Rules = "simulator",
          max_street: float | Iterable[float | None] | None = None, workers: int | None = None) -> Sweep:
    """The exact odds of every combination of the settings given.

    base_units, goals, max_losses and (under the live rules) max_street are
    each one value or a sequence of them; every combination is worked out
    with exact_odds (and refused as exact_odds refuses it: an empty sequence
    is a ValueError too), by `workers` threads at once. By default the
    settings are timed on the calling thread: while they take under
    SERIAL_BELOW seconds each on the whole the sweep goes on there (threads
    would only hand the interpreter lock to and fro), past that on one
    thread per core. A base unit the base-unit search would not take (above the goal,
    the balance or the loss limit) gives a row that says why, without
    numbers. For sweeps too long to keep, iter_sweep hands the rows over one
    by one.
    """
    return Sweep(iter_sweep(initial_balance, base_units=base_units, goals=goals, max_losses=max_losses, rules=rules,
                            max_street=max_street, workers=workers))


# How often the main thread, waiting for a row, takes a Ctrl+C: a signal
# handler runs only there, between two pieces of Python code.
SIGNALS_EVERY = 0.05  # seconds

# Without a number of workers asked for, the settings are worked out on the
# calling thread, timed, while they take less than this each on the whole:
# handing the interpreter lock between threads costs more than such chains
# give (400 settings of 0.3 ms each take longer on 15 threads than on one).
# The rest of a sweep of longer ones goes to one thread per core.
SERIAL_BELOW = 0.002  # seconds a setting


def _rows(grid: _Grid, workers: int | None) -> Generator[SweepRow, None, None]:
    import threading
    from concurrent.futures import Future, ThreadPoolExecutor, wait  # only for a sweep: it costs an import

    stop = threading.Event()

    def stop_if_asked(_done: float) -> None:  # called by the engine about ten times a second
        if stop.is_set():
            raise _Stopped

    def work(settings: list[Setting]) -> tuple[list[SweepRow], Exception | None]:
        """The rows of these settings, up to the first that fails, and its error."""
        rows: list[SweepRow] = []
        for setting in settings:
            if stop.is_set():
                raise _Stopped
            row = grid.ineligible_row(setting)
            if row is None:
                base_unit, goal, max_loss, max_street = setting
                try:
                    odds = exact_odds(base_unit, grid.initial_balance, goal, max_loss, rules=grid.rules,
                                      max_street=max_street, progress=stop_if_asked)
                except _Stopped:
                    raise
                except Exception as error:
                    error.add_note(_note(setting))
                    return rows, error
                row = _row(setting, odds)
            rows.append(row)
        return rows, None

    settings = grid.settings()
    if workers is None:
        took, done = 0.0, 0
        for setting in settings:  # on this thread while the settings are short on the whole
            started = time.perf_counter()
            rows, error = work([setting])
            took += time.perf_counter() - started
            done += 1
            yield from rows
            if error is not None:
                raise error
            if took >= SERIAL_BELOW * done:
                break
        else:
            return
        workers = os.cpu_count() or 1

    # A piece of work is a few settings: each hand-over between threads costs
    # about as much as a short setting (sweeps of small settings mostly hold
    # the interpreter lock), while a sweep too short to share out evenly
    # takes one setting at a time.
    per_task = max(1, min(MAX_PER_TASK, len(grid) // (workers * AHEAD_PER_WORKER)))
    ahead: deque[Future[tuple[list[SweepRow], Exception | None]]] = deque()
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="kestrel-sweep")
    try:
        while True:
            while len(ahead) < workers * AHEAD_PER_WORKER:
                task = list(itertools.islice(settings, per_task))
                if not task:
                    break
                ahead.append(pool.submit(work, task))
            if not ahead:
                return
            head = ahead[0]
            while not head.done():
                wait([head], timeout=SIGNALS_EVERY)
            ahead.popleft()
            rows, error = head.result()
            yield from rows
            if error is not None:
                raise error
    finally:
        stop.set()
        for pending in ahead:
            pending.cancel()
        pool.shutdown(wait=True)
