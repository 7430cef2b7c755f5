// The exact distribution of a run's end, tier by tier.
//
// A run is a Markov chain on (high-water mark, balance, step, variant), the
// variant a small code of the pass's own. The mark never falls, so the chain
// is taken one mark (a "tier") at a time, in ascending order: a tier's
// states are reached only from its own states or from lower tiers. Inside a
// tier a loss raises the step and a win below the mark raises the balance (a
// win pays back more units than the step stakes, and after rounding at least
// its stake, except in the simulator past step 8 for base units of a few
// millionths, which are refused), so states are taken step by step, each
// step in ascending balance.
// Two things can lead back:
//
// - a win that pays back exactly its stake after rounding leaves the state as
//   it was: a self-loop, resolved by dividing by one minus its probability;
// - a win that lands exactly on the mark restarts the progression at the same
//   tier: the tier is worked out with its mass kept as a linear function of
//   what enters its opening states, and the small system that closes the
//   loop is solved afterwards.
//
// Away from the loss limit and the goal, tiers differ only by their mark:
// a worked-out tier is replayed at every mark where the loop test answers
// each of its states alike.
//
// Inside a step the states are met in ascending balance by merging streams
// of mass that each arrive in that order (see Stream in chain_solver.hpp): the work
// of a tier grows with its states times the few streams of a step. Masses are kept
// so that what leaves a tier adds up to what entered it, to the last bits
// of the sums, tier after tier.
//
// Memory is the states of two steps of one tier, one place per possible mark,
// and one entry per final balance, each capped; the run's work is capped too.
// The chain never calls into the interpreter: it may run without its lock.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <vector>

namespace kestrel::odds {

// Refusal of settings whose chain passes a limit; the text names the limit.
struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Refusal of settings whose chain this computation does not solve: runs
// that can go on forever, or balances that can go round in circles.
struct Unsolvable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  std::size_t tier_states = 2'000'000;   // states of two steps of one tier held at once (16 to 24 bytes each)
  std::size_t tiers = 4'000'000;         // marks between the start and the goal (8 to 16 bytes each)
  // The work in all, in states worked out, an exit or ending of a tier
  // replayed counting an eighth of one: the time it takes. At 60 million a
  // refusal comes within some 10 s on a 2020s core (a state takes 100 to
  // 160 ns, an exit or ending replayed 10 to 20 ns), and so does every answer.
  std::uint64_t states = 60'000'000;
  std::size_t finals = 4'000'000;         // distinct final balances and outcomes (17 to 32 bytes each)
};

// Where one spin of a state leads: the same tier (a stake lost, or a win
// below the mark), or a restart of the progression at a new mark, opened
// from entry `entry`.
struct Move {
  bool restart;
  int entry;  // for a restart: which opening state of the new tier
  std::int64_t cents;
  int step;
  int variant;
  double probability;
};

// What a pass can be told to emit its moves to (for the concept below).
struct MoveSink {
  void operator()(const Move& move) const;
};

// One pass of a run, as the chain asks it: when a state ends the run and with
// which outcome (a code below 4), where its spin leads (the moves emitted),
// and the balances at which the first answer can change (stop() answers
// alike between two of them). A state's variant is the pass's own small code
// (below 4); the chain only keeps states of different variants apart.
// `first` marks the run's very first pass, which may follow rules of its own.
// A pass must not call into the interpreter.
template <class P>
concept Pass = requires(const P& pass, std::int64_t cents, int step, int variant, bool first, std::int64_t mark,
                        MoveSink& emit) {
  // How many opening states a tier has (restart entries), and their variants.
  requires std::same_as<decltype(P::kEntries), const int>;
  requires P::kEntries >= 1 && P::kEntries <= 2;
  requires std::same_as<decltype(P::kEntryVariant), const std::array<int, P::kEntries>>;
  // Every balance of a run lies a whole number of grains from the start.
  { pass.grain() } -> std::same_as<std::int64_t>;
  { pass.stop(cents, step, variant, first) } -> std::same_as<std::optional<int>>;
  // The cents a spin of the state takes from the balance before it is settled: its stake as charged.
  { pass.charge(cents, step, variant, first) } -> std::same_as<std::int64_t>;
  { pass.breakpoints(step, variant, first) } -> std::ranges::range;
  requires std::convertible_to<std::ranges::range_value_t<decltype(pass.breakpoints(step, variant, first))>,
                               std::int64_t>;
  pass.moves(cents, step, variant, first, mark, emit);
};

