#include "step_money.hpp"

#include <algorithm>
#include <cmath>

#include "strategy/progression.hpp"

namespace kestrel::odds {

std::int64_t cents_from(double x) {
  if (!(x < static_cast<double>(kOutOfReach) / 100.0)) return kOutOfReach;
  if (!(x > -static_cast<double>(kOutOfReach) / 100.0)) return -kOutOfReach;
  auto c = static_cast<std::int64_t>(std::ceil(x * 100.0));
  while (from_cents(c - 1) >= x) --c;
  while (from_cents(c) < x) ++c;
  return c;
}

namespace {
// Whether an amount held differs from the exact product of its units and the
// base unit by more than the product's own rounding.
bool differs(double held, double exact) { return std::abs(held - exact) > 1e-9 * std::max(1.0, std::abs(exact)); }
}  // namespace

Amounts rounded_amounts(double base_unit, double initial_balance, double goal, double max_loss) {
  return {base_unit, NativeMoney::round(initial_balance), NativeMoney::round(goal), NativeMoney::round(max_loss)};
}

StepMoney step_money(double base_unit, MoneyOf rules) {
  // The amounts come in as floats: for ints of this size doubles give the
  // same values, and no step here is past the float range.
  const NativeMoney native(base_unit, true);
  StepMoney m;
  for (long long step = 1; step <= kMaxStep; ++step) {
    if (rules == MoneyOf::kSimulator) {
      m.stake[step] = native.stake(step, m.stake[step - 1]);
    } else {
      m.step_stake[step] = native.stake_of_step(step);
      m.live_stake_after_loss[step] =
          step <= kLastTabledStep ? m.step_stake[step] : stake_for(native, step, m.step_stake[step - 1]);
    }
    const int row = profit_row<NativeOps>(step);
    const double doubling = row == 0 ? std::ldexp(1.0, static_cast<int>(step - kLastTabledStep)) : 1.0;
    const double stake = rules == MoneyOf::kSimulator ? m.stake[step] : m.step_stake[step];
    m.rounds[step] = differs(stake, static_cast<double>(stake_units<NativeOps>(kPerStep, step)) * base_unit);
    for (const Position p : {kFirst, kMiddle, kLast}) {
      const long long units = paid_units(kProfitRows[row], p);
      m.payout[step][p] = payout_for(native, units, row, step);
      if (differs(m.payout[step][p], static_cast<double>(units) * base_unit * doubling)) m.rounds[step] = true;
    }
  }
  return m;
}

}  // namespace kestrel::odds
