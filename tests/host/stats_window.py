"""The `Live_Graph` double of a virtual host: statistics windows that record
every point they are shown and, when run, can draw the balance curve as PNG."""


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
        # The Agg canvas draws without a display and without pyplot's global state.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        _, xs, ys, _ = self.updates[-1]
        figure = Figure(figsize=(8, 4.5), dpi=100)
        FigureCanvasAgg(figure)
        axes = figure.add_subplot()
        axes.plot(xs, ys, color="tab:blue", linewidth=1.2)
        axes.axhline(self.initial_balance, color="grey", linewidth=0.8, linestyle="--")
        axes.set_title(f"{self.title}: {self.name}")
        axes.set_xlabel("spin")
        axes.set_ylabel("balance")
        axes.grid(True, alpha=0.3)
        figure.tight_layout()
        figure.savefig(path, format="png")
