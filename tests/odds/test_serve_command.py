"""kestrel-odds serve as a command: its address printed, --port, --host
(loopback unless asked, with a warning for another), --open through the
system's browser setting, one line and status 1 without the web extra or a
port it cannot take, Ctrl+C status 130."""
import random
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, python_environment
from kestrel_odds.cli import serve_cli

needs_web = pytest.mark.skipif(bool(serve_cli.missing_extra()), reason="the web extra is not installed")
pytestmark = pytest.mark.xdist_group("serve")


def free_port():
    """A port free now, below the range the system hands out for port 0, so
    that no server of another test, which takes port 0, gets it first."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    rng = random.Random()
    for _ in range(100):
        port = rng.randrange(max(1024, low - 10000), low)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError(f"no free port below {low}")


def command(*args, code=None, env=None, timeout=60):
    environment = python_environment([BUILD_DIR])
    environment.update(env or {})
    argv = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "kestrel_odds", "serve", *args]
    done = subprocess.run(argv, capture_output=True, text=True, env=environment, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("module", ["starlette", "uvicorn", "plotly"])
def test_without_the_web_extra_one_line_says_how_to_install_it(module):
    code = (f"import sys; sys.modules[{module!r}] = None\n"
            "from kestrel_odds.cli import main\nsys.exit(main(['serve'] + sys.argv[1:]))")
    status, out, err = command(code=code)
    assert (status, out) == (1, "")
    assert err == f"kestrel-odds: serve needs the web extra ({module} missing): pip install '.[web]' in the clone\n"


@pytest.mark.parametrize(("args", "error"), [
    (["--port", "65536"], "argument --port: a port is 0 to 65535 (0: a free one), got 65536"),
    (["--port", "-1"], "argument --port: a port is 0 to 65535 (0: a free one), got -1"),
    (["--port", "http"], "argument --port: not a whole number: 'http'"),
    (["--json"], "unrecognized arguments: --json"),
    (["8080"], "unrecognized arguments: 8080"),
])
def test_a_bad_command_line_is_a_usage_error(args, error):
    status, out, err = command(*args)
    assert (status, out) == (2, "")
    assert err.splitlines()[-1] == f"kestrel-odds serve: error: {error}"


def test_the_help_lists_serve():
    status, out, _ = command(code="import sys; from kestrel_odds.cli import main; sys.exit(main(['--help']))")
    assert status == 0 and "kestrel-odds serve [--port N] [--open] [--host H]" in out


@needs_web
def test_a_port_in_use_is_a_failure_of_one_line():
    from serve_support import Served
    with Served() as served:
        status, out, err = command("--port", str(served.port))
    assert (status, out) == (1, "")
    assert err == f"kestrel-odds: cannot listen on 127.0.0.1 port {served.port}: Address already in use\n"


@needs_web
def test_it_listens_on_loopback_on_a_free_port_or_the_one_given():
    from serve_support import Served, request
    for args, port in (((), None), (("--port", str(free := free_port())), free)):
        with Served(*args) as served:
            assert served.host == "127.0.0.1" and (port is None or served.port == port)
            assert request(served.port, "/")[0] == 200
            listening = [line.split() for line in open("/proc/net/tcp").read().splitlines()[1:]]
            ours = [fields for fields in listening if int(fields[1].split(":")[1], 16) == served.port
                    and fields[3] == "0A"]
            assert [fields[1].split(":")[0] for fields in ours] == ["0100007F"]  # 127.0.0.1 alone
            status, out, err = served.stop()
        assert (status, out, err) == (130, "", "kestrel-odds: interrupted\n")


@needs_web
@pytest.mark.parametrize(("host", "warned"), [("127.0.0.2", False), ("localhost", False), ("0.0.0.0", True)])
def test_another_address_only_when_asked_with_a_warning_when_not_loopback(host, warned):
    from serve_support import Served, request
    with Served("--host", host) as served:
        own = "127.0.0.2" if host == "127.0.0.2" else "127.0.0.1"
        assert served.host == own
        assert request(served.port, "/", address=own, host=f"{own}:{served.port}")[0] == 200
        status, out, err = served.stop()
    assert status == 130
    warning = (f"kestrel-odds: warning: serving on {host}, not on this machine's own address: any machine that "
               "reaches it can use the page (there is no login)\n")
    assert err == (warning if warned else "") + "kestrel-odds: interrupted\n"


@needs_web
def test_open_hands_the_address_to_the_browser(tmp_path):
    from serve_support import Served
    opened = tmp_path / "opened"
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\necho \"$1\" > {opened}\n")
    browser.chmod(browser.stat().st_mode | stat.S_IEXEC)
    with Served("--open", env={"BROWSER": f"{browser} %s", "DISPLAY": ""}) as served:
        deadline = time.monotonic() + 30  # the browser's shell started on a busy machine
        while not (opened.exists() and opened.read_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert opened.read_text() == served.url + "\n"


def test_serve_imports_nothing_of_the_web_extra_until_it_runs():
    code = ("import sys\nimport kestrel_odds.cli\n"
            "print(sorted(m for m in ('starlette', 'uvicorn', 'plotly', 'anyio', 'kestrel_odds.cli.web') if m in sys.modules))")
    status, out, _ = command(code=code)
    assert (status, out) == (0, "[]\n")
