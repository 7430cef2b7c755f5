"""kestrel-odds sweep: the values of A:B:STEP, every value judged before any
work, the ten best settings, every row in the CSV, the report as JSON, the
heatmap, and the statuses of kestrel-odds."""
import collections
import csv
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import kestrel_odds
from kestrel_odds.cli.output import percent
from conftest import BUILD_DIR, SANITIZED, python_environment, run_main as run_in_process, stop_work
from kestrel_odds.cli import sweep_cli

GRID = ["200", "--base-units", "0.05:0.5:0.05", "--goals", "10,20,30,300", "--max-losses", "100"]
GRID_ROWS = {"base_units": [0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5], "goals": [10, 20, 30, 300],
             "max_losses": [100]}


def run_main(args, capsys):
    """(status, stdout, stderr) of `kestrel-odds sweep ARGS` run in this process."""
    return run_in_process(args, capsys, command=("sweep",))


@pytest.fixture
def no_work(monkeypatch):
    """The command with its work replaced by a failure."""
    stop_work(monkeypatch, sweep_cli, "iter_sweep")


def best(rows, key, n=10):
    """The n best eligible rows by key, ties to the first."""
    eligible = [(i, r) for i, r in enumerate(rows) if r.ineligible is None]
    return [r for _, r in sorted(eligible, key=lambda e: (-key(e[1]), e[0]))[:n]]


# ---- A:B:STEP ------------------------------------------------------------------------------

@pytest.mark.parametrize("text, values", [
    ("0.1:0.3:0.1", [0.1, 0.2, 0.3]),  # 0.1 + 2 * 0.1 is 0.30000000000000004: rounded, it lands on B
    ("0:1:0.1", [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]),
    ("1:10:3", [1, 4, 7, 10]),
    ("1:9:3", [1, 4, 7]),
    ("5:5:1", [5]),
    ("0.05:0.2:0.05", [0.05, 0.1, 0.15, 0.2]),
    ("1e-3:3e-3:1e-3", [0.001, 0.002, 0.003]),
    ("1,2.5,3", [1, 2.5, 3]),
    ("7", [7]),
])
def test_values_of_a_range_or_a_list(text, values):
    got = sweep_cli._values(text)
    assert got == values and [type(v) for v in got] == [type(v) for v in values]


# ---- Nonsense, refused before any work --------------------------------------------------

USAGE_ERRORS = [
    (["-5", *GRID[1:]], "BALANCE must be greater than 0, got -5"),
    (["inf", *GRID[1:]], "BALANCE must be a finite number, got inf"),
    ([*GRID, "--goals", "-1:5:1"], "--goals must be greater than 0, got -1"),
    ([*GRID, "--max-losses", "50,nan"], "--max-losses must be a finite number, got nan"),
    ([*GRID, "--max-losses", "1e300"], "--max-losses must lie within ±"),
    ([*GRID, "--goals", "5:1:1"], "argument --goals: '5:1:1' holds no value: B is below A"),
    ([*GRID, "--goals", "1:5:0"], "argument --goals: a range's STEP must be greater than 0, got '1:5:0'"),
    ([*GRID, "--goals", "1:5:-1"], "argument --goals: a range's STEP must be greater than 0, got '1:5:-1'"),
    ([*GRID, "--goals", "1:5"], "argument --goals: a range is A:B:STEP, got '1:5'"),
    ([*GRID, "--goals", "1::1"], "argument --goals: a range is A:B:STEP, got '1::1'"),
    ([*GRID, "--goals", "1:inf:1"], "argument --goals: a range's A, B and STEP must be finite numbers"),
    ([*GRID, "--goals", "1:1e9:0.001"], "argument --goals: '1:1e9:0.001' holds more than 100000 values"),
    ([*GRID, "--goals", "1:x:1"], "argument --goals: not a number: 'x'"),
    ([*GRID, "--goals", "1,,2"], "argument --goals: an empty item in '1,,2'"),
    ([*GRID, "--goals="], "argument --goals: no value given"),
    (["200", "--goals", "10", "--max-losses", "100"], "the following arguments are required: --base-units"),
    ([*GRID, "--max-street", "5"], "--max-street applies to the live rules only"),
    ([*GRID, "--rules", "live", "--max-street", "5,0"], "--max-street must be greater than 0, got 0"),
    ([*GRID, "--workers", "0"], "argument --workers: must be at least 1, got 0"),
    ([*GRID, "--workers", "two"], "argument --workers: not a whole number: 'two'"),
]


