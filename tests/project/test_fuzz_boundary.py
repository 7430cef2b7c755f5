"""Boundary fuzzing: every public function of both modules, called with
generated arguments, in every calling form, and against host doubles that
misbehave.

Each call either gives what the plain-Python rendering (bench/) gives for
the same arguments, or raises an ordinary Python exception; none may crash
the interpreter, hang, or raise SystemError (the interpreter's sign of a
broken extension). Where the arguments and the host behave as Python's own
values do, the outcome must equal the rendering's exactly: value and type,
or exception type and text, and the passed lists afterwards.

KESTREL_FUZZ_EXAMPLES sets the number of generated cases per test (the
README gives the command of a long run); the number of calls made is printed
at the end of the session.
"""
import array
import builtins
import contextlib
import copy
import faulthandler
import inspect
import io
import math
import os
import pathlib
import random
import sys
import tempfile
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import Kestrel
import Percentages
import Wheelhouse
import kestrel_odds
import plain_strategy as plain
from conftest import BUILD_DIR, FUZZ_CALLS as CALLS, WORKER
from fuzz_values import (Boom, FloatSub, IntSub, LyingInt, Mutator, Odd, anything, big_ints, decimals, fractions, held,
                         liars, lists_of, odd_lists, odd_objects, ordinary, ordinary_lists, plant_mutators, plausible,
                         scalars)
from kestrel_odds import _engine
from kestrel_odds.band import percentage_band
from live_support import TABLES, typed_trace, virtual_host
from spin_sources import Script, Seeded, spinning
from plain_insertion import reference

EXAMPLES = int(os.environ.get("KESTREL_FUZZ_EXAMPLES", "200"))
# The bounded run of every test command draws the same cases each time, so a
# run that passed passes again; a run given its own number of cases explores
# afresh.
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                derandomize="KESTREL_FUZZ_EXAMPLES" not in os.environ,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture,
                                       HealthCheck.filter_too_much, HealthCheck.data_too_large])
# The costly entry points (10000 runs per call) get a tenth of the cases.
FUZZ_COSTLY = settings(FUZZ, max_examples=max(10, EXAMPLES // 10))

# A call that takes longer than this has hung: the process is ended, which
# fails the run, and every thread's traceback goes to fuzz-hang.txt in the
# build directory, fuzz-hang-gwN.txt for each worker of a run on every core
# (the console's own descriptors are the test runner's capture files by
# then); the test scripts show them. A call on a machine whose every core is
# busy, under the sanitizers, takes some times its time alone.
HANG_SECONDS = 300
HANG_REPORT = open(BUILD_DIR / (f"fuzz-hang-{WORKER}.txt" if WORKER else "fuzz-hang.txt"), "w")  # noqa: SIM115


def call(function, args=(), kwargs=None):
    """Calls a module function: ("value", result) or ("raised", exception).
    SystemError and a hang fail the test here, whatever else is checked."""
    CALLS[function.__name__] += 1
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=HANG_REPORT)
    try:
        return ("value", function(*args, **(kwargs or {})))
    except SystemError as error:
        pytest.fail(f"{function.__name__} raised SystemError: {error!r}")
    except BaseException as error:  # noqa: BLE001 - every outcome is compared
        return ("raised", error)
    finally:
        faulthandler.cancel_dump_traceback_later()


def call_plain(function, args=(), kwargs=None):
    try:
        return ("value", function(*args, **(kwargs or {})))
    except BaseException as error:  # noqa: BLE001 - the rendering's outcome is the oracle
        return ("raised", error)


def canonical(value, passed=()):
    """A comparable form of a value: types spelled out, floats by their bits
    (so NaN equals NaN and -0.0 differs from 0.0), and a passed list named
    by its position among the arguments."""
    for i, p in enumerate(passed):
        if isinstance(p, list) and value is p:
            return ("passed", i, canonical(list(value)))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canonical(v, passed) for v in value])
    if isinstance(value, float):
        return (type(value).__name__, value.hex())
    if isinstance(value, int):  # hex: no digit limit on huge ints
        return (type(value).__name__, hex(value))
    if isinstance(value, Fraction):
        return (type(value).__name__, hex(value.numerator), hex(value.denominator))
    if isinstance(value, complex):
        return (type(value).__name__, value.real.hex(), value.imag.hex())
    if isinstance(value, BaseException):
        return ("raised", type(value).__name__, str(value))
    return (type(value).__name__, repr(value))


def ordinary_failure(error):
    """An exception a caller can catch as ordinary, and no sign of a broken extension."""
    return isinstance(error, Exception) and not isinstance(error, SystemError)


def copied(args):
    return plant_mutators(copy.deepcopy(list(args)))


def compare_with_plain(name, args, exact):
    """Calls Kestrel.`name` and the rendering on copies of `args`; with
    `exact`, the outcomes and the passed arguments afterwards must match;
    otherwise the module's value, if any, must be the rendering's."""
    mine_args, plain_args = copied(args), copied(args)
    kind, got = call(getattr(Kestrel, name), mine_args)
    plain_kind, expected = call_plain(getattr(plain, name), plain_args)
    if kind == "raised" and not isinstance(got, Exception):
        raise got  # an interruption of the test itself
    mine = (kind, canonical(got, mine_args), canonical(mine_args))
    theirs = (plain_kind, canonical(expected, plain_args), canonical(plain_args))
    if exact:
        assert mine == theirs
    elif kind == "value":
        assert mine[1] == theirs[1]
    else:
        assert ordinary_failure(got), repr(got)


# Steps far above the progression make 2 ** (step - 8) an int (or, for a
# Fraction, a fraction) of that many bits, in Python as here: keep them to a
# size both compute quickly.
def tame(value):
    if isinstance(value, int) and value > 3000:
        return value % 3000
    if isinstance(value, Fraction) and abs(value) > 3000:  # exact powers either way
        return value % 3000
    if isinstance(value, list):
        return [tame(v) for v in value]
    return value


def is_odd(values):
    """Whether any of `values` is (or holds) a hostile object."""
    return any(isinstance(v, (Odd, Mutator)) or (isinstance(v, list) and is_odd(v)) for v in values)


# ---- The building blocks: against the rendering ---------------------------------------

ONE_ARGUMENT = ["find_street", "get_street_numbers", "amount_per_street", "amount_per_split",
                "amount_per_straight_up_number", "bet_amount_per_step"]
SELECTION = ["bet_on_streets", "bet_on_splits", "bet_on_straight_up_numbers"]


@FUZZ
@given(name=st.sampled_from(ONE_ARGUMENT), value=anything)
def test_one_argument_functions(name, value):
    value = tame(value)
    compare_with_plain(name, [value], exact=not is_odd([value]))


