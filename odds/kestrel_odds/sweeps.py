"""sweep: the exact odds of every combination of settings, on every core.

A run plays alike whatever its goal until its balance first reaches the
goal: the settings of a sweep that differ only by their goal are answered
from one chain, the largest goal's (a "job"), which the engine works out
without the interpreter lock, each row within some units in the last place
of exact_odds' own (a goal that chain might not answer as its own chain
would, near one of the engine's limits, is worked out on its own). A pool of
threads works out many jobs at once, each job on one thread. `iter_sweep`
hands the rows over one by one, in order, with only a few jobs ahead of the
row handed over in work or waiting (its memory stays the same however many
base units the sweep has); `sweep` keeps every row (a small tuple each: the
distributions are not kept).
"""
import contextlib
import itertools
import os
import threading
import time
import weakref
from collections.abc import Callable, Generator, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias, cast

from . import _engine
from ._engine import ChainTooLarge
from .odds import ExactOdds, Rules, exact_odds
from . import odds as _odds  # (its CHAIN_LIMITS: the limits exact_odds works within)
from .settings import Setting
from .search import NOT_A_LIST
from .search import ineligible as _ineligible
from .settings import refusal

if TYPE_CHECKING:
    from .best_play import BestPlay

# One setting of a sweep: (base_unit, goal, max_loss, max_street), as given.
Point: TypeAlias = tuple[Any, ...]

# Jobs in work or waiting per worker, ahead of the row handed over: one in
# work and one done, so that a worker seldom waits for a slow job at the
# head, while a sweep left early has little more to finish.
AHEAD_PER_WORKER = 2
# More workers than this per core would only contend for the interpreter lock
# (and a thread each).
MAX_WORKERS_PER_CORE = 8


