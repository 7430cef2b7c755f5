"""A pool of threads that works out a sequence of items in order, as many at
once as their cost keeps busy, handing the results over one by one.

The work it is made for runs mostly without the interpreter lock (the
engine's chains): threads then work at once. Only a few items per active
worker are ahead of the result handed over, so that its memory stays the
same however long the sequence is, and while the caller holds a result
nothing new begins.

The pool stands on the threading module's public interface alone. A pool
left suspended (its caller holds a result and neither asks for the next nor
closes it) keeps its helpers waiting; they watch the main thread, which
stops being alive as the interpreter begins to exit and before it waits for
its threads, and end then, so that a program that leaves such a pool still
exits at once.
"""
import threading
import time
from collections.abc import Callable, Generator, Iterable
from typing import Generic, TypeAlias, TypeVar, cast

Item = TypeVar("Item")
Result = TypeVar("Result")

# Items in work or waiting per worker, ahead of the result handed over: one
# in work and one done, so that a worker seldom waits for a slow item at
# the head, while a pool left early has little more to finish.
AHEAD_PER_WORKER = 2
# An item's cost (CPU time on one thread) per worker it keeps busy: about
# what an item does with the interpreter lock held and what handing the
# lock over costs, so that items of about k times this keep k workers
# (the nearest count), and shorter ones only the calling thread.
COST_PER_WORKER = 70e-6  # seconds
# How much more CPU time an item takes per other active worker than on
# one thread alone (taking the locks back, fresh memory, shared caches), as
# measured on the engine's settings of 0.1 to 0.3 ms up to six workers (less
# past that, so that the count settles): a measure is divided by
# 1 + CONTENTION per other worker, so that the workers' contention does not
# count as the items' cost and call for still more.
CONTENTION = 0.15
# The items the running mean of their cost goes back over.
COST_MEMORY = 16
# How far past the midpoint between two worker counts the measure must go
# for the pool to move to the other (in workers' worth of cost): less would
# move it to and fro with the measure's noise (an item's CPU time varies
# by a half on a busy machine), and one worker too few or too many costs
# a tenth or more of the time.
HYSTERESIS = 0.5
# How often the first helper, idle while the calling thread works alone,
# looks whether its item has lasted long enough to share the work.
WATCH_EVERY = 0.005  # seconds
# How often the calling thread, waiting for a result, takes a Ctrl+C: a
# signal handler runs only there, between two pieces of Python code.
SIGNALS_EVERY = 0.05  # seconds
# How often a waiting helper looks whether the interpreter is exiting.
EXIT_WATCH = 0.1  # seconds


class Stopped(Exception):
    """The pool stopped: an item still in work stops (its `check` raises this)."""


# An item's outcome: its result, or the error that ends the pool there.
_Outcome: TypeAlias = tuple[object, Exception | None]


def _exiting() -> bool:
    """Whether the interpreter has begun to exit: the main thread is then
    no longer alive, before the interpreter waits for the other threads."""
    return not threading.main_thread().is_alive()


