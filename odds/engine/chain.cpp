#include "chain.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "passes.hpp"
#include "step_money.hpp"

namespace kestrel::odds {
namespace {

// A level's masses are linear in what enters its opening states (one per
// entry of the rules) and the run's very first pass: coefficient i is the
// part that came in through entry i, the last one the part of the first pass.
constexpr std::size_t kParts = 3;
using Mass = std::array<double, kParts>;

Mass scaled(const Mass& m, double by) {
  Mass r;
  for (std::size_t i = 0; i < kParts; ++i) r[i] = m[i] * by;
  return r;
}
void add_to(Mass& into, const Mass& m) {
  for (std::size_t i = 0; i < kParts; ++i) into[i] += m[i];
}
bool is_zero(const Mass& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return v == 0.0; });
}
double dot(const Mass& m, const Mass& x) {
  double s = 0;
  for (std::size_t i = 0; i < kParts; ++i) s += m[i] * x[i];
  return s;
}

// A state within one step of a level: balance and extra in one sortable key.
constexpr int kExtraBits = 2;
std::int64_t key_of(std::int64_t cents, int extra) { return cents * (1 << kExtraBits) + extra; }
std::int64_t cents_of(std::int64_t key) { return key >> kExtraBits; }
int extra_of(std::int64_t key) { return static_cast<int>(key & ((1 << kExtraBits) - 1)); }

struct Item {
  std::int64_t key;
  Mass mass;
};

// Rough size of one node of the hash map, for the memory count.
constexpr std::size_t kHashNodeBytes = 48;

template <class Pass>
class Solver {
 public:
  Solver(const Pass& pass, double initial, double target, const Limits& limits, const Poll& poll)
      : pass_(pass), limits_(limits), poll_(poll), initial_cents_(to_cents(initial)), grain_(pass.grain()) {
    // Marks lie between the start and the goal (a balance at the goal ends
    // the run), a whole number of grains above the start: one slot each.
    // (One slot more than the float span, whichever way it rounded.)
    const double span = std::ceil((target - initial) * 100.0 / static_cast<double>(grain_)) + 1;
    if (span > static_cast<double>(limits_.levels)) {
      throw TooLarge("exact odds for these settings would keep more than " + std::to_string(limits_.levels) +
                     " levels (high-water marks between the balance and the goal), their limit");
    }
    pending_.assign(static_cast<std::size_t>(std::max(span, 1.0)), {0.0, 0.0});
  }

  ChainResult run() {
    work_level(initial_cents_, {0.0, 0.0}, true);
    for (std::size_t slot = 1; slot < pending_.size(); ++slot) {
      const std::array<double, 2> entering = pending_[slot];
      if (entering[0] == 0.0 && entering[1] == 0.0) continue;
      --pending_count_;
      work_level(initial_cents_ + static_cast<std::int64_t>(slot) * grain_, entering, false);
    }
    ChainResult r = std::move(result_);
    r.finals.reserve(finals_.size());
    for (const auto& [key, p] : finals_) r.finals.push_back({key >> 3, static_cast<int>(key & 7), p});
    std::sort(r.finals.begin(), r.finals.end(), [](const Final& a, const Final& b) {
      return a.cents != b.cents ? a.cents < b.cents : a.outcome < b.outcome;
    });
    return r;
  }

 private:
  std::size_t slot_of(std::int64_t mark) const {
    const std::int64_t above = mark - initial_cents_;
    if (above <= 0 || above % grain_ != 0 || above / grain_ >= static_cast<std::int64_t>(pending_.size())) {
      throw std::logic_error("a restart mark off the grid of levels");
    }
    return static_cast<std::size_t>(above / grain_);
  }

  // Exits and endings are kept relative to the level's mark, so that a level
  // can be replayed at another mark.
  struct Exit {
    std::int64_t rise;  // new mark - mark
    int entry;
    Mass mass;
  };
  struct Ending {
    std::int64_t key;  // (cents - mark) * 8 + outcome
    Mass mass;
  };
  // A worked-out level, good for every mark in [low, high) with the same
  // opening states: balances move in whole cents and a restart compares the
  // balance with the mark, so only the loop test sees the mark itself, and
  // each of its answers holds between two of its breakpoints.
  struct Kernel {
    bool known = false;
    std::int64_t low = 0, high = 0;
    std::vector<Exit> exits;
    std::vector<Ending> endings;
    Mass spins{};
    std::array<Mass, 2> returns{};
    Mass leaving{};  // what leaves the level (exits and endings), per part
  };

