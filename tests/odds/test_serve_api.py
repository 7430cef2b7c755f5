"""kestrel-odds serve's JSON API over HTTP, on a real server: each answer
is what the command's --json prints for the same setting, each refusal the
command's own line with the field it is about, every bad input refused
without a fault, only requests for the server itself answered, 50 requests
at once answered each as the library answers it, and a request whose client
leaves stops its work."""
import concurrent.futures
import json
import math
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("plotly")

import kestrel_odds  # noqa: E402
from conftest import BUILD_DIR, python_environment  # noqa: E402
from serve_support import SETTING, Served, api, request  # noqa: E402
from kestrel_odds.cli.table_gap import gap_line  # noqa: E402

# Servers, their work on every core and 50 requests at once: one such module at a time.
pytestmark = pytest.mark.xdist_group("serve")


@pytest.fixture(scope="module")
def server():
    with Served() as served:
        yield served


def command(*args):
    """`kestrel-odds ARGS` in a child process: (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", *args], capture_output=True, text=True,
                          env=python_environment([BUILD_DIR]), timeout=120)
    return done.returncode, done.stdout, done.stderr


# (endpoint, the request's fields, the same as the command's arguments)
ANSWERS = [
    ("odds", SETTING, ["0.1", "200", "20", "100"]),
    ("odds", {**SETTING, "rules": "live", "max_street": "640", "base_units": "0.1,0.2,0.5,1000"},
     ["0.1", "200", "20", "100", "--rules", "live", "--max-street", "640", "--base-units", "0.1,0.2,0.5,1000"]),
    ("odds", {"base_unit": "30", "initial_balance": "200", "goal": "20", "max_loss": "100"},
     ["30", "200", "20", "100"]),  # not eligible
    ("season", {"runs": "50", **SETTING, "bankroll": "300", "risk": "0.02"},
     ["season", "50", "0.1", "200", "20", "100", "--bankroll", "300", "--risk", "0.02"]),
    ("season", {"runs": "3", **SETTING, "rules": "live"}, ["season", "3", "0.1", "200", "20", "100", "--rules", "live"]),
    ("sweep", {"initial_balance": "200", "base_units": "0.05,0.1,1000", "goals": "10:30:10", "max_losses": "100"},
     ["sweep", "200", "--base-units", "0.05,0.1,1000", "--goals", "10:30:10", "--max-losses", "100"]),
    ("sweep", {"initial_balance": "100", "base_units": "0.5,1", "goals": "10,20", "max_losses": "50,100",
               "rules": "live", "max_street": "4,640"},
     ["sweep", "100", "--base-units", "0.5,1", "--goals", "10,20", "--max-losses", "50,100", "--rules", "live",
      "--max-street", "4,640"]),
]


@pytest.mark.parametrize(("endpoint", "fields", "argv"), ANSWERS, ids=lambda v: v if isinstance(v, str) else None)
def test_each_answer_is_what_the_command_prints_as_json(server, endpoint, fields, argv):
    status, headers, body = request(server.port, f"/api/{endpoint}?{urlencode(fields)}")
    code, out, err = command(*argv, "--json", "-q")
    assert (code, err) == (0, "")
    assert status == 200
    assert headers["content-type"] == ["application/json"]
    assert body.decode() == out


def test_progress_comes_as_lines_then_the_same_document(server):
    status, headers, body = request(server.port, f"/api/odds?{urlencode({**SETTING, 'progress': '1'})}")
    assert status == 200 and headers["content-type"] == ["application/x-ndjson"]
    lines = [json.loads(line) for line in body.decode().splitlines()]
    assert all(set(line) == {"progress", "stage"} for line in lines[:-1])
    assert lines[-1] == {"result": json.loads(command(*SETTING.values(), "--json")[1])}


def test_curves_are_the_librarys_distributions(server):
    status, document = api(server.port, "odds", {**SETTING, "curves": "1"})
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    assert status == 200
    curves = document.pop("curves")
    assert document == json.loads(command(*SETTING.values(), "--json")[1])
    assert curves == {"balance_distribution": [list(p) for p in odds.balance_distribution],
                      "drawdown_curve": [list(p) for p in odds.drawdown_curve],
                      "spins_distribution": [list(p) for p in odds.spins_distribution]}
    status, document = api(server.port, "season", {"runs": "20", **SETTING, "bankroll": "300", "curves": "1"})
    season = odds.season(20)
    stopping = document["curves"]["stopping"]
    assert all(p == season.p_stopped(w) for w, p in stopping)
    assert [w for w, _ in stopping] == sorted({w for w, _ in stopping}) and stopping[0][0] == 0
    assert stopping[-1][1] < 1e-4 and any(w == 300 for w, _ in stopping)
    # A season's distribution in bars of one round width, as the command's picture draws it: each the
    # chance of a total within (k w, (k + 1) w], nothing of the mass within the tails lost.
    total, width = document["curves"]["distribution"], document["curves"]["bar_width"]
    assert len(total) <= 100 < len(season.distribution) and width in (1, 2, 5, 10, 20, 50, 100)
    low = min(season.quantile(1e-5), 0, season.expected_total)
    high = max(season.quantile(1 - 1e-5), 0, season.expected_total)
    for middle, p in total:
        within = [q for t, q in season.distribution if middle - width / 2 < t <= middle + width / 2 and low <= t <= high]
        assert p == pytest.approx(math.fsum(within), abs=1e-12) and round(middle / width - 0.5, 9) % 1 == 0
    inside = sum(p for t, p in season.distribution if low <= t <= high)
    assert abs(sum(p for _, p in total) - inside) < 1e-12
    assert [t for t, _ in total] == sorted(t for t, _ in total)


# (the setting, its rules' fields; whether the simulator's rules pay beyond a table, and the best plan is refused)
TABLE_CASES = [
    ((0.1, 200, 20, 100), {}),  # pays less than a table: the live rules beside it
    ((0.001, 200, 20, 100), {}),  # pays more; the best plan too large to work out
    ((0.1, 200, 20, 100), {"rules": "live", "max_street": "640"}),  # live rules: none beside them
    ((30, 200, 20, 100), {}),  # not eligible: no stake, nothing beyond a table
]


@pytest.mark.parametrize(("setting", "rules"), TABLE_CASES, ids=lambda v: str(v))
def test_the_stakes_the_house_take_and_the_best_plan_are_the_librarys(server, setting, rules):
    fields = {**dict(zip(SETTING, map(str, setting))), **rules}
    status, document = api(server.port, "odds", fields)
    assert status == 200
    odds = kestrel_odds.exact_odds(*setting, rules=rules.get("rules", "simulator"),
                                   max_street=int(rules["max_street"]) if "max_street" in rules else None)
    assert (document["expected_staked"], document["house_take"], document["table_gap"], document["beyond_table"]) == (
        odds.expected_staked, odds.house_take, odds.table_gap, odds.beyond_table)
    assert document["house_take"] == pytest.approx(odds.expected_staked / 37, rel=1e-15)
    assert document["table_gap"] == pytest.approx(odds.expected_change + odds.expected_staked / 37, abs=1e-9)
    assert document["beyond_table_line"] == gap_line(odds)
    if odds.beyond_table:
        assert document["beyond_table_line"].startswith(f"these rules pay {abs(odds.table_gap):.2f} a run ")
    if odds.rules == "simulator" and odds.beyond_table and document["eligible"]:
        live = kestrel_odds.exact_odds(*setting, rules="live")
        assert document["live_rules"]["p_goal"] == live.p_goal
        assert document["live_rules"]["expected_change"] == live.expected_balance - live.initial_balance
        assert document["live_rules"]["house_take"] == live.house_take
    else:
        assert document["live_rules"] is None
    try:
        best = odds.best_play().figures()
    except kestrel_odds.ChainTooLarge:
        assert document["best_play"]["refused"].startswith("too large to work out exactly: ")
        assert set(document["best_play"]) == {"refused"}
    else:
        assert document["best_play"] == json.loads(json.dumps(best))
        assert best["p_bold_even"] <= best["p_best"] <= best["bound"] + 1e-9


def test_a_sweeps_rows_tell_which_rules_pay_beyond_a_table(server):
    fields = {"initial_balance": "200", "base_units": "0.0005,0.001,0.1", "goals": "20", "max_losses": "100"}
    status, document = api(server.port, "sweep", fields)
    assert status == 200
    rows = kestrel_odds.sweep(200, base_units=[0.0005, 0.001, 0.1], goals=[20], max_losses=[100])
    assert [(r["base_unit"], r["beyond_table"], r["table_gap"]) for r in document["rows"]] == [
        (r.base_unit, r.beyond_table, r.table_gap) for r in rows]
    assert document["beyond_table"] == sum(bool(r.beyond_table) for r in rows) == 3
    assert [r["table_gap"] > 0 for r in document["rows"]] == [True, True, False]


# ---- Refusals: the command's own line, beside the field it is about ---------------------------

def usage_error(argv):
    """The command's usage error for `argv`: its last line, less the program's name."""
    code, _, err = command(*argv)
    assert code == 2, err
    return err.strip().splitlines()[-1].removeprefix("kestrel-odds: error: ").removeprefix(
        "kestrel-odds season: error: ").removeprefix("kestrel-odds sweep: error: ")


BAD_SETTINGS = [
    # types
    ("base_unit", "abc"), ("base_unit", ""), ("initial_balance", "0x10"), ("goal", "True"), ("max_loss", "1,5"),
    ("goal", "None"), ("base_unit", "[0.1]"), ("max_loss", "\u00a0"), ("base_unit", "@/etc/passwd"),
    # NaN and infinities
    ("base_unit", "nan"), ("goal", "NaN"), ("initial_balance", "inf"), ("max_loss", "-Infinity"),
    # huge, tiny, negative, zero
    ("initial_balance", "1e300"), ("goal", str(2**70)), ("max_loss", "9" * 5000), ("base_unit", "1e-400"),
    ("base_unit", "-0.1"), ("goal", "0"), ("initial_balance", "-200"),
    # the rules and the table limit
    ("rules", "bogus"), ("rules", "Live"), ("max_street", "5"),
]


@pytest.mark.parametrize(("field", "text"), BAD_SETTINGS)
def test_a_bad_setting_is_refused_with_the_commands_line(server, field, text):
    fields = {**SETTING, field: text}
    status, document = api(server.port, "odds", fields)
    argv = [fields[f] for f in ("base_unit", "initial_balance", "goal", "max_loss")]
    argv += [f"--{f.replace('_', '-')}={fields[f]}" for f in ("rules", "max_street") if f in fields]
    assert status == 400, document
    assert document == {"error": usage_error(option_first(argv)), "field": field}


def option_first(argv):
    """The command line with its options first and the setting after "--" (as the API hands it over)."""
    options = [a for a in argv if a.startswith("--") and "=" in a]
    return [*options, "--", *(a for a in argv if a not in options)]


BAD_SEASONS = [("runs", "0"), ("runs", "100001"), ("runs", "1.5"), ("runs", "9" * 5000), ("runs", "nan"),
               ("bankroll", "-1"), ("bankroll", "nan"), ("bankroll", "1e300"), ("risk", "2"), ("risk", "-0.5"),
               ("risk", "abc")]


@pytest.mark.parametrize(("field", "text"), BAD_SEASONS)
def test_a_bad_season_is_refused_with_the_commands_line(server, field, text):
    fields = {"runs": "20", **SETTING, field: text}
    status, document = api(server.port, "season", fields)
    options = [f"--{f}={fields[f]}" for f in ("bankroll", "risk") if f in fields]
    argv = ["season", *options, "--", fields["runs"], *SETTING.values()]
    assert (status, document) == (400, {"error": usage_error(argv), "field": field})


BAD_SWEEPS = [("base_units", "0.1:0.05:0.01", "base_units"), ("goals", "1:2", "goals"), ("max_losses", "a,b", "max_losses"),
              ("goals", "1:100000000:0.5", "goals"), ("max_losses", "nan", "max_losses"),
              ("base_units", "0.001:10:0.001", "max_settings"), ("max_settings", "20000", "max_settings")]


@pytest.mark.parametrize(("field", "text", "about"), BAD_SWEEPS)
def test_a_bad_sweep_is_refused_before_any_work(server, field, text, about):
    fields = {"initial_balance": "200", "base_units": "0.1", "goals": "10:30:10", "max_losses": "100", field: text}
    status, document = api(server.port, "sweep", fields)
    assert status == 400 and document["field"] == about, document
    if field != "max_settings" and about != "max_settings":
        argv = ["sweep", *(f"--{f.replace('_', '-')}={t}" for f, t in fields.items() if f != "initial_balance"),
                "--", "200"]
        assert document["error"] == usage_error(argv)
    else:
        assert re.search(r"settings are more than --max-settings 10000|--max-settings must be at most 10000",
                         document["error"])


def test_many_bad_values_at_once_get_the_commands_first_refusal(server):
    fields = {"base_unit": "nan", "initial_balance": "-1", "goal": "abc", "max_loss": "inf", "rules": "live",
              "max_street": "-5"}
    status, document = api(server.port, "odds", fields)
    assert status == 400
    assert document == {"error": usage_error(["--rules=live", "--max-street=-5", "--", "nan", "-1", "abc", "inf"]),
                        "field": "goal"}  # argparse reads every value before the engine's check


REQUEST_REFUSALS = [
    ("odds", [("base_unit", "0.1"), ("base_unit", "0.2"), ("initial_balance", "200"), ("goal", "20"),
              ("max_loss", "100")], "base_unit given more than once", "base_unit"),
    ("odds", [("initial_balance", "200"), ("goal", "20")], "the following fields are required: base_unit, max_loss",
     "base_unit"),
    ("odds", [*SETTING.items(), ("plot", "/tmp/x.png")], None, None),
    ("odds", [*SETTING.items(), ("json", "1")], None, None),
    ("season", [*SETTING.items()], "the following fields are required: runs", "runs"),
    ("odds", [*SETTING.items(), ("curves", "2")], "curves is 0 or 1, got '2'", "curves"),
    ("sweep", [("initial_balance", "200"), ("goals", "10"), ("max_losses", "100"), ("workers", "64"),
               ("base_units", "0.1")], None, None),
]


@pytest.mark.parametrize(("endpoint", "pairs", "message", "field"), REQUEST_REFUSALS)
def test_a_request_beyond_the_commands_fields_is_refused(server, endpoint, pairs, message, field):
    status, document = api(server.port, endpoint, pairs)
    assert status == 400
    if message is None:  # an unknown field: a file option, the output's format, the workers
        assert document["field"] is None and document["error"].startswith("unknown field"), document
    else:
        assert document == {"error": message, "field": field}


@pytest.mark.parametrize("path", [
    "/api/odds?base_unit=%ff%fe&initial_balance=200&goal=20&max_loss=100",  # not UTF-8
    "/api/odds?base_unit=%00&initial_balance=200&goal=20&max_loss=100",
    "/api/odds?base_unit=0.1&&&initial_balance=200&goal=20&max_loss=100&=&==",
    "/api/odds?" + "x" * 9000,
    "/api/odds?base_unit=" + "1" * 9000,
    "/api/odds?" + "&".join(f"f{i}=1" for i in range(2000)),
    "/api/odds?" + "y" * 40000,  # past what the server reads of a request's head
])
def test_malformed_queries_are_refused_without_a_fault(server, path):
    status, headers, body = request(server.port, path)
    assert 400 <= status < 500, body
    assert request(server.port, f"/api/odds?{urlencode(SETTING)}")[0] == 200  # and the server goes on


def test_work_the_engine_refuses_is_a_failure_with_its_line(server):
    fields = {"runs": "100000", "base_unit": "0.01", "initial_balance": "2000", "goal": "200", "max_loss": "1000"}
    status, document = api(server.port, "season", fields)
    code, _, err = command("season", *fields.values(), "--json")
    assert (status, code) == (422, 1)
    assert document == {"error": err.strip().removeprefix("kestrel-odds: "), "field": None}


# ---- Requests for the server itself only -------------------------------------------------------

@pytest.mark.parametrize("host", ["evil.example:{port}", "evil.example", "127.0.0.1", "127.0.0.1:1", "localhost",
                                  "127.0.0.2:{port}", "0.0.0.0:{port}", "{port}", "", "127.0.0.1:{port}.evil.example",
                                  "127.0.0.1:{port}:{port}"])
@pytest.mark.parametrize("path", ["/", "/api/odds?base_unit=0.1&initial_balance=200&goal=20&max_loss=100",
                                  "/static/page.js", "/nowhere"])
def test_a_request_for_another_host_is_misdirected(server, host, path):
    status, headers, body = request(server.port, path, host=host.format(port=server.port))
    assert status == 421
    assert b"0.5648" not in body and b"script" not in body


def test_a_request_without_a_host_or_with_two_is_refused(server):
    assert request(server.port, "/", host=False)[0] in (400, 421)
    assert request(server.port, "/", host=f"127.0.0.1:{server.port}",
                   headers={"Host": f"evil.example:{server.port}"})[0] in (400, 421)


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}"])
def test_its_own_names_are_answered(server, host):
    assert request(server.port, "/", host=host.format(port=server.port))[0] == 200


@pytest.mark.parametrize("headers", [{"Origin": "http://evil.example"}, {"Origin": "null"},
                                     {"Origin": "http://127.0.0.1:1"}, {"Sec-Fetch-Site": "cross-site"},
                                     {"Sec-Fetch-Site": "same-site"}])
def test_another_sites_page_is_refused(server, headers):
    status, found, body = request(server.port, f"/api/odds?{urlencode(SETTING)}", headers=headers)
    assert status == 403 and b"0.5648" not in body
    assert not [name for name in found if name.startswith("access-control-")]


def test_no_response_allows_a_cross_origin_read(server):
    own = {"Origin": f"http://127.0.0.1:{server.port}", "Sec-Fetch-Site": "same-origin"}
    for path in ["/", "/static/plotly.min.js", f"/api/odds?{urlencode(SETTING)}", "/api/", "/api/odds?goal=x",
                 "/nowhere"]:
        for headers in ({}, own, {**own, "Access-Control-Request-Method": "GET"}):
            status, found, _ = request(server.port, path, headers=headers)
            assert not [name for name in found if name.startswith("access-control-")], (path, found)
            assert found["cross-origin-resource-policy"] == ["same-origin"]
            assert found["x-content-type-options"] == ["nosniff"]
    assert request(server.port, "/api/odds", method="OPTIONS", headers=own)[0] == 405


# ---- The page's files: its own, from memory ------------------------------------------------------

PAGE = Path(kestrel_odds.__file__).parent / "cli" / "page"


def test_the_page_and_its_files_are_the_packages_own(server):
    status, headers, body = request(server.port, "/")
    assert status == 200 and body == (PAGE / "index.html").read_bytes()
    assert "script-src 'self'" in headers["content-security-policy"][0]
    for name in ("page.js", "page.css"):
        assert request(server.port, f"/static/{name}")[2] == (PAGE / name).read_bytes()
    import importlib.util
    charts = Path(importlib.util.find_spec("plotly").submodule_search_locations[0]) / "package_data" / "plotly.min.js"
    status, headers, body = request(server.port, "/static/plotly.min.js")
    assert status == 200 and body == charts.read_bytes()
    assert request(server.port, "/static/plotly.min.js", headers={"If-None-Match": headers["etag"][0]})[0] == 304
    # Offline: every script and style the page loads is the server's own.
    page = (PAGE / "index.html").read_text()
    assert sorted(re.findall(r'(?:src|href)="([^"]*)"', page)) == [
        "/static/page.css", "/static/page.js", "/static/plotly.min.js", "data:,"]
    assert not re.search(r"(https?:)?//[a-z]", (PAGE / "page.css").read_text() + (PAGE / "page.js").read_text())


@pytest.mark.parametrize("path", ["/static/../api.py", "/static/..%2fapi.py", "/static/%2e%2e/web.py",
                                  "/static/api.py", "/static/page", "/static/index.html", "/static/", "/static//etc/passwd",
                                  "/static/..%2f..%2f..%2f..%2fetc%2fpasswd", "/page/page.js", "/api/nothing",
                                  "/api/odds/../../web.py", "/kestrel_odds/web.py", "/%2e%2e/%2e%2e/etc/passwd"])
def test_no_path_reaches_another_file(server, path):
    status, _, body = request(server.port, path)
    assert status == 404, (path, status)
    assert b"import" not in body and b"root:" not in body


def test_only_get_is_answered(server):
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        assert request(server.port, f"/api/odds?{urlencode(SETTING)}", method=method)[0] == 405


# ---- Many at once, and a client that leaves --------------------------------------------------------

def library_answer(endpoint, fields):
    """The figures the library gives for a request's fields."""
    if endpoint == "odds":
        odds = kestrel_odds.exact_odds(float(fields["base_unit"]), 200, float(fields["goal"]), 100)
        return {"p_goal": odds.p_goal, "outcomes": odds.outcomes, "expected_balance": odds.expected_balance,
                "expected_spins": odds.expected_spins, "value_at_risk": odds.value_at_risk()}
    if endpoint == "season":
        season = kestrel_odds.exact_odds(float(fields["base_unit"]), 200, float(fields["goal"]), 100).season(
            int(fields["runs"]))
        return {"p_ahead": season.p_ahead, "expected_total": season.expected_total,
                "bankroll_for": season.bankroll_for(0.05)}
    rows = kestrel_odds.sweep(200, base_units=[float(b) for b in fields["base_units"].split(",")],
                              goals=[float(fields["goals"])], max_losses=100)
    return {"rows": [row.p_goal for row in rows]}