# Arguments in the shapes callers use, with anything at all mixed in.
step_like = st.one_of(st.integers(-3, 12), st.integers(-3, 12), anything)
list_like = st.one_of(ordinary_lists, odd_lists, anything)
pair_lists = st.lists(st.lists(st.integers(0, 36), min_size=2, max_size=2), max_size=3)

SELECTION_ARGS = {
    "bet_on_streets": st.tuples(st.one_of(plausible, anything), step_like, list_like),
    "bet_on_splits": st.tuples(step_like, st.one_of(pair_lists, list_like), list_like,
                               st.one_of(plausible, anything)),
    "bet_on_straight_up_numbers": st.tuples(step_like, list_like, list_like, st.one_of(plausible, anything)),
    "profit_on_step": st.tuples(st.one_of(st.sampled_from([1, 0.1, 0.5, 2.5]), anything),
                                st.one_of(st.integers(-2, 40), anything), list_like, step_like),
}


@FUZZ
@given(data=st.data(), name=st.sampled_from(sorted(SELECTION_ARGS)))
def test_selection_and_profit(data, name):
    args = [tame(a) for a in data.draw(SELECTION_ARGS[name])]
    compare_with_plain(name, args, exact=not is_odd(args))


@pytest.mark.parametrize("args", [(3, 0, "0", 0), (4, 0, ["0"], "0")])
def test_straight_ups_look_up_append_before_the_number(args):
    # The host's straight_up_numbers.append(get_street_numbers(street)[0])
    # fails on the missing append before the street's arithmetic fails.
    compare_with_plain("bet_on_straight_up_numbers", list(args), exact=True)


def test_a_comparison_that_empties_the_searched_list():
    # street 6 is searched for in a list whose first item, when compared,
    # clears the list and drops the last reference to the other items.
    streets = plant_mutators([Mutator(5, "clear"), 6, 7])
    for name, args in [("profit_on_step", [1, 17, streets, 1]), ("bet_on_splits", [2, [], streets, 7])]:
        compare_with_plain(name, args, exact=True)


# ---- The entry points: amounts against the rendering, on seeded spins ------------------

amount = st.one_of(st.integers(-5, 400), st.floats(-5, 400), st.sampled_from([0.1, 0.5, 2.5]), ordinary,
                   odd_objects)
base_unit_like = st.one_of(st.sampled_from([1, 0.5, 2, 0.1]), amount)


def refused(error):
    """The module's refusal of settings under which a run never ends or
    means nothing (the rendering would loop or answer "no" at once)."""
    return isinstance(error, ValueError) and ("must be a finite number" in str(error)
                                             or "must be greater than zero" in str(error))


def entry_outcome(function, args, spins):
    with spinning(spins) as source:
        if function.__module__ == "Kestrel":
            kind, value = call(function, args)
        else:
            kind, value = call_plain(function, args)
    if kind == "raised" and not isinstance(value, Exception):
        raise value
    return kind, value, source.calls


def compare_entry(name, args, make_spins, exact):
    kind, got, calls = entry_outcome(getattr(Kestrel, name), copied(args), make_spins())
    if kind == "raised" and refused(got):
        assert calls == 0
        return
    plain_kind, expected, plain_calls = entry_outcome(getattr(plain, name), copied(args), make_spins())
    if exact:
        assert (kind, canonical(got), calls) == (plain_kind, canonical(expected), plain_calls)
    elif kind == "value":
        assert canonical(got) == canonical(expected)
    else:
        assert ordinary_failure(got), repr(got)


def real_amounts(args):
    """Whether every amount is a real number. The module checks all four
    amounts before a run starts (see refused()), so with two bad ones its
    error may be about another amount than the rendering's."""
    return all(isinstance(a, (int, float, Fraction)) or (isinstance(a, Decimal) and not a.is_snan()) for a in args)


def test_refused_mix_names_the_pair_the_host_code_meets_first():
    # The host's loop test first works out balance - max_loss + bet_amount:
    # Decimal + Fraction fails there, before initial_balance + goal is reached.
    args = [Fraction(1, 3), Decimal(0), 0.0, 0]
    compare_entry("Kestrel_Simulator", args, lambda: Seeded(0, limit=3000), exact=True)


@FUZZ
@given(base_unit=base_unit_like, initial=amount, goal=amount, max_loss=amount, seed=st.integers(0, 99))
def test_simulator(base_unit, initial, goal, max_loss, seed):
    args = [base_unit, initial, goal, max_loss]
    compare_entry("Kestrel_Simulator", args, lambda: Seeded(seed, limit=3000), exact=real_amounts(args))


def quiet_percentage(base_unit, initial_balance, goal, max_loss):
    return plain.success_estimate(base_unit, initial_balance, goal, max_loss)


@FUZZ_COSTLY
@given(base_unit=base_unit_like, goal=st.one_of(st.sampled_from([1, 0, -1, 0.5]), amount),
       max_loss=st.one_of(st.sampled_from([6, 5.99, 1]), amount), seed=st.integers(0, 99))
def test_percentage(capsys, base_unit, goal, max_loss, seed):
    # A balance of 100 with these limits ends most runs within a spin or two.
    args = [base_unit, 100, goal, max_loss]
    kind, got, _ = entry_outcome(Kestrel.Kestrel_Percentage, copied(args), Seeded(seed, limit=30000))
    assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"
    if kind == "raised":
        assert ordinary_failure(got), repr(got)
        return
    plain_kind, expected, _ = entry_outcome(quiet_percentage, copied(args), Seeded(seed, limit=30000))
    assert (kind, canonical(got)) == (plain_kind, canonical(expected))


# ---- Calling forms: any split into positional and keyword arguments --------------------

SIGNATURES = {name: list(inspect.signature(getattr(plain, name)).parameters)
              for name in SELECTION + ["profit_on_step", "Kestrel_Simulator", "Kestrel_Percentage"]}
SIGNATURES["Kestrel_Optimal_Base_Unit"] = ["casino", "table", "currency", "initial_balance", "goal", "max_loss"]
SIGNATURES["click_on_number"] = ["casino", "table", "n"]
SIGNATURES["Kestrel_Strategy"] = ["casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss",
                                  "number", "to_addr", "version", "liveStats"]


def binds(parameters, args, kwargs):
    """Whether Python would bind this call to these parameters."""
    signature = inspect.Signature([inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD)
                                   for p in parameters])
    try:
        signature.bind(*args, **kwargs)
    except TypeError:
        return False
    return all(isinstance(k, str) for k in kwargs)


