"""Test double of the host's Live_Graph module: records what the statistics window is shown."""


class LiveGraph:
    def __init__(self, title, name, icon_path, initial_balance):
        self.title = title
        self.name = name
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.updates = []

    def update_graph(self, name, xs, ys, value):
        self.updates.append((name, list(xs), list(ys), value))

    def keep_alive(self):
        pass

    def run(self):
        pass
