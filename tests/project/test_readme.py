"""The README's examples as a reader runs them: each command line it shows
with its output prints that output (its "..." lines standing for the lines
left out), each command without output shown ends with status 0, and its
Python snippets, run in turn, print what their comments say. The files the
examples write go to a folder of the test's own."""
import contextlib
import io
import json
import re
import shlex
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT, python_environment

README = (ROOT / "README.md").read_text().splitlines()
# A synopsis names its values in capitals (BALANCE, FILE): it is not run.
SYNOPSIS = re.compile(r"\b[A-Z_]{4,}\b")


def command_examples():
    """(line number, arguments, the output shown as its lines or None) of
    each `kestrel-odds ...` line of an indented block, its continuation
    lines (a trailing backslash) joined."""
    found = []
    i = 0
    while i < len(README):
        line = README[i]
        if not (line.startswith("    kestrel-odds ") and (i == 0 or not README[i - 1].strip())):
            i += 1
            continue
        start, text = i + 1, line.strip()
        while text.endswith("\\"):
            i += 1
            text = text[:-1] + README[i].strip()
        i += 1
        shown = None
        if i + 1 < len(README) and not README[i].strip() and README[i + 1].startswith("    "):
            shown, i = [], i + 1
            while i < len(README) and (README[i].startswith("    ") or not README[i].strip()):
                shown.append(README[i][4:])
                i += 1
            while shown and not shown[-1]:
                shown.pop()
        args = shlex.split(text)[1:]
        if not SYNOPSIS.search(text) and args[0] != "serve":  # (serve runs until stopped: tests/odds/test_serve_*)
            found.append((start, args, shown))
    return found


COMMANDS = command_examples()


def contains_in_order(lines, shown):
    """Whether `shown`, cut at its "..." lines, lies in `lines` piece by piece, in order."""
    pieces, piece = [], []
    for line in shown:
        if line.strip() == "...":
            pieces.append(piece)
            piece = []
        else:
            piece.append(line)
    pieces.append(piece)
    at = 0
    for piece in filter(None, pieces):
        while at + len(piece) <= len(lines) and lines[at:at + len(piece)] != piece:
            at += 1
        if at + len(piece) > len(lines):
            return False
        at += len(piece)
    return True


@pytest.fixture
def clone_copy(tmp_path):
    """A folder that looks like the clone to a command run there (its tests/
    and scripts/ the clone's own), with a docs/ of its own for the pictures."""
    for name in ("tests", "scripts"):
        (tmp_path / name).symlink_to(ROOT / name)
    (tmp_path / "docs").mkdir()
    return tmp_path


def test_the_readme_shows_its_commands():
    assert len(COMMANDS) >= 7 and sum(shown is not None for *_, shown in COMMANDS) >= 5, COMMANDS


@pytest.mark.parametrize(("line", "args", "shown"), COMMANDS, ids=[f"line {c[0]}" for c in COMMANDS])
def test_a_command_of_the_readme_prints_what_it_shows(clone_copy, line, args, shown):
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", *args, "-q"], capture_output=True, text=True,
                          cwd=clone_copy, env=python_environment([BUILD_DIR.resolve()]), timeout=600)
    assert (done.returncode, done.stderr) == (0, ""), (line, done.stderr)
    if shown is not None:
        assert contains_in_order(done.stdout.splitlines(), shown), f"README line {line}:\n{done.stdout}"


def python_snippets():
    """(line number, code, the output its comments give) of each ```python block."""
    snippets, i = [], 0
    while i < len(README):
        if README[i] != "```python":
            i += 1
            continue
        start, code, shown = i + 1, [], []
        i += 1
        while README[i] != "```":
            line = README[i]
            if line.startswith("#"):
                shown.append(line[1:].strip())
            else:
                code.append(line)
                if "  # " in line:
                    shown.append(line.split("  # ", 1)[1].strip())
            i += 1
        snippets.append((start, "\n".join(code), shown))
    return snippets


def test_the_readmes_python_snippets_print_what_their_comments_say(clone_copy, monkeypatch):
    # Run in turn in one namespace, as a reader pastes them into one session, in the clone.
    monkeypatch.chdir(clone_copy)
    snippets = python_snippets()
    assert len(snippets) >= 6
    namespace = {}
    for line, code, shown in snippets:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, f"README.md, line {line}", "exec"), namespace)  # noqa: S102 - the README's own code
        assert printed.getvalue().splitlines() == shown, f"README line {line}"


# The JSON of each command as the README's list of fields names it: every
# field of the document is named there (the settings' are the command's own).
JSON_COMMANDS = {
    "kestrel-odds --json": ["0.1", "200", "20", "100", "--base-units", "0.1,0.2"],
    "kestrel-odds sweep --json": ["sweep", "100", "--base-units", "0.5,1", "--goals", "10", "--max-losses", "50"],
    "kestrel-odds replay --json": ["replay", "tests/fixtures/replay/record.txt", "0.1", "200", "20", "100"],
    "kestrel-odds season --json": ["season", "3", "0.1", "200", "20", "100", "--bankroll", "300"],
}


def json_fields(heading):
    """The names the README's JSON section gives in backticks in the bullet
    of `heading`, with those it says every document holds."""
    start = README.index("### JSON")
    first = next(i for i in range(start, len(README)) if README[i].startswith("- "))
    at = next(i for i in range(first, len(README)) if README[i].startswith(f"- `{heading}`: "))
    end = next(i for i in range(at + 1, len(README)) if not README[i].startswith("  "))
    return set(re.findall(r"`([a-z_]+)`", " ".join(README[start:first] + README[at:end])))


@pytest.mark.parametrize("heading", list(JSON_COMMANDS))
def test_the_readme_names_every_field_of_each_commands_json(clone_copy, heading):
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", *JSON_COMMANDS[heading], "--json", "-q"],
                          capture_output=True, text=True, cwd=clone_copy, env=python_environment([BUILD_DIR.resolve()]),
                          timeout=300)
    assert done.returncode == 0, done.stderr
    fields = set(json.loads(done.stdout))
    assert fields - json_fields(heading) == set(), heading


def test_the_readme_counts_the_sources_clang_tidy_checks():
    """The lint's verdict as the README quotes it, against the sources scripts/lint hands to clang-tidy."""
    lint = (ROOT / "scripts" / "lint").read_text()
    folders = re.search(r"sources=\$\(find (.*?) -name '\*\.cpp'", lint)[1].split()
    count = sum(1 for folder in folders for _ in (ROOT / folder).rglob("*.cpp"))
    quoted = re.findall(r"clang-tidy clean on (\d+) C\+\+\s+sources", " ".join(README))
    assert quoted and {int(n) for n in quoted} == {count}, (quoted, count)
