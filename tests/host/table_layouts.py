"""Where the number cells of each supported table lie on the screen.

The virtual table uses this to tell which cell a click lands on: cells are
rectangles around the click points of the tables' reference screens, one
column per street and one row each for the first, middle and last numbers;
the zero cell lies left of the first column and spans the three rows.
"""
from dataclasses import dataclass

CASINOS_ABC = ("BCGame", "Shuffle", "Stake_com", "Coral")
TABLES_A = ("BCGame Roulette", "Immersive Roulette", "Roulette", "Instant Roulette", "Ruleta en Espanol")


@dataclass(frozen=True)
class Layout:
    name: str
    width: int          # reference screen
    height: int
    column_x: float     # x of the first column (street 1)
    pitch: float        # distance between two columns
    rows: tuple         # y of the first, middle and last numbers
    zero_x: tuple       # left and right edge of the zero cell

    def column_centre(self, column):
        return self.column_x + self.pitch * column


# The zero cell of C reaches from its drawn x (414) to the first column, so
# that the click at 414 * width / 1366 (581.90 on a 1920 screen) lands in it.
LAYOUTS = {
    "A": Layout("A", 1366, 768, 428, 3 * 16.2121, (590, 554, 520), (330, 428 - 1.5 * 16.2121)),
    "B": Layout("B", 1366, 768, 383, 3 * 15.8181, (588, 541, 497), (280, 383 - 1.5 * 15.8181)),
    "C": Layout("C", 1920, 1080, 645, 57.363636, (807, 736, 664), (400, 645 - 57.363636 / 2)),
    "D": Layout("D", 1920, 1080, 562, 72.8181, (856, 772, 695), (420, 562 - 72.8181 / 2)),
}


def layout_of(casino, table, la_partage_tables):
    """The layout a table is drawn with, or None for a table no layout lists."""
    if casino in CASINOS_ABC:
        if table in TABLES_A:
            return LAYOUTS["A"]
        if table in la_partage_tables:
            return LAYOUTS["B"]
        if table == "Pragmatic Roulette Classic":
            return LAYOUTS["C"]
        return None
    if casino == "Stake_us" and table == "StakeUs Roulette":
        return LAYOUTS["D"]
    return None


def cell_at(layout, x, y, screen_width, screen_height):
    """The number (0..36) whose cell holds the screen point, or None."""
    rx = x * layout.width / screen_width
    ry = y * layout.height / screen_height
    first, middle, last = layout.rows
    # Row bands: halfway between neighbouring rows, as wide again outside.
    edges = sorted([first, middle, last])
    low = edges[0] - (edges[1] - edges[0]) / 2
    high = edges[2] + (edges[2] - edges[1]) / 2
    if not low <= ry < high:
        return None
    left, right = layout.zero_x
    if left <= rx < right:
        return 0
    column = round((rx - layout.column_x) / layout.pitch)
    if not 0 <= column <= 11 or abs(rx - layout.column_centre(column)) >= layout.pitch / 2:
        return None
    row = min(range(3), key=lambda i: abs(ry - layout.rows[i]))
    return 3 * column + row + 1