  // Narrows the marks the level being worked holds for, by the loop test of
  // a state at `cents`.
  void narrow(std::int64_t cents, int step, int extra, bool first) {
    for (const std::int64_t b : pass_.breakpoints(step, extra, first)) {
      if (b <= cents) {
        low_ = std::max(low_, b - cents);
      } else {
        high_ = std::min(high_, b - cents);
      }
    }
  }

  static void merge(std::vector<Exit>& exits, std::vector<Ending>& endings) {
    std::sort(exits.begin(), exits.end(), [](const Exit& a, const Exit& b) {
      return a.rise != b.rise ? a.rise < b.rise : a.entry < b.entry;
    });
    std::size_t n = 0;
    for (const Exit& e : exits) {
      if (n > 0 && exits[n - 1].rise == e.rise && exits[n - 1].entry == e.entry) {
        add_to(exits[n - 1].mass, e.mass);
      } else {
        exits[n++] = e;
      }
    }
    exits.resize(n);
    std::sort(endings.begin(), endings.end(), [](const Ending& a, const Ending& b) { return a.key < b.key; });
    n = 0;
    for (const Ending& e : endings) {
      if (n > 0 && endings[n - 1].key == e.key) {
        add_to(endings[n - 1].mass, e.mass);
      } else {
        endings[n++] = e;
      }
    }
    endings.resize(n);
  }

  void work_level(std::int64_t mark, const std::array<double, 2>& entering, bool first) {
    // Levels are worked out in ascending mark: the mark's slot is how far the work has gone.
    poll_(static_cast<double>(mark - initial_cents_) /
          (static_cast<double>(grain_) * static_cast<double>(pending_.size())));
    std::array<bool, Pass::kEntries> seeded{};
    int seeds = 0;
    for (int e = 0; e < Pass::kEntries; ++e) {
      seeded[e] = entering[e] != 0.0;
      seeds |= seeded[e] << e;
    }
    Kernel& cached = kernels_[seeds];
    if (!first && cached.known && mark >= cached.low && mark < cached.high) {
      ++result_.levels_replayed;
      commit(mark, cached, entering, false);
      return;
    }
    // A return to an opening state that was not seeded means it is reached
    // after all: work the level again with that state in.
    for (;;) {
      work_states(mark, seeded, first);
      bool again = false;
      for (int e = 0; e < Pass::kEntries; ++e) {
        if (!seeded[e] && !is_zero(returns_[e])) {
          seeded[e] = again = true;
          seeds |= 1 << e;
        }
      }
      if (!again) break;
    }
    Kernel& worked = kernels_[seeds];
    worked.known = !first;
    worked.low = mark + low_;
    worked.high = mark + high_;
    worked.exits.swap(exits_);
    worked.endings.swap(endings_);
    merge(worked.exits, worked.endings);
    worked.leaving = {};
    for (const Exit& e : worked.exits) add_to(worked.leaving, e.mass);
    for (const Ending& e : worked.endings) add_to(worked.leaving, e.mass);
    worked.spins = spins_;
    worked.returns = returns_;
    commit(mark, worked, entering, first);
  }

