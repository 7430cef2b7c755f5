// The staking progression of a run, written once for the simulator and the
// live driver: the loss-limit and goal tests, the stake of each step, the
// payout of a win and the restart at a new high.
//
// It runs on a money domain `M` (money_domains.hpp): `M::Value` is the type of
// an amount, and `M` gives the interpreter's arithmetic on it (round, add,
// sub, times, comparisons), holds the base unit, and answers `stake(step,
// previous)` with stake_for below (or a table derived from it).
#pragma once

#include <utility>

#include "rules.hpp"

namespace kestrel {

// The stake of `step`, once the progression reaches it (by a loss, or by a
// restart for step 1): the step's units of the base unit up to step 8, then
// twice the stake before.
template <class M>
typename M::Value stake_for(const M& money, long long step, const typename M::Value& previous) {
  if (step <= 8) return M::round(M::times(kPerStep.units[step], money.base_unit));
  return M::round(M::times(2, previous));
}

// What a win pays: `units` base units, at a step of profit row `row` (row 0
// grows with every step beyond 8).
template <class M>
typename M::Value payout_for(const M& money, long long units, int row, long long step) {
  auto amount = M::times(units, money.base_unit);
  if (row == 0) amount = money.beyond_step_8(amount, step);
  return M::round(amount);
}

// The amounts a run opens with, rounded by the caller in its own order.
template <class M>
struct Opening {
  typename M::Value initial, balance, goal, max_loss, bet;
};

template <class M>
class Progression {
 public:
  using Value = typename M::Value;

  Progression(const M& money, Opening<M> opening)
      : money_(money),
        initial_(std::move(opening.initial)),
        goal_(std::move(opening.goal)),
        max_loss_(std::move(opening.max_loss)),
        balance_(std::move(opening.balance)),
        high_water_(initial_),
        bet_(std::move(opening.bet)) {}

  // The limits are worked out at every test, in the host's order, so that
  // amounts that do not mix fail where the host's code fails.
  //
  // The stake of the next spin still fits within the loss limit:
  // balance >= initial - max_loss + bet.
  bool stake_fits() const { return M::ge(balance_, M::add(loss_floor(), bet_)); }
  // The goal is not reached yet: balance < initial + goal.
  bool below_goal() const { return M::lt(balance_, target()); }
  bool goal_reached() const { return M::ge(balance_, target()); }

  // The stake leaves the balance.
  void pay(const Value& stake) { balance_ = M::round(M::sub(balance_, stake)); }
  void pay_bet() { pay(bet_); }

  // A win credits `payout`; at or above the high-water mark the progression
  // restarts at step 1. True when it restarted.
  bool win(const Value& payout) {
    balance_ = M::round(M::add(balance_, payout));
    if (!M::ge(balance_, high_water_)) return false;
    high_water_ = balance_;
    step_ = 1;
    bet_ = money_.stake(1, bet_);
    return true;
  }

  // A loss moves one step up.
  void loss() {
    ++step_;
    bet_ = money_.stake(step_, bet_);
  }

  long long step() const { return step_; }
  const Value& balance() const { return balance_; }
  const Value& bet() const { return bet_; }
  void set_bet(Value bet) { bet_ = std::move(bet); }
  const Value& initial() const { return initial_; }
  const Value& goal() const { return goal_; }
  Value loss_floor() const { return M::sub(initial_, max_loss_); }  // initial - max_loss
  Value target() const { return M::add(initial_, goal_); }         // initial + goal

 private:
  const M& money_;
  Value initial_;
  Value goal_;
  Value max_loss_;
  Value balance_;
  Value high_water_;  // the mark a win must reach to restart the progression
  Value bet_;
  long long step_ = 1;
};

}  // namespace kestrel
