"""The virtual casino table: the `Wheelhouse` double of a live run.

It models a real table rather than recording calls alone:

- chips lie on streets, splits and numbers; a chip is selected first
  (`click_at_base_unit`), each position click puts one of it down and takes
  its value from the table's money; `click_at(x, y)` finds the number cell
  under the point through the table's layout;
- `find_best_combination` makes an amount of real chips, greedily;
- the repeat button puts the previous spin's bet back on the emptied table,
  the double button doubles every stake;
- a seeded clock of rounds (betting window, then the spin) drives the wheel:
  when a spin ends its result is drawn from a seeded wheel, the winning chips
  are paid into the money and the table is cleared;
- `is_light`, `can_I_bet`, `bet_time_closed` and `result_check` answer as
  that clock says. Like the host's own, `can_I_bet` and `bet_time_closed`
  wait for the table (the fake clock moves on) and answer true; `miss_rate`
  makes `can_I_bet` answer false at once now and then, as a host that timed
  out (a pass without bets, or a spin whose result is not read);
- everything else (voice, storage, e-mail, formatting) is recorded.

Whatever a real table would refuse (a bet while betting is closed, a click
beside every cell, a chip it does not have, more than the money) raises
TableError, an AssertionError, so the run stops there and the test fails.
Money is held in whole cents.
"""
import collections
import random
from dataclasses import dataclass, field

from table_layouts import cell_at, layout_of
from virtual_screen import MouseController

CHIPS = (1000, 500, 100, 25, 10, 5, 2, 1, 0.5, 0.2, 0.1)
LA_PARTAGE_TABLES = ("French Roulette La Partage", "Roulette La Partage")
# Item 3 is the limit per street, in base units.
STREET_LIMIT_ITEM = 3
MAX_BETS = [1, 1000, 2000, 5000, 10000, 50000]
# What each kind of bet returns, its own stake included.
RETURNS = {"street": 12, "split": 18, "number": 36}


class TableError(AssertionError):
    """The table refuses what the strategy just did."""


def cents(amount):
    return round(amount * 100)


def hours_minutes_seconds(seconds):
    """The host's text of a duration in whole seconds."""
    hours, rest = divmod(seconds, 3600)
    return f"{hours:02d}:{rest // 60:02d}:{rest % 60:02d}"


def greedy_chips(chips, amount):
    """The amount made of the biggest chips first: chip -> count, biggest first."""
    left = cents(amount)
    if left < 0:
        raise TableError(f"no chips make {amount!r}")
    mapping = {}
    for chip in chips:
        count, left = divmod(left, cents(chip))
        if count:
            mapping[chip] = count
    if left:
        raise TableError(f"the chips {chips} cannot make {amount!r}")
    return mapping


def covers(target, result):
    kind, *numbers = target
    if kind == "street":
        street, = numbers
        return result != 0 and (result + 2) // 3 == street
    return result in numbers


@dataclass
class Round:
    """One spin of the table, from the opening of its betting window to its result."""
    spin: int
    opens: float
    closes: float
    ends: float
    result: int
    money_before: int                      # cents, when the window opened
    stakes: dict = field(default_factory=dict)   # target -> cents, as the spin found them
    payout: int = 0
    money_after: int = 0


class NameList:
    """`Wheelhouse.la_partage_tables`: the membership test is recorded."""

    def __init__(self, trace, names):
        self.trace = trace
        self.names = list(names)

    def __contains__(self, name):
        self.trace.record("Wheelhouse.la_partage_tables.__contains__", name)
        return name in self.names

    def __iter__(self):
        return iter(self.names)