  void commit(std::int64_t mark, const Kernel& level, const std::array<double, 2>& entering, bool first) {
    const Mass x = entering_mass(level.returns, level.leaving, entering, first);
    for (const Exit& out : level.exits) {
      auto& slot = pending_[slot_of(mark + out.rise)];
      if (slot[0] == 0.0 && slot[1] == 0.0) ++pending_count_;
      slot[out.entry] += dot(out.mass, x);
    }
    for (const Ending& end : level.endings) finals_[mark * 8 + end.key] += dot(end.mass, x);
    if (finals_.size() > limits_.finals) {
      throw TooLarge("exact odds for these settings end on more than " + std::to_string(limits_.finals) +
                     " distinct final balances, their limit");
    }
    result_.expected_spins += dot(level.spins, x);
    ++result_.levels;
    result_.peak_pending = std::max(result_.peak_pending, pending_count_);
    std::size_t bytes = pending_.capacity() * sizeof(pending_[0]) + finals_.size() * kHashNodeBytes +
                        finals_.bucket_count() * sizeof(void*) + exits_.capacity() * sizeof(Exit) +
                        endings_.capacity() * sizeof(Ending);
    for (const auto& items : steps_) bytes += items.capacity() * sizeof(Item);  // capacities stay
    for (const Kernel& k : kernels_) bytes += k.exits.capacity() * sizeof(Exit) + k.endings.capacity() * sizeof(Ending);
    result_.peak_bytes = std::max(result_.peak_bytes, bytes);
  }

  // What enters each opening state, from below and back from the level
  // itself: x = entering + returns * x, solved for the opening states.
  // Every unit entering an opening state returns to one of them or leaves,
  // so 1 - (returns to itself) is taken as what leaves plus what goes to
  // the other one: the same number without the cancellation when almost
  // everything comes back.
  static Mass entering_mass(const std::array<Mass, 2>& returns, const Mass& leaving,
                            const std::array<double, 2>& entering, bool first) {
    Mass x{0.0, 0.0, first ? 1.0 : 0.0};
    const Mass& ra = returns[0];
    const Mass rb = Pass::kEntries > 1 ? returns[1] : Mass{};
    const double a11 = ra[0] == 0 ? 1.0 : leaving[0] + rb[0];
    const double a22 = rb[1] == 0 ? 1.0 : leaving[1] + ra[1];
    const double a12 = -ra[1], a21 = -rb[0];
    const double b1 = entering[0] + ra[2] * x[2], b2 = entering[1] + rb[2] * x[2];
    const double det = a11 * a22 - a12 * a21;
    if (!(det > 1e-12)) {
      throw Unsolvable("with these settings a run can restart at the same balance forever: "
                      "stakes and payouts round to the same cents");
    }
    x[0] = (b1 * a22 - a12 * b2) / det;
    x[1] = (a11 * b2 - a21 * b1) / det;
    return x;
  }

  void work_states(std::int64_t mark, const std::array<bool, Pass::kEntries>& seeded, bool first) {
    for (int step = 1; step <= top_step_; ++step) steps_[step].clear();
    top_step_ = 1;
    exits_.clear();
    endings_.clear();
    returns_ = {};
    spins_ = {};
    level_states_ = 0;
    low_ = std::numeric_limits<std::int64_t>::min() / 4;
    high_ = std::numeric_limits<std::int64_t>::max() / 4;
    mark_cents_ = mark;
    if (first) work_state(mark, 1, Pass::kEntryExtra[0], true, Mass{0.0, 0.0, 1.0});
    for (int e = 0; e < Pass::kEntries; ++e) {
      if (!seeded[e]) continue;
      Mass unit{};
      unit[e] = 1.0;
      place(1, key_of(mark, Pass::kEntryExtra[e]), unit, 0, 0);
    }
    for (int step = 1; step <= top_step_; ++step) {
      auto& items = steps_[step];
      for (std::size_t i = 0; i < items.size(); ++i) {  // NOLINT(modernize-loop-convert): placing may grow items
        const Item item = items[i];  // copied: placing may move the vector
        work_state(cents_of(item.key), step, extra_of(item.key), false, item.mass);
      }
    }
  }

