"""Importing the installer: its attributes and the install step.

Every case copies the built module into a temporary directory beside its
own page file and imports it in a fresh interpreter, since the install runs
once per process.
"""
import json
import os
import pathlib
import shutil

import pytest

from conftest import built_module
from test_installer_insertion import cache_home  # noqa: F401 (a fixture)

NAME = "Add_strategy_Kestrel"
FIXTURE = pathlib.Path(__file__).parent.parent / "fixtures" / "installer" / "index.html"
ANCHOR = '<option value="Marigold">Marigold</option> '
CODE1 = "\n" + " " * 44 + '<option value="Kestrel">Kestrel</option>' + "\n"
OPTION_LINE = " " * 44 + '<option value="Kestrel">Kestrel</option>'
FIXTURE_TEXT = FIXTURE.read_text()
NOT_FOUND = f"Target line '{ANCHOR}' not found in file. Code not added.\n"


def place_module(directory):
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copy(built_module(NAME), directory / built_module(NAME).name)
    return directory


def installed_form(text):
    """`text` as the install step should leave it: the option after the first anchor line."""
    lines = text.splitlines(keepends=True)
    first = next(i for i, line in enumerate(lines) if ANCHOR in line)
    lines[first] = lines[first].rstrip("\n") + CODE1
    return "".join(lines).replace("\n", os.linesep)


def entries(path):
    return path.read_text().count('<option value="Kestrel">')


@pytest.fixture
def home(tmp_path):
    return place_module(tmp_path / "app")


def run_ok(fresh_python, code, home, **kw):
    done = fresh_python(code, path=[home], **kw)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


# ---- Attributes ---------------------------------------------------------------------------

def test_attributes_in_order_with_their_values(fresh_python, home):
    shutil.copy(FIXTURE, home / "index.html")
    out = run_ok(fresh_python, """
        import json, os, sys
        import Add_strategy_Kestrel as m
        names = [k for k in vars(m) if not k.startswith("__")]
        print(json.dumps({
            "names": names, "doc": m.__doc__, "os": m.os is os, "sys": m.sys is sys,
            "code1": m.code1, "base_path": m.base_path, "file_path_html": m.file_path_html,
            "file": m.__file__,
            "functions": [getattr(m, n).__module__ for n in names[2:5]],
            "cached": sys.modules["Add_strategy_Kestrel"] is m,
        }))
    """, home)
    got = json.loads(out)
    assert got["names"] == ["os", "sys", "add_code_after_line", "add_code_after_two_lines",
                            "add_code_after_three_lines", "code1", "base_path", "file_path_html"]
    assert got["doc"] is None and got["os"] and got["sys"] and got["cached"]
    assert got["code1"] == CODE1
    assert got["base_path"] == str(home) == os.path.dirname(got["file"])
    assert got["file_path_html"] == os.path.join(str(home), "index.html")
    assert got["functions"] == [NAME] * 3


def test_base_path_is_absolute_when_the_module_file_name_is_relative(fresh_python, tmp_path):
    home = place_module(tmp_path / "app")
    shutil.copy(FIXTURE, home / "index.html")
    relative = os.path.join("app", built_module(NAME).name)
    out = run_ok(fresh_python, """
        import importlib.util, sys
        relative = sys.argv[1]
        spec = importlib.util.spec_from_file_location("Add_strategy_Kestrel", relative)
        spec.origin = relative
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.__file__)
        print(m.base_path)
    """, home, args=[relative], cwd=tmp_path)
    assert out == f"{relative}\n{home}\n"
    assert (home / "index.html").read_text() == installed_form(FIXTURE_TEXT)


# ---- The install step --------------------------------------------------------------------

