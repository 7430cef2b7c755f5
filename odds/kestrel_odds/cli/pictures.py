"""The pictures of the command and of the risk report: matplotlib (the
`plot` extra) without a display, and a picture that cannot be written said
so in one line."""
import importlib.util
import math
import os
import sys
import textwrap
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Final

from .._version import install_hint
from ..files import replaced


# What tells the linear-algebra library numpy loads (with matplotlib) how
# many threads to start.
BLAS_THREADS: Final = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


class PictureError(OSError):
    """A picture that cannot be written: its text says where and why."""


def pyplot() -> Any:
    """matplotlib.pyplot, drawing to files only."""
    import matplotlib  # only for a picture

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def one_blas_thread() -> None:
    """For a command's process, before its first picture: the linear-algebra
    library starts one thread, unless the environment says otherwise. A
    picture needs none, and a pool of one per core (with a buffer each) can
    alone pass a small limit of memory, where the library ends the process
    with a message of its own. (Once numpy is loaded, too late: left alone.)"""
    if "numpy" not in sys.modules:
        for name in BLAS_THREADS:
            os.environ.setdefault(name, "1")


def legend_above(ax: Any, title: str, extra: Sequence[Any] = (), columns: int = 2) -> None:
    """`ax`'s legend (and that of the axes `extra` that share it, a twin's)
    above its plot, under `title`, where it covers no data."""
    handles, labels = ax.get_legend_handles_labels()
    for other in extra:
        more, named = other.get_legend_handles_labels()
        handles, labels = handles + more, labels + named
    ax.legend(handles, labels, title=title, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncols=columns,
              fontsize="small", frameon=False, title_fontproperties={"size": "large"})


def hatch_cells(ax: Any, cells: Sequence[Sequence[float]], label: str) -> None:
    """Hatches the cells of an image on `ax` (rows of cells, bottom row
    first, one unit wide each, centred on whole numbers) that hold a number,
    NaN the others left as they are; `label` names the hatching in the
    legend where any is drawn. The hatched cells are drawn as the regions
    they make up (a filled contour of each cell sampled twice, just inside
    its edges, so that a region's edge lies on the cells' own), a few
    shapes however many cells."""
    import numpy  # (with matplotlib)
    from matplotlib.patches import Rectangle

    marked = numpy.isfinite(numpy.asarray(cells, dtype=float))
    if not marked.any():
        return
    rows, columns = marked.shape
    inside = 1e-3  # how far inside a cell's edge its samples lie

    def samples(n: int) -> Any:
        centres = numpy.repeat(numpy.arange(n, dtype=float), 2)
        return centres + numpy.tile([-0.5 + inside, 0.5 - inside], n)

    grid = numpy.repeat(numpy.repeat(marked.astype(float), 2, axis=0), 2, axis=1)
    ax.contourf(samples(columns), samples(rows), grid, levels=[0.5, 1.5], colors="none", hatches=["///"])
    # Its legend entry: a swatch of no size at the first cell's centre, which lies within the image.
    ax.add_patch(Rectangle((0, 0), 0, 0, facecolor="none", hatch="///", label=label))


# Every picture gives chances in percent, and money in the currency it is
# told (the word "currency" where it is not).
PERCENT: Final = 100.0
CURRENCY: Final = "currency"


def in_money(what: str, currency: str | None = None) -> str:
    """An axis of money: "final balance (EUR)"."""
    return f"{what} ({currency or CURRENCY})"


def distribution_bars(ax: Any, points: Sequence[tuple[float, float]], width: float, **options: Any) -> None:
    """(value, probability) points as bars of `width`, their height in
    percent, their edges drawn in their colour: bars narrower than a pixel
    show no white gaps between them. They lie over the lines drawn across
    them (a start, a goal), so that a bar at a goal shows."""
    options.setdefault("zorder", 3)
    bars = ax.bar([x for x, _ in points], [PERCENT * p for _, p in points], width=width, antialiased=False,
                  **options)
    colour = bars.patches[0].get_facecolor() if bars.patches else None
    for bar in bars.patches:
        bar.set_edgecolor(colour)
        bar.set_linewidth(1.0)


