"""What the host sees of the Kestrel module once it imports it: the file,
its attributes and their order, the function objects, and the loading rules
(one interpreter per process, the module made once, failed loads).

Loading rules change process-wide state, so those cases run in fresh
interpreters.
"""
import datetime
import importlib.machinery
import inspect
import json
import math
import os
import random
import shutil
import subprocess
import sys
import time
import types

import pytest

import Kestrel
from conftest import BUILD_DIR, HOST_DIR, built_module

MODULES = ["Wheelhouse", "time", "datetime", "Percentages", "math", "pyautogui", "Live_Graph", "random"]
FUNCTIONS = [
    "click_on_number", "find_street", "get_street_numbers", "bet_on_streets", "bet_on_splits",
    "bet_on_straight_up_numbers", "amount_per_street", "amount_per_split", "amount_per_straight_up_number",
    "bet_amount_per_step", "profit_on_step", "Kestrel_Strategy", "Kestrel_Simulator", "Kestrel_Percentage",
    "Kestrel_Optimal_Base_Unit",
]
# Parameters in order: a function of one takes it by position only, the others
# take each by position or by name.
CALLING_FORMS = {
    "click_on_number": ["casino", "table", "n"],
    "find_street": ["result"],
    "get_street_numbers": ["street"],
    "bet_on_streets": ["result", "step", "streets"],
    "bet_on_splits": ["step", "splits", "streets", "last_street"],
    "bet_on_straight_up_numbers": ["step", "straight_up_numbers", "streets", "last_street"],
    "amount_per_street": ["step"],
    "amount_per_split": ["step"],
    "amount_per_straight_up_number": ["step"],
    "bet_amount_per_step": ["step"],
    "profit_on_step": ["base_unit", "result", "streets", "step"],
    "Kestrel_Strategy": ["casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number",
                         "to_addr", "version", "liveStats"],
    "Kestrel_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Kestrel_Percentage": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Kestrel_Optimal_Base_Unit": ["casino", "table", "currency", "initial_balance", "goal", "max_loss"],
}
HOST_MODULES = ["Wheelhouse", "Percentages", "pyautogui", "Live_Graph"]
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one interpreter "
                      "per process.")
REINITIALISATION = "Module 'Kestrel' has already been imported. Re-initialisation is not supported."
BUILD = str(BUILD_DIR.resolve())
HOST = str(HOST_DIR.resolve())


