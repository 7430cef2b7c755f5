// The Python money domain of a progression (progression.hpp): any Python
// number (Decimal, Fraction, huge ints, number subclasses), every operation
// through the interpreter's number protocol. Money takes no floor, so it
// needs nothing of the module it runs in: it belongs to the module-free
// rules library (py_money.cpp).
#pragma once

#include <type_traits>

#include "money.hpp"
#include "progression.hpp"
#include "py_numbers.hpp"

namespace kestrel {

// The stakes' and payouts' arithmetic on Python numbers.
using PyMoneyOps = PyNumbers<NoFloor>;

struct PyMoney {
  using Value = capi::Ref;
  // Every operation may fail, or answer differently, as the host's code would.
  static constexpr bool kArithmeticCannotFail = false;
  capi::Ref base_unit;

  static Value round(const capi::Ref& x) { return round2(x.get()); }
  static Value add(const capi::Ref& a, const capi::Ref& b) { return py::add(a, b); }
  static Value sub(const capi::Ref& a, const capi::Ref& b) { return py::sub(a, b); }
  static Value times(long long units, const capi::Ref& v) { return py::mul(units, v); }
  static bool ge(const capi::Ref& a, const capi::Ref& b) { return py::ge(a, b); }
  static bool lt(const capi::Ref& a, const capi::Ref& b) { return py::lt(a, b); }
  static bool eq(const capi::Ref& a, const capi::Ref& b) { return py::eq(a, b); }
  static bool ne(const capi::Ref& a, const capi::Ref& b) { return py::ne(a, b); }
  static Value zero() { return py::integer(0); }
  // amount * doubling_factor(step), for a step held natively or as the
  // Python value the caller was given.
  template <class S>
  static Value scaled_by_doubling(const capi::Ref& amount, const S& step) {
    if constexpr (std::is_integral_v<S>) {
      return py::mul(amount, doubling_factor<PyMoneyOps>(py::integer(step)));
    } else {
      return py::mul(amount, doubling_factor<PyMoneyOps>(py::Obj(step)));
    }
  }

  Value stake(long long step, const capi::Ref& previous) const { return stake_for(*this, step, previous); }
  // round(bet_amount_per_step(step) * base_unit, 2): a step's stake worked
  // out from the step alone, as the live run does before every deduction.
  Value stake_of_step(long long step) const {
    const capi::Ref units = stake_units<PyMoneyOps>(kPerStep, py::integer(step));
    return round(py::mul(units, base_unit));
  }
};

}  // namespace kestrel
