"""How the module's functions take their arguments.

One-parameter functions take exactly one positional argument and refuse
anything else with the interpreter's own messages for such built-ins. Every
other function binds positionally from the left and the rest by name, all
parameters required, and refuses a bad call with one of four TypeError
texts before its body runs.
"""
import math
import random

import pytest

import Kestrel

ONE_ARGUMENT = ["find_street", "get_street_numbers", "amount_per_street", "amount_per_split",
                "amount_per_straight_up_number", "bet_amount_per_step"]


def error_text(function, args=(), kwargs=None):
    # The keywords go over as a dict: keys that are not texts must reach the callee.
    with pytest.raises(TypeError) as caught:
        function(*args, **(kwargs or {}))
    return str(caught.value)


# ---- One positional argument ---------------------------------------------------------------

@pytest.mark.parametrize("name", ONE_ARGUMENT)
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((5, 6), {}),
    ((), {"x": 5}),
    ((5,), {"x": 5}),
], ids=["none", "two", "keyword", "positional-and-keyword"])
def test_one_argument_functions_refuse_other_calls_as_the_interpreter_does(name, args, kwargs):
    # math.fabs is a built-in of the same one-argument kind: the interpreter's
    # own messages for it, with the name swapped, are what the module must give.
    expected = error_text(math.fabs, args, kwargs).replace("math.fabs", f"Kestrel.{name}")
    assert error_text(getattr(Kestrel, name), args, kwargs) == expected


def test_find_street_takes_its_argument_by_position_only():
    assert Kestrel.find_street(5) == 2
    assert error_text(Kestrel.find_street, (), {"result": 5}) == "Kestrel.find_street() takes no keyword arguments"
    assert error_text(Kestrel.find_street) == "Kestrel.find_street() takes exactly one argument (0 given)"
    assert Kestrel.find_street(*[5], **{}) == 2


# ---- Positional or keyword -----------------------------------------------------------------

def count(name, parameters, given):
    return f"{name}() takes exactly {parameters} positional arguments ({given} given)"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def not_strings(name):
    return f"{name}() keywords must be strings"


SIM = "Kestrel_Simulator"
OPT = "Kestrel_Optimal_Base_Unit"
STRAT = "Kestrel_Strategy"
ELEVEN = tuple(f"v{i}" for i in range(11))

BAD_CALLS = [
    # Kestrel_Simulator(base_unit, initial_balance, goal, max_loss)
    (SIM, (1, 100, 50), {}, count(SIM, 4, 3)),
    (SIM, (1, 100, 50, 50, 7), {}, count(SIM, 4, 5)),
    (SIM, (), {}, count(SIM, 4, 0)),
    (SIM, (1, 100, 50, 50, 7), {"base_unit": 1}, count(SIM, 4, 5)),
    (SIM, (1,), {"initial_balance": 100, "goal": 50, "max_loss": 50, "step": 2}, unexpected(SIM, "step")),
    (SIM, (1, 100, 50, 50), {"base_unit": 1}, multiple(SIM, "base_unit")),
    (SIM, (1, 100, 50), {"max_loss": 50, "base_unit": 9}, multiple(SIM, "base_unit")),
    (SIM, (1, 100), {"goal": 50, "max_loss": 50, "initial_balance": 5}, multiple(SIM, "initial_balance")),
    # A missing parameter counts the parameters before it, and comes before any other fault.
    (SIM, (1,), {"goal": 50, "step": 2}, count(SIM, 4, 1)),
    (SIM, (1, 100), {"max_loss": 50}, count(SIM, 4, 2)),
    (SIM, (), {"base_unit": 1, "initial_balance": 100, "goal": 50}, count(SIM, 4, 3)),
    (SIM, (), {"initial_balance": 100, "goal": 50, "max_loss": 50}, count(SIM, 4, 0)),
    (SIM, (1, 100), {"goal": 50, "base_unit": 1}, count(SIM, 4, 3)),
    (SIM, (), {"Base_unit": 1, "initial_balance": 100, "goal": 50, "max_loss": 50}, count(SIM, 4, 0)),
    (SIM, (), {1: 2}, count(SIM, 4, 0)),
    # Keys that are not texts.
    (SIM, (1, 100, 50, 50), {1: 2}, not_strings(SIM)),
    (SIM, (1, 100, 50), {"max_loss": 50, 1: 2}, not_strings(SIM)),
    (SIM, (1, 100, 50, 50), {1: 2, "zzz": 1}, not_strings(SIM)),
    # Unknown and repeated names are reported in the order the keys were given,
    # as for the host's own Python functions.
    (SIM, (1, 100, 50, 50), {"zzz": 1, "base_unit": 1}, unexpected(SIM, "zzz")),
    (SIM, (1, 100, 50, 50), {"base_unit": 1, "zzz": 1}, multiple(SIM, "base_unit")),
    (SIM, (1, 100, 50, 50), {"stép": 1}, unexpected(SIM, "stép")),
    ("Kestrel_Percentage", (1, 100, 50), {"goal": 50}, count("Kestrel_Percentage", 4, 3)),
    # bet_on_streets(result, step, streets)
    ("bet_on_streets", (17,), {}, count("bet_on_streets", 3, 1)),
    ("bet_on_streets", (17, 1, [], []), {}, count("bet_on_streets", 3, 4)),
    ("bet_on_streets", (17,), {"streets": [], "stepp": 1}, count("bet_on_streets", 3, 1)),
    ("bet_on_streets", (17, 1, []), {"result": 17}, multiple("bet_on_streets", "result")),
    # bet_on_splits / bet_on_straight_up_numbers(step, ..., streets, last_street)
    ("bet_on_splits", (1, [], [5, 6, 7]), {"last": -1}, count("bet_on_splits", 4, 3)),
    ("bet_on_straight_up_numbers", (3, [], [5], 5), {"splits": []},
     unexpected("bet_on_straight_up_numbers", "splits")),
    # profit_on_step(base_unit, result, streets, step)
    ("profit_on_step", (1, 17, [6]), {"steps": 1}, count("profit_on_step", 4, 3)),
    ("profit_on_step", (1, 17, [6], 1), {"streets": [6]}, multiple("profit_on_step", "streets")),
    # Kestrel_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss)
    (OPT, ("Demo Casino", "Demo Roulette", "EUR"), {}, count(OPT, 6, 3)),
    (OPT, ("Demo Casino", "Demo Roulette"), {"currency": "EUR", "goal": 20, "max_loss": 100}, count(OPT, 6, 3)),
    (OPT, ("Demo Casino", "Demo Roulette", "EUR", 200, 20), {"max_loss": 100, "base_unit": 1},
     unexpected(OPT, "base_unit")),
    # Kestrel_Strategy: 11 parameters
    (STRAT, ELEVEN[:10], {}, count(STRAT, 11, 10)),
    (STRAT, ELEVEN + ("extra",), {}, count(STRAT, 11, 12)),
    (STRAT, ELEVEN[:5], {"liveStats": True}, count(STRAT, 11, 5)),
    (STRAT, ELEVEN, {"livestats": True}, unexpected(STRAT, "livestats")),
    (STRAT, ELEVEN[:10], {"liveStats": True, "casino": "again"}, multiple(STRAT, "casino")),
    # click_on_number(casino, table, n)
    ("click_on_number", ("Demo Casino", "Demo Roulette"), {"N": 17}, count("click_on_number", 3, 2)),
]


