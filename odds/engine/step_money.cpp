#include "step_money.hpp"

#include <cmath>


namespace kestrel::odds {

std::int64_t cents_from(double x) {
  if (!(x < static_cast<double>(kOutOfReach) / 100.0)) return kOutOfReach;
  if (!(x > -static_cast<double>(kOutOfReach) / 100.0)) return -kOutOfReach;
  auto c = static_cast<std::int64_t>(std::ceil(x * 100.0));
  while (from_cents(c - 1) >= x) --c;
  while (from_cents(c) < x) ++c;
  return c;
}

Amounts rounded_amounts(double base_unit, double initial_balance, double goal, double max_loss) {
  return {base_unit, money(initial_balance), money(goal), money(max_loss)};
}

StepMoney step_money(double base_unit) {
  StepMoney m;
  m.step_stake.assign(kMaxStep + 1, 0.0);
  m.payout.assign(kMaxStep + 1, {0.0, 0.0, 0.0});
  m.street_units.assign(kMaxStep + 1, 0.0);
  for (long long step = 1; step <= kMaxStep; ++step) {
    m.step_stake[step] = money(static_cast<double>(stake_units<NativeOps>(kPerStep, step)) * base_unit);
    m.street_units[step] = static_cast<double>(stake_units<NativeOps>(kPerStreet, step));
    // Every step but 1..8 pays row 0's units, scaled by 2 ** (step - 8)
    // after multiplying by the base unit, as profit_on_step computes it.
    const int row = step <= 8 ? static_cast<int>(step) : 0;
    for (const Position p : {kFirst, kMiddle, kLast}) {
      double amount = static_cast<double>(profit_units(kProfitRows[row], p)) * base_unit;
      if (row == 0) amount *= std::ldexp(1.0, static_cast<int>(step - 8));
      m.payout[step][p] = money(amount);
    }
  }
  return m;
}

}  // namespace kestrel::odds
