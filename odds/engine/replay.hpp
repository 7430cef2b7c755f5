// Replays of a record of results: runs played back to back over it, each
// from the full starting balance on the result after the run before, by the
// offline simulator's rules or a live run's, on native money. Nothing here
// calls into the interpreter but `draw`, which the caller makes safe to call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "chain.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {

// What a record's value is not when it is no pocket: a refusal reads
// "result I is V, " and this, of a record of bytes and of ints alike.
inline constexpr const char* kNotAPocket = "not a number of the wheel (an int 0 to 36)";
static_assert(kPocketCount == 37, "the text names the pockets");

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

// The runs, column by column (each run starts where the one before it
// ended, the first at 0), kept in blocks that grow without copies.
struct ReplayedRuns {
  std::deque<std::int64_t> ends;       // the index after a run's last result
  std::deque<std::uint8_t> outcomes;   // the index of its outcome text in the rules' own texts
  std::deque<double> final_balances;
};

struct Replay {
  ReplayedRuns runs;
  std::int64_t leftover = 0;  // results at the end that did not finish a run
  // The balance after every result replayed, when the record has at most
  // the points asked for; past that, the lowest and the highest balance
  // of each of that many buckets of results (see balance_bucket).
  std::vector<double> balances;
};

// The results a bucket of balances spans, for a record of `results` kept
// within `points` points.
std::size_t balance_bucket(std::size_t results, std::size_t points);

// How often each pocket came up, and the index of the first result that is
// no pocket, if one is not.
struct PocketCounts {
  std::array<std::int64_t, kPocketCount> counts{};
  std::optional<std::size_t> stray;
};
PocketCounts count_pockets(std::span<const std::uint8_t> results);

// The free street after a zero, drawn among `free` (ascending, not empty).
using DrawStreet = std::function<long long(const std::vector<long long>& free)>;

// Results are 0..36. `points` bounds the balances kept (0: none). `poll` is called every few thousand results with the
// fraction done; it may throw to stop the replay.
Replay replay_simulator(const ReplaySettings& settings, std::span<const std::uint8_t> results, std::size_t points,
                        const Poll& poll);
Replay replay_live(const ReplaySettings& settings, std::optional<double> max_street,
                   std::span<const std::uint8_t> results, std::size_t points, const DrawStreet& draw,
                   const Poll& poll);

}  // namespace kestrel::odds
