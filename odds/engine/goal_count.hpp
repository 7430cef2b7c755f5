// How many runs reach the goal over a record of a given length from a fair
// wheel: runs played back to back from the record's first result, each
// independent of the others, a run still going at the record's end not
// counted.
//
// From one run's joint law of its length and outcome (goal[s] = P(the run
// lasts s spins and reaches the goal), other[s] = P(it lasts s spins and
// does not)), D[t][k], the probability that the complete runs end exactly
// at result t with k of them reaching the goal, is
//   D[0][0] = 1,  D[t][k] = sum over s of D[t-s][k-1] goal[s] + D[t-s][k] other[s],
// and P(K = k) = sum over t of D[t][k] x P(a run lasts more than L - t spins).
//
// Only the rows s back are held, each over the counts k that hold more than
// kNegligible of probability: a row's mass is spread near its mean, so a
// row is some 24 standard deviations of K wide, and what is dropped adds up
// to at most kNegligible per cell worked out. The work is told up front
// from K's spread (a renewal's variance) and refused past the limit; it is
// also counted as it goes. Nothing here calls into the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// A count's probability below this is dropped from a row.
inline constexpr double kNegligible = 1e-30;

struct GoalCountLimits {
  std::uint64_t work = 4'000'000'000;  // products summed (a few seconds)
};

// One run's law: index s = spins, goal[s] + other[s] summed over s plus
// `left` (the mass past the last s) is 1; goal[0] and other[0] are 0.
struct RunLengths {
  std::vector<double> goal;
  std::vector<double> other;
  double left = 0;
};

// The products an exact count over `results` results is expected to take.
std::uint64_t goal_count_work(const RunLengths& run, std::int64_t results);

// P(K = k), k = 0, 1, ..., for a record of `results` results (0 or more).
// Refuses with TooLarge, before any work, a count whose work is expected to
// pass `limits`.
std::vector<double> solve_goal_count(const RunLengths& run, std::int64_t results, const GoalCountLimits& limits,
                                     const Poll& poll);

}  // namespace kestrel::odds
