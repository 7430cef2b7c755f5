// The loop of one simulated run, written once for the simulator (any spin
// source, any number type) and for the odds engine's replay of recorded
// results (plain results 0..36 on native money).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "native_money.hpp"
#include "progression.hpp"
#include "rules.hpp"

namespace kestrel {

// The result that stands in for the spin before a run's first: its street
// anchors the first pass.
inline constexpr long long kAnchorBeforeFirstSpin = 17;

// The street of every number of the wheel, and its position in the street.
struct WheelTables {
  std::array<std::int8_t, kPocketCount> street{};
  std::array<Position, kPocketCount> position{};
};

constexpr WheelTables make_wheel_tables() {
  WheelTables t;
  for (long long n = 0; n < kPocketCount; ++n) {
    const long long street = street_of<NativeOps>(n);
    t.street[n] = static_cast<std::int8_t>(street);
    t.position[n] = static_cast<Position>(n - street_numbers<NativeOps>(street)[0]);
  }
  return t;
}
inline constexpr WheelTables kWheel = make_wheel_tables();
static_assert(kWheel.street[0] == 0 && kWheel.position[0] == kLast);
static_assert(kWheel.street[17] == 6 && kWheel.position[17] == kMiddle);
static_assert(kWheel.street[34] == 12 && kWheel.position[34] == kFirst);

// What a win pays on native money for a result at `position` of its street:
// the tabled steps from the money's own table.
inline double native_payout(const NativeMoney& money, Position position, long long step) {
  if (step >= 1 && step <= kLastTabledStep) return money.payouts[step][position];
  const int row = profit_row<NativeOps>(step);
  return payout_for(money, paid_units(kProfitRows[row], position), row, step);
}

// The opening amounts of a simulated run, in the order it rounds them; the
// first stake is not rounded.
template <class M>
Opening<M> simulated_opening(const M& money, const typename M::Value& initial_balance,
                             const typename M::Value& goal, const typename M::Value& max_loss) {
  Opening<M> o{};
  o.initial = M::round(initial_balance);
  o.balance = M::round(o.initial);
  o.max_loss = M::round(max_loss);
  o.goal = M::round(goal);
  o.bet = unrounded_first_stake(money);
  return o;
}

// One simulated run, by the rules of the live strategy: each pass chooses
// its streets from the anchor (the spin before), stakes, and wins on a spin
// whose street it holds. `table` holds the streets and the spins:
// choose(step) the pass's streets from its anchor, spin() the next result,
// holds(spin), payout(spin, step), clear() the streets after a restart,
// anchor_on(spin) the result that anchors the next pass, and
// settled(progression) told after every spin. True when the run reached the
// goal.
template <class M, class Table>
[[gnu::always_inline]] inline bool simulated_run(Progression<M>& progression, Table& table) {
  while (progression.stake_fits() && progression.below_goal()) {
    table.choose(progression.step());
    progression.pay_bet();
    auto spin = table.spin();
    if (table.holds(spin)) {
      if (progression.win(table.payout(spin, progression.step()))) table.clear();
    } else {
      progression.loss();
    }
    table.anchor_on(std::move(spin));
    table.settled(progression);
  }
  return progression.goal_reached();
}

}  // namespace kestrel
