"""Exact odds of the Kestrel strategy on a fair single-zero wheel.

A run is a finite Markov chain: a win raises the balance, a loss raises the
step. `exact_odds` works that chain out exactly, in C++, instead of sampling
it as `Kestrel_Percentage` does, with the risk along the run beside it;
`best_base_unit` is the exact base-unit search, `sweep` works out every
combination of settings at once, and `replay` plays a record of results back
and tells how fair the record looks.
"""
from typing import TYPE_CHECKING

from ._engine import ESTIMATE_RUNS, ChainTooLarge
from ._version import __version__
from .odds import ExactOdds, Rules, exact_odds
from .sweep import Sweep, SweepRow, iter_sweep, sweep  # (its pool of threads is imported when a sweep starts)

if TYPE_CHECKING:
    from .fairness import GoalTest, PocketTest
    from .records import RecordError, read_results
    from .replays import Replay, ReplayRun, replay
    from .search import BaseUnitSearch, best_base_unit

# The search and the replay are imported when first used: what they need
# (reading records, statistics, their result types) costs every other use of
# the package an import otherwise. (The sweep is not: its module's name is
# its function's, which the module would hide once imported.)
_LATER = {**dict.fromkeys(("BaseUnitSearch", "best_base_unit"), ".search"),
          **dict.fromkeys(("GoalTest", "PocketTest"), ".fairness"),
          **dict.fromkeys(("RecordError", "read_results"), ".records"),
          **dict.fromkeys(("Replay", "ReplayRun", "replay"), ".replays")}


def __getattr__(name: str) -> object:
    module = _LATER.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LATER})


__all__ = ["ChainTooLarge", "ESTIMATE_RUNS", "ExactOdds", "Rules", "exact_odds", "BaseUnitSearch",
           "best_base_unit", "Sweep", "SweepRow", "iter_sweep", "sweep", "GoalTest", "PocketTest", "RecordError",
           "Replay", "ReplayRun", "read_results", "replay", "__version__"]
