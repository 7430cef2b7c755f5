"""The JSON API of kestrel-odds serve, apart from the server: a request's
fields read by the command's own parsers and checks, worked out by the
library and answered by the command's own JSON builders. So /api/odds
answers what `kestrel-odds --json` prints, /api/season what `kestrel-odds
season --json` prints and /api/sweep what `kestrel-odds sweep --json`
prints, field for field, for the same setting.

A request names each value by the field its document's `settings` holds it
under (base_unit, initial_balance, goal, max_loss, rules, max_street, ...),
as text, once. The texts become the command's own arguments (an option
always as --name=TEXT, the positional ones after "--", so that no text can
be read as another option), and a refusal is the command's one line, with
the field it is about. `curves` (1) adds the distributions the page draws
under "curves", beside the command's fields.

The work of a request is a Job: each piece of the engine's work reports its
progress to it, and stops (Abandoned) as soon as the job is cancelled,
within the engine's tenth of a second between reports.
"""
import argparse
import contextlib
import io
import json
import math
import re
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from types import MappingProxyType
from typing import Any, Final, cast

from . import odds_cli, season_cli, sweep_cli
from .._engine import ChainTooLarge
from ..odds import ExactOdds, Rules, exact_odds
from .output import PLAIN_OUTCOMES, dump_json, refusals
from ..search import best_base_unit
from ..season import Season
from .table_gap import live_beside

# A sweep's answer is held in memory whole (no request writes a file): at
# most this many settings, below the command's own limit.
MAX_SETTINGS: Final = 10_000
# A curve the page draws holds at most this many points: a longer
# distribution is summed over as many equal bins (each point the bin's start
# and its probability), a longer cumulative curve is taken at as many points.
CURVE_POINTS: Final = 2_000
# The fields of a request that are not values of the command.
CURVES: Final = "curves"


class Refused(Exception):
    """A request refused before any work: the command's one line, and the
    field it is about (None when it is about none alone)."""

    def __init__(self, message: str, field: str | None) -> None:
        super().__init__(message)
        self.message = message
        self.field = field


class Abandoned(Exception):
    """The job was cancelled (its client went away, the server stops): the work stops."""


class Job:
    """The progress of one request's work, and whether it is still wanted.

    stage() hands the engine a progress callback that records the share
    done and raises Abandoned once any of `cancelled` is set."""

    def __init__(self, *cancelled: threading.Event) -> None:
        self._cancelled = cancelled
        self.stage_name = "waiting"
        self.done = 0.0

    def check(self) -> None:
        if any(event.is_set() for event in self._cancelled):
            raise Abandoned

    def stage(self, name: str) -> Callable[[float], None]:
        self.check()
        self.stage_name, self.done = name, 0.0

        def report(done: float) -> None:
            self.check()
            self.done = done

        return report


# ---- The endpoints ------------------------------------------------------------------------

@dataclass(frozen=True)
class Endpoint:
    """One command as the API answers it: its parser, the fields it takes
    (the positional ones in order, the options by field), its check before
    any work and its work, which returns the command's JSON document."""

    name: str
    command: str  # the command line whose --json it answers
    parser: Callable[[], argparse.ArgumentParser]
    positional: tuple[str, ...]
    options: Mapping[str, str]
    check: Callable[[argparse.ArgumentParser, argparse.Namespace], None]
    work: Callable[[argparse.Namespace, Job, bool], dict[str, Any]]
    defaults: Mapping[str, str] = MappingProxyType({})  # an option's text when its field is not given

    @property
    def fields(self) -> tuple[str, ...]:
        return (*self.positional, *self.options)


def _document(write: Callable[[io.StringIO], None]) -> dict[str, Any]:
    """What a command's JSON builder writes, as the document it is."""
    text = io.StringIO()
    write(text)
    return cast(dict[str, Any], json.loads(text.getvalue()))


def _odds(args: argparse.Namespace, job: Job) -> ExactOdds:
    with refusals():
        return exact_odds(args.base_unit, args.initial_balance, args.goal, args.max_loss,
                          rules=cast(Rules, args.rules), max_street=args.max_street,
                          progress=job.stage("working out the chain"))


