// The constant tables of the staking plan and the payouts, checked against
// what they stand for: the cost of the bets a step places, and the return of
// the bets that cover a winning number. (The plan itself is held to its
// worked values through the module, by the Python tests.) Also the native
// street arithmetic against Python's integer semantics over a wide range.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "strategy/rules.hpp"

namespace {

using kestrel::NativeOps;
using kestrel::Position;

// How many streets, splits and straight-up numbers a step bets on.
struct Targets {
  long long streets, splits, straight_ups;
};
constexpr std::array<Targets, 9> kTargets{{
    {0, 0, 0}, {3, 3, 0}, {4, 8, 0}, {5, 10, 5}, {6, 12, 12}, {7, 14, 21}, {8, 16, 24}, {9, 18, 27}, {10, 20, 30},
}};

TEST(StakeTables, EachStepTotalIsWhatItsBetsCost) {
  for (int s = 1; s <= 8; ++s) {
    const Targets& t = kTargets[s];
    EXPECT_EQ(kestrel::kPerStep.units[s], t.streets * kestrel::kPerStreet.units[s] +
                                              t.splits * kestrel::kPerSplit.units[s] +
                                              t.straight_ups * kestrel::kPerStraightUp.units[s])
        << "step " << s;
  }
}

TEST(StakeTables, LaterStepsDoubleStep8) {
  const std::array<const kestrel::StakeTable*, 4> tables{&kestrel::kPerStreet, &kestrel::kPerSplit,
                                                          &kestrel::kPerStraightUp, &kestrel::kPerStep};
  for (std::size_t f = 0; f < tables.size(); ++f) {
    for (long long s = 1; s <= 8; ++s) {
      EXPECT_EQ(kestrel::stake_units<NativeOps>(*tables[f], s), tables[f]->units[s]) << f << " step " << s;
    }
    long long expected = tables[f]->units[8];
    for (long long s = 9; s <= 40; ++s) {
      expected *= 2;
      EXPECT_EQ(kestrel::stake_units<NativeOps>(*tables[f], s), expected) << f << " step " << s;
    }
  }
}

TEST(StakeTables, StepsUpTo3TestTheStepFirst) {
  // amount_per_street gives the step itself, amount_per_split 1, whatever the step below 4.
  for (long long s = -50; s <= 3; ++s) {
    EXPECT_EQ(kestrel::stake_units<NativeOps>(kestrel::kPerStreet, s), s);
    EXPECT_EQ(kestrel::stake_units<NativeOps>(kestrel::kPerSplit, s), 1);
  }
}

// ---- Payouts ------------------------------------------------------------------------------

// Returns of one unit staked: street 12, split 18, straight-up 36.
constexpr long long kStreetReturn = 12, kSplitReturn = 18, kStraightUpReturn = 36;

// Splits of the result's street that cover a position: at step 1 the street
// carries one split, first and middle; from step 2 it carries both, so a
// first or last number lies in one and the middle number in two.
long long splits_covering(int step, Position p) {
  if (step == 1) return p == kestrel::kLast ? 0 : 1;
  return p == kestrel::kMiddle ? 2 : 1;
}

// Straight-up bets on the result's street that cover a position: none at
// steps 1 and 2, the first number at step 3, first and last at step 4, all
// three from step 5.
long long straight_ups_covering(int step, Position p) {
  if (step <= 2) return 0;
  if (step == 3) return p == kestrel::kFirst ? 1 : 0;
  if (step == 4) return p == kestrel::kMiddle ? 0 : 1;
  return 1;
}

constexpr std::array<Position, 3> kPositions{kestrel::kFirst, kestrel::kMiddle, kestrel::kLast};

// What the bets of a step that cover a position return, in base units.
long long units_returned(int step, Position p) {
  return kStreetReturn * kestrel::kPerStreet.units[step] +
         kSplitReturn * splits_covering(step, p) * kestrel::kPerSplit.units[step] +
         kStraightUpReturn * straight_ups_covering(step, p) * kestrel::kPerStraightUp.units[step];
}

TEST(ProfitRows, EachMultipleIsTheReturnOfTheBetsCoveringThePosition) {
  for (int s = 1; s <= 8; ++s) {
    for (Position p : kPositions) {
      EXPECT_EQ(kestrel::paid_units(kestrel::kProfitRows[s], p), units_returned(s, p))
          << "step " << s << " position " << int(p);
    }
  }
}

TEST(ProfitRows, TheRowOfEveryOtherStepStartsFromStep8) {
  for (Position p : kPositions) {
    EXPECT_EQ(kestrel::paid_units(kestrel::kProfitRows[0], p), units_returned(8, p)) << int(p);
  }
}

// ---- Native street arithmetic ----------------------------------------------------------------

// Python's a // b for ints.
long long floor_div(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void expect_street_rules(long long n) {
  ASSERT_EQ(kestrel::street_of<NativeOps>(n), floor_div(n + 2, 3)) << n;
  const auto numbers = kestrel::street_numbers<NativeOps>(n);
  ASSERT_EQ(numbers[0], 3 * n - 2) << n;
  ASSERT_EQ(numbers[1], 3 * n - 1) << n;
  ASSERT_EQ(numbers[2], 3 * n) << n;
}

TEST(NativeStreets, MatchPythonsIntegerResultsAroundZero) {
  for (long long n = -300000; n <= 300000; ++n) expect_street_rules(n);
}

TEST(NativeStreets, MatchPythonsIntegerResultsUpToTheNativeLimit) {
  constexpr long long limit = kestrel::kNativeIntLimit;
  for (long long edge : {limit, -limit, limit / 3, -limit / 3}) {
    for (long long n = edge - 3000; n <= edge + 3000; ++n) {
      if (n >= -limit && n <= limit) expect_street_rules(n);
    }
  }
  std::mt19937_64 rng(20261222);
  std::uniform_int_distribution<long long> any(-limit, limit);
  for (int i = 0; i < 1000000; ++i) expect_street_rules(any(rng));
}

TEST(NativeStreets, RemainderTakesTheSignOfTheDivisor) {
  for (long long a = -20; a <= 20; ++a) {
    for (long long b : {3LL, -3LL, 7LL, -7LL}) {
      const long long r = NativeOps::rem(a, b);
      EXPECT_EQ(r, a - b * floor_div(a, b)) << a << " % " << b;
    }
  }
}

}  // namespace
