"""sweep: the exact odds of every combination of settings, on every core.

A run plays alike whatever its goal until its balance first reaches the
goal: the settings of a sweep that differ only by their goal are answered
from one chain, the largest goal's (a "job"), which the engine works out
without the interpreter lock, each row within some units in the last place
of exact_odds' own (a goal that chain might not answer as its own chain
would, near one of the engine's limits, is worked out on its own). A pool of
threads (kestrel_odds.pool) works out many jobs at once, each job on one
thread. `iter_sweep` hands the rows over one by one, in order, with only a
few jobs ahead of the row handed over in work or waiting (its memory stays
the same however many base units the sweep has); `sweep` keeps every row (a
small tuple each: the distributions are not kept).
"""
import contextlib
import functools
import itertools
import os
from collections.abc import Callable, Generator, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias, cast

from . import _engine
from ._engine import ChainTooLarge
from . import odds as _odds  # (its CHAIN_LIMITS: the limits exact_odds works within)
from .odds import ExactOdds, Rules, TableFigures, exact_odds
from .pool import COST_PER_WORKER, Pool, Stopped
from .settings import Setting
from .search import NOT_A_LIST, not_worked_out
from .search import ineligible as _ineligible
from .settings import refusal, shown_any

if TYPE_CHECKING:
    from .best_play import BestPlay

# One setting of a sweep: (base_unit, goal, max_loss, max_street), as given.
Point: TypeAlias = tuple[Any, ...]

# What each further goal of a job does with the interpreter lock held (its
# row, read off the chain), beside what a one-goal job does (the pool's
# COST_PER_WORKER): a job's cost is measured per one-goal job's worth.
COST_PER_GOAL = 2.5e-6  # seconds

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
    the run rounds it (money; below zero for a mean loss), as
    ExactOdds.expected_change. For a setting
    whose base unit is not eligible, `ineligible` says why and the numbers
    are None. With best_play, p_best: the best chance of the goal that any
    plan of one standard bet a spin has with the setting's money, and
    efficiency: p_goal over it (see ExactOdds.best_play); None without it,
    where the setting is not eligible, where p_best is 0 (efficiency), or
    where the best plan passes its limits. With go_on, for an eligible
    setting the engine does not work out (its chain past the limits, a run
    its rules cannot play), `not_worked_out` says why and the numbers are
    None. Beside the change, what a table
    would let it be (see ExactOdds): expected_staked, house_take and
    table_gap, and beyond_table where these rules pay a cent or more a run
    that a table would not (None where the setting is not eligible).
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
    expected_staked: float | None = None
    house_take: float | None = None
    table_gap: float | None = None
    beyond_table: bool | None = None
    not_worked_out: str | None = None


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
    street = "" if max_street is None else f", max_street={shown_any(max_street)}"
    return (f"in the sweep at base_unit={shown_any(base_unit)}, goal={shown_any(goal)}, "
            f"max_loss={shown_any(max_loss)}{street}")


class _Grid:
    """The settings of a sweep, checked as exact_odds checks them."""

    def __init__(self, initial_balance: float, base_units: object, goals: object, max_losses: object,
                 rules: Rules, max_street: object, best_play: bool = False, go_on: bool = False) -> None:
        self.initial_balance = initial_balance
        self.rules = rules
        self.best_play = best_play
        self.go_on = go_on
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
    def job_count(self) -> int:
        """The jobs: one per base unit, loss limit and table limit."""
        return len(self.axes[0]) * len(self.axes[2]) * len(self.axes[3])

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


class _GoalOdds(TableFigures):
    """What a row holds of the end of a run with one goal, as the chain of
    a larger goal answers it (the figures of ExactOdds' own names)."""

    __slots__ = ("p_goal", "outcomes", "expected_balance", "expected_change", "expected_spins", "expected_staked")

    def __init__(self, outcomes: dict[str, float], p_goal: float, expected_balance: float, expected_change: float,
                 expected_spins: float, expected_staked: float) -> None:
        self.outcomes = outcomes
        self.p_goal = p_goal
        self.expected_balance = expected_balance
        self.expected_change = expected_change
        self.expected_spins = expected_spins
        self.expected_staked = expected_staked


