"""Plain-Python renderings of the best one-bet plan, for the tests: the game
in whole units (the room above the floor from 0 to the goal's), every bet at
every room weighed, sharing nothing with the engine.

- `best_chances(goal, most)`: the best chance of the goal from every room
  0..goal, exactly, as Fractions: value iteration in floats finds a plan,
  which is evaluated exactly (Gaussian elimination over Fractions) and
  improved exactly until no bet at any room beats it, so that the chances
  it returns meet Bellman's equation with equality.
- `float_chances(goal, most)`: the same in floats alone, by value iteration
  until nothing changes (for games too large for Fractions).
- `bold_even(goal, most)`: bold play on even chances, exactly.
- `red_and_black(x, p)`: bold play with free stakes at a dyadic fortune x
  (a Fraction with a power of two below), by its closed form over x's binary
  digits: f(x) = p f(2x) below one half, p + q f(2x - 1) from it on.
"""
from fractions import Fraction

# (pockets, what a win pays per unit) of the standard bets of a single-zero wheel.
KINDS = [(18, 1), (12, 2), (6, 5), (4, 8), (3, 11), (2, 17), (1, 35)]


def bets(k, goal, most):
    """Every bet at room k: (pockets, pays, stake), any stake within the room and the table limit."""
    return [(pockets, pays, s) for pockets, pays in KINDS for s in range(1, min(k, most) + 1)]


def chance_of(values, k, goal, bet):
    pockets, pays, s = bet
    p = Fraction(pockets, 37) if isinstance(values[0], Fraction) else pockets / 37
    return p * values[min(goal, k + s * pays)] + (1 - p) * values[k - s]


def float_chances(goal, most, sweeps=100000):
    values = [0.0] * goal + [1.0]
    if most < 1:
        return values
    for _ in range(sweeps):
        moved = 0.0
        for k in range(1, goal):
            best = max(chance_of(values, k, goal, bet) for bet in bets(k, goal, most))
            moved = max(moved, abs(best - values[k]))
            values[k] = best
        if moved == 0.0:
            break
    return values


def solve_exactly(goal, plan):
    """The exact chances of a plan ({room: bet}), by Gaussian elimination over Fractions."""
    n = goal - 1
    rows = []
    for k in range(1, goal):
        pockets, pays, s = plan[k]
        p = Fraction(pockets, 37)
        row = {k: Fraction(1)}
        rhs = Fraction(0)
        win, loss = k + s * pays, k - s
        if win >= goal:
            rhs += p
        else:
            row[win] = row.get(win, 0) - p
        if loss > 0:
            row[loss] = row.get(loss, 0) - (1 - p)
        rows.append([row, rhs])
    # Elimination in room order; the system is an M-matrix, so no pivoting is needed.
    for i in range(n):
        k = i + 1
        pivot_row, pivot_rhs = rows[i]
        pivot = pivot_row[k]
        for j in range(i + 1, n):
            row, rhs = rows[j]
            factor = row.get(k)
            if not factor:
                continue
            ratio = factor / pivot
            for col, v in pivot_row.items():
                row[col] = row.get(col, 0) - ratio * v
            del row[k]
            rows[j][1] = rhs - ratio * pivot_rhs
    values = [Fraction(0)] * (goal + 1)
    values[goal] = Fraction(1)
    for i in reversed(range(n)):
        k = i + 1
        row, rhs = rows[i]
        total = rhs - sum(v * values[col] for col, v in row.items() if col != k)
        values[k] = total / row[k]
    return values


def best_chances(goal, most):
    if most < 1 or goal < 2:
        return [Fraction(0)] * goal + [Fraction(1)]
    approximate = float_chances(goal, most)
    plan = {k: max(bets(k, goal, most), key=lambda bet: chance_of(approximate, k, goal, bet))
            for k in range(1, goal)}
    while True:
        values = solve_exactly(goal, plan)
        better = {}
        for k in range(1, goal):
            best = max(bets(k, goal, most), key=lambda bet: chance_of(values, k, goal, bet))
            if chance_of(values, k, goal, best) > values[k]:
                better[k] = best
        if not better:
            return values
        plan.update(better)


def bold_even(goal, most):
    plan = {k: (18, 1, min(k, goal - k, most)) for k in range(1, goal)}
    return solve_exactly(goal, plan) if goal > 1 and most >= 1 else [Fraction(0)] * goal + [Fraction(1)]


def red_and_black(x, p):
    q = 1 - p
    total, weight = Fraction(0), Fraction(1)
    while x:
        x *= 2
        if x >= 1:
            total += weight * p
            weight *= q
            x -= 1
        else:
            weight *= p
    return total
