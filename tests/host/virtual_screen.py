"""The `pyautogui` double: a screen whose size a test sets.

`answer` is what `size()` gives; any value, to try odd answers, and an
exception instance is raised instead of returned.
"""


class Screen:
    def __init__(self, trace, answer=(1920, 1080)):
        self.trace = trace
        self.answer = answer

    def size(self):
        self.trace.record("pyautogui.size")
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class MouseController:
    """`Wheelhouse.mouse_controller`: assigning `position` moves the pointer."""

    def __init__(self, trace):
        self.trace = trace
        self._position = (0, 0)
        self.moves = []

    @property
    def position(self):
        return self._position

    @position.setter
    def position(self, value):
        self.trace.record("Wheelhouse.mouse_controller.position", value)
        self._position = value
        self.moves.append(value)
