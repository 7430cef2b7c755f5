"""Money rounding is the interpreter's round(x, 2), bit for bit.

The module's rounding is reached through the test-only kestrel_probe module:
round2_many rounds a packed buffer of doubles (the native path with its
fallback, as the simulator uses it), round2 rounds any Python number.
Results are compared as packed bytes, so the sign of a zero and the bits of
a NaN count.
"""
import functools
import math
import random
import struct
from array import array
from decimal import Decimal
from fractions import Fraction

import pytest

import kestrel_probe
from values import FloatLike, IntLike

GROUP_SIZE = 50_000


def doubles(values):
    return array("d", values)


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def neighbours(x, reach=2):
    """x and the `reach` doubles on either side of it."""
    out = [x]
    up = down = x
    for _ in range(reach):
        up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
        out += [up, down]
    return out


def signed(values):
    return [v for x in values for v in (x, -x)]


def uniform(seed, lo, hi):
    rng = random.Random(seed)
    return signed(rng.uniform(lo, hi) for _ in range(GROUP_SIZE))


def log_uniform(seed, lo_exp, hi_exp):
    rng = random.Random(seed)
    return signed(10.0 ** rng.uniform(lo_exp, hi_exp) for _ in range(GROUP_SIZE))


def random_bits(seed):
    rng = random.Random(seed)
    return [from_bits(rng.getrandbits(64)) for _ in range(4 * GROUP_SIZE)]


def decimal_ties(seed):
    """Values at and around k/100 + 0.005, the midpoints between two cents."""
    rng = random.Random(seed)
    ks = list(range(-20_000, 20_000)) + [rng.randrange(-10**15, 10**15) for _ in range(10_000)]
    out = []
    for k in ks:
        out += neighbours(k / 100 + 0.005, reach=1)
        out.append((2 * k + 1) / 200)  # the double nearest the exact midpoint
    return out


def binary_ties(seed):
    """Odd multiples of 1/8 (0.125, 0.375, ...): exact midpoints, so ties to even decide."""
    rng = random.Random(seed)
    odd = list(range(-40_001, 40_000, 2)) + [2 * rng.randrange(-2**48, 2**48) + 1 for _ in range(10_000)]
    out = []
    for n in odd:
        out += neighbours(n / 8, reach=1)
    return out


def named_cases():
    return signed([2.675, 1.005, 0.005, 0.015, 0.025, 0.045, 1.115, 0.125, 0.375, 2**45 + 0.125,
                   2**46 - 0.125, 2**46 + 0.5, 2**52 - 0.5, 2**52 + 1, 1e15 + 0.125, 0.0, math.inf,
                   5e-324, 2.2250738585072014e-308, 1e-300, 0.004999999999999999, 1.7976931348623157e308])


def integers(seed):
    rng = random.Random(seed)
    return signed([float(rng.randrange(0, 2**53)) for _ in range(GROUP_SIZE)]
                  + [float(rng.randrange(2**46, 2**53)) for _ in range(GROUP_SIZE)]
                  + [float(2**rng.randrange(53, 1024)) for _ in range(1000)] + [float(i) for i in range(2000)])


def subnormals(seed):
    rng = random.Random(seed)
    bits = [rng.randrange(1, 2**52) for _ in range(GROUP_SIZE)] + [1, 2, 2**52 - 1]
    return signed(from_bits(b) for b in bits)


def specials():
    nans = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000001, 0x7FF0000000000001,
            0xFFF0000000000001, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF]
    return [0.0, -0.0, math.inf, -math.inf, math.nan] + [from_bits(b) for b in nans]


GROUPS = {
    "tiny": lambda: uniform(1, 0.0, 1e-3),
    "cents": lambda: uniform(2, 1e-3, 1e3),
    "ordinary": lambda: uniform(3, 1e3, 1e9),
    "up-to-1e15": lambda: uniform(4, 1e9, 1e15),
    "fallback-range": lambda: uniform(5, 2.0**46, 2.0**52),
    "huge": lambda: log_uniform(6, 15, 308),
    "every-magnitude": lambda: log_uniform(7, -323, 308),
    "random-bits": lambda: random_bits(8),
    "decimal-ties": lambda: decimal_ties(9),
    "binary-ties": lambda: binary_ties(10),
    "named": named_cases,
    "integers": lambda: integers(11),
    "subnormals": lambda: subnormals(12),
    "specials": specials,
}


@functools.cache
def values_of(group):
    return GROUPS[group]()


def mismatches(values):
    given = doubles(values)
    expected = doubles(round(x, 2) for x in given)
    got = kestrel_probe.round2_many(given)
    if got == expected.tobytes():
        return []
    got = array("d", got)
    return [(x.hex(), round(x, 2).hex(), y.hex())
            for x, y, e in zip(given, got, expected) if struct.pack("<d", y) != struct.pack("<d", e)][:10]


@pytest.mark.parametrize("group", list(GROUPS))
def test_round2_many_equals_round_bit_for_bit(group):
    # Each mismatch is (input, round(x, 2), module), in hex.
    assert mismatches(values_of(group)) == []


def test_the_property_covers_more_than_a_million_doubles_with_their_ties():
    sizes = {name: len(values_of(name)) for name in GROUPS}
    assert sum(sizes.values()) >= 1_000_000
    assert sizes["decimal-ties"] >= 100_000 and sizes["binary-ties"] >= 100_000


def test_round2_many_checks_its_buffer():
    assert kestrel_probe.round2_many(b"") == b""
    with pytest.raises(ValueError):
        kestrel_probe.round2_many(b"\0" * 12)


# ---- Any Python number -------------------------------------------------------------------

@pytest.mark.parametrize("x", [0, 7, -12, 10**30 + 1, -(2**100) - 3], ids=repr)
def test_an_exact_int_comes_back_itself(x):
    assert kestrel_probe.round2(x) is x


@pytest.mark.parametrize("x, expected", [
    (True, 1),
    (False, 0),
    (IntLike(5), 5),
    (2.675, 2.67),
    (0.125, 0.12),
    (0.375, 0.38),
    (FloatLike(2.675), 2.67),
    (-0.004, -0.0),
    (Decimal("2.675"), Decimal("2.68")),
    (Decimal("2.665"), Decimal("2.66")),
    (Decimal("-0.004"), Decimal("-0.00")),
    (Fraction(1, 8), Fraction(3, 25)),
    (Fraction(3, 8), Fraction(19, 50)),
    (Fraction(-1, 3), Fraction(-33, 100)),
], ids=repr)
def test_other_numbers_round_as_round_does(x, expected):
    got = kestrel_probe.round2(x)
    reference = round(x, 2)
    assert type(got) is type(reference) is type(expected)
    assert str(got) == str(reference) == str(expected)  # str() tells -0.0 from 0.0


@pytest.mark.parametrize("x", [math.nan, -math.inf, math.inf], ids=repr)
def test_non_finite_floats_round_to_themselves(x):
    assert struct.pack("<d", kestrel_probe.round2(x)) == struct.pack("<d", x)


def test_a_value_without_rounding_raises_what_round_raises():
    with pytest.raises(TypeError) as expected:
        round("1.25", 2)
    with pytest.raises(TypeError) as actual:
        kestrel_probe.round2("1.25")
    assert str(actual.value) == str(expected.value)