class SweepRow(NamedTuple):
    """One row of a sweep: a setting and the exact end of a run with it.

    base_unit, goal, max_loss and max_street: the setting, as given;
    p_goal: the probability of reaching the goal (a fraction 0 to 1);
    outcomes: the probability of each outcome text; expected_balance and
    expected_spins: the mean final balance and number of spins;
    expected_change: the mean final balance less the initial balance as
    the run rounds it (money; below zero for a mean loss). For a setting
    whose base unit is not eligible, `ineligible` says why and the numbers
    are None. With best_play, p_best: the best chance of the goal that any
    plan of one standard bet a spin has with the setting's money, and
    efficiency: p_goal over it (see ExactOdds.best_play); None without it,
    where the setting is not eligible, where p_best is 0 (efficiency), or
    where the best plan passes its limits.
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
    p_best: float | None = None
    efficiency: float | None = None


class Sweep(list[SweepRow]):
    """Every row of a sweep (a list of SweepRow), in its order: base units
    varying slowest, then goals, loss limits and table limits, each in the
    order given."""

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
    if isinstance(values, NOT_A_LIST) or not isinstance(values, Iterable):
        return (values,)  # a single value (a text or bytes is one too: exact_odds refuses it)
    items = tuple(values)
    if not items:
        raise ValueError(f"{name} is empty: there is no setting to work out")
    return items


def _refusal(initial_balance: float, rules: str, setting: Point) -> Exception | None:
    """What exact_odds raises for this setting before any work, or None when
    it takes it. A base unit the base-unit search would not take (zero or
    less, above the goal...) is no refusal: its row says why; the setting's
    other values are checked all the same."""
    base_unit, goal, max_loss, max_street = setting
    refused = refusal(base_unit, initial_balance, goal, max_loss, rules, max_street)
    if refused is not None and getattr(refused, "setting", None) == "base_unit" and _never_eligible(setting, initial_balance):
        refused = refusal(1, initial_balance, goal, max_loss, rules, max_street)
    return refused


def _never_eligible(setting: Point, initial_balance: float) -> bool:
    base_unit, goal, max_loss, _ = setting
    try:
        return not _engine.eligible(base_unit, initial_balance, goal, max_loss)
    except (TypeError, ValueError):  # not a number the search compares: the check's refusal says so
        return False


def _note(setting: Point) -> str:
    base_unit, goal, max_loss, max_street = setting
    street = "" if max_street is None else f", max_street={max_street!r}"
    return f"in the sweep at base_unit={base_unit!r}, goal={goal!r}, max_loss={max_loss!r}{street}"


class _Grid:
    """The settings of a sweep, checked as exact_odds checks them."""

    def __init__(self, initial_balance: float, base_units: object, goals: object, max_losses: object,
                 rules: Rules, max_street: object, best_play: bool = False) -> None:
        self.initial_balance = initial_balance
        self.rules = rules
        self.best_play = best_play
        self.axes = (_axis("base_units", base_units), _axis("goals", goals), _axis("max_losses", max_losses),
                     _axis("max_street", max_street))
        self._check()
        self._count = 1  # asked for a few times per setting: counted once
        for axis in self.axes:
            self._count *= len(axis)

    def __len__(self) -> int:
        return self._count

    def settings(self) -> Iterator[Point]:
        return itertools.product(*self.axes)

    @property
    def jobs_per_base_unit(self) -> int:
        """The jobs of one base unit: a job per loss limit and table limit."""
        return len(self.axes[2]) * len(self.axes[3])

    @property
    def job_count(self) -> int:
        return len(self.axes[0]) * self.jobs_per_base_unit

    def jobs(self) -> Iterator["_Job"]:
        """The settings by chain: a job per base unit, loss limit and table
        limit (in the sweep's order of them), each holding every goal with
        its row's place in the sweep."""
        base_units, goals, max_losses, max_streets = self.axes
        for b, base_unit in enumerate(base_units):
            for l, max_loss in enumerate(max_losses):
                for m, max_street in enumerate(max_streets):
                    places = [((b * len(goals) + g) * len(max_losses) + l) * len(max_streets) + m
                              for g in range(len(goals))]
                    yield _Job(base_unit, max_loss, max_street, tuple(zip(places, goals)))

    def _check(self) -> None:
        """Raises what exact_odds raises for the first setting it refuses, in
        the sweep's order; each value is checked once.

        exact_odds checks each value on its own, so a setting is refused when
        one of its values is: with the values of the first setting, which it
        takes, standing in for the others'."""
        first: Point = tuple(axis[0] for axis in self.axes)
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

    def _raise_refusal(self, setting: Point) -> None:
        refusal = _refusal(self.initial_balance, self.rules, setting)
        if refusal is not None:
            raise refusal

    def ineligible_row(self, setting: Point) -> SweepRow | None:
        base_unit, goal, max_loss, max_street = setting
        why = _ineligible(base_unit, self.initial_balance, goal, max_loss)
        if why is None:
            return None
        return SweepRow(base_unit, goal, max_loss, max_street, None, None, None, None, None, why)


class _Job(NamedTuple):
    """The settings of one chain: a base unit, loss limit and table limit,
    and each goal with its row's place in the sweep, in the sweep's order."""

    base_unit: Any
    max_loss: Any
    max_street: Any
    goals: tuple[tuple[int, Any], ...]

    def setting(self, goal: Any) -> Point:
        return self.base_unit, goal, self.max_loss, self.max_street


class _GoalOdds(NamedTuple):
    """What a row holds of the end of a run with one goal, as the chain of
    a larger goal answers it (the figures of ExactOdds' own names)."""

    p_goal: float
    outcomes: dict[str, float]
    expected_balance: float
    expected_spins: float
    initial_balance: float


def _goal_odds(grid: _Grid, job: _Job, goals: list[Any],
               progress: Callable[[float], object]) -> list[_GoalOdds | ExactOdds | Exception]:
    """The end of a run for each of `goals` (eligible goals of the job, in
    its order): from the chain of the largest, or, for a goal that chain
    does not answer, exact_odds' own; a refusal in its place. What follows a
    refusal is left out: the sweep ends at it."""
    try:
        names, initial, answers = _engine.solve_goals(job.base_unit, grid.initial_balance, goals, job.max_loss,
                                                      grid.rules, job.max_street, *_odds.CHAIN_LIMITS, progress)
    except _Stopped:
        raise
    except Exception:  # noqa: BLE001 - each goal on its own, then, as exact_odds answers or refuses it
        answers = (None,) * len(goals)
    found: list[_GoalOdds | ExactOdds | Exception] = []
    for goal, answer in zip(goals, answers):
        if isinstance(answer, tuple):
            probabilities, expected_balance, expected_spins = answer
            found.append(_GoalOdds(probabilities[0], dict(zip(names, probabilities)), expected_balance,
                                   expected_spins, initial))
            continue
        if answer is None:
            try:
                found.append(exact_odds(job.base_unit, grid.initial_balance, goal, job.max_loss, rules=grid.rules,
                                        max_street=job.max_street, progress=progress))
                continue
            except _Stopped:
                raise
            except Exception as error:  # noqa: BLE001 - the row's, with its setting
                answer = error
        found.append(answer)
        break
    return found


def _answer(grid: _Grid, job: _Job, progress: Callable[[float], object]) -> list[tuple[int, "_Result"]]:
    """The rows of a job, each with its place in the sweep, or the error
    that ends the sweep there (the rows after it in the job left out)."""
    ineligible = [grid.ineligible_row(job.setting(goal)) for _, goal in job.goals]
    eligible = [goal for (_, goal), row in zip(job.goals, ineligible) if row is None]
    found = iter(_goal_odds(grid, job, eligible, progress) if eligible else [])
    rows: list[tuple[int, _Result]] = []
    for (place, goal), row in zip(job.goals, ineligible):
        if row is None:
            setting = job.setting(goal)
            odds = next(found, None)
            if odds is None:  # past a refusal
                break
            try:
                if isinstance(odds, Exception):
                    raise odds
                row = _row(setting, odds, _best_play(grid, setting, odds, progress) if grid.best_play else None)
            except _Stopped:
                raise
            except Exception as error:  # noqa: BLE001 - the row's, with its setting
                error.add_note(_note(setting))
                rows.append((place, (None, error)))
                break
        rows.append((place, (row, None)))
    return rows


def _best_play(grid: _Grid, setting: Point, odds: "_GoalOdds | ExactOdds",
               progress: Callable[[float], object]) -> "BestPlay | None":
    """The setting's best one-bet plan; None past its limits (the row's
    other figures hold)."""
    from .best_play import BestPlay  # (imported when a sweep asks for it)

    base_unit, goal, max_loss, max_street = setting
    try:  # one thread each: the sweep's workers are the threads
        return BestPlay(Setting(base_unit, grid.initial_balance, goal, max_loss, grid.rules, max_street),
                        odds.p_goal, threads=1, progress=progress)
    except ChainTooLarge:
        return None


def _row(setting: Point, odds: "_GoalOdds | ExactOdds", best: "BestPlay | None" = None) -> SweepRow:
    base_unit, goal, max_loss, max_street = setting
    return SweepRow(base_unit, goal, max_loss, max_street, odds.p_goal, odds.outcomes, odds.expected_balance,
                    odds.expected_balance - odds.initial_balance, odds.expected_spins, None,
                    None if best is None else best.p_best, None if best is None else best.efficiency)


def max_workers() -> int:
    """The most workers a sweep takes: MAX_WORKERS_PER_CORE per core."""
    return MAX_WORKERS_PER_CORE * (os.cpu_count() or 1)


def _workers(workers: int | None) -> int | None:
    """The workers asked for; None leaves it to the sweep (see _rows)."""
    if workers is None:
        return None
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
    workers = int.__index__(workers)  # the count it holds: a subclass's own arithmetic never enters
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers!r}")
    if workers > max_workers():
        raise ValueError(f"workers must be at most {max_workers()} ({MAX_WORKERS_PER_CORE} per core), "
                         f"got {workers!r}")
    return workers