  void work_state(std::int64_t cents, int step, int extra, bool first, const Mass& mass) {
    if (++result_.states > limits_.states) {
      throw TooLarge("exact odds for these settings take more than " + std::to_string(limits_.states) +
                     " states, their limit");
    }
    narrow(cents, step, extra, first);
    if (const auto outcome = pass_.stop(cents, step, extra, first)) {
      endings_.push_back({(cents - mark_cents_) * 8 + *outcome, mass});
      return;
    }
    std::array<Move, 8> moves{};
    std::size_t count = 0;
    double stay = 0;  // probability of coming back to this very state
    pass_.moves(cents, step, extra, first, mark_cents_, [&](const Move& m) {
      if (!first && !m.restart && m.step == step && m.cents == cents && m.extra == extra) {
        stay += m.probability;
      } else {
        moves[count++] = m;
      }
    });
    if (!(stay < 1.0)) {
      throw Unsolvable("with these settings a run can stay at one balance forever: "
                      "every spin wins back exactly its stake after rounding");
    }
    const Mass visits = stay == 0 ? mass : scaled(mass, 1.0 / (1.0 - stay));  // one spin per visit
    add_to(spins_, visits);
    const std::int64_t own_key = key_of(cents, extra);
    for (std::size_t i = 0; i < count; ++i) {
      const Move& m = moves[i];
      const Mass part = scaled(visits, m.probability);
      if (m.restart) {
        restart(m, part);
      } else {
        place(m.step, key_of(m.cents, m.extra), part, step, own_key);
      }
    }
  }

  void restart(const Move& m, const Mass& part) {
    if (m.cents == mark_cents_) {
      add_to(returns_[m.entry], part);
      return;
    }
    narrow(m.cents, m.step, m.extra, false);
    if (const auto outcome = pass_.stop(m.cents, m.step, m.extra, false)) {
      endings_.push_back({(m.cents - mark_cents_) * 8 + *outcome, part});
    } else {
      exits_.push_back({m.cents - mark_cents_, m.entry, part});
    }
  }

  // Adds mass to a state of this level; a state of the step being worked
  // must lie ahead of the one giving it.
  void place(int step, std::int64_t key, const Mass& part, int from_step, std::int64_t from_key) {
    if (step > kMaxStep) {
      throw TooLarge("a run with these settings can pass step " + std::to_string(kMaxStep) +
                     ", the limit of exact odds");
    }
    if (step == from_step && key <= from_key) {
      throw Unsolvable("with these settings a win at step " + std::to_string(step) +
                       " can pay back less than its stake after rounding, so a balance can go round in circles; "
                       "exact odds need every win to pay back at least its stake");
    }
    top_step_ = std::max(top_step_, step);
    auto& items = steps_[step];
    const auto at = std::lower_bound(items.begin(), items.end(), key,
                                     [](const Item& item, std::int64_t k) { return item.key < k; });
    if (at != items.end() && at->key == key) {
      add_to(at->mass, part);
      return;
    }
    if (++level_states_ > limits_.level_states) {
      throw TooLarge("exact odds for these settings hold more than " + std::to_string(limits_.level_states) +
                     " states of one level at once, their limit");
    }
    result_.peak_level_states = std::max(result_.peak_level_states, level_states_);
    items.insert(at, Item{key, part});
  }

  const Pass& pass_;
  Limits limits_;
  const Poll& poll_;
  std::int64_t initial_cents_;
  std::int64_t grain_;  // marks lie initial_cents_ + k * grain_

  // The level being worked out.
  std::int64_t mark_cents_ = 0;
  std::array<std::vector<Item>, kMaxStep + 1> steps_;
  std::vector<Exit> exits_;
  std::vector<Ending> endings_;
  std::array<Mass, 2> returns_{};
  Mass spins_{};
  std::size_t level_states_ = 0;
  std::int64_t low_ = 0, high_ = 0;  // the level holds for marks mark + [low_, high_)
  std::array<Kernel, 4> kernels_;    // by the opening states seeded (a bit each)
  int top_step_ = kMaxStep;  // highest step holding states

  // Across levels.
  std::vector<std::array<double, 2>> pending_;  // by slot: mass entering each opening state
  std::size_t pending_count_ = 0;
  std::unordered_map<std::int64_t, double> finals_;        // by cents * 8 + outcome
  ChainResult result_;
};

}  // namespace

template <class Pass>
ChainResult solve_chain(const Pass& pass, double initial, double target, const Limits& limits, const Poll& poll) {
  return Solver<Pass>(pass, initial, target, limits, poll).run();
}

template ChainResult solve_chain<SimulatorPass>(const SimulatorPass&, double, double, const Limits&, const Poll&);
template ChainResult solve_chain<LivePass>(const LivePass&, double, double, const Limits&, const Poll&);

}  // namespace kestrel::odds