@pytest.mark.parametrize("args, message", USAGE_ERRORS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_nonsense_is_a_usage_error_before_any_work(no_work, capsys, args, message):
    status, out, err = run_main(args, capsys)
    assert status == 2 and out == ""
    *usage, last = err.splitlines()
    assert usage[0].startswith("usage: kestrel-odds sweep")
    assert last.startswith(f"kestrel-odds sweep: error: {message}"), err


@pytest.mark.parametrize("option, path, message", [
    ("--plot", "/no/such/folder/sweep.png", "cannot write a picture to '/no/such/folder/sweep.png'"),
    ("--plot", "sweep.nosuchformat", "its suffix names no format of"),
    ("--csv", "/no/such/folder/rows.csv", "cannot write the rows to '/no/such/folder/rows.csv': No such file"),
])
def test_a_file_that_cannot_be_written_fails_before_any_work(no_work, capsys, tmp_path, monkeypatch, option, path,
                                                             message):
    monkeypatch.chdir(tmp_path)
    status, out, err = run_main([*GRID, option, path], capsys)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("kestrel-odds: ") and message in err, err


def test_a_chain_too_large_is_a_row_not_worked_out_and_the_sweep_goes_on(capsys, monkeypatch, tmp_path):
    monkeypatch.setattr(kestrel_odds.odds, "CHAIN_LIMITS", (10, 10, 10, 10))
    path = tmp_path / "rows.csv"
    status, out, err = run_main(["1000", "--base-units", "0.01,500", "--goals", "100", "--max-losses", "1000", "-q",
                                 "--csv", str(path)], capsys)
    assert (status, err) == (0, "")
    with open(path, newline="", encoding="utf-8") as table:
        refused, ineligible = list(csv.DictReader(table))
    assert refused["not_worked_out"].startswith("too large to work out exactly: ") and refused["p_goal"] == ""
    assert ineligible["ineligible"] == "the base unit is above the goal" and ineligible["not_worked_out"] == ""
    assert out.splitlines()[1:3] == ["(1 not eligible: the base unit is above the goal)",
                                     f"(1 not worked out: {refused['not_worked_out']})"]


def test_ctrl_c_is_status_130(capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        yield from ()
        raise KeyboardInterrupt
    monkeypatch.setattr(sweep_cli, "iter_sweep", interrupted)
    status, out, err = run_main(GRID, capsys)
    assert (status, out, err) == (130, "", "kestrel-odds: interrupted\n")


# ---- The report ------------------------------------------------------------------------------

def table_of(lines, title):
    """The rows of the table under `title`, each as its cells."""
    start = lines.index(title) + 2  # past the title and the column names
    rows = []
    for line in lines[start:]:
        if not line.strip():
            break
        rows.append(line.split())
    return rows


def test_the_ten_best_by_the_chance_of_the_goal_and_by_the_expected_change(capsys):
    status, out, err = run_main([*GRID, "-q"], capsys)
    assert (status, err) == (0, "")
    rows = kestrel_odds.sweep(200, **GRID_ROWS)
    lines = out.splitlines()
    assert lines[0] == ("exact odds of 40 settings, simulator rules, balance 200.00: 10 base units 0.05 .. 0.50, "
                        "4 goals 10.00 .. 300.00, loss limit 100.00")
    ineligible = sum(r.ineligible is not None for r in rows)
    assert ineligible == 0 or lines[1].startswith(f"({ineligible} not eligible")
    # Every row whose rules pay a cent or more beyond a table counted, and marked in its column.
    beyond = [r for r in rows if r.ineligible is None and abs(r.expected_change + r.expected_staked / 37) >= 0.01]
    assert beyond and lines[1 + (ineligible > 0)].startswith(f"({len(beyond)} settings pay what a table would not")

    def signed(x):
        return f"{'+' if x >= 0 else '-'}{abs(x):.2f}"

    for title, key in [("the 10 best by the chance of the goal", lambda r: r.p_goal),
                       ("the 10 best by the expected change", lambda r: r.expected_change)]:
        expected = best(rows, key)
        assert table_of(lines, title) == [
            [f"{r.base_unit:.2f}", f"{r.goal:.2f}", f"{r.max_loss:.2f}", f"{100 * r.p_goal:.4f}", "%",
             signed(r.expected_change), signed(r.table_gap) if r in beyond else "-", f"{r.expected_spins:.2f}"]
            for r in expected]
    assert len(table_of(lines, "the 10 best by the chance of the goal")) == 10


def test_ineligible_settings_are_counted_and_never_among_the_best(capsys):
    status, out, _ = run_main(["5", "--base-units", "1,10", "--goals", "2,3", "--max-losses", "4", "-q"], capsys)
    lines = out.splitlines()
    assert status == 0
    assert lines[1] == "(2 not eligible: the base unit is above the goal)"
    assert [cells[0] for cells in table_of(lines, "the 10 best by the chance of the goal")] == ["1.00", "1.00"]
    status, out, _ = run_main(["5", "--base-units", "10", "--goals", "2", "--max-losses", "4", "-q"], capsys)
    assert status == 0 and "  none: no setting is eligible and worked out" in out.splitlines()


def test_the_live_rules_show_the_table_limit(capsys):
    status, out, _ = run_main(["100", "--base-units", "1", "--goals", "10:30:10", "--max-losses", "50",
                               "--rules", "live", "--max-street", "4,100", "-q"], capsys)
    assert status == 0
    lines = out.splitlines()
    assert lines[0].startswith("exact odds of 6 settings, live rules, balance 100.00: base unit 1.00, 3 goals")
    assert lines[0].endswith("2 table limits 4.00 .. 100.00")
    rows = kestrel_odds.sweep(100, base_units=1, goals=[10, 20, 30], max_losses=50, rules="live", max_street=[4, 100])
    assert [cells[3] for cells in table_of(lines, "the 10 best by the chance of the goal")] == [
        f"{r.max_street:.2f}" for r in best(rows, lambda r: r.p_goal)]


def test_every_row_in_the_csv(capsys, tmp_path):
    path = tmp_path / "rows.csv"
    status, out, _ = run_main(["5", "--base-units", "0.5,1,10", "--goals", "2,3", "--max-losses", "4", "--rules",
                               "live", "--max-street", "2,8", "--csv", str(path), "-q"], capsys)
    assert status == 0 and out.endswith(f"\nevery row written to {path}\n")
    rows = kestrel_odds.sweep(5, base_units=[0.5, 1, 10], goals=[2, 3], max_losses=4, rules="live", max_street=[2, 8])
    with open(path, newline="", encoding="utf-8") as table:
        header, *written = list(csv.reader(table))
    assert tuple(header) == kestrel_odds.SweepRow._fields
    assert len(written) == len(rows) == 12
    for row, cells in zip(rows, written):
        read = dict(zip(header, cells))
        for name in ("base_unit", "goal", "max_loss", "max_street"):
            assert float(read[name]) == getattr(row, name)
        if row.ineligible is not None:
            assert read["ineligible"] == row.ineligible
            assert all(read[name] == "" for name in ("p_goal", "outcomes", "expected_balance", "expected_change",
                                                       "expected_spins"))
            continue
        assert read["ineligible"] == ""
        for name in ("p_goal", "expected_balance", "expected_change", "expected_spins"):
            assert float(read[name]) == getattr(row, name)  # exactly: the shortest text of each float
        assert json.loads(read["outcomes"]) == row.outcomes
    assert any(row.ineligible for row in rows)


def test_the_best_one_bet_plan_in_the_csv_the_json_and_the_report(capsys, tmp_path):
    path = tmp_path / "rows.csv"
    grid = ["100", "--base-units", "1,2,30", "--goals", "10,20", "--max-losses", "50", "--best-play"]
    status, out, _ = run_main([*grid, "--csv", str(path), "-q"], capsys)
    assert status == 0
    rows = kestrel_odds.sweep(100, base_units=[1, 2, 30], goals=[10, 20], max_losses=50, best_play=True)
    with open(path, newline="", encoding="utf-8") as table:
        header, *written = list(csv.reader(table))
    assert header[10:12] == ["p_best", "efficiency"]
    for row, cells in zip(rows, written, strict=True):
        read = dict(zip(header, cells))
        if row.ineligible is not None:
            assert (read["p_best"], read["efficiency"]) == ("", "")
        else:
            assert (float(read["p_best"]), float(read["efficiency"])) == (row.p_best, row.efficiency)
            assert row.p_best >= row.p_goal * 1.2  # (the strategy is far from the best here)
    columns = next(line for line in out.splitlines() if line.strip().startswith("base unit")).split("  ")
    assert [c.strip() for c in columns if c.strip()][-2:] == ["best one-bet plan", "efficiency"]
    top = max((r for r in rows if r.p_goal is not None), key=lambda r: r.p_goal)
    assert f"{percent(top.p_best)}      {100 * top.efficiency:.1f} %" in out
    status, out, _ = run_main([*grid, "--json", "-q"], capsys)
    assert status == 0 and json.loads(out)["rows"] == [r._asdict() for r in rows]
    status, out, _ = run_main([*grid[:-1], "--json", "-q"], capsys)  # without it: no columns worked out
    assert {(r["p_best"], r["efficiency"]) for r in json.loads(out)["rows"]} == {(None, None)}


def test_the_report_as_json(capsys):
    status, out, err = run_main([*GRID, "--json", "-q"], capsys)
    assert (status, err) == (0, "")
    document = json.loads(out)
    rows = kestrel_odds.sweep(200, **GRID_ROWS)
    assert document["version"] == kestrel_odds.__version__
    assert document["settings"] == {"initial_balance": 200, "rules": "simulator", **GRID_ROWS, "max_street": None}
    assert document["count"] == len(rows) and document["ineligible"] == sum(r.ineligible is not None for r in rows)
    assert document["best_by_p_goal"] == [r._asdict() for r in best(rows, lambda r: r.p_goal)]
    assert document["best_by_expected_change"] == [r._asdict() for r in best(rows, lambda r: r.expected_change)]
    assert len(rows) > 10 and document["rows"] == [r._asdict() for r in rows]  # every row, in the sweep's order


def test_the_json_holds_every_row_of_a_sweep_too_long_to_keep_in_memory(capsys, monkeypatch):
    from kestrel_odds.cli import sweep_cli
    monkeypatch.setattr(sweep_cli, "SPOOLED", 100)  # past a row or so, the rows wait in a file
    status, out, _ = run_main(["200", "--base-units", "0.5,1,2,300", "--goals", "10:30:10", "--max-losses", "100,150",
                               "--rules", "live", "--max-street", "5,50", "--json", "-q"], capsys)
    rows = kestrel_odds.sweep(200, base_units=[0.5, 1, 2, 300], goals=[10, 20, 30], max_losses=[100, 150],
                              rules="live", max_street=[5, 50])
    assert status == 0 and json.loads(out)["rows"] == [r._asdict() for r in rows]
    assert any(r.ineligible for r in rows)  # (its row without figures: null)


@pytest.mark.parametrize("before", [None, b"the rows of an earlier sweep\n"])
def test_a_picture_that_fails_while_written_leaves_no_new_csv_either(capsys, tmp_path, monkeypatch, before):
    pytest.importorskip("matplotlib")
    from kestrel_odds.cli.pictures import PictureError

    def full_disk(fig, path, **options):
        raise PictureError(f"cannot write a picture to {str(path)!r}: No space left on device")

    monkeypatch.setattr(sweep_cli, "save", full_disk)
    rows, picture = tmp_path / "rows.csv", tmp_path / "map.png"
    if before is not None:
        rows.write_bytes(before)
    status, out, err = run_main([*GRID, "-q", "--csv", str(rows), "--plot", str(picture)], capsys)
    assert (status, out) == (1, "")
    assert err == f"kestrel-odds: cannot write a picture to {str(picture)!r}: No space left on device\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ([] if before is None else ["rows.csv"])
    assert before is None or rows.read_bytes() == before


@pytest.fixture
def drawn(monkeypatch):
    """The figures the sweep writes, laid out as written."""
    pytest.importorskip("matplotlib")
    figures = []
    real_save = sweep_cli.save

    def save(fig, path, **options):
        fig.canvas.draw()
        figures.append(fig)
        real_save(fig, path, **options)

    monkeypatch.setattr(sweep_cli, "save", save)
    return figures


@pytest.mark.parametrize("extra, setting", [
    ([], "40 settings, simulator rules, balance 200.00 10 base units 0.05 .. 0.50, 4 goals 10.00 .. 300.00, loss limit 100.00"),
    (["--max-losses", "50,100", "--rules", "live", "--max-street", "5,50"],
     "160 settings, live rules, balance 200.00 10 base units 0.05 .. 0.50, 4 goals 10.00 .. 300.00, 2 loss limits 50.00 .. 100.00, "
     "2 table limits 5.00 .. 50.00"),
    (["--rules", "live"], "40 settings, live rules, balance 200.00 10 base units 0.05 .. 0.50, 4 goals 10.00 .. "
                          "300.00, loss limit 100.00, no table limit"),
])
def test_the_heatmap_names_its_setting_and_units_and_covers_no_data(capsys, tmp_path, drawn, extra, setting):
    path = tmp_path / "sweep.png"
    status, out, _ = run_main([*GRID, *extra, "--plot", str(path), "-q"], capsys)
    assert status == 0 and out.endswith(f"\nheatmap written to {path}\n")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 10_000
    (fig,) = drawn
    assert " ".join(fig.get_suptitle().split()).startswith(f"Exact odds of {setting}")
    panels = [ax for ax in fig.axes if ax.images]
    assert len(panels) == 2
    for ax in panels:
        assert ax.get_xlabel() == "base unit (currency)" and ax.get_ylabel() == "goal (currency)"
        # The legend above the plot (over no cell); the star on its cell, drawn whole.
        assert ax.get_legend().get_window_extent().y0 >= ax.get_window_extent().y1
        (star,) = [line for line in ax.get_lines() if line.get_marker() == "*"]
        assert ax.get_window_extent().contains(*ax.transData.transform((star.get_xdata()[0], star.get_ydata()[0])))
        assert fig.bbox.contains(*star.get_window_extent().min) and fig.bbox.contains(*star.get_window_extent().max)
    chance, change = (ax.images[0].colorbar.ax.get_ylabel() for ax in panels)
    assert chance == "chance of the goal (%)" and change.startswith("expected change (currency)")


def test_with_best_play_the_heatmap_shows_each_cells_efficiency_beside_its_chance(capsys, tmp_path, drawn):
    grid = ["100", "--base-units", "1,2,30", "--goals", "10,20", "--max-losses", "50,60"]
    status, _, _ = run_main([*grid, "--best-play", "--plot", str(tmp_path / "sweep.png"), "-q"], capsys)
    assert status == 0
    (fig,) = drawn
    chance, efficiency, change = [ax for ax in fig.axes if ax.images]
    assert [ax.images[0].colorbar.ax.get_ylabel().split("\n")[0] for ax in (chance, efficiency, change)] == [
        "chance of the goal (%)", "efficiency (% of the best one-bet plan's chance)", "expected change (currency)"]
    assert efficiency.get_legend().get_title().get_text() == "Efficiency, the best over the loss limits"
    # Each cell: the best chance and the best efficiency over the loss limits, each panel its own.
    rows = kestrel_odds.sweep(100, base_units=[1, 2, 30], goals=[10, 20], max_losses=[50, 60], best_play=True)
    shown, image = chance.images[0].get_array(), efficiency.images[0].get_array()
    for y, g in enumerate([10, 20]):
        for x, b in enumerate([1, 2, 30]):
            cells = [r for r in rows if (r.base_unit, r.goal) == (b, g) and r.p_goal is not None]
            if not cells:  # (not eligible: no value, grey)
                assert image.mask[y, x]
                continue
            top = max(cells, key=lambda r: r.p_goal)
            assert (shown[y, x], image[y, x]) == (100 * top.p_goal, 100 * max(r.efficiency for r in cells))
    assert efficiency.images[0].norm.vmin == 0 and efficiency.images[0].norm.vmax >= 100
    # Without --best-play: the two panels alone.
    drawn.clear()
    status, _, _ = run_main([*grid, "--plot", str(tmp_path / "sweep.png"), "-q"], capsys)
    assert status == 0 and len([ax for ax in drawn[0].axes if ax.images]) == 2


def test_a_cell_whose_best_plan_passed_its_limits_has_no_efficiency(tmp_path, drawn):
    picture = sweep_cli.Picture({"base_unit": [1, 2], "goal": [10], "max_loss": [50], "max_street": [None]},
                                best_play=True)
    picture.add(kestrel_odds.SweepRow(1, 10, 50, None, 0.5, {}, 99.0, -1.0, 10.0, None, 0.6, 0.5 / 0.6))
    picture.add(kestrel_odds.SweepRow(2, 10, 50, None, 0.4, {}, 98.0, -2.0, 5.0, None, None, None))
    picture.draw("exact odds", str(tmp_path / "sweep.png"))
    (fig,) = drawn
    efficiency = [ax for ax in fig.axes if ax.images][1].images[0]
    shown = efficiency.get_array()
    assert shown[0, 0] == pytest.approx(100 * 0.5 / 0.6) and shown.mask[0, 1]  # (masked: drawn grey)
    assert fig.get_suptitle().endswith("; no efficiency where the best plan passes its limits")


@pytest.mark.parametrize("changes, words", [
    ([-9.5, -4.25, -1.7, float("nan")], "every one a loss: -9.50 to -1.70"),  # the README's sweep: losses alone
    ([-2.0, 0.0], "no gain: -2.00 to +0.00"),
    ([-3.0, 0.5, 2.0, 1.0], "losses red, gains green: -3.00 to +2.00"),
    ([0.25, 1.5, 3.0, 1.0], "every one a gain: +0.25 to +3.00"),
])
def test_no_loss_is_coloured_as_a_gain(tmp_path, drawn, changes, words):
    from matplotlib import colors
    picture = sweep_cli.Picture({"base_unit": [1, 2], "goal": [10, 20] if len(changes) == 4 else [10],
                                 "max_loss": [50], "max_street": [None]})
    picture.values["p_goal"] = [0.5 if c == c else float("nan") for c in changes]
    picture.values["expected_change"] = list(changes)
    picture.draw("exact odds", str(tmp_path / "sweep.png"))
    (fig,) = drawn
    image = [ax for ax in fig.axes if ax.images][1].images[0]
    assert image.colorbar.ax.get_ylabel() == f"expected change (currency)\n{words}"
    shown = [c for c in changes if c == c]
    for value in shown:  # (a loss redder than green, a gain greener than red, break-even white)
        red, green, blue, _ = image.cmap(image.norm(value))
        assert (red > green) if value < 0 else (green > red) if value > 0 else (red, green, blue) > (0.9, 0.9, 0.9)
    if min(shown) < 0 < max(shown):  # diverging, centred on 0: a loss as deep as a gain as strong
        assert isinstance(image.norm, colors.CenteredNorm) and image.norm.vcenter == 0
        assert image.norm(-1.0) == pytest.approx(1 - image.norm(1.0))
    else:  # one hue, from nothing at 0 to the largest change
        assert image.cmap.name in ("Reds_r", "Greens") and 0 in (image.norm.vmin, image.norm.vmax)
    assert tuple(image.cmap.get_bad()[:3]) == colors.to_rgb("lightgrey")  # (not eligible)


@pytest.mark.parametrize("corner", [(0, 0), (39, 0), (0, 39), (39, 39)])
def test_the_best_settings_star_is_drawn_whole_at_a_corner_of_many_cells(tmp_path, drawn, corner):
    units, goals = [round(0.01 * n, 2) for n in range(1, 41)], list(range(10, 50))
    picture = sweep_cli.Picture({"base_unit": units, "goal": goals, "max_loss": [50], "max_street": [None]})
    for g in goals:
        for b in units:
            at = (units.index(b), goals.index(g)) == corner
            picture.add(kestrel_odds.SweepRow(b, g, 50, None, 0.9 if at else 0.5, {}, 99.0, -0.5 if at else -1.0,
                                              10.0, None))
    picture.draw("exact odds", str(tmp_path / "sweep.png"))
    (fig,) = drawn
    for ax in (ax for ax in fig.axes if ax.images):
        (star,) = [line for line in ax.get_lines() if line.get_marker() == "*"]
        assert (star.get_xdata()[0], star.get_ydata()[0]) == corner
        frame, extent = ax.get_window_extent(), star.get_window_extent()
        assert extent.width > frame.width / 40  # larger than its cell: it passes the frame
        assert not star.get_clip_on() and fig.bbox.contains(*extent.min) and fig.bbox.contains(*extent.max)


def test_the_picture_keeps_the_best_of_the_inputs_it_does_not_show():
    picture = sweep_cli.Picture({"base_unit": [1, 2, 3], "goal": [10, 20], "max_loss": [50, 60], "max_street": [None]})
    assert (picture.x.field, picture.y.field) == ("base_unit", "goal")
    assert [i.field for i in picture.others] == ["max_loss"]
    rows = kestrel_odds.sweep(100, base_units=[1, 2, 3], goals=[10, 20], max_losses=[50, 60])
    for row in rows:
        picture.add(row)
    for n, (b, g) in enumerate([(b, g) for g in [10, 20] for b in [1, 2, 3]]):
        cells = [r for r in rows if (r.base_unit, r.goal) == (b, g)]
        # Each panel the best of its own figure: the chance and the change of a cell may come from two loss limits.
        assert (picture.p_goal[n], picture.change[n]) == (max(r.p_goal for r in cells),
                                                          max(r.expected_change for r in cells))
    assert picture.best == max(rows, key=lambda r: r.p_goal)
    assert picture.best_of["expected_change"] == max(rows, key=lambda r: r.expected_change)
    assert picture.best != picture.best_of["expected_change"]  # (the case the panels' own stars are for)


def test_the_command_runs_the_subcommand():
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", "sweep", "100", "--base-units", "1,2", "--goals",
                           "10", "--max-losses", "50"], capture_output=True, text=True,
                          env=python_environment([BUILD_DIR]), timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("exact odds of 2 settings, simulator rules, balance 100.00: 2 base units")


def test_ctrl_c_ends_a_long_sweep_at_once_with_status_130():
    # Each setting is 51 million states, many seconds of work.
    child = subprocess.Popen([sys.executable, "-m", "kestrel_odds", "sweep", "10000", "--base-units", "0.001,0.002",
                              "--goals", "100", "--max-losses", "10000", "--workers", "2", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=python_environment([BUILD_DIR]),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Once the helper's thread is there beside the calling thread (the
    # other worker), the settings are in work.
    deadline = time.monotonic() + 60
    while len(os.listdir(f"/proc/{child.pid}/task")) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    sent = time.perf_counter()
    out, err = child.communicate(timeout=120)
    # The workers would take seconds more: they stopped, and the command
    # waited for them, within this.
    assert time.perf_counter() - sent < 1.0
    assert (child.returncode, out, err) == (130, "", "kestrel-odds: interrupted\n")


def test_a_base_unit_the_search_would_not_take_is_listed_as_not_eligible(capsys):
    # As `kestrel-odds ... --base-units 0,-1` lists it, and kestrel_odds.sweep.
    status, out, err = run_main(["200", "--base-units", "0:0.3:0.1", "--goals", "20", "--max-losses", "100"], capsys)
    assert (status, err) == (0, "")
    assert out.splitlines()[:2] == [
        "exact odds of 4 settings, simulator rules, balance 200.00: 4 base units 0.00 .. 0.30, goal 20.00, "
        "loss limit 100.00", "(1 not eligible: the base unit is not above zero)"]


RESTART = "with these settings a run can restart at the same balance forever: stakes and payouts round to the same cents"


@pytest.mark.parametrize("base_units, goals, headline, left_out", [
    # One word for one cause, and the range from the least value to the greatest, whatever the order.
    ("0.1,-0.2,0", "20", "3 base units -0.20 .. 0.10, goal 20.00",
     {"not eligible": {"the base unit is not above zero": 2}}),
    ("300,0.1,-1", "20,500", "3 base units -1.00 .. 300.00, 2 goals 20.00 .. 500.00",
     {"not eligible": {"the base unit is not above zero": 2, "the base unit is above the goal": 1,
                       "the base unit is above the initial balance": 1}}),
    # A setting the engine will not work out is a row that says why; the others are worked out.
    ("0.001,0.005,0.01,1e-300", "20", "4 base units 1e-300 .. 0.01, goal 20.00", {"not worked out": {RESTART: 1}}),
    ("0.1", "20,1e6", "base unit 0.10, 2 goals 20.00 .. 1000000.00",
     {"not worked out": {"too large to work out exactly: exact odds for these settings would keep more than "
                         "4000000 levels (high-water marks between the balance and the goal), their limit": 1}}),
])
def test_rows_without_figures_say_why_in_the_rows_and_the_summary_alike(capsys, tmp_path, base_units, goals, headline,
                                                                      left_out):
    path = tmp_path / "rows.csv"
    args = ["200", "--base-units", base_units, "--goals", goals, "--max-losses", "100", "-q"]
    status, out, err = run_main([*args, "--csv", str(path)], capsys)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0].endswith(f": {headline}, loss limit 100.00")
    with open(path, newline="", encoding="utf-8") as table:
        rows = list(csv.DictReader(table))
    counted = {word: collections.Counter(row[column] for row in rows if row[column])
               for word, column in (("not eligible", "ineligible"), ("not worked out", "not_worked_out"))}
    assert {word: dict(causes) for word, causes in counted.items() if causes} == left_out
    assert lines[1:1 + sum(map(len, left_out.values()))] == [
        f"({n} {word}: {why})" for word, causes in counted.items() for why, n in causes.most_common()]
    assert all(row["p_goal"] == "" for row in rows if row["ineligible"] or row["not_worked_out"])
    assert any(row["p_goal"] for row in rows)  # the rest worked out
    status, out, _ = run_main([*args, "--json"], capsys)
    document = json.loads(out)
    assert status == 0 and len(document["rows"]) == len(rows)
    assert (document["ineligible"], document["not_worked_out"]) == tuple(
        sum(counted[word].values()) for word in ("not eligible", "not worked out"))


# ---- The count of settings, the bar, and the CSV whole or not at all -----------------------

def run_command(args, *, timeout=120, **popen):
    """(status, stdout, stderr) of `kestrel-odds sweep ARGS` in a child process."""
    done = subprocess.run([sys.executable, "-m", "kestrel_odds", "sweep", *args], capture_output=True, text=True,
                          env=python_environment([BUILD_DIR.resolve()]), timeout=timeout, **popen)
    return done.returncode, done.stdout, done.stderr


HUGE = ["200", "--base-units", "0.00001:0.99999:0.00001", "--goals", "1:99999:1", "--max-losses", "1:99999:1"]


def limit_memory():
    import resource
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


@pytest.mark.parametrize("args, status, message", [
    # About 10^15 settings: counted and refused before any work, with the way to raise the limit.
    (HUGE, 2, "kestrel-odds sweep: error: 999970000299999 settings are more than --max-settings 1000000: narrow "
              "the ranges, or raise the limit with --max-settings N"),
    ([*HUGE, "--plot", "huge.png"], 2, "999970000299999 settings are more than --max-settings 1000000"),
    ([*GRID, "--max-settings", "39"], 2, "kestrel-odds sweep: error: 40 settings are more than --max-settings 39"),
    # Raised: the picture's cells alone exceed the memory, refused in one line.
    pytest.param([*HUGE, "--plot", "huge.png", "--max-settings", str(10**16)], 1,
                 "kestrel-odds: not enough memory for this sweep: narrow the ranges, or leave out --plot",
                 marks=pytest.mark.skipif(SANITIZED, reason="needs a limit of the address space")),
])
def test_the_settings_are_counted_before_any_work(tmp_path, args, status, message):
    got, out, err = run_command([*args, "-q"], cwd=tmp_path, preexec_fn=limit_memory)
    assert (got, out) == (status, "")
    assert message in err.splitlines()[-1] and "Traceback" not in err, err
    assert status == 2 or err.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def test_as_many_settings_as_the_limit_are_worked_out(capsys):
    status, out, _ = run_main([*GRID, "--max-settings", "40", "-q"], capsys)
    assert status == 0 and out.startswith("exact odds of 40 settings")


def test_the_bar_shows_the_settings_done_of_all_and_the_time_left():
    pytest.importorskip("tqdm")
    import fcntl
    import pty
    import struct
    import termios
    # 12 settings of some 0.3 s each on one worker, a chain each: past the bar's delay.
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 100 columns
    child = subprocess.Popen([sys.executable, "-m", "kestrel_odds", "sweep", "200", "--base-units",
                              "0.001,0.0011,0.0012", "--goals", "22", "--max-losses", "200,201,202,203",
                              "--workers", "1"],
                             stdout=subprocess.PIPE, stderr=terminal, env=python_environment([BUILD_DIR]))
    os.close(terminal)
    seen = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the child has closed the terminal
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    child.communicate(timeout=120)
    assert child.returncode == 0
    shown = seen.decode()
    assert "working out the settings: " in shown and "/12|" in shown and " left" in shown, shown


def test_a_full_disk_is_one_line_and_status_1():
    status, out, err = run_command([*GRID, "--csv", "/dev/full", "-q"])
    assert (status, out) == (1, "")
    assert err == "kestrel-odds: cannot write the rows to '/dev/full': No space left on device\n"
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "kestrel_odds", "sweep", *GRID, "--csv", "-", "-q"], stdout=full,
                              stderr=subprocess.PIPE, text=True, env=python_environment([BUILD_DIR]), timeout=120)
    assert (done.returncode, done.stderr) == (1, "kestrel-odds: cannot write the rows to standard output: No space left on device\n")


