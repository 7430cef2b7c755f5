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


class HostFailure(Exception):
    """A host service failing on purpose (see Trace.fail)."""


class Trace(list):
    def __init__(self):
        super().__init__()
        self._failures = {}

    def record(self, service, *args, **kwargs):
        self.append(Call(service, snapshot(args), tuple(sorted((k, snapshot(v)) for k, v in kwargs.items()))))
        planned = self._failures.get(service)
        if planned is not None:
            planned[0] -= 1
            if planned[0] == 0:
                raise planned[1]

    def fail(self, service, call=1, error=None):
        """Makes the `call`-th call of `service` raise `error` (a HostFailure
        naming the service unless given), right after it is recorded."""
        self._failures[service] = [call, error if error is not None else HostFailure(service)]

    def of(self, service):
        """The calls of one service, in order."""
        return [call for call in self if call.service == service]

    def services(self):
        return [call.service for call in self]
