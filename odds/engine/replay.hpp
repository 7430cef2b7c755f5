// Replays of a record of results: runs played back to back over it, each
// from the full starting balance on the result after the run before, by the
// offline simulator's rules or a live run's, on native money. Nothing here
// calls into the interpreter but `draw`, which the caller makes safe to call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// The amounts of a replay, as given (each run rounds them as it opens).
struct ReplaySettings {
  double base_unit;
  bool base_unit_is_float;  // a float base unit turns the doubling factor into a float, as the host does
  double initial_balance;
  double goal;
  double max_loss;
};

// Settings the replay cannot play: a run that ends before its first spin
// (every run after it would too), or stakes that round to nothing.
struct Unplayable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct ReplayedRun {
  std::int64_t start;  // the index of its first result
  std::int64_t spins;
  int outcome;         // the index of its outcome text in the rules' own texts
  double final_balance;
};

struct Replay {
  std::vector<ReplayedRun> runs;
  std::int64_t leftover = 0;      // results at the end that did not finish a run
  std::vector<double> balances;   // after every result replayed, when asked for
};

// The free street after a zero, drawn among `free` (ascending, not empty).
using DrawStreet = std::function<long long(const std::vector<long long>& free)>;

// Results are 0..36. `poll` is called every few thousand results with the
// fraction done; it may throw to stop the replay.
Replay replay_simulator(const ReplaySettings& settings, std::span<const std::uint8_t> results, bool keep_balances,
                        const Poll& poll);
Replay replay_live(const ReplaySettings& settings, std::optional<double> max_street,
                   std::span<const std::uint8_t> results, bool keep_balances, const DrawStreet& draw,
                   const Poll& poll);

}  // namespace kestrel::odds
