"""The interpreter's globals (sys.stdout, sys.getswitchinterval, builtins.round)
rebound or deleted by the very Python code the module calls: every case runs
in a fresh interpreter, so a use after free shows as a crash of that child
alone, and each must end as the same Python code would end."""
import pathlib

import pytest

import Kestrel
import Wheelhouse

MODULE_PATH = [pathlib.Path(Kestrel.__file__).parent, pathlib.Path(Wheelhouse.__file__).parent]


def run_child(fresh_python, code):
    done = fresh_python(code, path=MODULE_PATH)
    assert done.returncode == 0, done.stderr
    return done.stdout


# A stream whose first write() drops the last reference to itself: sys.stdout
# is rebound to a fresh buffer. print() holds its stream for the whole line,
# so the line break must still reach the first stream.
REBINDING_STDOUT = """
import io, sys
import Kestrel
{setup}

written = []

class Vanishing:
    def write(self, text):
        written.append(text)
        sys.stdout = io.StringIO()
        return len(text)

real = sys.stdout
sys.stdout = Vanishing()
{call}
sys.stdout = real
print(repr(written))
"""


@pytest.mark.parametrize("call, line", [
    ("Kestrel.Kestrel_Percentage(1, 100, 0, 50)", "Please wait while calculating the probability ..."),
    ("Kestrel.Kestrel_Optimal_Base_Unit('c', 't', 'EUR', 100, 0, 50)",
     "Please wait while calculating the optimal base unit ..."),
])
def test_a_stream_that_rebinds_stdout_gets_the_whole_line(fresh_python, call, line):
    out = run_child(fresh_python, REBINDING_STDOUT.format(setup="", call=call))
    assert out.strip() == repr([line, "\n"])


def test_the_installer_message_survives_a_stream_that_rebinds_stdout(fresh_python, tmp_path):
    page = tmp_path / "index.html"
    page.write_text("<html>\n</html>\n")
    code = REBINDING_STDOUT.format(setup="import Add_strategy_Kestrel as A",
                                   call=f"A.add_code_after_line({str(page)!r}, 'x\\n', 'no such anchor')")
    out = run_child(fresh_python, code).splitlines()[-1]  # after the install step's own report
    assert out == repr(["Target line 'no such anchor' not found in file. Code not added.", "\n"])


# Long estimates pause every so many spins, and the pause reads the switch
# interval: missing, or an answer no clock can use, must not end the estimate.
SWITCH_INTERVAL = """
import sys
import Kestrel
{change}
print(Kestrel.Kestrel_Simulator(1, 100, 50, 100), Kestrel.Kestrel_Percentage(1, 100, 20, 60))
"""


@pytest.mark.parametrize("change", [
    "del sys.getswitchinterval",
    "sys.getswitchinterval = lambda: float('nan')",
    "sys.getswitchinterval = lambda: float('inf')",
    "sys.getswitchinterval = lambda: -1e300",
    "sys.getswitchinterval = lambda: 1e300",
    "sys.getswitchinterval = lambda: 0",
])
def test_the_estimate_runs_whatever_the_switch_interval(fresh_python, change):
    progress, answers = run_child(fresh_python, SWITCH_INTERVAL.format(change=change)).splitlines()
    simulated, percentage = answers.split()
    assert progress == "Please wait while calculating the probability ..."
    assert simulated in ("yes", "no") and 0.0 <= float(percentage) <= 100.0


def test_a_switch_interval_that_raises_ends_the_estimate_with_its_error(fresh_python):
    code = SWITCH_INTERVAL.format(change="def broken():\n    raise LookupError('no interval')\n"
                                         "sys.getswitchinterval = broken")
    done = fresh_python(code, path=MODULE_PATH)
    assert done.returncode == 1 and done.stderr.strip().endswith("LookupError: no interval")


# A __round__ that deletes builtins.round while the module's money rounding
# is calling it: the held built-in finishes the call, as it does for Python.
DELETING_ROUND = """
import builtins
import Kestrel

class Amount:
    def __init__(self, v):
        self.v = v
    def __rmul__(self, units):
        return Amount(units * self.v)
    def __round__(self, digits):
        del builtins.round
        return ("rounded", self.v, digits)

got = Kestrel.profit_on_step(Amount(0.5), 17, [6], 1)
print(repr(got), hasattr(builtins, "round"))
"""


def test_round_deleted_by_the_amount_being_rounded(fresh_python):
    assert run_child(fresh_python, DELETING_ROUND).strip() == "('rounded', 15.0, 2) False"
