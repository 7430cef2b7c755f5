"""kestrel-odds' risk along the run: its lines under the outcome table, its
part of --json, and --report's one-page picture."""
import json

import pytest

import kestrel_odds
from kestrel_odds import risk
from kestrel_odds.cli import odds_cli, risk_summary
from conftest import run_main
from test_odds_command import no_work  # noqa: F401 - the fixture

SETTING = ["0.1", "200", "20", "100"]


def test_the_report_shows_the_risk_under_the_outcomes(capsys):
    status, out, _ = run_main(SETTING, capsys)
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    lines = out.splitlines()
    at = lines.index("risk along the run")
    assert status == 0 and lines.index("outcome") < at
    rows = [line.split("  ")[1:] for line in lines[at + 1:at + 7]]
    rows = [(r[0].strip(), "  ".join(r[1:]).strip()) for r in rows]
    falls = odds_cli.falls(odds)
    deepest, reached = falls["deepest"], falls["reached"]
    assert rows == [
        ("deepest fall a run can take", f"{deepest['amount']:.2f} below the start, with a chance of "
                                        f"{100 * odds.p_drawdown(deepest['amount']):.4f} %"),
        *[(f"fall reached by at least {c} % of runs", f"{d['amount']:.2f} below the start "
                                                       f"({100 * odds.p_drawdown(d['amount']):.4f} %)")
          for c, d in zip((50, 5, 1), reached)],
        ("spins, median / 95th percentile", f"{odds.spins_quantile(0.5)} / {odds.spins_quantile(0.95)}"),
        ("value at risk, 95 %", f"a loss of {odds.value_at_risk():.2f} (expected shortfall "
                                f"{odds.expected_shortfall():.2f})"),
    ]


@pytest.mark.parametrize("setting", [(0.1, 200, 20, 100, "simulator", None), (1, 100, 10, 50, "live", None),
                                     (0.5, 100, 30, 60, "live", 4), (1, 100, 10, 50, "simulator", None)])
def test_the_falls_are_the_deepest_reached_with_their_chances(setting):
    # Proven on the drawdown's own question, p_drawdown, a cent at a time:
    # a fall of the amount shown happens with the chance asked at least, one
    # cent deeper with less; and nothing falls deeper than the deepest.
    *amounts, rules, max_street = setting
    odds = kestrel_odds.exact_odds(*amounts, rules=rules, max_street=max_street)
    figures = odds_cli.falls(odds)
    deepest = figures["deepest"]["amount"]
    assert odds.p_drawdown(deepest) == figures["deepest"]["probability"] > 0
    assert odds.p_drawdown(deepest + 0.01) == 0
    assert 0 < deepest <= amounts[3]
    for d in figures["reached"]:
        assert odds.p_drawdown(d["amount"]) == d["probability"] >= d["chance_at_least"] - 1e-12
        assert odds.p_drawdown(round(d["amount"] + 0.01, 2)) < d["chance_at_least"]


def test_the_loss_limit_row_says_why_the_run_stopped(capsys):
    # A run stops when its next stake would pass the limit, so it never falls
    # the whole loss limit: the words say so, and the deepest fall is less.
    status, out, _ = run_main(["1", "100", "10", "50", "--rules", "live"], capsys)
    odds = kestrel_odds.exact_odds(1, 100, 10, 50, rules="live")
    assert status == 0 and "  stopped: the next stake would pass the loss limit (Lost)  " in out
    assert odds.p_drawdown(50) == 0 and "deepest fall a run can take" in out
    assert "the loss limit)" not in out  # (no rows at shares of the limit, which read 0 % there)


def test_the_json_holds_the_risk(capsys):
    status, out, _ = run_main([*SETTING, "--rules", "live", "--max-street", "20", "--json"], capsys)
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live", max_street=20)
    assert status == 0 and json.loads(out)["risk"] == json.loads(json.dumps(
        {**risk_summary.summary(odds, 100), "falls": odds_cli.falls(odds)}))


