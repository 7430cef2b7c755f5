"""What `import kestrel_odds` costs: the instructions it executes (callgrind).

    KESTREL_BUILD_DIR=<build dir> [KESTREL_BASELINE_BUILD_DIR=<another build>] .venv/bin/python bench/bench_import.py

Counts the instructions of a fresh interpreter that imports kestrel_odds
and of one that does nothing, under callgrind (the clock is too noisy for
a few milliseconds), and prints the import's own count, the difference,
against the goal. Also each subcommand's module, which every kestrel-odds
invocation imports. The package's bytecode is compiled first, as an
installed wheel has it: without it (PYTHONDONTWRITEBYTECODE, a read-only
directory) every import would compile the sources again, and that is what
would be counted. With KESTREL_BASELINE_BUILD_DIR (a build of an older
commit), its count is measured in the same run beside this one's. Exit
status 1 when the goal is missed.
"""
import compileall
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build")))
BASELINE_DIR = os.environ.get("KESTREL_BASELINE_BUILD_DIR")
GOAL = 60e6  # instructions of `import kestrel_odds`
# (7555d43: 55.4 M by this bench on the machine it was written on, from its bytecode; 51.8 M elsewhere)


def instructions(code: str, build_dir: pathlib.Path = BUILD_DIR) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                               "-c", code], cwd=build_dir, capture_output=True, text=True, check=True)
        found = re.search(r"Collected : (\d+)", done.stderr)
        if found is None:
            raise RuntimeError(f"callgrind gave no count:\n{done.stderr}")
        return int(found[1])


def main() -> int:
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: no count")
        return 1
    dirs = [BUILD_DIR] + ([pathlib.Path(BASELINE_DIR)] if BASELINE_DIR else [])
    for build_dir in dirs:
        if not compileall.compile_dir(build_dir / "kestrel_odds", quiet=1):
            print(f"the package in {build_dir} does not compile")
            return 1
    nothing = instructions("pass")
    cost = instructions("import kestrel_odds") - nothing
    print(f"import kestrel_odds: {cost / 1e6:.1f} M instructions (goal at most {GOAL / 1e6:.0f} M)")
    if BASELINE_DIR:
        baseline = instructions("import kestrel_odds", dirs[1]) - nothing
        print(f"import kestrel_odds at the baseline ({BASELINE_DIR}): {baseline / 1e6:.1f} M instructions "
              f"(this one: {cost / baseline:.3f} of it)")
    command = instructions("import kestrel_odds.cli") - nothing
    print(f"import kestrel_odds.cli (every kestrel-odds invocation): {command / 1e6:.1f} M instructions")
    return 0 if cost <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
