#include "replay.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "strategy/live_loop.hpp"
#include "strategy/native_money.hpp"
#include "strategy/progression.hpp"
#include "strategy/rules.hpp"
#include "strategy/simulated_run.hpp"

namespace kestrel::odds {
namespace {

// The end of the record in the middle of a run.
struct OutOfResults {};

// The record read result by result, with the balance after each one kept
// (or the lowest and highest of each bucket) when asked for.
class Record {
 public:
  Record(std::span<const std::uint8_t> results, std::size_t points, const Poll& poll, Replay& out)
      : results_(results), bucket_(balance_bucket(results.size(), points)), poll_(poll), out_(out) {
    if (bucket_ == 1) out_.balances.reserve(results.size());
  }

  bool at_end() const { return next_ == results_.size(); }
  std::size_t position() const { return next_; }

  std::uint8_t next() {
    if (at_end()) throw OutOfResults{};
    if (next_ % kPollEvery == 0 && next_ > 0) poll_(static_cast<double>(next_) / static_cast<double>(results_.size()));
    const std::uint8_t r = results_[next_++];
    if (r != 0) last_nonzero_ = r;
    return r;
  }

  void settled(double balance) {
    if (bucket_ == 0) return;
    if (bucket_ == 1) {
      out_.balances.push_back(balance);
      return;
    }
    std::vector<double>& b = out_.balances;
    if ((next_ - 1) % bucket_ == 0) {  // the first result of a bucket
      b.push_back(balance);
      b.push_back(balance);
    } else {
      b[b.size() - 2] = std::min(b[b.size() - 2], balance);
      b.back() = std::max(b.back(), balance);
    }
  }

  // The most recent result other than zero before the next one; `none`
  // when there was none.
  long long last_nonzero_or(long long none) const { return last_nonzero_ != 0 ? last_nonzero_ : none; }

 private:
  std::span<const std::uint8_t> results_;
  std::size_t bucket_;  // results a point of the balances spans; 0 for none kept
  const Poll& poll_;
  Replay& out_;
  std::size_t next_ = 0;
  std::uint8_t last_nonzero_ = 0;  // 0 for none yet
};

// The streets a progression holds, one bit each; the opening around the zero's
// street reaches street -1, so bit 0 is street -1.
class Streets {
 public:
  void clear() { bits_ = 0; }
  void add(long long street) { bits_ |= bit(street); }
  bool holds(long long street) const { return (bits_ & bit(street)) != 0; }

  // The set as choose_streets fills it.
  void choose(long long anchor_street, bool opening);

 private:
  static std::uint32_t bit(long long street) { return std::uint32_t{1} << (street + 1); }
  std::uint32_t bits_ = 0;
};

// A street set as choose_streets fills it.
struct StreetsChoice {
  Streets& set;
  void open_new(const std::array<long long, 3>& streets) {
    set.clear();
    for (const long long s : streets) set.add(s);
  }
  template <class Make>
  void append(Make&& make) {
    set.add(make());
  }
};

void Streets::choose(long long anchor_street, bool opening) {
  StreetsChoice choice{*this};
  choose_streets<NativeOps>(anchor_street, opening, choice);
}

// Every run opens as the first: a run that cannot take its first spin
// would leave the record as it found it, and so would every run after it.
void check_first_spin(bool playable) {
  if (!playable) throw Unplayable("a run with these settings ends before its first spin: nothing to replay");
}

// Steps are bounded only while every stake past the tabled ones doubles a
// stake of at least a cent: the longest losing streak then leaves the loss
// limit's reach within some fifty steps.
void check_stakes(const NativeMoney& money) {
  if (money.stake(kLastTabledStep, 0.0) <= 0) {
    throw Unplayable("base_unit is too small to replay: the stakes of a long losing streak round to nothing");
  }
}

// The street of a result 0..36.
long long street_of_result(std::uint8_t r) { return kWheel.street[r]; }

// The record's results as a simulated run's spin source.
struct RecordTable {
  const NativeMoney& money;
  Record& record;
  long long anchor = street_of_result(kAnchorBeforeFirstSpin);
  Streets streets;

  void choose(long long step) { streets.choose(anchor, step == 1); }
  std::uint8_t spin() { return record.next(); }
  bool holds(std::uint8_t r) const { return streets.holds(street_of_result(r)); }
  double payout(std::uint8_t r, long long step) const { return native_payout(money, kWheel.position[r], step); }
  void clear() { streets.clear(); }
  void anchor_on(std::uint8_t r) { anchor = street_of_result(r); }
  void settled(const Progression<NativeMoney>& progression) { record.settled(progression.balance()); }
};

template <class PlayOne>
Replay replay(std::span<const std::uint8_t> results, std::size_t points, const Poll& poll, PlayOne&& play_one) {
  Replay out;
  Record record(results, points, poll, out);
  while (!record.at_end()) {
    const std::size_t start = record.position();
    try {
      auto [outcome, balance] = play_one(record);
      out.runs.ends.push_back(static_cast<std::int64_t>(record.position()));
      out.runs.outcomes.push_back(static_cast<std::uint8_t>(outcome));
      out.runs.final_balances.push_back(balance);
    } catch (const OutOfResults&) {
      out.leftover = static_cast<std::int64_t>(record.position() - start);
    }
  }
  return out;
}

struct Ending {
  int outcome;
  double balance;
};

constexpr bool first_numbers_anchor_their_streets() {
  for (long long street = 1; street <= kStreetCount; ++street) {
    if (kWheel.street[street_numbers<NativeOps>(street)[0]] != street) return false;
  }
  return true;
}
static_assert(first_numbers_anchor_their_streets());

// The record's results as a live run's table: every pass takes its bets and
// reads a result, no click is made, and the anchor is held as its street.
template <class StreetFits>
struct LiveRecordTable : RecordTable {
  const StreetFits& fits;
  const DrawStreet& draw_street;

