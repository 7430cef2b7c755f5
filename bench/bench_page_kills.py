"""Random kills of the installer's page write, per layout of the page.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_page_kills.py

For each layout (rename, symlink, hard link, read-only folder, full file
system) and page size (the host's 612-byte page, and one padded to 2.2 MB), a
real child process imports the installer and is killed with SIGKILL at a
random moment of its import, KESTREL_PAGE_KILLS times (default 500); after
each kill the next import runs. Printed per layout and size: how many
children were killed (the others finished first), what the page held right
after the kill (old, new or neither) and after the next import (new or not),
and the problems found (a page replaced by rename that is neither old nor new
right after a kill, a message of the next import, anything left behind).

Goal: after every kill the next import leaves the page new, and where the page
is replaced by rename it is old or new right after the kill. Exit status 1
when missed. Needs root for the read-only folder (a child drops its rights)
and the full file system (a small tmpfs is mounted); a layout that cannot be
set up is reported as skipped.
"""
import concurrent.futures
import os
import pathlib
import sys
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import _pytest.outcomes  # noqa: E402

from test_installer_crashes import FIXTURE, LAYOUTS, kill_at_random, laid_out  # noqa: E402

SIZES = [len(FIXTURE.read_bytes()), 2_200_000]


def one(layout, size, kills):
    try:
        with laid_out(layout, size=size) as site:
            counts, problems = kill_at_random(site, kills, seed=zlib.crc32(f"{layout} {size}".encode()))
    except _pytest.outcomes.Skipped as skipped:
        return layout, size, None, [f"skipped: {skipped.msg}"]
    return layout, size, counts, problems


def main():
    kills = int(os.environ.get("KESTREL_PAGE_KILLS", "500"))
    jobs = [(layout, size) for layout in LAYOUTS for size in SIZES]
    missed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda job: one(*job, kills), jobs))
    print(f"{kills} random kills per layout and page size")
    for layout, size, counts, problems in results:
        head = f"{layout:>16}, {size:>9} B:"
        if counts is None:
            print(head, problems[0])
            continue
        print(head, ", ".join(f"{name} {n}" for name, n in counts.items()), f"; problems {len(problems)}")
        for problem in problems[:5]:
            print("    ", problem)
        missed = missed or bool(problems)
    print("goal", "missed" if missed else "met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