@st.composite
def call_shapes(draw):
    name = draw(st.sampled_from(sorted(SIGNATURES)))
    parameters = SIGNATURES[name]
    values = draw(st.lists(st.one_of(ordinary, st.integers(-3, 12)), min_size=len(parameters),
                           max_size=len(parameters)))
    n = draw(st.integers(0, len(parameters) + 1))
    args = values[:n] + ([draw(ordinary)] if n > len(parameters) else [])
    named = draw(st.permutations(list(zip(parameters, values))[n:]))
    kwargs = dict(named[:draw(st.integers(0, len(named)))] if draw(st.booleans()) else named)
    extra = draw(st.sampled_from([None, "unknown", "repeat", "not text"]))
    if extra == "unknown":
        kwargs["step_"] = 1
    elif extra == "repeat" and parameters:
        kwargs[parameters[0]] = 1
    elif extra == "not text":
        kwargs[7] = 1
    return name, [tame(a) for a in args], {k: tame(v) for k, v in kwargs.items()}


@FUZZ
@given(shape=call_shapes())
def test_any_calling_form(shape):
    name, args, kwargs = shape
    parameters = SIGNATURES[name]
    function = getattr(Kestrel, name)
    if not binds(parameters, args, kwargs):
        with no_host():
            kind, error = call(function, copied(args), kwargs)
        assert kind == "raised" and type(error) is TypeError, repr(error)
        return
    order = {p: i for i, p in enumerate(parameters)}
    positional = copied(args) + [v for _, v in sorted(copy.deepcopy(kwargs).items(), key=lambda kv: order[kv[0]])]
    with no_host():
        kind, got = call(function, copied(args), copy.deepcopy(kwargs))
    with no_host():
        expected_kind, expected = call(function, positional)
    assert (kind, canonical(got)) == (expected_kind, canonical(expected))


@contextlib.contextmanager
def no_host():
    """No spin and no base unit is ever served: a body that runs asks for
    one and fails with ScriptExhausted or Boom, so a refused call shows that
    its body did not run. Console lines are dropped."""
    with spinning(Script([])), swapped(Wheelhouse, "get_base_units", raising(Boom("served"))), \
            contextlib.redirect_stdout(io.StringIO()):
        yield


def raising(error):
    def service(*args, **kwargs):
        raise error
    return service


@contextlib.contextmanager
def swapped(owner, name, value):
    """Sets (or, with value MISSING, deletes) owner.name for the block."""
    had = hasattr(owner, name)
    saved = getattr(owner, name, None)
    if value is MISSING:
        if had:
            delattr(owner, name)
    else:
        setattr(owner, name, value)
    try:
        yield
    finally:
        if had:
            setattr(owner, name, saved)
        elif hasattr(owner, name):
            delattr(owner, name)


MISSING = object()


# ---- Host doubles that misbehave during a call ------------------------------------------

# Settings whose runs are short: a few spins per simulated run, a spin per
# run of an estimate (10000 per estimate).
ENTRY_CALLS = {
    "Kestrel_Simulator": (1, 100, 20, 200),
    "Kestrel_Percentage": (1, 100, 1, 6),
    "Kestrel_Optimal_Base_Unit": ("Casino", "Table 1", "EUR", 100, 1, 6),
}
BASE_UNITS = [1, 2, 0.5]


class Trouble:
    """A spin source that gives seeded results until spin `at`, where it does
    `act` once (which may raise or rebind something) and goes on."""

    def __init__(self, at, act, seed=5):
        self.rng_source = Seeded(seed, limit=100_000)
        self.at, self.act, self.calls = at, act, 0

    def __call__(self):
        self.calls += 1
        result = self.rng_source()
        if self.calls == self.at:
            answer = self.act()
            if answer is not None:
                return answer
        return result


class Halt(KeyboardInterrupt):
    pass


def reentering():
    # A host spin source that asks the strategy itself, once, mid-run.
    if not getattr(reentering, "busy", False):
        reentering.busy = True
        try:
            Kestrel.find_street(17)
            Kestrel.bet_on_streets(3, 1, [])
            Kestrel.Kestrel_Simulator(1, 100, 1, 6)
        finally:
            reentering.busy = False


def rebinding(owner, name, value):
    def act():
        if value is MISSING:
            if hasattr(owner, name):
                delattr(owner, name)
        else:
            setattr(owner, name, value)
    return act


def then_answer(act, result):
    def both():
        act()
        return result
    return both


class BrokenOut:
    """A sys.stdout whose write raises, answers oddly, is missing, or
    rebinds sys.stdout (dropping the last reference to itself)."""

    def __init__(self, how):
        self.how = how

    def __getattr__(self, name):
        if name == "write" and self.how == "no write":
            raise AttributeError("write")
        raise AttributeError(name)

    def write(self, text):
        if self.how == "raise":
            raise Boom("write failed")
        if self.how == "rebinds itself":
            sys.stdout = io.StringIO()
            return len(text)
        return "not a count"

    def flush(self):
        pass


# Each trouble: (name, make(at) -> act or None, the saved attributes it may touch).
SPIN_TROUBLES = {
    "raises": lambda: raising(Boom("spin failed")),
    "interrupted": lambda: raising(Halt()),
    "answers a text": lambda: (lambda: "17"),
    "answers None": lambda: (lambda: None),
    "answers NaN": lambda: (lambda: float("nan")),
    "answers a huge int": lambda: (lambda: 10**40),
    "answers an odd object": lambda: (lambda: Odd(17, "__eq__", "raise")),
    "answers a wrong-typed comparison": lambda: (lambda: Odd(17, "__le__", "wrong")),
    "re-enters the strategy": lambda: reentering,
    "rebinds Percentages.spin_wheel": lambda: rebinding(Percentages, "spin_wheel", lambda: 0),
    "rebinds Kestrel.Percentages": lambda: rebinding(Kestrel, "Percentages", types.SimpleNamespace()),
    "deletes Kestrel.Percentages": lambda: rebinding(Kestrel, "Percentages", MISSING),
    "deletes Kestrel.math": lambda: rebinding(Kestrel, "math", MISSING),
    # A result off the native path, so that find_street asks Kestrel.math.floor.
    "rebinds Kestrel.math, then answers 16.5": lambda: then_answer(
        rebinding(Kestrel, "math", types.SimpleNamespace(floor=raising(Boom("floor")))), 16.5),
    "deletes Kestrel.math, then answers 16.5": lambda: then_answer(rebinding(Kestrel, "math", MISSING), 16.5),
    "deletes Kestrel.Wheelhouse": lambda: rebinding(Kestrel, "Wheelhouse", MISSING),
    "rebinds builtins.round": lambda: rebinding(builtins, "round", lambda x, n=None: "rounded"),
    "replaces sys.stdout": lambda: rebinding(sys, "stdout", BrokenOut("raise")),
    "deletes sys.getswitchinterval": lambda: rebinding(sys, "getswitchinterval", MISSING),
    "switch interval NaN": lambda: rebinding(sys, "getswitchinterval", lambda: float("nan")),
    "switch interval 1e300": lambda: rebinding(sys, "getswitchinterval", lambda: 1e300),
    "switch interval negative": lambda: rebinding(sys, "getswitchinterval", lambda: -1.0),
    "switch interval a text": lambda: rebinding(sys, "getswitchinterval", lambda: "0.005"),
    "switch interval raises": lambda: rebinding(sys, "getswitchinterval", raising(Boom("no interval"))),
    "empties the base units": lambda: (lambda: BASE_UNIT_LIST.clear()),
    "replaces the base units": lambda: (lambda: BASE_UNIT_LIST.__setitem__(slice(None), [Odd(1, "__le__", "raise")])),
}
BASE_UNIT_LIST = []

