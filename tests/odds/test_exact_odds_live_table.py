"""The exact live odds against Kestrel_Strategy itself, run many times on a
seeded virtual table where every pass bets: pooled outcomes within 4.5
standard errors."""
import math
import random
import types

import pytest

import Kestrel
import kestrel_odds


class VirtualTable:
    """A fair single-zero table whose betting time closes once per pass: each
    close spins a fresh number, and result_check reads the history (1 is the
    most recent). Chips and clicks place nothing; the run's record is kept."""

    def __init__(self, rng, max_street):
        self.rng = rng
        self.max_street = max_street
        self.history = [rng.randint(0, 36) for _ in range(40)] + [rng.randint(1, 36)]
        self.outcome = None
        self.balance = None

    def bet_time_closed(self, casino, table):
        self.history.append(self.rng.randint(0, 36))
        return True

    def result_check(self, casino, table, position):
        return self.history[-position]

    def save_data(self, record):
        self.balance, self.outcome = record[6], record[7]

    def host(self):
        ignore = lambda *args, **kwargs: None  # noqa: E731
        return types.SimpleNamespace(
            max_bets=lambda casino, table: [0, 0, 0, self.max_street],
            is_light=lambda casino, table: False,
            can_I_bet=lambda casino, table: True,
            bet_time_closed=self.bet_time_closed,
            result_check=self.result_check,
            find_best_combination=lambda *args: {},
            format_time=lambda seconds: f"{seconds} s",
            save_data=self.save_data,
            mute=ignore, speak_message=ignore, click_at=ignore, click_at_repeat=ignore, click_at_double=ignore,
            click_at_base_unit=ignore, click_on_triple=ignore, click_on_cheval=ignore, save_balance=ignore,
            send_email=ignore,
        )


@pytest.fixture
def quiet_host(monkeypatch):
    monkeypatch.setattr(Kestrel, "time", types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None))
    monkeypatch.setattr(Kestrel, "pyautogui", types.SimpleNamespace(size=lambda: (1920, 1080)))
    return monkeypatch


@pytest.mark.parametrize("settings, max_street, runs", [
    ((1, 100, 50, 100), 10**9, 3000),
    ((0.1, 200, 20, 100), 8, 3000),    # the table limit ends most runs at step 5, some tied
    ((0.5, 40, 10, 300), 8, 3000),
])
def test_pooled_live_runs_agree(quiet_host, settings, max_street, runs):
    odds = kestrel_odds.exact_odds(*settings, rules="live", max_street=max_street)
    rng = random.Random(hash(settings) & 0xFFFF)
    quiet_host.setattr(Kestrel, "random", random.Random(rng.random()))
    counts = dict.fromkeys(odds.outcomes, 0)
    for _ in range(runs):
        table = VirtualTable(rng, max_street)
        quiet_host.setattr(Kestrel, "Wheelhouse", table.host())
        Kestrel.Kestrel_Strategy("Demo Casino", "Demo Roulette", "EUR", settings[0], *settings[1:],
                                 0, "player@example.com", 1, False)
        counts[table.outcome] += 1
    for outcome, p in odds.outcomes.items():
        standard_error = math.sqrt(max(p * (1 - p), 1e-12) / runs)
        assert abs(counts[outcome] / runs - p) <= 4.5 * standard_error + 1e-12, (outcome, counts, odds.outcomes)
    if max_street < 10**9:
        assert counts["Table Limit"] > 0
