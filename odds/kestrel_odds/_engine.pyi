"""The exact chain of a run of the strategy (the C++ engine)."""
from collections.abc import Callable
from typing import Final, Self, final

class ChainTooLarge(ValueError): ...

@final
class Solution(tuple[dict[str, float], str, float, float, float, bytes, bytes, dict[str, int]]):
    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final = ("outcomes", "goal_outcome", "initial_balance", "expected_balance", "expected_spins",
                             "balances", "probabilities", "chain")
    def __new__(cls, sequence: tuple[dict[str, float], str, float, float, float, bytes, bytes, dict[str, int]],
                dict: dict[str, object] = ...) -> Self: ...
    @property
    def outcomes(self) -> dict[str, float]: ...
    @property
    def goal_outcome(self) -> str: ...
    @property
    def initial_balance(self) -> float: ...
    @property
    def expected_balance(self) -> float: ...
    @property
    def expected_spins(self) -> float: ...
    @property
    def balances(self) -> bytes: ...
    @property
    def probabilities(self) -> bytes: ...
    @property
    def chain(self) -> dict[str, int]: ...

AMOUNT_LIMIT: Final[float]
RULES: Final[tuple[str, str]]
ESTIMATE_RUNS: Final[int]

def solve(base_unit: float, initial_balance: float, goal: float, max_loss: float, rules: str,
          max_street: float | None, level_states: int, levels: int, states: int, finals: int,
          progress: Callable[[float], object] | None) -> Solution: ...
def risk(base_unit: float, initial_balance: float, goal: float, max_loss: float, rules: str,
         max_street: float | None, level_states: int, levels: int, states: int, finals: int,
         progress: Callable[[float], object] | None) -> tuple[bytes, bytes, bytes, float, int]: ...
def eligible(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> bool: ...
def default_limits() -> tuple[int, int, int, int]: ...

# Runs played back to back over a record (bytes of results 0 to 36).
def replay(results: bytes, base_unit: float, initial_balance: float, goal: float, max_loss: float, rules: str,
           max_street: float | None, choice: Callable[[list[int]], object] | None,
           balances: bool) -> tuple[list[tuple[int, int, str, float]], int, bytes | None]: ...

# A season of runs from one run's final balances (ascending) and their probabilities, packed doubles: (least
# total in cents, cents between totals, P of each total, cents between bankrolls, P(stopped early) and runs short on
# average for a bankroll of the loss limit plus j of those).
def season(balances: bytes, probabilities: bytes, initial_balance: float, runs: int, cells: int,
           work: int) -> tuple[int, int, bytes, int, bytes, bytes]: ...