def iter_sweep(initial_balance: float, *, base_units: float | Iterable[float], goals: float | Iterable[float],
               max_losses: float | Iterable[float], rules: Rules = "simulator",
               max_street: float | Iterable[float | None] | None = None,
               workers: int | None = None, best_play: bool = False) -> Generator[SweepRow, None, None]:
    """The rows of `sweep` (each a SweepRow) one by one, in its order, as
    they are worked out; it takes the same settings. Only a few chains per
    worker (each with every goal) are ahead of the row handed over, so its
    memory stays the same however many base units the sweep has.

    The settings are checked before any work. The workers work while the
    caller waits for the next row: while it holds one, nothing new begins
    (no chain, no thread), so that leaving a loop early, while the
    iteration is still referenced, lets the workers finish only the
    chain each had begun and then wait; closing it (or dropping it, an
    error, Ctrl+C) stops those in work within a fraction of a second and
    waits for the workers to end.

    >>> for row in iter_sweep(100, base_units=[1, 200], goals=20, max_losses=50):
    ...     print(row.base_unit, row.p_goal and round(row.p_goal, 4), row.ineligible)
    1 0.458 None
    200 None the base unit is above the goal
    """
    if not isinstance(best_play, bool):
        raise TypeError(f"best_play must be a bool, not {type(best_play).__name__}")
    grid = _Grid(initial_balance, base_units, goals, max_losses, rules, max_street, best_play)
    return _rows(grid, _workers(workers))