def limit_file_size():
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def test_a_csv_that_cannot_be_written_whole_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("the rows of before\n")
    status, out, err = run_command([*GRID, "--csv", str(path), "-q"], preexec_fn=limit_file_size)
    assert (status, out) == (1, "")
    assert err == f"kestrel-odds: cannot write the rows to '{path}': File too large\n"
    assert path.read_text() == "the rows of before\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rows.csv"]
    status, _, _ = run_command([*GRID, "--csv", str(path), "-q"])  # without the limit: every row, in its place
    assert status == 0 and path.read_text().count("\n") == 41
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rows.csv"]


def test_ctrl_c_leaves_no_partial_csv(tmp_path):
    path = tmp_path / "rows.csv"
    # Quick settings first (the rows reach the file), then long ones.
    child = subprocess.Popen([sys.executable, "-m", "kestrel_odds", "sweep", "10000", "--base-units",
                              ",".join([*(str(5 * i) for i in range(1, 2001)), "0.001"]), "--goals", "100", "--max-losses", "10000", "--csv", str(path),
                              "--workers", "1", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=python_environment([BUILD_DIR]),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while not any(p.name.endswith(".partial") and p.stat().st_size > 1000 for p in tmp_path.iterdir()) \
            and time.monotonic() < deadline:
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert (child.returncode, out, err) == (130, "", "kestrel-odds: interrupted\n")
    assert list(tmp_path.iterdir()) == []


def test_a_dash_writes_the_csv_to_standard_output(tmp_path):
    path = tmp_path / "rows.csv"
    status, _, _ = run_command([*GRID, "--csv", str(path), "-q"])
    assert status == 0
    status, out, err = run_command([*GRID, "--csv", "-", "-q"], cwd=tmp_path)
    assert status == 0 and out == path.read_text()
    assert err.startswith("exact odds of 40 settings") and "every row written" not in err  # the report, beside it
    assert list(tmp_path.iterdir()) == [path]


def test_each_panel_marks_its_own_best_in_full_and_hatches_what_no_table_pays(capsys, tmp_path, drawn):
    grid = {"base_units": [0.001, 0.05, 0.1], "goals": [20, 40], "max_losses": [100, 10000]}
    status, _, _ = run_main(["200", "--base-units", "0.001,0.05,0.1", "--goals", "20,40", "--max-losses", "100,10000",
                             "--plot", str(tmp_path / "sweep.png"), "-q"], capsys)
    assert status == 0
    rows = kestrel_odds.sweep(200, **grid)
    (fig,) = drawn
    chance, change = [ax for ax in fig.axes if ax.images]
    for ax, field, words in ((chance, "p_goal", "best chance of the goal"),
                             (change, "expected_change", "best expected change")):
        top = max(rows, key=lambda r: getattr(r, field))
        (star,) = [line for line in ax.get_lines() if line.get_marker() == "*"]
        assert (star.get_xdata()[0], star.get_ydata()[0]) == (grid["base_units"].index(top.base_unit),
                                                              grid["goals"].index(top.goal))
        label = " ".join(star.get_label().split())
        assert label.startswith(f"{words} ") and (
            f": base unit {top.base_unit:g}, goal {top.goal:.2f}, loss limit {top.max_loss:.2f}" in label)
        assert top.beyond_table and label.endswith(f"(its rules pay +{top.table_gap:.2f} a run beyond a table)")
        # Hatched: the cells whose row (the best over the loss limits by the panel's figure) pays more than a table.
        hatched = {(b, g) for b in grid["base_units"] for g in grid["goals"]
                   if max((r for r in rows if (r.base_unit, r.goal) == (b, g)),
                          key=lambda r: getattr(r, field)).table_gap >= 0.01}
        (marks,) = [c for c in ax.collections if getattr(c, "hatches", None)]  # (a filled contour's, by level)
        assert list(marks.hatches) == ["///"]
        drawn_over = {(b, g) for x, b in enumerate(grid["base_units"]) for y, g in enumerate(grid["goals"])
                      if any(path.contains_point((x, y)) for path in marks.get_paths())}
        assert drawn_over == hatched and hatched
        legend = [text.get_text() for text in ax.get_legend().get_texts()]
        assert "hatched: its rules pay more than a table would (a cent or more a run)" in legend
    best_chance = max(rows, key=lambda r: r.p_goal)
    best_change = max(rows, key=lambda r: r.expected_change)
    assert best_chance != best_change  # (the case each panel's own star is for)
