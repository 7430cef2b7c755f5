// The strategy's rules, each written once. The templates run on a number
// domain `D`: `NativeOps` (plain C++ integers, for exact ints in the range
// where they give Python's own results) or `PyOps` (any Python number through
// the interpreter's number protocol). The tables hold the constants both use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "native_limits.hpp"
#include "pyops.hpp"

namespace kestrel {

struct NativeOps {
  using Int = long long;
  static constexpr long long integer(long long v) { return v; }
  static constexpr long long same(long long v) { return v; }
  static constexpr bool eq(long long a, long long b) { return a == b; }
  static constexpr bool le(long long a, long long b) { return a <= b; }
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

struct PyOps {
  using Int = py::Ref;
  using Obj = py::Obj;
  static py::Ref integer(long long v) { return py::integer(v); }
  static py::Ref same(Obj v) { return py::Ref::borrow(v.p); }
  static bool eq(Obj a, long long b) { return py::eq(a, b); }
  static bool le(Obj a, long long b) { return py::le(a, b); }
  static py::Ref add(Obj a, long long b) { return py::add(a, b); }
  static py::Ref sub(Obj a, long long b) { return py::sub(a, b); }
  static py::Ref mul(Obj a, long long b) { return py::mul(a, py::integer(b)); }
  static py::Ref mul(long long a, Obj b) { return py::mul(a, b); }
  static py::Ref rem(Obj a, long long b) { return py::rem(a, b); }
  static py::Ref truediv(Obj a, long long b) { return py::truediv(a, b); }
  static py::Ref to_int(Obj x) { return py::to_int(x); }
  static py::Ref floor(Obj x) { return py::floor(x); }
  static py::Ref pow2(Obj e) { return py::power(py::integer(2), e); }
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
std::optional<std::array<long long, 3>> wrapped_opening(const F& f) {
  if (D::eq(f, 1)) return std::array<long long, 3>{12, 1, 2};
  if (D::eq(f, 12)) return std::array<long long, 3>{11, 12, 1};
  return std::nullopt;
}

// Every other street opens on its neighbours on both sides, f - 1, f and
// f + 1, appended in that order to the caller's list.
inline constexpr std::array<int, 3> kOpeningOffsets{-1, 0, 1};

template <class D, class F>
typename D::Int neighbour(const F& f, int offset) {
  if (offset < 0) return D::sub(f, -offset);
  if (offset > 0) return D::add(f, offset);
  return D::same(f);
}

// ---- Stakes per step -----------------------------------------------------

// One stake function: which tests it makes, in order, and its units.
struct StakeTable {
  enum class Low : std::uint8_t { kUntested, kStepItself, kOne };
  Low low;            // what `step <= 3` gives, when the function tests it
  int first_equal;    // then `step == k` for k = first_equal..8
  std::array<long long, 9> units;  // units[k] for step k
  long long scaled;   // any other step: scaled * 2 ** (step - 8)
};

inline constexpr StakeTable kPerStreet{StakeTable::Low::kStepItself, 4,
                                       {0, 1, 2, 3, 8, 20, 80, 160, 640}, 640};
inline constexpr StakeTable kPerSplit{StakeTable::Low::kOne, 4,
                                      {0, 1, 1, 1, 2, 4, 16, 32, 128}, 128};
inline constexpr StakeTable kPerStraightUp{StakeTable::Low::kUntested, 1,
                                           {0, 0, 0, 1, 2, 4, 16, 32, 128}, 128};
inline constexpr StakeTable kPerStep{StakeTable::Low::kUntested, 1,
                                     {0, 6, 16, 30, 96, 280, 1280, 2880, 12800}, 12800};

// Every amount beyond step 8 is the step-8 amount times 2 ** (step - 8).
template <class D, class S>
auto beyond_step_8(const S& step) {
  return D::pow2(D::sub(step, 8));
}

template <class D, class S>
typename D::Int stake_units(const StakeTable& table, const S& step) {
  if (table.low != StakeTable::Low::kUntested && D::le(step, 3)) {
    return table.low == StakeTable::Low::kStepItself ? D::same(step) : D::integer(1);
  }
  for (int k = table.first_equal; k <= 8; ++k) {
    if (D::eq(step, k)) return D::integer(table.units[k]);
  }
  return D::mul(table.scaled, beyond_step_8<D>(step));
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
// are further scaled by 2 ** (step - 8).
inline constexpr std::array<ProfitRow, 9> kProfitRows{{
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
  for (int k = 1; k <= 8; ++k) {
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

}  // namespace kestrel