def test_a_risk_past_its_limits_is_said_and_the_rest_stands(capsys, monkeypatch):
    monkeypatch.setattr(risk, "CHAIN_LIMITS", (20, *risk.CHAIN_LIMITS[1:]))
    status, out, _ = run_main(SETTING, capsys)
    lines = out.splitlines()
    assert status == 0 and "56.4859 %" in out
    refusal = lines[lines.index("risk along the run") + 1]
    assert refusal.startswith("  too large to work out exactly: the risk of these settings would take more than 10 ")
    status, out, _ = run_main([*SETTING, "--json"], capsys)
    assert status == 0 and json.loads(out)["risk"] == {"refused": refusal.strip()}


@pytest.mark.parametrize("outputs", [["--report", "{r}"], ["--plot", "{p}", "--report", "{r}"],
                                     ["--report", "{r}", "--plot", "{p}", "--json"]])
def test_a_report_whose_risk_passes_its_limits_is_refused_before_any_output(tmp_path, capsys, monkeypatch, outputs):
    # All the outputs or none: not the final balance's picture first, then the report refused.
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(risk, "CHAIN_LIMITS", (20, *risk.CHAIN_LIMITS[1:]))
    outputs = [word.format(p=tmp_path / "p.png", r=tmp_path / "r.png") for word in outputs]
    status, out, err = run_main([*SETTING, *outputs], capsys)
    assert (status, out) == (1, "") and list(tmp_path.iterdir()) == []
    assert err == ("kestrel-odds: --report: no report drawn: too large to work out exactly: the risk of these "
                   "settings would take more than 10 states, its limit\n")


@pytest.mark.parametrize("suffix, magic", [("png", b"\x89PNG\r\n\x1a\n"), ("svg", b"<?xml"), ("pdf", b"%PDF")])
def test_the_report_page_is_written(tmp_path, capsys, monkeypatch, suffix, magic):
    pytest.importorskip("matplotlib")
    import matplotlib.axes
    import matplotlib.figure

    marks, titles = [], []
    real_axvline, real_title = matplotlib.axes.Axes.axvline, matplotlib.axes.Axes.set_title

    def axvline(self, x=0, **kwargs):
        marks.append((x, kwargs.get("label")))
        return real_axvline(self, x, **kwargs)

    def set_title(self, text, *args, **kwargs):
        titles.append(text)
        return real_title(self, text, *args, **kwargs)

    legends, headings, xlabels = [], [], []
    real_legend, real_suptitle = matplotlib.axes.Axes.legend, matplotlib.figure.Figure.suptitle
    real_xlabel = matplotlib.axes.Axes.set_xlabel

    def legend(self, *args, **kwargs):
        legends.append((kwargs.get("title"), kwargs.get("bbox_to_anchor"), kwargs.get("loc")))
        return real_legend(self, *args, **kwargs)

    def suptitle(self, text, *args, **kwargs):
        headings.append(text)
        return real_suptitle(self, text, *args, **kwargs)

    def set_xlabel(self, text, *args, **kwargs):
        xlabels.append(text)
        return real_xlabel(self, text, *args, **kwargs)

    monkeypatch.setattr(matplotlib.axes.Axes, "axvline", axvline)
    monkeypatch.setattr(matplotlib.axes.Axes, "set_title", set_title)
    monkeypatch.setattr(matplotlib.axes.Axes, "legend", legend)
    monkeypatch.setattr(matplotlib.axes.Axes, "set_xlabel", set_xlabel)
    monkeypatch.setattr(matplotlib.figure.Figure, "suptitle", suptitle)
    page = tmp_path / f"risk.{suffix}"
    status, out, _ = run_main([*SETTING, "--report", str(page)], capsys)
    assert status == 0 and out.endswith(f"\nrisk report written to {page}\n")
    assert page.read_bytes().startswith(magic)
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    assert marks[:2] == [(200.0, "start 200.00"), (220.0, "goal 220.00")]
    assert (odds.spins_quantile(0.5), f"50 % end within {odds.spins_quantile(0.5)} spins") in [
        (x, label) for x, label in marks]
    # The panels' legends sit above their plots (over no data), under the panels' titles.
    assert titles == ["How far the balance falls on the way (drawdown)"]
    assert legends == [(title, (0.5, 1.0), "lower center") for title in
                       ("Where the run ends", f"How long the run lasts (mean {odds.expected_spins:.1f} spins)")]
    assert " ".join(headings[0].split()) == (
        "Risk of a run, simulator rules: goal reached 56.49 %, value at risk (95 %) 42.80 Setting, simulator rules: "
        "base unit 0.10, balance 200.00, goal +20.00 (balance 220.00), loss limit 100.00")
    assert [label for label in xlabels if "balance" in label or "fall" in label] == [
        "final balance (currency)", "fall below the start, at least (currency)"]


