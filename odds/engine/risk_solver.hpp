// The risk along a run worked out over every state (see risk.hpp): a
// template over the pass, instantiated for each rule set in risk_instances.cpp.
#pragma once

#include "risk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "keys.hpp"
#include "step_money.hpp"
#include "sums.hpp"
#include "tables.hpp"
#include "two_unknowns.hpp"

namespace kestrel::odds {
// (Unnamed within: this header is the one unit's that instantiates it, and
// internal linkage lets the compiler inline the hot loop as it sees fit.)
namespace risk_detail {
// NOLINTBEGIN(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
namespace {

// A state of the run. The very first pass may follow rules of its own, so
// it is a state apart from the opening state of the same balance.
struct Key {
  std::int64_t mark, cents;
  int step, variant;
  bool first;
  bool operator==(const Key&) const = default;
};
// A state's home slot in the Tally of the states.
struct KeyHome {
  std::size_t operator()(const Key& k, int bits) const {
    const auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x9E3779B97F4A7C15ULL; };
    std::uint64_t h = mix(0, static_cast<std::uint64_t>(k.mark));
    h = mix(h, static_cast<std::uint64_t>(k.cents));
    h = mix(h, (static_cast<std::uint64_t>(k.step) << 3) + (static_cast<std::uint64_t>(k.variant) << 1) + (k.first ? 1U : 0U));
    return static_cast<std::size_t>(h ^ (h >> 29)) & ((std::size_t{1} << (bits + kBlockBits)) - 1);
  }
};

struct Edge {
  std::uint32_t to;
  double probability;
};

constexpr int kGoesOn = -1;       // the outcome of a state that does not end the run
constexpr std::uint64_t kValuesPerUnit = 8;  // the drawdown's values worked out per unit of work
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The parts of a value with this many opening states to solve for: the constant, and one each.
inline std::size_t parts_of(int openings) { return static_cast<std::size_t>(openings) + 1; }

// The sum of term(0), ..., term(n - 1), in four running sums side by side.
template <class Term>
double lanes(std::size_t n, const Term& term) {
  std::array<double, 4> sums{};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) sums.at(lane) += term(i + lane);
  }
  for (; i < n; ++i) sums[0] += term(i);
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

template <Pass P>
class Risk {
 public:
  Risk(const P& pass, double initial, const RiskLimits& limits, const Poll& poll)
      : pass_(pass), limits_(limits), poll_(poll), initial_(to_cents(initial)) {}

  RiskResult work_out() {
    enumerate();
    plan_fall();  // (its size and work known before any of it is done)
    RiskResult r;
    r.states = states_.size();
    step_spins(r);
    fall(r);
    poll_(1.0);
    return r;
  }

 private:
  // ---- The states and their moves ----------------------------------------------

  void enumerate() {
    index_of({initial_, initial_, 1, P::kEntryVariant[0], true});
    for (std::size_t i = 0; i < states_.size(); ++i) {  // (the states grow as moves reach new ones)
      tick(1);
      begin_.push_back(edges_.size());
      if (outcome(i) != kGoesOn) continue;
      const Key k = key(i);  // (a copy: new states move the entries)
      pass_.moves(k.cents, k.step, k.variant, k.first, k.mark, [&](const Move& m) {
        if (!within_codes(m, P::kEntries)) throw std::logic_error("a move past the risk's codes");
        // Within a step the balance only rises (the backward pass takes the states in that order).
        const bool back = m.cents < k.cents || (m.cents == k.cents && m.variant < k.variant);
        if (!m.restart && !k.first && m.step == k.step && back) round_in_circles(k.step);
        // A restart opens the level of its balance (the same one, for a win landing on the mark).
        const Key to = m.restart ? Key{m.cents, m.cents, m.step, m.variant, false}
                                 : Key{k.mark, m.cents, m.step, m.variant, false};
        const std::uint32_t at = index_of(to);
        edges_.push_back({at, m.probability});
      });
    }
    begin_.push_back(edges_.size());
  }

