// The native money domain of a progression (progression.hpp): doubles, for
// settings that are ints or floats of ordinary size (kNativeAmountLimit),
// where doubles give exactly the host's int and float results. It works the
// stakes and payouts of the tabled steps out once per base unit, from the
// progression's own rules.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "money.hpp"
#include "progression.hpp"

namespace kestrel {

struct NativeMoney {
  using Value = double;
  // Sums and differences of doubles never fail and never vary.
  static constexpr bool kArithmeticCannotFail = true;

  NativeMoney(double unit, bool unit_is_float) : base_unit(unit), base_unit_is_float(unit_is_float) {
    for (long long step = 1; step <= kLastTabledStep; ++step) {
      stakes[step] = stake_for(*this, step, 0.0);
      for (const Position p : {kFirst, kMiddle, kLast}) {
        payouts[step][p] = payout_for(*this, paid_units(kProfitRows[step], p), profit_row<NativeOps>(step), step);
      }
    }
  }

  double base_unit;
  bool base_unit_is_float;
  std::array<double, kLastTabledStep + 1> stakes{};                  // by tabled step
  std::array<std::array<double, 3>, kLastTabledStep + 1> payouts{};  // by tabled step and position

  static Value round(double x) {
    if (const auto fast = round2_native(x)) return *fast;
    return round2(x);
  }
  static Value add(double a, double b) { return a + b; }
  static Value sub(double a, double b) { return a - b; }
  static Value times(long long units, double v) { return static_cast<double>(units) * v; }
  static bool ge(double a, double b) { return a >= b; }
  static bool lt(double a, double b) { return a < b; }
  static bool eq(double a, double b) { return a == b; }
  static bool ne(double a, double b) { return a != b; }
  static Value zero() { return 0.0; }
  // amount * doubling_factor(step). With a float base unit the interpreter
  // turns the int power into a float, which fails past the float range; a
  // stake rounded down to nothing lets a run climb that far.
  Value scaled_by_doubling(double amount, long long step) const {
    const long long e = step - kLastTabledStep;
    if (base_unit_is_float && e > 1023) capi::raise(PyExc_OverflowError, "int too large to convert to float");
    return amount * std::ldexp(1.0, static_cast<int>(std::min(e, 2000LL)));
  }

  Value stake(long long step, double previous) const {
    return step <= kLastTabledStep ? stakes[step] : stake_for(*this, step, previous);
  }
  // round(bet_amount_per_step(step) * base_unit, 2), from the step alone.
  Value stake_of_step(long long step) const { return round(times(stake_units<NativeOps>(kPerStep, step), base_unit)); }
};

}  // namespace kestrel
