// One pass of a run, for the exact chain: when a state ends the run, and
// where its spin leads, with what probability.
//
// On a fair single-zero wheel every street holds one first, one middle and
// one last number, and the balance never looks at which streets are held,
// only at how many and whether the zero's street is among them. So a state is
// (balance, step, a small code of the pass's own: the chain's variant) within
// a tier, the tier being the high-water mark. Both rule sets below count
// the streets they hold from the step alone:
//
// - offline run: every loss adds one street, or the zero's street 0 (a win
//   below the mark adds the winning street again, which is already held), so
//   at step s a progression opened on three streets holds s + 2 of them, one
//   opened on the zero (street 0 with the street 1 beside it) s + 1;
// - live run: a loss up to step 8 adds a new street (a zero's anchor is
//   replaced by a free street), a later pass re-places the bets of step 8, so
//   a progression holds min(step, 8) + 2 streets and never the zero's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "chain.hpp"
#include "step_money.hpp"
#include "strategy/native_money.hpp"
#include "strategy/progression.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {

// The loss-limit lines of a run, as its progression draws them.
using Line = Progression<NativeMoney>;

// The wheel's pockets, each equally likely, as the divisor of a probability.
inline constexpr double kPockets = kPocketCount;

// Counts the streets with numbers (the zero's street 0, the streets 1..12)
// a street choice adds to a pass's list (choose_streets takes it).
struct StreetCount {
  int held = 0;
  constexpr void add(long long street) {
    if (street >= 0 && street <= kStreetCount) ++held;
  }
  constexpr void open_new(const std::array<long long, 3>& streets) {
    held = 0;
    for (const long long street : streets) add(street);
  }
  template <class Make>
  constexpr void append(Make&& make) {
    add(make());
  }
};

// The streets with numbers a pass adds, by the street choice itself:
// opening (step 1) from the anchor's street, or later.
constexpr int streets_chosen(long long anchor_street, bool opening) {
  StreetCount count;
  choose_streets<NativeOps>(anchor_street, opening, count);
  return count.held;
}

// A progression opened on a number 1..36 holds this many streets, one opened
// on the zero this many (the zero's own and street 1); every later pass adds
// one, the anchor's, which a loss shows was not held.
inline constexpr int kStreetsOpened = streets_chosen(1, true);
inline constexpr int kStreetsOpenedOnZero = streets_chosen(0, true);
inline constexpr int kStreetsPerLaterPass = streets_chosen(1, false);

constexpr bool every_street_opens_alike() {
  for (long long street = 1; street <= kStreetCount; ++street) {
    if (streets_chosen(street, true) != kStreetsOpened) return false;
    if (streets_chosen(street, false) != kStreetsPerLaterPass) return false;
  }
  return streets_chosen(0, false) == kStreetsPerLaterPass;
}
static_assert(every_street_opens_alike());

// The streets with numbers a progression holds once `passes` passes chose
// streets, the first opening on `opened` of them.
constexpr int streets_held(int opened, int passes) { return opened + (passes - 1) * kStreetsPerLaterPass; }
// As the account at the top has them: s + 2, s + 1, and min(s, 8) + 2 live.
static_assert(streets_held(kStreetsOpened, 5) == 5 + 2 && streets_held(kStreetsOpenedOnZero, 5) == 5 + 1);
static_assert(streets_held(kStreetsOpened, kLastTabledStep) == kLastTabledStep + 2);
// The live rules never hold every street: a pass always has a losing number.
static_assert(kNumbersPerStreet * streets_held(kStreetsOpened, kLastTabledStep) < kPocketCount);

// The zero is the last number of street 0.
inline constexpr Position kZeroPosition =
    static_cast<Position>(0 - street_numbers<NativeOps>(street_of<NativeOps>(0))[0]);
static_assert(kZeroPosition == kLast);

// Cents of a stake or payout, or kOutOfReach for amounts no run can stake.
inline std::int64_t cents_of_amount(double amount) {
  return amount < static_cast<double>(kOutOfReach) / 100.0 ? to_cents(amount) : kOutOfReach;
}

// The greatest common divisor of every stake and payout a run can meet (and
// of `other_change`, a further change of the balance): balances change only by them.
inline std::int64_t grain_of(const std::array<std::int64_t, kMaxStep + 1>& stakes,
                             const std::array<std::array<std::int64_t, 3>, kMaxStep + 1>& payouts,
                             std::int64_t other_change) {
  std::int64_t g = other_change < 0 ? -other_change : other_change;
  for (int step = 1; step <= kMaxStep; ++step) {
    if (stakes[step] == kOutOfReach) break;
    g = std::gcd(g, stakes[step]);
    for (const std::int64_t p : payouts[step]) {
      if (p != kOutOfReach) g = std::gcd(g, p);
    }
  }
  return g == 0 ? 1 : g;
}

