"""click_on_number: where each table's number cells are clicked, on the
virtual table and as exact values."""
from decimal import Decimal
from fractions import Fraction

import pytest

import Kestrel
from host_trace import Call
import plain_strategy as plain
from live_support import TABLES, strategy, typed_trace, virtual_host  # noqa: F401 - a fixture
from values import IntLike, outcome
from virtual_table import TableError

A = TABLES["A"][:2]
B = TABLES["B"][:2]
C = TABLES["C"][:2]
D = TABLES["D"][:2]


def click(module, casino, table, n, screen):
    """Clicks n; returns the host calls it made."""
    host = virtual_host_for(casino, table, screen)
    host.wheelhouse.selected_chip = 1
    with host.installed_in(module):
        module.click_on_number(casino, table, n)
    return host


def virtual_host_for(casino, table, screen):
    layout = next((k for k, v in TABLES.items() if v[:2] == (casino, table)), "A")
    host = virtual_host(layout, screen=screen)
    host.wheelhouse.casino, host.wheelhouse.table = casino, table
    return host


def clicked(host):
    (x, y), = [call.args for call in host.trace.of("Wheelhouse.click_at")]
    return x, y


# The worked positions, bit for bit (== on floats of one type).
WORKED = [
    (A, (1366, 768), 0, (368.0, 560.0)),
    (A, (1366, 768), 1, (428.0, 590.0)),
    (A, (1366, 768), 2, (428.0, 554.0)),
    (A, (1366, 768), 3, (428.0, 520.0)),
    (A, (1366, 768), 34, (962.9993, 590.0)),
    (A, (1366, 768), 35, (962.9993, 554.0)),
    (A, (1366, 768), 36, (962.9993, 520.0)),
    (B, (1366, 768), 0, (320.0, 544.0)),
    (B, (1366, 768), 1, (383.0, 588.0)),
    (B, (1366, 768), 36, (904.9973, 497.0)),
    (C, (1920, 1080), 1, (645.0, 807.0)),
    (C, (1920, 1080), 17, (931.81818, 736.0)),
    (C, (1920, 1080), 36, (645 + 57.363636 * 11, 664.0)),
    (C, (1920, 1080), 0, (581.9033674963397, 736.0)),
    (D, (1920, 1080), 0, (491.0, 773.0)),
    (D, (1920, 1080), 17, (926.0905, 772.0)),
    (D, (1920, 1080), 36, (562 + 72.8181 * 11, 695.0)),
    (D, (2560, 1440), 17, (926.0905 * 2560 / 1920, 772 * 1440 / 1080)),
]


@pytest.mark.parametrize("where, screen, n, position", WORKED)
def test_worked_positions(strategy, where, screen, n, position):
    host = click(strategy, *where, n, screen)
    x, y = clicked(host)
    assert (type(x), type(y)) == (float, float)
    assert (x.hex(), y.hex()) == (position[0].hex(), position[1].hex())
    assert host.wheelhouse.mouse_controller.moves == [(screen[0] / 2, screen[1] / 2)]
    assert host.wheelhouse.stakes == {("number", n): 100}


def test_the_pointer_parks_at_the_exact_centre(strategy):
    host = click(strategy, *A, 5, (1365, 767))
    assert host.wheelhouse.mouse_controller.moves == [(682.5, 383.5)]
    assert host.trace.services() == ["pyautogui.size", "Wheelhouse.click_at", "Wheelhouse.mouse_controller.position"]


SCREENS = [(1366, 768), (1920, 1080), (2560, 1440), (1280, 720), (1600, 900)]


@pytest.mark.parametrize("layout", sorted(TABLES))
@pytest.mark.parametrize("screen", SCREENS)
def test_every_number_lands_in_its_own_cell_of_the_virtual_table(strategy, layout, screen):
    host = virtual_host(layout, screen=screen)
    table = host.wheelhouse
    table.selected_chip = 1
    with host.installed_in(strategy):
        for n in range(37):
            strategy.click_on_number(table.casino, table.table, n)
    assert dict(table.stakes) == {("number", n): 100 for n in range(37)}


def test_layout_b_is_the_host_collection_and_a_wins_over_it(strategy):
    # A layout-A name that is also in the host's collection uses layout A.
    host = virtual_host("A", screen=(1366, 768), la_partage_tables=["Immersive Roulette"])
    host.wheelhouse.selected_chip = 1
    with host.installed_in(strategy):
        strategy.click_on_number("Stake_com", "Immersive Roulette", 1)
    assert clicked(host) == (428.0, 590.0)
    assert not host.trace.of("Wheelhouse.la_partage_tables.__contains__")
    host = virtual_host("B", screen=(1366, 768))
    host.wheelhouse.selected_chip = 1
    with host.installed_in(strategy):
        strategy.click_on_number("Coral", "Roulette La Partage", 1)
    assert clicked(host) == (383.0, 588.0)
    assert host.trace.services()[0] == "Wheelhouse.la_partage_tables.__contains__"


@pytest.mark.parametrize("casino, table, asked_collection", [
    ("Stake_us", "Immersive Roulette", False),
    ("Stake_us", "Pragmatic Roulette Classic", False),
    ("Stake_com", "StakeUs Roulette", True),
    ("Stake_com", "Speed Roulette", True),
    ("Shuffle", "immersive roulette", True),     # compared exactly
    ("stake_us", "StakeUs Roulette", False),
    ("Other", "Immersive Roulette", False),
    ("", "", False),
])
def test_unknown_tables_do_nothing(strategy, casino, table, asked_collection):
    host = virtual_host("A")
    with host.installed_in(strategy):
        assert strategy.click_on_number(casino, table, 17) is None
    assert host.trace.services() == (["Wheelhouse.la_partage_tables.__contains__"] if asked_collection else [])


