"""Exact odds of the Kestrel strategy on a fair single-zero wheel.

A run is a finite Markov chain: a win raises the balance, a loss raises the
step. `exact_odds` works that chain out exactly, in C++, instead of sampling
it as `Kestrel_Percentage` does; `best_base_unit` is the exact base-unit
search.
"""
from ._engine import ESTIMATE_RUNS, ChainTooLarge
from ._version import __version__
from .odds import ExactOdds, Rules, exact_odds
from .search import BaseUnitSearch, best_base_unit

__all__ = ["ChainTooLarge", "ESTIMATE_RUNS", "ExactOdds", "Rules", "exact_odds", "BaseUnitSearch",
           "best_base_unit", "__version__"]

# Replays of a record of results, and how fair the record looks.
from .replays import GoalTest, PocketTest, RecordError, Replay, ReplayRun, read_results, replay  # noqa: E402

__all__ += ["GoalTest", "PocketTest", "RecordError", "Replay", "ReplayRun", "read_results", "replay"]
