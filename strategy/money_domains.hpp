// The two money domains a progression runs on.
//
// NativeMoney: doubles, for settings that are ints or floats of ordinary size
// (kNativeAmountLimit), where doubles give exactly the host's int and float
// results. It works the stakes and payouts of steps 1..8 out once per base
// unit, from the same rules.
//
// PyMoney: any Python number (Decimal, Fraction, huge ints, number
// subclasses), every operation through the interpreter's number protocol.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "money.hpp"
#include "progression.hpp"
#include "pyops.hpp"

namespace kestrel {

struct NativeMoney {
  using Value = double;

  NativeMoney(double unit, bool unit_is_float) : base_unit(unit), base_unit_is_float(unit_is_float) {
    for (long long step = 1; step <= 8; ++step) {
      stakes[step] = stake_for(*this, step, 0.0);
      for (const Position p : {kFirst, kMiddle, kLast}) {
        payouts[step][p] = payout_for(*this, paid_units(kProfitRows[step], p), profit_row<NativeOps>(step), step);
      }
    }
  }

  double base_unit;
  bool base_unit_is_float;
  std::array<double, 9> stakes{};                  // by step, 1..8
  std::array<std::array<double, 3>, 9> payouts{};  // by step 1..8 and position

  static Value round(double x) {
    if (const auto fast = round2_native(x)) return *fast;
    return round2(x);
  }
  static Value add(double a, double b) { return a + b; }
  static Value sub(double a, double b) { return a - b; }
  static Value times(long long units, double v) { return static_cast<double>(units) * v; }
  static bool ge(double a, double b) { return a >= b; }
  static bool lt(double a, double b) { return a < b; }
  static Value zero() { return 0.0; }
  // amount * 2 ** (step - 8). With a float base unit the interpreter turns
  // the int power into a float, which fails past the float range; a stake
  // rounded down to nothing lets a run climb that far.
  Value beyond_step_8(double amount, long long step) const {
    const long long e = step - 8;
    if (base_unit_is_float && e > 1023) capi::raise(PyExc_OverflowError, "int too large to convert to float");
    return amount * std::ldexp(1.0, static_cast<int>(std::min(e, 2000LL)));
  }

  Value stake(long long step, double previous) const {
    return step <= 8 ? stakes[step] : stake_for(*this, step, previous);
  }
  // round(bet_amount_per_step(step) * base_unit, 2), from the step alone.
  Value stake_of_step(long long step) const { return round(times(stake_units<NativeOps>(kPerStep, step), base_unit)); }
};

struct PyMoney {
  using Value = capi::Ref;
  capi::Ref base_unit;

  static Value round(const capi::Ref& x) { return round2(x.get()); }
  static Value add(const capi::Ref& a, const capi::Ref& b) { return py::add(a, b); }
  static Value sub(const capi::Ref& a, const capi::Ref& b) { return py::sub(a, b); }
  static Value times(long long units, const capi::Ref& v) { return py::mul(units, v); }
  static bool ge(const capi::Ref& a, const capi::Ref& b) { return py::ge(a, b); }
  static bool lt(const capi::Ref& a, const capi::Ref& b) { return py::lt(a, b); }
  static Value zero() { return py::integer(0); }
  static Value beyond_step_8(const capi::Ref& amount, long long step) {
    return py::mul(amount, kestrel::beyond_step_8<PyOps>(py::integer(step)));
  }

  Value stake(long long step, const capi::Ref& previous) const { return stake_for(*this, step, previous); }
  // round(bet_amount_per_step(step) * base_unit, 2): a step's stake worked
  // out from the step alone, as the live run does before every deduction.
  Value stake_of_step(long long step) const {
    const capi::Ref units = stake_units<PyOps>(kPerStep, py::integer(step));
    return round(py::mul(units, base_unit));
  }
};

}  // namespace kestrel
