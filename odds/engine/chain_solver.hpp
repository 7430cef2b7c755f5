// The chain worked out tier by tier (see chain.hpp): the Solver, a
// template over the pass, instantiated for each rule set in chain_instances.cpp.
#pragma once

#include "chain.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "keys.hpp"
#include "step_money.hpp"
#include "tables.hpp"
#include "two_unknowns.hpp"

namespace kestrel::odds {
// (Unnamed within: this header is the one unit's that instantiates it, and
// internal linkage lets the compiler inline the hot loop as it sees fit.)
namespace chain_detail {
// NOLINTBEGIN(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
namespace {

// Tiers a kernel's endings wait for before they are summed.
constexpr std::size_t kUses = 1024;

// kRecords: the kernels are handed over (a solver apart, so that the chain alone pays nothing for it).
template <Pass P, bool kRecords>
class Solver {
  static constexpr std::size_t kEntries = P::kEntries;
  // A tier's masses are linear in what enters its opening states: part e
  // of a mass is the share of it per unit entering through entry e.
  using Mass = Parts<kEntries>;
  static_assert(std::ranges::all_of(P::kEntryVariant, [](int v) { return v >= 0 && v < (1 << kVariantBits); }));

 public:
  Solver(const P& pass, double initial, double target, const Limits& limits, const Poll& poll, ChainShapes* shapes,
         std::vector<GoalRead>* reads = nullptr, int goal = 0)
      : pass_(pass), limits_(limits), poll_(poll), initial_cents_(to_cents(initial)), grain_(pass.grain()),
        shapes_(shapes), reads_(reads), goal_(goal) {
    // Marks lie between the start and the goal (a balance at the goal ends
    // the run), a whole number of grains above the start: one entry each.
    // (One entry more than the float span, whichever way it rounded.)
    const double span = std::ceil((target - initial) * 100.0 / static_cast<double>(grain_)) + 1;
    if (span > static_cast<double>(limits_.tiers)) {
      throw TooLarge("exact odds for these settings would keep more than " + std::to_string(limits_.tiers) +
                     " levels (high-water marks between the balance and the goal), their limit");
    }
    marks_ = static_cast<std::size_t>(std::max(span, 1.0));
  }

  ChainResult work_out() {
    // (Millions of entries take milliseconds to clear: a chunk at a time.)
    pending_.reserve(marks_);
    while (pending_.size() < marks_) {
      pending_.resize(std::min(marks_, pending_.size() + kPollEvery), Mass{});
      tick(kPollEvery);
    }
    if (reads_ != nullptr) plan_reads();
    work_first_pass();
    for (; mark_index_ < pending_.size(); ++mark_index_) {
      if (next_read_ < read_marks_.size() && read_marks_[next_read_] <= mark_index_) take_reads(mark_index_);
      const Mass entering = pending_[mark_index_];
      if (is_zero(entering)) {
        tick(1);
        continue;
      }
      --pending_count_;
      work_tier(mark_of(mark_index_), entering);
    }
    if (reads_ != nullptr) take_reads(std::numeric_limits<std::size_t>::max());  // (goals past the last tier)
    for (Kernel& k : kernels_) sum_endings(k);
    bool sorted = false;
    std::vector<Keyed<double>> finals = finals_.take(sorted);
    if (!sorted) sort_polled(finals);  // by balance, then outcome
    normalise(finals);
    ChainResult r = std::move(result_);
    r.expected_spins = spins_total_.value();
    r.expected_staked = staked_total_.value();
    r.finals.reserve(finals.size());
    for (const auto& [key, p] : finals) {
      r.finals.push_back({mark_of(balance_of(key)), outcome_of(key), p});
      tick(1);
    }
    if (reads_ != nullptr) read_goals(r);
    return r;
  }

 private:
  struct Item {
    std::int64_t key;
    Mass mass;
  };

  // Mass placed into one step of a tier, in ascending key order. The
  // states giving mass to a step are worked in ascending key order (the step
  // before it first, then the step itself), and the moves of one kind land
  // at one distance from their giver, so the moves placed at one distance
  // form such a stream; a step's states are worked by merging its streams, which
  // meets every state once with all its mass.
  struct Stream {
    std::int64_t shift = 0;  // key placed - key of the giver, of the moves it was opened for
    std::vector<Item> items;
    std::size_t next = 0;  // the first item not yet worked
  };

  // Exits and endings are kept relative to the tier's mark, so that a tier
  // can be replayed at another mark.
  using Exit = Keyed<Mass>;    // by exit_key_of(grains the new mark lies higher, entry)
  using Ending = Keyed<Mass>;  // by end_key_of(grains above the mark, outcome); one key can come more than once

  // A worked-out tier, good for every mark in [low, high) with the same
  // opening states: balances move in whole cents and a restart compares the
  // balance with the mark, so only the loop test sees the mark itself, and
  // each of its answers holds between two of its breakpoints.
  struct Use {
    std::size_t mark_index;
    Precise<kEntries> x;
  };
  struct Kernel {
    bool known = false;
    std::int64_t low = 0, high = 0;
    std::array<bool, kEntries> seeded{};
    std::vector<Exit> exits;
    std::vector<Ending> endings;
    // The tiers it stood for whose endings are not yet summed into the
    // finals: summed ending by ending over all of them, so that one ending
    // meets neighbouring final balances one after another.
    std::vector<Use> uses;
    bool merged = false;  // each key of the endings once
    Mass spins{};
    Mass staked{};  // in cents
    std::array<Mass, kEntries> returns{};  // to each opening state
    // What leaves the tier (exits and endings): the sum, and what its
    // rounding left out.
    Mass leaving{}, leaving_rest{};
    std::uint32_t record = 0;  // its place among the shapes handed over, when they are
    std::uint64_t fresh = 0;   // the work it took, counted as against the limit (with the tiers it stood for)
  };

