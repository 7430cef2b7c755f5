# Type stubs of the Add_strategy_Kestrel extension module. Importing it
# installs the strategy's option into the host's page file. The module's
# functions carry no docstring (the host reads none): what each does is
# told here, where an editor shows it.
import os as os
import sys as sys
from os import PathLike

def add_code_after_line(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None:
    """Writes `code_to_add` into the text file `file_path` right after the
    first line that holds `target_line` (that line's line break taken off
    first); returns None. A file without that line is left as it is; that
    and any failure are reported as one console line."""

def add_code_after_two_lines(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None:
    """Writes `code_to_add` into the text file `file_path` after the line that
    follows the first line holding `target_line`; returns None. A file
    without that line is left as it is; that and any failure are reported
    as one console line."""

def add_code_after_three_lines(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None:
    """Writes `code_to_add` into the text file `file_path` after the third line
    that follows the first line holding `target_line` (right after it when
    fewer follow); returns None. A file without that line is left as it is;
    that and any failure are reported as one console line."""

code1: str
base_path: str
file_path_html: str
