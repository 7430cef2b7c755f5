"""Test double of the host's Live_Graph module: the virtual host's statistics
window, standing alone (it records what it is shown, with no trace)."""
from stats_window import Window


class LiveGraph(Window):
    def __init__(self, title, name, icon_path, initial_balance):
        super().__init__(None, title, name, icon_path, initial_balance)