  // The balances at which the loop test's answer for a step and variant
  // changes: the pass's breakpoints, less those where it stays the same.
  struct Breaks {
    std::size_t count = 0;
    std::array<std::int64_t, 8> at{};
  };

  // Every run ends, so the probabilities of its ends add up to 1; what the
  // sums above leave of their rounding (some 1e-14 at worst) is taken off
  // by scaling, so that none of them passes 1 either.
  void normalise(std::vector<Keyed<double>>& finals) {
    Sum total;
    for (const auto& f : finals) total.add(f.value);
    tick(finals.size());
    const double t = total.value();
    if (t == 1.0 || !(std::abs(t - 1.0) < 1e-10)) return;  // (far off would be a fault to show, not to hide)
    for (auto& f : finals) f.value = std::min(1.0, f.value / t);
    tick(finals.size());
  }

  // Sorts entries by key, polling as it goes: sorted chunks, merged two by two.
  template <class Entry>
  void sort_polled(std::vector<Entry>& entries) {
    constexpr std::size_t kChunk = kPollEvery;
    const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    const std::size_t n = entries.size();
    for (std::size_t at = 0; at < n; at += kChunk) {
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(at),
                entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + kChunk)), by_key);
      tick(kChunk);
    }
    if (n <= kChunk) return;
    std::vector<Entry> merged(n);
    for (std::size_t width = kChunk; width < n; width *= 2) {
      for (std::size_t low = 0; low < n; low += 2 * width) {
        const std::size_t mid = std::min(n, low + width), high = std::min(n, low + 2 * width);
        std::size_t a = low, b = mid, out = low;
        while (out < high) {
          for (const std::size_t until = std::min(high, out + kChunk); out < until; ++out) {
            const bool take_a = b == high || (a < mid && !by_key(entries[b], entries[a]));
            merged[out] = take_a ? entries[a++] : entries[b++];
          }
          tick(kChunk);
        }
      }
      entries.swap(merged);
    }
  }

  // tick() for the tables.
  Tick ticks() {
    return [this](std::uint64_t entries) { tick(entries); };
  }

  // Counts `units` of work (a state, an entry moved) and polls now and then.
  [[gnu::always_inline]] void tick(std::uint64_t units) {
    work_ += units;
    if (work_ >= next_poll_) poll();
  }
  // (Apart from tick(), which is called for nearly everything the chain does.)
  [[gnu::noinline]] void poll() {
    next_poll_ = work_ + kPollEvery;
    // The marks passed, or the share of the work's limit spent if that is
    // more: a rough fraction, never going back.
    const double marks = static_cast<double>(mark_index_) / static_cast<double>(marks_);
    const double spent = static_cast<double>(spent_) / (kShares * static_cast<double>(limits_.states));
    done_ = std::min(1.0, std::max({done_, marks, spent}));
    poll_(done_);
  }

  // (Steps lie in 1..kMaxStep, as place() checks, and variants below 1 << kVariantBits, as their keys hold them.)
  const Breaks& breaks(int step, int variant, bool first) {
    std::uint16_t& index = breaks_at_[first ? 1 : 0][static_cast<std::size_t>(step)][static_cast<std::size_t>(variant)];
    if (index == 0) {
      Breaks& b = breaks_.emplace_back();
      for (const std::int64_t at : pass_.breakpoints(step, variant, first)) {
        if (pass_.stop(at - 1, step, variant, first) != pass_.stop(at, step, variant, first)) b.at.at(b.count++) = at;
      }
      index = static_cast<std::uint16_t>(breaks_.size());
    }
    return breaks_[index - 1];
  }

  // Narrows the marks the tier being worked holds for, by the loop test of
  // a state at `cents`.
  void narrow(std::int64_t cents, int step, int variant, bool first) {
    const Breaks& b = breaks(step, variant, first);
    constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
    for (std::size_t i = 0; i < b.count; ++i) {
      const std::int64_t to = b.at[i] - cents;
      low_ = std::max(low_, to <= 0 ? to : -kFar);
      high_ = std::min(high_, to > 0 ? to : kFar);
    }
  }

  // The run's very first pass opens the first tier on its own (it may
  // follow rules of its own); what it sends back to the opening states then
  // enters them as from below.
  void work_first_pass() {
    Mass unit{};
    unit[0] = 1.0;
    const std::uint64_t spent = spent_;
    work_states(initial_cents_, {}, &unit);
    Kernel first;
    first.fresh = spent_ - spent;
    if constexpr (kRecords) first.record = take_record();
    take_kernel(first, initial_cents_);
    commit(first, Precise<kEntries>{unit, {}});
    sum_endings(first);
    Mass back{};
    for (std::size_t e = 0; e < kEntries; ++e) back[e] = first.returns[e][0];
    if (!is_zero(back)) work_tier(initial_cents_, back);
  }