// A step-1 pass starts at the mark, and what it wins pays at least its stake,
// so it always restarts: a win below the mark at step 1 would need the street
// rule of step 1 (which unites and replaces street lists), which the counts
// above do not follow.
[[noreturn]] inline void step_one_below_mark() {
  throw std::logic_error("a step-1 win left the balance below the mark");
}

// The offline simulator's rules.
class SimulatorPass {
 public:
  static constexpr int kEntries = 2;
  // Outcomes by whether the goal was reached, as Kestrel_Simulator answers.
  static constexpr const auto& kOutcomeNames = kSimulatorAnswers;
  // A state's variant is its zero flags: whether the progression was opened
  // on the zero, and whether the zero's street is held.
  static constexpr int kZeroHeld = 1, kOpenedOnZero = 2;
  static constexpr std::array<int, kEntries> kEntryVariant{0, kOpenedOnZero | kZeroHeld};
  static constexpr int kOnStreets = 0;  // entry after a win on a number 1..36
  static constexpr int kOnZero = 1;     // entry after a win on the zero

  explicit SimulatorPass(const Amounts& a) {
    const StepMoney m = step_money(a.base_unit, MoneyOf::kSimulator);
    for (int step = 1; step <= kMaxStep; ++step) {
      stake_[step] = cents_of_amount(m.stake[step]);
      pass_from_[step] = cents_from(Line::stake_line(a.floor(), m.stake[step]));
      for (const Position p : {kFirst, kMiddle, kLast}) payout_[step][p] = cents_of_amount(m.payout[step][p]);
    }
    first_stake_ = unrounded_first_stake(NativeMoney(a.base_unit, true));
    first_pass_from_ = cents_from(Line::stake_line(a.floor(), first_stake_));
    goal_from_ = cents_from(a.target());
    const std::int64_t initial = to_cents(a.initial);
    grain_ = grain_of(stake_, payout_, initial - to_cents(NativeMoney::round(a.initial - first_stake_)));
  }

  // Every balance of a run lies a whole number of grains from the start.
  std::int64_t grain() const { return grain_; }

  // The loop test: the stake still fits above the loss limit, and the goal
  // is not reached.
  std::optional<int> stop(std::int64_t cents, int step, int /*zero_flags*/, bool first) const {
    if (cents >= (first ? first_pass_from_ : pass_from_[step]) && cents < goal_from_) return std::nullopt;
    return cents >= goal_from_ ? 1 : 0;  // kOutcomeNames by whether the goal is reached
  }

  // The balances at which stop() can change its answer for a state.
  std::array<std::int64_t, 2> breakpoints(int step, int /*zero_flags*/, bool first) const {
    return {first ? first_pass_from_ : pass_from_[step], goal_from_};
  }

  // The first pass's stake is unrounded: what it takes is what the balance's rounding leaves.
  std::int64_t charge(std::int64_t cents, int step, int /*zero_flags*/, bool first) const {
    return first ? cents - to_cents(NativeMoney::round(from_cents(cents) - first_stake_)) : stake_[step];
  }

  template <class Emit>
  void moves(std::int64_t cents, int step, int zero_flags, bool first, std::int64_t mark, Emit&& emit) const {
    const int zero_held = zero_flags & kZeroHeld;
    const int streets =
        streets_held((zero_flags & kOpenedOnZero) != 0 ? kStreetsOpenedOnZero : kStreetsOpened, step) - zero_held;
    const std::int64_t after_stake = cents - charge(cents, step, zero_flags, first);
    for (const Position p : {kFirst, kMiddle, kLast}) {
      const std::int64_t balance = after_stake + payout_[step][p];
      const int zero = (p == kZeroPosition) ? zero_held : 0;
      if (balance >= mark) {
        emit(Move{true, kOnStreets, balance, 1, kEntryVariant[kOnStreets], streets / kPockets});
        if (zero != 0) emit(Move{true, kOnZero, balance, 1, kEntryVariant[kOnZero], zero / kPockets});
      } else {
        if (step == 1) step_one_below_mark();
        emit(Move{false, 0, balance, step, zero_flags, (streets + zero) / kPockets});
      }
    }
    if (streets < kStreetCount) {
      emit(Move{false, 0, after_stake, step + 1, zero_flags, kNumbersPerStreet * (kStreetCount - streets) / kPockets});
    }
    if (zero_held == 0) emit(Move{false, 0, after_stake, step + 1, zero_flags | kZeroHeld, 1 / kPockets});
  }

 private:
  std::array<std::int64_t, kMaxStep + 1> stake_{};
  std::array<std::int64_t, kMaxStep + 1> pass_from_{};
  std::array<std::array<std::int64_t, 3>, kMaxStep + 1> payout_{};
  double first_stake_ = 0;
  std::int64_t first_pass_from_ = 0;
  std::int64_t goal_from_ = 0;
  std::int64_t grain_ = 1;
};

