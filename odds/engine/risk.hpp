// The risk along a run: how low its balance falls before it ends, and how
// many spins it lasts, exactly.
//
// The chain (chain.hpp) keeps only what leaves each tier, so it knows
// neither the path's lowest balance nor when a run ends. Here the chain is
// worked out once more and hands over its kernels: each tier it worked
// out, its states relative to the mark with their moves, and the kernel of
// every tier (the run's very first pass a tier of its own, whose restarts
// at the mark open the start's tier). A kernel is a tier's shape: tiers
// away from the loss limit and the goal share one. Each shape is worked out
// once, and each tier then only combines what its restarts lead to:
//
// - the probability of falling to a balance b or below, for every balance
//   below the start, backwards from the highest mark: a shape's values over
//   the spans between the balances its states hold, as a constant plus a
//   share of each restart's values (its own opening states solved for), and
//   a tier's values over the thresholds it can reach, those shares of the
//   values of the tiers it restarts to that can still fall there;
// - the probability of ending after exactly n spins, forwards from the
//   lowest mark: what enters a tier's opening states at each spin,
//   convolved with how long its shape takes to lead to each restart and
//   ending. It is counted up to a horizon widened until less than kSpinsLeft
//   of the mass is still going there (a run can in principle last forever:
//   a win landing exactly on its mark restarts it at the same balance).
//
// Memory is the kernels and their moves, the shapes, and a vector per
// opening state of the tiers a lower tier can still restart to; both and
// the work are capped. Like the chain, this never calls into the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// The spins distribution is carried until less than this is still going.
inline constexpr double kSpinsLeft = 1e-15;

struct RiskLimits {
  std::size_t states = 1'000'000;          // states of every tier, each its kernel's (some 100 bytes each, with their moves)
  std::size_t values = 16'000'000;         // doubles held at once: the tiers' vectors over the thresholds or spins
  std::uint64_t work = 120'000'000;        // states shaped or stepped, and blocks of 8 values worked out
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
  std::uint64_t states = 0;  // states of every tier (each its kernel's)
};

// `chain`: the limits of the chain it stands on.
template <Pass P>
RiskResult solve_risk(const P& pass, double initial, double target, const Limits& chain, const RiskLimits& limits,
                      const Poll& poll);

// The tail of a distribution of changes (whole cents, ascending, not none,
// with their probabilities), losses positive: the value at risk, the loss
// v with P(change < -v) <= share <= P(change <= -v), and the expected
// shortfall, the mean loss over the worst `share` of the mass (0 < share
// <= 1), the atom at -v counted in part to make it up. A cumulative
// probability within `slack` of the share counts as reaching it.
struct Tail {
  double value_at_risk, expected_shortfall;
};
Tail tail_of(std::span<const std::int64_t> change_cents, std::span<const double> probability, double share,
             double slack);

}  // namespace kestrel::odds
