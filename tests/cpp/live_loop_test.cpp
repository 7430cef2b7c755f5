// The live run's loop (live_loop.hpp) on a scripted table: which passes bet
// anew, repeat or double, where a zero's free street is drawn, and what
// leaves and reaches the balance; the street limit and the free street on
// their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "strategy/live_loop.hpp"

namespace {

using kestrel::Progression;

// Whole units of money, where every rounding is exact.
struct Units {
  using Value = long long;
  static constexpr bool kArithmeticCannotFail = true;
  long long base_unit = 1;

  static Value round(long long x) { return x; }
  static Value add(long long a, long long b) { return a + b; }
  static Value sub(long long a, long long b) { return a - b; }
  static Value times(long long units, long long v) { return units * v; }
  static bool ge(long long a, long long b) { return a >= b; }
  static bool lt(long long a, long long b) { return a < b; }
  static bool eq(long long a, long long b) { return a == b; }
  static bool ne(long long a, long long b) { return a != b; }
  Value stake(long long step, long long previous) const { return kestrel::stake_for(*this, step, previous); }
  Value stake_of_step(long long step) const {
    return kestrel::stake_units<kestrel::NativeOps>(kestrel::kPerStep, step) * base_unit;
  }
};

// One pass of the script: whether the table takes bets and shows a result,
// and the result (a win paying `payout`, a loss, or a zero).
struct Pass {
  bool takes_bets = true;
  bool result_ready = true;
  enum Result : std::uint8_t { kLoss, kZero, kWin } result = kLoss;
  long long payout = 0;
};

// A table that plays the script and writes down what the loop asks of it.
struct ScriptedTable {
  std::deque<Pass> script;
  std::vector<long long> held{1, 2, 3};  // the streets a zero's draw must leave out
  std::vector<std::string> events;
  bool anchor_zero = false;

  bool street_fits(long long /*step*/) const { return !script.empty(); }
  bool takes_bets() const { return script.front().takes_bets; }
  static void open_pass(const Progression<Units>& /*progression*/) {}
  bool anchor_is_zero() const { return anchor_zero; }
  bool holds_street(long long street) const { return std::find(held.begin(), held.end(), street) != held.end(); }
  long long draw(const std::vector<long long>& free) {
    std::string offered = "draw";
    for (const long long s : free) offered += " " + std::to_string(s);
    events.push_back(offered);
    return free.back();
  }
  void anchor_on_street(long long /*street*/) { anchor_zero = false; }
  void place(const Progression<Units>& progression) { events.push_back("place " + std::to_string(progression.step())); }
  void repeat(const Progression<Units>& progression, bool doubled) {
    events.push_back((doubled ? "repeat doubled " : "repeat ") + std::to_string(progression.step()));
  }
  bool result_ready() const { return script.front().result_ready; }
  Pass spin() const { return script.front(); }
  static bool holds(const Pass& p) { return p.result == Pass::kWin; }
  static long long payout(const Pass& p, long long /*step*/) { return p.payout; }
  void clear() { events.emplace_back("clear"); }
  void anchor_on(const Pass& p) { anchor_zero = p.result == Pass::kZero; }
  static void settled(const Progression<Units>& /*progression*/) {}
  void between_passes() { script.pop_front(); }
};

TEST(LiveLoop, RepeatsDoublesAndDrawsWhereTheRulesSay) {
  const Units money;
  constexpr long long kStart = 1'000'000;
  ScriptedTable table;
  const Pass loss{}, zero{true, true, Pass::kZero, 0};
  table.script = {loss, loss, zero, loss, loss, loss, loss, loss,  // steps 1..8, the zero at step 3
                  {false, false},                                   // step 9: no bets, no result
                  loss,                                             // step 9, on to 10
                  {true, true, Pass::kWin, 1},                      // step 10: a win below the mark
                  {true, true, Pass::kWin, kStart},                 // step 10: a restart
                  loss};                                            // step 1 again
  Progression<Units> progression(money, kestrel::live_opening(money, kStart, 10 * kStart, kStart, [] {}));
  kestrel::live_run(money, progression, table);

  const std::vector<std::string> expected{
      "place 1", "place 2", "place 3", "draw 4 5 6 7 8 9 10 11 12", "place 4", "place 5", "place 6", "place 7",
      "place 8", "repeat doubled 9", "repeat doubled 10", "repeat 10", "clear", "place 1"};
  EXPECT_EQ(table.events, expected);
  // Every pass pays its step's stake, also the one whose table took no bets:
  // steps 1..8, twice step 9, twice step 10, step 1; the two wins pay back.
  const long long staked = 6 + 16 + 30 + 96 + 280 + 1280 + 2880 + 12800 + 2 * 25600 + 2 * 51200 + 6;
  EXPECT_EQ(progression.balance(), kStart - staked + 1 + kStart);
  EXPECT_EQ(progression.step(), 2);
}

TEST(LiveLoop, AZeroWithEveryStreetHeldKeepsItsAnchor) {
  ScriptedTable table;
  table.held = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  table.anchor_zero = true;
  kestrel::anchor_on_free_street(table);
  EXPECT_TRUE(table.events.empty());
  EXPECT_TRUE(table.anchor_zero);
}

// Units that write down every rounding and every stake worked out.
struct LoggedUnits : Units {
  static inline std::vector<std::string> log;
  static Value round(long long x) {
    log.push_back("round " + std::to_string(x));
    return x;
  }
  Value stake_of_step(long long step) const {
    log.push_back("stake " + std::to_string(step));
    return Units::stake_of_step(step);
  }
};

TEST(LiveLoop, TheOpeningRoundsItsAmountsInOrderThenAsksTheTableThenStakes) {
  LoggedUnits::log.clear();
  const LoggedUnits money;
  const auto opening = kestrel::live_opening(money, 500LL, 50LL, 200LL, [] { LoggedUnits::log.emplace_back("table"); });
  EXPECT_EQ(LoggedUnits::log,
            (std::vector<std::string>{"round 500", "round 200", "round 50", "table", "stake 1"}));
  EXPECT_EQ(opening.initial, 500);
  EXPECT_EQ(opening.balance, 500);
  EXPECT_EQ(opening.goal, 50);
  EXPECT_EQ(opening.max_loss, 200);
  EXPECT_EQ(opening.bet, 6);
}

// The street limit: the per-street units of the step (1, 2, 3, 8, 20, 80,
// 160, 640, then doubling) against the table's most on a street.
TEST(StreetLimit, NativeStepsAgainstTheTablesLimit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    long long step = 0;
    std::optional<double> max_street;
    bool fits = false;
  };
  const std::array<Case, 12> cases{{
      {1, 1.0, true},
      {1, 0.5, false},
      {4, 8.0, true},
      {4, 7.99, false},
      {8, 640.0, true},
      {9, 1280.0, true},
      {9, 1279.5, false},
      {20, 640.0 * 4096, true},
      {61, kInf, true},    // 640 * 2**53 units, the last a long long holds
      {62, kInf, false},   // past it no table takes the step
      {1, std::nullopt, true},
      {500, std::nullopt, true},  // no limit at all
  }};
  for (const Case& c : cases) {
    EXPECT_EQ(kestrel::within_street_limit(c.step, c.max_street), c.fits) << "step " << c.step;
  }
}

}  // namespace
