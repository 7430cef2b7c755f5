// The strategy's rules, each written once. The templates run on a number
// domain `D`: `NativeOps` below (plain C++ integers, for exact ints in the
// range where they give Python's own results) or the Python-number domain of
// py_numbers.hpp (any Python number through the interpreter's number
// protocol). The tables hold the constants both use. Nothing here knows the
// interpreter: the odds engine and the unit tests use these rules as they are.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>

#include "native_limits.hpp"

namespace kestrel {

// Steps 1..8 have amounts of their own; every later step doubles the one
// before it.
inline constexpr int kLastTabledStep = 8;

// The success estimate's number of simulated runs.
inline constexpr long long kEstimateRuns = 10000;

// The single-zero wheel: the zero and the numbers 1..36, in twelve streets of
// three (the zero alone is street 0).
inline constexpr int kPocketCount = 37;
inline constexpr int kStreetCount = 12;
inline constexpr int kNumbersPerStreet = 3;
static_assert(1 + kStreetCount * kNumbersPerStreet == kPocketCount);

// The item of the host's max_bets answer that a live run takes as the table
// limit, in units per street.
inline constexpr long long kStreetLimitItem = 3;

struct NativeOps {
  using Int = long long;
  static constexpr long long integer(long long v) { return v; }
  static constexpr long long same(long long v) { return v; }
  static constexpr bool eq(long long a, long long b) { return a == b; }
  static constexpr bool le(long long a, long long b) { return a <= b; }
  static constexpr bool le(double a, double b) { return a <= b; }
  // An int against a float, as Python compares them for ints below 2**53.
  template <std::floating_point F>
  static constexpr bool le(long long a, F b) {
    return static_cast<double>(a) <= b;
  }
  static constexpr long long add(long long a, long long b) { return a + b; }
  static constexpr long long sub(long long a, long long b) { return a - b; }
  static constexpr double sub(double a, long long b) { return a - static_cast<double>(b); }
  static constexpr long long mul(long long a, long long b) { return a * b; }
  // Python's % on ints: the sign of the divisor.
  static constexpr long long rem(long long a, long long b) {
    const long long r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
  }
  // Python's / on ints: one correctly rounded division (both operands exact).
  static constexpr double truediv(long long a, long long b) {
    return static_cast<double>(a) / static_cast<double>(b);
  }
  static constexpr long long to_int(double x) { return static_cast<long long>(x); }
  static constexpr long long floor(double x) {
    const auto t = static_cast<long long>(x);
    return x < static_cast<double>(t) ? t - 1 : t;
  }
  // 2 ** e for 0 <= e < 62 (callers keep to that range).
  static constexpr long long pow2(long long e) { return 1LL << e; }
};

// ---- Streets -------------------------------------------------------------

// The street of a winning number: 0 for the zero, else 1..12.
template <class D, class N>
constexpr typename D::Int street_of(const N& result) {
  if (D::eq(result, 0)) return D::integer(0);
  if (D::eq(D::rem(result, 3), 0)) return D::add(D::to_int(D::sub(D::truediv(result, 3), 1)), 1);
  return D::add(D::floor(D::truediv(result, 3)), 1);
}

// First, middle and last number of a street.
template <class D, class N>
constexpr std::array<typename D::Int, 3> street_numbers(const N& street) {
  auto first = D::add(D::mul(D::sub(street, 1), 3), 1);
  auto middle = D::add(first, 1);
  auto last = D::add(first, 2);
  return {std::move(first), std::move(middle), std::move(last)};
}

enum Position : std::uint8_t { kFirst = 0, kMiddle = 1, kLast = 2 };

// The streets a progression opens on, around the anchor's street `f`.
// Streets 1 and 12 open across the wrap, on a new list: these.
template <class D, class F>
constexpr std::optional<std::array<long long, 3>> wrapped_opening(const F& f) {
  if (D::eq(f, 1)) return std::array<long long, 3>{kStreetCount, 1, 2};
  if (D::eq(f, kStreetCount)) return std::array<long long, 3>{kStreetCount - 1, kStreetCount, 1};
  return std::nullopt;
}

// Every other street opens on its neighbours on both sides, f - 1, f and
// f + 1, appended in that order to the caller's list.
inline constexpr std::array<int, 3> kOpeningOffsets{-1, 0, 1};

template <class D, class F>
constexpr typename D::Int neighbour(const F& f, int offset) {
  if (offset < 0) return D::sub(f, -offset);
  if (offset > 0) return D::add(f, offset);
  return D::same(f);
}

// The streets a pass bets on, from the anchor's street `f`: a step-1 pass
// opens the progression (on a new list across the wrap, elsewhere appending
// the neighbours), every later pass appends `f` itself. `streets` takes
// them: `open_new(streets)` for a new list, `append(make)` for one street,
// made by `make()` once the list is ready for it. Inlined: the simulator
// runs it on every spin.
template <class D, class F, class Streets>
[[gnu::always_inline]] constexpr void choose_streets(const F& f, bool opening, Streets& streets) {
  if (!opening) {
    streets.append([&] { return D::same(f); });
    return;
  }
  if (const auto wrapped = wrapped_opening<D>(f)) {
    streets.open_new(*wrapped);
    return;
  }
  for (const int offset : kOpeningOffsets) streets.append([&] { return neighbour<D>(f, offset); });
}

// ---- Stakes per step -----------------------------------------------------

// One stake function: which tests it makes, in order, and its units.
struct StakeTable {
  enum class Low : std::uint8_t { kUntested, kStepItself, kOne };
  Low low;            // what `step <= 3` gives, when the function tests it
  int first_equal;    // then `step == k` for k = first_equal..kLastTabledStep
  std::array<long long, kLastTabledStep + 1> units;  // units[k] for step k
};  // any other step: units[kLastTabledStep] * doubling_factor(step)

inline constexpr StakeTable kPerStreet{StakeTable::Low::kStepItself, 4,
                                       {0, 1, 2, 3, 8, 20, 80, 160, 640}};
inline constexpr StakeTable kPerSplit{StakeTable::Low::kOne, 4,
                                      {0, 1, 1, 1, 2, 4, 16, 32, 128}};
inline constexpr StakeTable kPerStraightUp{StakeTable::Low::kUntested, 1,
                                           {0, 0, 0, 1, 2, 4, 16, 32, 128}};
inline constexpr StakeTable kPerStep{StakeTable::Low::kUntested, 1,
                                     {0, 6, 16, 30, 96, 280, 1280, 2880, 12800}};

// Every amount beyond the last tabled step is that step's amount times
// 2 ** (step - 8): this factor.
template <class D, class S>
constexpr auto doubling_factor(const S& step) {
  return D::pow2(D::sub(step, kLastTabledStep));
}

template <class D, class S>
constexpr typename D::Int stake_units(const StakeTable& table, const S& step) {
  if (table.low != StakeTable::Low::kUntested && D::le(step, 3)) {
    return table.low == StakeTable::Low::kStepItself ? D::same(step) : D::integer(1);
  }
  for (int k = table.first_equal; k <= kLastTabledStep; ++k) {
    if (D::eq(step, k)) return D::integer(table.units[k]);
  }
  return D::mul(table.units[kLastTabledStep], doubling_factor<D>(step));
}

// ---- The table's street limit ----------------------------------------------

// A live pass is played only while the units its step stakes on one street
// are within `max_street`, the most the table takes on a street, compared as
// `D::le` compares them. (The host rounds the units to cents first: they are
// a whole number, which the rounding gives back as it is.)
template <class D, class S, class Limit>
bool within_street_limit(const S& step, const Limit& max_street) {
  return D::le(stake_units<D>(kPerStreet, step), max_street);
}

// The same on native numbers, for any step, with no limit when the table
// has none. Past step 61 the units no longer fit a long long; a run meets no
// such step (its stakes leave the loss limit's reach long before), and no
// table takes them.
inline bool within_street_limit(long long step, std::optional<double> max_street) {
  if (!max_street) return true;
  if (step - kLastTabledStep > 53) return false;
  return within_street_limit<NativeOps>(step, *max_street);
}

// ---- Step profit -----------------------------------------------------------

// A step's payout rule: groups of positions tested in order (a group is an
// `or` of equality tests), each paying its units of the base unit.
struct ProfitGroup {
  std::array<Position, 2> positions;
  int count;
  long long units;
};
struct ProfitRow {
  std::array<ProfitGroup, 3> groups;
  int count;
};

// Rows for steps 1..8; index 0 is the row of every other step, whose units
// are further scaled by doubling_factor(step).
inline constexpr std::array<ProfitRow, kLastTabledStep + 1> kProfitRows{{
    {{{{{kFirst, kLast}, 2, 14592}, {{kMiddle}, 1, 16896}}}, 2},
    {{{{{kFirst, kMiddle}, 2, 30}, {{kLast}, 1, 12}}}, 2},
    {{{{{kFirst, kLast}, 2, 42}, {{kMiddle}, 1, 60}}}, 2},
    {{{{{kFirst}, 1, 90}, {{kMiddle}, 1, 72}, {{kLast}, 1, 54}}}, 3},
    {{{{{kFirst, kLast}, 2, 204}, {{kMiddle}, 1, 168}}}, 2},
    {{{{{kFirst, kLast}, 2, 456}, {{kMiddle}, 1, 528}}}, 2},
    {{{{{kFirst, kLast}, 2, 1824}, {{kMiddle}, 1, 2112}}}, 2},
    {{{{{kFirst, kLast}, 2, 3648}, {{kMiddle}, 1, 4224}}}, 2},
    {{{{{kFirst, kLast}, 2, 14592}, {{kMiddle}, 1, 16896}}}, 2},
}};

// The row of `step`: steps 1..8 their own, every other step row 0.
template <class D, class S>
int profit_row(const S& step) {
  for (int k = 1; k <= kLastTabledStep; ++k) {
    if (D::eq(step, k)) return k;
  }
  return 0;
}

// The units `row` pays for a result: its groups in order, each position of a
// group asked `is_at(position)` in order, the first match paying; 0 when the
// result is at none of them.
template <class IsAt>
constexpr long long paid_units(const ProfitRow& row, IsAt&& is_at) {
  for (int g = 0; g < row.count; ++g) {
    for (int i = 0; i < row.groups[g].count; ++i) {
      if (is_at(row.groups[g].positions[i])) return row.groups[g].units;
    }
  }
  return 0;
}

// The same for a result whose position in its street is known.
constexpr long long paid_units(const ProfitRow& row, Position position) {
  return paid_units(row, [position](Position p) { return p == position; });
}

// ---- The base-unit search ---------------------------------------------------

// A base unit the user's amounts can carry: no larger than the goal, the
// balance or the loss limit (tested in that order), and above zero. NaN is
// not eligible: every comparison with it is false.
template <class D, class A>
bool eligible_base_unit(const A& base_unit, const A& initial_balance, const A& goal, const A& max_loss) {
  return D::le(base_unit, goal) && D::le(base_unit, initial_balance) && D::le(base_unit, max_loss) &&
         !D::le(base_unit, 0);
}

}  // namespace kestrel