  void work_tier(std::int64_t mark, const Mass& entering) {
    tick(1);
    std::array<bool, kEntries> seeded{};
    int seeds = 0;
    for (std::size_t e = 0; e < kEntries; ++e) {
      seeded[e] = entering[e] != 0.0;
      seeds |= seeded[e] << e;
    }
    Kernel& cached = kernels_[seeds];
    if (cached.known && mark >= cached.low && mark < cached.high) {
      ++result_.tiers_replayed;
      count_work(cached.exits.size() + cached.endings.size());  // a share of a state each
      commit(cached, entering_mass(cached, entering));
      return;
    }
    // A return to an opening state that was not seeded means it is reached
    // after all: work the tier again with that state in.
    const std::uint64_t spent = spent_;
    for (;;) {
      work_states(mark, seeded, nullptr);
      bool again = false;
      for (std::size_t e = 0; e < kEntries; ++e) {
        if (!seeded[e] && !is_zero(returns_[e].value())) {
          seeded[e] = again = true;
          seeds |= 1 << e;
        }
      }
      if (!again) break;
    }
    Kernel& worked = kernels_[seeds];
    sum_endings(worked);
    worked.fresh = spent_ - spent;
    if constexpr (kRecords) worked.record = take_record();
    take_kernel(worked, mark);
    worked.known = true;
    worked.seeded = seeded;
    commit(worked, entering_mass(worked, entering));
  }

  // The tier just worked out, as a kernel: exits and endings in grains.
  void take_kernel(Kernel& k, std::int64_t mark) {
    k.low = mark + low_;
    k.high = mark + high_;
    exits_.move_to(k.exits);
    k.endings.swap(endings_);
    k.merged = false;
    PartSums<kEntries> leaving;
    for (Exit& e : k.exits) {
      if (rise_of(e.key) <= 0) throw std::logic_error("a restart below the mark");
      e.key = exit_key_of(grains(rise_of(e.key)), entry_of(e.key));
      leaving.add(e.value);
      tick(1);
    }
    for (Ending& e : k.endings) {
      e.key = end_key_of(grains(balance_of(e.key)), outcome_of(e.key));
      leaving.add(e.value);
      tick(1);
    }
    k.leaving = leaving.value();
    k.leaving_rest = leaving.rest();
    k.spins = spins_.value();
    k.staked = staked_.value();
    for (std::size_t e = 0; e < kEntries; ++e) k.returns[e] = returns_[e].value();
  }

  // Adds what a tier sends on, for `x` entering its opening states: to the
  // tiers above at once, to the finals when the kernel's endings are summed.
  void commit(Kernel& tier, const Precise<kEntries>& x) {
    for (const Exit& out : tier.exits) {
      const std::size_t to = mark_index_ + static_cast<std::size_t>(rise_of(out.key));
      if (to >= pending_.size()) throw std::logic_error("a restart mark past the goal");
      Mass& into = pending_[to];
      if (is_zero(into)) ++pending_count_;
      into[entry_of(out.key)] += dot(out.value, x);
      pending_high_ = std::max(pending_high_, to);
    }
    fresh_ += tier.fresh;
    tick(tier.exits.size());  // (a tier's exits are few beside its states)
    tier.uses.push_back({mark_index_, x});
    if (tier.uses.size() >= kUses) sum_endings(tier);
    if constexpr (kRecords) {
      shapes_->tiers.push_back({mark_of(mark_index_), tier.record});
      if (shapes_->counted) shapes_->counted(shapes_->kernels[tier.record].states.size());
    }
    spins_total_.add(dot(tier.spins, x));
    staked_total_.add(dot(tier.staked, x));
    ++result_.tiers;
    result_.peak_pending = std::max(result_.peak_pending, pending_count_);
  }

  // Sums a kernel's endings into the finals for the tiers it stood for.
  void sum_endings(Kernel& k) {
    // A kernel that stood for more than one tier has its endings of one
    // key merged first (a balance is often reached at several steps).
    if (k.uses.size() >= 2 && !k.merged) {
      for (const Ending& e : k.endings) {
        add_to(merging_[e.key], e.value);
        tick(1);
      }
      merging_.move_to(k.endings);
      k.merged = true;
    }
    if (reads_ != nullptr) read_endings(k);
    for (const Ending& end : k.endings) {
      // (The rounding of x matters little here: what ends stays where it ends.)
      for (const Use& use : k.uses) {
        finals_.add(end_key_of(static_cast<std::int64_t>(use.mark_index), 0) + end.key, dot(end.value, use.x.value));
      }
      tick(k.uses.size());
      if (finals_.size() > limits_.finals) {
        throw TooLarge("exact odds for these settings end on more than " + std::to_string(limits_.finals) +
                       " distinct final balances, their limit");
      }
    }
    k.uses.clear();
    count_bytes();
  }

  // ---- Smaller goals, read off on the way (solve_chain_goals) ----

