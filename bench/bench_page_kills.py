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

Then runs at once on a page written in place (hard link, read-only folder;
both sizes): KESTREL_PAGE_ROUNDS rounds (default 10) of 16 and of 32 imports
started at one moment; printed: how many printed a missing anchor or
anything else, and whether the page ended new.

Goal: after every kill the next import leaves the page new, and where the page
is replaced by rename it is old or new right after the kill; no import run
at once with others says anything, and the page ends new. Exit status 1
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

from test_installer_crashes import FIXTURE, LAYOUTS, kill_at_random, laid_out, runs_at_once  # noqa: E402

SIZES = [len(FIXTURE.read_bytes()), 2_200_000]


def one(layout, size, kills):
    try:
        with laid_out(layout, size=size) as site:
            counts, problems = kill_at_random(site, kills, seed=zlib.crc32(f"{layout} {size}".encode()))
    except _pytest.outcomes.Skipped as skipped:
        return layout, size, None, [f"skipped: {skipped.msg}"]
    return layout, size, counts, problems


def at_once(layout, size, runs, rounds):
    said = {"missing anchor": 0, "other output": 0}
    pages_not_new = 0
    with laid_out(layout, size=size) as site:
        for round_ in range(rounds):
            site.reset()
            for code, out, err in runs_at_once(site, runs, round_):
                if "Target line" in out:
                    said["missing anchor"] += 1
                elif (code, out, err) != (0, "", ""):
                    said["other output"] += 1
            pages_not_new += site.page.read_bytes() != site.new
    return layout, size, runs, rounds, said, pages_not_new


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
    rounds = int(os.environ.get("KESTREL_PAGE_ROUNDS", "10"))
    print(f"runs at once, {rounds} rounds each")
    for layout in ("hard link", "read-only folder"):
        for size in SIZES:
            for runs in (16, 32):
                try:
                    _, _, _, _, said, not_new = at_once(layout, size, runs, rounds)
                except _pytest.outcomes.Skipped as skipped:
                    print(f"{layout:>16}, {size:>9} B, {runs} at once: skipped: {skipped.msg}")
                    continue
                print(f"{layout:>16}, {size:>9} B, {runs} at once: of {runs * rounds} imports, missing anchor "
                      f"{said['missing anchor']}, other output {said['other output']}; page not new in {not_new} "
                      f"of {rounds} rounds")
                missed = missed or any(said.values()) or bool(not_new)
    print("goal", "missed" if missed else "met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
