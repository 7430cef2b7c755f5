"""The pictures of the command and of the risk report: matplotlib (the
`plot` extra) without a display, and a picture that cannot be written said
so in one line."""
import importlib.util
import os
from pathlib import Path
from typing import Any


class PictureError(OSError):
    """A picture that cannot be written: its text says where and why."""


def pyplot() -> Any:
    """matplotlib.pyplot, drawing to files only."""
    import matplotlib  # only for a picture

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save(fig: Any, path: str | Path, **options: Any) -> None:
    """Writes `fig` to `path` (the format from its suffix) and closes it;
    PictureError when it cannot be written."""
    plt = pyplot()
    try:
        fig.savefig(path, **options)
    except OSError as error:
        raise PictureError(f"cannot write a picture to {str(path)!r}: {error.strerror or error}") from None
    finally:
        plt.close(fig)


def problem(path_text: str, option: str = "--plot") -> str | None:
    """Why a picture could not be written to `path_text`, found before the
    work; None when it can."""
    if importlib.util.find_spec("matplotlib") is None:
        return f"{option} needs matplotlib (pip install 'kestrel-strategy[plot]')"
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
