"""The exact chain of a run of the strategy (the C++ engine)."""
from collections.abc import Callable, Sequence
from typing import Final, Self, final

class ChainTooLarge(ValueError): ...

@final
class Solution(tuple[dict[str, float], str, float, float, float, bytes, bytes, dict[str, int], float]):
    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final = ("outcomes", "goal_outcome", "initial_balance", "expected_balance", "expected_spins",
                             "balances", "probabilities", "chain", "expected_staked")
    def __new__(cls, sequence: tuple[dict[str, float], str, float, float, float, bytes, bytes, dict[str, int], float],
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
    @property
    def expected_staked(self) -> float: ...

AMOUNT_LIMIT: Final[float]
RULES: Final[tuple[str, str]]
ESTIMATE_RUNS: Final[int]
STREET_LIMIT_ITEM: Final[int]  # the item of the host's max_bets answer a live run takes as its table limit
POCKETS: Final[int]
OUTCOMES: Final[dict[str, tuple[str, ...]]]
LONGEST_RESULT: Final[int]
LONGEST_HEADER: Final[int]
LARGEST_RECORD: Final[int]
NOT_A_POCKET: Final[str]
LIVE_ONLY: Final[str]

def solve(base_unit: float, initial_balance: float, goal: float, max_loss: float, rules: str,
          max_street: float | None, tier_states: int, tiers: int, states: int, finals: int,
          progress: Callable[[float], object] | None) -> Solution: ...
# The end of a run for each of `goals` from the chain of the largest: (outcome texts, the goal's first; the
# initial balance as a run rounds it; per goal (P of each outcome, mean final balance, mean change, mean spins,
# mean staked), None to solve() on its own, or the largest goal's refusal).
def solve_goals(base_unit: float, initial_balance: float, goals: Sequence[float], max_loss: float, rules: str,
                max_street: float | None, tier_states: int, tiers: int, states: int, finals: int,
                progress: Callable[[float], object] | None
                ) -> tuple[tuple[str, ...], float,
                           tuple[tuple[tuple[float, ...], float, float, float, float] | Exception | None, ...]]: ...
def risk(base_unit: float, initial_balance: float, goal: float, max_loss: float, rules: str,
         max_street: float | None, tier_states: int, tiers: int, states: int, finals: int,
         progress: Callable[[float], object] | None) -> tuple[bytes, bytes, bytes, float, int, bytes]: ...
def eligible(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> bool: ...
def check_setting(base_unit: object, initial_balance: object, goal: object, max_loss: object, rules: object,
                  max_street: object) -> tuple[float, float, float, int, int, int]: ...
def real(name: str, value: object) -> float: ...
def cents(name: str, value: object) -> int: ...
def estimate(successes: int, runs: int) -> float: ...
def default_limits() -> tuple[int, int, int, int]: ...

# Runs played back to back over a record (bytes of results 0 to 36): the runs' ends (packed int64), outcomes
# (indexes of the outcome texts), final balances (packed doubles), leftover, the pockets' counts, the balances
# kept (packed doubles), the outcome texts and the initial balance as the runs start from it.
def replay(results: bytes | bytearray | memoryview, base_unit: float, initial_balance: float, goal: float,
           max_loss: float, rules: str, max_street: float | None, choice: Callable[[list[int]], object] | None,
           points: int, progress: Callable[[float], object] | None
           ) -> tuple[bytes, bytes, bytes, int, tuple[int, ...], bytes | None, tuple[str, ...], float]: ...

# A record read from a file descriptor: (results, None), or (None, (fault, line, text, header names, errno)).
def read_record(fd: int, column: bytes | None, field_limit: int, progress: Callable[[float], object] | None
                ) -> tuple[bytes | None, tuple[str, int, str, list[str], int] | None]: ...

# A season of runs from one run's final balances (ascending) and their probabilities, packed doubles: (least
# total in cents, cents between totals, P of each total, cents between bankrolls, P(stopped early) and runs short on
# average for a bankroll of the loss limit plus j of those, the bound on each P of a total's error, None); the
# stopping chain past its limits: None, None and why in their places. Squares of at most `direct` products summed
# directly, larger ones through the Fourier transform.
def season(balances: bytes, probabilities: bytes, initial_balance: float, runs: int, cells: int,
           work: int, direct: int, progress: Callable[[float], object] | None
           ) -> tuple[int, int, bytes, int, bytes | None, bytes | None, float, str | None]: ...
def season_limits() -> tuple[int, int, int, int]: ...

# A run's mean change (money) from its final balances (ascending) and their probabilities, packed doubles,
# summed in whole cents with every rounding kept.
def expected_change(balances: bytes, probabilities: bytes, initial_balance: float) -> float: ...

# The tail of a run's result from its final balances (ascending) and their probabilities, packed doubles, as
# changes from the initial balance in whole cents: (value at risk, expected shortfall) over the worst `share` of
# the mass, a cumulative probability within `slack` of it counting as reaching it.
def tail(balances: bytes, probabilities: bytes, initial_balance: float, share: float, slack: float
         ) -> tuple[float, float]: ...

# The same of a season's total, from its grid in whole cents (the least total, the step between totals) and
# each total's probability (packed doubles).
def grid_tail(low: int, grain: int, probabilities: bytes, share: float, slack: float) -> tuple[float, float]: ...

# How many runs reach the goal over a record of `results` results from a fair wheel, from one run's P(s spins and
# the goal) and P(s spins and not), s = 0, 1, ... (packed doubles), and the mass past them: P(K = k), k = 0, 1, ...,
# as packed doubles.
def goal_count(goal: bytes, other: bytes, left: float, results: int, work: int,
               progress: Callable[[float], object] | None) -> bytes: ...
def goal_count_limits() -> tuple[int]: ...

# The best one-bet plan of a game in whole units (the start's room above the floor, the goal's, the most units a bet
# may stake): (the best chance by room 0..goal as packed doubles, the plan's bet by room as indexes of the kinds (255
# for none), its stake in units as packed int64, P(bold play on even chances), the Bellman residual over every kind
# and stake, the last solve's residual, the policies evaluated, the warm-up sweeps, the work done, and the kinds
# (name, pockets, pays)).
def best_play(start: int, goal: int, most: int, states: int, work: int, threads: int,
              progress: Callable[[float], object] | None
              ) -> tuple[bytes, bytes, bytes, float, float, float, int, int, int, tuple[tuple[str, int, int], ...]]: ...
def best_play_limits() -> tuple[int, int]: ...