PAGES = {
    # name: (page text, expected text or None for unchanged, expected console)
    "fixture page": (FIXTURE_TEXT, installed_form(FIXTURE_TEXT), ""),
    "anchor without its blank": (FIXTURE_TEXT.replace(ANCHOR, ANCHOR.rstrip()), None, NOT_FOUND),
    "anchor twice": (f"a\n  {ANCHOR}one\n  {ANCHOR}two\n", f"a\n  {ANCHOR}one{CODE1}  {ANCHOR}two\n", ""),
    "anchor on the last line": (f"a\n{ANCHOR}", f"a\n{ANCHOR}{CODE1}", ""),
    "Windows line ends": (FIXTURE_TEXT.replace("\n", "\r\n"), installed_form(FIXTURE_TEXT), ""),
    "already installed": (installed_form(FIXTURE_TEXT), None, ""),
    "installed, anchor gone": ('<option value="Kestrel">Kestrel</option>\n', None, ""),
    "empty": ("", None, NOT_FOUND),
}


@pytest.mark.parametrize("case", list(PAGES))
def test_install_at_import(fresh_python, home, case):
    text, expected, console = PAGES[case]
    page = home / "index.html"
    page.write_bytes(text.encode())
    before = page.stat()
    out = run_ok(fresh_python, "import Add_strategy_Kestrel", home)
    assert out == console
    if expected is None:
        assert page.read_bytes() == text.encode()
        assert page.stat().st_ino == before.st_ino and page.stat().st_mtime_ns == before.st_mtime_ns
    else:
        assert page.read_bytes() == expected.replace("\n", os.linesep).encode()
        lines = page.read_text().splitlines()
        anchor_at = next(i for i, line in enumerate(lines) if ANCHOR in line)
        assert lines[anchor_at + 1] == OPTION_LINE
    assert sorted(os.listdir(home)) == sorted([built_module(NAME).name, "index.html"])


@pytest.mark.parametrize("case", ["missing", "undecodable", "directory"])
def test_a_failed_install_is_reported_and_the_import_succeeds(fresh_python, home, case):
    page = home / "index.html"
    if case == "undecodable":
        page.write_bytes(ANCHOR.encode() + b"\n\xff\n")
    elif case == "directory":
        page.mkdir()
    try:
        with open(page) as f:
            f.readlines()
    except Exception as e:  # noqa: BLE001 - the interpreter's own message
        expected = f"An error occurred: {e}\n"
    out = run_ok(fresh_python, "import Add_strategy_Kestrel as m; print(m.file_path_html)", home)
    assert out == expected + f"{page}\n"
    assert (case == "missing") == (not page.exists())


def test_the_packaged_directory_wins(fresh_python, home, tmp_path):
    packaged = tmp_path / "bundle"
    packaged.mkdir()
    (packaged / "index.html").write_text(FIXTURE_TEXT)
    shutil.copy(FIXTURE, home / "index.html")
    out = run_ok(fresh_python, """
        import sys
        sys._MEIPASS = sys.argv[1]
        import Add_strategy_Kestrel as m
        print(m.base_path, m.file_path_html)
    """, home, args=[packaged])
    assert out == f"{packaged} {packaged / 'index.html'}\n"
    assert (packaged / "index.html").read_text() == installed_form(FIXTURE_TEXT)
    assert (home / "index.html").read_bytes() == FIXTURE.read_bytes()


@pytest.mark.parametrize("packaged", [False, True], ids=["plain", "packaged"])
def test_own_directory_is_worked_out_even_when_packaged(fresh_python, home, tmp_path, packaged):
    # Without __file__ the import fails in both cases: the module's directory
    # is computed whether or not sys._MEIPASS is there.
    shutil.copy(FIXTURE, tmp_path / "index.html")
    out = run_ok(fresh_python, """
        import importlib.util, pathlib, sys
        home, packaged = sys.argv[1:]
        if packaged:
            sys._MEIPASS = packaged
        so = next(pathlib.Path(home).glob("Add_strategy_Kestrel.*"))
        spec = importlib.util.spec_from_file_location("Add_strategy_Kestrel", so)
        spec.has_location = False
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except NameError as e:
            print(e, "Add_strategy_Kestrel" in sys.modules, hasattr(module, "base_path"))
    """, home, args=[home, tmp_path if packaged else ""])
    assert out == "name '__file__' is not defined False False\n"
    assert (tmp_path / "index.html").read_bytes() == FIXTURE.read_bytes()


