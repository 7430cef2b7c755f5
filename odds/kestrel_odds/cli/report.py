"""The one-page risk report of an exact result (matplotlib, the `plot`
extra): the final-balance distribution with the start and the goal marked,
the drawdown curve and the duration curve."""
from pathlib import Path

from ..odds import ExactOdds
from .output import setting_heading
from .pictures import PERCENT, distribution_bars, in_money, legend_above, pyplot, save, wrapped
from ..settings import opening


def draw(odds: ExactOdds, goal: float, path: str | Path, title: str | None = None,
         currency: str | None = None) -> None:
    """Writes the page to `path`, in the format its suffix names, its
    amounts in `currency` where it is named, its chances in per cent. Raises
    OSError (a PictureError, whose text says where and why) when it cannot be written, ChainTooLarge when the risk passes
    the engine's limits."""
    plt = pyplot()
    start, target = odds.initial_balance, opening(odds.initial_balance, goal, goal).target
    curve, spins = odds.drawdown_curve, odds.spins_distribution
    fig, (final, fall, duration) = plt.subplots(3, 1, figsize=(8.27, 11.69))  # an A4 page
    heading = title or (f"Risk of a run, {odds.rules} rules: goal reached {100 * odds.p_goal:.2f} %, "
                        f"value at risk (95 %) {odds.value_at_risk():.2f}")
    setting = odds._setting  # noqa: SLF001 - the package's own result
    if setting is not None:  # (the setting it was worked out from: every page says which)
        heading += "\n" + wrapped(setting_heading("Setting", setting, target), 85)
    fig.suptitle(heading)

    balances = [b for b, _ in odds.balance_distribution]
    span = max([*balances, target]) - min([*balances, start])
    # (The bars over the lines: a run that ends at its goal shows its bar there.)
    distribution_bars(final, odds.balance_distribution, max(span / 300, 0.01), label="chance of a final balance")
    unit = f" {currency}" if currency else ""
    final.axvline(start, color="grey", linestyle=":", label=f"start {start:.2f}{unit}")
    final.axvline(target, color="green", linestyle="-.", label=f"goal {target:.2f}{unit}")
    final.axvline(odds.expected_balance, color="red", linestyle="--", label=f"mean {odds.expected_balance:.2f}{unit}")
    final.set_xlabel(in_money("final balance", currency))
    final.set_ylabel("chance (%)")
    legend_above(final, "Where the run ends")

    fall.step([start - b for b, _ in curve], [PERCENT * p for _, p in curve], where="post", color="purple")
    fall.set_xlabel(in_money("fall below the start, at least", currency))
    fall.set_ylabel("chance (%)")
    fall.set_ylim(0, 1.02 * PERCENT)
    fall.set_title("How far the balance falls on the way (drawdown)")
    fall.grid(alpha=0.3)

    last = odds.spins_quantile(0.999)
    shown = [(n, p) for n, p in spins if n <= last]
    done, cumulative = 0.0, []
    for _, p in shown:
        done += p
        cumulative.append(done)
    duration.bar([n for n, _ in shown], [PERCENT * p for _, p in shown], width=1.0, color="teal",
                 label="chance of ending after n spins")
    twin = duration.twinx()
    twin.plot([n for n, _ in shown], [PERCENT * c for c in cumulative], color="black", label="ended by then")
    twin.set_ylim(0, 1.02 * PERCENT)
    twin.set_ylabel("ended by then (%)")
    for q, style in ((0.5, ":"), (0.95, "--")):
        n = odds.spins_quantile(q)
        duration.axvline(n, color="grey", linestyle=style, label=f"{100 * q:.0f} % end within {n} spins")
    duration.set_xlabel("spins (to the 99.9th percentile)")
    duration.set_ylabel("chance (%)")
    legend_above(duration, f"How long the run lasts (mean {odds.expected_spins:.1f} spins)", [twin])

    fig.tight_layout(rect=(0, 0, 1, 0.95))
    save(fig, path)