def sweep(initial_balance: float, *, base_units: float | Iterable[float], goals: float | Iterable[float],
          max_losses: float | Iterable[float], rules: Rules = "simulator",
          max_street: float | Iterable[float | None] | None = None, workers: int | None = None,
          best_play: bool = False) -> Sweep:
    """The exact odds of every combination of the settings given, as a
    Sweep: a list of SweepRow, one per setting.

    A run starts from `initial_balance`; base_units (the money value of
    one betting unit), goals (the profit aimed at), max_losses (the most a
    run may lose), all in the table's currency, and, under the live rules,
    max_street (the table limit in units per street) are each one value or
    a sequence of them. Every combination is answered as exact_odds
    answers it, within 1e-15 of each figure (the combinations that differ
    only by their goal from one chain, the largest goal's), and refused as
    exact_odds refuses it, before any work where it refuses at once (an
    empty sequence is a ValueError too). A row holds the setting and its answer: p_goal (a
    fraction 0 to 1), the probability of each outcome, the expected final
    balance, its change from the start and the expected spins; a base unit
    the base-unit search would not take (zero or less, above the goal, the
    balance or the loss limit) gives a row whose `ineligible` says why,
    without numbers. With best_play=True each row also holds p_best and
    efficiency (ExactOdds.best_play's), at the cost of the best plan's own
    work for every setting.

    `workers` threads (at most max_workers()) work out chains at once, each
    with every goal of its base unit, loss limit and table limit. By
    default their cost decides, measured as they go: cheap ones stay on
    the calling thread (threads would only hand the interpreter
    lock to and fro), costlier ones go to as many threads as they keep
    busy, up to one per core. For sweeps too long to keep, iter_sweep hands
    the rows over one by one.

    >>> rows = sweep(100, base_units=[1, 2], goals=20, max_losses=[50, 60])
    >>> len(rows)
    4
    >>> [(row.base_unit, row.max_loss, round(row.p_goal, 4), round(row.expected_change, 2)) for row in rows]
    [(1, 50, 0.458, -0.68), (1, 60, 0.6384, -1.38), (2, 50, 0.4456, -1.22), (2, 60, 0.4456, -1.22)]
    """
    return Sweep(iter_sweep(initial_balance, base_units=base_units, goals=goals, max_losses=max_losses, rules=rules,
                            max_street=max_street, workers=workers, best_play=best_play))


# A setting's cost (CPU time on one thread) per worker it keeps busy: about
# what a setting does with the interpreter lock held and what handing the
# lock over costs, so that settings of about k times this keep k workers
# (the nearest count), and shorter ones only the calling thread.
COST_PER_WORKER = 70e-6  # seconds
# What each further goal of a job does with the lock held (its row, read
# off the chain): a job's cost is counted against COST_PER_WORKER plus this
# per further goal, the lock-held share growing with its rows.
COST_PER_GOAL = 2.5e-6  # seconds
# How much more CPU time a setting takes per other active worker than on
# one thread alone (taking the locks back, fresh memory, shared caches), as
# measured on settings of 0.1 to 0.3 ms up to six workers (less past that,
# so that the count settles): a measure is divided by 1 + CONTENTION per
# other worker, so that the workers' contention does not count as the
# settings' cost and call for still more.
CONTENTION = 0.15
# The settings the running mean of their cost goes back over.
COST_MEMORY = 16
# How far past the midpoint between two worker counts the measure must go
# for the sweep to move to the other (in workers' worth of cost): less would
# move it to and fro with the measure's noise (a setting's CPU time varies
# by a half on a busy machine), and one worker too few or too many costs
# a tenth or more of the time.
HYSTERESIS = 0.5
# How often the first helper, idle while the calling thread works alone,
# looks whether its setting has lasted long enough to share the work.
WATCH_EVERY = 0.005  # seconds

