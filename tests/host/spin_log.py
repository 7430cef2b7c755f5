"""The virtual table's console: one line per spin, in aligned columns, money
with two decimals. Hand `SpinLog(...)` to the table as its `on_spin`."""


class SpinLog:
    HEADER = f"{'spin':>5}  {'step':>4}  {'stake':>9}  {'result':>6}  {'balance':>9}"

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
                 f"  {spin.money_after / 100:>9.2f}")
        self.lines += 1
