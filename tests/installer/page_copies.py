"""What a copy of a page written in place holds and where it lies, as the
installer makes it, and what a page may hold while it is written.

A copy is `.<page name>.kestrel-copy-<random>.bak`, beside the page or in
`<cache>/kestrel/page-copies/<key>/` (the key made of the page's real path):
one line of lengths and checksums, then the old bytes and the new ones. One
that a later run could not write back, the page having changed since, is
renamed to end in `.set-aside`.
"""
import os
import re

COPY = re.compile(r"\.(?P<page>.+)\.kestrel-copy-[a-z0-9_]+\.(?P<kind>bak|set-aside)")
SET_ASIDE_LINE = "An earlier run's copy"


def checksum(data):
    """FNV-1a, 64 bits, as a copy's line carries it and as the cache's key is made."""
    value = 14695981039346656037
    for byte in data:
        value = ((value ^ byte) * 1099511628211) % 2**64
    return value


def copy_bytes(old, new):
    """The bytes of a whole copy: its line of lengths and checksums, then old and new."""
    return (f"kestrel page copy 2 {len(old)} {checksum(old):016x} {len(new)} {checksum(new):016x}\n".encode()
            + old + new)


def copy_name(page_name, random="abc123", kind="bak"):
    return f".{page_name}.kestrel-copy-{random}.{kind}"


def copy_key(page):
    """The folder name of the page's copies in a cache: its real path's checksum."""
    return f"{checksum(os.fsencode(os.path.realpath(page))):016x}"


def copies_folder(cache, page):
    return os.path.join(cache, "kestrel", "page-copies", copy_key(page))


def torn(now, old, new):
    """Whether `now` is what the forward write leaves at some moment: new[:k]
    + old[k:] (as long as the longer of the two parts), the page never cut
    below its old length. Old and new themselves count."""
    if len(now) > len(old):
        return new.startswith(now)
    if len(now) != len(old):
        return False
    return len(now) - same_length(now[::-1], old[::-1]) <= same_length(now, new)


def same_length(a, b):
    """The length of the longest start that `a` and `b` share (halving, at the
    speed of bytes' own comparison)."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        if a[:middle] == b[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def torn_at(old, new, k):
    return new[:k] + old[k:]