@pytest.mark.parametrize("name, message", [("/no/such/folder/risk.png", "not a writable file in an existing folder"),
                                           ("risk.nosuchformat", "its suffix names no format of")])
def test_a_report_that_cannot_be_written_fails_before_any_work(no_work, capsys, name, message):  # noqa: F811
    pytest.importorskip("matplotlib")
    status, out, err = run_main([*SETTING, "--report", name], capsys)
    assert (status, out) == (1, "") and err.startswith(f"kestrel-odds: cannot write a picture to {name!r}: ")
    assert message in err


@pytest.fixture
def pages(monkeypatch):
    """The figures the report page and the --plot picture write, as written."""
    pytest.importorskip("matplotlib")
    from kestrel_odds.cli import report

    figures = []
    for module in (report, odds_cli):
        real = module.save

        def save(fig, path, real=real, **options):
            fig.canvas.draw()
            figures.append(fig)
            real(fig, path, **options)

        monkeypatch.setattr(module, "save", save)
    return figures


def test_the_pictures_give_chances_in_per_cent_and_money_in_the_currency_told(tmp_path, pages):
    from kestrel_odds.cli import report

    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100, rules="live")
    report.draw(odds, 20, tmp_path / "page.png", title="Risk of a live run", currency="EUR")
    (page,) = pages
    final, fall, duration, twin = page.axes
    assert [ax.get_xlabel() for ax in (final, fall)] == ["final balance (EUR)", "fall below the start, at least (EUR)"]
    assert [ax.get_ylabel() for ax in (final, fall, duration, twin)] == ["chance (%)", "chance (%)", "chance (%)",
                                                                         "ended by then (%)"]
    assert [text.get_text() for text in final.get_legend().get_texts()][:2] == ["start 200.00 EUR", "goal 220.00 EUR"]
    # The heights are per cent: the bars of the final balance sum to 100, the fall starts at 100.
    assert sum(bar.get_height() for bar in final.patches) == pytest.approx(100, abs=1e-9)
    assert fall.get_lines()[0].get_ydata()[-1] == pytest.approx(100 * odds.drawdown_curve[-1][1])
    assert 99.9 <= max(twin.get_lines()[0].get_ydata()) <= 100  # (drawn to the 99.9th percentile)


def test_a_run_that_always_reaches_its_goal_shows_its_bar_over_the_goal_line(capsys, tmp_path, pages):
    # Every run of this setting ends at the goal or a cent or so past it.
    status, _, _ = run_main(["0.0001", "200", "20", "100", "--plot", str(tmp_path / "p.png"), "-q"], capsys)
    assert status == 0
    (fig,) = pages
    (ax,) = fig.axes
    goal = next(line for line in ax.get_lines() if line.get_label().startswith("goal "))
    at_goal = [bar for bar in ax.patches if bar.get_x() <= 220 <= bar.get_x() + bar.get_width()]
    assert at_goal and all(bar.get_zorder() > goal.get_zorder() for bar in at_goal)
    assert max(bar.get_height() for bar in at_goal) > 50 and ax.get_ylim()[1] > max(b.get_height() for b in ax.patches)
    assert ax.get_ylabel() == "chance of a final balance (%)"
