"""The type stubs Kestrel.pyi and Add_strategy_Kestrel.pyi against the built
modules: the same functions and attributes (mypy's stubtest), the same
parameters in the same order and calling form (asked of the modules' own
argument binding), and host code type-checked against them."""
import ast
import datetime
import os
import shutil
import subprocess
import sys
import types

import pytest

import Kestrel
from conftest import BUILD_DIR, HOST_DIR, ROOT

STUBS = {"Kestrel": ROOT / "strategy" / "Kestrel.pyi",
         "Add_strategy_Kestrel": ROOT / "installer" / "Add_strategy_Kestrel.pyi"}


@pytest.fixture
def modules(installer):
    return {"Kestrel": Kestrel, "Add_strategy_Kestrel": installer}


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    """A directory holding the two stubs alone, for mypy's search path."""
    directory = tmp_path_factory.mktemp("stubs")
    for path in STUBS.values():
        shutil.copy(path, directory / path.name)
    return directory


def mypy(*args, stub_dir, cwd):
    env = dict(os.environ, MYPYPATH=str(stub_dir),
               PYTHONPATH=os.pathsep.join(str(p.resolve()) for p in (BUILD_DIR, HOST_DIR)))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=600)


def stub_tree(module):
    return ast.parse(STUBS[module].read_text())


def stub_functions(module):
    return [node for node in stub_tree(module).body if isinstance(node, ast.FunctionDef)]


def stub_attributes(module):
    """Annotated names and re-exported imports (`import os as os`)."""
    names = {}
    for node in stub_tree(module).body:
        if isinstance(node, ast.AnnAssign):
            names[node.target.id] = ast.unparse(node.annotation)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname == alias.name:
                    names[alias.name] = "module"
    return names


# ---- Against the modules -----------------------------------------------------------

def test_stubtest_finds_the_stubs_and_the_modules_alike(stub_dir, tmp_path):
    done = mypy("-m", "mypy.stubtest", "Kestrel", "Add_strategy_Kestrel", stub_dir=stub_dir, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 2 modules" in done.stdout


@pytest.mark.parametrize("module", sorted(STUBS))
def test_every_function_is_in_the_stub_and_no_other(modules, module):
    runtime = {name for name, value in vars(modules[module]).items() if isinstance(value, types.BuiltinFunctionType)}
    assert {f.name for f in stub_functions(module)} == runtime


def binding_error(function, args, kwargs):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    return str(caught.value)


@pytest.mark.parametrize("module, function", [(m, f) for m in sorted(STUBS) for f in stub_functions(m)],
                         ids=lambda v: v if isinstance(v, str) else v.name)
def test_parameters_names_order_and_calling_form(modules, module, function):
    runtime = getattr(modules[module], function.name)
    a = function.args
    assert not (a.vararg or a.kwarg or a.kwonlyargs or a.defaults), "no defaults, no other kinds"
    if len(a.posonlyargs) + len(a.args) == 1:
        # One parameter: by position only, in the stub as in the module.
        assert len(a.posonlyargs) == 1
        assert binding_error(runtime, (), {a.posonlyargs[0].arg: 1}).endswith("takes no keyword arguments")
        return
    assert not a.posonlyargs
    names = [p.arg for p in a.args]
    # Bound by the stub's names, the first k by position, and one more
    # keyword: the module complains of that keyword alone, before its body
    # runs, so the names, their order and their count are its own.
    for k in range(len(names) + 1):
        kwargs = {n: i for i, n in enumerate(names[k:], start=k)}
        if k == 0:
            kwargs["not_a_parameter"] = 0
            expected = f"{function.name}() got an unexpected keyword argument 'not_a_parameter'"
        else:
            kwargs[names[k - 1]] = 0
            expected = f"{function.name}() got multiple values for keyword argument '{names[k - 1]}'"
        assert binding_error(runtime, tuple(range(k)), kwargs) == expected


@pytest.mark.parametrize("module", sorted(STUBS))
def test_attributes_and_their_kinds(modules, module):
    runtime = {name: value for name, value in vars(modules[module]).items()
               if not name.startswith("__") and not isinstance(value, types.BuiltinFunctionType)}
    declared = stub_attributes(module)
    assert set(declared) == set(runtime)
    for name, annotation in declared.items():
        value = runtime[name]
        if annotation in ("ModuleType", "module"):
            assert isinstance(value, types.ModuleType), name
        elif annotation == "type[_datetime.datetime]":
            assert value is datetime.datetime
        else:
            assert annotation == "str" and type(value) is str, (name, annotation)


# ---- Host code against the stubs -------------------------------------------------------

HOST_CODE = '''
import Add_strategy_Kestrel
import Kestrel


def plan(result: int, step: int) -> int:
    streets, last_street = Kestrel.bet_on_streets(result, step, [])
    splits = Kestrel.bet_on_splits(step, [], streets, last_street)
    numbers = Kestrel.bet_on_straight_up_numbers(step, [], streets, last_street)
    return len(splits) + len(numbers) + Kestrel.find_street(result) + Kestrel.bet_amount_per_step(step)


def settle(base_unit: float, result: int, streets: list[int], step: int) -> float:
    profit = Kestrel.profit_on_step(base_unit=base_unit, result=result, streets=streets, step=step)
    return 0.0 if profit is None else profit


def tune(casino: str, table: str) -> str:
    answer = Kestrel.Kestrel_Simulator(0.1, initial_balance=200, goal=20, max_loss=100)
    best, percentage = Kestrel.Kestrel_Optimal_Base_Unit(casino, table, "EUR", 200, 20, 100)
    Add_strategy_Kestrel.add_code_after_line(Add_strategy_Kestrel.file_path_html, Add_strategy_Kestrel.code1, "x")
    return f"{answer} {best} {percentage + Kestrel.Kestrel_Percentage(best, 200, 20, 100)}"
'''

MISTAKES = {
    "Kestrel.find_street(result=5)": "Unexpected keyword argument",
    "Kestrel.Kestrel_Simulator(1, 100, 50)": "Missing positional argument",
    "Kestrel.amount_per_street(1, 2)": "Too many arguments",
    "n: int = Kestrel.Kestrel_Simulator(1, 100, 50, 50)": "Incompatible types in assignment",
    "Kestrel.bet_on_splits(1, [], [5], -1, lastStreet=2)": "Unexpected keyword argument",
    "Add_strategy_Kestrel.add_code_after_two_lines('page.html', 5, 'x')": "incompatible type",
}


def test_host_code_type_checks(stub_dir, tmp_path):
    (tmp_path / "host_code.py").write_text(HOST_CODE)
    done = mypy("-m", "mypy", "--strict", "--no-incremental", "host_code.py", stub_dir=stub_dir, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_host_code_mistakes_are_caught(stub_dir, tmp_path):
    lines = ["import Add_strategy_Kestrel", "import Kestrel", *MISTAKES]
    (tmp_path / "mistakes.py").write_text("\n".join(lines) + "\n")
    done = mypy("-m", "mypy", "--no-incremental", "mistakes.py", stub_dir=stub_dir, cwd=tmp_path)
    reported = {int(line.split(":")[1]): line for line in done.stdout.splitlines() if ": error:" in line}
    for number, (code, message) in enumerate(MISTAKES.items(), start=3):
        assert message in reported.get(number, ""), (code, done.stdout)