# How often the calling thread, waiting for a row, takes a Ctrl+C: a signal
# handler runs only there, between two pieces of Python code.
SIGNALS_EVERY = 0.05  # seconds

# A setting's result: its row, or the error that ends the sweep there.
_Result: TypeAlias = tuple[SweepRow | None, Exception | None]
# A job's: its rows with their places in the sweep, or the error of a worker's own fault.
_Done: TypeAlias = tuple[list[tuple[int, _Result]] | None, Exception | None]


def _thread_ready() -> None:
    """Readies the thread for the engine's work. The C++ runtime keeps a
    thread's exception state in thread-local data of a library the engine
    loads, allocated on the thread's first exception: when that exception
    is memory running out, the data cannot be allocated and the process is
    ended on the spot (status 127, not a MemoryError). A refusal of the
    engine is such an exception; made once as the thread begins, while
    there is memory, it leaves the data in place."""
    with contextlib.suppress(TypeError):
        _engine.eligible(cast(float, None), 0, 0, 0)


def _at_exit(hook: Callable[[], object]) -> None:
    """Runs `hook` when the interpreter begins to exit, before it waits for
    its threads (atexit's hooks come after): the threading module's own
    registry, as concurrent.futures uses it."""
    register = cast(Callable[[Callable[[], object]], None], getattr(threading, "_register_atexit"))
    register(hook)