  // The state's index, numbering it and finding its outcome when new.
  std::uint32_t index_of(const Key& k) {
    const auto found = states_.find_or_add(k);
    if (found.added) {
      if (k.step > kMaxStep) past_the_last_step();
      if (found.index >= limits_.states) {
        throw TooLarge("the risk of these settings would take more than " + std::to_string(limits_.states) +
                       " states, its limit");
      }
      const std::optional<int> outcome = pass_.stop(k.cents, k.step, k.variant, k.first);
      found.entry.value = outcome ? *outcome : kGoesOn;
    }
    return static_cast<std::uint32_t>(found.index);
  }

  std::span<const Edge> edges(std::uint32_t state) const {
    return {edges_.data() + begin_[state], edges_.data() + begin_[state + 1]};
  }
  const Key& key(std::size_t state) const { return states_.entries()[state].key; }
  int outcome(std::size_t state) const { return states_.entries()[state].value; }
  bool goes_on(std::uint32_t state) const { return outcome(state) == kGoesOn; }

  // ---- The number of spins --------------------------------------------------------

  void step_spins(RiskResult& r) {
    // (The goal's outcome is what the rules answer for a balance past every goal.)
    const int goal = *pass_.stop(kOutOfReach, 1, 0, false);
    if (!goes_on(0)) {
      r.spins = {1.0};
      r.spins_goal = {outcome(0) == goal ? 1.0 : 0.0};
      return;
    }
    // The states that go on, numbered apart (the start first), each with its
    // moves to such states and the probability that its spin ends the run.
    const std::size_t n = states_.size();
    std::vector<std::uint32_t> going(n, kNone);
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (goes_on(i)) going[i] = count++;
    }
    std::vector<double> ends(count), ends_goal(count);
    std::vector<std::size_t> begin;
    std::vector<Edge> on;
    begin.reserve(count + 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!goes_on(i)) continue;
      begin.push_back(on.size());
      for (const Edge& e : edges(i)) {
        if (goes_on(e.to)) {
          on.push_back({going[e.to], e.probability});
        } else {
          ends[going[i]] += e.probability;
          if (outcome(e.to) == goal) ends_goal[going[i]] += e.probability;
        }
      }
    }
    begin.push_back(on.size());
    // The same moves by the state they lead to, each state's in the order
    // of their givers: a state's mass is summed as the moves would add it
    // up, without a store waiting on the one before.
    std::vector<std::size_t> into(count + 1);
    for (const Edge& e : on) ++into[e.to + 1];
    for (std::uint32_t i = 0; i < count; ++i) into[i + 1] += into[i];
    std::vector<Edge> from(on.size());  // (`to` here: the giver)
    {
      std::vector<std::size_t> at(into.begin(), into.end() - 1);
      for (std::uint32_t i = 0; i < count; ++i) {
        for (std::size_t k = begin[i]; k < begin[i + 1]; ++k) from[at[on[k].to]++] = {i, on[k].probability};
      }
    }
    tick(n);