@pytest.mark.parametrize("layout", sorted(TABLES))
@pytest.mark.parametrize("n", [2.5, 0.5, Fraction(7, 2), -0.5])
def test_a_number_matching_no_row_queries_the_size_only(strategy, layout, n):
    host = virtual_host(layout)
    table = host.wheelhouse
    with host.installed_in(strategy):
        assert strategy.click_on_number(table.casino, table.table, n) is None
    assert [c for c in host.trace.services() if c != "Wheelhouse.la_partage_tables.__contains__"] == [
        "pyautogui.size"]


@pytest.mark.parametrize("answer, error", [
    ((1920,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    ([], "need more than 0 values to unpack"),
    ((1920, 1080, 32), "too many values to unpack (expected 2)"),
    (lambda: iter([1920, 1080, 1, 2]), "too many values to unpack (expected 2)"),
])
def test_a_screen_size_of_other_than_two_values(strategy, answer, error):
    host = virtual_host("A", screen=answer() if callable(answer) else answer)
    with host.installed_in(strategy), pytest.raises(ValueError) as raised:
        strategy.click_on_number(*A, 1)
    assert str(raised.value) == error and type(raised.value) is ValueError
    assert host.trace.services() == ["pyautogui.size"]


@pytest.mark.parametrize("answer", [lambda: [1366, 768], lambda: iter([1366, 768]),
                                    lambda: (n for n in (1366, 768))], ids=["list", "iterator", "generator"])
def test_a_screen_size_from_any_iterable_of_two(strategy, answer):
    host = virtual_host("A", screen=answer())
    host.wheelhouse.click_at = lambda x, y: host.trace.record("Wheelhouse.click_at", x, y)
    with host.installed_in(strategy):
        strategy.click_on_number(*A, 0)
    assert host.trace[1:] == [("Wheelhouse.click_at", (368.0, 560.0), ()),
                              ("Wheelhouse.mouse_controller.position", ((683.0, 384.0),), ())]


@pytest.mark.parametrize("failing, moved", [("click_at", False), ("size", False), ("pointer", True)])
def test_host_errors_propagate_and_a_failed_click_moves_no_pointer(strategy, failing, moved):
    host = virtual_host("D")
    table = host.wheelhouse
    table.selected_chip = 1

    class Refused(Exception):
        pass

    if failing == "click_at":
        def click_at(x, y):
            raise Refused("click")
        table.click_at = click_at
    elif failing == "size":
        host.screen.answer = Refused("size")
    else:
        class Stuck:
            @property
            def position(self):
                return (0, 0)

            @position.setter
            def position(self, value):
                host.trace.record("stuck", value)
                raise Refused("pointer")
        table.mouse_controller = Stuck()
    with host.installed_in(strategy), pytest.raises(Refused):
        strategy.click_on_number(*D, 17)
    assert (host.trace.services()[-1] == "stuck") is moved


# ---- Any Python number, as the host's own arithmetic treats it --------------

NUMBERS = [True, False, IntLike(17), IntLike(0), Fraction(17), Fraction(0), Decimal(17), Decimal(0), Decimal("17.5"),
           17.0, 36.0, 0.0, -1, 37, -37, 10**30, -(10**30), 3**200, float("nan"), float("inf")]


def host_outcome(module, layout, n):
    host = virtual_host(layout)
    table = host.wheelhouse
    table.selected_chip = 1
    # Far-away cells are not on the table: record the clicks without a table.
    table.click_at = lambda x, y: host.trace.record("Wheelhouse.click_at", x, y)
    with host.installed_in(module):
        got = outcome(module.click_on_number, table.casino, table.table, n)
    return got, typed_trace(host.trace)


@pytest.mark.parametrize("layout", sorted(TABLES))
@pytest.mark.parametrize("n", NUMBERS, ids=repr)
def test_any_number_behaves_as_in_the_rendering(layout, n):
    assert host_outcome(Kestrel, layout, n) == host_outcome(plain, layout, n)


def test_the_rendering_raises_the_host_arithmetic_errors():
    # Decimal does not mix with the float constants, but the zero needs no constant.
    got, _ = host_outcome(plain, "A", Decimal(17))
    assert got[:2] == ("raised", TypeError)
    got, trace = host_outcome(plain, "A", Decimal(0))
    assert got == outcome(lambda: None) and trace[1:2] == typed_trace([Call("Wheelhouse.click_at", (368.0, 560.0))])
    got, trace = host_outcome(plain, "A", True)
    assert trace[1:2] == typed_trace([Call("Wheelhouse.click_at", (428.0, 590.0))])


def test_far_numbers_miss_every_cell_of_the_virtual_table(strategy):
    host = virtual_host("A", screen=(1366, 768))
    host.wheelhouse.selected_chip = 1
    with host.installed_in(strategy), pytest.raises(TableError, match="hits no cell"):
        strategy.click_on_number(*A, 37)
    # 37 lies one column right of 34, on the first-number row.
    assert clicked(host) == (428 + 16.2121 * 36, 590.0)
