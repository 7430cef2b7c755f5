"""Speed of the offline simulator against the cost of its own spins.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_simulator.py

For each setting of the success estimate and each spin source it times, side
by side in one run:

- module: `Kestrel.Kestrel_Percentage(...)` (10000 simulated runs);
- bare loop: the same spin source called exactly as many times, from C:
  `deque(islice(iter(spin_wheel, object()), n), maxlen=0)`, the cost no
  implementation of the rules can avoid;
- Python rendering: `tests/plain/plain_strategy.py`'s `Kestrel_Simulator`,
  on the first PY_RUNS of the 10000 runs (it is slow), timed per spin and
  compared per spin.

All three see exactly the same spin values: the Python spin function is
reseeded identically before every timed call, and the nearly free C source
walks a list drawn beforehand from that same seed. Repetitions of every
measurement are interleaved in a shuffled order, so that the noise of a
shared machine falls on all of them alike; the verdict uses the minimum of
each (noise only adds time), the median of the per-repetition ratios is
printed beside it. The garbage collector is off while timing.

Goals: module / bare loop at most 1.10 with the Python spin function and at
most 1.35 with the C one; Python rendering / module (per spin) at least 5 and
at least 30. Exit status 1 when a goal is missed.

KESTREL_BENCH_REPS sets the number of repetitions (default 25).

Two builds in one run:

    .venv/bin/python bench/bench_simulator.py --compare BUILD_A BUILD_B

prints, for every setting and spin source, the instructions one
`Kestrel_Percentage` call executes in each build (callgrind, when valgrind
is installed: the clock of a shared machine cannot settle a few percent),
then runs the timed benchmark above on each build in turn and prints their
ratios side by side.
"""
import collections
import contextlib
import gc
import io
import itertools
import operator
import os
import pathlib
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build"))
for _path in (BUILD_DIR, ROOT / "tests" / "host", ROOT / "tests" / "plain"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

if "--compare" not in sys.argv:  # the comparing parent runs each build in a child
    import Kestrel  # noqa: E402
    import Percentages  # noqa: E402
    import plain_strategy  # noqa: E402

SETTINGS = [(1, 100, 50, 100), (0.1, 200, 20, 100)]
RUNS = 10000  # runs per Kestrel_Percentage call
PY_RUNS = 1000  # runs of the Python rendering per timed sample
SEED = 4
REPS = int(os.environ.get("KESTREL_BENCH_REPS", "25"))
# The C source's calls are short: take more samples of them per repetition.
SAMPLES = {"python": 1, "c": 3}
GOAL_VS_BARE = {"python": 1.10, "c": 1.35}
GOAL_VS_PYTHON = {"python": 5.0, "c": 30.0}
SOURCE_TITLE = {
    "python": "spin_wheel = plain Python function returning random.randint(0, 36)",
    "c": "spin_wheel = itertools.cycle(pre_drawn).__next__ (a nearly free C callable)",
}


def python_spin_wheel():
    return random.randint(0, 36)


def set_spin_wheel(spin):
    # Kestrel looks up Kestrel.Percentages.spin_wheel at the first spin of a
    # call and keeps it for the rest of that call (all 10000 runs of an
    # estimate); the Python rendering looks up its own Percentages.spin_wheel
    # at every spin.
    Kestrel.Percentages.spin_wheel = spin
    plain_strategy.Percentages.spin_wheel = spin


def draw(count):
    random.seed(SEED)
    return [random.randint(0, 36) for _ in range(count)]


def spins_used(call, numbers):
    """Spins `call()` takes from `numbers` (None if it needed more)."""
    it = iter(numbers)
    set_spin_wheel(it.__next__)
    try:
        value = call()
    except StopIteration:
        return None, None
    return len(numbers) - operator.length_hint(it), value


def quiet(function, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return function(*args)


def python_runs(settings, runs):
    simulator = plain_strategy.Kestrel_Simulator
    return sum(simulator(*settings) == "yes" for _ in range(runs))


def module_runs(settings, runs):
    simulator = Kestrel.Kestrel_Simulator
    return sum(simulator(*settings) == "yes" for _ in range(runs))


class Case:
    """One setting with one spin source."""

    def __init__(self, settings, source, numbers, spins, py_spins):
        self.settings = settings
        self.source = source
        self.numbers = numbers
        self.spins = spins  # spins of one Kestrel_Percentage call
        self.py_spins = py_spins  # spins of PY_RUNS runs
        self.times = {"module": [], "bare": [], "python": []}

    def spin_source(self):
        """A fresh spin source that yields numbers[0], numbers[1], ..."""
        if self.source == "python":
            random.seed(SEED)
            return python_spin_wheel
        return itertools.cycle(self.numbers).__next__

    def time_module(self):
        spin = self.spin_source()
        set_spin_wheel(spin)
        start = time.perf_counter_ns()
        Kestrel.Kestrel_Percentage(*self.settings)
        return time.perf_counter_ns() - start

    def time_bare(self):
        spin = self.spin_source()
        n = self.spins
        start = time.perf_counter_ns()
        collections.deque(itertools.islice(iter(spin, object()), n), maxlen=0)
        return time.perf_counter_ns() - start

    def time_python(self):
        spin = self.spin_source()
        set_spin_wheel(spin)
        simulator = plain_strategy.Kestrel_Simulator
        settings = self.settings
        start = time.perf_counter_ns()
        for _ in range(PY_RUNS):
            simulator(*settings)
        return time.perf_counter_ns() - start

    def samples(self, rep):
        return [(self, kind, rep) for kind in self.times for _ in range(SAMPLES[self.source])]

    def record(self, kind, rep, elapsed):
        per_rep = self.times[kind]
        while len(per_rep) <= rep:
            per_rep.append([])
        per_rep[rep].append(elapsed)


def prepare():
    """Counts the spins of every setting on one pre-drawn sequence."""
    numbers = draw(400_000)
    cases = []
    for settings in SETTINGS:
        while True:
            spins, percentage = spins_used(lambda: quiet(Kestrel.Kestrel_Percentage, *settings), numbers)
            if spins is not None:
                break
            numbers = draw(2 * len(numbers))
        py_spins, py_yes = spins_used(lambda: python_runs(settings, PY_RUNS), numbers)
        mod_spins, mod_yes = spins_used(lambda: module_runs(settings, PY_RUNS), numbers)
        if (py_spins, py_yes) != (mod_spins, mod_yes):
            sys.exit(
                f"{settings}: the module and the Python rendering disagree on the first {PY_RUNS} runs: "
                f"module {mod_yes} yes in {mod_spins} spins, Python {py_yes} yes in {py_spins} spins"
            )
        # The seeded Python spin function must give the same sequence.
        counted = 0

        def counting_spin():
            nonlocal counted
            counted += 1
            return python_spin_wheel()

        random.seed(SEED)
        set_spin_wheel(counting_spin)
        check = quiet(Kestrel.Kestrel_Percentage, *settings)
        if (counted, check) != (spins, percentage):
            sys.exit(f"{settings}: the seeded spin function and the pre-drawn list differ")
        for source in ("python", "c"):
            cases.append(Case(settings, source, numbers, spins, py_spins))
        print(
            f"Kestrel_Percentage{settings} = {percentage}: {spins} spins in {RUNS} runs; "
            f"the first {PY_RUNS} runs take {py_spins} spins ({py_yes} reach the goal, "
            f"same in the module and the Python rendering)"
        )
    return cases


def measure(cases):
    order = random.Random(SEED)  # the shuffle's own generator, not the spins'
    runners = {"module": Case.time_module, "bare": Case.time_bare, "python": Case.time_python}
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        for case in cases:  # warm-up, untimed
            for kind in runners:
                runners[kind](case)
        gc.collect()
        gc.disable()
        try:
            for rep in range(REPS):
                samples = [s for case in cases for s in case.samples(rep)]
                order.shuffle(samples)
                for case, kind, r in samples:
                    case.record(kind, r, runners[kind](case))
                sink.seek(0)
                sink.truncate()
        finally:
            gc.enable()


def ms(ns):
    return f"{ns / 1e6:9.2f} ms"


def report(cases):
    all_pass = True
    for case in cases:
        best = {kind: min(min(r) for r in reps) for kind, reps in case.times.items()}
        median = {kind: statistics.median(min(r) for r in reps) for kind, reps in case.times.items()}
        # Per spin, for comparison with the Python rendering's fraction of the runs.
        mod_ns = best["module"] / case.spins
        bare_ns = best["bare"] / case.spins
        py_ns = best["python"] / case.py_spins
        vs_bare = best["module"] / best["bare"]
        vs_bare_median = statistics.median(
            min(m) / min(b) for m, b in zip(case.times["module"], case.times["bare"])
        )
        vs_python = py_ns / mod_ns
        vs_python_median = statistics.median(
            (min(p) / case.py_spins) / (min(m) / case.spins)
            for m, p in zip(case.times["module"], case.times["python"])
        )
        goal_bare = GOAL_VS_BARE[case.source]
        goal_python = GOAL_VS_PYTHON[case.source]
        ok_bare = vs_bare <= goal_bare
        ok_python = vs_python >= goal_python
        all_pass = all_pass and ok_bare and ok_python
        py_scaled = py_ns * case.spins
        print()
        print(f"Kestrel_Percentage{case.settings}, {SOURCE_TITLE[case.source]}")
        print(f"  spins per call: {case.spins} ({RUNS} runs)")
        print("                        min        median   per spin (min)")
        print(f"  module           {ms(best['module'])}  {ms(median['module'])}  {mod_ns:8.1f} ns")
        print(f"  bare loop        {ms(best['bare'])}  {ms(median['bare'])}  {bare_ns:8.1f} ns")
        print(
            f"  Python rendering {ms(py_scaled)}  {ms(median['python'] / case.py_spins * case.spins)}"
            f"  {py_ns:8.1f} ns   (timed on {PY_RUNS} runs = {case.py_spins} spins, "
            f"{ms(best['python']).strip()}; scaled per spin to {case.spins})"
        )
        print(
            f"  module overhead over the bare loop: {mod_ns - bare_ns:.1f} ns per spin"
        )
        print(
            f"  module / bare loop       = {vs_bare:6.3f}  (median of paired ratios {vs_bare_median:6.3f})"
            f"  goal <= {goal_bare:.2f}: {'PASS' if ok_bare else 'FAIL'}"
        )
        print(
            f"  Python rendering / module = {vs_python:6.1f}x (median of paired ratios {vs_python_median:6.1f}x)"
            f"  goal >= {goal_python:.0f}x: {'PASS' if ok_python else 'FAIL'}"
        )
    return all_pass


def main():
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = os.cpu_count()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg()) if hasattr(os, "getloadavg") else "n/a"
    print(f"Kestrel offline simulator benchmark: Python {platform.python_version()}, {platform.machine()}")
    print(f"cores: {os.cpu_count()} (usable by this process: {affinity}); load average: {load}")
    print(f"module: {Kestrel.__file__}")
    print(
        f"{REPS} interleaved repetitions ({SAMPLES['c']} samples each for the C source); "
        f"min over samples decides, GC off while timing"
    )
    saved = Percentages.spin_wheel
    started = time.perf_counter()
    try:
        cases = prepare()
        measure(cases)
    finally:
        set_spin_wheel(saved)
    all_pass = report(cases)
    print()
    print(f"overall: {'PASS' if all_pass else 'FAIL'} ({time.perf_counter() - started:.0f} s)")
    return 0 if all_pass else 1


def count_once(index, source):
    """One Kestrel_Percentage call of SETTINGS[index] with `source`, for callgrind."""
    settings = SETTINGS[index]
    numbers = draw(400_000)
    while spins_used(lambda: quiet(Kestrel.Kestrel_Percentage, *settings), numbers)[0] is None:
        numbers = draw(2 * len(numbers))
    case = Case(settings, source, numbers, 0, 0)
    set_spin_wheel(case.spin_source())
    quiet(Kestrel.Kestrel_Percentage, *settings)


def instructions(build, index, source):
    """Instructions executed inside Kestrel_Percentage, spins included."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
             "--count", str(index), source],
            env={**os.environ, "KESTREL_BUILD_DIR": str(build)}, check=True, capture_output=True)
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(out)], check=True,
                                   capture_output=True, text=True).stdout
    for line in annotated.splitlines():
        if "kestrel::Kestrel_Percentage(" in line:
            return int(re.match(r"\s*([\d,]+)", line).group(1).replace(",", ""))
    raise RuntimeError(f"no Kestrel_Percentage in the profile of {build}")


def compare(builds):
    print(f"comparing {builds[0]} (A) with {builds[1]} (B)")
    if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        print()
        print("instructions of one Kestrel_Percentage call (callgrind)")
        print(f"  {'setting':<22} {'spin source':<8} {'A':>14} {'B':>14}   B / A")
        for index, settings in enumerate(SETTINGS):
            for source in ("python", "c"):
                a, b = (instructions(build, index, source) for build in builds)
                print(f"  {str(settings):<22} {source:<8} {a:>14,} {b:>14,}   {b / a:.4f}")
    else:
        print("valgrind is not installed: instruction counts skipped")
    ratios = []
    for build in builds:
        print(f"\ntimed benchmark of {build}", flush=True)
        done = subprocess.run([sys.executable, __file__], env={**os.environ, "KESTREL_BUILD_DIR": str(build)},
                              capture_output=True, text=True)
        ratios.append(re.findall(r"module / bare loop\s+=\s+([\d.]+)", done.stdout))
        print(done.stdout.strip().splitlines()[-1])
    print()
    print("module / bare loop, side by side")
    print(f"  {'setting':<22} {'spin source':<8} {'A':>7} {'B':>7}")
    labels = [(settings, source) for settings in SETTINGS for source in ("python", "c")]
    for (settings, source), a, b in zip(labels, *ratios):
        print(f"  {str(settings):<22} {source:<8} {a:>7} {b:>7}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--count"]:
        count_once(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1:2] == ["--compare"] and len(sys.argv) == 4:
        sys.exit(compare([pathlib.Path(b).resolve() for b in sys.argv[2:4]]))
    else:
        sys.exit(main())
