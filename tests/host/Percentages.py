"""Test double of the host's Percentages module: random spins of a single-zero wheel."""
import random


def spin_wheel():
    return random.randint(0, 36)
