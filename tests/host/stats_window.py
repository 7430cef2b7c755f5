"""The `Live_Graph` double of a virtual host: statistics windows that record
every point they are shown and, when run, can draw the balance curve as PNG;
and `draw_balance`, the one drawing of a balance curve, for any series."""


class StatsWindows:
    """Stands in for the `Live_Graph` module; `png_path` set means the window
    draws its last curve there when `run()` is called."""

    def __init__(self, trace, png_path=None):
        self.trace = trace
        self.png_path = png_path
        self.windows = []

    def LiveGraph(self, title, name, icon_path, initial_balance):  # noqa: N802 - the host's name
        self.trace.record("Live_Graph.LiveGraph", title, name, icon_path, initial_balance)
        window = Window(self, title, name, icon_path, initial_balance)
        self.windows.append(window)
        return window


class Window:
    """One statistics window; `owner` (a StatsWindows, or None for a window
    standing alone) gets its trace and picture."""

    def __init__(self, owner, title, name, icon_path, initial_balance):
        self.owner = owner
        self.title = title
        self.name = name
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.updates = []
        self.shown_lists = []  # the list objects themselves, for identity checks
        self.ran = False

    def _record(self, *event):
        if self.owner is not None:
            self.owner.trace.record(*event)

    def update_graph(self, name, xs, ys, value):
        self._record("live_graph.update_graph", name, xs, ys, value)
        self.updates.append((name, list(xs), list(ys), value))
        self.shown_lists.append((xs, ys))

    def keep_alive(self):
        self._record("live_graph.keep_alive")

    def run(self):
        self._record("live_graph.run")
        self.ran = True
        if self.owner is not None and self.owner.png_path is not None:
            self.draw(self.owner.png_path)

    def draw(self, path):
        """The curve the window was last shown, in the host's own convention."""
        _, xs, ys, _ = self.updates[-1]
        draw_balance(path, xs, ys, title=f"{self.title}: {self.name}", start=self.initial_balance)


def picture_problem(path, named):
    """Why draw_balance could not write a picture to `path`, found before
    any work (`named` what gave the path), in one line; None when it can."""
    from kestrel_odds.cli.pictures import problem  # the check of every picture of the project

    return problem(str(path), named)


def draw_balance(path, spins, balances, *, title, start, goal=None, floor=None, currency=None):
    """Draws `balances` over `spins` as a PNG at `path` (whole or not at all), with the start and,
    where given, the goal and the loss floor as labelled lines; the amounts
    in `currency` when named. Returns the Figure, for a look at what it holds."""
    # The Agg canvas draws without a display and without pyplot's global state.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from kestrel_odds.cli.pictures import write  # whole or not at all, as every picture of the project

    unit = f" {currency}" if currency else ""
    figure = Figure(figsize=(8, 4.5), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot(spins, balances, color="tab:blue", linewidth=1.2, marker="o", markersize=3, label="balance")
    axes.axhline(start, color="grey", linewidth=0.8, linestyle="--", label=f"start {start:.2f}{unit}")
    if goal is not None:
        axes.axhline(goal, color="tab:green", linewidth=1.0, label=f"goal {goal:.2f}{unit}")
    if floor is not None:
        axes.axhline(floor, color="tab:red", linewidth=1.0, label=f"loss floor {floor:.2f}{unit}")
    axes.set_title(title)
    axes.set_xlabel("spin")
    axes.set_ylabel(f"balance ({currency})" if currency else "balance")
    first, last = min(spins), max(spins)
    axes.set_xticks(spin_ticks(first, last))
    axes.set_xlim(first - 0.5, last + 0.5)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best")
    figure.tight_layout()
    write(figure, path, format="png")
    return figure


def spin_ticks(first, last, most=14):
    """Whole spins from `first`, 1, 2 or 5 times a power of ten apart, at most
    `most` of them, and the last spin always among them."""
    step = 1
    while (last - first) / step > most:
        step = step * 5 // 2 if str(step)[0] == "2" else step * 2
    ticks = list(range(first, last + 1, step))
    return ticks if ticks[-1] == last else ticks + [last]
