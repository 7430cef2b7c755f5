"""kestrel-odds serve's page in a real browser: Debian's Chromium, headless,
driven by Playwright through its own executable (no browser is downloaded).
The page loads with nothing from elsewhere, its figures are the library's,
a setting set through its inputs (a number box, a slider, a heatmap cell)
updates every figure and the address, a refused input shows the command's
line beside it, and a long answer shows its progress and is dropped when the
input changes again. It prints how long an input's change takes to show in
every figure, on the main job's setting, and saves a screenshot."""
import json
import os
import shutil
import statistics
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("plotly")
sync_api = pytest.importorskip("playwright.sync_api")

import kestrel_odds  # noqa: E402
from conftest import BUILD_DIR  # noqa: E402
from serve_support import Served  # noqa: E402
from kestrel_odds.cli.api import distribution_curve  # noqa: E402
from kestrel_odds.cli.table_gap import gap_line  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [pytest.mark.skipif(CHROMIUM is None, reason="no chromium (scripts/setup-env installs Debian's)"),
              pytest.mark.xdist_group("serve")]

MAIN = "?base_unit=0.1&initial_balance=200&goal=20&max_loss=100&rules=simulator&runs=20&bankroll=300"
# Where the screenshot goes (the README's is docs/serve.png: KESTREL_PAGE_SCREENSHOT=docs/serve.png).
SCREENSHOT = Path(os.environ.get("KESTREL_PAGE_SCREENSHOT", BUILD_DIR / "serve-page.png"))


@pytest.fixture(scope="module")
def server():
    with Served() as served:
        yield served


@pytest.fixture(scope="module")
def browser():
    # The sanitizers' runtime that the sanitizer run preloads into the interpreter is not for the browser:
    # Playwright's driver, and the browser it starts, start without it.
    kept = {name: os.environ.pop(name) for name in ("LD_PRELOAD",) if name in os.environ}
    try:
        playwright = sync_api.sync_playwright().start()
    finally:
        os.environ.update(kept)
    try:
        launched = playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
        yield launched
        launched.close()
    finally:
        playwright.stop()


class Page:
    """The page in a tab of its own, every request it makes and every error it meets noted."""

    def __init__(self, browser, server):
        self.server = server
        self.tab = browser.new_page(viewport={"width": 1400, "height": 1250})
        self.requests, self.failed, self.errors = [], [], []
        self.tab.on("request", lambda r: self.requests.append(r.url))
        self.tab.on("requestfailed", lambda r: self.failed.append((r.url, r.failure)))
        self.tab.on("pageerror", lambda e: self.errors.append(str(e)))
        self.tab.on("console", lambda m: self.errors.append(m.text) if m.type == "error" else None)
        # Offline: anything for elsewhere would fail.
        self.tab.route(lambda url: not url.startswith(server.url), lambda route: route.abort())

    def open(self, query=MAIN):
        self.tab.goto(self.server.url + query)
        return self.ready(1)

    def round(self):
        return int(self.tab.evaluate("document.body.dataset.round || '0'"))

    def ready(self, round_):
        self.tab.wait_for_function("round => document.body.dataset.ready === '1' && "
                                   "Number(document.body.dataset.round) >= round", arg=round_, timeout=30000)
        return self.round()

    def value(self, selector):
        return self.tab.eval_on_selector(selector, "e => JSON.parse(e.dataset.value)")

    def cell(self, key):
        return self.value(f"td[data-key='{key}']")

    def text(self, selector):
        return self.tab.inner_text(selector)

    def dropped(self):
        """The answers the page dropped, its input having changed again."""
        return self.tab.evaluate("window.kestrelDropped")

    def query(self):
        return {k: v[0] for k, v in parse_qs(urlparse(self.tab.url).query).items()}

    def type(self, field, text):
        """A text typed into a number box, as a person types it; the round it starts."""
        after = self.round()
        self.tab.fill(f"#{field}", text)
        return after + 1


@pytest.fixture
def page(browser, server):
    opened = Page(browser, server)
    yield opened
    opened.tab.close()


