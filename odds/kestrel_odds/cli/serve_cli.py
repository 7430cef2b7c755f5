"""kestrel-odds serve: a page in the browser to explore settings, every
exact figure as the player moves a slider, and the JSON API it uses.

    kestrel-odds serve [--port N] [--open] [--host H]

Listens on this machine's own address (127.0.0.1) unless --host names
another (with a warning then), on a free port unless --port names one, and
prints the page's address; --open opens it in the browser; Ctrl+C stops it.
It needs the `web` extra (the server and the charting library): without it,
one line says how to install it (a failure of the work), as does a port
that cannot be listened on; statuses as kestrel-odds'. The server itself is
kestrel_odds.cli.web.
"""
import argparse
import importlib
import importlib.util
from collections.abc import Sequence
from typing import IO, Final

from .._version import __version__, install_hint
from .options import PROG, command, whole
from .output import Failure, exit_status

# What the `web` extra installs, by the module each is imported as.
WEB_EXTRA: Final = ("starlette", "uvicorn", "plotly")
# The address served unless --host names another.
LOOPBACK: Final = "127.0.0.1"


def _port(text: str) -> int:
    port = whole(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535 (0: a free one), got {port}")
    return port


def parser() -> argparse.ArgumentParser:
    p = command(f"{PROG} serve",
                "A page in the browser to explore settings: every exact figure of a setting, its risk, its "
                "season and the settings around it, as the inputs move; and the JSON API it uses (/api/).", [])
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    p.add_argument("--port", type=_port, default=0, metavar="N", help="the port to listen on (default: a free one)")
    p.add_argument("--host", default=None, metavar="H",
                   help=f"the address to listen on (default {LOOPBACK}, this machine only); another lets other "
                        "machines use the page, without any login")
    p.add_argument("--open", action="store_true", help="open the page in the browser")
    return p


def missing_extra() -> list[str]:
    """The modules of the `web` extra that are not installed."""
    return [name for name in WEB_EXTRA if importlib.util.find_spec(name) is None]


def main(argv: Sequence[str], out: IO[str]) -> int:
    args = parser().parse_args(argv)

    def work() -> None:
        missing = missing_extra()
        if missing:
            raise Failure(f"serve needs the web extra ({', '.join(missing)} missing): {install_hint('web')}")
        web = importlib.import_module(f"{__package__}.web")  # (the extra's modules only now)
        web.serve(LOOPBACK if args.host is None else args.host, args.port, args.open, out)

    return exit_status(work, out)