  // What the tiers below one goal's mark (between two goals' marks, a
  // "band") end with, the ends taken as the chain's finals are.
  struct Band {
    std::array<Sum, kOutcomeCodes> by_outcome{};
    Sum balance;  // of balance * probability
    Sum change;   // of (balance - start) * probability, in cents
    std::int64_t highest_other = std::numeric_limits<std::int64_t>::min();  // the highest end not the goal's
  };
  // What stands at a goal's first mark as the chain comes to it.
  struct Reading {
    double spins = 0;
    double staked = 0;  // in cents
    Sum reached, reached_balance;  // the marks at or past it first reached, and their balance * probability
    Sum reached_change;            // and their (mark - start) * probability, in cents
    std::uint64_t fresh = 0;       // every tier below it worked out afresh would take this
  };

  // The first mark index each goal's balance reaches (a goal the start reaches is
  // left to its own chain, which ends at once), as bands.
  void plan_reads() {
    for (const GoalRead& g : *reads_) {
      if (g.from > initial_cents_) read_marks_.push_back(first_mark_index_from(g.from));
    }
    std::sort(read_marks_.begin(), read_marks_.end());
    read_marks_.erase(std::unique(read_marks_.begin(), read_marks_.end()), read_marks_.end());
    bands_.resize(read_marks_.size() + 1);
    readings_.resize(read_marks_.size());
  }
  std::size_t first_mark_index_from(std::int64_t cents) const {
    return static_cast<std::size_t>((cents - initial_cents_ + grain_ - 1) / grain_);
  }
  // The band of the tiers at `index`: how many goals' first mark indices lie at or below it.
  std::size_t band_of(std::size_t index) const {
    return static_cast<std::size_t>(std::upper_bound(read_marks_.begin(), read_marks_.end(), index) -
                                    read_marks_.begin());
  }

  // Takes what stands at each goal's first mark index that the chain has come to:
  // every tier below it is committed, and no tier at or past it has sent
  // anything yet, so what waits at or past it first reached it from below.
  void take_reads(std::size_t upto) {
    for (; next_read_ < read_marks_.size() && read_marks_[next_read_] <= upto; ++next_read_) {
      Reading& r = readings_[next_read_];
      r.spins = spins_total_.value();
      r.staked = staked_total_.value();
      r.fresh = fresh_;
      // (Each a sum of positive terms: the products rounded once each lose no more than that.)
      Sum cents_reached;
      for (std::size_t index = read_marks_[next_read_]; index <= pending_high_ && index < pending_.size(); ++index) {
        const Mass& at = pending_[index];
        if (is_zero(at)) continue;
        double p = 0;
        for (const double part : at) p += part;
        r.reached.add(p);
        cents_reached.add(static_cast<double>(mark_of(index)) * p);
        r.reached_change.add_product(static_cast<double>(mark_of(index) - initial_cents_), p);
      }
      tick(pending_high_ - std::min(pending_high_, read_marks_[next_read_]) + 1);
      r.reached_balance.add(cents_reached.value() / 100.0);
    }
  }

  // Adds a kernel's endings, for the tiers it stood for, to their bands (as
  // sum_endings adds them to the finals). The ends are linear in what enters
  // a tier, and a balance is its tier's mark plus its place: the kernel's
  // endings are summed once by outcome (and each times its place), the
  // tiers of a band once (what enters them, and each times its mark), and
  // the two multiplied, every sum and product to twice a double's precision
  // (so that the balance's parts, which can differ in sign, lose nothing).
  void read_endings(const Kernel& k) {
    std::array<PartSums<kEntries>, kOutcomeCodes> by_outcome;
    PartSums<kEntries> all, placed, placed_cents;
    std::int64_t highest_place = std::numeric_limits<std::int64_t>::min();  // of an end not the goal's
    for (const Ending& end : k.endings) {
      const int outcome = outcome_of(end.key);
      const std::int64_t place = balance_of(end.key) * grain_;
      by_outcome[static_cast<std::size_t>(outcome)].add(end.value);
      all.add(end.value);
      for (std::size_t e = 0; e < kEntries; ++e) {
        placed.parts[e].add_product(from_cents(place), end.value[e]);
        placed_cents.parts[e].add_product(static_cast<double>(place), end.value[e]);
      }
      if (outcome != goal_) highest_place = std::max(highest_place, place);
    }
    tick(k.endings.size());
    for (std::size_t i = 0; i < k.uses.size();) {
      const std::size_t band = band_of(k.uses[i].mark_index);
      const std::size_t until = band < read_marks_.size() ? read_marks_[band] : pending_.size();
      PartSums<kEntries> entering, marked, moved;  // moved: by each mark's cents above the start
      std::int64_t highest_mark = std::numeric_limits<std::int64_t>::min();
      for (; i < k.uses.size() && k.uses[i].mark_index < until; ++i) {
        const Use& use = k.uses[i];
        entering.add(use.x.value);
        const std::int64_t mark = mark_of(use.mark_index);
        for (std::size_t e = 0; e < kEntries; ++e) {
          marked.parts[e].add_product(from_cents(mark), use.x.value[e]);
          moved.parts[e].add_product(static_cast<double>(mark - initial_cents_), use.x.value[e]);
        }
        highest_mark = std::max(highest_mark, mark);
        tick(1);
      }
      Band& into = bands_[band];
      for (std::size_t o = 0; o < kOutcomeCodes; ++o) add_products(into.by_outcome[o], by_outcome[o], entering);
      add_products(into.balance, all, marked);
      add_products(into.balance, placed, entering);
      add_products(into.change, all, moved);
      add_products(into.change, placed_cents, entering);
      if (highest_place != std::numeric_limits<std::int64_t>::min()) {
        into.highest_other = std::max(into.highest_other, highest_mark + highest_place);
      }
    }
  }
  // into += a . b, each part held to twice a double's precision.
  static void add_products(Sum& into, const PartSums<kEntries>& a, const PartSums<kEntries>& b) {
    for (std::size_t e = 0; e < kEntries; ++e) {
      const Sum& x = a.parts[e];
      const Sum& y = b.parts[e];
      into.add_product(x.sum, y.sum);
      into.add_product(x.sum, y.carry);
      into.add_product(x.carry, y.sum);
    }
  }