def assert_figures(page, base_unit, balance, goal, max_loss, runs=20, bankroll=300):
    """Every figure the page shows, against the library's own."""
    odds = kestrel_odds.exact_odds(base_unit, balance, goal, max_loss)
    assert page.value("#p-goal") == odds.p_goal
    assert page.text("#p-goal") == f"{100 * odds.p_goal:.4f} %"
    for outcome, p in odds.outcomes.items():
        assert page.cell(f"outcome:{outcome}") == p
    assert page.cell("expected_balance") == odds.expected_balance
    assert page.cell("expected_spins") == odds.expected_spins
    assert page.cell("band") == list(odds.percentage_band())
    try:
        odds.work_out_risk()
    except kestrel_odds.ChainTooLarge:  # (past the risk's limits: its line, and no curve)
        assert page.text("td[data-key='refused']").startswith("too large to work out exactly: ")
        risky = False
    else:
        assert page.cell("value_at_risk") == [odds.value_at_risk(), odds.expected_shortfall()]
        assert page.cell("spins") == [odds.spins_quantile(0.5), odds.spins_quantile(0.95)]
        assert page.cell("drawdown:0.5") == odds.p_drawdown(round(max_loss / 2, 2))
        risky = True
    assert_table_and_best(page, odds, (base_unit, balance, goal, max_loss))
    season = odds.season(runs)
    assert page.cell("p_ahead") == season.p_ahead
    assert page.cell("expected_total") == season.expected_total
    assert page.cell("bankroll_for:0.05") == season.bankroll_for(0.05)
    assert page.cell("p_stopped") == season.p_stopped(bankroll)
    # The charts hold the library's curves.
    drawn = page.tab.evaluate("['balance-chart', 'drawdown-chart'].map(id => document.getElementById(id).data[0])")
    # (past the points a curve holds, as many equal bins)
    assert list(zip(drawn[0]["x"], drawn[0]["y"])) == distribution_curve(odds.balance_distribution)
    if risky:
        falls = [(odds.initial_balance - b, p) for b, p in reversed(odds.drawdown_curve)]
        assert list(zip(drawn[1]["x"], drawn[1]["y"])) == falls
    assert page.tab.is_visible("#drawdown-chart") == risky
    # The heatmap: each cell the sweep's chance of the goal at its base unit and goal.
    heatmap = page.tab.evaluate("(() => { const d = document.getElementById('heatmap').data[0]; "
                                "return {x: d.x, y: d.y, z: d.z}; })()")
    assert base_unit in map(float, heatmap["x"]) and goal in map(float, heatmap["y"])
    rows = kestrel_odds.sweep(balance, base_units=[float(x) for x in heatmap["x"]],
                              goals=[float(y) for y in heatmap["y"]], max_losses=max_loss)
    cells = {(str(float(r.base_unit)), str(float(r.goal))): r.p_goal for r in rows}
    for i, goal_text in enumerate(heatmap["y"]):
        for j, unit_text in enumerate(heatmap["x"]):
            p = cells[(str(float(unit_text)), str(float(goal_text)))]
            assert heatmap["z"][i][j] == (None if p is None else 100 * p)
    # Hatched: the cells whose rules pay more than a table would, each drawn with its strokes.
    hatched = {(float(x), float(y))
               for x, y in page.tab.evaluate("JSON.parse(document.getElementById('heatmap').dataset.hatched)")}
    assert hatched == {(r.base_unit, r.goal) for r in rows if r.p_goal is not None and r.beyond_table and r.table_gap > 0}
    paths = page.tab.evaluate("(document.getElementById('heatmap').layout.shapes || []).map(s => s.path)")
    assert all(path.count("M") == 5 * len(hatched) for path in paths) and len(paths) == (2 if hatched else 0)
    assert page.tab.is_visible("#sweep-beyond") == bool(hatched)


def assert_table_and_best(page, odds, setting):
    """What a run stakes, the house's take, what the rules pay beyond a table (the report's line), the
    live rules beside the simulator's and the best one-bet plan: the library's."""
    assert page.cell("expected_staked") == odds.expected_staked
    assert page.cell("house_take") == odds.house_take
    line = gap_line(odds)
    assert page.value("#beyond-table") == line
    if line is None:
        assert page.tab.is_hidden("#beyond-table") and page.tab.locator("td[data-key='table_gap']").count() == 0
    else:
        assert page.text("#beyond-table") == f"beyond a table: {line}"
        assert page.cell("table_gap") == odds.table_gap
    if odds.rules == "simulator" and odds.beyond_table:
        live = kestrel_odds.exact_odds(*setting, rules="live")
        assert page.cell("live_rules") == [live.p_goal, live.expected_balance - live.initial_balance]
    else:
        assert page.tab.locator("td[data-key='live_rules']").count() == 0
    assert page.tab.is_visible("#best")
    try:
        best = odds.best_play()
    except kestrel_odds.ChainTooLarge as error:
        assert page.text("td[data-key='best:refused']").startswith("too large to work out exactly: ")
        assert page.text("td[data-key='best:refused']").endswith(str(error).rsplit(" ", 1)[-1])
        return
    for key in ("p_goal", "p_best", "efficiency", "p_bold_even", "bound"):
        assert page.cell(f"best:{key}") == getattr(best, key)
    assert page.cell("best:p_goal") == odds.p_goal and page.cell("best:start_bet") == best.figures()["start_bet"]


