"""The package's help, as help() shows it: each public function and result
type of kestrel_odds says what it takes and returns, with an example that
runs here as it is written, and names no constant that the package keeps to
itself."""
import doctest
import importlib
import io
import re

import pytest

import kestrel_odds
from kestrel_odds import Sweep, SweepRow, iter_sweep, sweep
from kestrel_odds.band import percentage_band
from kestrel_odds.best_play import Bet, BestPlay
from kestrel_odds.odds import ExactOdds, exact_odds
from kestrel_odds.records import read_results
from kestrel_odds.replays import Replay, ReplayRun, replay
from kestrel_odds.search import BaseUnitSearch, best_base_unit
from kestrel_odds.season import Season

MODULES = ["odds", "search", "sweeps", "replays", "records", "band", "season", "best_play"]

# The public functions and the result types' main methods: each has an example.
WITH_EXAMPLES = [exact_odds, best_base_unit, sweep, iter_sweep, replay, read_results, percentage_band,
                 ExactOdds, ExactOdds.season, ExactOdds.percentage_band, Season, Season.quantile,
                 Season.bankroll_for, ExactOdds.best_play, BestPlay]
# Result types: each says what its fields or items hold.
RESULT_TYPES = [BaseUnitSearch, Sweep, SweepRow, Replay, ReplayRun, Bet]


def examples(module):
    """(examples run, what the runs printed where they failed)."""
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = io.StringIO()
    for test in doctest.DocTestFinder().find(module):
        runner.run(test, out=report.write)
    return runner.tries, runner.failures, report.getvalue()


@pytest.mark.parametrize("name", MODULES)
def test_the_examples_run_as_written(name):
    tries, failures, report = examples(importlib.import_module(f"kestrel_odds.{name}"))
    assert tries > 0
    assert failures == 0, report


@pytest.mark.parametrize("item", WITH_EXAMPLES, ids=lambda item: item.__qualname__)
def test_each_public_function_and_main_method_has_an_example(item):
    assert ">>> " in (item.__doc__ or "")


@pytest.mark.parametrize("item", WITH_EXAMPLES + RESULT_TYPES, ids=lambda item: item.__qualname__)
def test_help_names_no_constant_kept_inside_the_package(item):
    internal = set()
    for name in MODULES + ["settings", "risk", "cli.risk_summary", "fairness", "_engine"]:
        module = importlib.import_module(f"kestrel_odds.{name}")
        internal |= {k for k in vars(module) if re.fullmatch(r"_?[A-Z][A-Z0-9_]+", k)}
    internal -= set(kestrel_odds.__all__)
    named = set(re.findall(r"\b_?[A-Z][A-Z0-9_]{2,}\b", item.__doc__ or ""))
    assert named & internal == set()


def test_exact_odds_says_what_its_amounts_are():
    doc = exact_odds.__doc__
    assert "goal the profit aimed" in doc and "max_loss the most the run may lose" in doc
    assert "see settings" not in doc


def test_sweep_says_what_a_row_holds():
    doc = " ".join(sweep.__doc__.split())
    assert "A row holds the setting and its answer" in doc
    # Every field of a row is described where a row is documented.
    row_doc = SweepRow.__doc__
    assert [field for field in SweepRow._fields if field not in row_doc] == []
