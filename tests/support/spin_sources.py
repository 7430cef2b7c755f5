"""Spin sources for the simulator and estimate tests: scripted or seeded,
never left to luck, and counting every call.

The extension and the plain-Python rendering in bench/ both reach the
host's Percentages module (the test double under tests/host), so swapping
Percentages.spin_wheel there feeds both the same spins.
"""
import contextlib
import random

import Kestrel
import Percentages
import plain_strategy

assert Kestrel.Percentages is Percentages is plain_strategy.Percentages


class ScriptExhausted(Exception):
    """A run asked for more spins than its script holds."""


class Script:
    """Returns the given results in order, one per call; counts the calls."""

    def __init__(self, results):
        self._results = iter(results)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        try:
            return next(self._results)
        except StopIteration:
            raise ScriptExhausted(f"spin {self.calls} was not scripted") from None


class Seeded(Script):
    """An endless source of results 0..36 drawn from its own seeded generator,
    optionally preceded by fixed results; `limit` caps the calls so that a
    runaway run ends (with ScriptExhausted) instead of hanging the suite."""

    def __init__(self, seed, prefix=(), limit=200_000):
        rng = random.Random(seed)

        def results():
            yield from prefix
            for _ in range(limit - len(prefix)):
                yield rng.randint(0, 36)

        super().__init__(results())


@contextlib.contextmanager
def spinning(source):
    """Makes `source` the host's spin_wheel for the duration of the block."""
    saved = Percentages.spin_wheel
    Percentages.spin_wheel = source
    try:
        yield source
    finally:
        Percentages.spin_wheel = saved

