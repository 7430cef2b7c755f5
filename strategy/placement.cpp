// The step blocks of a betting pass, as a table, and the one procedure that
// places a stake group through the host's chip and click services.
#include "placement.hpp"

#include <array>

#include "casinos.hpp"
#include "module_functions.hpp"
#include "host.hpp"
#include "money.hpp"
#include "pycontainers.hpp"
#include "rules.hpp"

namespace kestrel {
namespace {

using capi::Ref;

// One list of targets of a stake group.
struct TargetList {
  enum Kind : std::uint8_t { kNone, kLastStreet, kStreets, kSplits, kStraightUps } kind = kNone;
  int last = 0;  // only the last `last` entries; 0 for all of them
};

struct Group {
  long long units = 0;  // k: the amount is k base units; 0 for no group
  std::array<TargetList, 3> lists{};
};

enum class Closing : std::uint8_t { kNone, kDouble, kDoubleWaitDouble };

struct StepBlock {
  Group a, b;
  Closing closing = Closing::kNone;
};

using T = TargetList;

// Steps 1..8. Step 1 opens without the repeat button and chooses its splits
// only after its streets are placed; the others open with the repeat button.
constexpr std::array<StepBlock, kLastTabledStep + 1> kBlocks{{
    {},
    {{1, {{{T::kStreets}}}}, {1, {{{T::kSplits}}}}, Closing::kNone},
    {{1, {{{T::kLastStreet}, {T::kStreets}, {T::kSplits, 5}}}}, {}, Closing::kNone},
    {{2, {{{T::kLastStreet}}}}, {1, {{{T::kSplits, 2}, {T::kStreets}, {T::kStraightUps}}}}, Closing::kNone},
    {{3, {{{T::kLastStreet}}}}, {1, {{{T::kSplits, 2}, {T::kStraightUps, 7}, {T::kStreets}}}}, Closing::kDouble},
    {{8, {{{T::kLastStreet}}}}, {2, {{{T::kSplits, 2}, {T::kStraightUps, 9}, {T::kStreets}}}}, Closing::kDouble},
    {{20, {{{T::kLastStreet}}}}, {4, {{{T::kSplits, 2}, {T::kStraightUps, 3}}}}, Closing::kDoubleWaitDouble},
    {{80, {{{T::kLastStreet}}}}, {16, {{{T::kSplits, 2}, {T::kStraightUps, 3}}}}, Closing::kDouble},
    {{160, {{{T::kLastStreet}}}}, {32, {{{T::kSplits, 2}, {T::kStraightUps, 3}}}}, Closing::kDoubleWaitDouble},
}};

// Step 1 places the whole first stake; every later step adds, on top of what
// the repeat button restored, the per-street and per-split stakes of the step
// before (step 2 adds to the streets only).
constexpr bool increments_follow_the_stakes() {
  if (kBlocks[1].a.units != kPerStreet.units[1] || kBlocks[1].b.units != kPerSplit.units[1]) return false;
  for (int step = 2; step <= kLastTabledStep; ++step) {
    if (kBlocks[step].a.units != kPerStreet.units[step - 1]) return false;
    if (kBlocks[step].b.units != (step == 2 ? 0 : kPerSplit.units[step - 1])) return false;
  }
  return true;
}
static_assert(increments_follow_the_stakes());

constexpr double kAfterClick = 0.05;
constexpr double kAfterRepeat = 0.1;
constexpr double kBetweenDoubles = 0.2;
constexpr double kBetweenDoublesStakeUs = 0.5;

void click_repeat(const PassState& pass) {
  host::click_at_repeat(pass.casino, pass.table, pass.initial_balance, pass.version);
}
void click_double(const PassState& pass) {
  host::click_at_double(pass.casino, pass.table, pass.initial_balance, pass.version);
}

class Placement {
 public:
  Placement(const PassState& pass, Targets& targets) : pass_(pass), targets_(targets) {}