def test_the_page_shows_the_librarys_figures_with_nothing_from_elsewhere(page, server):
    page.open()
    assert_figures(page, 0.1, 200, 20, 100)
    assert page.errors == [] and page.dropped() == []
    # (Chromium reports a stream read to its end by the page as aborted: the API's answers with progress.)
    assert [url for url, _ in page.failed if not ("/api/" in url and "progress=1" in url)] == []
    assert page.requests and all(url.startswith(server.url) for url in page.requests)
    assert page.tab.input_value("#goal") == "20" and page.tab.input_value("#rules") == "simulator"
    assert page.tab.is_disabled("#max_street")  # the table limit is the live rules'
    page.tab.screenshot(path=str(SCREENSHOT), full_page=True)
    assert SCREENSHOT.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_setting_set_through_the_inputs_updates_every_figure_and_the_address(page):
    page.open()
    page.ready(page.type("goal", "30"))
    assert_figures(page, 0.1, 200, 30, 100)
    assert page.query()["goal"] == "30"
    # A slider moved with the keyboard: its box and the address follow.
    page.tab.focus("#max_loss-slider")
    after = page.round()
    page.tab.keyboard.press("ArrowLeft")
    page.ready(after + 1)
    max_loss = page.tab.input_value("#max_loss")
    assert float(max_loss) < 100 and page.query()["max_loss"] == max_loss
    assert_figures(page, 0.1, 200, 30, float(max_loss))
    # The address holds the setting: a fresh tab opened on it shows the same.
    again = Page(page.tab.context.browser, page.server)
    try:
        again.tab.goto(page.tab.url)
        again.ready(1)
        assert again.tab.input_value("#max_loss") == max_loss and again.tab.input_value("#goal") == "30"
        assert again.value("#p-goal") == page.value("#p-goal")
    finally:
        again.tab.close()
    # The live rules, with a table limit.
    page.tab.select_option("#rules", "live")
    page.ready(page.round() + 1)
    assert page.tab.is_enabled("#max_street")
    page.ready(page.type("max_street", "640"))
    live = kestrel_odds.exact_odds(0.1, 200, 30, float(max_loss), rules="live", max_street=640)
    assert page.value("#p-goal") == live.p_goal and page.query()["max_street"] == "640"
    assert page.errors == []


def test_a_setting_that_pays_beyond_a_table_shows_the_reports_line(page):
    page.open()
    page.ready(page.type("base_unit", "0.001"))
    odds = kestrel_odds.exact_odds(0.001, 200, 20, 100)
    assert odds.beyond_table and odds.table_gap > 0
    assert page.tab.is_visible("#beyond-table") and page.text("#beyond-table").startswith(
        f"beyond a table: these rules pay {odds.table_gap:.2f} a run more than a table would")
    assert_figures(page, 0.001, 200, 20, 100)
    # The season tells it over its runs.
    assert page.text("#season-beyond") == f"beyond a table: {gap_line(odds, 20)}"
    live = kestrel_odds.exact_odds(0.001, 200, 20, 100, rules="live")
    assert page.cell("season_live_rules") == [live.p_goal, live.expected_balance - live.initial_balance]
    assert page.tab.is_visible("#sweep-beyond") and page.tab.is_hidden("#more")
    # The live rules: nothing beside them, the line their own.
    page.tab.select_option("#rules", "live")
    page.ready(page.round() + 1)
    assert page.value("#beyond-table") == gap_line(live)
    assert page.tab.locator("td[data-key='live_rules']").count() == 0
    assert page.errors == []


def test_a_heatmap_cell_clicked_sets_its_setting(page):
    page.open()
    bases = page.tab.evaluate("JSON.parse(document.getElementById('heatmap').dataset.baseUnits)")
    goals = page.tab.evaluate("JSON.parse(document.getElementById('heatmap').dataset.goals)")
    page.tab.locator("#heatmap").scroll_into_view_if_needed()
    box = page.tab.locator("#heatmap .nsewdrag").bounding_box()
    column, row = 6, 2  # a larger base unit, a smaller goal
    after = page.round()
    page.tab.mouse.click(box["x"] + (column + 0.5) * box["width"] / len(bases),
                         box["y"] + box["height"] - (row + 0.5) * box["height"] / len(goals))
    page.ready(after + 1)
    assert page.tab.input_value("#base_unit") == bases[column] and page.tab.input_value("#goal") == goals[row]
    assert page.query()["base_unit"] == bases[column] and page.query()["goal"] == goals[row]
    assert_figures(page, float(bases[column]), 200, float(goals[row]), 100)


