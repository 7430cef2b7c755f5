"""The tools' lock: requirements-dev.lock pins, at one exact version each,
every requirement of requirements-run.txt and requirements-dev.txt and all
they pull in, and the environment the tests run in is the locked one."""
import importlib.metadata
import re

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from conftest import ROOT

LOCK = ROOT / "requirements-dev.lock"


def requirement_lines(path):
    """The requirements of a requirements file, following its -r includes."""
    for raw in path.read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if line.startswith("-r "):
            yield from requirement_lines(path.parent / line[3:].strip())
        elif line:
            yield Requirement(line)


def pins():
    """name -> version, from the lock; every line an exact pin, once."""
    pinned = {}
    for raw in LOCK.read_text().splitlines():
        if not raw or raw.startswith("#"):
            continue
        found = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)==([0-9][A-Za-z0-9.+!-]*)", raw)
        assert found, f"not an exact pin: {raw!r}"
        name = canonicalize_name(found[1])
        assert name not in pinned, f"pinned twice: {name}"
        pinned[name] = found[2]
    return pinned


PINS = pins()
TOP_LEVEL = {path.name: list(requirement_lines(path)) for path in (ROOT / "requirements-run.txt",
                                                                   ROOT / "requirements-dev.txt")}


def test_the_run_requirements_are_a_part_of_the_dev_ones():
    run, dev = (TOP_LEVEL[name] for name in ("requirements-run.txt", "requirements-dev.txt"))
    assert {str(r) for r in run} < {str(r) for r in dev}


@pytest.mark.parametrize("requirement", TOP_LEVEL["requirements-dev.txt"], ids=str)
def test_every_requirement_is_pinned_within_what_it_allows(requirement):
    name = canonicalize_name(requirement.name)
    assert name in PINS, f"{requirement} is not in {LOCK.name}: run scripts/lock"
    assert requirement.specifier.contains(PINS[name], prereleases=True), (str(requirement), PINS[name])


def test_the_environment_holds_every_pinned_version():
    installed = {canonicalize_name(d.metadata["Name"]): d.version for d in importlib.metadata.distributions()}
    wrong = {name: (version, installed.get(name)) for name, version in PINS.items() if installed.get(name) != version}
    assert not wrong, f"pinned (wanted, installed): {wrong}; scripts/setup-env installs the lock"


def test_the_lock_holds_everything_the_pinned_tools_pull_in():
    """Each pinned distribution's own requirements, on this interpreter, with
    the extras the requirement files ask for, are pinned too."""
    extras = {}
    for requirement in TOP_LEVEL["requirements-dev.txt"]:
        extras.setdefault(canonicalize_name(requirement.name), set()).update(requirement.extras)
    missing = []
    for name in PINS:
        for needed in map(Requirement, importlib.metadata.requires(name) or ()):
            wanted = needed.marker is None or any(needed.marker.evaluate({"extra": extra})
                                                  for extra in {""} | extras.get(name, set()))
            if wanted and canonicalize_name(needed.name) not in PINS:
                missing.append(f"{name} needs {needed}")
    assert not missing, missing
