"""What a kestrel-odds command writes: its figures as text, its tables,
its JSON, its progress bar, and its exit status."""
import contextlib
import importlib
import io
import json
import math
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, Any, Final, Protocol, TypeVar, cast

from .._engine import OUTCOMES, ChainTooLarge
from .options import PROG, OutputError, readable
from .pictures import PictureError
from ..settings import too_large

T = TypeVar("T")

# Work that ends sooner than this shows no progress bar.
BAR_DELAY = 1.0

# An outcome text of the engine (per rule set, the goal's first), as a
# reader of a report takes it.
PLAIN_OUTCOMES: Final = {
    **dict(zip(OUTCOMES["simulator"], ("reached the goal", "did not"), strict=True)),
    **dict(zip(OUTCOMES["live"], ("reached the goal", "stopped: the next stake would pass the loss limit",
                                  "ended where it started",
                                  "stopped: the next stake would pass the table limit"), strict=True)),
}


class Failure(Exception):
    """A failure of the work itself, not of the command line: status 1."""


# ---- Figures as text ------------------------------------------------------------------------

def money(amount: float) -> str:
    """An amount as money: two decimals (no "-0.00" for what rounds to nothing)."""
    shown = f"{amount:.2f}"
    return "0.00" if shown == "-0.00" else shown


def given(amount: float) -> str:
    """An amount as set: as money, with more decimals only where it has them
    (a base unit of 0.001 is not 0.00)."""
    shown = money(amount)
    return shown if float(shown) == amount else repr(float(amount))


def signed(change: float) -> str:
    """A change of money with its sign: +1.50, -0.20."""
    return f"{'+' if change >= 0 else '-'}{money(abs(change))}"


def loss(amount: float) -> str:
    """A loss as money (positive for a loss) in words: "a loss of 12.00", "a gain of 3.00"."""
    return f"a loss of {money(amount)}" if amount >= 0 else f"a gain of {money(-amount)}"


def tail_words(value_at_risk: float, expected_shortfall: float) -> str:
    """A value at risk and its expected shortfall (losses positive) as a
    report shows them: where the worst seasons or runs still gain, each
    says so, rather than a loss below zero."""
    shortfall = money(expected_shortfall) if expected_shortfall >= 0 else loss(expected_shortfall)
    return f"{loss(value_at_risk)} (expected shortfall {shortfall})"


def no_stake(why: str) -> str:
    """The line of a setting whose base unit a run cannot use."""
    return f"not eligible: {why}: a run with this base unit places no stake"


def counted(n: int, thing: str, things: str | None = None) -> str:
    """`n` things: "1 setting", "2 settings" (`things` where the plural is not `thing` + "s")."""
    return f"{n} {thing if n == 1 else things or thing + 's'}"


def percent(p: float) -> str:
    return f"{100 * p:.4f} %"


def outcome_name(text: str) -> str:
    plain = PLAIN_OUTCOMES.get(text)
    return text if plain is None or plain == text else f"{plain} ({text})"


def table(rows: Sequence[tuple[str, str]], out: IO[str]) -> None:
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"  {name:<{width}}  {value}", file=out)


def setting_heading(what: str, args: Any, target: float) -> str:
    """A report's first line: `what`, the rules and the setting (BASE_UNIT
    BALANCE GOAL MAX_LOSS, --max-street), with the goal's balance `target`."""
    limit = (f", table limit {args.max_street} units per street" if args.max_street is not None
             else ", no table limit" if args.rules == "live" else "")
    return (f"{what}, {args.rules} rules: base unit {given(args.base_unit)}, balance {given(args.initial_balance)}, "
            f"goal +{given(args.goal)} (balance {money(target)}), loss limit {given(args.max_loss)}{limit}")


# ---- JSON -------------------------------------------------------------------------------------