def own_attributes(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def observe(fresh_python, code, path, args=()):
    """Runs `code` in a fresh interpreter; returns what its last output line holds, as JSON."""
    done = fresh_python(code, args=args, path=path)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# ---- The built file ------------------------------------------------------------------------

def test_file_has_the_interpreters_extension_name_and_exports_only_its_entry_point():
    path = built_module("Kestrel")
    assert path.name == "Kestrel" + importlib.machinery.EXTENSION_SUFFIXES[0]
    assert os.path.samefile(Kestrel.__file__, path)
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                             check=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_Kestrel"]


# ---- Attributes and function objects ---------------------------------------------------------

def test_attributes_are_the_load_time_modules_then_the_functions_in_table_order():
    assert own_attributes(Kestrel) == MODULES + FUNCTIONS
    assert Kestrel.__doc__ is None
    assert Kestrel.__name__ == "Kestrel"
    assert sys.modules["Kestrel"] is Kestrel


def test_module_attributes_are_the_modules_themselves():
    bound = {name: getattr(Kestrel, name) for name in MODULES}
    assert bound == {
        "Wheelhouse": sys.modules["Wheelhouse"], "time": time, "datetime": datetime.datetime,
        "Percentages": sys.modules["Percentages"], "math": math, "pyautogui": sys.modules["pyautogui"],
        "Live_Graph": sys.modules["Live_Graph"], "random": random,
    }
    # The host names resolve to the host's modules (here the test doubles), not to look-alikes.
    for name in HOST_MODULES:
        assert bound[name].__file__.startswith(HOST), name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_plain_builtins_of_the_module(name):
    function = getattr(Kestrel, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "Kestrel"
    assert function.__self__ is None


def test_every_function_has_a_calling_form_here():
    assert list(CALLING_FORMS) == FUNCTIONS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_have_no_docstring_and_inspect_reads_their_calling_form(name):
    # The host was promised plain functions with no docstring; the text
    # signature alone stays, so help() and inspect still show the calling form.
    function = getattr(Kestrel, name)
    parameters = CALLING_FORMS[name]
    kind = inspect.Parameter.POSITIONAL_ONLY if len(parameters) == 1 else inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert function.__doc__ is None
    assert inspect.signature(function) == inspect.Signature([inspect.Parameter(p, kind) for p in parameters])


@pytest.mark.parametrize("name, count", [("click_on_number", 3), ("Kestrel_Strategy", 11)])
def test_live_functions_bind_their_arguments_before_their_body_runs(name, count):
    function = getattr(Kestrel, name)
    with pytest.raises(TypeError, match=rf"takes exactly {count} positional arguments \({count - 1} given\)"):
        function(*range(count - 1))


def test_click_on_number_on_an_unknown_table_touches_no_host_service():
    assert Kestrel.click_on_number("Demo Casino", "Demo Roulette", 17) is None


# ---- Imports in one interpreter --------------------------------------------------------------

RECORDING_HOST = '''
"""Host double that records every call of anything it is asked for."""
import calls_made


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)

    def service(*args, **kwargs):
        calls_made.log.append((__name__, name))
    return service
'''


@pytest.fixture
def recording_host(tmp_path):
    host = tmp_path / "recording_host"
    host.mkdir()
    (host / "calls_made.py").write_text("log = []\n")
    for name in HOST_MODULES:
        (host / f"{name}.py").write_text(RECORDING_HOST)
    return host


def test_repeated_imports_give_the_same_module_and_call_no_host_function(fresh_python, recording_host):
    got = observe(fresh_python, """
        import importlib, json, sys
        import calls_made
        import Kestrel
        first = Kestrel
        def own(m):  # the import system itself refreshes __spec__, __loader__ and __file__
            return [(k, id(v)) for k, v in vars(m).items() if not k.startswith("__")]
        before = own(first)
        import Kestrel
        again = Kestrel is first
        del sys.modules["Kestrel"]
        import Kestrel
        after_removal = Kestrel is first and sys.modules["Kestrel"] is first
        reloaded = importlib.reload(Kestrel) is first
        unchanged = before == own(first)
        print(json.dumps({"again": again, "after_removal": after_removal, "reloaded": reloaded,
                          "unchanged": unchanged, "calls": calls_made.log,
                          "host": Kestrel.Wheelhouse.__file__}))
    """, [recording_host, BUILD])
    assert got["again"] and got["after_removal"] and got["reloaded"] and got["unchanged"]
    assert got["calls"] == []
    assert got["host"] == str(recording_host / "Wheelhouse.py")


# Records, when the finder is asked for the missing module, the half-made
# Kestrel module (it is in sys.modules while it executes), and lets the normal
# search fail. Arguments: the missing module, the folder of the full host,
# and the names of the host modules.
WATCH_MISSING = """
    import json, sys
    missing, full_host, *host_modules = sys.argv[1:]
    class Watch:
        seen = None
        def find_spec(self, name, path=None, target=None):
            if name == missing and Watch.seen is None:
                Watch.seen = sys.modules.get("Kestrel")
            return None
    sys.meta_path.insert(0, Watch())
    try:
        import Kestrel
    except ModuleNotFoundError as e:
        error = [type(e).__name__, str(e), e.name]
    else:
        error = None
    half_made = Watch.seen
    got = {
        "error": error,
        "registered": "Kestrel" in sys.modules,
        "half_made": None if half_made is None else [k for k in vars(half_made) if not k.startswith("__")],
        "imported": [m for m in host_modules if m in sys.modules],
    }
    sys.path.insert(0, full_host)
    import Kestrel
    got["retry"] = [k for k in vars(Kestrel) if not k.startswith("__")]
    got["retry_is_new"] = Kestrel is not half_made
    got["retry_works"] = Kestrel.find_street(17)
    print(json.dumps(got))
"""


@pytest.mark.parametrize("missing", HOST_MODULES)
def test_a_missing_host_module_fails_the_load_and_a_later_import_starts_over(fresh_python, tmp_path, missing):
    partial = tmp_path / "partial_host"
    partial.mkdir()
    for name in HOST_MODULES:
        if name != missing:
            shutil.copy(HOST_DIR / f"{name}.py", partial / f"{name}.py")
    got = observe(fresh_python, WATCH_MISSING, [BUILD, partial], args=[missing, HOST, *HOST_MODULES])

    assert got["error"] == ["ModuleNotFoundError", f"No module named '{missing}'", missing]
    assert got["registered"] is False
    # Only the modules bound before the missing one exist; no function was bound.
    assert got["half_made"] == MODULES[:MODULES.index(missing)]
    # The host modules after the missing one were not attempted.
    later = HOST_MODULES[HOST_MODULES.index(missing) + 1:]
    assert not set(got["imported"]) & set(later)
    assert got["retry"] == MODULES + FUNCTIONS
    assert got["retry_is_new"] is True
    assert got["retry_works"] == 6


def test_a_datetime_module_without_the_class_fails_with_the_from_import_error(fresh_python, tmp_path):
    fake = tmp_path / "fake_datetime"
    fake.mkdir()
    (fake / "datetime.py").write_text("date = None\n")
    got = observe(fresh_python, """
        import json, sys
        try:
            import Kestrel
        except ImportError as e:
            error = [type(e).__name__, str(e)]
        else:
            error = None
        print(json.dumps({"error": error, "registered": "Kestrel" in sys.modules,
                          "imported": [m for m in ("Wheelhouse", "Percentages", "pyautogui", "Live_Graph")
                                       if m in sys.modules]}))
    """, [fake, BUILD, HOST])
    # The message carries the missing name as str() gives it.
    assert got["error"] == ["ImportError", "cannot import name datetime"]
    assert got["registered"] is False
    assert got["imported"] == ["Wheelhouse"]


# Loading by hand, as a frozen application's loader may: creating and
# executing the module without the import system's own sys.modules entry.
# Arguments: "entry-exists" or "no-entry", and the module's file.
LOAD_BY_HAND = """
    import importlib.util, json, sys
    preset = sys.argv[1] == "entry-exists"
    placeholder = object()
    if preset:
        sys.modules["Kestrel"] = placeholder
    class Watch:
        seen = "not asked"
        def find_spec(self, name, path=None, target=None):
            if name == "Wheelhouse" and Watch.seen == "not asked":
                Watch.seen = "module" if sys.modules.get("Kestrel") is module else repr(sys.modules.get("Kestrel"))
            return None
    sys.meta_path.insert(0, Watch())
    spec = importlib.util.spec_from_file_location("Kestrel", sys.argv[2])
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
        error = None
    except ImportError as e:
        error = type(e).__name__
    entry = sys.modules.get("Kestrel")
    print(json.dumps({"error": error, "while_importing": Watch.seen if not preset else None,
                      "entry": "module" if entry is module else "placeholder" if entry is placeholder else repr(entry)}))
"""


@pytest.mark.parametrize("preset", [False, True], ids=["no-entry", "entry-exists"])
@pytest.mark.parametrize("host_found", [True, False], ids=["loads", "fails"])
def test_the_module_registers_itself_unless_an_entry_exists(fresh_python, tmp_path, preset, host_found):
    empty = tmp_path / "no_host"
    empty.mkdir()
    got = observe(fresh_python, LOAD_BY_HAND, [HOST if host_found else empty],
                  args=["entry-exists" if preset else "no-entry", built_module("Kestrel").resolve()])
    assert got["error"] == (None if host_found else "ModuleNotFoundError")
    if preset:
        assert got["entry"] == "placeholder"   # left alone, loaded or not
    else:
        assert got["while_importing"] == "module"   # registered before the load-time imports
        assert got["entry"] == ("module" if host_found else "None")   # a failed load takes its entry back


# ---- Executing the module definition again ---------------------------------------------------

EXEC_AGAIN = """
    import ctypes, json, sys, types
    import Kestrel
    lib = ctypes.PyDLL(Kestrel.__file__)
    lib.PyInit_Kestrel.restype = ctypes.c_void_p
    definition = lib.PyInit_Kestrel()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int

    before = list(vars(Kestrel).items())
    same_status = exec_def(Kestrel, definition)
    unchanged = [(k, id(v)) for k, v in before] == [(k, id(v)) for k, v in vars(Kestrel).items()]

    other = types.ModuleType("Kestrel")
    try:
        exec_def(other, definition)   # ctypes raises the exception the call set
    except BaseException as e:
        other_error = [type(e).__name__, str(e)]
    else:
        other_error = None
    print(json.dumps({"same_status": same_status, "unchanged": unchanged, "other_error": other_error,
                      "other_attributes": [k for k in vars(other) if not k.startswith("__")],
                      "still_loaded": sys.modules["Kestrel"] is Kestrel}))
"""


def test_exec_again_on_the_loaded_module_changes_nothing_and_on_another_fails(fresh_python):
    got = observe(fresh_python, EXEC_AGAIN, [BUILD, HOST])
    assert got["same_status"] == 0 and got["unchanged"]
    assert got["other_error"] == ["RuntimeError", REINITIALISATION]
    assert got["other_attributes"] == []
    assert got["still_loaded"]


# ---- One interpreter per process -------------------------------------------------------------

# Imports the module in the main interpreter and in a second one, in the
# given order. Arguments: how the second interpreter is started, the order
# ("main-first" or "subinterpreter-first"), and the file where the second
# interpreter writes what its import gave. A second interpreter starts from
# the process's configuration: it has the same sys.argv and sys.path.
SUBINTERPRETER_IMPORT = """
    import json, sys, textwrap
    runner, order, report = sys.argv[1:]
    code = textwrap.dedent('''
        import sys
        try:
            import Kestrel
            outcome = ["imported", Kestrel.find_street(36)]
        except BaseException as e:
            outcome = [type(e).__name__, str(e)]
        open(sys.argv[3], "w").write(repr(outcome))
    ''')

    def shared_gil():
        import _testcapi
        _testcapi.run_in_subinterp(code)

    def own_gil():
        import _xxsubinterpreters as interpreters
        other = interpreters.create()
        interpreters.run_string(other, code)
        interpreters.destroy(other)

    def main_import():
        try:
            import Kestrel
            return ["imported", Kestrel.find_street(36), sys.modules["Kestrel"] is Kestrel]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    first = main_import() if order == "main-first" else None
    {"shared-gil": shared_gil, "own-gil": own_gil}[runner]()
    sub = eval(open(report).read())
    second = main_import()
    print(json.dumps({"first": first, "sub": sub, "second": second}))
"""


def subinterpreter_runners():
    """The ways of starting a second interpreter that this CPython build offers."""
    runners = []
    try:
        import _testcapi  # noqa: F401
        runners.append("shared-gil")
    except ImportError:
        pass
    try:
        import _xxsubinterpreters  # noqa: F401
        runners.append("own-gil")
    except ImportError:
        pass
    return runners or [pytest.param(None, marks=pytest.mark.skip(reason="no subinterpreter support"))]


@pytest.mark.parametrize("run", subinterpreter_runners())
@pytest.mark.parametrize("order", ["main-first", "subinterpreter-first"])
def test_a_second_interpreter_cannot_load_the_module(fresh_python, tmp_path, run, order):
    got = observe(fresh_python, SUBINTERPRETER_IMPORT, [BUILD, HOST], args=[run, order, tmp_path / "report.txt"])
    refused = ["ImportError", INTERPRETER_CHANGE]
    if order == "main-first":
        assert got["first"] == ["imported", 12, True]
        assert got["sub"] == refused
        assert got["second"] == ["imported", 12, True]   # the main interpreter keeps its module
    else:
        assert got["sub"] == ["imported", 12]
        assert got["second"] == refused


def test_subinterpreter_support_is_available_here():
    # Guards the test above against silently running no case at all.
    assert any(isinstance(runner, str) for runner in subinterpreter_runners())