@contextlib.contextmanager
def restored(*extra):
    """Puts back every attribute of the modules a trouble may change, in
    their order (the module's attribute order is part of its surface)."""
    owners = (Kestrel, Percentages, Wheelhouse, builtins, sys, plain, *extra)
    saved = [(owner, dict(vars(owner))) for owner in owners]
    try:
        yield
    finally:
        for owner, attributes in saved:
            namespace = vars(owner)
            if [(k, id(v)) for k, v in namespace.items()] != [(k, id(v)) for k, v in attributes.items()]:
                namespace.clear()
                namespace.update(attributes)


def serve_base_units(units):
    def get_base_units(casino, table, currency):
        BASE_UNIT_LIST[:] = units
        return BASE_UNIT_LIST
    return get_base_units


def check_entry_outcome(name, kind, got, amounts, units, act_error):
    """What any entry point may give under trouble: the host's own error
    object unchanged, another ordinary exception, or a well-formed answer."""
    if act_error is not None and kind == "raised" and got is act_error:
        return
    if kind == "raised":
        assert ordinary_failure(got), repr(got)
    elif name == "Kestrel_Simulator":
        assert got in ("yes", "no") and type(got) is str
    elif name == "Kestrel_Percentage":
        assert type(got) is float and 0 <= got <= 100 and round(got, 2) == got
    else:
        best, percentage = got
        # One of the base units offered, or of the list as a trouble left it.
        assert type(got) is tuple and any(best is u for u in units + BASE_UNIT_LIST), got
        assert type(percentage) is float and 0 <= percentage <= 100


@FUZZ_COSTLY
@given(name=st.sampled_from(sorted(ENTRY_CALLS)), trouble=st.sampled_from(sorted(SPIN_TROUBLES)),
       at=st.one_of(st.integers(1, 40), st.integers(1, 40000)), seed=st.integers(0, 9))
def test_entry_points_under_host_trouble(name, trouble, at, seed):
    act = SPIN_TROUBLES[trouble]()
    act_error = None
    if trouble in ("raises", "interrupted"):
        try:
            act()
        except BaseException as error:  # noqa: BLE001 - the very object must come out
            act_error = error
        act = raising(act_error)
    source = Trouble(at, act, seed)
    units = list(BASE_UNITS)
    with restored(), contextlib.redirect_stdout(io.StringIO()):
        Wheelhouse.get_base_units = serve_base_units(units)
        with spinning(source):
            kind, got = call(getattr(Kestrel, name), ENTRY_CALLS[name])
    if act_error is not None and source.calls >= at:
        # The host's error object itself comes out, whatever its kind.
        assert kind == "raised" and got is act_error, repr(got)
        return
    if kind == "raised" and not isinstance(got, Exception):
        raise got
    check_entry_outcome(name, kind, got, ENTRY_CALLS[name], units, act_error)


BASE_UNIT_ANSWERS = {
    "raises": raising(Boom("no base units")),
    "is interrupted": raising(Halt()),
    "answers None": lambda *a: None,
    "answers an int": lambda *a: 7,
    "answers a text": lambda *a: "12",
    "answers an empty list": lambda *a: [],
    "answers a generator": lambda *a: (u for u in [1, 2]),
    "answers a dict": lambda *a: {1: "a", 0.5: "b"},
    "answers odd objects": lambda *a: [Odd(1, m, "raise") for m in ("__le__", "__gt__", "__bool__")],
    "answers wrong-typed comparisons": lambda *a: [Odd(1, "__le__", "wrong"), 1],
    "answers too few values": lambda *a: (),
    "takes too few arguments": lambda casino: [1],
}


@pytest.mark.parametrize("answer", sorted(BASE_UNIT_ANSWERS))
def test_search_under_base_unit_trouble(answer):
    service = BASE_UNIT_ANSWERS[answer]
    with restored(), contextlib.redirect_stdout(io.StringIO()):
        Wheelhouse.get_base_units = service
        with spinning(Seeded(3, limit=100_000)):
            kind, got = call(Kestrel.Kestrel_Optimal_Base_Unit, ENTRY_CALLS["Kestrel_Optimal_Base_Unit"])
    if answer in ("raises", "is interrupted"):
        # The service's own error object, every time.
        first = call_plain(service)[1]
        assert kind == "raised" and type(got) is type(first) and str(got) == str(first)
        return
    if kind == "raised":
        assert ordinary_failure(got), repr(got)
    else:
        best, percentage = got
        assert type(percentage) is float and 0 <= percentage <= 100


@pytest.mark.parametrize("how", ["raise", "wrong answer", "no write", "None", "deleted", "rebinds itself"])
@pytest.mark.parametrize("name", ["Kestrel_Percentage", "Kestrel_Optimal_Base_Unit"])
def test_console_trouble(name, how):
    out = {"None": None, "deleted": MISSING}.get(how, BrokenOut(how))
    with restored():
        Wheelhouse.get_base_units = serve_base_units([1])
        with swapped(sys, "stdout", out), spinning(Seeded(1, limit=100_000)):
            kind, got = call(getattr(Kestrel, name), ENTRY_CALLS[name])
    if how == "raise":
        assert kind == "raised" and type(got) is Boom
    elif kind == "raised":
        assert ordinary_failure(got), repr(got)
    else:
        check_entry_outcome(name, kind, got, ENTRY_CALLS[name], [1], None)


# ---- The exact odds -----------------------------------------------------------------------

# Settings of a size whose chains are short, in every kind of number and
# non-number: the engine must take an int or float (of any subclass) by the
# value it holds and refuse every other kind, never crash.
sane = st.sampled_from([1, 2, 5, 6, 10, 20, 22, 50, 100, 400, 0, -1])
sane_floats = st.one_of(sane.map(float), st.sampled_from([0.5, 0.1, 0.25, 0.05, 2.5]))
kinds_taken = st.one_of(sane, sane_floats, st.floats(0.05, 400), sane.map(IntSub), sane_floats.map(FloatSub),
                        liars(sane), liars(sane_floats))
kinds_refused = st.one_of(
    sane.map(Decimal), sane.map(Fraction), st.booleans(), big_ints,
    st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e-300, 1e300, 2.0**36, 2.0**36 + 1]),
    decimals, fractions, st.complex_numbers(), ordinary, odd_objects)