  // Each goal's answer from the bands below its first mark index and what stood at
  // it, where its own chain is sure to answer alike: no end below its mark at
  // or past its goal but the goal's (an end the goal would have taken for its
  // own), and its own chain within the limits however its tiers fall, worked
  // out or replayed (a tier replayed takes less than working it out).
  void read_goals(const ChainResult& r) {
    for (GoalRead& g : *reads_) {
      g.read = false;
      if (g.from <= initial_cents_) continue;
      const auto at = static_cast<std::size_t>(
          std::lower_bound(read_marks_.begin(), read_marks_.end(), first_mark_index_from(g.from)) - read_marks_.begin());
      const Reading& reading = readings_[at];
      // Its finals: at most the chain's, and one more per mark at or past its goal.
      const std::size_t finals = r.finals.size() + (marks_ - std::min(marks_, read_marks_[at]));
      if (reading.fresh > kShares * limits_.states || finals > limits_.finals) continue;
      std::array<Sum, kOutcomeCodes> by_outcome{};
      Sum balance, change;
      bool other_past_goal = false;
      for (std::size_t b = 0; b <= at; ++b) {
        for (std::size_t o = 0; o < by_outcome.size(); ++o) add_sum(by_outcome[o], bands_[b].by_outcome[o]);
        add_sum(balance, bands_[b].balance);
        add_sum(change, bands_[b].change);
        other_past_goal = other_past_goal || bands_[b].highest_other >= g.from;
      }
      if (other_past_goal) continue;
      add_sum(by_outcome[static_cast<std::size_t>(goal_)], reading.reached);
      add_sum(balance, reading.reached_balance);
      add_sum(change, reading.reached_change);
      // Scaled as normalise() scales the finals.
      Sum total;
      for (const Sum& s : by_outcome) add_sum(total, s);
      const double t = total.value();
      const double by = (t == 1.0 || !(std::abs(t - 1.0) < 1e-10)) ? 1.0 : t;
      for (std::size_t o = 0; o < by_outcome.size(); ++o) g.by_outcome[o] = by_outcome[o].value() / by;
      g.expected_balance = balance.value() / by;
      g.expected_change = change.value() / by;
      g.expected_spins = reading.spins;
      g.expected_staked = reading.staked;
      g.read = true;
    }
  }
  static void add_sum(Sum& into, const Sum& s) {
    into.add(s.sum);
    into.add(s.carry);
  }

  // The memory the containers hold now, for the peak.
  void count_bytes() {
    std::size_t bytes = pending_.capacity() * sizeof(pending_[0]) + finals_.bytes() + exits_.bytes() +
                        endings_.capacity() * sizeof(Ending);
    for (std::size_t step = 0; step < steps_reached(); ++step) {  // capacities stay
      bytes += streams_[step].capacity() * sizeof(Stream);
      for (const Stream& stream : streams_[step]) bytes += stream.items.capacity() * sizeof(Item);
    }
    for (const Kernel& k : kernels_) {
      bytes += k.exits.capacity() * sizeof(Exit) + k.endings.capacity() * sizeof(Ending) + k.uses.capacity() * sizeof(Use);
    }
    result_.peak_bytes = std::max(result_.peak_bytes, bytes);
  }

  std::int64_t mark_of(std::size_t mark_index) const { return mark_of(static_cast<std::int64_t>(mark_index)); }
  std::int64_t mark_of(std::int64_t grains) const { return initial_cents_ + grains * grain_; }
  // Whole grains of a change of the balance (one correctly rounded division
  // gives the quotient of a whole multiple exactly).
  std::int64_t grains(std::int64_t cents) const {
    const auto q = static_cast<std::int64_t>(static_cast<double>(cents) / static_cast<double>(grain_));
    if (q * grain_ != cents) throw std::logic_error("a balance off the grid of tiers");
    return q;
  }

