"""The package's two layers: the library a Python user calls at the top of
kestrel_odds, and the command in kestrel_odds.cli, which stands on the
library; the library imports nothing of the command, whether at the top of
a module or when it is first used."""
import ast

import pytest

from conftest import BUILD_DIR, ROOT, run_python

PACKAGE = ROOT / "odds" / "kestrel_odds"
# (__main__ is the command's start, as `python -m kestrel_odds`.)
LIBRARY = sorted(path for path in PACKAGE.glob("*.py") if path.name != "__main__.py")


def imported(path):
    """Every module a file imports, as absolute names within kestrel_odds."""
    tree = ast.parse(path.read_text())
    here = ["kestrel_odds", *path.relative_to(PACKAGE).parent.parts]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = here[:len(here) - node.level + 1] if node.level else []
            module = ".".join([*base, *(node.module.split(".") if node.module else [])])
            found.add(module)
            found.update(f"{module}.{alias.name}" for alias in node.names)
        elif (isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "import_module" and node.args
              and isinstance(node.args[0], ast.Constant)):
            found.add(node.args[0].value)
    return found


@pytest.mark.parametrize("path", LIBRARY, ids=lambda path: path.name)
def test_no_library_module_imports_the_command(path):
    assert not {name for name in imported(path) if name.split(".")[:2] == ["kestrel_odds", "cli"]}


def test_the_scan_sees_a_relative_import_of_the_command():
    # The scan's own check: a command module's import of the library, one level up, is seen as such.
    assert "kestrel_odds.odds.exact_odds" in imported(PACKAGE / "cli" / "odds_cli.py")
    assert "kestrel_odds.cli.output" in imported(PACKAGE / "cli" / "falls.py")


def test_the_whole_library_in_use_loads_nothing_of_the_command(tmp_path):
    done = run_python(
        "import sys, kestrel_odds\n"
        "for name in kestrel_odds.__all__:\n"
        "    getattr(kestrel_odds, name)\n"
        "odds = kestrel_odds.exact_odds(1, 100, 20, 50)\n"
        "odds.percentage_band(), odds.season(3).p_ahead, odds.best_play().p_best, odds.value_at_risk()\n"
        "kestrel_odds.sweep(100, base_units=[1, 2], goals=20, max_losses=50)\n"
        "print(sorted(m for m in sys.modules if m.startswith('kestrel_odds.cli')))\n", path=[BUILD_DIR.resolve()],
        cwd=tmp_path)
    assert done.stdout == "[]\n", done.stderr
