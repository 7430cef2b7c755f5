// The risk along a run: how low its balance falls before it ends, and how
// many spins it lasts, exactly.
//
// The chain (chain.hpp) keeps only what leaves each level, so it knows
// neither the path's lowest balance nor when a run ends. Here every state a
// run can reach (mark, balance, step, variant, and whether it is the very
// first pass) is enumerated once with the same Pass, and then
//
// - the mass is stepped forward spin by spin: what ends at each spin is the
//   distribution of the number of spins, carried until less than kSpinsLeft
//   of the mass is still going (a run can in principle last forever: a win
//   landing exactly on its mark restarts it at the same balance);
// - the probability of falling to a balance b or below, for every balance
//   below the start, is worked out backwards, level by level from the
//   highest mark: a state's values are a vector over those balances. Within
//   a level every move leads on (to a later step, or to a higher balance of
//   the same step) except a return to the level's opening states, whose
//   values are kept as unknowns and solved for, balance by balance, once
//   the level is done; a state's own self-loop is divided out.
//
// Memory is the states and their moves, and a vector per opening state and
// per state of the level being worked; both and the work are capped. Like
// the chain, this never calls into the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// The spins distribution is carried until less than this is still going.
inline constexpr double kSpinsLeft = 1e-15;

struct RiskLimits {
  std::size_t states = 1'000'000;          // states enumerated (some 100 bytes each, with their moves)
  std::size_t values = 16'000'000;         // doubles of the drawdown's vectors held at once
  std::uint64_t work = 120'000'000;        // states stepped, and blocks of 8 values worked out
};

struct RiskResult {
  // Every balance below the start a run can hold after a spin, ascending,
  // then the start itself; and the probability that the run falls to it or
  // below before it ends.
  std::vector<std::int64_t> drawdown_cents;
  std::vector<double> drawdown;
  // The probability that the run ends after exactly n spins, n = 0, 1, ...
  std::vector<double> spins;
  // Of those, the probability that it ends after exactly n spins with the goal reached.
  std::vector<double> spins_goal;
  double spins_left = 0;  // the mass still going after the last spin counted
  std::uint64_t states = 0;  // states enumerated
};

template <Pass P>
RiskResult solve_risk(const P& pass, double initial, const RiskLimits& limits, const Poll& poll);

}  // namespace kestrel::odds
