"""The replay's goal test: the exact law of a record's goal count, against a
plain-Python enumeration of the record's runs and against pooled records of
seeded fair wheels, and its two-sided p-value."""
import math
import random

import kestrel_odds
import plain_goal_count
import plain_risk
import pytest
from kestrel_odds import _engine
from kestrel_odds.fairness import goal_count_law, two_sided

SETTINGS_CASES = [
    ((1, 30, 10, 25), "simulator", {}),
    ((0.5, 40, 4, 30), "simulator", {}),
    ((0.5, 20, 5, 15), "live", {}),
]


@pytest.mark.parametrize("settings, rules, options", SETTINGS_CASES)
def test_the_law_equals_the_plain_enumeration_of_the_runs(settings, rules, options):
    odds = kestrel_odds.exact_odds(*settings, rules=rules, max_street=options.get("max_street"))
    chain = plain_risk.chain_of(settings, rules, **options)
    joint = plain_goal_count.spins_by_outcome(chain, _engine.OUTCOMES[rules][0])
    # The run's spins split by outcome.
    engine = odds.spins_by_outcome()
    assert [n for n, _, _ in engine] == sorted({n for (n, _), p in joint.items() if p > 0})
    for n, goal, other in engine:
        assert goal == pytest.approx(joint.get((n, True), 0.0), abs=1e-12)
        assert other == pytest.approx(joint.get((n, False), 0.0), abs=1e-12)
    assert math.fsum(goal for _, goal, _ in engine) == pytest.approx(odds.p_goal, abs=1e-12)
    for results in (0, 1, 4, 9, 25, 60):
        law = goal_count_law(engine, odds.spins_left, results)
        plain = plain_goal_count.goal_count_law(joint, results)
        assert len(law) >= max(k for k, p in plain.items() if p > 1e-30) + 1
        for k in range(max(len(law), len(plain))):
            assert (law[k] if k < len(law) else 0.0) == pytest.approx(plain.get(k, 0.0), abs=1e-12), (results, k)


def two_sided_plainly(k, law):
    return sum(p for p in law if p <= law[k] * (1 + 1e-7))


def test_the_p_value_sums_every_count_no_more_likely():
    n, p = 40, 0.3
    binomial = [math.comb(n, j) * p**j * (1 - p) ** (n - j) for j in range(n + 1)]
    for k in (0, 5, 12, 20, 40):
        assert two_sided(k, binomial) == pytest.approx(two_sided_plainly(k, binomial), rel=1e-12)
    # Counts of equal probability set apart by rounding count alike; one past the law is as unlikely as can be.
    tied = [0.2, 0.2 * (1 + 1e-9), 0.6 - 0.2 * 1e-9]
    assert two_sided(0, tied) == two_sided(1, tied) == pytest.approx(0.4)
    assert two_sided(2, tied) == 1.0 and two_sided(7, tied) == 0.0


def test_a_record_too_long_for_the_exact_law_is_refused_with_no_test():
    odds = kestrel_odds.exact_odds(0.1, 200, 20, 100)
    with pytest.raises(kestrel_odds.ChainTooLarge, match="exact goal count of a record of 1000000 results"):
        goal_count_law(odds.spins_by_outcome(), odds.spins_left, 1_000_000)
    record = bytes(random.Random(5).randrange(37) for _ in range(300_000))
    goal = kestrel_odds.replay(record, 0.1, 200, 20, 100).goal_test
    assert goal.p_value is None and goal.expected is None and goal.p_goal is not None
    assert "cannot be worked out (the exact goal count of a record of 300000 results" in goal.note


@pytest.mark.parametrize("settings, results, records", [((1, 30, 10, 25), 40, 3000), ((0.1, 200, 20, 100), 200, 1500)])
def test_the_law_against_pooled_records_of_seeded_fair_wheels(settings, results, records):
    rng = random.Random(20260425)
    counts = []
    for _ in range(records):
        played = kestrel_odds.replay(bytes(rng.randrange(37) for _ in range(results)), *settings)
        counts.append(played.reached)
    goal = played.goal_test
    law = goal_count_law(kestrel_odds.exact_odds(*settings).spins_by_outcome(),
                         kestrel_odds.exact_odds(*settings).spins_left, results)
    mean, variance = goal.expected, goal.variance
    assert mean == pytest.approx(math.fsum(k * p for k, p in enumerate(law)))
    sample_mean = sum(counts) / records
    assert abs(sample_mean - mean) <= 4.5 * math.sqrt(variance / records)
    # The sample variance's standard error from the law's fourth central moment.
    fourth = math.fsum((k - mean) ** 4 * p for k, p in enumerate(law))
    sample_variance = sum((c - sample_mean) ** 2 for c in counts) / (records - 1)
    assert abs(sample_variance - variance) <= 4.5 * math.sqrt((fourth - variance**2) / records)
    # A chi-square over K's values, those expected fewer than 5 times pooled at either end.
    cells, cell, expected = [], [], 0.0
    for k, p in enumerate(law):
        cell.append(k)
        expected += p * records
        if expected >= 5 and (1 - math.fsum(law[: k + 1])) * records >= 5:
            cells.append((cell, expected))
            cell, expected = [], 0.0
    cells[-1] = (cells[-1][0] + cell + list(range(len(law), max(counts) + 1)), cells[-1][1] + expected)
    observed = {}
    for c in counts:
        observed[c] = observed.get(c, 0) + 1
    statistic = sum((sum(observed.get(k, 0) for k in ks) - e) ** 2 / e for ks, e in cells)
    df = len(cells) - 1
    assert df >= 5
    assert statistic <= df + 4.5 * math.sqrt(2 * df)
