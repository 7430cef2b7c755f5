"""The main job: a whole live run on the virtual table, printed spin by spin,
its outcome, report and picture, then the estimate and the base-unit search."""
import json
import os
import re
import subprocess
import sys

from conftest import BUILD_DIR, ROOT

SETTINGS = json.loads((ROOT / "scripts" / "defaults.json").read_text())
SPIN = re.compile(r"^ +(\d+) +(\d+|-) +(\d+\.\d\d) +(\d+) +(\d+\.\d\d)$")


def test_the_main_job_plays_a_live_run_and_draws_it(tmp_path):
    picture = tmp_path / "curve.png"
    env = dict(os.environ, KESTREL_BUILD_DIR=str(BUILD_DIR), KESTREL_LIVE_PICTURE=str(picture),
               PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "main_job.py")], capture_output=True, text=True,
                          env=env, timeout=300, check=True)
    lines = done.stdout.splitlines()
    header = lines.index(" spin  step      stake  result    balance")
    spins = []
    for line in lines[header + 1:]:
        match = SPIN.match(line)
        if not match:
            break
        assert len(line) == len(lines[header])
        spins.append(match.groups())
    assert [int(s[0]) for s in spins] == list(range(1, len(spins) + 1))
    end = header + 1 + len(spins)
    outcome = lines[end]
    final = float(spins[-1][4])
    assert outcome == (f"outcome: Won, balance {final:.2f} from {SETTINGS['initial_balance']:.2f} "
                       f"(goal {SETTINGS['goal']:.2f}) after {len(spins)} spins")
    assert final >= SETTINGS["initial_balance"] + SETTINGS["goal"]
    # Every stake is the whole stake of the step shown.
    for _, step, stake, _, _ in spins:
        assert step != "-" and float(stake) > 0
    assert lines[end + 1].startswith("report: ") and lines[end + 1].endswith(" Won  " + lines[end + 1][-8:])
    assert lines[end + 2].startswith(f"mailed to {SETTINGS['to_addr']} from ")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"balance curve: {os.path.relpath(picture)}" in lines
    estimate = [i for i, line in enumerate(lines) if line.startswith("chance of reaching the goal: ")]
    search = [i for i, line in enumerate(lines) if line.startswith("best base unit among ")]
    assert estimate and search and header < estimate[0] < search[0]