def answered(endpoint, document):
    if endpoint == "odds":
        return {"p_goal": document["p_goal"], "outcomes": document["outcomes"],
                "expected_balance": document["expected_balance"], "expected_spins": document["expected_spins"],
                "value_at_risk": document["risk"]["value_at_risk"]["value_at_risk"]}
    if endpoint == "season":
        return {"p_ahead": document["p_ahead"], "expected_total": document["expected_total"],
                "bankroll_for": next(b["bankroll"] for b in document["bankroll_for"] if b["risk"] == 0.05)}
    return {"rows": [row["p_goal"] for row in document["rows"]]}


def test_fifty_requests_at_once_are_each_answered_as_the_library_answers(server):
    requests = []
    for i in range(50):
        base_unit, goal = f"{0.05 + 0.01 * (i % 10):.2f}", str(10 + i)
        if i % 5 == 3:
            requests.append(("season", {"runs": str(2 + i % 7), "base_unit": base_unit, "initial_balance": "200",
                                        "goal": goal, "max_loss": "100"}))
        elif i % 5 == 4:
            requests.append(("sweep", {"initial_balance": "200", "base_units": "0.05,0.1,0.2,1000", "goals": goal,
                                       "max_losses": "100"}))
        else:
            requests.append(("odds", {"base_unit": base_unit, "initial_balance": "200", "goal": goal,
                                      "max_loss": "100", **({"progress": "1"} if i % 2 else {})}))
    start = threading.Barrier(len(requests))

    def one(endpoint, fields):
        start.wait()
        status, _, body = request(server.port, f"/api/{endpoint}?{urlencode(fields)}", timeout=120)
        lines = body.decode().splitlines()
        return status, json.loads(lines[-1]).get("result") if "progress" in fields else json.loads(body)

    with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
        answers = list(pool.map(lambda r: one(*r), requests))
    assert [status for status, _ in answers] == [200] * len(requests)
    for (endpoint, fields), (_, document) in zip(requests, answers):
        settings = document["settings"]
        assert all(settings[f] == json.loads(fields[f]) for f in ("base_unit", "goal") if f in fields), settings
        assert answered(endpoint, document) == library_answer(endpoint, fields)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# A long piece of work: 8900 small base units searched, each a setting of its own.
