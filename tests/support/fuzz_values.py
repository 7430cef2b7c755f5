"""Argument values for the boundary fuzzing: every kind of number and
non-number a caller could pass, and objects whose special methods raise or
answer with the wrong type.

Every value here can be deep-copied and has a repr that does not depend on
its address, so two calls on copies can be compared by what they give.
"""
import math
from decimal import Decimal
from fractions import Fraction

from hypothesis import strategies as st

from values import Boom


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ListSub(list):
    pass


class LyingInt(int):
    """An int whose own number methods lie about it: a float of NaN, no size,
    another index, and comparisons that answer the opposite of the truth
    for zero. Python's arithmetic on it still uses the int it holds."""

    def __repr__(self):
        return f"LyingInt({int.__repr__(self)})"

    def __float__(self):
        return math.nan

    def __abs__(self):
        return 0

    def __index__(self):
        return 7

    def __int__(self):
        return 7

    def __lt__(self, other):
        return not int.__lt__(self, other)

    def __gt__(self, other):
        return not int.__gt__(self, other)


class HugeFloatInt(int):
    """An int whose __float__ answers 1e300 and __abs__ zero."""

    def __repr__(self):
        return f"HugeFloatInt({int.__repr__(self)})"

    def __float__(self):
        return 1e300

    def __abs__(self):
        return 0


class LyingFloat(float):
    """A float whose __abs__ answers zero, __float__ one, and comparisons the
    opposite of the truth. Python's arithmetic on it uses the float it holds."""

    def __repr__(self):
        return f"LyingFloat({float.__repr__(self)})"

    def __abs__(self):
        return 0.0

    def __float__(self):
        return 1.0

    def __lt__(self, other):
        return not float.__lt__(self, other)

    def __gt__(self, other):
        return not float.__gt__(self, other)


