"""Instruction counts by callgrind, for the benches.

`instructions(build, code, calls)` runs `code` (Python source defining
`call()`) in a fresh interpreter under callgrind with `build` on the path,
once with `call()` made `calls` times after a first call and once with the
first call alone; the difference per call is what one call executes, the
interpreter's start, the imports and the first call's warm-up left out.
`functions` names C++ functions whose inclusive counts are taken per call
the same way (as callgrind_annotate names them; a prefix matches).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

RUNNER = """
import sys
sys.path[:0] = sys.argv[4:] + [sys.argv[1]]
calls = int(sys.argv[2])
exec(compile(sys.argv[3], "<bench>", "exec"))
call()
for _ in range(calls):
    call()
"""


def available():
    return shutil.which("valgrind") is not None and shutil.which("callgrind_annotate") is not None


def _profile(build, code, calls, functions, extra_path):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", RUNNER,
                        str(build), str(calls), code, *map(str, extra_path)],
                       env={**os.environ, "PYTHONHASHSEED": "0"}, check=True, capture_output=True)
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                                   check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"([\d,]+)\s+\(100\.0%\)\s+PROGRAM TOTALS", annotated).group(1).replace(",", ""))
    counts = {}
    for name in functions:
        counts[name] = 0
        for line in annotated.splitlines():
            match = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*:(.*)$", line) or re.match(r"\s*([\d,]+)\s+(.*)$", line)
            if match and name in match.group(2):
                counts[name] = max(counts[name], int(match.group(1).replace(",", "")))
    return total, counts


def instructions(build, code, calls=10, functions=(), extra_path=()):
    """(instructions per call, {function: inclusive instructions per call});
    extra_path: folders the code imports from besides the build."""
    total, counts = _profile(build, code, calls, functions, extra_path)
    base, base_counts = _profile(build, code, 0, functions, extra_path)
    return (total - base) / calls, {name: (counts[name] - base_counts[name]) / calls for name in functions}
