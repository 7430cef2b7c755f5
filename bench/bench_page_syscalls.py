"""A kill or a failure at every system call of the installer's page write, per layout.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_page_syscalls.py

The sweep of tests/installer/test_installer_syscalls.py (strace strikes each
system call of the install step in turn: SIGKILL as it is entered, EIO, and
ENOSPC for the writes), for every layout of test_installer_crashes.py, with
the host's page and with one padded to 2.5 MB (whose write back after a
failure takes one call per page of memory). Printed per layout and size: the
install step's calls, the strikes per action, the problems (a page lost or
cut, a failure that left the page other than new, or old with one line, what
the next import said or left). KESTREL_PAGE_LAYOUTS (names separated by ";")
and KESTREL_PAGE_SIZES (bytes, comma-separated) choose some.

Goal: no problem in any layout. Exit status 1 when missed. Needs strace and
a system that lets it trace; root for the layouts of a child bound by
permission bits and of a full file system.
"""
import os
import pathlib
import sys
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(TESTS / "installer"), str(TESTS)]

import _pytest.outcomes  # noqa: E402

import conftest  # noqa: E402,F401 (puts the modules and the tests' helpers on the path)
from test_installer_crashes import FIXTURE, LARGE, LAYOUTS  # noqa: E402
from test_installer_syscalls import REFUSED, sweep_calls  # noqa: E402


def main():
    if REFUSED:
        print(f"skipped: {REFUSED}")
        return 0
    chosen = os.environ.get("KESTREL_PAGE_LAYOUTS")
    layouts = [n.strip() for n in chosen.split(";")] if chosen else list(LAYOUTS)
    sizes = [int(n) for n in os.environ.get("KESTREL_PAGE_SIZES", f"{len(FIXTURE.read_bytes())},{LARGE}").split(",")]
    missed = False
    for size in sizes:
        print(f"page of {size} B")
        for layout in layouts:
            began = time.perf_counter()
            try:
                problems, figures, calls = sweep_calls(layout, size)
            except _pytest.outcomes.Skipped as skipped:
                print(f"{layout:>28}: skipped: {skipped.msg}")
                continue
            except AssertionError as failed:  # no install step to sweep (an import that hangs)
                print(f"{layout:>28}: {str(failed)[:200]}")
                missed = True
                continue
            struck = ", ".join(f"{action} {n}" for action, n in sorted(figures.items()))
            print(f"{layout:>28}: {calls} calls, struck: {struck}; problems {len(problems)} "
                  f"({time.perf_counter() - began:.0f} s)")
            for problem in problems[:5]:
                print("    ", problem[:300])
            missed = missed or bool(problems)
    print("goal", "missed" if missed else "met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
