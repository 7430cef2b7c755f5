// The money of one pass at each progression step, worked out once per
// setting by the strategy's own progression rules on native doubles.
#pragma once

#include <array>
#include <cstdint>

#include "strategy/native_money.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {

// Steps beyond this are refused: 2 ** (step - 8) times the largest table
// entry must stay an exact int64, as the step tables compute it.
inline constexpr int kMaxStep = 48;

// The amounts of a setting, rounded as a run rounds them at its start.
struct Amounts {
  double base_unit;
  double initial;   // round(initial_balance, 2)
  double goal;      // round(goal, 2)
  double max_loss;  // round(max_loss, 2)
  double floor() const { return initial - max_loss; }  // as the loop test groups it
  double target() const { return initial + goal; }
};

Amounts rounded_amounts(double base_unit, double initial_balance, double goal, double max_loss);

// Balances are always round(x, 2) results, and the interpreter returns for
// those the double nearest a multiple of 0.01. One correctly rounded division
// gives that same double back from the count of cents, so a balance is held
// as its cents without losing anything (for every |cents| below 2**53).
inline double from_cents(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }
// The cents of a round(x, 2) result (x * 100 lies within far less than half
// a cent of them).
inline std::int64_t to_cents(double balance) {
  return static_cast<std::int64_t>(balance * 100.0 + (balance < 0 ? -0.5 : 0.5));
}

// Every amount is kept within this, so every balance of a run within 2**40.
//
// Why a stake or payout can then be added in cents: b and s are the doubles
// nearest B/100 and S/100 (whole cents B, S), each within 2**-53 of itself;
// b - s, computed, lies within 3 * 2**-53 * 2**40 < 0.0004 of (B - S)/100,
// far inside half a cent, so round(b - s, 2) is the double nearest
// (B - S)/100: from_cents(B - S). The same holds for b + s.
inline constexpr double kAmountLimit = 68719476736.0;  // 2**36
// Every balance of a run with amounts within kAmountLimit lies within this.
inline constexpr double kBalanceLimit = 1099511627776.0;  // 2**40
// Cents beyond any balance such a run can hold: stakes this large never pass
// the loop test.
inline constexpr std::int64_t kOutOfReach = std::int64_t{1} << 52;

// The least whole cents C with from_cents(C) >= x: `balance >= x` as the run
// compares it, for every balance held as cents.
std::int64_t cents_from(double x);

// Indexed by step 1..kMaxStep (index 0 unused).
template <class T>
using ByStep = std::array<T, kMaxStep + 1>;

struct StepMoney {
  // The stake a run holds at each step, reached by a loss (twice the stake
  // before, past step 8), as the simulator and the live loop test see it.
  ByStep<double> stake{};
  // round(bet_amount_per_step(step) * base_unit, 2): the live run's
  // deduction, worked out from the step alone before every pass.
  ByStep<double> step_stake{};
  // What the live loop test sees after a loss into the step: past step 8
  // the stake rule applied to the deduction of the step before.
  ByStep<double> live_stake_after_loss{};
  // What a win pays, by step and by the result's position in its street.
  ByStep<std::array<double, 3>> payout{};
  // Whether the step's stake or a payout is not what its units of the base
  // unit come to: rounded to cents (or, past step 8, a doubling of a rounded stake).
  ByStep<bool> rounds{};
};

// The rules whose money is wanted: the simulator's reads `stake` and
// `payout` (the others stay 0), the live rules' `step_stake`,
// `live_stake_after_loss` and `payout` (`stake` stays 0).
enum class MoneyOf { kSimulator, kLive };

StepMoney step_money(double base_unit, MoneyOf rules);

}  // namespace kestrel::odds