def mostly(common, rare, times=5):
    """`common` drawn `times` as often as `rare` (one_of would flatten both
    into their branches and draw each branch alike)."""
    return st.integers(0, times).flatmap(lambda i: rare if i == 0 else common)


# Mostly kinds the engine takes, so that many cases get as far as an answer.
odds_number = mostly(kinds_taken, kinds_refused)
rules_like = mostly(st.sampled_from(["simulator", "live"]), ordinary)
max_street_like = mostly(st.one_of(st.none(), st.integers(0, 40)), odds_number, times=2)


def plain_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_odds(odds):
    """A valid answer: probabilities within [0, 1], summing to one."""
    assert isinstance(odds, kestrel_odds.ExactOdds)
    outcomes = list(odds.outcomes.values())
    assert all(type(p) is float and 0.0 <= p <= 1.0 for p in outcomes), odds.outcomes
    assert math.fsum(outcomes) == pytest.approx(1.0, abs=1e-9)
    assert odds.p_goal == odds.outcomes[odds.goal_outcome]
    assert all(0.0 <= p <= 1.0 for _, p in odds.balance_distribution)


def refused_as_a_setting(error):
    """A bad setting's refusal (ChainTooLarge is a ValueError), or a refused kind."""
    return isinstance(error, (ValueError, TypeError)) and not isinstance(error, SystemError)


@FUZZ
@given(settings=st.tuples(st.one_of(st.sampled_from([1, 0.5, 2, 0.1, 5]), odds_number), odds_number, odds_number,
                          odds_number),
       rules=rules_like, max_street=max_street_like)
def test_exact_odds(settings, rules, max_street):
    kind, got = call(kestrel_odds.exact_odds, settings, {"rules": rules, "max_street": max_street})
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    check_odds(got)
    # An int or float subclass answers as the value it holds does.
    if any(type(v) not in (int, float) for v in (*settings, max_street) if v is not None):
        plain_kind, expected = call(kestrel_odds.exact_odds, [held(v) for v in settings],
                                    {"rules": rules, "max_street": held(max_street)})
        assert plain_kind == "value"
        assert (got.outcomes, got.balance_distribution, got.expected_spins) == \
            (expected.outcomes, expected.balance_distribution, expected.expected_spins)


# The engine's progress callbacks of every kind: none, one that takes a
# fraction, one that raises when called with it, and no callable at all.
progress_like = st.sampled_from([None, None, print, len, "bar", 3])


# Limits in every kind; a valid one kept small, so that no chain runs long.
def limit_like(bound):
    return st.one_of(st.integers(1, bound), st.integers(-3, 0), liars(st.integers(1, bound)),
                     st.integers(1, bound).map(IntSub), st.sampled_from([2.5, 10.0, None, "5", True]), odd_objects)


@FUZZ
@given(settings=st.tuples(odds_number, odds_number, odds_number, odds_number), rules=rules_like,
       max_street=max_street_like, tier_states=limit_like(10**6), tiers=limit_like(10**5),
       states=limit_like(10**5), finals=st.one_of(limit_like(10**6), big_ints),
       progress=progress_like, by_name=st.booleans())
def test_engine_solve(settings, rules, max_street, tier_states, tiers, states, finals, progress, by_name):
    # Called directly, every argument is the engine's own to check.
    values = [*settings, rules, max_street, tier_states, tiers, states, finals, progress]
    if by_name:
        names = ["base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "tier_states", "tiers",
                 "states", "finals", "progress"]
        kind, got = call(_engine.solve, (), dict(zip(names, values)))
    else:
        kind, got = call(_engine.solve, values)
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    assert type(got) is _engine.Solution
    assert all(0.0 <= p <= 1.0 for p in got.outcomes.values())
    assert got.outcomes[got.goal_outcome] == max(got.outcomes[got.goal_outcome], 0.0)
    assert len(got.balances) == len(got.probabilities) == 8 * got.chain["final_balances"]


SETTING_NAMES = ("base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street")
# Limits small enough that no chain runs long: a setting the check takes is solved or too large.
SMALL_LIMITS = (10**4, 10**3, 10**4, 10**4)


@FUZZ
@given(settings=st.tuples(odds_number, odds_number, odds_number, odds_number), rules=rules_like,
       max_street=max_street_like, by_name=st.booleans())
def test_engine_check_setting(settings, rules, max_street, by_name):
    values = [*settings, rules, max_street]
    if by_name:
        kind, got = call(_engine.check_setting, (), dict(zip(SETTING_NAMES, values)))
    else:
        kind, got = call(_engine.check_setting, values)
    solved_kind, solved = call(_engine.solve, [*values, *SMALL_LIMITS, None])
    if kind == "raised":
        # The refusal names the setting it refuses, first in its message, and is what solve raises for it.
        assert refused_as_a_setting(got), repr(got)
        assert got.setting in SETTING_NAMES and str(got).startswith(got.setting), repr(got)
        assert (solved_kind, canonical(solved)) == ("raised", canonical(got))
        return
    initial = got[0]
    assert len(got) == 6 and all(type(v) is float for v in got[:3]) and all(type(v) is int for v in got[3:])
    assert canonical(initial) == canonical(float(round(held(settings[1]), 2)))
    # The amounts in whole cents, as the balances they round to hold them.
    assert [c / 100 for c in got[3:]] == [float(round(held(v), 2)) for v in settings[1:4]]
    if solved_kind == "value":
        assert solved.initial_balance == initial
    else:  # taken, then too large for the small limits or not solvable
        assert isinstance(solved, ValueError) and not hasattr(solved, "setting"), repr(solved)


counts = st.one_of(st.integers(0, 10**6), st.integers(0, 2**64), st.integers(0, 10**400), big_ints)


def plain_estimate(successes, runs):
    """What the success estimate answers, in the interpreter's own arithmetic."""
    for name, v in (("runs", runs), ("successes", successes)):
        if not isinstance(v, int):
            raise TypeError(f"{name} must be an int, not {type(v).__name__}")
    successes, runs = int.__index__(successes), int.__index__(runs)
    if runs < 1 or not 0 <= successes <= runs:
        raise ValueError("successes must lie within 0 and runs, and runs be at least 1")
    return round(successes * 100 / runs, 2)


@FUZZ
@given(pair=mostly(st.tuples(counts, counts).map(lambda c: (min(c), max(c))),
                   st.tuples(st.one_of(counts, st.integers(), ordinary, odd_objects),
                             st.one_of(counts, st.integers(), ordinary, odd_objects))),
       subclassed=st.booleans())
def test_engine_estimate(pair, subclassed):
    successes, runs = pair
    if subclassed:  # an int subclass answers as the value it holds
        successes, runs = (LyingInt(v) if type(v) is int else v for v in pair)
    kind, got = call(_engine.estimate, [successes, runs])
    expected_kind, expected = call_plain(plain_estimate, [successes, runs])
    assert (kind, canonical(got)) == (expected_kind, canonical(expected))


