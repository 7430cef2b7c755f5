"""kestrel-odds serve in a child process, as a user starts it, and plain
HTTP requests to it (the Host header as the test sets it)."""
import http.client
import json
import re
import signal
import subprocess
import sys
from urllib.parse import urlencode

from conftest import BUILD_DIR, python_environment

SETTING = {"base_unit": "0.1", "initial_balance": "200", "goal": "20", "max_loss": "100"}


class Served:
    """`kestrel-odds serve ARGS` running; its url, port, and its end (Ctrl+C)."""

    def __init__(self, *args, env=None):
        environment = python_environment([BUILD_DIR])
        environment.update(env or {})
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kestrel_odds", "serve", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=environment, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.line = self.process.stdout.readline()
        found = re.fullmatch(r"serving the page at (http://([^/]+):(\d+)/) \(Ctrl\+C stops it\)\n", self.line)
        if not found:
            self.process.kill()
            raise AssertionError(f"no address: {self.line!r} {self.process.communicate()}")
        self.url, self.host, self.port = found[1], found[2], int(found[3])

    def stop(self, timeout=20):
        """Ctrl+C: (status, stdout, stderr)."""
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()


def request(port, path, *, address="127.0.0.1", host=None, headers=None, method="GET", timeout=60):
    """(status, headers as a dict of lists, body) of one request on a connection of its own."""
    connection = http.client.HTTPConnection(address, port, timeout=timeout)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            connection.putheader("Host", f"127.0.0.1:{port}" if host is None else host)
        for name, value in (headers or {}).items():
            for one in value if isinstance(value, list) else [value]:
                connection.putheader(name, one)
        connection.endheaders()
        response = connection.getresponse()
        found = {}
        for name, value in response.getheaders():
            found.setdefault(name.lower(), []).append(value)
        return response.status, found, response.read()
    finally:
        connection.close()


def api(port, endpoint, fields, **kwargs):
    """(status, document) of GET /api/ENDPOINT?FIELDS (a dict or (field, text) pairs)."""
    status, _, body = request(port, f"/api/{endpoint}?{urlencode(fields)}", **kwargs)
    return status, json.loads(body)