LONG = {**SETTING, "base_units": "0.001:0.09:0.00001", "progress": "1"}


def test_a_long_answer_tells_its_progress_and_stops_when_its_client_leaves(server):
    connection = socket.create_connection(("127.0.0.1", server.port))
    connection.sendall(f"GET /api/odds?{urlencode(LONG)} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
    reader = connection.makefile("rb")
    assert reader.readline().startswith(b"HTTP/1.1 200")
    told = []
    while len(told) < 3:
        line = reader.readline()
        if line.startswith(b"{"):
            told.append(json.loads(line))
        elif line.strip() and not line.startswith(b"{"):
            continue
    assert all(t["stage"] == "searching the base units" for t in told[1:]), told
    assert 0 < told[-1]["progress"] < 1 and told[-1]["progress"] >= told[0]["progress"]
    # It is working: more than 0.2 s of CPU, within half a second alone, a
    # few seconds where every core is busy.
    busy = cpu_seconds(server.process.pid)
    deadline = time.monotonic() + 10
    while cpu_seconds(server.process.pid) - busy <= 0.2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert cpu_seconds(server.process.pid) - busy > 0.2
    reader.close()
    connection.close()
    # The work notices within a tenth of a second or so (longer on a busy or
    # instrumented build): within a few seconds a whole second passes with
    # next to no CPU, where it was using more than 0.2 s.
    idle = []
    for _ in range(10):
        left = cpu_seconds(server.process.pid)
        time.sleep(1.0)
        idle.append(cpu_seconds(server.process.pid) - left)
        if idle[-1] < 0.1:
            break
    assert idle[-1] < 0.1, idle  # and has stopped
    assert request(server.port, f"/api/odds?{urlencode(SETTING)}")[0] == 200


def test_ctrl_c_ends_the_server_and_its_work_with_status_130():
    with Served() as served:
        connection = socket.create_connection(("127.0.0.1", served.port))
        connection.sendall(f"GET /api/odds?{urlencode(LONG)} HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\n\r\n".encode())
        assert connection.recv(100).startswith(b"HTTP/1.1 200")
        started = time.monotonic()
        status, out, err = served.stop()
        connection.close()
    assert (status, out, err) == (130, "", "kestrel-odds: interrupted\n")
    assert time.monotonic() - started < 3