class Pool(Generic[Item, Result]):
    """The items, `count` of them, worked out in order by up to `workers`
    threads, at most AHEAD_PER_WORKER items per active worker past the
    result handed over; results() hands the results over. `work(item,
    check)` gives an item's result; `check(done)` (the engine's progress
    callback) raises Stopped once the pool stops. An error of `work`
    comes out of results() in the item's place.

    The calling thread is one of the workers: it hands over each result
    that is done and, while the next is not, works an item out itself, so
    that `active` workers are that many threads at work (a thread that only
    waited and handed over would take the interpreter lock once more per
    result); helpers, `active` - 1 of them, do the rest. Each worker takes
    one item at a time: the hand-over is a lock and a counter, cheaper than
    batching (which would put two heavy neighbours in one piece of work).
    While the caller holds a result nothing new is taken or started, so
    that a pool left early holds its helpers idle, with what they had begun
    done, until it is closed, which stops them. A thread that cannot be
    started leaves the pool with the workers it has.

    With `adapt`, the active workers follow the items' cost: an item
    costing COST_PER_WORKER more keeps one more worker busy, measured on
    the threads' own CPU time (which waiting for the interpreter lock does
    not inflate; what the workers' contention adds is taken back, see
    CONTENTION); the first helper is started at once and watches an item
    on the calling thread, so that a long one (often the first, the largest)
    does not run alone; with `weight`, an item's measure is divided by
    weight(item) (an item standing for several that each hold the lock as
    long, its measure is theirs each). `ready` runs first on every thread of the pool,
    the calling one too; the helpers are named `name`-0, `name`-1, ...
    """

    def __init__(self, items: Iterable[Item], count: int, work: Callable[[Item, Callable[[float], None]], Result],
                 workers: int, adapt: bool, *, name: str, ready: Callable[[], object] = lambda: None,
                 weight: Callable[[Item], float] | None = None) -> None:
        self._items = enumerate(items)
        self._count = count
        self._work_out = work
        self._thread_ready = ready
        self._name = name
        self._workers = workers
        self._adapt = adapt
        self._weight = weight
        self._active = 1 if adapt else workers
        self._cost = 0.0  # an item's CPU time, a running mean
        self._measured = 0
        self._serial_since: float | None = None  # when the calling thread began an item alone
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)  # the calling thread waits for the head's result
        self._room = threading.Condition(self._lock)  # an active helper waits for room ahead
        self._parked = threading.Condition(self._lock)  # a helper not active waits to be
        self._helping = 0  # helpers working (not parked)
        self._taken = 0  # items taken so far
        self._handed = 0  # results handed over so far
        self._done: dict[int, _Outcome] = {}
        self._fault: Exception | None = None  # a helper's own failure, which ends the pool
        self._suspended = False  # the caller holds a result: nothing new begins
        self._held_back = False  # a helper found nothing to take while suspended
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._no_more_threads = False  # one could not be started

    def _stop_if_asked(self, _done: float) -> None:  # called by the engine about ten times a second
        if self._stop.is_set():
            raise Stopped

    def _work(self, item: Item) -> _Outcome:
        """The result of this item, or its error."""
        try:
            return self._work_out(item, self._stop_if_asked), None
        except Stopped:
            raise
        except Exception as error:  # noqa: BLE001 - handed over in the item's place
            return None, error

    def _timed(self, item: Item) -> tuple[_Outcome, float]:
        """The outcome of this item and its CPU time (0 when not adapting)."""
        if not self._adapt:
            return self._work(item), 0.0
        started = time.thread_time()
        outcome = self._work(item)
        seconds = time.thread_time() - started
        return outcome, seconds if self._weight is None else seconds / self._weight(item)

    def _take(self) -> tuple[int, Item] | None:
        """The next item, when there is room for it and the caller is not
        holding a result; called under the lock."""
        if self._suspended:
            self._held_back = True
            return None
        if self._taken == self._count or self._taken - self._handed >= AHEAD_PER_WORKER * self._active:
            return None
        self._taken += 1
        return next(self._items)

    def _keep(self, index: int, outcome: _Outcome, seconds: float) -> None:
        """Keeps an item's outcome (and its cost); called under the lock."""
        self._done[index] = outcome
        if self._adapt:
            self._measure(seconds)
        if index == self._handed:
            self._ready.notify()

    def _measure(self, seconds: float) -> None:
        """Takes an item's cost into the running mean and sets the active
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
        if active > self._active:  # fewer: the helpers past the count park as they end their items
            self._parked.notify(active - self._active)
            self._room.notify_all()
            self._ready.notify()
        self._active = active

    def _help(self, number: int) -> None:
        """A helper's loop: it works while fewer helpers work than the
        active workers past the calling thread, else waits (parked)."""
        kept: tuple[int, _Outcome, float] | None = None
        working = False
        try:
            self._thread_ready()
            while True:
                with self._lock:
                    if kept is not None:
                        self._keep(*kept)
                        kept = None
                    taken = None
                    while taken is None:
                        if self._stop.is_set() or self._taken == self._count:
                            return
                        if _exiting():  # a pool left suspended: it ends with the program
                            self._stop.set()
                            self._room.notify_all()
                            self._parked.notify_all()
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
                                self._room.wait(EXIT_WATCH)
                            continue
                        watching = self._adapt and number == 0 and self._active == 1
                        self._parked.wait(WATCH_EVERY if watching else EXIT_WATCH)
                        since = self._serial_since
                        if watching and since is not None and time.perf_counter() - since > WATCH_EVERY:
                            self._set_active(max(self._cost, time.perf_counter() - since))
                if len(self._threads) < self._active - 1:
                    self._start_helper()  # the next one, while there is work for it
                index, item = taken
                try:
                    outcome, seconds = self._timed(item)
                except Stopped:
                    return
                except BaseException as error:  # noqa: BLE001 - handed over to the calling thread, in its place
                    outcome = (None, error if isinstance(error, Exception) else RuntimeError(repr(error)))
                    seconds = 0.0
                kept = (index, outcome, seconds)
        except BaseException as error:  # noqa: BLE001 - handed over: a fault here must not leave the calling thread waiting
            with self._lock:
                if self._fault is None:
                    self._fault = error if isinstance(error, Exception) else RuntimeError(
                        f"a worker of the pool failed: {error!r}")
        finally:
            with self._lock:
                self._ready.notify()

    def _start_helper(self) -> None:
        """Starts one more helper while fewer are there than active workers
        past the calling thread (or the watcher is not there yet), work is
        left and the caller is not holding a result: each helper starts the
        next as it begins, so that a short pool starts few threads and a
        long one soon has them all. When a thread cannot be started (no
        memory for its stack, the process's limit of threads), the pool
        goes on with those it has: the calling thread always works."""
        with self._lock:
            wanted = max(self._active - 1, 1 if self._adapt else 0)
            if (len(self._threads) < wanted and self._taken < self._count and not self._stop.is_set()
                    and not self._suspended and not self._no_more_threads and not _exiting()):
                try:
                    thread = threading.Thread(target=self._help, args=(len(self._threads),),
                                              name=f"{self._name}-{len(self._threads)}")
                    thread.start()
                except (RuntimeError, MemoryError):
                    self._no_more_threads = True
                    self._workers = len(self._threads) + 1
                    self._active = min(self._active, self._workers)
                    return
                self._threads.append(thread)

    def results(self) -> Generator[Result, None, None]:
        """The items' results, in order; closing it (or dropping it, an
        error, Ctrl+C) stops the items in work and waits for the helpers."""
        try:
            self._thread_ready()
            if self._count > 1:
                self._start_helper()
            kept: tuple[int, _Outcome, float] | None = None
            while self._handed < self._count:
                with self._lock:
                    self._suspended = False
                    if self._held_back:  # the helpers that waited while the caller held a result
                        self._held_back = False
                        self._room.notify_all()
                    if kept is not None:
                        self._keep(*kept)
                        kept = None
                    outcome = self._done.pop(self._handed, None)
                    taken = None
                    while outcome is None:
                        if self._fault is not None:
                            raise self._fault
                        taken = self._take()
                        if taken is not None:
                            if self._active == 1:
                                self._serial_since = time.perf_counter()
                            break
                        self._ready.wait(SIGNALS_EVERY)
                        outcome = self._done.pop(self._handed, None)
                    if outcome is not None:
                        self._handed += 1
                        self._room.notify()
                if taken is not None:  # the head's result is not done: the calling thread works meanwhile
                    index, item = taken
                    try:
                        done, seconds = self._timed(item)
                    finally:
                        self._serial_since = None
                    kept = (index, done, seconds)
                    continue
                result, error = cast(_Outcome, outcome)
                if error is not None:
                    raise error
                # Left here, the pool begins nothing new (not an item, not a thread) until asked for
                # the next result: a caller that leaves the loop for good costs only what was begun.
                self._suspended = True
                yield cast(Result, result)
        finally:
            self.stop()
            for thread in self._threads:  # no helper starts once stopped
                thread.join()

    def stop(self) -> None:
        with self._lock:
            self._stop.set()
            self._room.notify_all()
            self._parked.notify_all()