def _strict(value: object) -> object:
    if isinstance(value, float) and not math.isfinite(value):
        return None  # JSON has no infinity or NaN: a figure without a value
    if isinstance(value, float) and value == 0:
        return 0.0  # a figure of nothing, never -0.0 (a loss of nothing, negated)
    if isinstance(value, dict):
        return {key: _strict(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_strict(item) for item in value]
    return value


def dump_json(document: dict[str, Any], out: IO[str], streamed: tuple[str, Iterable[Any]] | None = None) -> None:
    """`document` as strict JSON (null for a figure that is not finite), indented, on a line of its own;
    `streamed` (a key and its items) its last member, the items written as they come, never held at once."""
    if streamed is None:
        json.dump(_strict(document), out, indent=2, allow_nan=False)
        print(file=out)
        return
    key, items = streamed
    head = json.dumps(_strict(document), indent=2, allow_nan=False)
    out.write(head[:-2] + ",\n" if document else "{\n")  # (the document without its closing "\n}")
    out.write(f"  {json.dumps(key)}: [")
    separator = "\n    "
    for item in items:
        out.write(separator + json.dumps(_strict(item), indent=2, allow_nan=False).replace("\n", "\n    "))
        separator = ",\n    "
    out.write("\n  ]\n}\n" if separator != "\n    " else "]\n}\n")


# ---- The progress bar ---------------------------------------------------------------------

class _Tqdm(Protocol):
    n: float

    def update(self, n: float) -> object: ...

    def close(self) -> None: ...


class ProgressBar:
    """Work's progress as a bar on `stream` (tqdm's), which appears only once
    the work has lasted BAR_DELAY seconds and is gone when it ends: the
    share done, as exact_odds' progress gives it (0 to 1), or with `total`
    the items done of that many, and the time left."""

    def __init__(self, tqdm: Callable[..., _Tqdm], stream: IO[str], desc: str = "working out the chain",
                 total: int | None = None) -> None:
        shown = "{percentage:3.0f}%|{bar}| {elapsed}" if total is None else \
            "{n_fmt}/{total_fmt}|{bar}| {elapsed}, {remaining} left"
        self._bar = tqdm(total=1.0 if total is None else total, file=stream, delay=BAR_DELAY, leave=False,
                         desc=desc, bar_format="{desc}: " + shown)

    def __call__(self, done: float) -> None:
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def progress_bar(stream: IO[str] | None, desc: str = "working out the chain",
                 total: int | None = None) -> ProgressBar | None:
    """A ProgressBar on `stream` when it is a terminal and tqdm is installed; else None."""
    if stream is None or not stream.isatty():
        return None
    try:
        tqdm = importlib.import_module("tqdm").tqdm  # the `progress` extra
    except ImportError:
        return None
    return ProgressBar(cast(Callable[..., _Tqdm], tqdm), stream, desc, total)


@contextlib.contextmanager
def shown_progress(quiet: bool, desc: str, total: int | None = None) -> Iterator[ProgressBar | None]:
    """Around a piece of work: its progress_bar on stderr (None when `quiet`
    or there is none to show), closed when the work ends however it ends."""
    bar = None if quiet else progress_bar(sys.stderr, desc, total)
    try:
        yield bar
    finally:
        if bar is not None:
            bar.close()


# ---- The exit status ----------------------------------------------------------------------

def fail(message: str) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    return 1


@contextlib.contextmanager
def refusals(named: Callable[[Exception], str] = lambda error: readable(str(error))) -> Iterator[None]:
    """Around a call of the engine's work: a setting it refuses while working
    it out (a chain too large, one it cannot play) is a failure of the work,
    its text made `named`."""
    try:
        yield
    except ChainTooLarge as error:
        raise Failure(too_large(named(error))) from None
    except ValueError as error:
        raise Failure(named(error)) from None


def refused(items: Iterable[T], named: Callable[[Exception], str] = lambda error: readable(str(error))) -> Iterator[T]:
    """`items` as they come, a refusal of the engine while working one out a
    failure of the work (as `refusals`), what the caller does with each not."""
    with refusals(named):
        yield from items


def closed_output() -> None:
    """Standard output gone (a reader that left, a full disk): nothing more
    is written there, not even what its buffer holds at the interpreter's
    last flush."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):  # (a stream without a file of its own: a test's)
        pass
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - kept for the interpreter's final flush


class Output(io.TextIOBase):
    """A report's stream, whose failure to write is told apart from every
    other OSError of the work (a reader that left stays a BrokenPipeError)."""

    def __init__(self, stream: IO[str]) -> None:
        super().__init__()
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(error.errno, error.strerror) from error

    def flush(self) -> None:
        try:
            self._stream.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(error.errno, error.strerror) from error

    def isatty(self) -> bool:
        return self._stream.isatty()


def _no_thread(error: RuntimeError) -> bool:
    """Whether `error` is the interpreter's for a thread it could not start
    (out of memory for its stack, or past the process's limit of threads)."""
    return str(error).startswith("can't start new thread")


def exit_status(work: Callable[[], object], out: IO[str] | None = None,
                failures: tuple[type[Exception], ...] = (), short_of_memory: str = "") -> int:
    """Runs a command's work after its command line was read: 0 when done; 1
    for a Failure, a picture that cannot be written, a report that cannot be
    written (an Output's), one of `failures`, memory that ran out or a
    thread that could not start, with its text on one line on stderr
    (`short_of_memory` after "not enough memory": what to do about it); 130
    on Ctrl+C. A reader that left (| head) is not an error of ours."""
    told: tuple[type[Exception], ...] = (Failure, PictureError, *failures)
    try:
        work()
        if out is not None:
            out.flush()
    except told as failure:
        return fail(str(failure))
    except MemoryError:
        return fail(f"not enough memory{short_of_memory or ' for this work'}")
    except RuntimeError as error:
        if not _no_thread(error):
            raise
        return fail("cannot start a thread: not enough memory, or too many threads")
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        closed_output()
        return 0
    except OutputError as error:
        closed_output()
        return _unwritten(error)
    return 0


def _unwritten(error: OSError) -> int:
    """The failure of a report that cannot be written."""
    return fail(f"cannot write the report: {error.strerror or error}")


def _flushed() -> int | None:
    """Standard output flushed: None, or the status when it cannot be."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        closed_output()
    except OSError as error:
        closed_output()
        return _unwritten(error)
    return None


def guarded(main: Callable[[IO[str]], int], out: IO[str] | None = None) -> int:
    """A whole command, its report to `out` (standard output by default) and
    its command line's own output (--help, --version) included: output that
    cannot be written ends it with one line and status 1, never a
    traceback."""
    try:
        status = main(cast(IO[str], Output(sys.stdout if out is None else out)))
    except BrokenPipeError:  # (--help | head)
        closed_output()
        return 0
    except OutputError as error:  # --help or --version on a full disk
        closed_output()
        return _unwritten(error)
    except SystemExit:  # argparse's --help, --version and usage errors
        failed = _flushed()
        if failed is not None:
            return failed
        raise
    failed = _flushed()
    return status if failed is None else failed
