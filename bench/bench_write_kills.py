"""Random kills of kestrel-odds while it writes a file, per kind of file.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_write_kills.py

For each kind (a PNG of --plot, a PDF of --report, an SVG of replay --plot,
the CSV of sweep --csv), a real child runs the command and is killed with
SIGKILL at a random moment of its write, KESTREL_WRITE_KILLS times (default
200), half of them over a file of before and half where there was none;
then one more run is not killed. Printed per kind: how many children were
killed (the others finished first), what each kill left (the file of
before, none, a whole new one), how many temporaries the kills left, and
the problems found (a file that is neither the one of before nor whole, a
file of before gone, anything left beside the file after the run that was
not killed).

Goal: no problem in any kind. Exit status 1 when missed.
"""
import concurrent.futures
import os
import pathlib
import sys
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "odds")]

from test_whole_files import KILLED, kill_at_random  # noqa: E402


def main():
    kills = int(os.environ.get("KESTREL_WRITE_KILLS", "200"))
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(len(KILLED)) as pool:
        results = dict(zip(KILLED, pool.map(
            lambda kind: kill_at_random(kind, kills, zlib.crc32(f"bench {kind}".encode()), pathlib.Path(folder) / kind),
            KILLED)))
    print(f"{kills} random kills per kind of file")
    missed = False
    for kind, (counts, problems) in results.items():
        print(f"{kind:>4}:", ", ".join(f"{name} {n}" for name, n in counts.items()), f"; problems {len(problems)}")
        for problem in problems[:5]:
            print("     ", problem)
        missed = missed or bool(problems)
    print("goal", "missed" if missed else "met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
