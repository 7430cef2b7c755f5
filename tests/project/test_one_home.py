"""The package's Python restates nothing the engine owns: no refusal text
the engine words, no limit it keeps, no rounding of money to cents outside
the converters of kestrel_odds.settings, whose cents are the engine's.

The texts and limits are asked of the engine itself, so that a new one is
looked for as soon as the engine has it; the modules are read as syntax
trees, their string and number literals (docstrings left out: prose may
say what a refusal says) and their calls of round()."""
import ast
import math
import pathlib

import pytest

import kestrel_odds
from kestrel_odds import _engine

PACKAGE = pathlib.Path(kestrel_odds.__file__).parent
MODULES = sorted(PACKAGE.rglob("*.py"))


def refusal_text(call):
    try:
        call()
    except (TypeError, ValueError) as error:
        return str(error)
    raise AssertionError(f"{call} was not refused")


def engine_texts():
    """The fixed part of each refusal the engine words for a caller's value: what follows the argument's name
    and comes before the value shown."""
    texts = {
        refusal_text(lambda: _engine.real("x", "1")).removeprefix("x").split(", not")[0],
        refusal_text(lambda: _engine.real("x", math.nan)).removeprefix("x").split(", got")[0],
        refusal_text(lambda: _engine.real("x", 10**400)).removeprefix("x").split(", got")[0],
        refusal_text(lambda: _engine.check_setting(0, 1, 1, 1, "simulator", None)).removeprefix("base_unit")
        .split(", got")[0],
        refusal_text(lambda: _engine.check_setting(1, 1, 1, 1, "simulator", 5)).removeprefix("max_street")
        .split(" (")[0],
        _engine.NOT_A_POCKET,
    }
    assert all(len(t) > 15 for t in texts), texts
    return texts


def engine_limits():
    limits = {*_engine.default_limits(), *_engine.season_limits(), *_engine.goal_count_limits(),
              *_engine.best_play_limits(), int(_engine.AMOUNT_LIMIT), _engine.LARGEST_RECORD}
    return {n for n in limits if n >= 10_000}  # (small numbers mean many things)


def literals(tree):
    """(line, value) of every str and number literal that is not a docstring."""
    docstrings = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                docstrings.add(id(first.value))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and id(node) not in docstrings and type(node.value) in (str, int, float):
            yield node.lineno, node.value
        elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Pow) and all(
                isinstance(side, ast.Constant) and type(side.value) is int for side in (node.left, node.right)):
            yield node.lineno, node.left.value ** node.right.value


def cent_roundings(tree):
    """Lines that round money to cents: round(x, 2), or round() of something times 100."""
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "round"):
            continue
        digits = node.args[1] if len(node.args) > 1 else None
        scaled = node.args and isinstance(node.args[0], ast.BinOp) and isinstance(node.args[0].op, ast.Mult) and any(
            isinstance(side, ast.Constant) and side.value == 100 for side in (node.args[0].left, node.args[0].right))
        if (isinstance(digits, ast.Constant) and digits.value == 2) or scaled:
            yield node.lineno


@pytest.fixture(scope="module")
def trees():
    return {path: ast.parse(path.read_text(encoding="utf-8")) for path in MODULES}


def test_no_module_restates_an_engine_refusal(trees):
    texts = engine_texts()
    found = [f"{path.name}:{line}: {value!r}" for path, tree in trees.items() for line, value in literals(tree)
             if isinstance(value, str) and any(text in value for text in texts)]
    assert not found, found


# Numbers that equal a limit of the engine's and mean something else.
OTHER_MEANINGS = {("records.py", 2**30): "a GiB, the unit a record's size is told in",
                  ("options.py", 100_000): "the most values one range of the command line holds"}


def test_no_module_restates_an_engine_limit(trees):
    limits = engine_limits()
    found = [f"{path.name}:{line}: {value!r}" for path, tree in trees.items() for line, value in literals(tree)
             if type(value) is int and value in limits and (path.name, value) not in OTHER_MEANINGS]
    assert not found, found


def test_no_module_rounds_money_to_cents(trees):
    found = [f"{path.name}:{line}" for path, tree in trees.items() for line in cent_roundings(tree)]
    assert not found, found


@pytest.mark.parametrize("source, restates", [
    ('def f(x):\n    return round(x, 2)\n', "cents"),
    ('def f(x):\n    return round(x * 100)\n', "cents"),
    ('LIMIT = 100_000\n', "limit"),
    ('LIMIT = 2 ** 36\n', "limit"),
    ('def f():\n    raise ValueError(f"a must be a finite number, got {1}")\n', "text"),
    ('def f():\n    "x must be a finite number, in prose."\n', None),
    ('def f(x):\n    return round(x, 4), 50\n', None),
])
def test_the_scan_sees_each_restatement(source, restates):
    tree = ast.parse(source)
    seen = {"cents" if list(cent_roundings(tree)) else None,
            "limit" if any(v in engine_limits() for _, v in literals(tree) if type(v) is int) else None,
            "text" if any(isinstance(v, str) and any(t in v for t in engine_texts()) for _, v in literals(tree))
            else None} - {None}
    assert seen == ({restates} if restates else set())
