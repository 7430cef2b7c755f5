// The best one-bet plan's solver on its own: its chances meet Bellman's
// equation over every bet (weighed here one by one), a policy's exact
// evaluation meets the gambler's-ruin formula, bold play on even chances
// meets red-and-black's closed form, the threads change nothing, and the
// limits and the poll stop the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "odds/engine/best_play.hpp"

namespace {

using kestrel::odds::BestPlay;
using kestrel::odds::BestPlayLimits;
using kestrel::odds::kBetKinds;
using kestrel::odds::kNoBet;
using kestrel::odds::OneBetGame;
using kestrel::odds::Poll;
using kestrel::odds::TooLarge;

const Poll kNoPoll = [](double) {};

BestPlay solved(const OneBetGame& game, unsigned threads = 0) {
  return kestrel::odds::solve_best_play(game, BestPlayLimits{}, threads, kNoPoll);
}

// p V(win) + q V(loss) of a bet, weighed plainly.
double weighed(const std::vector<double>& v, std::int64_t goal, std::int64_t k, std::size_t kind, std::int64_t s) {
  const double p = kBetKinds[kind].pockets / 37.0;
  const std::int64_t win = std::min(goal, k + s * kBetKinds[kind].pays);
  return p * v[static_cast<std::size_t>(win)] + (1 - p) * v[static_cast<std::size_t>(k - s)];
}

// ---- Bellman's equation over every bet -----------------------------------------

TEST(BestPlay, MeetsBellmansEquationOverEveryKindAndStake) {
  const std::vector<OneBetGame> games{{10, 20, 20}, {30, 64, 64}, {5, 97, 7}, {60, 100, 1}, {1, 2, 1}, {0, 50, 50},
                                      {150, 300, 300}, {200, 501, 30}};
  for (const OneBetGame& g : games) {
    const BestPlay r = solved(g);
    ASSERT_EQ(r.chance.size(), static_cast<std::size_t>(g.goal) + 1);
    EXPECT_EQ(r.chance[0], 0.0);
    EXPECT_EQ(r.chance.back(), 1.0);
    double residual = 0;
    for (std::int64_t k = 1; k < g.goal; ++k) {
      double best = 0;
      for (std::size_t kind = 0; kind < kBetKinds.size(); ++kind) {
        for (std::int64_t s = 1; s <= std::min(k, g.most); ++s) best = std::max(best, weighed(r.chance, g.goal, k, kind, s));
      }
      const auto at = static_cast<std::size_t>(k);
      residual = std::max(residual, std::fabs(best - r.chance[at]));
      // The plan's own bet is worth the room's chance, within the room and the table limit.
      ASSERT_NE(r.kind[at], kNoBet);
      EXPECT_GE(r.stake[at], 1);
      EXPECT_LE(r.stake[at], std::min(k, g.most));
      EXPECT_NEAR(weighed(r.chance, g.goal, k, r.kind[at], r.stake[at]), r.chance[at], 1e-15) << g.goal << " " << k;
      // More room never lowers the best chance.
      EXPECT_GE(r.chance[at] + 1e-15, r.chance[at - 1]);
    }
    EXPECT_LE(residual, 1e-15) << g.goal;
    EXPECT_NEAR(r.residual, residual, 1e-15) << g.goal;
    EXPECT_LE(r.solve_residual, 1e-15);
    EXPECT_LE(r.bold_even, r.chance[static_cast<std::size_t>(g.start)] + 1e-15);
  }
}

TEST(BestPlay, TheThreadsChangeNothing) {
  for (const OneBetGame& g : {OneBetGame{700, 1500, 1500}, OneBetGame{500, 2000, 40}}) {
    const BestPlay one = solved(g, 1);
    for (unsigned threads : {2U, 5U, 16U}) {
      const BestPlay many = solved(g, threads);
      EXPECT_EQ(many.chance, one.chance);
      EXPECT_EQ(many.kind, one.kind);
      EXPECT_EQ(many.stake, one.stake);
      EXPECT_EQ(many.work, one.work);
    }
  }
}

// ---- Exact evaluations ------------------------------------------------------------

TEST(EvaluatePolicy, MeetsTheGamblersRuinOfUnitStakes) {
  // One unit on an even chance every spin: (1 - r^k) / (1 - r^K), r = q / p.
  const OneBetGame g{0, 60, 1};
  const std::vector<std::uint8_t> kind(61, 0);
  const std::vector<std::int64_t> stake(61, 1);
  kestrel::odds::PolicySolve solve;
  const std::vector<double> v = kestrel::odds::evaluate_policy(g, kind, stake, &solve);
  const double r = 19.0 / 18.0;
  for (int k = 0; k <= 60; ++k) {
    EXPECT_NEAR(v[static_cast<std::size_t>(k)], (1 - std::pow(r, k)) / (1 - std::pow(r, 60)), 1e-14) << k;
  }
  EXPECT_LE(solve.residual, 1e-15);
  EXPECT_GT(solve.entries, 0U);
}

// Red-and-black's bold play with free stakes at k / 2^n: over k's binary digits,
// f = p f(2x) below one half and p + q f(2x - 1) from it on.
double red_and_black(std::int64_t k, int digits, double p) {
  double total = 0, weight = 1;
  for (int d = digits - 1; d >= 0; --d) {
    if ((k >> d) & 1) {
      total += weight * p;
      weight *= 1 - p;
    } else {
      weight *= p;
    }
  }
  return total;
}

TEST(BestPlay, BoldEvenMeetsRedAndBlackAtDyadicFortunes) {
  for (const int digits : {1, 3, 6, 10}) {
    const std::int64_t goal = std::int64_t{1} << digits;
    for (std::int64_t start = 1; start < goal; start += std::max<std::int64_t>(1, goal / 37)) {
      const BestPlay r = solved({start, goal, goal});
      EXPECT_NEAR(r.bold_even, red_and_black(start, digits, 18.0 / 37.0), 1e-14) << start << "/" << goal;
    }
  }
}

// ---- What stops the work -------------------------------------------------------------

TEST(BestPlay, RefusesPastItsLimitsBeforeAnyWork) {
  bool polled = false;
  const Poll poll = [&](double) { polled = true; };
  BestPlayLimits states;
  states.states = 999;
  EXPECT_THROW(kestrel::odds::solve_best_play({800, 1001, 1001}, states, 0, poll), TooLarge);
  const OneBetGame big{8000, 10000, 10000};
  BestPlayLimits work;
  work.work = kestrel::odds::expected_work(big) - 1;
  try {
    kestrel::odds::solve_best_play(big, work, 0, poll);
    ADD_FAILURE() << "not refused";
  } catch (const TooLarge& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(work.work)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(polled);
}

TEST(BestPlay, StopsWhenItsWorkPassesTheLimit) {
  // Small stakes far from the goal take many evaluations: more than the few told up front.
  const OneBetGame g{400, 1000, 3};
  const BestPlay r = solved(g);
  ASSERT_GT(r.work, kestrel::odds::expected_work(g));
  BestPlayLimits limits;
  limits.work = kestrel::odds::expected_work(g);
  EXPECT_THROW(kestrel::odds::solve_best_play(g, limits, 0, kNoPoll), TooLarge);
}

TEST(BestPlay, APollThatThrowsStopsEveryThread) {
  struct Stop {};
  for (unsigned threads : {1U, 4U}) {
    int polls = 0;
    const Poll poll = [&](double done) {
      EXPECT_GE(done, 0.0);
      EXPECT_LE(done, 1.0);
      if (++polls == 20) throw Stop{};
    };
    EXPECT_THROW(kestrel::odds::solve_best_play({1500, 3000, 3000}, BestPlayLimits{}, threads, poll), Stop);
    EXPECT_EQ(polls, 20);
  }
}

TEST(BestPlay, NoStakeAllowedPlacesNoBet) {
  const BestPlay r = solved({5, 12, 0});
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(r.chance[k], 0.0);
    EXPECT_EQ(r.kind[k], kNoBet);
  }
  EXPECT_EQ(r.chance[12], 1.0);
  EXPECT_EQ(r.bold_even, 0.0);
}

TEST(ScanWork, CountsTheStakesUpToTheOneReachingTheGoal) {
  for (const OneBetGame& g : {OneBetGame{3, 40, 40}, OneBetGame{10, 77, 6}, OneBetGame{0, 2, 1}}) {
    std::uint64_t n = 0;
    for (std::int64_t k = 1; k < g.goal; ++k) {
      for (const auto& kind : kBetKinds) {
        for (std::int64_t s = 1; s <= std::min(k, g.most); ++s) {
          ++n;
          if (k + s * kind.pays >= g.goal) break;
        }
      }
    }
    EXPECT_EQ(kestrel::odds::scan_work(g), n);
  }
}

}  // namespace