@pytest.mark.parametrize(("field", "text", "line"), [
    ("base_unit", "-1", "BASE_UNIT must be greater than zero, got -1"),
    ("max_loss", "abc", "argument MAX_LOSS: not a number: 'abc'"),
    ("initial_balance", "nan", "BALANCE must be a finite number, got nan"),
    ("runs", "0", "RUNS must be a whole number from 1 to 100000, got 0"),
    ("bankroll", "-5", "--bankroll must lie within 0 and 68719476736, got -5"),
])
def test_a_refused_input_shows_the_commands_line_beside_it(page, field, text, line):
    page.open()
    page.ready(page.type(field, text))
    assert page.text(f"output[for='{field}']") == line
    assert page.query()[field] == text
    others = page.tab.eval_on_selector_all("#inputs output.refusal", "es => es.map(e => [e.htmlFor.value, e.textContent])")
    assert [f for f, shown in others if shown] == [field]
    page.ready(page.type(field, {"base_unit": "0.1", "max_loss": "100", "initial_balance": "200", "runs": "20",
                                 "bankroll": "300"}[field]))
    assert page.text(f"output[for='{field}']") == ""
    assert_figures(page, 0.1, 200, 20, 100)


def test_a_long_answer_shows_progress_and_is_dropped_when_the_input_changes(page, server):
    page.open()
    page.type("runs", "800")  # a season of some seconds
    page.tab.wait_for_function("() => { const p = document.querySelector('#season .progress'); "
                               "return !p.hidden && /working out the season: \\d+ %/.test(p.textContent); }",
                               timeout=20000)
    round_ = page.type("runs", "20")
    page.ready(round_)
    assert [url for url in page.dropped() if "/api/season" in url] == [url for url in page.dropped() if "runs=800" in url]
    assert any("/api/season" in url and "runs=800" in url for url in page.dropped()), page.dropped()
    assert page.tab.is_hidden("#season .progress")
    assert_figures(page, 0.1, 200, 20, 100)


def test_how_long_a_change_takes_to_show_in_every_figure(page):
    """Printed, not asserted: from an input's change to every figure drawn, on the main job's setting."""
    page.open()
    times = []
    for goal in ["21", "20"] * 10:
        page.ready(page.type("goal", goal))
        if goal == "20":  # the main job's setting
            times.append(page.tab.evaluate("window.kestrelTiming.ms"))
    assert_figures(page, 0.1, 200, 20, 100)
    print(f"\npage: every figure updated after a change of the goal to 20 (0.1, 200, 20, 100): median "
          f"{statistics.median(times):.1f} ms, fastest {min(times):.1f} ms, slowest {max(times):.1f} ms "
          f"over {len(times)} changes (goal: within 100 ms)")


def test_a_field_the_answer_holds_is_shown_and_one_it_lacks_is_not(page, server):
    """Figures still to come in the command's JSON: the page lists a field it
    does not know under "more figures", and leaves out one an answer lacks."""
    def changed(route):
        answer = route.fetch()
        lines = answer.text().splitlines()
        last = json.loads(lines[-1])
        last["result"]["house_edge"] = {"per_unit_staked": 0.027027, "expected_staked": 102.5}
        last["result"]["risk"]["bound"] = [{"spins": 10, "probability": 0.25}, {"spins": 20, "probability": None}]
        del last["result"]["band"], last["result"]["expected_spins"], last["result"]["expected_staked"]
        del last["result"]["best_play"]["bound"]
        route.fulfill(response=answer, body="\n".join([*lines[:-1], json.dumps(last)]) + "\n")

    page.tab.route("**/api/odds?*", changed)
    page.open()
    assert page.errors == []
    assert page.tab.is_visible("#more")
    assert page.tab.inner_text("#more [data-key='house_edge'] h3") == "house edge"
    assert "0.027027" in page.tab.inner_text("#more [data-key='house_edge']")
    bound = page.tab.inner_text("#more [data-key='bound']")
    assert "spins" in bound and "0.25" in bound and "none" in bound
    keys = page.tab.eval_on_selector_all("#run-figures td[data-key]", "es => es.map(e => e.dataset.key)")
    assert keys == ["expected_balance", "house_take", "table_gap", "live_rules"]  # no band, spins, stakes
    best = page.tab.eval_on_selector_all("#best-figures td[data-key]", "es => es.map(e => e.dataset.key)")
    assert "best:bound" not in best and "best:p_best" in best
    assert page.value("#p-goal") == kestrel_odds.exact_odds(0.1, 200, 20, 100).p_goal


def test_a_change_of_the_seasons_inputs_asks_for_the_season_alone(page):
    page.open()
    before = len(page.requests)
    page.ready(page.type("bankroll", "400"))
    asked = [urlparse(url).path for url in page.requests[before:]]
    assert asked == ["/api/season"]
    assert_figures(page, 0.1, 200, 20, 100, bankroll=400)
    page.ready(page.type("goal", "25"))
    assert sorted(urlparse(url).path for url in page.requests[before + 1:]) == ["/api/odds", "/api/season", "/api/sweep"]
    assert_figures(page, 0.1, 200, 25, 100, bankroll=400)
