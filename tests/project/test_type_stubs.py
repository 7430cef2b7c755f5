"""The type stubs Kestrel.pyi and Add_strategy_Kestrel.pyi against the built
modules: the same functions and attributes (mypy's stubtest), the same
parameters in the same order and calling form (asked of the modules' own
argument binding), the text of each function in the stub and none in the
module; and as the installed wheel ships them, found by mypy and
pyright in a fresh environment, host code type-checked against them."""
import ast
import datetime
import inspect
import json
import os
import pathlib
import pydoc
import re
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


def test_stubtest_finds_the_odds_engines_stub_and_the_engine_alike(tmp_path):
    # The package as the build tree holds it: its sources, its stub, its engine.
    done = mypy("-m", "mypy.stubtest", "kestrel_odds._engine", stub_dir=BUILD_DIR.resolve(), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout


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


@pytest.mark.parametrize("module, function", [(m, f) for m in sorted(STUBS) for f in stub_functions(m)],
                         ids=lambda v: v if isinstance(v, str) else v.name)
def test_the_module_has_no_docstrings_and_the_stub_tells_what_each_function_does(modules, module, function):
    # The host was promised functions with no docstring: the module keeps the
    # text signature alone (inspect and help() show the calling form), and the
    # text lives in the stub, which an editor shows.
    runtime = getattr(modules[module], function.name)
    assert runtime.__doc__ is None
    stub_parameters = [inspect.Parameter(p.arg, inspect.Parameter.POSITIONAL_ONLY)
                       for p in function.args.posonlyargs]
    stub_parameters += [inspect.Parameter(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in function.args.args]
    assert inspect.signature(runtime) == inspect.Signature(stub_parameters)
    shown = pydoc.plain(pydoc.render_doc(runtime)).splitlines()
    assert shown[2:] == [f"{function.name}{inspect.signature(runtime)}"], shown
    doc = ast.get_docstring(function)
    assert doc and not doc.startswith(function.name), doc
    assert [p.arg for p in stub_parameters if f"`{p.name}`" not in doc] == []
    assert max(map(len, doc.splitlines())) <= 79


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


# ---- The installed wheel, as a host's type checkers see it -------------------------------
#
# A fresh environment holds the wheel alone; mypy and pyright are pointed at
# its interpreter, with no search path of their own (no MYPYPATH, nothing of
# the source tree), so they find the stubs only where the wheel put them.

WHEEL_DIR = ROOT / "build" / "wheel"
# What a sanitizer run or the suite itself puts in the environment: none of
# it is the fresh environment's.
NOT_INHERITED = ("PYTHONPATH", "PYTHONHOME", "MYPYPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                 "PYTHONMALLOC", "KESTREL_BUILD_DIR")


# Nothing here may need a network: pyright runs on its bundled copy and the
# Node.js from PyPI (never one found on the PATH), asks for no newer release,
# and any request would go to a closed port on this machine.
OFFLINE = {"PYRIGHT_PYTHON_IGNORE_WARNINGS": "1", "PYRIGHT_PYTHON_GLOBAL_NODE": "0", "npm_config_offline": "true",
           **{name: "http://127.0.0.1:9" for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}}


def clean_environment(**extra):
    env = {name: value for name, value in os.environ.items()
           if name not in NOT_INHERITED and name.lower() not in ("no_proxy", "all_proxy")}
    env.update(PYTHONDONTWRITEBYTECODE="1", **OFFLINE, **extra)
    return env


def run(command, cwd, **extra):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, cwd=cwd,
                          env=clean_environment(**extra), timeout=900)


def wheel_to_install(scratch):
    """The wheel scripts/test built into build/wheel, or one built here when
    the suite runs without it."""
    wheels = sorted(WHEEL_DIR.glob("kestrel_strategy-*.whl"))
    if not wheels:
        built = run([sys.executable, "-m", "pip", "wheel", "-qq", "--no-deps", "--no-build-isolation", "--no-index",
                     "--disable-pip-version-check", "-w", scratch, ROOT], cwd=scratch)
        assert built.returncode == 0, built.stderr
        wheels = sorted(scratch.glob("kestrel_strategy-*.whl"))
    (wheel,) = wheels
    return wheel


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The interpreter of a fresh environment with the wheel installed in it,
    and nothing else."""
    home = tmp_path_factory.mktemp("installed")
    wheel = wheel_to_install(home)
    python = home / "venv" / "bin" / "python"
    made = run([sys.executable, "-m", "venv", "--without-pip", home / "venv"], cwd=home)
    assert made.returncode == 0, made.stderr
    done = run([sys.executable, "-m", "pip", "--python", python, "install", "-qq", "--no-deps", "--no-index",
                "--disable-pip-version-check", wheel], cwd=home)
    assert done.returncode == 0, done.stderr
    return python


def site_packages(python):
    return pathlib.Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                            cwd=python.parent).stdout.strip())


@pytest.mark.parametrize("module", sorted(STUBS))
def test_the_wheel_installs_each_stub_beside_its_module_and_as_its_stub_package(installed, module):
    packages = site_packages(installed)
    assert list(packages.glob(f"{module}.cpython-312*.so"))
    for stub in (packages / f"{module}.pyi", packages / f"{module}-stubs" / "__init__.pyi"):
        assert stub.read_bytes() == STUBS[module].read_bytes(), (
            f"{stub} differs from {STUBS[module]}: rebuild build/wheel (scripts/test does)")


def mypy_errors(python, directory):
    """line -> the error codes mypy --strict reports on it."""
    done = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                "--python-executable", python, "host_code.py"], cwd=directory)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {}
    for line in done.stdout.splitlines():
        found = re.match(r"host_code\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if found:
            errors.setdefault(int(found[1]), set()).add(found[2])
    return errors, done.stdout


def pyright_errors(python, directory):
    """line -> the rules pyright's strict mode reports an error or warning under."""
    config = {"typeCheckingMode": "strict", "include": ["host_code.py"]}
    (directory / "pyrightconfig.json").write_text(json.dumps(config))
    done = run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", python], cwd=directory)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    report = json.loads(done.stdout)
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] in ("error", "warning"):
            line = diagnostic["range"]["start"]["line"] + 1
            errors.setdefault(line, set()).add(diagnostic.get("rule", diagnostic["message"]))
    assert report["summary"]["filesAnalyzed"] == 1, done.stdout
    return errors, done.stdout


CHECKERS = {"mypy": mypy_errors, "pyright": pyright_errors}

HOST_CODE = '''
import Add_strategy_Kestrel
import Kestrel
import kestrel_odds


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


def odds(rules: kestrel_odds.Rules) -> float:
    found = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules=rules, max_street=None if rules == "simulator" else 40)
    low, high = found.percentage_band(runs=kestrel_odds.ESTIMATE_RUNS)
    search = kestrel_odds.best_base_unit([0.1, 0.2], 200, 20, 100, rules="live")
    scores = [p for _, p in search.table if p is not None]
    best_unit, best_p = search.best
    balances = [balance for balance, _ in found.balance_distribution]
    version: str = kestrel_odds.__version__
    return (found.p_goal + found.outcomes[found.goal_outcome] + found.expected_balance + low + high + sum(scores)
            + best_unit + best_p + sum(balances) + len(version) + found.chain["states"])


def play(casino: str, table: str) -> None:
    Kestrel.Kestrel_Strategy(casino, table, "EUR", 0.1, 200, 20, 100, number=0, to_addr="a@example.org",
                             version="2.4", liveStats=True)
'''

# One mistake a line: the code, then what mypy and pyright report it as.
MISTAKES = [
    # wrong argument types
    ("Kestrel.find_street('5')", "arg-type", "reportArgumentType"),
    ("Add_strategy_Kestrel.add_code_after_two_lines('page.html', 5, 'x')", "arg-type", "reportArgumentType"),
    ("Kestrel.bet_on_streets(3, 1, [1.5])", "list-item", "reportArgumentType"),
    # wrong keywords and argument counts
    ("Kestrel.find_street(result=5)", "call-arg", "reportCallIssue"),
    ("Kestrel.bet_on_splits(1, [], [5], -1, lastStreet=2)", "call-arg", "reportCallIssue"),
    ("Kestrel.profit_on_step(base_unit=0.1, result=5, streets=[1], stage=1)", "call-arg", "reportCallIssue"),
    ("Kestrel.Kestrel_Simulator(1, 100, 50)", "call-arg", "reportCallIssue"),
    ("Kestrel.amount_per_street(1, 2)", "call-arg", "reportCallIssue"),
    # results misused
    ("n: int = Kestrel.Kestrel_Simulator(1, 100, 50, 50)", "assignment", "reportAssignmentType"),
    ("total: float = Kestrel.profit_on_step(0.1, 5, [2], 1) + 1.0", "operator", "reportOptionalOperand"),
    ("shout: str = Kestrel.Kestrel_Percentage(0.1, 200, 20, 100).upper()", "attr-defined",
     "reportAttributeAccessIssue"),
    ("best, percentage, rest = Kestrel.Kestrel_Optimal_Base_Unit('c', 't', 'EUR', 200, 20, 100)", "misc",
     "reportAssignmentType"),
    ("unsure: bool = Kestrel.Kestrel_Simulator(0.1, 200, 20, 100) == 'maybe'", "comparison-overlap",
     "reportUnnecessaryComparison"),
    # kestrel_odds: rules that do not exist, and its results misused
    ("kestrel_odds.exact_odds(0.1, 200, 20, 100, rules='bogus')", "arg-type", "reportArgumentType"),
    ("kestrel_odds.best_base_unit([0.1], 200, 20, 100, rules='Live')", "arg-type", "reportArgumentType"),
    ("chance: str = kestrel_odds.exact_odds(0.1, 200, 20, 100).p_goal", "assignment", "reportAssignmentType"),
    ("low: float = kestrel_odds.exact_odds(0.1, 200, 20, 100).percentage_band()", "assignment",
     "reportAssignmentType"),
    ("top: float = kestrel_odds.best_base_unit([0.1], 200, 20, 100).table[0][1] + 1.0", "operator",
     "reportOptionalOperand"),
    ("kestrel_odds.exact_odds(0.1, 200, 20, 100).odds", "attr-defined", "reportAttributeAccessIssue"),
]


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_installed_stubs_pass_correct_host_code(installed, checker, tmp_path):
    (tmp_path / "host_code.py").write_text(HOST_CODE)
    errors, output = CHECKERS[checker](installed, tmp_path)
    assert errors == {}, output


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_installed_stubs_catch_host_code_mistakes(installed, checker, tmp_path):
    lines = ["import Add_strategy_Kestrel", "import Kestrel", "import kestrel_odds", *(code for code, *_ in MISTAKES)]
    (tmp_path / "host_code.py").write_text("\n".join(lines) + "\n")
    errors, output = CHECKERS[checker](installed, tmp_path)
    # Every mistake is reported as what it is (a checker may add what follows
    # from it on the same line), and nothing else is.
    expected = {number: mistake[1 + sorted(CHECKERS).index(checker)]
                for number, mistake in enumerate(MISTAKES, start=4)}
    assert set(errors) == set(expected), output
    for number, kind in expected.items():
        assert kind in errors[number], (MISTAKES[number - 4][0], errors[number], output)


def test_the_installed_modules_work_from_another_folder(installed, tmp_path):
    """What a pip user meets: Kestrel imports with the host's modules on the
    path; the installer reports a missing page file on the console and does
    not raise; the command runs."""
    packages = site_packages(installed)
    alone = run([installed, "-c", "import Kestrel"], cwd=tmp_path)
    assert "ModuleNotFoundError: No module named 'Wheelhouse'" in alone.stderr
    in_host = run([installed, "-c", "import Kestrel; print(Kestrel.__file__, Kestrel.find_street(5))"], cwd=tmp_path,
                  PYTHONPATH=str(HOST_DIR))
    assert in_host.returncode == 0, in_host.stderr
    assert in_host.stdout.split() == [str(next(packages.glob("Kestrel.cpython-312*.so"))), "2"]
    installer = run([installed, "-c", "import Add_strategy_Kestrel as a; print(a.file_path_html)"], cwd=tmp_path)
    page = packages / "index.html"
    assert (installer.returncode, installer.stderr) == (0, "")
    assert installer.stdout.splitlines() == [f"An error occurred: [Errno 2] No such file or directory: '{page}'",
                                             str(page)]
    command = run([installed.parent / "kestrel-odds", "0.1", "200", "20", "100"], cwd=tmp_path)
    assert command.returncode == 0 and "56.4859 %" in command.stdout, command.stdout + command.stderr