// The live driver's rules, with host services that wait for the table, so
// that every pass bets and reads a result.
class LivePass {
 public:
  static constexpr int kEntries = 1;
  // Outcomes indexed by LiveOutcome, as a live run reports them.
  static constexpr const auto& kOutcomeNames = kLiveOutcomeTexts;
  // A state's variant is the stake its loop test sees: past step 8 twice the
  // stake before when the step was reached by a loss, and the step's own
  // stake after a win below the mark.
  static constexpr int kAfterLoss = 0, kOrdinary = 1;
  static constexpr std::array<int, kEntries> kEntryVariant{kOrdinary};
  static constexpr int kOnStreets = 0;

  LivePass(const Amounts& a, std::optional<double> max_street) : initial_(to_cents(a.initial)) {
    const StepMoney m = step_money(a.base_unit, MoneyOf::kLive);
    for (int step = 1; step <= kMaxStep; ++step) {
      // The bookkeeping stakes bet_amount_per_step(step) units at every step.
      stake_[step] = cents_of_amount(m.step_stake[step]);
      for (const Position p : {kFirst, kMiddle, kLast}) payout_[step][p] = cents_of_amount(m.payout[step][p]);
      street_fits_[step] = within_street_limit(step, max_street);
      for (const int tested_stake : {kAfterLoss, kOrdinary}) {
        const double bet = tested_stake == kAfterLoss ? m.live_stake_after_loss[step] : m.step_stake[step];
        pass_from_[step][tested_stake] = cents_from(Line::stake_line(a.floor(), bet));
        lost_below_[step][tested_stake] = cents_from(Line::last_stake_line(bet, [&] { return a.floor(); }));
      }
    }
    goal_from_ = cents_from(a.target());
    grain_ = grain_of(stake_, payout_, 0);
  }

  std::int64_t grain() const { return grain_; }

  // The loop test (stake within the loss limit, goal not reached, units per
  // street within the table limit), then the outcome from the balance alone.
  std::optional<int> stop(std::int64_t cents, int step, int tested_stake, bool /*first*/) const {
    if (cents >= pass_from_[step][tested_stake] && cents < goal_from_ && street_fits_[step]) return std::nullopt;
    struct Last {  // the tests of live_outcome, on the balance in cents
      std::int64_t cents, goal_from, lost_below, initial;
      bool goal_reached() const { return cents >= goal_from; }
      bool below_stake_line() const { return cents < lost_below; }
      bool differs_from_start() const { return cents != initial; }
      bool at_start() const { return cents == initial; }
    };
    return static_cast<int>(live_outcome(Last{cents, goal_from_, lost_below_[step][tested_stake], initial_}));
  }

  std::array<std::int64_t, 5> breakpoints(int step, int tested_stake, bool /*first*/) const {
    return {pass_from_[step][tested_stake], goal_from_, lost_below_[step][tested_stake], initial_, initial_ + 1};
  }

  std::int64_t charge(std::int64_t /*cents*/, int step, int /*tested_stake*/, bool /*first*/) const {
    return stake_[step];
  }

  template <class Emit>
  void moves(std::int64_t cents, int step, int tested_stake, bool first, std::int64_t mark, Emit&& emit) const {
    // Past the last tabled step the bets are repeated, not chosen.
    const int streets = streets_held(kStreetsOpened, std::min(step, kLastTabledStep));
    const std::int64_t after_stake = cents - charge(cents, step, tested_stake, first);
    for (const Position p : {kFirst, kMiddle, kLast}) {
      const std::int64_t balance = after_stake + payout_[step][p];
      if (balance >= mark) {
        emit(Move{true, kOnStreets, balance, 1, kEntryVariant[kOnStreets], streets / kPockets});
      } else {
        if (step == 1) step_one_below_mark();
        emit(Move{false, 0, balance, step, kOrdinary, streets / kPockets});
      }
    }
    const int next = step + 1;
    emit(Move{false, 0, after_stake, next, next > kLastTabledStep ? kAfterLoss : kOrdinary,
              (kPockets - kNumbersPerStreet * streets) / kPockets});
  }

 private:
  std::int64_t initial_;
  std::array<std::int64_t, kMaxStep + 1> stake_{};
  std::array<std::array<std::int64_t, 3>, kMaxStep + 1> payout_{};
  std::array<bool, kMaxStep + 1> street_fits_{};
  std::array<std::array<std::int64_t, 2>, kMaxStep + 1> pass_from_{};
  std::array<std::array<std::int64_t, 2>, kMaxStep + 1> lost_below_{};
  std::int64_t goal_from_ = 0;
  std::int64_t grain_ = 1;
};

}  // namespace kestrel::odds