def held(value):
    """The value Python's own arithmetic sees in an int or a float (of any
    subclass): what the number methods above lie about."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    return int.__index__(value) if isinstance(value, int) else float.__float__(value)


class Odd:
    """A number-like object wrapping an int, whose special method `method`
    misbehaves: `how` is "raise" (raises Boom) or "wrong" (answers with a
    value of the wrong type). Every other operation works on the wrapped int."""

    def __init__(self, value, method, how):
        self.value, self.method, self.how = value, method, how

    def __repr__(self):
        return f"Odd({self.value!r}, {self.method!r}, {self.how!r})"

    def _answer(self, name, good):
        if name != self.method:
            return good()
        if self.how == "raise":
            raise Boom(f"{name} of {self.value}")
        return WRONG_ANSWERS[name]

    def __eq__(self, other):
        return self._answer("__eq__", lambda: self.value == _plain(other))

    def __ne__(self, other):
        return self._answer("__ne__", lambda: self.value != _plain(other))

    def __lt__(self, other):
        return self._answer("__lt__", lambda: self.value < _plain(other))

    def __le__(self, other):
        return self._answer("__le__", lambda: self.value <= _plain(other))

    def __gt__(self, other):
        return self._answer("__gt__", lambda: self.value > _plain(other))

    def __ge__(self, other):
        return self._answer("__ge__", lambda: self.value >= _plain(other))

    def __hash__(self):
        return self._answer("__hash__", lambda: hash(self.value))

    def __index__(self):
        return self._answer("__index__", lambda: self.value)

    def __int__(self):
        return self._answer("__int__", lambda: self.value)

    def __float__(self):
        return self._answer("__float__", lambda: float(self.value))

    def __bool__(self):
        return self._answer("__bool__", lambda: bool(self.value))

    def __round__(self, ndigits=None):
        return self._answer("__round__", lambda: round(self.value, ndigits))

    def __mod__(self, other):
        return self._answer("__mod__", lambda: self.value % _plain(other))

    def __truediv__(self, other):
        return self._answer("__truediv__", lambda: self.value / _plain(other))

    def __sub__(self, other):
        return self._answer("__sub__", lambda: self.value - _plain(other))

    def __rsub__(self, other):
        return self._answer("__rsub__", lambda: _plain(other) - self.value)

    def __add__(self, other):
        return self._answer("__add__", lambda: self.value + _plain(other))

    def __radd__(self, other):
        return self._answer("__radd__", lambda: _plain(other) + self.value)

    def __mul__(self, other):
        return self._answer("__mul__", lambda: self.value * _plain(other))

    def __rmul__(self, other):
        return self._answer("__rmul__", lambda: _plain(other) * self.value)


def _plain(other):
    return other.value if isinstance(other, Odd) else other


class Falsy:
    """A comparison answer whose truth test raises."""

    def __bool__(self):
        raise Boom("truth of a comparison")

    def __repr__(self):
        return "Falsy()"


# Wrong-typed answers; the interpreter refuses some (an __index__ giving a
# text) and passes others on (an __eq__ giving a text is true).
WRONG_ANSWERS = {
    "__eq__": Falsy(), "__ne__": "yes", "__lt__": NotImplemented, "__le__": Falsy(), "__gt__": None,
    "__ge__": 0.5, "__hash__": "h", "__index__": "3", "__int__": 3.5, "__float__": 3, "__bool__": 1,
    "__round__": "rounded", "__mod__": "m", "__truediv__": [1], "__sub__": None, "__rsub__": "r",
    "__add__": (), "__radd__": None, "__mul__": "x", "__rmul__": b"x",
}
ODD_METHODS = sorted(WRONG_ANSWERS)


class Mutator:
    """A list item whose comparisons change the very list being searched:
    `action` is "clear", "grow" (appends three new ints), "replace" (swaps
    every item for a fresh one) or "drop" (removes itself)."""

    def __init__(self, value, action):
        self.value, self.action, self.target = value, action, None

    def __repr__(self):
        return f"Mutator({self.value!r}, {self.action!r})"

    def _mutate(self):
        target = self.target
        if target is None:
            return
        if self.action == "clear":
            target.clear()
        elif self.action == "grow":
            target.extend([1000 + len(target), 2000, 3000])
        elif self.action == "replace":
            target[:] = [int(str(v)) if isinstance(v, int) else 7 for v in target]
        elif self.action == "drop" and self in target:
            target.remove(self)

    def __eq__(self, other):
        self._mutate()
        return self.value == other

    def __hash__(self):
        return hash(self.value)

    def __lt__(self, other):
        self._mutate()
        return self.value < other

    def __le__(self, other):
        self._mutate()
        return self.value <= other


def plant_mutators(values):
    """Points every Mutator in `values` (a list, possibly nested) at the list that holds it."""
    if isinstance(values, list):
        for item in values:
            if isinstance(item, Mutator):
                item.target = values
            plant_mutators(item)
    return values


# ---- Strategies -------------------------------------------------------------------

big_ints = st.sampled_from([2**31, -(2**31) - 1, 2**53 + 1, 2**63 - 1, 2**63, -(2**63) - 1, 2**64,
                            10**30, -(10**30), 10**400, -(10**400)])
ints = st.one_of(st.integers(-50, 60), st.integers(), big_ints)
floats = st.one_of(
    st.floats(),
    st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308,
                     1.7976931348623157e308, 0.5, 16.5, 1e16, 2.0**53]),
    st.integers(-50, 60).map(float),
)
decimals = st.one_of(
    st.decimals(allow_nan=True, allow_infinity=True),
    st.sampled_from([Decimal("NaN"), Decimal("-NaN"), Decimal("sNaN"), Decimal("-sNaN"), Decimal("Infinity"),
                     Decimal("-0"), Decimal("1E+999999"), Decimal("1E-999999")]),
    st.integers(-50, 60).map(Decimal),
)
fractions = st.one_of(st.fractions(), st.integers(-150, 180).map(lambda n: Fraction(n, 3)))
subclassed = st.one_of(st.integers(-50, 60).map(IntSub), floats.map(FloatSub))


def liars(values):
    """Subclasses whose own methods lie, around ints or floats drawn from `values`."""
    return values.flatmap(lambda v: st.sampled_from([LyingInt(v), HugeFloatInt(v), LyingFloat(v)])
                          if isinstance(v, int) else st.just(LyingFloat(v)))


numbers = st.one_of(ints, st.booleans(), floats, decimals, fractions, st.complex_numbers(), subclassed)
non_numbers = st.one_of(st.text(max_size=6), st.binary(max_size=6), st.none(), st.just(()), st.just({}))
odd_objects = st.builds(Odd, st.integers(-5, 40), st.sampled_from(ODD_METHODS), st.sampled_from(["raise", "wrong"]))
mutators = st.builds(Mutator, st.integers(-2, 14), st.sampled_from(["clear", "grow", "replace", "drop"]))

# Values whose every operation is the interpreter's own.
ordinary = st.one_of(numbers, non_numbers)
scalars = st.one_of(ordinary, odd_objects)


def lists_of(items, max_size=6):
    return st.one_of(st.lists(items, max_size=max_size),
                     st.lists(items, max_size=max_size).map(ListSub))


# Lists of streets, splits or numbers: mostly plausible items, with odd ones mixed in.
plausible = st.one_of(st.integers(-2, 14), st.integers(-2, 14).map(float))
ordinary_lists = lists_of(st.one_of(plausible, plausible, ordinary))
odd_lists = st.lists(st.one_of(plausible, plausible, odd_objects, mutators), max_size=6).map(plant_mutators)
anything = st.one_of(scalars, ordinary_lists, odd_lists)