def odds_work(args: argparse.Namespace, job: Job, curves: bool) -> dict[str, Any]:
    """What `kestrel-odds ... --json` works out and prints, the same way."""
    odds = _odds(args, job)
    found = None
    if args.base_units is not None:
        with refusals():
            found = best_base_unit(args.base_units, args.initial_balance, args.goal, args.max_loss,
                                   rules=cast(Rules, args.rules), max_street=args.max_street, go_on=True,
                                   progress=job.stage("searching the base units"))
    if odds_cli.not_eligible(args) is None:
        # (worked out here, as the command does, behind its progress; its JSON says when it is refused)
        with contextlib.suppress(ChainTooLarge):
            odds.work_out_risk(job.stage("working out the risk"))
    # (and the best plan behind its own progress, which a client that leaves stops; its JSON says when it is refused)
    with contextlib.suppress(ChainTooLarge):
        odds.best_play(progress=job.stage("working out the best plan"))
    job.check()
    with refusals():
        live = live_beside(args, odds, odds_cli.not_eligible(args) is None, job.stage("working out the live rules"))
    job.check()
    document = _document(lambda out: odds_cli.report_json(args, odds, found, out, live))
    if curves:
        risky = "refused" not in document["risk"]
        document[CURVES] = {
            "balance_distribution": distribution_curve(odds.balance_distribution),
            "drawdown_curve": cumulative_curve(odds.drawdown_curve) if risky else None,
            "spins_distribution": distribution_curve(odds.spins_distribution) if risky else None,
        }
    return document


def season_work(args: argparse.Namespace, job: Job, curves: bool) -> dict[str, Any]:
    """What `kestrel-odds season ... --json` works out and prints, the same way."""
    odds = _odds(args, job)
    with refusals():
        season = odds.season(args.runs, progress=job.stage("working out the season"))
        live = live_beside(args, odds, progress=job.stage("working out the live rules"))
        found = season_cli.figures(args, season, odds, live)
    job.check()
    document = _document(lambda out: season_cli.report_json(args, found, out))
    if curves:
        _, _, width, bars = season_cli.total_bars(season)  # (as the command's picture draws them)
        document[CURVES] = {"distribution": bars, "bar_width": width, "stopping": stopping_curve(season, found)}
    return document


def sweep_work(args: argparse.Namespace, job: Job, curves: bool) -> dict[str, Any]:
    """What `kestrel-odds sweep ... --json` works out and prints: its rows as
    they come, the best of each ranking and every row."""
    del curves  # (a sweep's rows are its own curve)
    axes = sweep_cli.axes_of(args)
    count = math.prod(len(values) for values in axes.values())
    every = io.StringIO()  # a row's JSON a line, as the command keeps them
    tally = sweep_cli.Tally(every)
    progress = job.stage("working out the settings")
    with sweep_cli.worked_rows(args) as rows:
        for index, row in rows:
            tally.add(index, row)
            progress((index + 1) / count)
    return _document(lambda out: sweep_cli.report_json(args, axes, count, tally, out))