base_unit_lists = lists_of(st.one_of(st.sampled_from([1, 0.5, 2, 0.1, 200]), odds_number))


@FUZZ
@given(base_units=st.one_of(base_unit_lists, odds_number), settings=st.tuples(odds_number, odds_number, odds_number),
       rules=rules_like)
def test_best_base_unit(base_units, settings, rules):
    kind, got = call(kestrel_odds.best_base_unit, [base_units, *settings], {"rules": rules})
    if kind == "raised":
        # The eligibility test compares the ints and floats given, as
        # Kestrel_Optimal_Base_Unit does, and refuses any other kind as
        # exact_odds does: whatever is given, a refusal of a setting.
        assert refused_as_a_setting(got), repr(got)
        return
    assert all(p is None or 0.0 <= p <= 1.0 for _, p in got.table)
    assert 0.0 <= got.best[1] <= 1.0


@FUZZ
@given(p=mostly(st.floats(0, 1), st.one_of(st.floats(), odds_number, fractions, decimals), times=2),
       runs=mostly(st.one_of(st.integers(1, 10**6), st.integers(1), big_ints, liars(st.integers(1, 10**5))),
                   st.one_of(st.integers(-2, 0), st.integers(), odds_number), times=3),
       level=mostly(st.one_of(st.floats(0, 1), st.sampled_from([0.95, 0.5, 0.9])),
                    st.one_of(odds_number, fractions, decimals), times=3))
def test_percentage_band(p, runs, level):
    kind, got = call(percentage_band, [p, runs, level])
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    low, high = got
    assert type(low) is type(high) is float and 0.0 <= low <= high <= 100.0


# ---- The installer's insertion functions -----------------------------------------------

INSTALLER = "Add_strategy_Kestrel"
VARIANTS = ("add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines")


def plain_insertion(variant, file_path, code_to_add, target_line):
    """The insertion as the host's Python code writes it."""
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = reference(lines, code_to_add, target_line, variant)
        if new_lines is None:
            print("Target line '" + target_line + "' not found in file. Code not added.")
            return
        with open(file_path, "w") as file:
            file.write("".join(new_lines))
    except Exception as e:  # noqa: BLE001 - the host's code reports every ordinary failure
        print(f"An error occurred: {e}")


class OddPath:
    """A path-like object whose __fspath__ raises, answers an int or answers the page's path."""

    def __init__(self, how):
        self.how = how

    def __fspath__(self):
        if self.how == "raise":
            raise Boom("no path")
        return 3 if self.how == "int" else "page.html"

    def __repr__(self):
        return f"OddPath({self.how!r})"


# Paths relative to the case's own directory. No ints: open() takes one as a
# file descriptor of this process, and so does the module, as it must.
paths = st.one_of(
    st.sampled_from(["page.html", b"page.html", pathlib.Path("page.html"), "missing.html", ".", "",
                     "undecodable.html", None, 1.5, ["page.html"], Boom("x")]),
    st.builds(OddPath, st.sampled_from(["raise", "int", "page"])),
)
page_lines = st.lists(st.sampled_from(["a\n", "ANCHOR\n", "x ANCHOR y\n", "ANCHOR", "b", "\n", "c\r\n", "d\r",
                                       "é ANCHOR\n", "ANCHOR \n"]), max_size=7)
texts = st.text(st.characters(blacklist_categories=["Cs"]), max_size=5)
anchors = st.one_of(st.sampled_from(["ANCHOR", "ANCHOR ", "", "zz", "\n"]), texts)
blocks = st.one_of(st.sampled_from(["\nNEW\n", "NEW\n", "", "NEW"]), texts)


def installer_outcome(function, tmp, lines, args):
    """Runs one insertion in a fresh directory: what it printed, the page afterwards."""
    case = pathlib.Path(tempfile.mkdtemp(dir=tmp))
    (case / "page.html").write_text("".join(lines), newline="")
    (case / "undecodable.html").write_bytes(b"ANCHOR\n\xff\xfe\n")
    out = io.StringIO()
    cwd = os.getcwd()
    os.chdir(case)
    try:
        with contextlib.redirect_stdout(out):
            if function.__module__ == INSTALLER:
                kind, got = call(function, copied(args))
            else:
                kind, got = call_plain(function, copied(args))
    finally:
        os.chdir(cwd)
    return kind, canonical(got), out.getvalue(), (case / "page.html").read_bytes()


@FUZZ
@given(data=st.data(), variant=st.sampled_from(VARIANTS), lines=page_lines)
def test_insertion(installer, tmp_path, data, variant, lines):
    exact = data.draw(st.booleans())
    if exact:
        args = [data.draw(st.sampled_from(["page.html", b"page.html", "missing.html", "."])), data.draw(blocks),
                data.draw(anchors)]
    else:
        args = [data.draw(paths), data.draw(st.one_of(blocks, anything)), data.draw(st.one_of(anchors, anything))]
    got = installer_outcome(getattr(installer, variant), tmp_path, lines, args)
    expected = installer_outcome(lambda *a: plain_insertion(variant, *a), tmp_path, lines, args)
    if exact:
        assert got == expected
        return
    kind, value, printed, page = got
    assert (kind, value) == ("value", canonical(None)), value
    original = "".join(lines).encode()
    # Silent success, or one report line; the page as the host's code leaves
    # it after a success, else untouched.
    assert printed == "" or (printed.endswith("\n") and printed.startswith(("An error occurred: ", "Target line '")))
    assert page in (expected[3], original)
    if printed:
        assert page == original


class RoundDeleter(Fraction):
    """An amount whose __round__ deletes builtins.round before it answers."""

    def __round__(self, ndigits=None):
        if hasattr(builtins, "round"):
            del builtins.round
        return Fraction.__round__(self, ndigits)


@pytest.mark.parametrize("name", ["Kestrel_Simulator", "Kestrel_Percentage"])
def test_round_deleted_while_rounding(name):
    args = list(ENTRY_CALLS[name])
    args[-3] = RoundDeleter(100)  # the initial balance
    outcomes = []
    for module in (Kestrel, plain):
        with restored(), contextlib.redirect_stdout(io.StringIO()):
            Wheelhouse.get_base_units = serve_base_units([1, 2])
            function = getattr(module, name)
            with spinning(Seeded(2, limit=100_000)):
                outcomes.append(call(function, args) if module is Kestrel else call_plain(function, args))
    (kind, got), (plain_kind, expected) = outcomes
    if kind == "value":
        assert plain_kind == "value" and canonical(got) == canonical(expected)
    else:
        assert ordinary_failure(got), repr(got)


