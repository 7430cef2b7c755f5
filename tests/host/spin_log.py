"""The virtual table's console: one line per spin, in aligned columns, money
with two decimals. Hand `SpinLog(...)` to the table as its `on_spin`."""


def bet_result(spin):
    """Whether the spin's bets won (paid back more than their stake), lost
    (less), broke even, or there were none ("-")."""
    stake = sum(spin.stakes.values())
    if not stake:
        return "-"
    return "won" if spin.payout > stake else "lost" if spin.payout < stake else "even"


class SpinLog:
    HEADER = f"{'spin':>5}  {'step':>4}  {'stake':>9}  {'result':>6}  {'bet':>4}  {'balance':>9}"

    def __init__(self, step_of, out=print):
        """`step_of(stake)` names the progression step a stake (in money) belongs to, or None."""
        self.step_of = step_of
        self.out = out
        self.lines = 0

    def __call__(self, spin):
        if self.lines == 0:
            self.out(self.HEADER)
        stake = sum(spin.stakes.values()) / 100
        step = self.step_of(stake) if stake else None
        self.out(f"{spin.spin:>5}  {'-' if step is None else step:>4}  {stake:>9.2f}  {spin.result:>6}"
                 f"  {bet_result(spin):>4}  {spin.money_after / 100:>9.2f}")
        self.lines += 1
