// A season: runs played one after another with one setting, each from the
// full starting balance, worked out exactly from one run's distribution of
// changes (final balance - initial balance, in whole cents).
//
// - The total of N runs is the N-fold sum of the run's change: the run's
//   distribution convolved with itself N - 1 times, directly, over a dense
//   array of totals one grain apart (the greatest common divisor of the
//   changes' differences). Every term is a product of probabilities, none
//   negative, so each sum carries a relative error of at most (terms
//   added) x 2**-53 and nothing cancels.
// - The stopping chain: the season stops before a run when the money left,
//   bankroll + total so far, is below the loss limit. With the changes all
//   multiples of a grain G, a bankroll W counts by j = floor((W - limit) /
//   G), and the season stops early exactly when the walk of totals, in
//   grains, falls below -j before one of runs 2..N. The deepest fall over
//   the first k runs has the law of V_k, V_0 = 0, V_(k+1) = max(0, V_k -
//   change) (the order of independent, alike changes reversed), so one
//   forward chain over V gives P(stopped early) and the mean number of runs
//   played for every bankroll at once: P(V_(N-1) > j), and N minus the sum
//   of P(V_k > j) over k = 0..N-1.
//
// Memory is a few arrays of totals or of V, each capped, and so is the work;
// both are told up front. Nothing here calls into the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// The most runs a season takes.
inline constexpr std::int64_t kMostSeasonRuns = 100'000;

struct SeasonLimits {
  std::size_t cells = 50'000'000;         // doubles of one array of totals or of V
  std::uint64_t work = 30'000'000'000;    // products summed, over both parts (about 0.3 ns each: some 10 s)
};

// The run's changes in cents, strictly ascending, with their probabilities.
struct RunChanges {
  std::vector<std::int64_t> cents;
  std::vector<double> probability;
};

struct SeasonResult {
  // P(total = low + i * grain cents), i = 0, 1, ...
  std::int64_t low = 0;
  std::int64_t grain = 1;
  std::vector<double> total;
  // For a bankroll of limit + j * stop_grain cents (and up to one grain
  // more), j = 0, 1, ...: the probability that the season stops early, and
  // the runs it falls short of N on average. Past the end both are 0.
  std::int64_t stop_grain = 1;
  std::vector<double> stopped;
  std::vector<double> runs_short;
};

// `runs` at least 1; `changes` not empty. Refuses with TooLarge, before any
// work, a season whose arrays or work pass `limits`.
SeasonResult solve_season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll);

}  // namespace kestrel::odds
