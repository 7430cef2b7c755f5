// The best chance of the goal that any plan of one standard bet a spin has
// with a run's money, worked out exactly over the room: the whole units
// above the loss floor, from 0 (nothing left to stake) to the goal's room.
//
// At room k a plan places one bet of kind m (covering m pockets of 37, a win
// paying 36/m - 1 units per unit staked) and stake s units, at most k and at
// most the table's limit: a win leads to k + s (36/m - 1) (the goal once it
// reaches it), a loss to k - s. The best chances V solve Bellman's equation
// V(k) = max over (m, s) of p V(win) + (1 - p) V(loss), p = m / 37, with
// V(0) = 0 and V(goal) = 1. They are found by Howard's policy iteration:
//
// - a policy (one bet per room) is evaluated exactly, by a sparse direct
//   solve of V(k) - p V(win(k)) - q V(loss(k)) = [win(k) reaches the goal] p
//   (two entries off the diagonal a row; Eigen's SparseLU with a
//   fill-reducing order, and one step of refinement on its residual);
// - it is improved at every room where some bet gains more than kGain on
//   the values found, and evaluated again, until none does.
//
// The scan of an improvement looks at the stakes up to the one whose win
// reaches the goal: a larger one wins the same and loses more, and the best
// chance never falls as the room grows. The last scan checks that claim on
// the values found: the larger stakes are taken into account there (each
// kind's best at a room in O(1) by a sliding maximum), so that the Bellman
// residual reported is over every kind and every stake. The scan runs four
// lanes at a time, split across threads; between blocks of rooms the
// calling thread polls.
//
// Policy iteration starts from bold play on even chances (whose exact value
// is reported too) and a few in-place sweeps in ascending room (a warm
// start: each sweep takes every room's best on the values of the rooms
// below as just improved), which leave it a handful of evaluations to go.
//
// Nothing here calls into the interpreter: it may run without its lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// A standard bet of a single-zero wheel: its name, the pockets it covers and
// what a win pays per unit staked (36 / pockets - 1).
struct BetKind {
  const char* name;
  int pockets;
  int pays;
};

// In the order a tie between kinds is broken: the first that reaches the best.
inline constexpr std::array<BetKind, 7> kBetKinds{{
    {"even chance", 18, 1},
    {"dozen or column", 12, 2},
    {"six line", 6, 5},
    {"corner", 4, 8},
    {"street", 3, 11},
    {"split", 2, 17},
    {"straight up", 1, 35},
}};
inline constexpr int kWheelPockets = 37;

// A bet replaces the one a policy places at a room only when it gains more
// than this: a smaller threshold chases the last bits of the solve.
inline constexpr double kGain = 1e-14;

// The game in whole units: the start's room, the goal's room (above the
// start) and the most units a bet may stake (the table's limit; 0 for none
// allowed at all).
struct OneBetGame {
  std::int64_t start;
  std::int64_t goal;
  std::int64_t most;
};

// A unit of work is about a nanosecond on one 2020s core: a bet weighed by a
// scan counts one (it takes 0.3 to 0.6 ns), an entry of a policy's factors
// kFactorWork (80 to 150 ns each, with the ordering and the solves) and a
// room of an evaluation kRowWork beside them.
inline constexpr std::uint64_t kFactorWork = 120;
inline constexpr std::uint64_t kRowWork = 300;

struct BestPlayLimits {
  // Rooms strictly between 0 and the goal (some 150 bytes each, and the factors').
  std::int64_t states = 2'000'000;
  // The work in all: at this many an answer comes within some 6 s on one
  // core, and a refusal as soon (at most one evaluation or scan past it).
  std::uint64_t work = 6'000'000'000;
};

// What an answer is expected to take, told up front: this many scans, and
// this many evaluations of some kExpectedEntries entries of the factors a room.
inline constexpr std::uint64_t kExpectedScans = 6;
inline constexpr std::uint64_t kExpectedSolves = 3;
inline constexpr std::uint64_t kExpectedEntries = 10;

// The most in-place sweeps of the warm start; it stops sooner after a sweep
// that changes the bets of at most one room in kQuietSweep.
inline constexpr int kWarmSweeps = 8;
inline constexpr std::int64_t kQuietSweep = 100;

// No bet: a room of 0 or the goal's, or no stake allowed.
inline constexpr std::uint8_t kNoBet = 0xFF;

struct BestPlay {
  std::vector<double> chance;       // by room 0..goal: the best chance of the goal
  std::vector<std::uint8_t> kind;   // by room: the plan's bet, an index of kBetKinds (kNoBet for none)
  std::vector<std::int64_t> stake;  // by room: its stake in units (0 for none)
  double bold_even = 0;             // the chance of bold play on even chances from the start
  double residual = 0;              // max over rooms of |best over every kind and stake - V|
  double solve_residual = 0;        // max |A V - b| of the last evaluation
  int evaluations = 0;              // policies evaluated exactly
  int sweeps = 0;                   // in-place sweeps of the warm start
  std::uint64_t work = 0;           // units of work done
};

// The bets one scan weighs: over every room strictly between 0 and the goal
// and every kind, the stakes up to the one whose win reaches the goal.
std::uint64_t scan_work(const OneBetGame& game);

// The work an answer is expected to take, told before it starts.
std::uint64_t expected_work(const OneBetGame& game);

// `threads`: at most this many (0 for as many as the machine runs at once).
// Refuses with TooLarge, before any work, a game past `limits` (by its
// states or its expected work), and during the work one whose work passes
// the limit (checked after every evaluation and scan).
BestPlay solve_best_play(const OneBetGame& game, const BestPlayLimits& limits, unsigned threads, const Poll& poll);

// What an evaluation reports beside the chances.
struct PolicySolve {
  double residual = 0;    // max |A V - b|
  std::size_t entries = 0;  // of the factors L and U
};

// The chance of one policy, evaluated exactly as above (rooms 1 .. goal - 1
// each place kind[k], stake[k] with 1 <= stake <= k): by room 0..goal.
std::vector<double> evaluate_policy(const OneBetGame& game, const std::vector<std::uint8_t>& kind,
                                    const std::vector<std::int64_t>& stake, PolicySolve* solve = nullptr);

}  // namespace kestrel::odds
