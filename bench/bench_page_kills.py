"""Random kills of the installer's page write, per layout of the page.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_page_kills.py

For each layout of tests/installer/test_installer_crashes.py (rename,
symlink, hard link, read-only folder with and without a cache that takes a
copy, full file system, hard link on a full disk, under a file-size limit,
changed since a stale copy, torn with its copy in another cache, a link
whose lstat fails, a page another process holds), with the host's page
padded to 2.5 MB, a real child process imports the installer and is killed
with SIGKILL at a random moment of its import, KESTREL_PAGE_KILLS times
(default 500, spread over six pages of the layout at once); after each kill
the next import runs. Printed per layout: how many children were killed (the
others finished first), what the page held right after the kill (old, new,
torn: new bytes over the start of the old ones, or lost or cut), whether it
was as it should be after the next import (new, or where the obstacle stays
old with one line), and the problems found (a page lost or cut, torn where
it is replaced by rename, a line of the next import, anything left behind).
KESTREL_PAGE_LAYOUTS (layout names, separated by ";") runs some of them only.

Then runs at once on a page written in place (hard link, read-only folder;
the host's page and one of 2.2 MB): KESTREL_PAGE_ROUNDS rounds (default 10)
of 16 and of 32 imports started at one moment; printed: how many printed a
missing anchor or anything else, and whether the page ended new.

Goal: no page lost or cut, ever; after every kill the next import leaves the
page as it should be; where the page is replaced by rename it is old or new
right after the kill; no import run at once with others says anything, and
the page ends new. Exit status 1 when missed. Needs root for the layouts of a
child bound by permission bits (it drops its rights) and of a full file
system (a small tmpfs is mounted); a layout that cannot be set up is reported
as skipped.
"""
import concurrent.futures
import os
import pathlib
import sys
import zlib

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(TESTS / "installer"), str(TESTS)]

import _pytest.outcomes  # noqa: E402

import conftest  # noqa: E402,F401 (puts the modules and the tests' helpers on the path)
from test_installer_crashes import COUNTS, FIXTURE, LARGE, LAYOUTS, kill_at_random, laid_out, runs_at_once  # noqa: E402

SIZES = [len(FIXTURE.read_bytes()), 2_200_000]
PAGES = 6  # pages of a layout killed at once


def share(layout, part, kills):
    """The counts and problems of `kills` kills on a page of its own."""
    try:
        with laid_out(layout, size=LARGE) as site:
            return kill_at_random(site, kills, seed=zlib.crc32(f"{layout} {part}".encode()))
    except _pytest.outcomes.Skipped as skipped:
        return None, [f"skipped: {skipped.msg}"]


def main():
    kills = int(os.environ.get("KESTREL_PAGE_KILLS", "500"))
    chosen = os.environ.get("KESTREL_PAGE_LAYOUTS")
    layouts = [n.strip() for n in chosen.split(";")] if chosen else list(LAYOUTS)
    jobs = [(layout, part, kills // PAGES + (part < kills % PAGES)) for layout in layouts for part in range(PAGES)]
    missed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=PAGES) as pool:
        results = list(pool.map(lambda job: (job[0], share(*job)), jobs))
    print(f"{kills} random kills per layout, page of {LARGE} B")
    for layout in layouts:
        counts = dict.fromkeys(COUNTS, 0)
        problems = []
        skipped = None
        for name, (got, found) in results:
            if name != layout:
                continue
            if got is None:
                skipped = found[0]
                continue
            for key, n in got.items():
                counts[key] += n
            problems += found
        if skipped:
            print(f"{layout:>28}: {skipped}")
            continue
        print(f"{layout:>28}:", ", ".join(f"{name} {n}" for name, n in counts.items()),
              f"; problems {len(problems)}")
        for problem in problems[:5]:
            print("    ", problem[:300])
        missed = missed or bool(problems) or bool(counts["lost or cut right after"])
    rounds = int(os.environ.get("KESTREL_PAGE_ROUNDS", "10"))
    print(f"runs at once, {rounds} rounds each")
    for layout in ("hard link", "read-only folder"):
        if layout not in layouts:
            continue
        for size in SIZES:
            for runs in (16, 32):
                try:
                    said, not_new = at_once(layout, size, runs, rounds)
                except _pytest.outcomes.Skipped as skipped:
                    print(f"{layout:>16}, {size:>9} B, {runs} at once: skipped: {skipped.msg}")
                    continue
                print(f"{layout:>16}, {size:>9} B, {runs} at once: of {runs * rounds} imports, missing anchor "
                      f"{said['missing anchor']}, other output {said['other output']}; page not new in {not_new} "
                      f"of {rounds} rounds")
                missed = missed or any(said.values()) or bool(not_new)
    print("goal", "missed" if missed else "met")
    return 1 if missed else 0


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
    return said, pages_not_new


if __name__ == "__main__":
    sys.exit(main())
