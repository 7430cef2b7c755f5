"""How fast kestrel-odds serve answers the page, on the main job's setting.

    KESTREL_BUILD_DIR=<build dir> .venv/bin/python bench/bench_serve.py

Starts `kestrel-odds serve` (the `web` extra) and times, over loopback, the
three answers the page asks for on every change of an input, as it asks
them (base unit 0.1, balance 200, goal 20, loss limit 100, a season of 20
runs with a bankroll of 300, the 9 x 9 settings around it): each REPS times,
the median and the fastest. Then, where Playwright and Debian's chromium
are installed, the page itself in headless Chromium: the time from a change
of the goal to every figure drawn again, over CHANGES changes back to the
main setting. Goal: that median within PAGE_GOAL milliseconds; exit status
1 when it is missed.
"""
import os
import pathlib
import shutil
import statistics
import sys
import time
from urllib.parse import urlencode

ROOT = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("KESTREL_BUILD_DIR", str(ROOT / "build" / "test"))
for _path in (ROOT / "tests", ROOT / "tests" / "support"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from serve_support import SETTING, Served, request  # noqa: E402

PAGE_GOAL = 100.0  # milliseconds from an input's change to every figure drawn
REPS = 50
CHANGES = 20
ASKED = {
    "odds": {**SETTING, "rules": "simulator", "curves": "1", "progress": "1"},
    "season": {**SETTING, "rules": "simulator", "runs": "20", "bankroll": "300", "curves": "1", "progress": "1"},
    "sweep": {"initial_balance": "200", "rules": "simulator",
              "base_units": "0.025,0.0354,0.05,0.0707,0.1,0.141,0.2,0.283,0.4",
              "goals": "4,8,12,16,20,24,28,32,36", "max_losses": "100", "progress": "1"},
}


def answers(served: Served) -> None:
    for endpoint, fields in ASKED.items():
        path = f"/api/{endpoint}?{urlencode(fields)}"
        times, size = [], 0
        for _ in range(REPS):
            started = time.perf_counter()
            status, _, body = request(served.port, path)
            times.append(1000 * (time.perf_counter() - started))
            assert status == 200, body
            size = len(body)
        print(f"/api/{endpoint}: median {statistics.median(times):.1f} ms, fastest {min(times):.1f} ms "
              f"({size / 1000:.0f} kB)")


def page(served: Served) -> float | None:
    chromium = shutil.which("chromium")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        chromium = None
    if chromium is None:
        print("page: no Playwright or no chromium, not timed")
        return None
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=chromium, headless=True)
        tab = browser.new_page(viewport={"width": 1400, "height": 1250})
        tab.goto(served.url + "?" + urlencode({**SETTING, "runs": "20", "bankroll": "300"}))
        tab.wait_for_function("() => document.body.dataset.ready === '1'", timeout=30000)
        times = []
        for goal in ["21", "20"] * CHANGES:
            done = int(tab.evaluate("document.body.dataset.round"))
            tab.fill("#goal", goal)
            tab.wait_for_function("r => document.body.dataset.ready === '1' && Number(document.body.dataset.round) > r",
                                  arg=done, timeout=30000)
            if goal == "20":
                times.append(tab.evaluate("window.kestrelTiming.ms"))
        browser.close()
    median = statistics.median(times)
    print(f"page: every figure drawn again after a change of the goal to 20: median {median:.1f} ms, fastest "
          f"{min(times):.1f} ms, slowest {max(times):.1f} ms over {len(times)} changes (goal: within {PAGE_GOAL:.0f} ms)")
    return median


def main() -> int:
    with Served() as served:
        answers(served)
        median = page(served)
    return 0 if median is None or median <= PAGE_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