# ---- Live play on the virtual table --------------------------------------------------

def live_outcome(module, make_host, function, args, kwargs=None, trouble=None):
    """Runs a live-play function of `module` on a fresh virtual host: its
    outcome and the host calls it made, typed."""
    host = make_host()
    with restored(), host.installed_in(module), contextlib.redirect_stdout(io.StringIO()):
        if trouble is not None:
            trouble(module, host)
        target = getattr(module, function)
        kind, got = call(target, args, kwargs) if module is Kestrel else call_plain(target, args, kwargs)
    if kind == "raised" and not isinstance(got, Exception) and not isinstance(got, Halt):
        raise got
    return kind, canonical(got), typed_trace(host.trace)


def compare_live(make_host, function, args, kwargs=None, exact=True, trouble=None, deleted=False):
    """With `deleted`, a module attribute was deleted mid-call: the rendering
    fails with NameError where it needs the name, while the module's native
    arithmetic may not need it (find_street of an int never asks math)."""
    got = live_outcome(Kestrel, make_host, function, copied(args), copy.deepcopy(kwargs), trouble)
    expected = live_outcome(plain, make_host, function, copied(args), copy.deepcopy(kwargs), trouble)
    if exact:
        assert got[:2] == expected[:2]
        assert got[2] == expected[2]
    elif got[0] == "value" and not (deleted and expected[1][1] == "NameError"):
        assert got[:2] == expected[:2]
    elif got[0] == "raised":
        assert got[1][1] != "SystemError", got


screens = st.one_of(st.sampled_from([(1366, 768), (1920, 1080), (2560, 1440), (1, 1), (0, 0)]),
                    st.tuples(st.integers(-5, 5000), st.integers(-5, 5000)),
                    st.sampled_from([(1920,), (1, 2, 3), [1366, 768], 7, "ab", (1920.5, 1080.25)]))
tables = st.one_of(st.sampled_from([(c, t) for c, t, _ in TABLES.values()]),
                   st.sampled_from([("Stake_com", "Nowhere"), ("Nowhere", "Immersive Roulette"), ("", "")]),
                   st.tuples(anything, anything))


@FUZZ
@given(table=tables, screen=screens, n=st.one_of(st.integers(-3, 40), st.integers(-3, 40).map(float), anything))
def test_click_on_number(table, screen, n):
    n = tame(n)
    casino, name = table
    compare_live(lambda: virtual_host("A", screen=screen), "click_on_number", [casino, name, n],
                 exact=not is_odd([casino, name, n]))


class Budget(Exception):
    """Ends a live run after so many spins, in both implementations alike."""


def budgeted(layout, seed, spins):
    def end(spin):
        if spin.spin >= spins:
            raise Budget(f"spin {spin.spin}")
    return lambda: virtual_host(layout, seed=seed, on_spin=end)


live_amounts = st.one_of(st.sampled_from([200, 20, 100, 0.1, 0.5, 1, 0, -1]), st.floats(-10, 400),
                         st.integers(-10, 400), amount)


@FUZZ_COSTLY
@given(layout=st.sampled_from(sorted(TABLES)), seed=st.integers(0, 20), spins=st.integers(1, 40),
       base_unit=st.one_of(st.sampled_from([0.1, 0.5, 1, 2]), live_amounts),
       initial=live_amounts, goal=live_amounts, max_loss=live_amounts, others=st.tuples(anything, anything, anything),
       live_stats=st.one_of(st.booleans(), anything))
def test_live_run(layout, seed, spins, base_unit, initial, goal, max_loss, others, live_stats):
    casino, table, _ = TABLES[layout]
    number, to_addr, version = others
    args = [casino, table, "EUR", base_unit, initial, goal, max_loss, number, to_addr, version, live_stats]
    compare_live(budgeted(layout, seed, spins), "Kestrel_Strategy", tame(args), exact=not is_odd(args))


def live_act(act):
    """A trouble striking at the `at`-th call of one of the table's services."""
    def install(service, at):
        def trouble(module, host):
            real = getattr(host.wheelhouse, service)
            count = [0]

            def troubled(*args, **kwargs):
                count[0] += 1
                if count[0] == at:
                    act(module, host)
                return real(*args, **kwargs)
            setattr(host.wheelhouse, service, troubled)
        return trouble
    return install


def reenter_live(module, host):
    # The host calls back into the implementation running the live run.
    module.find_street(17)
    module.Kestrel_Simulator(1, 100, 0, 50)  # ends before any spin
    module.click_on_number(host.wheelhouse.casino, host.wheelhouse.table, 17)


def raise_error(error):
    def act(module, host):
        raise error
    return act


LIVE_TROUBLES = {
    # name: (act, exact): exact where both implementations meet the same thing.
    "raises": (raise_error(Boom("host failed")), True),
    "interrupted": (raise_error(Halt()), True),
    "re-enters the strategy": (reenter_live, True),
    "rebinds Wheelhouse": (lambda m, h: setattr(m, "Wheelhouse", types.SimpleNamespace()), True),
    "rebinds time": (lambda m, h: setattr(m, "time", types.SimpleNamespace()), True),
    "rebinds pyautogui": (lambda m, h: setattr(m, "pyautogui", types.SimpleNamespace(size=lambda: (7,))), True),
    "deletes Wheelhouse": (lambda m, h: delattr(m, "Wheelhouse"), "deleted"),
    "deletes random": (lambda m, h: delattr(m, "random"), "deleted"),
    "deletes math": (lambda m, h: delattr(m, "math"), "deleted"),
    "empties la_partage_tables": (lambda m, h: h.wheelhouse.la_partage_tables.names.clear(), True),
    "rebinds sys.stdout": (lambda m, h: setattr(sys, "stdout", BrokenOut("raise")), True),
}
LIVE_SERVICES = ["can_I_bet", "bet_time_closed", "result_check", "click_at", "find_best_combination",
                 "click_at_base_unit", "click_on_triple", "click_on_cheval", "max_bets", "save_data"]


@FUZZ_COSTLY
@given(layout=st.sampled_from(sorted(TABLES)), seed=st.integers(0, 20), trouble=st.sampled_from(sorted(LIVE_TROUBLES)),
       service=st.sampled_from(LIVE_SERVICES), at=st.integers(1, 60))
def test_live_run_under_host_trouble(layout, seed, trouble, service, at):
    casino, table, _ = TABLES[layout]
    act, exact = LIVE_TROUBLES[trouble]
    args = [casino, table, "EUR", 0.1, 200, 20, 100, 7, "player@example.org", "v3", True]
    compare_live(budgeted(layout, seed, 60), "Kestrel_Strategy", args, exact=exact is True,
                 trouble=live_act(act)(service, at), deleted=exact == "deleted")