  // What enters each opening state, from below and back from the tier
  // itself: x = entering + returns * x, solved for the opening states.
  // Every unit entering an opening state returns to one of them or leaves,
  // so 1 - (returns to itself) is taken as what leaves plus what goes to the
  // other one, and the system is solved in sums of positive terms only: no
  // cancellation when almost everything comes back. What leaves then adds up
  // to what entered, whatever the tier's sums lost on the way. One step of
  // refinement, against what leaves to the last bit and with the solve's own
  // rounding, and x kept to twice a double's precision, keep that so to the
  // last bit: over thousands of tiers a rounding of x alone, much alike
  // from tier to tier, would add up to some 1e-13.
  static Precise<kEntries> entering_mass(const Kernel& tier, const Mass& entering) {
    const auto& r = tier.returns;  // r[to][from]
    const Mass& out = tier.leaving;
    const Mass& rest = tier.leaving_rest;
    Mass x = solve(tier, entering);
    Mass residual{};
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (!tier.seeded[i]) continue;
      Sum s;
      s.add(entering[i]);
      s.add_product(-out[i], x[i]);
      s.add_product(-rest[i], x[i]);
      for (std::size_t j = 0; j < kEntries; ++j) {  // returns to the other one, and from it
        if (j == i) continue;
        s.add_product(-r[j][i], x[i]);
        s.add_product(r[i][j], x[j]);
      }
      residual[i] = s.value();
    }
    const Mass dx = solve(tier, residual);
    Precise<kEntries> precise;
    for (std::size_t i = 0; i < kEntries; ++i) {
      Sum s;
      s.add(x[i]);
      s.add(dx[i]);
      precise.value[i] = s.value();
      precise.rest[i] = s.rest();
    }
    return precise;
  }
  // The system for `entering`, with what leaves rounded.
  static Mass solve(const Kernel& tier, const Mass& entering) {
    const auto& r = tier.returns;
    const Mass& out = tier.leaving;
    Mass x{};
    if constexpr (kEntries == 1) {
      if (!(out[0] > 1e-12)) restarts_forever();
      x[0] = entering[0] / out[0];
    } else if (!tier.seeded[0] || !tier.seeded[1]) {
      // One opening state alone (the other's row and column are 0).
      const std::size_t e = tier.seeded[0] ? 0 : 1;
      if (!(out[e] > 1e-12)) restarts_forever();
      x[e] = entering[e] / out[e];
    } else {
      const auto system = TwoUnknowns::from_leaving(out[0], out[1], r[0][1], r[1][0]);
      if (!(system.det > 1e-12)) restarts_forever();
      x = system.solve(entering[0], entering[1]);
    }
    return x;
  }

  // Counts work against the limit, in shares of a state: a state worked
  // out is eight, an exit or ending of a tier replayed one (about the
  // time each takes: 100 to 160 ns against 10 to 20 ns).
  static constexpr std::uint64_t kShares = 8;
  [[gnu::always_inline]] void count_work(std::uint64_t shares) {
    spent_ += shares;
    if (spent_ > kShares * limits_.states) too_much_work();
  }
  [[noreturn, gnu::noinline]] void too_much_work() const {
    throw TooLarge("exact odds for these settings take more than " + std::to_string(limits_.states) +
                   " states, their limit");
  }

  // Works out the tier at `mark` for a unit entering each seeded opening
  // state, or for `first_pass` in the run's first pass.
  void work_states(std::int64_t mark, const std::array<bool, kEntries>& seeded, const Mass* first_pass) {
    exits_.clear();
    endings_.clear();
    returns_ = {};
    spins_ = {};
    staked_ = {};
    held_ = 0;
    low_ = std::numeric_limits<std::int64_t>::min() / 4;
    high_ = std::numeric_limits<std::int64_t>::max() / 4;
    mark_cents_ = mark;
    recording_.states.clear();
    recording_.moves.clear();
    if (first_pass != nullptr) work_state(mark, 1, P::kEntryVariant[0], true, *first_pass);
    for (std::size_t e = 0; e < kEntries; ++e) {
      if (!seeded[e]) continue;
      Mass unit{};
      unit[e] = 1.0;
      place(1, mark, P::kEntryVariant[e], unit, 0, 0, kSeedMove, 0.0);
    }
    // (Working a step reaches the next: steps_reached() is read afresh.)
    for (int step = 1; static_cast<std::size_t>(step) < steps_reached(); ++step) {
      work_step(step);
      result_.peak_tier_states = std::max(result_.peak_tier_states, held_);  // the most, before a step goes
      held_ -= clear(streams_[step]);
    }
  }

  // Works the states of one step in ascending key order, each once with all
  // the mass its streams hold for it.
  void work_step(int step) {
    auto& streams = streams_[step];
    for (;;) {
      std::int64_t least = std::numeric_limits<std::int64_t>::max();
      for (const Stream& stream : streams) {
        if (stream.next < stream.items.size()) least = std::min(least, stream.items[stream.next].key);
      }
      if (least == std::numeric_limits<std::int64_t>::max()) return;
      Mass mass{};
      for (Stream& stream : streams) {
        for (; stream.next < stream.items.size() && stream.items[stream.next].key == least; ++stream.next) {
          add_to(mass, stream.items[stream.next].mass);
        }
      }
      // (Working the state can open a stream of this step: `streams` is read afresh.)
      work_state(cents_of(least), step, variant_of(least), false, mass);
    }
  }

  // Steps below this have had streams (or may have them): the steps beyond
  // hold none, and never have.
  std::size_t steps_reached() const { return hints_.size(); }

  // Empties the streams of a step, keeping their capacity; returns the items they held.
  static std::size_t clear(std::vector<Stream>& streams) {
    std::size_t items = 0;
    for (Stream& stream : streams) {
      items += stream.items.size();
      stream.items.clear();
      stream.next = 0;
    }
    return items;
  }

  // Counts a state worked out, and narrows the marks the tier holds for by it.
  void met(std::int64_t cents, int step, int variant, bool first) {
    ++result_.states;
    count_work(kShares);
    tick(1);
    narrow(cents, step, variant, first);
  }

  // Works out a state that goes on (placed states were tested as they were
  // placed; the run's first pass is tested here).
  void work_state(std::int64_t cents, int step, int variant, bool first, const Mass& mass) {
    met(cents, step, variant, first);
    if (first) {
      if (const auto outcome = pass_.stop(cents, step, variant, first)) {
        endings_.push_back({end_key_of(cents - mark_cents_, *outcome), mass});
        return;
      }
    }
    result_.deepest_step = std::max(result_.deepest_step, step);  // (a state that bets)
    std::array<Move, 8> moves;  // NOLINT(cppcoreguidelines-pro-type-member-init): only the first `count` are read
    std::size_t count = 0;
    double stay = 0;  // probability of coming back to this very state
    pass_.moves(cents, step, variant, first, mark_cents_, [&](const Move& m) {
      if (!within_codes(m, static_cast<int>(kEntries))) throw std::logic_error("a move past the chain's codes");
      if (!first && !m.restart && m.step == step && m.cents == cents && m.variant == variant) {
        stay += m.probability;
      } else {
        moves.at(count++) = m;
      }
    });
    if (!(stay < 1.0)) stays_forever();
    const Mass visits = stay == 0 ? mass : scaled(mass, 1.0 / (1.0 - stay));  // one spin per visit
    spins_.add(visits);
    staked_.add(scaled(visits, static_cast<double>(pass_.charge(cents, step, variant, first))));
    const std::int64_t own_key = key_of(cents, variant);
    if constexpr (kRecords) recording_.states.push_back({cents - mark_cents_, step, variant, first, stay, 0});
    for (std::size_t i = 0; i < count; ++i) {
      const Move& m = moves[i];
      const Mass part = scaled(visits, m.probability);
      if (m.restart) {
        restart(m, part);
      } else {
        place(m.step, m.cents, m.variant, part, step, own_key, i, m.probability);
      }
    }
    if constexpr (kRecords) recording_.states.back().end = static_cast<std::uint32_t>(recording_.moves.size());
  }

  // Records a move of the state being worked, for the shapes handed over.
  void record(KernelMove::Kind kind, int code, std::int64_t to, double probability) {
    if constexpr (kRecords) recording_.moves.push_back({kind, code, to, probability});
  }

  // Hands the tier just worked over as a kernel's shape: each move to a
  // state of the tier numbered by that state's place (the states after the
  // run's first lie in ascending step, then key); returns its place.
  std::uint32_t take_record() {
    auto& states = recording_.states;
    const auto from = states.begin() + (!states.empty() && states.front().first ? 1 : 0);
    const auto order = [](const KernelState& a, std::pair<int, std::int64_t> b) {
      return std::pair{a.step, key_of(a.cents, a.variant)} < b;
    };
    for (KernelMove& m : recording_.moves) {
      if (m.kind != KernelMove::kState) continue;
      const std::pair<int, std::int64_t> want{m.code, m.to};
      const auto at = std::lower_bound(from, states.end(), want, order);
      if (at == states.end() || at->step != want.first || key_of(at->cents, at->variant) != want.second) {
        throw std::logic_error("a move to a state the tier did not work out");
      }
      m.to = at - states.begin();
    }
    tick(recording_.moves.size());
    shapes_->kernels.push_back(recording_);
    return static_cast<std::uint32_t>(shapes_->kernels.size() - 1);
  }

  void restart(const Move& m, const Mass& part) {
    if (m.cents == mark_cents_) {
      returns_.at(static_cast<std::size_t>(m.entry)).add(part);
      record(KernelMove::kReturn, m.entry, 0, m.probability);
      return;
    }
    narrow(m.cents, m.step, m.variant, false);
    if (const auto outcome = pass_.stop(m.cents, m.step, m.variant, false)) {
      endings_.push_back({end_key_of(m.cents - mark_cents_, *outcome), part});
      record(KernelMove::kEnd, *outcome, m.cents - mark_cents_, m.probability);
    } else {
      add_to(exits_[exit_key_of(m.cents - mark_cents_, m.entry)], part);
      record(KernelMove::kExit, m.entry, m.cents - mark_cents_, m.probability);
    }
  }

  // Adds mass to a state of this tier; a state of the step being worked
  // must lie ahead of the one giving it. A state that ends the run ends it
  // at once: its mass need not wait to be worked.
  // (`probability`: the move's, for the shapes handed over; none for a tier's opening states.)
  void place(int step, std::int64_t cents, int variant, const Mass& part, int from_step, std::int64_t from_key,
             std::size_t move, double probability) {
    const std::int64_t key = key_of(cents, variant);
    if (step > kMaxStep) past_the_last_step();
    if (step == from_step && key <= from_key) round_in_circles(step);
    if (const auto outcome = pass_.stop(cents, step, variant, false)) {
      met(cents, step, variant, false);
      endings_.push_back({end_key_of(cents - mark_cents_, *outcome), part});
      if (from_step != 0) record(KernelMove::kEnd, *outcome, cents - mark_cents_, probability);
      return;
    }
    if (from_step != 0) record(KernelMove::kState, step, key - key_of(mark_cents_, 0), probability);
    if (++held_ > limits_.tier_states) too_many_held();
    stream_for(step, key - from_key, key, move).items.push_back(Item{key, part});
  }
  // (The refusals out of line: place() is called for nearly every move.)
  [[noreturn, gnu::noinline]] void too_many_held() const {
    throw TooLarge("exact odds for these settings hold more than " + std::to_string(limits_.tier_states) +
                   " states of one level at once, their limit");
  }

  // The stream of a step that takes `key` at this distance from its giver: the
  // one opened for that distance while it stays in order, else an empty one.
  // The stream that the same move of the last giver of the same variant took
  // comes first.
  Stream& stream_for(int step, std::int64_t shift, std::int64_t key, std::size_t move) {
    auto& streams = streams_[step];
    if (hints_.size() <= static_cast<std::size_t>(step)) hints_.resize(static_cast<std::size_t>(step) + 1);
    std::size_t& hint = hints_[step][variant_of(key - shift)][move];
    const auto takes = [&](const Stream& stream) {
      return !stream.items.empty() && stream.shift == shift && stream.items.back().key <= key;
    };
    if (hint < streams.size() && takes(streams[hint])) return streams[hint];
    std::size_t spare = streams.size();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (takes(streams[i])) {
        hint = i;
        return streams[i];
      }
      if (spare == streams.size() && streams[i].items.empty()) spare = i;
    }
    if (spare == streams.size()) streams.emplace_back();
    hint = spare;
    streams[spare].shift = shift;
    return streams[spare];
  }

  const P& pass_;
  Limits limits_;
  const Poll& poll_;
  std::int64_t initial_cents_;
  std::int64_t grain_;  // marks lie initial_cents_ + k * grain_
  std::size_t marks_ = 1;  // marks from the start to the goal, an entry each
  // The breaks met so far, each worked out when first asked for: by first,
  // step and variant, the index + 1 of its entry in breaks_, 0 for none yet
  // (a small table: a small setting meets few of them).
  std::array<std::array<std::array<std::uint16_t, 1 << kVariantBits>, kMaxStep + 1>, 2> breaks_at_{};
  std::vector<Breaks> breaks_;

  // The tier being worked out.
  std::int64_t mark_cents_ = 0;
  std::array<std::vector<Stream>, kMaxStep + 1> streams_;  // by step
  static constexpr std::size_t kSeedMove = 8;  // a move index of its own for the opening states
  // A stream index by step, and the giver's variant and move.
  // (By the steps reached so far: a small setting reaches few.)
  std::vector<std::array<std::array<std::size_t, kSeedMove + 1>, 1 << kVariantBits>> hints_;
  Tally<Mass> exits_{ticks()};   // by exit_key_of(new mark - mark, entry)
  std::vector<Ending> endings_;  // by end_key_of(cents - mark, outcome)
  Tally<Mass> merging_{ticks()};  // for merging a kernel's endings
  std::array<PartSums<kEntries>, kEntries> returns_{};
  PartSums<kEntries> spins_;
  PartSums<kEntries> staked_;  // visits times the cents each spin charges
  std::size_t held_ = 0;  // items of the tier's streams
  std::int64_t low_ = 0, high_ = 0;  // the tier holds for marks mark + [low_, high_)
  std::array<Kernel, 1 << kEntries> kernels_;  // by the opening states seeded (a bit each)
  ChainShapes* shapes_;      // the shapes handed over, or none
  KernelShape recording_;    // the tier being worked, for them

  // Across tiers.
  std::vector<Mass> pending_;  // by mark index: mass entering each opening state
  std::size_t pending_count_ = 0;
  Finals finals_{ticks()};  // by end_key_of(grains above the start, outcome)
  Sum spins_total_;
  Sum staked_total_;
  std::size_t mark_index_ = 0;  // of the tier being worked
  ChainResult result_;

  std::uint64_t spent_ = 0;  // work counted against the limit of states, in shares of a state
  std::uint64_t fresh_ = 0;  // the tiers committed so far, each as if worked out afresh
  std::size_t pending_high_ = 0;  // the highest mark index given mass so far

  // Smaller goals read off on the way, when asked for.
  std::vector<GoalRead>* reads_;
  int goal_;  // the outcome code of a run that reaches its goal
  std::vector<std::size_t> read_marks_;  // each goal's first mark index, ascending, once each
  std::size_t next_read_ = 0;
  std::vector<Band> bands_;              // by band_of()
  std::vector<Reading> readings_;        // by read_marks_

  // Polling.
  std::uint64_t work_ = 0;
  std::uint64_t next_poll_ = kPollEvery;
  double done_ = 0;
};

}  // namespace
// NOLINTEND(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
}  // namespace chain_detail

template <Pass P>
ChainResult solve_chain(const P& pass, double initial, double target, const Limits& limits, const Poll& poll,
                        ChainShapes* shapes) {
  if (shapes != nullptr) return chain_detail::Solver<P, true>(pass, initial, target, limits, poll, shapes).work_out();
  return chain_detail::Solver<P, false>(pass, initial, target, limits, poll, nullptr).work_out();
}

template <Pass P>
ChainResult solve_chain_goals(const P& pass, double initial, double target, int goal, std::vector<GoalRead>& goals,
                        const Limits& limits, const Poll& poll) {
  return chain_detail::Solver<P, false>(pass, initial, target, limits, poll, nullptr, &goals, goal).work_out();
}

}  // namespace kestrel::odds