def _sweep_check(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The command's check, and the API's own limit on the settings."""
    if args.max_settings > MAX_SETTINGS:
        p.error(f"--max-settings must be at most {MAX_SETTINGS} here (the answer is held in memory), "
                f"got {args.max_settings}")
    sweep_cli.check(p, args)


# The options of every setting, by field.
_RULES: Final = {"rules": "--rules", "max_street": "--max-street"}

ENDPOINTS: Final = {endpoint.name: endpoint for endpoint in (
    Endpoint("odds", "kestrel-odds BASE_UNIT BALANCE GOAL MAX_LOSS --json", odds_cli.parser,
             ("base_unit", "initial_balance", "goal", "max_loss"), {**_RULES, "base_units": "--base-units"},
             odds_cli.check, odds_work),
    Endpoint("season", "kestrel-odds season RUNS BASE_UNIT BALANCE GOAL MAX_LOSS --json", season_cli.parser,
             ("runs", "base_unit", "initial_balance", "goal", "max_loss"),
             {**_RULES, "bankroll": "--bankroll", "risk": "--risk"}, season_cli.check, season_work),
    Endpoint("sweep", "kestrel-odds sweep BALANCE --base-units ... --goals ... --max-losses ... --json",
             sweep_cli.parser, ("initial_balance",),
             {**_RULES, "base_units": "--base-units", "goals": "--goals", "max_losses": "--max-losses",
              "max_settings": "--max-settings"},
             _sweep_check, sweep_work, MappingProxyType({"max_settings": str(MAX_SETTINGS)})),
)}


def index() -> dict[str, Any]:
    """What /api/ answers: each endpoint with its fields and the command it
    answers as, and the outcomes' plain names."""
    return {"endpoints": {name: {"path": f"/api/{name}", "command": e.command, "fields": list(e.fields)}
                          for name, e in ENDPOINTS.items()},
            "outcome_names": PLAIN_OUTCOMES}


# ---- Reading a request ---------------------------------------------------------------------

def _names(p: argparse.ArgumentParser, endpoint: Endpoint) -> dict[str, str]:
    """The words by which the command's lines name each field: its option,
    or a positional one's metavar."""
    names: dict[str, str] = {}
    for action in p._actions:  # noqa: SLF001 - the command's own parser
        if action.dest in endpoint.fields:
            words = action.option_strings or [action.metavar if isinstance(action.metavar, str) else action.dest]
            names.update(dict.fromkeys(words, action.dest))
    return names


def field_of(message: str, names: Mapping[str, str]) -> str | None:
    """The field a command's line is about: the one it names first."""
    found = [(m.start(), names[m[0]]) for m in re.finditer(
        r"(?<![\w-])(" + "|".join(re.escape(word) for word in sorted(names, key=len, reverse=True)) + r")(?![\w-])",
        message)]
    return min(found)[1] if found else None


def read(endpoint: Endpoint, pairs: Iterable[tuple[str, str]]) -> tuple[argparse.Namespace, bool]:
    """A request's (field, text) pairs as the command's arguments, read and
    checked by the command's parser and check (Refused for the first
    refusal, in the command's words); and whether it asks for the curves."""
    given: dict[str, str] = {}
    curves = False
    for field, text in pairs:
        if field == CURVES:
            if text not in ("0", "1"):
                raise Refused(f"{CURVES} is 0 or 1, got {text!r}", CURVES)
            curves = text == "1"
            continue
        if field not in endpoint.fields:
            raise Refused(f"unknown field {field!r} (the fields of /api/{endpoint.name}: "
                          f"{', '.join(endpoint.fields)})", None)
        if field in given:
            raise Refused(f"{field} given more than once", field)
        given[field] = text
    missing = [field for field in endpoint.positional if field not in given]
    if missing:
        raise Refused(f"the following fields are required: {', '.join(missing)}", missing[0])
    # An option left empty is not given (a page's empty box: no table limit).
    options = {**endpoint.defaults, **{field: text for field, text in given.items() if text != ""}}
    argv = [f"{option}={options[field]}" for field, option in endpoint.options.items() if field in options]
    argv += ["--", *(given[field] for field in endpoint.positional)]
    p = endpoint.parser()
    names = _names(p, endpoint)

    def refuse(message: str) -> None:
        raise Refused(message, field_of(message, names))

    setattr(p, "error", refuse)  # the command's usage error, as this request's refusal  # noqa: B010
    args = p.parse_args(argv)
    endpoint.check(p, args)
    return args, curves


# ---- The curves the page draws -------------------------------------------------------------

def distribution_curve(points: Sequence[tuple[float, float]]) -> list[tuple[float, float]]:
    """(value, probability) pairs as they are, or, past CURVE_POINTS, summed
    over CURVE_POINTS equal bins from the first value to the last (each bin's
    start and the probability in it)."""
    if len(points) <= CURVE_POINTS:
        return list(points)
    low, high = points[0][0], points[-1][0]
    width = (high - low) / CURVE_POINTS
    sums = [0.0] * CURVE_POINTS
    for value, p in points:
        sums[min(CURVE_POINTS - 1, int((value - low) / width))] += p
    return [(low + i * width, p) for i, p in enumerate(sums) if p > 0]


def cumulative_curve(points: Sequence[tuple[float, float]]) -> list[tuple[float, float]]:
    """A cumulative curve's pairs as they are, or, past CURVE_POINTS, about
    CURVE_POINTS of them evenly apart, the first and the last kept."""
    if len(points) <= CURVE_POINTS:
        return list(points)
    every = math.ceil(len(points) / CURVE_POINTS)
    return [*points[:-1:every], points[-1]]


def stopping_curve(season: Season, found: Mapping[str, Any]) -> list[tuple[float, float]]:
    """The chance of stopping early against the bankroll, as the season's
    picture draws it: at as many bankrolls, from nothing to past the bankroll
    the season needs for its least chance (and past each bankroll the report
    names), the step at the loss limit taken; none for a chain not worked out."""
    if found["bankroll_for"] is None:
        return []
    marked = [b["bankroll"] for b in found["bankroll_for"]]
    if found["bankroll"] is not None:
        marked.append(found["bankroll"]["bankroll"])
    end, points = max(season.bankroll_for(season_cli.CURVE_END), *marked), season_cli.CURVE_POINTS
    bankrolls = {*season.bankroll_grid(end * 1.05, points), *marked}
    return [(w, season.p_stopped(w)) for w in sorted(bankrolls) if w >= 0]


def answer(endpoint: Endpoint, pairs: Iterable[tuple[str, str]], job: Job | None = None) -> dict[str, Any]:
    """The whole answer of a request, on this thread: its document, Refused
    before any work, a Failure (the command's) for work the engine refuses."""
    args, curves = read(endpoint, pairs)
    return endpoint.work(args, job or Job(), curves)


def text(document: Mapping[str, Any]) -> str:
    """A document as the command prints it."""
    out = io.StringIO()
    dump_json(dict(document), out)
    return out.getvalue()
