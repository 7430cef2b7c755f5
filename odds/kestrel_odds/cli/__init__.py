"""kestrel-odds: the exact odds of one setting, as a table on the console.

    kestrel-odds BASE_UNIT BALANCE GOAL MAX_LOSS [--rules live] [--max-street N]
                 [--base-units 0.1,0.2,...] [--plot FILE.png] [--report FILE.png] [--json] [-q]
    kestrel-odds SUBCOMMAND ...   (see SUBCOMMANDS)

Every setting is checked before any work: a usage error ends with the usage
line, a failure of the work (no plotting library, a plot path that cannot be
written, a chain too large, standard output that cannot be written, memory
that runs out) with one line, and Ctrl+C with one line; the statuses of
each, the same in every command, are options.STATUSES (every --help ends
with them). Every file it writes (a picture, the sweep's CSV)
is whole or not at all. A long piece of work shows a progress bar on
stderr, when that is a terminal and tqdm is installed (the `progress`
extra).

The pieces every command shares live beside it: options (the command line
and the check of a setting), output (the figures, JSON and the exit status)
and pictures; each command is a module of its own (odds_cli, sweep_cli,
replay_cli, season_cli).
"""
import sys
from collections.abc import Callable, Sequence
from typing import IO, Final, NamedTuple

from . import odds_cli, replay_cli, season_cli, serve_cli, sweep_cli
from .options import PROG
from .output import guarded
from .pictures import one_blas_thread


class Subcommand(NamedTuple):
    main: Callable[[Sequence[str], IO[str]], int]
    arguments: str  # as the help lists them
    what: str


# The subcommands: a first argument of one of these names runs its main(argv,
# out) (a setting's first argument is a number, so the two never meet); the
# help lists them with what they do.
SUBCOMMANDS: Final[dict[str, Subcommand]] = {
    "sweep": Subcommand(sweep_cli.main, "BALANCE --base-units ... --goals ... --max-losses ...",
                        "every combination of settings worked out at once"),
    "replay": Subcommand(replay_cli.main, "FILE BASE_UNIT BALANCE GOAL MAX_LOSS",
                         "a record of results played back, and how fair it looks"),
    "season": Subcommand(season_cli.main, "RUNS BASE_UNIT BALANCE GOAL MAX_LOSS [--bankroll W] [--risk R]",
                         "many runs with one setting, and the bankroll they need"),
    "serve": Subcommand(serve_cli.main, "[--port N] [--open] [--host H]",
                        "a page in the browser to explore settings, and its JSON API"),
}

EPILOG: Final = ("subcommands (each with --help):\n"
                 + "".join(f"  {PROG} {name} {sub.arguments}\n      {sub.what}\n" for name, sub in SUBCOMMANDS.items())
                 + "\n")


def unknown_command(word: str) -> bool:
    """A first word that is neither an option nor looks like a number (it is
    empty or begins with a digit, a point or a sign): a subcommand's name
    mistyped. One that looks like a number is a BASE_UNIT, which the
    setting's own check refuses as it refuses a bad BALANCE ('0,1', '0x10')."""
    begins = word.strip()[:1]
    return not word.startswith("-") and begins != "" and not (begins.isdigit() or begins in ".+-")


def main(argv: Sequence[str] | None = None, out: IO[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    one_blas_thread()

    def dispatch(to: IO[str]) -> int:
        if args and args[0] in SUBCOMMANDS:
            return SUBCOMMANDS[args[0]].main(args[1:], to)
        if args and unknown_command(args[0]):
            odds_cli.parser(EPILOG).error(f"unknown command {args[0]!r} (the commands: {', '.join(SUBCOMMANDS)}; "
                                          f"or BASE_UNIT BALANCE GOAL MAX_LOSS for the exact odds of one setting)")
        return odds_cli.main(args, to, EPILOG)

    return guarded(dispatch, out)


if __name__ == "__main__":
    sys.exit(main())
