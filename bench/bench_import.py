"""What `import kestrel_odds` costs: the instructions it executes (callgrind).

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_import.py

Counts the instructions of a fresh interpreter that imports kestrel_odds
and of one that does nothing, under callgrind (the clock is too noisy for
a few milliseconds), and prints the import's own count, the difference,
against the goal. Also each subcommand's module, which every kestrel-odds
invocation imports. Exit status 1 when the goal is missed.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", str(ROOT / "build")))
GOAL = 60e6  # instructions of `import kestrel_odds`
# (7555d43: 51.8 M; before this bench: 248.5 M)


def instructions(code: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                               "-c", code], cwd=BUILD_DIR, capture_output=True, text=True, check=True)
        found = re.search(r"Collected : (\d+)", done.stderr)
        if found is None:
            raise RuntimeError(f"callgrind gave no count:\n{done.stderr}")
        return int(found[1])


def main() -> int:
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: no count")
        return 1
    nothing = instructions("pass")
    cost = instructions("import kestrel_odds") - nothing
    print(f"import kestrel_odds: {cost / 1e6:.1f} M instructions (goal at most {GOAL / 1e6:.0f} M)")
    command = instructions("import kestrel_odds.cli") - nothing
    print(f"import kestrel_odds.cli (every kestrel-odds invocation): {command / 1e6:.1f} M instructions")
    return 0 if cost <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
