"""A whole virtual host for live play: the virtual table as `Wheelhouse`, the
screen as `pyautogui`, the fake clock as `time`, and the `datetime`, `random`
and `Live_Graph` doubles, all writing into one trace.

    host = VirtualHost(casino="Stake_us", table="StakeUs Roulette", seed=3, money=200)
    with host.installed_in(Kestrel):
        Kestrel.Kestrel_Strategy(...)
    host.trace, host.wheelhouse.rounds, host.clock.sleeps, ...
"""
import contextlib

from fake_clock import START, FakeClock, datetime_double
from host_trace import Trace
from seeded_random import SeededRandom
from stats_window import StatsWindows
from virtual_screen import Screen
from virtual_table import VirtualTable

SERVICES = ("Wheelhouse", "pyautogui", "time", "random", "datetime", "Live_Graph")


class VirtualHost:
    def __init__(self, *, casino, table, seed=0, money=200, screen=(1920, 1080), start=START, png_path=None,
                 **table_options):
        self.trace = Trace()
        self.clock = FakeClock(self.trace, start)
        self.screen = Screen(self.trace, screen)
        self.random = SeededRandom(self.trace, seed)
        self.datetime = datetime_double(self.clock, self.trace)
        self.live_graph = StatsWindows(self.trace, png_path)
        self.wheelhouse = VirtualTable(trace=self.trace, clock=self.clock, screen=self.screen, casino=casino,
                                       table=table, seed=seed, money=money, **table_options)

    @property
    def screen_size(self):
        """The size the screen was set to, without asking it."""
        return tuple(self.screen.answer)

    def services(self):
        return {"Wheelhouse": self.wheelhouse, "pyautogui": self.screen, "time": self.clock,
                "random": self.random, "datetime": self.datetime, "Live_Graph": self.live_graph}

    @contextlib.contextmanager
    def installed_in(self, *modules):
        """Binds the doubles as the modules' host services for the block, then
        puts back what was there."""
        saved = [(module, name, getattr(module, name)) for module in modules for name in SERVICES]
        try:
            for module in modules:
                for name, double in self.services().items():
                    setattr(module, name, double)
            yield self
        finally:
            for module, name, value in saved:
                setattr(module, name, value)
