# Type stubs of the Add_strategy_Kestrel extension module. Importing it
# installs the strategy's option into the host's page file.
import os as os
import sys as sys
from os import PathLike

def add_code_after_line(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None: ...
def add_code_after_two_lines(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None: ...
def add_code_after_three_lines(file_path: str | bytes | PathLike[str], code_to_add: str, target_line: str) -> None: ...

code1: str
base_path: str
file_path_html: str
