# The distribution's version: pyproject.toml reads it from here.
__version__ = "0.1.0"


def install_hint(extra: str) -> str:
    """How an optional extra of the distribution is installed, as the README
    offers it: from the clone, the distribution being on no package index."""
    return f"pip install '.[{extra}]' in the clone"
