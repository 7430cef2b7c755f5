"""The `random` double of a virtual host: a seeded generator that records its draws."""
import random as _random


class SeededRandom:
    def __init__(self, trace, seed):
        self.trace = trace
        self._rng = _random.Random(f"choices-{seed}")
        self.chosen = []

    def choice(self, seq):
        self.trace.record("random.choice", seq)
        value = self._rng.choice(seq)
        self.chosen.append(value)
        return value