def test_a_failed_load_is_discarded_and_a_later_import_starts_over(fresh_python, home):
    shutil.copy(FIXTURE, home / "index.html")
    out = run_ok(fresh_python, """
        import sys
        sys._MEIPASS = 5
        try:
            import Add_strategy_Kestrel
        except TypeError as e:
            print("failed:", e, "Add_strategy_Kestrel" in sys.modules)
        del sys._MEIPASS
        import Add_strategy_Kestrel as m
        print(m.base_path == sys.argv[1])
    """, home, args=[home])
    assert out == "failed: expected str, bytes or os.PathLike object, not int False\nTrue\n"
    assert (home / "index.html").read_text() == installed_form(FIXTURE_TEXT)


def test_an_interruption_fails_the_import(fresh_python, home):
    shutil.copy(FIXTURE, home / "index.html")
    out = run_ok(fresh_python, """
        import builtins, sys
        real_open = builtins.open
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        builtins.open = interrupted
        try:
            import Add_strategy_Kestrel
        except KeyboardInterrupt:
            print("interrupted", "Add_strategy_Kestrel" in sys.modules)
        builtins.open = real_open
        import Add_strategy_Kestrel
    """, home)
    assert out == "interrupted False\n"
    assert (home / "index.html").read_text() == installed_form(FIXTURE_TEXT)


# ---- Once per process, once per page ------------------------------------------------------

def test_later_imports_and_executions_in_the_process_change_nothing(fresh_python, home):
    # The page is put back to its first state after the import: any second
    # install would show.
    page = home / "index.html"
    shutil.copy(FIXTURE, page)
    out = run_ok(fresh_python, """
        import ctypes, importlib, shutil, sys
        import Add_strategy_Kestrel as first
        shutil.copy(*sys.argv[1:])
        del sys.modules["Add_strategy_Kestrel"]
        import Add_strategy_Kestrel as second
        reloaded = importlib.reload(second)
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        status = api.PyModule_ExecDef(first, api.PyModule_GetDef(first))
        print(first is second is reloaded, status)
    """, home, args=[FIXTURE, page])
    assert out == "True 0\n"
    assert page.read_bytes() == FIXTURE.read_bytes()


def test_a_new_process_does_not_add_a_second_entry(fresh_python, home):
    page = home / "index.html"
    shutil.copy(FIXTURE, page)
    assert run_ok(fresh_python, "import Add_strategy_Kestrel", home) == ""
    after_first = page.read_bytes()
    assert entries(page) == 1
    assert run_ok(fresh_python, "import Add_strategy_Kestrel", home) == ""
    assert page.read_bytes() == after_first


def test_executing_on_another_module_object_is_refused(fresh_python, home):
    shutil.copy(FIXTURE, home / "index.html")
    out = run_ok(fresh_python, """
        import ctypes, types
        import Add_strategy_Kestrel as m
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("Add_strategy_Kestrel")
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(m))
        except RuntimeError as e:
            print(e, vars(other).keys() - {"__name__", "__doc__", "__package__", "__loader__", "__spec__"})
    """, home)
    assert out == f"Module '{NAME}' has already been imported. Re-initialisation is not supported. set()\n"


def test_a_second_interpreter_is_refused(fresh_python, home):
    page = home / "index.html"
    shutil.copy(FIXTURE, page)
    out = run_ok(fresh_python, """
        import shutil, sys
        import _xxsubinterpreters as interpreters
        import Add_strategy_Kestrel
        shutil.copy(*sys.argv[1:])
        other = interpreters.create()
        try:
            interpreters.run_string(other, "import Add_strategy_Kestrel")
        except interpreters.RunFailedError as e:
            print(e)
        interpreters.destroy(other)
    """, home, args=[FIXTURE, page])
    assert out == ("<class 'ImportError'>: Interpreter change detected - this module can only be loaded into "
                   "one interpreter per process.\n")
    assert page.read_bytes() == FIXTURE.read_bytes()