class _Pool:
    """The jobs of one sweep (a chain each, see _Grid.jobs), worked out in
    order by up to `workers` threads, at most AHEAD_PER_WORKER jobs per
    active worker past the one handed over.

    The calling thread is one of the workers: it hands over each job that
    is done and, while the next is not, works out a job itself, so that
    `active` workers are that many threads at work (a thread that only
    waited and handed over would take the interpreter lock once more per
    job); helpers, `active` - 1 of them, do the rest. Each worker takes one
    job at a time: the hand-over is a lock and a counter, cheaper than
    batching (which would put two heavy neighbours in one piece of work).
    While the caller holds a job's rows nothing new is taken or started, so
    that a sweep left early holds its helpers idle, with what they had begun
    done, until it is closed, which stops them. A thread that cannot be
    started leaves the sweep with the workers it has.

    With `adapt`, the active workers follow the jobs' cost: a job costing
    COST_PER_WORKER more keeps one more worker busy, measured on the
    threads' own CPU time (which waiting for the interpreter lock does not
    inflate; what the workers' contention adds is taken back, see
    CONTENTION); the first helper is started at once and watches a job on
    the calling thread, so that a long one (often the first, the largest)
    does not run alone.
    """

    _live: "weakref.WeakSet[_Pool]" = weakref.WeakSet()
    _exiting = False

    def __init__(self, grid: _Grid, workers: int, adapt: bool) -> None:
        self._grid = grid
        self._count = grid.job_count
        self._settings = enumerate(grid.jobs())
        self._workers = workers
        self._adapt = adapt
        self._active = 1 if adapt else workers
        self._cost = 0.0  # a setting's CPU time, a running mean
        self._measured = 0
        self._serial_since: float | None = None  # when the calling thread began a setting alone
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)  # the calling thread waits for the head's row
        self._room = threading.Condition(self._lock)  # an active helper waits for room ahead
        self._parked = threading.Condition(self._lock)  # a helper not active waits to be
        self._helping = 0  # helpers working (not parked)
        self._taken = 0  # jobs taken so far
        self._handed = 0  # jobs handed over so far
        self._done: dict[int, _Done] = {}
        self._fault: Exception | None = None  # a helper's own failure, which ends the sweep
        self._suspended = False  # the caller holds a row: nothing new begins
        self._held_back = False  # a helper found nothing to take while suspended
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._no_more_threads = False  # one could not be started
        _Pool._live.add(self)

    @classmethod
    def stop_all(cls) -> None:
        """At exit: a sweep left suspended stops, so that its helpers end."""
        cls._exiting = True
        for pool in list(cls._live):
            pool.stop()

    def _stop_if_asked(self, _done: float) -> None:  # called by the engine about ten times a second
        if self._stop.is_set():
            raise _Stopped

    def _work(self, job: _Job) -> _Done:
        """The rows of this job."""
        return _answer(self._grid, job, self._stop_if_asked), None

    def _timed(self, job: _Job) -> tuple[_Done, float]:
        """The rows of this job and its CPU time (0 when not adapting), as
        a one-goal job's would be beside its share held with the lock."""
        if not self._adapt:
            return self._work(job), 0.0
        started = time.thread_time()
        result = self._work(job)
        held = COST_PER_WORKER + COST_PER_GOAL * (len(job.goals) - 1)
        return result, (time.thread_time() - started) * COST_PER_WORKER / held

    def _take(self) -> tuple[int, _Job] | None:
        """The next setting, when there is room for it and the caller is not
        holding a row; called under the lock."""
        if self._suspended:
            self._held_back = True
            return None
        if self._taken == self._count or self._taken - self._handed >= AHEAD_PER_WORKER * self._active:
            return None
        self._taken += 1
        return next(self._settings)

    def _keep(self, index: int, result: _Done, seconds: float) -> None:
        """Keeps a setting's result (and its cost); called under the lock."""
        self._done[index] = result
        if self._adapt:
            self._measure(seconds)
        if index == self._handed:
            self._ready.notify()

    def _measure(self, seconds: float) -> None:
        """Takes a setting's cost into the running mean and sets the active
        workers by it; called under the lock."""
        seconds /= 1 + CONTENTION * (self._active - 1)
        self._measured += 1
        self._cost += (seconds - self._cost) / min(self._measured, COST_MEMORY)
        self._set_active(self._cost)

    def _set_active(self, cost: float) -> None:
        wanted = cost / COST_PER_WORKER
        if abs(wanted - self._active) < 0.5 + HYSTERESIS:
            return
        active = max(1, min(self._workers, round(wanted)))
        if active > self._active:  # fewer: the helpers past the count park as they end their settings
            self._parked.notify(active - self._active)
            self._room.notify_all()
            self._ready.notify()
        self._active = active

    def _help(self, number: int) -> None:
        """A helper's loop: it works while fewer helpers work than the
        active workers past the calling thread, else waits (parked)."""
        kept: tuple[int, _Done, float] | None = None
        working = False
        try:
            _thread_ready()
            while True:
                with self._lock:
                    if kept is not None:
                        self._keep(*kept)
                        kept = None
                    taken = None
                    while taken is None:
                        if self._stop.is_set() or self._taken == self._count:
                            return
                        if not working and self._helping < self._active - 1:
                            working = True
                            self._helping += 1
                        elif working and self._helping > self._active - 1:
                            working = False
                            self._helping -= 1
                        if working:
                            taken = self._take()
                            if taken is None:
                                self._room.wait()
                            continue
                        watching = self._adapt and number == 0 and self._active == 1
                        self._parked.wait(WATCH_EVERY if watching else None)
                        since = self._serial_since
                        if watching and since is not None and time.perf_counter() - since > WATCH_EVERY:
                            self._set_active(max(self._cost, time.perf_counter() - since))
                if len(self._threads) < self._active - 1:
                    self._start_helper()  # the next one, while there is work for it
                index, job = taken
                try:
                    result, seconds = self._timed(job)
                except _Stopped:
                    return
                except BaseException as error:  # noqa: BLE001 - handed over to the calling thread, in its place
                    result = (None, error if isinstance(error, Exception) else RuntimeError(repr(error)))
                    seconds = 0.0
                kept = (index, result, seconds)
        except BaseException as error:  # noqa: BLE001 - handed over: a fault here must not leave the calling thread waiting
            with self._lock:
                if self._fault is None:
                    self._fault = error if isinstance(error, Exception) else RuntimeError(
                        f"a sweep's worker failed: {error!r}")
        finally:
            with self._lock:
                self._ready.notify()

    def _start_helper(self) -> None:
        """Starts one more helper while fewer are there than active workers
        past the calling thread (or the watcher is not there yet), work is
        left and the caller is not holding a row: each helper starts the
        next as it begins, so that a short sweep starts few threads and a
        long one soon has them all. When a thread cannot be started (no
        memory for its stack, the process's limit of threads), the sweep
        goes on with those it has: the calling thread always works."""
        with self._lock:
            wanted = max(self._active - 1, 1 if self._adapt else 0)
            if (len(self._threads) < wanted and self._taken < self._count and not self._stop.is_set()
                    and not self._suspended and not self._no_more_threads and not _Pool._exiting):
                try:
                    thread = threading.Thread(target=self._help, args=(len(self._threads),),
                                              name=f"kestrel-sweep-{len(self._threads)}")
                    thread.start()
                except (RuntimeError, MemoryError):
                    self._no_more_threads = True
                    self._workers = len(self._threads) + 1
                    self._active = min(self._active, self._workers)
                    return
                self._threads.append(thread)

    def rows(self) -> Generator[list[tuple[int, _Result]], None, None]:
        """Each job's rows, in the order of the jobs."""
        try:
            _thread_ready()
            if self._count > 1:
                self._start_helper()
            kept: tuple[int, _Done, float] | None = None
            while self._handed < self._count:
                with self._lock:
                    self._suspended = False
                    if self._held_back:  # the helpers that waited while the caller held a row
                        self._held_back = False
                        self._room.notify_all()
                    if kept is not None:
                        self._keep(*kept)
                        kept = None
                    result = self._done.pop(self._handed, None)
                    taken = None
                    while result is None:
                        if self._fault is not None:
                            raise self._fault
                        taken = self._take()
                        if taken is not None:
                            if self._active == 1:
                                self._serial_since = time.perf_counter()
                            break
                        self._ready.wait(SIGNALS_EVERY)
                        result = self._done.pop(self._handed, None)
                    if result is not None:
                        self._handed += 1
                        self._room.notify()
                if taken is not None:  # the head's job is not done: the calling thread works meanwhile
                    index, job = taken
                    try:
                        outcome, seconds = self._timed(job)
                    finally:
                        self._serial_since = None
                    kept = (index, outcome, seconds)
                    continue
                rows, error = cast(_Done, result)
                if error is not None:
                    raise error
                # Left here, the sweep begins nothing new (not a job, not a thread) until asked
                # for the next: a caller that leaves the loop for good costs only what was begun.
                self._suspended = True
                yield cast(list[tuple[int, _Result]], rows)
        finally:
            self.stop()
            for thread in self._threads:  # no helper starts once stopped
                thread.join()

    def stop(self) -> None:
        with self._lock:
            self._stop.set()
            self._room.notify_all()
            self._parked.notify_all()


_at_exit(_Pool.stop_all)


def _rows(grid: _Grid, workers: int | None) -> Generator[SweepRow, None, None]:
    adapt = workers is None
    workers = min(os.cpu_count() or 1 if workers is None else workers, grid.job_count)
    return _in_order(_Pool(grid, workers, adapt and workers > 1).rows())


def _in_order(jobs: Generator[list[tuple[int, _Result]], None, None]) -> Generator[SweepRow, None, None]:
    """The rows of the jobs, in the sweep's order: a job holds a row of
    every goal, and the rows of one goal go through the jobs of its base
    unit, so the jobs of a base unit are all taken before its second goal's
    rows. The first error ends the sweep; what a job left out after its
    error comes after it."""
    with contextlib.closing(jobs):
        done: dict[int, _Result] = {}
        place = 0
        for rows in jobs:
            done.update(rows)
            while place in done:
                row, error = done.pop(place)
                if error is not None:
                    raise error
                place += 1
                yield cast(SweepRow, row)