struct Final {
  std::int64_t cents;
  int outcome;
  double probability;
};

struct ChainResult {
  std::vector<Final> finals;  // ascending by balance, then outcome
  double expected_spins = 0;
  double expected_staked = 0;     // in cents: the stakes charged over a run, on average
  int deepest_step = 0;           // the highest step a run bets at
  std::uint64_t states = 0;       // states worked out
  std::uint64_t tiers = 0;       // tiers worked out
  std::uint64_t tiers_replayed = 0;  // of these, tiers replayed from an equal one
  std::size_t peak_tier_states = 0;
  std::size_t peak_pending = 0;
  std::size_t peak_bytes = 0;     // largest memory held by the containers
};

// Called often while the chain is worked out (at least every few milliseconds of work, and with
// the fraction of the work done so far, 0..1, a rough estimate for a progress bar); may throw to stop the work.
using Poll = std::function<void(double done)>;
// Units of work (states worked, entries moved) between two polls: well under a millisecond of work.
inline constexpr std::uint64_t kPollEvery = 4096;

// The refusals the chain and the risk share, each worded once.
[[noreturn]] void past_the_last_step();          // TooLarge: a step past kMaxStep
[[noreturn]] void round_in_circles(int step);    // Unsolvable: a win that pays back less than its stake
[[noreturn]] void stays_forever();               // Unsolvable: every spin wins back exactly its stake
[[noreturn]] void restarts_forever();            // Unsolvable: restarts at one balance without end

// The chain's kernels as the risk (risk.hpp) reads them, handed over when
// asked for: each tier worked out, its states relative to its mark in the
// order worked (the run's first state first, then step by step in
// ascending balance, then variant), each with its moves; and the kernel of
// every tier, in the order the tiers were worked (the run's first pass,
// then ascending marks).
struct KernelMove {
  enum Kind : std::uint8_t {
    kState,   // to a state of the tier: `to` its place among the kernel's states
    kReturn,  // a restart at the mark itself, through entry `code`
    kExit,    // a restart `to` cents above the mark, through entry `code`
    kEnd,     // the run ends `to` cents from the mark, with outcome `code`
  };
  Kind kind;
  int code;
  std::int64_t to;
  double probability;
};
struct KernelState {
  std::int64_t cents;  // less the mark
  int step, variant;
  bool first;          // the run's very first state
  double stay;         // the probability of coming back to itself
  std::uint32_t end;   // its moves end here among the kernel's moves (they begin where the state before's end)
};
struct KernelShape {
  std::vector<KernelState> states;
  std::vector<KernelMove> moves;
};
struct ChainShapes {
  struct Tier {
    std::int64_t mark;
    std::uint32_t kernel;
  };
  std::vector<KernelShape> kernels;
  std::vector<Tier> tiers;
  // Called as each tier is added with its kernel's states: may throw to stop the chain.
  std::function<void(std::size_t states)> counted;
};

template <Pass P>
ChainResult solve_chain(const P& pass, double initial, double target, const Limits& limits, const Poll& poll,
                        ChainShapes* shapes = nullptr);

// Smaller goals read off the chain of the largest. A run plays alike whatever
// its goal until its balance first reaches the goal, and a balance first at
// or past a goal is a new mark: a smaller goal's run ends as the chain's
// tiers below that goal end, or on the first mark at or past it, with the
// goal reached. (Only the loop test sees the goal, and below it answers alike.)
inline constexpr int kOutcomeCodes = 4;  // a pass's outcome codes lie below

struct GoalRead {
  std::int64_t from = 0;  // given: the least balance, in cents, that reaches the goal
  bool read = false;      // answered (else the goal's own chain must work it out)
  std::array<double, kOutcomeCodes> by_outcome{};  // by the pass's outcome codes
  double expected_balance = 0;
  double expected_change = 0;  // in cents: the mean of the changes in whole cents, as the run rounds them
  double expected_spins = 0;
  double expected_staked = 0;  // in cents, as ChainResult's
};

// The chain of `target` (as solve_chain works it out, and answers it), and
// each of `goals` below it read off on the way, where the reading is sure to
// be what its own chain would answer, refusals included: a goal whose own
// chain might pass a limit that this one did not is left unread. `goal` is the
// outcome code of a run that reaches its goal.
template <Pass P>
ChainResult solve_chain_goals(const P& pass, double initial, double target, int goal, std::vector<GoalRead>& goals,
                        const Limits& limits, const Poll& poll);

}  // namespace kestrel::odds