def round_width(span: float, most: int, least: float = 0.01) -> float:
    """The width of a bar for `span` in at most about `most` bars: 1, 2 or 5
    times a power of ten, at least `least` (a cent)."""
    if not span > 0:
        return least
    width = 10 ** math.floor(math.log10(span / most))
    for factor in (1, 2, 5, 10):
        if span / (width * factor) <= most:
            return max(least, round(width * factor, 10))
    return max(least, 10 * width)


def binned(points: Sequence[tuple[float, float]], width: float) -> list[tuple[float, float]]:
    """(value, probability) points summed into bars of `width`: the bar k
    holds the values in (k * width, (k + 1) * width], so that 0 is an edge
    and every bar right of it holds values above 0 alone. Returns (the bar's
    middle, its probability) pairs in ascending order."""
    bars: dict[int, float] = {}
    for value, p in points:
        k = math.ceil(round(value / width, 9)) - 1
        bars[k] = bars.get(k, 0.0) + p
    return [((k + 0.5) * width, p) for k, p in sorted(bars.items())]


def change_scale(changes: Sequence[float]) -> tuple[Any, Any, str]:
    """(colour map, norm, which) for changes of money, where no colour can be
    read as a gain that is a loss: red alone when every change is a loss
    ("losses"), green alone when every one is a gain ("gains"), both paling
    to nothing at 0; red through yellow to green centred on 0 only when both
    signs occur ("both"). Cells without a value (NaN) are light grey."""
    from matplotlib import colormaps, colors  # only for a picture

    shown = [c for c in changes if math.isfinite(c)]
    low, high = min(shown, default=0.0), max(shown, default=0.0)
    norm: colors.Normalize
    if low < 0 < high:
        name, norm, which = "RdYlGn", colors.CenteredNorm(vcenter=0.0), "both"
    elif high > 0:
        name, norm, which = "Greens", colors.Normalize(0.0, high), "gains"
    else:  # (white is break-even: the scale reaches 0 so that the least loss still shows red)
        name, norm, which = "Reds_r", colors.Normalize(min(low, -1e-9), 0.0), "losses"
    return colormaps[name].with_extremes(bad="lightgrey"), norm, which


def wrapped(title: str, width: int = 100) -> str:
    """A long title in lines of at most `width` characters (its own line
    breaks kept)."""
    return "\n".join(part for line in title.split("\n") for part in textwrap.wrap(line, width) or [""])


def write(fig: Any, path: str | Path, **options: Any) -> None:
    """Writes `fig` to `path` whole or not at all (files.replaced: a kill
    leaves the picture that was there, or none), in the format `format`
    names, else its suffix (without one, matplotlib's default format, its
    suffix added to the name as savefig adds it); PictureError when it
    cannot be written."""
    if options.get("format") is None:
        suffix = Path(path).suffix
        if suffix:
            options["format"] = suffix[1:].lower()
        else:
            import matplotlib  # only for a picture

            options["format"] = matplotlib.rcParams["savefig.format"]
            path = f"{os.fspath(path).rstrip('.')}.{options['format']}"
    try:
        with replaced(path, binary=True) as picture:
            fig.savefig(picture, **options)
    except OSError as error:
        raise PictureError(f"cannot write a picture to {str(path)!r}: {error.strerror or error}") from None


def save(fig: Any, path: str | Path, **options: Any) -> None:
    """write, and closes `fig`."""
    plt = pyplot()
    try:
        write(fig, path, **options)
    finally:
        plt.close(fig)


def problem(path_text: str, option: str = "--plot") -> str | None:
    """Why a picture could not be written to `path_text`, found before the
    work; None when it can."""
    if importlib.util.find_spec("matplotlib") is None:
        return f"{option} needs matplotlib ({install_hint('plot')})"
    path = Path(path_text)
    suffix = path.suffix.lower().lstrip(".")
    from matplotlib.backend_bases import FigureCanvasBase  # only for a picture

    formats = FigureCanvasBase.get_supported_filetypes()
    if suffix not in formats:
        return f"cannot write a picture to {path_text!r}: its suffix names no format of {', '.join(sorted(formats))}"
    folder = path.parent
    if path.is_dir() or not folder.is_dir() or not os.access(folder, os.W_OK | os.X_OK) or (
            path.exists() and not os.access(path, os.W_OK)):
        return f"cannot write a picture to {path_text!r}: not a writable file in an existing folder"
    return None