    std::vector<double> now(count), next(count);
    now[0] = 1.0;
    r.spins.push_back(0.0);
    r.spins_goal.push_back(0.0);
    for (;;) {
      // (The sums apart from the moves, so that no addition waits on the one before.)
      const double ended = lanes(count, [&](std::size_t i) { return now[i] * ends[i]; });
      r.spins_goal.push_back(lanes(count, [&](std::size_t i) { return now[i] * ends_goal[i]; }));
      for (std::uint32_t i = 0; i < count; ++i) {
        double mass = 0;
        for (std::size_t k = into[i]; k < into[i + 1]; ++k) mass += now[from[k].to] * from[k].probability;
        next[i] = mass;
      }
      const double left = lanes(count, [&](std::size_t i) { return next[i]; });
      r.spins.push_back(ended);
      now.swap(next);
      work(count);
      done_ = std::max(done_, 0.5 * (1.0 - std::min(1.0, left)));
      if (!(left >= kSpinsLeft)) {
        r.spins_left = left;
        return;
      }
    }
  }

  // ---- How low the balance falls ---------------------------------------------------

  // A state's values over the thresholds below its balance (at or above it
  // the run has fallen that low already: 1), from the lowest its level can
  // fall to (below that: 0). While its level is being worked they are
  // affine in the values of the level's opening states: the constant part,
  // then a part per opening state.
  struct Values {
    std::size_t at = 0;     // in the level's buffer, or in the solved ones
    std::size_t low = 0;    // the first threshold held
    std::size_t count = 0;  // thresholds below the state's balance: those held end there
    std::int64_t lowest = 0;  // no lower balance is reached from the state (its level's lowest, once worked)
    bool seen = false;      // lowest found
    bool closed = false;    // its level planned: lowest is the level's
    bool solved = false;
    bool known = false;
    int opening = -1;  // which unknown of its level, for an opening state
    std::array<bool, 2> returns{};  // whether its part for that opening state can be other than 0
    std::size_t width() const { return count - low; }
  };

  // A level of the backward pass: its states in order_[from, to).
  struct Level {
    std::size_t from = 0, to = 0;
    int openings = 0;
    std::size_t size = 0;  // values of its buffer
  };

  // Where every state's values lie and how much is worked out, level by
  // level, before any of it: the values held at once and the work are
  // refused here, at a small part of their cost.
  void plan_fall() {
    for (const auto& state : states_.entries()) {
      if (state.key.cents < initial_) thresholds_.push_back(state.key.cents);
    }
    std::sort(thresholds_.begin(), thresholds_.end());
    thresholds_.erase(std::unique(thresholds_.begin(), thresholds_.end()), thresholds_.end());
    const std::size_t all = thresholds_.size();

    values_.assign(states_.size(), Values{});
    std::vector<std::uint32_t>& order = order_;
    for (std::uint32_t i = 1; i < states_.size(); ++i) {
      if (goes_on(i)) order.push_back(i);
    }
    // Backwards: the highest mark first; in a level the last step first, and
    // in a step the highest key (balance, then variant) first, as the chain
    // meets them the other way round.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Key& x = key(a);
      const Key& y = key(b);
      if (x.mark != y.mark) return x.mark > y.mark;
      if (x.step != y.step) return x.step > y.step;
      if (x.cents != y.cents) return x.cents > y.cents;
      return x.variant > y.variant;
    });
    tick(order.size());
    std::uint64_t units = 0;  // of work
    std::size_t solved = 0;   // values of the solved states
    for (std::size_t from = 0; from < order.size();) {
      std::size_t to = from;
      while (to < order.size() && key(order[to]).mark == key(order[from]).mark) ++to;
      const Level level = plan_level(from, to, units, solved);
      largest_ = std::max(largest_, level.size);
      levels_.push_back(level);
      from = to;
    }
    if (goes_on(0)) {
      Values& v = values_[0];
      v.low = below(lowest_of(0));
      v.count = all;
      units += work_of(0, 0);
    }
    work(units);
    solved_.reserve(solved);
  }

  void fall(RiskResult& r) {
    const std::size_t all = thresholds_.size();
    level_.resize(largest_);
    const auto marks = static_cast<double>(order_.size()) + 1;
    for (const Level& level : levels_) {
      work_level(level);
      done_ = std::max(done_, 0.5 + 0.5 * static_cast<double>(level.to) / marks);
    }

    std::vector<double> first(all, 1.0);  // (none reached when the run cannot start: no threshold)
    if (goes_on(0)) {
      const Values& v = values_[0];
      std::vector<double> values(v.width());
      work_state(0, 0, values);
      std::fill(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(v.low), 0.0);
      std::copy(values.begin(), values.end(), first.begin() + static_cast<std::ptrdiff_t>(v.low));
    }
    r.drawdown_cents = thresholds_;
    r.drawdown_cents.push_back(initial_);
    r.drawdown.reserve(all + 1);
    double before = 0;
    for (const double p : first) {
      // (Falling lower is never likelier: a rounding is not let say otherwise.)
      before = std::max(before, std::clamp(p, 0.0, 1.0));
      r.drawdown.push_back(before);
    }
    r.drawdown.push_back(1.0);
  }

  std::size_t below(std::int64_t cents) const {
    return static_cast<std::size_t>(std::lower_bound(thresholds_.begin(), thresholds_.end(), cents) -
                                    thresholds_.begin());
  }

  // The lowest balance reached from a state, but through its level's opening states.
  std::int64_t lowest_of(std::uint32_t s) const {
    std::int64_t lowest = key(s).cents;
    for (const Edge& e : edges(s)) {
      const Values& t = values_[e.to];
      if (e.to == s) continue;
      if (!goes_on(e.to)) {
        lowest = std::min(lowest, key(e.to).cents);
      } else if (t.closed || (t.seen && t.opening < 0)) {  // (the level's own opening states come after)
        lowest = std::min(lowest, t.lowest);
      } else if (t.opening < 0) {
        throw std::logic_error("a move to a state not yet worked out");
      }
    }
    return lowest;
  }

  // Plans the level of order_[from, to): its lowest, where its states'
  // values lie in its buffer; adds the work of it and the values its solved
  // states keep, refusing more values held at once than the limit.
  Level plan_level(std::size_t from, std::size_t to, std::uint64_t& units, std::size_t& solved) {
    const auto states = std::span(order_).subspan(from, to - from);
    // Its opening states come last (step 1): unknowns until the level is done.
    int openings = 0;
    for (const std::uint32_t s : states) {
      if (key(s).step == 1) values_[s].opening = openings++;
    }
    if (openings > 2) throw std::logic_error("a level with more than two opening states");
    const auto parts = parts_of(openings);
    // Every state of the level can come back to its opening states, or
    // reaches no lower than through them: the lowest of one is the level's.
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t s : states) {
      Values& v = values_[s];
      v.lowest = lowest_of(s);
      v.seen = true;
      lowest = std::min(lowest, v.lowest);
    }
    tick(states.size());
    const std::size_t low = below(lowest);
    std::size_t size = 0;
    for (const std::uint32_t s : states) {
      Values& v = values_[s];
      v.lowest = lowest;
      v.low = low;
      v.count = below(key(s).cents);
      v.at = size;
      size += v.width() * parts;
    }
    const bool keep_all = key(states[0]).mark == initial_;
    for (const std::uint32_t s : states) {
      Values& v = values_[s];
      units += work_of(s, openings);
      if (v.opening >= 0 || keep_all) solved += v.width();
      v.closed = true;
    }
    units += (thresholds_.size() - low) * static_cast<std::size_t>(openings) / kValuesPerUnit;
    held(size + solved);
    return {from, to, openings, size};
  }

  // The work of a state's values (see work_state).
  std::uint64_t work_of(std::uint32_t s, int openings) const {
    std::size_t worked = 0;
    for (const Edge& e : edges(s)) {
      if (e.to != s && goes_on(e.to)) worked += values_[s].width() * parts_of(openings);
    }
    return 1 + worked / kValuesPerUnit;
  }

  void work_level(const Level& level) {
    const auto states = std::span(order_).subspan(level.from, level.to - level.from);
    const int openings = level.openings;
    const auto parts = parts_of(openings);
    const std::size_t low = values_[states[0]].low;
    // (The buffer not cleared: each state clears the parts it writes, as it first writes them.)
    for (const std::uint32_t s : states) {
      work_state(s, openings, std::span(level_).subspan(values_[s].at, values_[s].width() * parts));
      values_[s].known = true;
    }
    // The states read whole below: their parts never written are 0.
    const bool keep_all = key(states[0]).mark == initial_;
    for (const std::uint32_t s : states) {
      Values& v = values_[s];
      if (v.opening < 0 && !keep_all) continue;
      for (int o = 0; o < openings; ++o) {
        if (!v.returns.at(static_cast<std::size_t>(o))) clear_part(v, o + 1, openings);
      }
    }

    // x = a + c x for the opening states' values, threshold by threshold.
    std::array<std::uint32_t, 2> opening{kNone, kNone};
    for (const std::uint32_t s : states) {
      if (values_[s].opening >= 0) opening.at(static_cast<std::size_t>(values_[s].opening)) = s;
    }
    const std::size_t width = thresholds_.size() - low;  // (an opening state lies at or above the start)
    const auto part = [&](std::uint32_t s, std::size_t p) {
      return std::span(level_).subspan(values_[s].at + p * width, width);
    };
    std::vector<double> x0(openings >= 1 ? width : 0), x1(openings == 2 ? width : 0);
    if (openings == 1) {
      const auto a = part(opening[0], 0), c = part(opening[0], 1);
      for (std::size_t j = 0; j < width; ++j) x0[j] = a[j] / (1.0 - c[j]);
    } else if (openings == 2) {
      const auto a0 = part(opening[0], 0), c00 = part(opening[0], 1), c01 = part(opening[0], 2);
      const auto a1 = part(opening[1], 0), c10 = part(opening[1], 1), c11 = part(opening[1], 2);
      for (std::size_t j = 0; j < width; ++j) {
        const auto x = TwoUnknowns::from_returns(c00[j], c01[j], c10[j], c11[j]).solve(a0[j], a1[j]);
        x0[j] = x[0];
        x1[j] = x[1];
      }
    }
    tick(width * static_cast<std::size_t>(openings) / kValuesPerUnit);
    for (std::vector<double>* x : {&x0, &x1}) {
      for (double& p : *x) {
        if (!std::isfinite(p)) {
          restarts_forever();
        }
        p = std::clamp(p, 0.0, 1.0);
      }
    }

    // What a lower level needs of this one: its opening states' values, and
    // for the start's level (which the very first pass enters anywhere) every state's.
    for (const std::uint32_t s : states) {
      Values& v = values_[s];
      if (v.opening < 0 && !keep_all) continue;
      const std::size_t n = v.width();
      const std::size_t at = solved_.size();
      const auto mine = std::span(level_).subspan(v.at, n * parts);
      for (std::size_t j = 0; j < n; ++j) {
        double p = mine[j];
        if (openings >= 1) p += mine[n + j] * x0[j];
        if (openings == 2) p += mine[2 * n + j] * x1[j];
        solved_.push_back(std::clamp(p, 0.0, 1.0));
      }
      tick(n / kValuesPerUnit);
      v.at = at;
      v.solved = true;
    }
  }

  // A state's values from those of the states its spin leads to; `out`
  // holds its parts (the constant, then one per opening state), `openings`
  // of them after the first, each over the thresholds [low, count).
  void work_state(std::uint32_t s, int openings, std::span<double> out) {
    Values& mine = values_[s];
    const std::size_t low = mine.low, count = mine.count, width = mine.width();
    std::fill_n(out.begin(), width, 0.0);  // (the other parts as they are first written)
    // A part per opening state, held once something returns to it.
    const auto returning = [&](int opening) {
      bool& returns = mine.returns.at(static_cast<std::size_t>(opening));
      if (!returns) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(width * parts_of(opening)), width, 0.0);
      returns = true;
    };
    double stay = 0;
    std::size_t worked = 0;
    for (const Edge& e : edges(s)) {
      if (e.to == s) {
        stay += e.probability;
        continue;
      }
      const double p = e.probability;
      const auto a = out.subspan(0, width);
      // Where the target holds 1: at and above its balance.
      const std::size_t fallen = std::clamp(below(key(e.to).cents), low, count);
      for (std::size_t j = fallen; j < count; ++j) a[j - low] += p;
      if (!goes_on(e.to)) continue;
      const Values& t = values_[e.to];
      const std::size_t from = std::max(low, t.low);  // (below the target's low it holds 0)
      if (t.solved) {
        const auto values = std::span(solved_).subspan(t.at, t.width());
        if (from < fallen) add_scaled(&a[from - low], &values[from - t.low], fallen - from, p);
      } else if (t.opening >= 0) {
        returning(t.opening);
        const auto c = out.subspan(width * parts_of(t.opening), width);
        for (double& v : c) v += p;
      } else if (t.known) {
        const auto theirs = std::span(level_).subspan(t.at, t.width() * parts_of(openings));
        for (int part = 0; part <= openings; ++part) {
          // (Most states of a level never come back to its opening states: those parts stay 0.)
          if (part > 0 && !t.returns.at(static_cast<std::size_t>(part - 1))) continue;
          if (part > 0) returning(part - 1);
          const auto into = out.subspan(width * static_cast<std::size_t>(part), width);
          const auto values = theirs.subspan(t.width() * static_cast<std::size_t>(part), t.width());
          if (from < fallen) add_scaled(&into[from - low], &values[from - t.low], fallen - from, p);
        }
      } else {
        throw std::logic_error("a move to a state not yet worked out");
      }
      worked += width * parts_of(openings);
    }
    if (!(stay < 1.0)) stays_forever();
    if (stay != 0.0) {
      for (int part = 0; part <= openings; ++part) {
        if (part > 0 && !mine.returns.at(static_cast<std::size_t>(part - 1))) continue;
        for (double& v : out.subspan(width * static_cast<std::size_t>(part), width)) v /= 1.0 - stay;
      }
    }
    tick(1 + worked / kValuesPerUnit);  // (counted against the limit as planned)
  }

  // Sets a state's part for an opening state (1 for the first) to 0 over its thresholds.
  void clear_part(const Values& v, int part, int openings) {
    const auto values = std::span(level_).subspan(v.at, v.width() * parts_of(openings));
    const auto cleared = values.subspan(v.width() * static_cast<std::size_t>(part), v.width());
    std::fill(cleared.begin(), cleared.end(), 0.0);
  }

  // ---- Limits and polling ------------------------------------------------------------

  void held(std::size_t values) const {
    if (values > limits_.values) {
      throw TooLarge("the risk of these settings would hold more than " + std::to_string(limits_.values) +
                     " values of its drawdown at once, their limit");
    }
  }

  void work(std::uint64_t units) {
    spent_ += units;
    if (spent_ > limits_.work) {
      throw TooLarge("the risk of these settings takes more than " + std::to_string(limits_.work) +
                     " units of work, its limit");
    }
    tick(units);
  }

  void tick(std::uint64_t units) {
    ticks_ += units;
    if (ticks_ >= next_poll_) {
      next_poll_ = ticks_ + kPollEvery;
      poll_(done_);
    }
  }

  const P& pass_;
  RiskLimits limits_;
  const Poll& poll_;
  std::int64_t initial_;

  Tally<int, Key, KeyHome> states_{[this](std::uint64_t entries) { tick(entries); }};  // each state's outcome, or kGoesOn
  std::vector<std::size_t> begin_;  // by state: its first edge
  std::vector<Edge> edges_;

  std::vector<std::int64_t> thresholds_;  // balances below the start, ascending
  std::vector<Values> values_;  // by state
  std::vector<std::uint32_t> order_;  // the states that go on but the first, in the backward pass's order
  std::vector<Level> levels_;   // in that order
  std::size_t largest_ = 0;     // values of the largest level's buffer
  std::vector<double> level_;   // the level being worked
  std::vector<double> solved_;  // of solved states

  std::uint64_t spent_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t next_poll_ = kPollEvery;
  double done_ = 0;
};

}  // namespace
// NOLINTEND(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
}  // namespace risk_detail

template <Pass P>
RiskResult solve_risk(const P& pass, double initial, const RiskLimits& limits, const Poll& poll) {
  return risk_detail::Risk<P>(pass, initial, limits, poll).work_out();
}

}  // namespace kestrel::odds
