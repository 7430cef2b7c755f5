"""The `time` and `datetime` doubles of a virtual host: fake seconds that
move only when the strategy sleeps or a host service takes its time."""
import datetime as _datetime

# 2025-12-22 12:00:00 UTC, an arbitrary fixed start.
START = 1_766_404_800.0


class FakeClock:
    """Stands in for the `time` module: `time()` reads the fake clock,
    `sleep(s)` records the wait and moves the clock on, without waiting."""

    def __init__(self, trace, start=START):
        self.trace = trace
        self.now = float(start)
        self.sleeps = []
        self.readings = []

    def time(self):
        self.trace.record("time.time")
        self.readings.append(self.now)
        return self.now

    def sleep(self, seconds):
        self.trace.record("time.sleep", seconds)
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.sleeps.append(seconds)
        self.now += seconds

    # The host's own time, not a wait of the strategy: not recorded.
    def elapse(self, seconds):
        self.now += seconds

    def advance_to(self, moment):
        self.now = max(self.now, moment)


def datetime_double(clock, trace):
    """A `datetime` class whose `now()` is the fake clock's moment (as a naive
    local time: the virtual host's local time is UTC)."""

    class FakeDatetime(_datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            trace.record("datetime.now")
            return _datetime.datetime(1970, 1, 1) + _datetime.timedelta(seconds=clock.now)

    return FakeDatetime