# Records of every kind: mostly results 0..36, now and then a byte past them,
# or no bytes-like object at all.
record_like = mostly(st.binary(max_size=300).map(lambda b: bytes(x % 37 for x in b)),
                     st.one_of(st.binary(max_size=40), st.lists(st.integers(0, 36), max_size=5), ordinary))


@FUZZ
@given(record=record_like, settings=st.tuples(st.one_of(st.sampled_from([1, 0.5, 2, 0.1, 5]), odds_number), odds_number,
                                              odds_number, odds_number),
       rules=rules_like, max_street=max_street_like,
       choice=st.sampled_from([None, random.Random(0).choice, len, str, "x", lambda streets: streets[-1]]),
       points=st.sampled_from([True, False, 0, 1, 7, 10 ** 6, 2 ** 70, -1, "yes"]), progress=progress_like)
def test_engine_replay(record, settings, rules, max_street, choice, points, progress):
    kind, got = call(_engine.replay, [record, *settings, rules, max_street, choice, points, progress])
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    ends, outcomes, finals, leftover, counts, kept, texts, _ = got
    ends = memoryview(ends).cast("q")
    assert len(ends) == len(outcomes) == len(finals) // 8 and all(code < len(texts) for code in outcomes)
    assert (ends[-1] if ends else 0) + leftover == len(record) == sum(counts)
    assert all(b > a for a, b in zip([0, *ends], ends))
    if kept is None or points >= len(record):
        assert (kept is None) == (points == 0) and (kept is None or len(kept) == 8 * len(record))
    else:
        assert len(kept) == 16 * -(-len(record) // -(-len(record) // points))


@FUZZ
@given(data=st.binary(max_size=200).map(lambda b: b.translate(bytes(b"01234567,\"\r\n \xef\xbb\xbfx\xff"[i % 18]
                                                                     for i in range(256)))),
       column=st.one_of(st.none(), st.sampled_from([b"0", b"x", b"", b"\xff", "x", 3])),
       field_limit=st.sampled_from([1, 3, 131072, 0, -1, 2 ** 70, "5"]), progress=progress_like)
def test_engine_read_record(tmp_path_factory, data, column, field_limit, progress):
    path = tmp_path_factory.mktemp("record") / "record"
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        kind, got = call(_engine.read_record, [fd, column, field_limit, progress])
    finally:
        os.close(fd)
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    results, problem = got
    assert (results is None) != (problem is None)
    assert results is None or (results and max(results) <= 36)
    assert problem is None or problem[1] >= 0


# A run's distribution of every kind: mostly packed ascending balances with
# probabilities, now and then junk bytes or no bytes-like object at all.
packed_run = st.lists(st.tuples(st.integers(-3000, 3000), st.floats(0, 1)), min_size=1, max_size=12).map(
    lambda atoms: (array.array("d", sorted({(100 * 100 + c) / 100 for c, _ in atoms})).tobytes(),
                   array.array("d", [p for _, p in atoms][:len({c for c, _ in atoms})]).tobytes()))
run_like = mostly(packed_run, st.tuples(st.one_of(st.binary(max_size=40), ordinary),
                                        st.one_of(st.binary(max_size=40), ordinary)))


@FUZZ
@given(run=run_like, initial=st.one_of(st.just(100), odds_number),
       runs=mostly(st.integers(1, 30), st.one_of(st.integers(), ordinary)),
       cells=mostly(st.just(10**6), st.one_of(st.integers(), ordinary)),
       work=mostly(st.just(10**8), st.one_of(st.integers(), ordinary)),
       direct=mostly(st.sampled_from([0, 1 << 24]), st.one_of(st.integers(), ordinary)), progress=progress_like)
def test_engine_season(run, initial, runs, cells, work, direct, progress):
    kind, got = call(_engine.season, [*run, initial, runs, cells, work, direct, progress])
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    low, grain, total, stop_grain, stopped, short, error, refused = got
    assert grain >= 1 and stop_grain >= 1 and len(total) % 8 == 0 and error >= 0
    assert all(p >= 0 for p in array.array("d", total))  # (the probabilities given need not sum to 1)
    assert (stopped is None) == (short is None) == isinstance(refused, str)
    assert stopped is None or (len(stopped) == len(short) and all(0 <= p <= 1 for p in array.array("d", stopped)))


@FUZZ
@given(start=mostly(st.integers(0, 40), st.one_of(st.integers(), ordinary)),
       goal=mostly(st.integers(1, 80), st.one_of(st.integers(), ordinary)),
       most=mostly(st.integers(0, 90), st.one_of(st.integers(), ordinary)),
       states=mostly(st.just(10**6), st.one_of(st.integers(), ordinary)),
       work=mostly(st.just(10**8), st.one_of(st.integers(), ordinary)),
       threads=mostly(st.integers(0, 4), st.one_of(st.integers(), ordinary)), progress=progress_like)
def test_engine_best_play(start, goal, most, states, work, threads, progress):
    kind, got = call(_engine.best_play, [start, goal, most, states, work, threads, progress])
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    chance, plan, stakes, bold, residual = got[:5]
    chances = array.array("d", chance)
    assert len(chances) == goal + 1 == len(plan) and chances[-1] == 1.0 and chances[0] == 0.0
    assert all(0 <= p <= 1 for p in chances) and 0 <= bold <= chances[start] + 1e-15 and residual <= 1e-14
    assert all(0 <= s <= k for k, s in enumerate(array.array("q", stakes)))


# A run's spins split by outcome: mostly a whole law over a few spins, now
# and then one that is not whole, junk bytes or no bytes-like object at all.
spins_law = st.lists(st.tuples(st.integers(0, 100), st.integers(0, 100)), min_size=1, max_size=8).map(
    lambda weights: [(g / (sum(a + b for a, b in weights) or 1), o / (sum(a + b for a, b in weights) or 1))
                     for g, o in weights])
packed_spins = spins_law.map(lambda law: (array.array("d", [0.0] + [g for g, _ in law]).tobytes(),
                                          array.array("d", [0.0] + [o for _, o in law]).tobytes(),
                                          0.0 if any(g or o for g, o in law) else 1.0))
spins_like = mostly(packed_spins, st.tuples(st.one_of(st.binary(max_size=40), ordinary),
                                            st.one_of(st.binary(max_size=40), ordinary), odds_number))


@FUZZ
@given(run=spins_like, results=mostly(st.integers(0, 300), st.one_of(st.integers(), ordinary)),
       work=mostly(st.just(10**8), st.one_of(st.integers(), ordinary)), progress=progress_like)
def test_engine_goal_count(run, results, work, progress):
    kind, got = call(_engine.goal_count, [*run, results, work, progress])
    if kind == "raised":
        assert refused_as_a_setting(got), repr(got)
        return
    law = array.array("d", got)
    assert all(0 <= p <= 1 for p in law) and abs(math.fsum(law) - 1) <= 1e-9
