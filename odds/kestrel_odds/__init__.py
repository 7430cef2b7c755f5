"""Exact odds of the Kestrel strategy on a fair single-zero wheel.

A run is a finite Markov chain: a win raises the balance, a loss raises the
step. `exact_odds` works that chain out exactly, in C++, instead of sampling
it as `Kestrel_Percentage` does, with the risk along the run beside it;
`best_base_unit` is the exact base-unit search, `sweep` works out every
combination of settings at once, `ExactOdds.season` a season of runs (a
`Season`: its total and the bankroll it needs), `ExactOdds.best_play` the
best chance any plan of one bet a spin has with the same money (a
`BestPlay`), and `replay` plays a record of results back and tells how fair
the record looks.

Every result is a value, never changed once made: a record of figures is a
NamedTuple (`BaseUnitSearch`, `SweepRow`, `Replay`, `ReplayRun`,
`PocketTest`, `GoalTest`, `Bet`), a list of rows a list (`Sweep`), and a
result that works more out when asked (`ExactOdds`, `Season`, `BestPlay`) a
class with __slots__ whose attributes are Final, set when it is made, and
whose other figures are worked out on first use and kept.
"""
from typing import TYPE_CHECKING

from ._engine import ESTIMATE_RUNS, ChainTooLarge
from ._version import __version__
from .odds import ExactOdds, Rules, exact_odds

if TYPE_CHECKING:
    from .best_play import Bet, BestPlay
    from .fairness import GoalTest, PocketTest
    from .records import RecordError, read_results
    from .replays import Replay, ReplayRun, replay
    from .search import BaseUnitSearch, best_base_unit
    from .season import Season
    from .sweeps import Sweep, SweepRow, iter_sweep, sweep
del TYPE_CHECKING  # the type checkers' flag, not a name of the package

# The search, the sweep, the replay and the season's result are imported when
# first used: what they need (their result types, a pool of threads, reading
# records, statistics) costs every other use of the package an import
# otherwise.
_LATER = {**dict.fromkeys(("BaseUnitSearch", "best_base_unit"), ".search"),
          **dict.fromkeys(("Sweep", "SweepRow", "iter_sweep", "sweep"), ".sweeps"),
          **dict.fromkeys(("GoalTest", "PocketTest"), ".fairness"),
          **dict.fromkeys(("RecordError", "read_results"), ".records"),
          **dict.fromkeys(("Replay", "ReplayRun", "replay"), ".replays"),
          **dict.fromkeys(("Bet", "BestPlay"), ".best_play"),
          "Season": ".season"}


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
           "Replay", "ReplayRun", "read_results", "replay", "Season", "Bet", "BestPlay", "__version__"]