class VirtualTable:
    def __init__(self, *, trace, clock, screen, casino, table, seed, money, history=None, wheel=(),
                 light_for=0.0, window=(12.0, 18.0), spinning=(8.0, 12.0), poll_time=0.2, miss_rate=0.0,
                 chips=CHIPS, max_bets=MAX_BETS, la_partage_tables=LA_PARTAGE_TABLES, base_units=None,
                 on_spin=None):
        self.trace = trace
        self.clock = clock
        self.screen = screen
        self.casino = casino
        self.table = table
        self.chips = tuple(chips)
        self.max_bets_answer = list(max_bets) if max_bets is MAX_BETS else max_bets
        self.la_partage_tables = NameList(trace, la_partage_tables)
        self.mouse_controller = MouseController(trace)
        self.base_units = [0.1, 0.2, 0.5, 1, 2, 5] if base_units is None else base_units
        self.calls = []
        self.on_spin = on_spin
        self.poll_time = poll_time
        self.miss_rate = miss_rate
        self.window = window
        self.spinning = spinning
        # Separate streams, so that a scripted wheel leaves the timing alone.
        self._timing = random.Random(f"timing-{seed}")
        self._misses = random.Random(f"misses-{seed}")
        wheel_rng = random.Random(f"wheel-{seed}")
        self._wheel = iter(wheel)
        self._wheel_rng = wheel_rng
        if history is None:
            history = [wheel_rng.randint(0, 36) for _ in range(30)]
        self.history = list(history)           # most recent first
        self.money = cents(money)
        self.stakes = collections.Counter()    # target -> cents on the table now
        self.last_bet = {}
        self.selected_chip = None
        self.rounds = []                       # settled rounds
        self.focus_clicks = 0
        self.chip_selections = []              # (balance shown, spin) at every chip selection
        self.reads = []                        # (position, number) answered by result_check
        self.scripts = {}                      # service -> answers given before the model's own
        self.chip_mapping = None               # a test's own find_best_combination(amount)
        self.light_until = clock.now + light_for
        self.muted = 0
        self.spoken = 0
        self.formatted = []
        self.saved_balances = []
        self.saved_data = []
        self.emails = []
        self.current = self._new_round(1, self.light_until)

    # ---- the table's clock -------------------------------------------------

    def _new_round(self, spin, opens):
        closes = opens + round(self._timing.uniform(*self.window), 2)
        ends = closes + round(self._timing.uniform(*self.spinning), 2)
        result = next(self._wheel, None)
        if result is None:
            result = self._wheel_rng.randint(0, 36)
        return Round(spin, opens, closes, ends, result, self.money)

    def _sync(self):
        """Plays out every spin that ended by the clock's time."""
        while self.clock.now >= self.current.ends:
            self._settle()

    def _settle(self):
        spin = self.current
        spin.stakes = dict(self.stakes)
        spin.payout = sum(stake * RETURNS[target[0]] for target, stake in self.stakes.items()
                          if covers(target, spin.result))
        self.money += spin.payout
        spin.money_after = self.money
        if self.stakes:
            self.last_bet = dict(self.stakes)
        self.stakes = collections.Counter()
        self.history.insert(0, spin.result)
        self.rounds.append(spin)
        self.current = self._new_round(spin.spin + 1, spin.ends)
        if self.on_spin is not None:
            self.on_spin(spin)

    def is_open(self):
        return self.current.opens <= self.clock.now < self.current.closes

    def _query(self, service, casino, table, *args):
        self.trace.record(f"Wheelhouse.{service}", casino, table, *args)
        self._check_table(casino, table)
        self.clock.elapse(self.poll_time)
        self._sync()

    def _check_table(self, casino, table):
        if (casino, table) != (self.casino, self.table):
            raise TableError(f"asked about {casino!r}/{table!r}, this is {self.casino!r}/{self.table!r}")

    def script(self, service, answers):
        """The next answers of a table question, before the clock's own."""
        self.scripts.setdefault(service, collections.deque()).extend(answers)

    def _scripted(self, service):
        answers = self.scripts.get(service)
        return answers.popleft() if answers else None

    def _missed(self):
        return self.miss_rate and self._misses.random() < self.miss_rate

    # ---- table questions ---------------------------------------------------

    def is_light(self, casino, table):
        self._query("is_light", casino, table)
        scripted = self._scripted("is_light")
        if scripted is not None:
            return scripted
        return self.clock.now < self.light_until

    def can_I_bet(self, casino, table):  # noqa: N802 - the host's name
        self._query("can_I_bet", casino, table)
        scripted = self._scripted("can_I_bet")
        if scripted is not None:
            return scripted
        if self._missed():
            return False
        if not self.is_open():
            # Waits for the next window: the current one if it has not opened
            # yet, else the one that opens when this spin ends.
            if self.clock.now >= self.current.closes:
                self.clock.advance_to(self.current.ends)
                self._sync()
            self.clock.advance_to(self.current.opens)
        return True

    def bet_time_closed(self, casino, table):
        self._query("bet_time_closed", casino, table)
        scripted = self._scripted("bet_time_closed")
        if scripted is not None:
            return scripted
        self.clock.advance_to(self.current.closes)
        return True

    def result_check(self, casino, table, position):
        self._query("result_check", casino, table, position)
        scripted = self._scripted("result_check")
        number = scripted if scripted is not None else self._history_at(position)
        self.reads.append((position, number))
        return number

    def _history_at(self, position):
        if not 1 <= position <= len(self.history):
            raise TableError(f"the history holds {len(self.history)} results, position {position} was asked")
        return self.history[position - 1]

    def max_bets(self, casino, table):
        self.trace.record("Wheelhouse.max_bets", casino, table)
        self._check_table(casino, table)
        return self.max_bets_answer

    # ---- chips and buttons -------------------------------------------------

    def find_best_combination(self, casino, table, currency, amount, version):
        self.trace.record("Wheelhouse.find_best_combination", casino, table, currency, amount, version)
        self._check_table(casino, table)
        if self.chip_mapping is not None:
            return self.chip_mapping(amount)
        return greedy_chips(self.chips, amount)

    def click_at_base_unit(self, casino, table, currency, chip, balance, initial_balance, version):
        self.trace.record("Wheelhouse.click_at_base_unit", casino, table, currency, chip, balance,
                          initial_balance, version)
        self._check_table(casino, table)
        if chip not in self.chips:
            raise TableError(f"the table has no chip of {chip!r}")
        self._sync()
        self.selected_chip = chip
        self.chip_selections.append((balance, self.current.spin))

    def click_at_repeat(self, casino, table, initial_balance, version):
        self.trace.record("Wheelhouse.click_at_repeat", casino, table, initial_balance, version)
        self._check_table(casino, table)
        self._bets_open("repeat")
        # The button repeats the last bet only on an empty table.
        if not self.stakes:
            for target, stake in self.last_bet.items():
                self._put(target, stake)

    def click_at_double(self, casino, table, initial_balance, version):
        self.trace.record("Wheelhouse.click_at_double", casino, table, initial_balance, version)
        self._check_table(casino, table)
        self._bets_open("double")
        for target, stake in list(self.stakes.items()):
            self._put(target, stake)

    def click_on_triple(self, casino, table, street):
        self.trace.record("Wheelhouse.click_on_triple", casino, table, street)
        self._check_table(casino, table)
        if street not in range(1, 13):
            raise TableError(f"the table has no street {street!r}")
        self._chip_on(("street", street))

    def click_on_cheval(self, casino, table, first, second):
        self.trace.record("Wheelhouse.click_on_cheval", casino, table, first, second)
        self._check_table(casino, table)
        if first not in range(1, 36) or second != first + 1 or first % 3 == 0:
            raise TableError(f"the table has no split {first!r}/{second!r} within a street")
        self._chip_on(("split", first, second))

    def click_at(self, x, y):
        self.trace.record("Wheelhouse.click_at", x, y)
        width, height = self.screen.answer
        if (x, y) == (width / 2, height / 2):
            self.focus_clicks += 1
            return
        layout = layout_of(self.casino, self.table, self.la_partage_tables.names)
        number = None if layout is None else cell_at(layout, x, y, width, height)
        if number is None:
            raise TableError(f"the click at ({x!r}, {y!r}) hits no cell of {self.table!r}")
        self._chip_on(("number", number))

    def _chip_on(self, target):
        self._bets_open(f"a chip on {target}")
        if self.selected_chip is None:
            raise TableError("a position was clicked before any chip was selected")
        self._put(target, cents(self.selected_chip))

    def _bets_open(self, what):
        self._sync()
        if not self.is_open():
            raise TableError(f"{what} while betting is closed (spin {self.current.spin}, t={self.clock.now:.2f})")

    def _put(self, target, stake):
        if stake > self.money:
            raise TableError(f"a stake of {stake / 100:.2f} with {self.money / 100:.2f} left")
        self.money -= stake
        self.stakes[target] += stake

    # ---- voice, storage, report --------------------------------------------

    def mute(self, casino, table):
        self.trace.record("Wheelhouse.mute", casino, table)
        self._check_table(casino, table)
        self.muted += 1

    def speak_message(self):
        self.trace.record("Wheelhouse.speak_message")
        self.spoken += 1

    def format_time(self, seconds):
        self.trace.record("Wheelhouse.format_time", seconds)
        self.formatted.append(seconds)
        return hours_minutes_seconds(seconds)

    def save_balance(self, values):
        self.trace.record("Wheelhouse.save_balance", values)
        self.saved_balances.append(list(values))

    def save_data(self, record):
        self.trace.record("Wheelhouse.save_data", record)
        self.saved_data.append(list(record))

    def send_email(self, *values, from_addr):
        self.trace.record("Wheelhouse.send_email", *values, from_addr=from_addr)
        self.emails.append((values, from_addr))

    def get_base_units(self, casino, table, currency):
        self.trace.record("Wheelhouse.get_base_units", casino, table, currency)
        self.calls.append(("get_base_units", casino, table, currency))
        return list(self.base_units)

    # ---- for the checks ----------------------------------------------------

    @property
    def money_value(self):
        return self.money / 100
