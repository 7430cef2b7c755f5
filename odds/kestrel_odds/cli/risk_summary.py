"""The risk along a run as a report shows it: a few figures of an exact
result's drawdown, duration and tail, as plain data (for JSON too). The
command's table, its JSON and the main job read them; the falls a report
lists are kestrel_odds.cli.falls's."""
from typing import Any

from ..odds import ExactOdds
from ..risk import LEVEL
from ..settings import balance, cents

# The drawdowns a report shows, as shares of the loss limit; the quantiles of spins.
DRAWDOWN_SHARES = (0.25, 0.5, 1.0)
SPINS_QUANTILES = (0.5, 0.95)


def summary(odds: ExactOdds, max_loss: float, level: float = LEVEL) -> dict[str, Any]:
    """The figures a report shows, as plain data (for JSON too)."""
    median, p95 = (odds.spins_quantile(q) for q in SPINS_QUANTILES)
    falls = [(share, balance(cents("max_loss", share * max_loss))) for share in DRAWDOWN_SHARES]
    return {
        "drawdown": [{"share_of_loss_limit": share, "amount": amount, "probability": odds.p_drawdown(amount)}
                     for share, amount in falls],
        "spins": {"median": median, "p95": p95,
                  "mean": odds.expected_spins, "left": odds.spins_left},
        "value_at_risk": {"level": level, "value_at_risk": odds.value_at_risk(level),
                          "expected_shortfall": odds.expected_shortfall(level)},
    }
