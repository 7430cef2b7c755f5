// A season: runs played one after another with one setting, each from the
// full starting balance, worked out exactly from one run's distribution of
// changes (final balance - initial balance, in whole cents).
//
// - The total of N runs is the N-fold sum of the run's change, over a dense
//   array of totals one grain apart (the greatest common divisor of the
//   changes' differences), by repeated squaring: N's binary digits from the
//   top, each a square of the totals so far and, for a digit 1, one more
//   run. A small square is summed directly: every term a product of
//   probabilities, none negative, each total's sum compensated, so that it
//   is within 3 roundings of the exact and nothing cancels. A large one goes
//   through the real Fourier transform (Eigen's, a header the engine has
//   already), whose error is absolute instead: some log2(length) x 2**-53
//   of the 2-norm of the totals squared, which is at most the square root
//   of their largest mass; each later square at most doubles it in that
//   norm, and the last one spreads it over at most the 2-norm of its
//   totals. SeasonResult::error is that bound on every probability of the
//   total, worked out along the way (some 10^-14 and below for 10^4 runs
//   of a run of a few hundred changes); a cell the transform leaves below
//   zero is set to zero, which only brings it nearer.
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
// Memory is a few arrays of totals or of V (a transform some 7 doubles a
// total: its input, the spectra, the result and Eigen's plans), each capped,
// and so is the work; both are told up front, a refusal naming the most runs
// within them. Nothing here calls into the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain.hpp"
#include "sums.hpp"

namespace kestrel::odds {

// The most runs a season takes.
inline constexpr std::int64_t kMostSeasonRuns = 100'000;

struct SeasonLimits {
  std::size_t cells = 16'000'000;       // doubles of one array of totals or of V (the transforms of the largest: some 1 GiB)
  std::uint64_t work = 30'000'000'000;  // products summed (a transform counted as so many) by the total, and by the stopping chain
  std::uint64_t direct = 1ULL << 24;    // a square of the totals of at most this many products is summed directly
};

// The run's changes in cents, strictly ascending, with their probabilities.
struct RunChanges {
  std::vector<std::int64_t> cents;
  std::vector<double> probability;
};

// A run's mean change (money) from its changes: every change exact in whole
// cents, each product's rounding kept.
inline double expected_change_of(const RunChanges& changes) {
  Sum mean;
  for (std::size_t i = 0; i < changes.cents.size(); ++i) {
    mean.add_product(static_cast<double>(changes.cents[i]), changes.probability[i]);
  }
  return mean.value() / 100.0;
}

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
  // The bound on each probability's absolute error (0 where every square was summed directly).
  double error = 0;
  // Not empty when the stopping chain passes `limits` and was not worked
  // out (stopped and runs_short then empty): why, with the most runs it takes.
  std::string stops_refused;
};

// `runs` at least 1; `changes` not empty. Refuses with TooLarge, before any
// work, a season whose total's array or work passes `limits`, naming the
// most runs it takes; the stopping chain past them is left out, and told why.
SeasonResult solve_season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll);

}  // namespace kestrel::odds