def _row(setting: Point, odds: "_GoalOdds | ExactOdds", best: "BestPlay | None" = None) -> SweepRow:
    base_unit, goal, max_loss, max_street = setting
    return SweepRow(base_unit, goal, max_loss, max_street, odds.p_goal, odds.outcomes, odds.expected_balance,
                    odds.expected_change, odds.expected_spins, None,
                    None if best is None else best.p_best, None if best is None else best.efficiency,
                    odds.expected_staked, odds.house_take, odds.table_gap, odds.beyond_table)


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
               workers: int | None = None, best_play: bool = False,
               go_on: bool = False) -> Generator[SweepRow, None, None]:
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
    for name, flag in (("best_play", best_play), ("go_on", go_on)):
        if not isinstance(flag, bool):
            raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
    grid = _Grid(initial_balance, base_units, goals, max_losses, rules, max_street, best_play, go_on)
    return _rows(grid, _workers(workers))


def sweep(initial_balance: float, *, base_units: float | Iterable[float], goals: float | Iterable[float],
          max_losses: float | Iterable[float], rules: Rules = "simulator",
          max_street: float | Iterable[float | None] | None = None, workers: int | None = None,
          best_play: bool = False, go_on: bool = False) -> Sweep:
    """The exact odds of every combination of the settings given, as a
    Sweep: a list of SweepRow, one per setting.

    A run starts from `initial_balance`; base_units (the money value of
    one betting unit), goals (the profit aimed at), max_losses (the most a
    run may lose), all in the table's currency, and, under the live rules,
    max_street (the table limit in units per street) are each one value or
    a sequence of them. Every combination is answered as exact_odds
    answers it, within 1e-15 of each figure (the change within 1e-15 of the
    mean size of a run's changes; the combinations that differ only by
    their goal from one chain, the largest goal's), and refused before any
    work as exact_odds refuses it (an empty sequence is a ValueError too). A row holds the setting and its answer: p_goal (a
    fraction 0 to 1), the probability of each outcome, the expected final
    balance, its change from the start and the expected spins; a base unit
    the base-unit search would not take (zero or less, above the goal, the
    balance or the loss limit) gives a row whose `ineligible` says why,
    without numbers. With best_play=True each row also holds p_best and
    efficiency (ExactOdds.best_play's), at the cost of the best plan's own
    work for every setting. An eligible setting the engine refuses while
    working it out (its chain past the engine's limits, ChainTooLarge, or
    a run its rules cannot play, a ValueError) ends the sweep with that
    error, a note naming the setting; with go_on=True it is a row whose
    `not_worked_out` says why, without numbers, and the sweep goes on.

    `workers` threads (at most max_workers()) work out chains at once,
    each with every goal of its base unit, loss limit and table limit.
    By default their cost decides, measured as they go: cheap ones
    stay on the calling thread (threads would only hand the interpreter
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
                            max_street=max_street, workers=workers, best_play=best_play, go_on=go_on))


def _thread_ready() -> None:
    """Readies a thread for the engine's work. The C++ runtime keeps a
    thread's exception state in thread-local data of a library the engine
    loads, allocated on the thread's first exception: when that exception
    is memory running out, the data cannot be allocated and the process is
    ended on the spot (status 127, not a MemoryError). A refusal of the
    engine is such an exception; made once as the thread begins, while
    there is memory, it leaves the data in place."""
    with contextlib.suppress(TypeError):
        _engine.eligible(cast(float, None), 0, 0, 0)


# A setting's result: its row, or the error that ends the sweep there.
_Result: TypeAlias = tuple[SweepRow | None, Exception | None]


def _goal_odds(grid: _Grid, job: _Job, goals: list[Any],
               check: Callable[[float], None]) -> list[_GoalOdds | ExactOdds | Exception]:
    """The end of a run for each of `goals` (eligible goals of the job, in
    its order): from the chain of the largest, or, for a goal that chain
    does not answer, exact_odds' own; a refusal of the engine in its place.
    What follows a refusal is left out: the sweep ends at it, or, with
    go_on, goes on from it (see _answer)."""
    try:
        names, _, answers = _engine.solve_goals(job.base_unit, grid.initial_balance, goals, job.max_loss,
                                                grid.rules, job.max_street, *_odds.CHAIN_LIMITS, check)
    except Stopped:
        raise
    except Exception:  # noqa: BLE001 - each goal on its own, then, as exact_odds answers or refuses it
        answers = (None,) * len(goals)
    found: list[_GoalOdds | ExactOdds | Exception] = []
    for goal, answer in zip(goals, answers):
        if isinstance(answer, tuple):
            probabilities, expected_balance, expected_change, expected_spins, expected_staked = answer
            found.append(_GoalOdds(dict(zip(names, probabilities)), probabilities[0], expected_balance,
                                   expected_change, expected_spins, expected_staked))
            continue
        if answer is None:
            try:
                found.append(exact_odds(job.base_unit, grid.initial_balance, goal, job.max_loss, rules=grid.rules,
                                        max_street=job.max_street, progress=check))
                continue
            except Stopped:
                raise
            except Exception as error:  # noqa: BLE001 - the row's, with its setting
                answer = error
        found.append(answer)
        if not (grid.go_on and isinstance(answer, ValueError)):  # (ChainTooLarge too) a refusal of its work
            break
    return found


def _answer(grid: _Grid, job: _Job, check: Callable[[float], None]) -> list[tuple[int, _Result]]:
    """The rows of a job, each with its place in the sweep, or the error
    that ends the sweep there (the rows after it in the job left out)."""
    ineligible = [grid.ineligible_row(job.setting(goal)) for _, goal in job.goals]
    eligible = [goal for (_, goal), row in zip(job.goals, ineligible) if row is None]
    found = iter(_goal_odds(grid, job, eligible, check) if eligible else [])
    rows: list[tuple[int, _Result]] = []
    for (place, goal), row in zip(job.goals, ineligible):
        if row is None:
            setting = job.setting(goal)
            odds = next(found, None)
            if odds is None:  # past a refusal
                break
            try:
                if isinstance(odds, Exception):
                    if not grid.go_on or not isinstance(odds, ValueError):
                        raise odds
                    base_unit, goal, max_loss, max_street = setting
                    row = SweepRow(base_unit, goal, max_loss, max_street, None, None, None, None, None, None,
                                   not_worked_out=not_worked_out(odds))
                else:
                    row = _row(setting, odds, _best_play(grid, setting, odds, check) if grid.best_play else None)
            except Stopped:
                raise
            except Exception as error:  # noqa: BLE001 - the row's, with its setting
                error.add_note(_note(setting))
                rows.append((place, (None, error)))
                break
        rows.append((place, (row, None)))
    return rows


def _best_play(grid: _Grid, setting: Point, odds: "_GoalOdds | ExactOdds",
               check: Callable[[float], None]) -> "BestPlay | None":
    """The setting's best one-bet plan; None past its limits (the row's
    other figures hold)."""
    from .best_play import BestPlay  # (imported when a sweep asks for it)

    base_unit, goal, max_loss, max_street = setting
    try:  # one thread each: the sweep's workers are the threads
        return BestPlay(Setting(base_unit, grid.initial_balance, goal, max_loss, grid.rules, max_street),
                        odds.p_goal, threads=1, progress=check)
    except ChainTooLarge:
        return None


def _weight(job: _Job) -> float:
    """A job's cost in one-goal jobs' worth: its further goals each hold
    the lock for a row (see COST_PER_GOAL)."""
    return 1 + COST_PER_GOAL / COST_PER_WORKER * (len(job.goals) - 1)


def _rows(grid: _Grid, workers: int | None) -> Generator[SweepRow, None, None]:
    """The rows on a pool of threads (see Pool), a job each: by default as
    many as the jobs' cost keeps busy, up to one per core."""
    adapt = workers is None
    workers = min(os.cpu_count() or 1 if workers is None else workers, grid.job_count)
    pool = Pool(grid.jobs(), grid.job_count, functools.partial(_answer, grid), workers, adapt and workers > 1,
                name="kestrel-sweep", ready=_thread_ready, weight=_weight)
    return _in_order(pool.results())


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
