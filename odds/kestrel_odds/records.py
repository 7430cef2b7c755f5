"""Reading a record: the results 0 to 36 of a file, one a line or in a
column of a CSV file, read and checked by the engine (C++, without the
interpreter lock) in memory bounded by the results it keeps."""
import os
import sys
from collections.abc import Callable
from typing import Final

from . import _engine

# Results are checked as a whole number 0 to 36 is written.
_WHEEL: Final = f"is not a result of the wheel (a whole number 0 to {_engine.POCKETS - 1})"
# What a record whose first line looks like a CSV file's header is told,
# last (a caller adds how it names a column).
COLUMN_HINT: Final = "name the column that holds the results"
# The largest record, a file or standard input alike.
_LARGEST: Final = f"{_engine.LARGEST_RECORD / 2**30:g} GiB ({_engine.LARGEST_RECORD} bytes)"


class RecordError(ValueError):
    """A record that cannot be replayed: a line that is not a result 0 to 36,
    no results at all, or a column that is not there. `line` is the line
    number (from 1) of the culprit, or None for the file as a whole."""

    def __init__(self, message: str, line: int | None = None) -> None:
        super().__init__(message)
        self.line = line


def _refusal(name: str, column: str | None, problem: tuple[str, int, str, list[str], int],
             field_limit: int) -> Exception:
    fault, line, text, names, error = problem
    at = f"{name}: line {line}: "
    if fault == "read_failed":
        return OSError(error, os.strerror(error), name)
    messages = {
        "not_a_result": f"{at}{text!r} {_WHEEL}{_csv_hint(text) if column is None and line == 1 else ''}",
        "empty_line": f"{at}an empty line {_WHEEL}",
        "no_value": f"{at}the row has nothing in column {column!r}: an empty cell {_WHEEL}",
        "too_long": f"{at}a {'value' if column is not None else 'line'} of more than {_engine.LONGEST_RESULT} "
                    f"characters {_WHEEL}",
        "header_too_long": f"{at}a header of more than {_engine.LONGEST_HEADER} characters: not a CSV file's header",
        "no_column": f"{at}no column {column!r} (the header names {', '.join(map(repr, names))})",
        "header_is_data": f"{at}the first line ({', '.join(map(repr, names))}) holds numbers only: it looks like "
                          "results, not a header; a CSV file's first line names its columns (add one, e.g. "
                          "'spin,result', and give --column its name)",
        "field_too_large": f"{at}not a CSV file (field larger than field limit ({field_limit}))",
        "not_text": f"{at}not a text file ({text})",
        "truncated": f"{name}: the file was cut short while it was read: the record is not whole",
        "too_large": f"{name}: larger than {_LARGEST}: a record is read up to that size, no more",
        "no_results": f"{name}: no results in the file",
    }
    return RecordError(messages[fault], line or None)


def _csv_hint(first_line: str) -> str:
    """What a first line of comma-separated words, read as one result a
    line, is likely to be: the header of a CSV file, whose column of results
    is to be named; "" for any other line."""
    names = [name.strip() for name in first_line.split(",")]
    if len(names) < 2 or not any(c.isalpha() for c in first_line):  # words, not a row of numbers
        return ""
    return f"; it looks like a CSV file's header ({', '.join(map(repr, names))}): {COLUMN_HINT}"


def _read(fd: int, name: str, column: str | None, progress: Callable[[float], object] | None) -> bytes:
    if column is not None and not isinstance(column, str):
        raise TypeError(f"column must be a str or None, not {type(column).__name__}")
    field_limit = 0
    if column is not None:
        import csv  # only for the CSV module's field limit, which its user may have set

        field_limit = csv.field_size_limit()
    results, problem = _engine.read_record(fd, None if column is None else column.encode("utf-8", "surrogatepass"),
                                           max(field_limit, 1), progress)
    if problem is not None:
        raise _refusal(name, column, problem, field_limit)
    assert results is not None
    return results


def read_results(path: str | os.PathLike[str], column: str | None = None, *,
                 progress: Callable[[float], object] | None = None) -> bytes:
    """The results of a record file: one per line, or in the CSV column named
    `column` (its first line the header). The file is read in chunks; the
    results are kept one byte each. A UTF-8 byte-order mark and blank lines
    at the end are taken as no results. A line that is not a whole number 0
    to 36 (a blank line before more results, a line too long to be one, a
    missing column, a header of numbers only), a file that shrinks while it
    is read, a file without results or one larger than 1 GiB (refused
    before it is read) raises RecordError with the line number; nothing is
    returned then. The bytes returned (one result a
    byte, in the file's order) are what replay takes. progress, when
    given, is called with the share of the file read so far (0 to 1) about
    ten times a second while the reading lasts, and with 1.0 at its end; an
    exception it raises stops the reading and comes out of read_results.

    >>> import os, tempfile
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "record.txt")
    ...     with open(path, "w") as record:
    ...         _ = record.write("17\\n0\\n36\\n")
    ...     list(read_results(path))
    [17, 0, 36]
    """
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        return _read(fd, os.fsdecode(path), column, progress)
    finally:
        os.close(fd)


def read_standard_input(column: str | None = None, *, progress: Callable[[float], object] | None = None) -> bytes:
    """read_results of the process's standard input, to its end (of a pipe,
    whose size is not known, progress hears 0 until the end), in memory
    bounded as a file's: a stream past 1 GiB is refused as soon as it passes
    it, the same RecordError as a file that large."""
    return _read(sys.stdin.fileno(), "<stdin>", column, progress)
