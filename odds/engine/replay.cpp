#include "replay.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "strategy/native_money.hpp"
#include "strategy/progression.hpp"
#include "strategy/rules.hpp"
#include "strategy/simulated_run.hpp"

namespace kestrel::odds {
namespace {

// The end of the record in the middle of a run.
struct OutOfResults {};

// The record read result by result, with the balance after each one kept
// when asked for.
class Record {
 public:
  Record(std::span<const std::uint8_t> results, bool keep_balances, const Poll& poll, Replay& out)
      : results_(results), keep_(keep_balances), poll_(poll), out_(out) {
    if (keep_) out_.balances.reserve(results.size());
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
    if (keep_) out_.balances.push_back(balance);
  }

  // The most recent result other than zero before the next one; `none`
  // when there was none.
  long long last_nonzero_or(long long none) const { return last_nonzero_ != 0 ? last_nonzero_ : none; }

 private:
  std::span<const std::uint8_t> results_;
  bool keep_;
  const Poll& poll_;
  Replay& out_;
  std::size_t next_ = 0;
  std::uint8_t last_nonzero_ = 0;  // 0 for none yet
};

struct Street {
  long long value;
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
long long street_of_result(std::uint8_t r) { return Street{kWheel.street[r]}.value; }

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
  void settled(const Progression<NativeMoney>& run) { record.settled(run.balance()); }
};

template <class PlayOne>
Replay replay(std::span<const std::uint8_t> results, bool keep_balances, const Poll& poll, PlayOne&& play_one) {
  Replay out;
  Record record(results, keep_balances, poll, out);
  while (!record.at_end()) {
    const std::size_t start = record.position();
    try {
      auto [outcome, balance] = play_one(record);
      out.runs.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(record.position() - start),
                          outcome, balance});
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

}  // namespace

Replay replay_simulator(const ReplaySettings& s, std::span<const std::uint8_t> results, bool keep_balances,
                        const Poll& poll) {
  const NativeMoney money(s.base_unit, s.base_unit_is_float);
  check_stakes(money);
  const Opening<NativeMoney> opening = simulated_opening(money, s.initial_balance, s.goal, s.max_loss);
  {
    const Progression<NativeMoney> first(money, opening);
    check_first_spin(first.stake_fits() && first.below_goal());
  }
  return replay(results, keep_balances, poll, [&](Record& record) {
    Progression<NativeMoney> run(money, opening);
    RecordTable table{money, record};
    const bool goal = simulated_run(run, table);
    return Ending{goal ? 1 : 0, run.balance()};
  });
}

// A live run, as the live driver plays it on a table whose every pass takes
// its bets and reads a result: the stake of the step is worked out afresh
// before each pass; after a win below the mark, or past the last tabled
// step, the bets are repeated rather than chosen; a zero's place as the
// anchor goes to the first number of a free street drawn at random.
Replay replay_live(const ReplaySettings& s, std::optional<double> max_street, std::span<const std::uint8_t> results,
                   bool keep_balances, const DrawStreet& draw, const Poll& poll) {
  const NativeMoney money(s.base_unit, s.base_unit_is_float);
  check_stakes(money);
  Opening<NativeMoney> opening{};
  opening.initial = NativeMoney::round(s.initial_balance);
  opening.balance = opening.initial;
  opening.max_loss = NativeMoney::round(s.max_loss);
  opening.goal = NativeMoney::round(s.goal);
  opening.bet = money.stake_of_step(1);
  // The units per street of the step within the table's street limit.
  const auto within_table_limit = [&](long long step) {
    if (!max_street) return true;
    // 640 * 2 ** 53 units still fit a long long; no stake within a loss limit
    // reaches that far (see check_stakes), and none fits a table beyond it.
    if (step - kLastTabledStep > 53) return false;
    return static_cast<double>(stake_units<NativeOps>(kPerStreet, step)) <= *max_street;
  };
  {
    const Progression<NativeMoney> first(money, opening);
    check_first_spin(first.stake_fits() && first.below_goal() && within_table_limit(1));
  }
  return replay(results, keep_balances, poll, [&](Record& record) {
    Progression<NativeMoney> run(money, opening);
    // The table's history gives the first anchor: its most recent number
    // other than zero (before the record's first run, the simulator's).
    long long anchor = record.last_nonzero_or(kAnchorBeforeFirstSpin);
    Streets streets;
    bool repeat = false;
    while (run.stake_fits() && run.below_goal() && within_table_limit(run.step())) {
      if (anchor == 0) {
        std::vector<long long> free;
        for (long long street = 1; street <= 12; ++street) {
          if (!streets.holds(street)) free.push_back(street);
        }
        if (!free.empty()) anchor = street_numbers<NativeOps>(draw(free))[0];
      }
      if (!repeat && run.step() <= kLastTabledStep) streets.choose(street_of<NativeOps>(anchor), run.step() == 1);
      run.set_bet(money.stake_of_step(run.step()));
      run.pay_bet();
      const std::uint8_t r = record.next();
      repeat = false;
      if (streets.holds(street_of_result(r))) {
        repeat = !run.win(native_payout(money, kWheel.position[r], run.step()));
        if (!repeat) streets.clear();
      } else {
        run.loss();
        repeat = run.step() > kLastTabledStep;
      }
      anchor = r;
      record.settled(run.balance());
    }
    return Ending{static_cast<int>(run.live_outcome()), run.balance()};
  });
}

}  // namespace kestrel::odds