@pytest.fixture
def host_watch(monkeypatch):
    """Records every host service the function bodies reach."""
    calls = []

    def recorder(name, result):
        def service(*args, **kwargs):
            calls.append(name)
            return result() if callable(result) else result
        return service

    monkeypatch.setattr(Kestrel.Percentages, "spin_wheel", recorder("spin_wheel", lambda: random.randint(0, 36)))
    monkeypatch.setattr(Kestrel.Wheelhouse, "get_base_units", recorder("get_base_units", [1]))
    return calls


@pytest.mark.parametrize("name, args, kwargs, message", BAD_CALLS)
def test_bad_calls_raise_the_binding_error_before_the_body_runs(host_watch, name, args, kwargs, message):
    assert error_text(getattr(Kestrel, name), args, kwargs) == message
    assert host_watch == []


class Key(str):
    """A text subclass: still a text, so accepted as a keyword."""


@pytest.mark.parametrize("args, kwargs", [
    ((1, 18, [6], 1), {}),
    ((), {"step": 1, "streets": [6], "result": 18, "base_unit": 1}),
    ((1, 18), {"step": 1, "streets": [6]}),
    ((1, 18, [6]), {"step": 1}),
    ((), {"base_unit": 1, "result": 18, "streets": [6], "step": 1}),
    ((1,), {Key("streets"): [6], Key("step"): 1, "result": 18}),
])
def test_profit_on_step_binds_each_value_to_its_parameter(args, kwargs):
    # Step 1, last number of street 6: a street bet of 1 unit returns 12.
    assert Kestrel.profit_on_step(*args, **kwargs) == 12


@pytest.mark.parametrize("args, kwargs", [
    ((17, 1, []), {}),
    ((), {"streets": [], "result": 17, "step": 1}),
    ((17,), {"streets": [], "step": 1}),
])
def test_bet_on_streets_binds_each_value_to_its_parameter(args, kwargs):
    # Opening step after a 17 (street 6): the street and its two neighbours.
    assert Kestrel.bet_on_streets(*args, **kwargs) == ([5, 6, 7], -1)


def test_the_simulator_runs_with_every_parameter_given_by_name(host_watch):
    random.seed(20261222)
    by_name = Kestrel.Kestrel_Simulator(base_unit=1, goal=50, max_loss=50, initial_balance=100)
    spins_by_name = len(host_watch)
    random.seed(20261222)
    by_position = Kestrel.Kestrel_Simulator(1, 100, 50, 50)
    assert by_name in ("yes", "no")
    assert spins_by_name > 0
    # The same settings meet the same spins: the same run.
    assert (by_name, spins_by_name) == (by_position, len(host_watch) - spins_by_name)