  bool street_fits(long long step) const { return fits(step); }
  static constexpr bool takes_bets() { return true; }
  static void open_pass(const Progression<NativeMoney>& /*progression*/) {}
  bool anchor_is_zero() const { return anchor == 0; }
  bool holds_street(long long street) const { return streets.holds(street); }
  long long draw(const std::vector<long long>& free) const { return draw_street(free); }
  // The street's first number anchors the pass: its street is the street.
  void anchor_on_street(long long street) { anchor = street; }
  void place(const Progression<NativeMoney>& progression) { choose(progression.step()); }
  static void repeat(const Progression<NativeMoney>& /*progression*/, bool /*doubled*/) {}
  static constexpr bool result_ready() { return true; }
  static void between_passes() {}
};

}  // namespace

std::size_t balance_bucket(std::size_t results, std::size_t points) {
  if (points == 0) return 0;
  return results <= points ? 1 : (results + points - 1) / points;
}

static_assert(kPocketCount == std::size(kWheel.street));

PocketCounts count_pockets(std::span<const std::uint8_t> results) {
  PocketCounts out;
  // Four tallies, so that runs of one pocket do not wait on one counter.
  std::array<std::array<std::int64_t, 256>, 4> tally{};
  std::size_t i = 0;
  for (; i + 4 <= results.size(); i += 4) {
    ++tally[0][results[i]];
    ++tally[1][results[i + 1]];
    ++tally[2][results[i + 2]];
    ++tally[3][results[i + 3]];
  }
  for (; i < results.size(); ++i) ++tally[0][results[i]];
  for (std::size_t v = 0; v < 256; ++v) {
    const std::int64_t n = tally[0][v] + tally[1][v] + tally[2][v] + tally[3][v];
    if (v < kPocketCount) {
      out.counts[v] = n;
    } else if (n > 0) {
      const auto stray = std::find_if(results.begin(), results.end(), [](std::uint8_t r) { return r >= kPocketCount; });
      out.stray = static_cast<std::size_t>(stray - results.begin());
      break;
    }
  }
  return out;
}

Replay replay_simulator(const ReplaySettings& s, std::span<const std::uint8_t> results, std::size_t points,
                        const Poll& poll) {
  const NativeMoney money(s.base_unit, s.base_unit_is_float);
  check_stakes(money);
  const Opening<NativeMoney> opening = simulated_opening(money, s.initial_balance, s.goal, s.max_loss);
  {
    const Progression<NativeMoney> first(money, opening);
    check_first_spin(first.stake_fits() && first.below_goal());
  }
  return replay(results, points, poll, [&](Record& record) {
    Progression<NativeMoney> progression(money, opening);
    RecordTable table{money, record};
    const bool goal = simulated_run(progression, table);
    return Ending{goal ? 1 : 0, progression.balance()};
  });
}

// A live run, as the live driver plays it (live_loop.hpp) on a table whose
// every pass takes its bets and reads a result: a zero's place as the anchor
// goes to the first number of a free street, drawn by `draw`.
Replay replay_live(const ReplaySettings& s, std::optional<double> max_street, std::span<const std::uint8_t> results,
                   std::size_t points, const DrawStreet& draw, const Poll& poll) {
  const NativeMoney money(s.base_unit, s.base_unit_is_float);
  check_stakes(money);
  const Opening<NativeMoney> opening = live_opening(money, s.initial_balance, s.goal, s.max_loss, [] {});
  const auto street_fits = [&](long long step) { return within_street_limit(step, max_street); };
  check_first_spin(live_pass_due(Progression<NativeMoney>(money, opening), street_fits));
  return replay(results, points, poll, [&](Record& record) {
    Progression<NativeMoney> progression(money, opening);
    LiveRecordTable<decltype(street_fits)> table{{money, record}, street_fits, draw};
    // The table's history gives the first anchor: its most recent number
    // other than zero (before the record's first run, the simulator's).
    table.anchor_on(static_cast<std::uint8_t>(record.last_nonzero_or(kAnchorBeforeFirstSpin)));
    live_run(money, progression, table);
    return Ending{static_cast<int>(progression.live_outcome()), progression.balance()};
  });
}

}  // namespace kestrel::odds
