"""The one ordered record of every call the strategy makes to the host.

All doubles of a virtual host write into the same Trace, so clicks, sleeps,
table questions and window updates appear in the order they happened and the
traces of two implementations can be compared as plain lists.
"""
from typing import NamedTuple


class Call(NamedTuple):
    service: str
    args: tuple
    kwargs: tuple = ()


def snapshot(value):
    """A copy of the lists in `value`, taken now: the run goes on changing its own."""
    if isinstance(value, list):
        return [snapshot(item) for item in value]
    if isinstance(value, tuple):
        return tuple(snapshot(item) for item in value)
    return value


class Trace(list):
    def record(self, service, *args, **kwargs):
        self.append(Call(service, snapshot(args), tuple(sorted((k, snapshot(v)) for k, v in kwargs.items()))))

    def of(self, service):
        """The calls of one service, in order."""
        return [call for call in self if call.service == service]

    def services(self):
        return [call.service for call in self]