  void place() {
    if (pass_.step < 1 || pass_.step > kLastTabledStep) return;
    const StepBlock& block = kBlocks[pass_.step];
    const Ref step = py::integer(pass_.step);
    if (pass_.step > 1) {
      repeat();
      host::sleep(kAfterRepeat);
    }
    choose_streets(step);
    if (pass_.step > 1) {
      choose_splits(step);
      if (pass_.step > 2) choose_straight_ups(step);
    }
    place(block.a);
    if (pass_.step == 1) choose_splits(step);
    place(block.b);
    switch (block.closing) {
      case Closing::kNone:
        break;
      case Closing::kDouble:
        double_up();
        break;
      case Closing::kDoubleWaitDouble:
        double_up();
        host::sleep(is_stake_us(pass_.casino) ? kBetweenDoublesStakeUs : kBetweenDoubles);
        double_up();
        break;
    }
  }

 private:
  void repeat() { click_repeat(pass_); }
  void double_up() { click_double(pass_); }

  void choose_streets(const Ref& step) {
    const Ref chosen = bet_on_streets(pass_.result, step.get(), targets_.streets.get());
    auto [streets, last_street] = py::unpack2(chosen);
    targets_.streets = std::move(streets);
    last_street_ = std::move(last_street);
  }
  void choose_splits(const Ref& step) {
    targets_.splits = bet_on_splits(step.get(), targets_.splits.get(), targets_.streets.get(), last_street_.get());
  }
  void choose_straight_ups(const Ref& step) {
    targets_.straight_up_numbers = bet_on_straight_up_numbers(step.get(), targets_.straight_up_numbers.get(),
                                                              targets_.streets.get(), last_street_.get());
  }

  // One stake group: the host's chips for its amount, chip by chip, every
  // target of the group clicked `count` times with each.
  void place(const Group& group) {
    if (group.units == 0) return;
    const Ref amount = round2(py::mul(group.units, pass_.base_unit).get());
    const Ref chips = host::find_best_combination(pass_.casino, pass_.table, pass_.currency, amount.get(),
                                                  pass_.version);
    static constinit const capi::Name kItems{"items"};
    py::for_each(capi::call_method(chips, kItems), [&](const Ref& entry) {
      const auto [chip, count] = py::unpack2(entry);
      host::click_at_base_unit(pass_.casino, pass_.table, pass_.currency, chip.get(), pass_.balance,
                               pass_.initial_balance, pass_.version);
      const Py_ssize_t times = clicks(count.get());
      for (const TargetList& list : group.lists) {
        if (list.kind != T::kNone) place_list(list, times);
      }
    });
  }

  // `range(count)`: its length.
  static Py_ssize_t clicks(PyObject* count) {
    const Ref index = capi::check(PyNumber_Index(count));
    const Py_ssize_t n = PyLong_AsSsize_t(index.get());
    if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
    return n;
  }

  void place_list(const TargetList& list, Py_ssize_t times) {
    if (list.kind == T::kLastStreet) {
      click_times(times, [&] { host::click_on_triple(pass_.casino, pass_.table, last_street_.get()); });
      return;
    }
    const Ref& whole = list.kind == T::kStreets  ? targets_.streets
                       : list.kind == T::kSplits ? targets_.splits
                                                 : targets_.straight_up_numbers;
    const Ref entries = list.last > 0 ? py::last(whole, list.last) : whole;
    py::for_each(entries, [&](const Ref& target) {
      click_times(times, [&] { click(list.kind, target.get()); });
    });
  }

  void click(TargetList::Kind kind, PyObject* target) {
    switch (kind) {
      case T::kStreets:
        host::click_on_triple(pass_.casino, pass_.table, target);
        break;
      case T::kSplits:
        host::click_on_cheval(pass_.casino, pass_.table, py::item(target, 0).get(), py::item(target, 1).get());
        break;
      case T::kStraightUps:
        click_on_number(pass_.casino, pass_.table, target);
        break;
      default:
        break;
    }
  }

  template <class Click>
  static void click_times(Py_ssize_t times, Click&& one) {
    for (Py_ssize_t i = 0; i < times; ++i) {
      one();
      host::sleep(kAfterClick);
    }
  }

  const PassState& pass_;
  Targets& targets_;
  Ref last_street_;
};

}  // namespace

void place_step_bets(const PassState& pass, Targets& targets) { Placement(pass, targets).place(); }

void repeat_bets(const PassState& pass, bool doubled) {
  click_repeat(pass);
  if (doubled) click_double(pass);
}

}  // namespace kestrel
