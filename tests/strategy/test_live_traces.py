"""The extension's live play against the plain-Python rendering: the same
host calls (service, arguments, waits) in the same order, and the same end,
over many seeded runs on the virtual table and over odd host answers."""
import functools

import pytest

import Kestrel
import plain_strategy as plain
from live_support import SETTINGS, TABLES, typed_trace, virtual_host
from values import outcome


def traced(module, make_host, **settings):
    host = make_host()
    run = dict(SETTINGS, casino=host.wheelhouse.casino, table=host.wheelhouse.table)
    run.update(settings)
    with host.installed_in(module):
        got = outcome(functools.partial(module.Kestrel_Strategy, **run))
    return got, list(host.trace)


def same_run(make_host, **settings):
    expected = traced(plain, make_host, **settings)
    got = traced(Kestrel, make_host, **settings)
    assert got[0] == expected[0]
    got = got[0], typed_trace(got[1])
    expected = expected[0], typed_trace(expected[1])
    # The first difference, readably, before the whole comparison.
    for i, (a, b) in enumerate(zip(got[1], expected[1])):
        assert a == b, f"call {i}"
    assert got[1] == expected[1]
    return expected


# Seeded variants: a plain table, a host that answers false now and then, a
# table that is not usable at first, no statistics window, other amounts.
VARIANTS = {
    "plain": (dict(), dict()),
    "misses": (dict(miss_rate=0.2), dict()),
    "light": (dict(light_for=12), dict()),
    "no window": (dict(), dict(liveStats=False)),
    "amounts": (dict(money=500), dict(base_unit=0.5, initial_balance=500.004, goal=30, max_loss=250.5)),
    "table limit": (dict(max_bets=[0, 0, 0, 20]), dict(goal=60)),
}


@pytest.mark.parametrize("variant", sorted(VARIANTS))
@pytest.mark.parametrize("layout", sorted(TABLES))
@pytest.mark.parametrize("seed", range(4))
def test_seeded_runs_make_the_same_host_calls(layout, seed, variant):
    table_options, settings = VARIANTS[variant]
    same_run(lambda: virtual_host(layout, seed=100 * seed + 7, **table_options), **settings)


def test_the_seeded_variants_are_whole_runs_of_the_rendering():
    # The variants above end as real runs do (no error), with passes skipped
    # where the host misses.
    for variant, (table_options, settings) in VARIANTS.items():
        for layout in TABLES:
            for seed in range(4):
                got, trace = traced(plain, lambda: virtual_host(layout, seed=100 * seed + 7, **table_options),
                                    **settings)
                assert got == outcome(lambda: None), (variant, layout, seed, got)
                assert trace[-2].service == "Wheelhouse.send_email" or trace[-1].service == "Wheelhouse.send_email"


@pytest.mark.parametrize("layout", sorted(TABLES))
def test_a_long_run_through_every_step_makes_the_same_host_calls(layout):
    wheel = ([17] if layout == "D" else []) + [32, 2, 24, 9, 28, 36, 12, 0, 17, 0, 13, 0]
    same_run(lambda: virtual_host(layout, history=[0, 0, 17] * 10, wheel=wheel, money=10000),
             initial_balance=10000, goal=5000, max_loss=9000)


class Falsy:
    def __bool__(self):
        return False


class Unanswerable:
    def __bool__(self):
        raise RuntimeError("no truth value")


def answering(service, answer, **options):
    """A host whose `service` gives `answer` on its next calls."""
    def make():
        host = virtual_host("A", history=[17] * 30, wheel=[32, 0, 5], **options)
        real = getattr(host.wheelhouse, service)

        def odd(*args):
            real(*args)
            return answer
        setattr(host.wheelhouse, service, odd)
        return host
    return make


ODD_ANSWERS = {
    "can_I_bet 1": ("can_I_bet", 1),
    "can_I_bet empty text": ("can_I_bet", ""),
    "can_I_bet falsy object": ("can_I_bet", Falsy()),
    "bet_time_closed no truth value": ("bet_time_closed", Unanswerable()),
    "is_light no truth value": ("is_light", Unanswerable()),
    "result_check 17.0": ("result_check", 17.0),
    "result_check True": ("result_check", True),
    "result_check text": ("result_check", "17"),
    "result_check None": ("result_check", None),
    "result_check 40": ("result_check", 40),
    "find_best_combination list": ("find_best_combination", [0.1]),
    "find_best_combination float count": ("find_best_combination", {0.1: 1.0}),
    "find_best_combination negative count": ("find_best_combination", {0.1: -1}),
    "format_time object": ("format_time", object),
}


@pytest.mark.parametrize("case", sorted(ODD_ANSWERS))
def test_odd_answers_of_the_host_end_the_same_way(case):
    service, answer = ODD_ANSWERS[case]
    same_run(answering(service, answer), goal=2)


@pytest.mark.parametrize("settings", [
    dict(base_unit="0.1"), dict(initial_balance="200"), dict(goal=None), dict(max_loss=[1]),
    dict(base_unit=True), dict(initial_balance=200.005, goal=0.015),
], ids=repr)
def test_odd_settings_end_the_same_way(settings):
    same_run(lambda: virtual_host("C", seed=3), **settings)


@pytest.mark.parametrize("screen", [(1920,), (1, 2, 3), [1366, 768], 7, "ab"], ids=repr)
def test_odd_screen_sizes_end_the_same_way(screen):
    same_run(lambda: virtual_host("A", seed=2, screen=screen))


@pytest.mark.parametrize("max_bets", [[1, 2, 3], {3: 8}, "abcd", [0, 0, 0, 1.5], None], ids=repr)
def test_odd_table_limits_end_the_same_way(max_bets):
    same_run(lambda: virtual_host("A", seed=2, max_bets=max_bets))
