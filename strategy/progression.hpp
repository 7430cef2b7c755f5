// The staking progression of a run, written once for the simulator and the
// live driver: the loss-limit and goal tests, the stake of each step, the
// payout of a win and the restart at a new high.
//
// It runs on a money domain `M` (native_money.hpp, py_money.hpp): `M::Value`
// is the type of an amount, and `M` gives the interpreter's arithmetic on it
// (round, add, sub, times, comparisons), holds the base unit, and answers
// `stake(step, previous)` with stake_for below (or a table derived from it).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "rules.hpp"

namespace kestrel {

// The stake of `step`, once the progression reaches it (by a loss, or by a
// restart for step 1): the step's units of the base unit up to the last
// tabled step, then twice the stake before.
template <class M>
typename M::Value stake_for(const M& money, long long step, const typename M::Value& previous) {
  if (step <= kLastTabledStep) return M::round(M::times(kPerStep.units[step], money.base_unit));
  return M::round(M::times(2, previous));
}

// The stake a simulated run opens on: the first step's, not rounded (the
// live run rounds it, as it rounds every stake).
template <class M>
typename M::Value unrounded_first_stake(const M& money) {
  return M::times(kPerStep.units[1], money.base_unit);
}

// What a win pays: `units` base units, at `step` of profit row `row` (row 0
// grows with every step beyond the tabled ones); the int 0 for a result that
// is none of its street's numbers (no units).
template <class M, class S>
typename M::Value payout_for(const M& money, long long units, int row, const S& step) {
  if (units == 0) return M::zero();
  auto amount = M::times(units, money.base_unit);
  if (row == 0) amount = money.scaled_by_doubling(amount, step);
  return M::round(amount);
}

// The answers of a simulated run, by whether it reached the goal.
inline constexpr std::array<const char*, 2> kSimulatorAnswers{"no", "yes"};

// How a live run ended.
enum class LiveOutcome : std::uint8_t { kWon, kLost, kTied, kTableLimit };
inline constexpr std::array<const char*, 4> kLiveOutcomeTexts{"Won", "Lost", "Tied", "Table Limit"};

// The outcome of a live run from its last balance `b`, asked in this order:
// the goal reached; the last stake, rounded, no longer fitting within the
// loss limit while the balance is not back at the start; the balance back at
// the start; else the table's street limit ended it. `b` answers
// goal_reached(), below_stake_line(), differs_from_start() and at_start().
template <class Balance>
LiveOutcome live_outcome(const Balance& b) {
  if (b.goal_reached()) return LiveOutcome::kWon;
  if (b.below_stake_line() && b.differs_from_start()) return LiveOutcome::kLost;
  if (b.at_start()) return LiveOutcome::kTied;
  return LiveOutcome::kTableLimit;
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
        bet_(std::move(opening.bet)) {
    if constexpr (M::kArithmeticCannotFail) {
      fixed_floor_ = M::sub(initial_, max_loss_);
      fixed_target_ = M::add(initial_, goal_);
    }
  }

  // The limits are worked out at every test, in the host's order, so that
  // amounts that do not mix fail where the host's code fails; a domain whose
  // arithmetic cannot fail gives the same values every time, so it works
  // them out once.
  //
  // The stake of the next spin still fits within the loss limit:
  // balance >= initial - max_loss + bet.
  bool stake_fits() const { return M::ge(balance_, stake_line(loss_floor(), bet_)); }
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
  // initial - max_loss
  Value loss_floor() const {
    if constexpr (M::kArithmeticCannotFail) return fixed_floor_;
    return M::sub(initial_, max_loss_);
  }
  // initial + goal
  Value target() const {
    if constexpr (M::kArithmeticCannotFail) return fixed_target_;
    return M::add(initial_, goal_);
  }

  // The lowest balance from which `stake` can still be placed: the loss
  // floor plus the stake.
  static Value stake_line(const Value& loss_floor, const Value& stake) { return M::add(loss_floor, stake); }
  // The same for the last stake of a live run, rounded first: in the host's
  // order, the rounding and then `loss_floor()`.
  template <class Floor>
  static Value last_stake_line(const Value& stake, Floor&& loss_floor) {
    const Value last = M::round(stake);
    return stake_line(loss_floor(), last);
  }

  // A live run's ending, by live_outcome, each test worked out in the
  // host's order when it is asked.
  LiveOutcome live_outcome() const {
    struct Last {
      const Progression& progression;
      bool goal_reached() const { return progression.goal_reached(); }
      bool below_stake_line() const {
        return M::lt(progression.balance_,
                     last_stake_line(progression.bet_, [this] { return progression.loss_floor(); }));
      }
      bool differs_from_start() const { return M::ne(progression.balance_, progression.initial_); }
      bool at_start() const { return M::eq(progression.balance_, progression.initial_); }
    };
    return kestrel::live_outcome(Last{*this});
  }

 private:
  const M& money_;
  Value initial_;
  Value goal_;
  Value max_loss_;
  Value balance_;
  Value high_water_;  // the mark a win must reach to restart the progression
  Value bet_;
  Value fixed_floor_{};   // loss_floor() and target(), when worked out once
  Value fixed_target_{};
  long long step_ = 1;
};

}  // namespace kestrel
