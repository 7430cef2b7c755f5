// The risk along a run worked out over the shapes of its tiers (see
// risk.hpp): a template over the pass, instantiated for each rule set in
// risk_instances.cpp.
#pragma once

#include "risk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "step_money.hpp"
#include "sums.hpp"
#include "two_unknowns.hpp"

namespace kestrel::odds {
// (Unnamed within: this header is the one unit's that instantiates it, and
// internal linkage lets the compiler inline the hot loop as it sees fit.)
namespace risk_detail {
// NOLINTBEGIN(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
namespace {

constexpr int kFirstPass = -1;    // the variant a shape gives the run's very first state among its outputs
constexpr std::uint64_t kValuesPerUnit = 8;
constexpr double kChainShare = 0.1;  // of the progress told, the chain's
constexpr std::size_t kPiece = 32;   // the fewest thresholds a tier's values are summed over at once, but at a span's end
constexpr double kHorizonPerMean = 3.5;  // the spins first counted to, per spin a run lasts on average
constexpr double kLongestFirst = 1e6;    // and at most (past it, widened as they go)  // the drawdown's values worked out per unit of work
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

template <Pass P>
class Risk {
 public:
  Risk(const P& pass, double initial, double target, const Limits& chain, const RiskLimits& limits, const Poll& poll)
      : pass_(pass), chain_limits_(chain), limits_(limits), poll_(poll), initial_(to_cents(initial)),
        initial_balance_(initial), target_(target) {
    // The chain it stands on is worked out within the chain's own default limits of work and of final
    // balances at least (an answer's chain lies within them; the risk reads no final balance): the
    // risk's own limits of work and of values held are what a risk past them is refused by.
    chain_limits_.states = std::max(chain_limits_.states, Limits{}.states);
    chain_limits_.finals = std::max(chain_limits_.finals, Limits{}.finals);
  }

  RiskResult work_out() {
    // (The goal's outcome is what the rules answer for a balance past every goal.)
    goal_ = *pass_.stop(kOutOfReach, 1, 0, false);
    RiskResult r;
    if (const std::optional<int> ends = pass_.stop(initial_, 1, P::kEntryVariant[0], true)) {
      // A run that cannot start: it falls nowhere and lasts no spin.
      r.drawdown_cents = {initial_};
      r.drawdown = {1.0};
      r.spins = {1.0};
      r.spins_goal = {*ends == goal_ ? 1.0 : 0.0};
      r.states = 1;
      poll_(1.0);
      return r;
    }
    // The tiers and their kernels, as the chain works them out.
    ChainShapes chain;
    chain.counted = [&](std::size_t states) {
      r.states += states;
      if (r.states > limits_.states) {
        throw TooLarge("the risk of these settings would take more than " + std::to_string(limits_.states) +
                       " states, its limit");
      }
    };
    const Poll chain_poll = [&](double done) { poll_(kChainShare * done); };
    const double expected_spins = solve_chain(pass_, initial_balance_, target_, chain_limits_, chain_poll, &chain).expected_spins;
    done_ = kChainShare;
    plan_fall(chain);  // (its size and work known before any of it is done)
    count_spins(r, expected_spins);
    fall(r);
    poll_(1.0);
    return r;
  }

 private:
  // ---- How low the balance falls ---------------------------------------------------

  // The probability of falling to each threshold (a balance below the start)
  // or below is worked out backwards, tier by tier from the highest mark.
  // Within a tier every move leads on (to a later step, or to a higher
  // balance of the same step) except a restart: to a higher tier's opening
  // state (whose values are known by then) or back to the tier's own (kept
  // as unknowns and solved for once the tier is done). Tiers that differ
  // only by their mark (the same states and moves relative to it) share one
  // shape, whose values are worked out once, over the spans between the
  // balances its states hold, as a constant plus a share of each restart's
  // values; a tier then only sums, threshold by threshold, the values of
  // the tiers it restarts to by those shares.

  // A move of a state of a shape.
  struct LocalMove {
    enum Kind : std::uint8_t { kState, kRestart, kEnd };
    Kind kind;
    bool goal;  // kEnd: at the goal
    std::uint32_t at;  // kState: the state's place; kRestart: the restart's; kEnd: the ending's span, or kNone
    double probability;
    bool operator==(const LocalMove&) const = default;
  };
  // A tier's states relative to its mark, in the backward pass's order: the
  // last step first, and in a step the highest balance (then variant) first,
  // the opening states last, and the run's very first state after them.
  struct Shape {
    std::vector<std::int64_t> below;  // the balances below the mark its states and endings hold, less the mark, ascending
    std::vector<std::uint32_t> own;   // by state: the place of its balance in `below` (below.size() at the mark)
    std::vector<std::uint32_t> begin;  // by state: its first move, then the end of the last
    std::vector<LocalMove> moves;
    std::vector<double> stay;  // by state: the probability of coming back to itself
    std::vector<std::pair<std::int64_t, int>> restarts;  // (rise of the mark, variant): 0 for the tier's own
    std::vector<std::uint32_t> outputs;  // the states lower tiers read: the opening states, then the run's first
    std::vector<int> output_variant;     // by output: its variant, kFirstPass for the run's first state
    bool operator==(const Shape&) const = default;
    void clear() {
      below.clear();
      own.clear();
      begin.clear();
      moves.clear();
      stay.clear();
      restarts.clear();
      outputs.clear();
      output_variant.clear();
    }
  };
  // How long a shape takes to lead each way, from each output (see time_shape).
  struct Times {
    struct Row {  // by spin, from `from` up to `to`: values[at + spin - from]
      std::uint32_t from = 0, to = 0;
      std::size_t at = 0;
    };
    std::size_t horizon = 0;  // worked out up to it (the largest size_t when whole), or 0
    std::vector<Row> rows;    // [output][restart, then ending, then ending at the goal], then [output] for what is still within
    std::vector<double> values;
    double of(const Row& row, std::size_t spin) const { return values[row.at + spin - row.from]; }
    const double* from(const Row& row, std::size_t spin) const { return &values[row.at + spin - row.from]; }
  };
  // A shape worked out: for each output, by span of thresholds (span g lies
  // from below[g - 1] to below[g]), the constant and the share of each
  // restart to a higher tier; and how long it takes to lead each way.
  struct Solved {
    Shape shape;
    Times times;
    std::vector<std::uint32_t> rising;     // the restarts to a higher tier, by place in shape.restarts
    std::vector<std::uint32_t> rising_at;  // by restart: its place among `rising`, or kNone
    std::vector<std::pair<std::uint32_t, std::size_t>> returns;  // (restart back to the tier, the output it opens)
    std::vector<double> shares;            // [output][span][1 + rising.size()]
    bool known = false;
    bool first_pass = false;  // the run's first pass: its restarts at the mark open the start's tier, above it here
  };
  // A tier: its mark, its shape, and the opening states its restarts to higher tiers lead to. The
  // outputs of every tier are numbered in one row: a tier's are base, base + 1, ...
  struct Tier {
    std::int64_t mark = 0;
    std::uint32_t shape = 0;
    std::uint32_t base = 0;
    std::vector<std::uint32_t> targets;  // by restart to a higher tier: the output it opens (kNone: one the chain never reached)
  };

  // The tiers and their shapes, and the work and the values held at once,
  // before any of it: both are refused here, at a small part of their cost.
  // A shape is a kernel of the chain; its tiers are the chain's, from the
  // highest mark down (the chain's order reversed: the run's first pass, a
  // tier of its own at the start's mark, comes last).
  void plan_fall(const ChainShapes& chain) {
    std::uint64_t units = 0;
    shapes_.reserve(chain.kernels.size());
    for (const KernelShape& kernel : chain.kernels) add_shape(kernel, units);
    tiers_.reserve(chain.tiers.size());
    for (std::size_t i = chain.tiers.size(); i-- > 0;) {
      const ChainShapes::Tier& at = chain.tiers[i];
      Tier& tier = tiers_.emplace_back();
      tier.mark = at.mark;
      tier.shape = at.kernel;
      tier.base = outputs_count_;
      outputs_count_ += static_cast<std::uint32_t>(shapes_[tier.shape].shape.outputs.size());
    }
    if (tiers_.empty() || !shapes_[tiers_.back().shape].first_pass) throw std::logic_error("a chain without its first pass");
    // Where each restart leads: the opening state of its variant in the tier of its mark.
    std::vector<std::pair<std::int64_t, std::uint32_t>> by_mark;  // the tiers other than the first pass, ascending
    for (std::size_t i = tiers_.size() - 1; i-- > 0;) by_mark.emplace_back(tiers_[i].mark, static_cast<std::uint32_t>(i));
    for (std::size_t i = 1; i < by_mark.size(); ++i) {
      if (!(by_mark[i - 1].first < by_mark[i].first)) throw std::logic_error("a chain's tiers out of order");
    }
    for (Tier& tier : tiers_) {
      const Solved& solved = shapes_[tier.shape];
      tier.targets.assign(solved.rising.size(), kNone);
      for (std::size_t k = 0; k < solved.rising.size(); ++k) {
        const auto& [rise, variant] = solved.shape.restarts[solved.rising[k]];
        const auto found = std::lower_bound(by_mark.begin(), by_mark.end(), std::pair{tier.mark + rise, std::uint32_t{0}});
        if (found == by_mark.end() || found->first != tier.mark + rise) continue;
        const Tier& target = tiers_[found->second];
        const Shape& opened = shapes_[target.shape].shape;
        for (std::size_t o = 0; o < opened.outputs.size(); ++o) {
          if (opened.output_variant[o] == variant) tier.targets[k] = target.base + static_cast<std::uint32_t>(o);
        }
      }
      // The thresholds: every balance below the start its states and endings hold.
      for (const std::int64_t b : solved.shape.below) {
        if (tier.mark + b < initial_) thresholds_.push_back(tier.mark + b);
      }
      tick(1 + solved.rising.size() + solved.shape.below.size());
    }
    std::sort(thresholds_.begin(), thresholds_.end());
    thresholds_.erase(std::unique(thresholds_.begin(), thresholds_.end()), thresholds_.end());
    tick(thresholds_.size());
    // What the tiers sum, and the most values they hold at once (a tier's
    // outputs are held until the lowest tier that can restart to it is done).
    const std::size_t all = thresholds_.size();
    std::size_t held_outputs = 0, most = 0, oldest = 0;
    for (std::size_t i = 0; i < tiers_.size(); ++i) {
      const Tier& tier = tiers_[i];
      const Solved& solved = shapes_[tier.shape];
      for (; oldest < i && tiers_[oldest].mark > tier.mark + rise_; ++oldest) {
        held_outputs -= shapes_[tiers_[oldest].shape].shape.outputs.size();
      }
      held_outputs += solved.shape.outputs.size();
      most = std::max(most, held_outputs);
      units += solved.shape.outputs.size() * all * (1 + solved.rising.size()) / kValuesPerUnit;
    }
    held(largest_shape_ + shares_ + most * all);
    work(units);
  }

  // A kernel of the chain as a shape: its states in the backward pass's
  // order (the chain's reversed), their moves, the balances below the mark
  // they and their endings hold, and its restarts; and the work of solving it.
  void add_shape(const KernelShape& kernel, std::uint64_t& units) {
    Solved& solved = shapes_.emplace_back();
    Shape& shape = solved.shape;
    const std::size_t n = kernel.states.size();
    solved.first_pass = n > 0 && kernel.states.front().first;
    for (const KernelState& state : kernel.states) {
      if (state.cents < 0) shape.below.push_back(state.cents);
    }
    for (const KernelMove& m : kernel.moves) {
      if (m.kind == KernelMove::kEnd && m.to < 0) shape.below.push_back(m.to);
    }
    std::sort(shape.below.begin(), shape.below.end());
    shape.below.erase(std::unique(shape.below.begin(), shape.below.end()), shape.below.end());
    const auto span_of = [&](std::int64_t rel) {
      return static_cast<std::uint32_t>(std::lower_bound(shape.below.begin(), shape.below.end(), rel) -
                                        shape.below.begin());
    };
    const auto restart_of = [&](std::int64_t rise, int entry) {
      const std::pair<std::int64_t, int> r{rise, P::kEntryVariant.at(static_cast<std::size_t>(entry))};
      const auto found = std::find(shape.restarts.begin(), shape.restarts.end(), r);
      if (found != shape.restarts.end()) return static_cast<std::uint32_t>(found - shape.restarts.begin());
      shape.restarts.push_back(r);
      return static_cast<std::uint32_t>(shape.restarts.size() - 1);
    };
    const auto place = [n](std::size_t chain_place) { return static_cast<std::uint32_t>(n - 1 - chain_place); };
    for (std::size_t i = n; i-- > 0;) {
      const KernelState& state = kernel.states[i];
      shape.own.push_back(span_of(state.cents));
      shape.begin.push_back(static_cast<std::uint32_t>(shape.moves.size()));
      if (state.first) {
        shape.outputs.push_back(place(i));
        shape.output_variant.push_back(kFirstPass);
      } else if (state.step == 1 && !solved.first_pass) {  // (an opening state)
        shape.outputs.push_back(place(i));
        shape.output_variant.push_back(state.variant);
      }
      for (std::uint32_t k = i == 0 ? 0 : kernel.states[i - 1].end; k < state.end; ++k) {
        const KernelMove& m = kernel.moves[k];
        switch (m.kind) {
          case KernelMove::kState:
            // Within a tier every other move leads to a state worked out before it.
            if (!(static_cast<std::size_t>(m.to) > i && static_cast<std::size_t>(m.to) < n)) {
              throw std::logic_error("a move to a state not yet worked out");
            }
            shape.moves.push_back({LocalMove::kState, false, place(static_cast<std::size_t>(m.to)), m.probability});
            break;
          case KernelMove::kReturn:
            shape.moves.push_back({LocalMove::kRestart, false, restart_of(0, m.code), m.probability});
            break;
          case KernelMove::kExit:
            shape.moves.push_back({LocalMove::kRestart, false, restart_of(m.to, m.code), m.probability});
            break;
          case KernelMove::kEnd:
            shape.moves.push_back({LocalMove::kEnd, m.code == goal_, m.to < 0 ? span_of(m.to) : kNone, m.probability});
            break;
        }
      }
      shape.stay.push_back(state.stay);
    }
    shape.begin.push_back(static_cast<std::uint32_t>(shape.moves.size()));
    tick(n + shape.moves.size());
    for (const auto& [rise, variant] : shape.restarts) rise_ = std::max(rise_, rise);

    solved.rising_at.assign(shape.restarts.size(), kNone);
    for (std::uint32_t r = 0; r < shape.restarts.size(); ++r) {
      if (shape.restarts[r].first > 0 || solved.first_pass) {
        solved.rising_at[r] = static_cast<std::uint32_t>(solved.rising.size());
        solved.rising.push_back(r);
        continue;
      }
      // A return: to the opening state of its variant.
      std::size_t to = shape.outputs.size();
      for (std::size_t o = 0; o < shape.outputs.size(); ++o) {
        if (shape.output_variant[o] == shape.restarts[r].second) to = o;
      }
      if (to == shape.outputs.size()) throw std::logic_error("a return to an opening state the tier lacks");
      solved.returns.emplace_back(r, to);
    }
    const std::size_t parts = 1 + shape.restarts.size();
    std::size_t values = 0;
    for (std::size_t st = 0; st < shape.own.size(); ++st) {
      values += (shape.own[st] + 1) * parts;
      units += (1 + (shape.own[st] + 1) * parts * (shape.begin[st + 1] - shape.begin[st]) / kValuesPerUnit);
    }
    const std::size_t shares = shape.outputs.size() * (shape.below.size() + 1) * (1 + solved.rising.size());
    largest_shape_ = std::max(largest_shape_, values);  // (a shape's own values go once it is solved)
    shares_ += shares;
    units += shares / kValuesPerUnit;
  }

  void fall(RiskResult& r) {
    const std::size_t all = thresholds_.size();
    std::vector<double> first(all, 0.0);
    {
      output_at_.assign(outputs_count_, kNone);
      std::size_t oldest = 0;
      for (std::size_t i = 0; i < tiers_.size(); ++i) {
        const Tier& tier = tiers_[i];
        // (No tier below restarts to one that lies higher than the rise of any restart above this one.)
        for (; oldest < i && tiers_[oldest].mark > tier.mark + rise_; ++oldest) release(tiers_[oldest]);
        work_tier(tier);
        done_ = std::max(done_, 0.5 + 0.5 * static_cast<double>(i + 1) / static_cast<double>(tiers_.size()));
      }
      // (Below the first threshold the start can fall to, nothing was worked out: none fall there.)
      const std::uint32_t slot = output_at_[tiers_.back().base];  // (the run's first state)
      const double* start = outputs_[slot].get();
      std::fill(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(reach_[slot]), 0.0);
      std::copy(start + reach_[slot], start + all, first.begin() + static_cast<std::ptrdiff_t>(reach_[slot]));
    }
    r.drawdown_cents = thresholds_;
    r.drawdown_cents.push_back(initial_);
    r.drawdown.reserve(all + 1);
    double before = 0;
    for (const double p : first) {
      // (Falling lower is never likelier, and no value passes 0 or 1: a rounding is not let say otherwise.
      // Once, here: a tier's sums carry their roundings on to the tiers below unclamped.)
      before = std::max(before, std::clamp(p, 0.0, 1.0));
      r.drawdown.push_back(before);
    }
    r.drawdown.push_back(1.0);
  }

  // The values of a shape's outputs, over the spans between its balances:
  // each state's values from those of the states its spin leads to, then
  // x = a + c x for the opening states, span by span.
  void solve_shape(Solved& solved) {
    const Shape& shape = solved.shape;
    const std::size_t parts = 1 + shape.restarts.size(), spans = shape.below.size() + 1;
    const std::size_t n = shape.own.size();
    std::vector<std::size_t> at(n + 1);  // by state: where its values lie, [span][part]
    for (std::size_t s = 0; s < n; ++s) at[s + 1] = at[s] + (shape.own[s] + 1) * parts;
    shape_buffer_.assign(at[n], 0.0);
    const auto values = [&](std::size_t s, std::size_t span) { return &shape_buffer_[at[s] + span * parts]; };
    for (std::size_t s = 0; s < n; ++s) {
      if (!(shape.stay[s] < 1.0)) stays_forever();
      const auto moves = std::span(shape.moves).subspan(shape.begin[s], shape.begin[s + 1] - shape.begin[s]);
      for (std::size_t span = 0; span <= shape.own[s]; ++span) {
        double* mine = values(s, span);
        for (const LocalMove& m : moves) {
          const double p = m.probability;
          if (m.kind == LocalMove::kRestart) {
            mine[1 + m.at] += p;
          } else if (m.kind == LocalMove::kEnd) {
            if (m.at < span) mine[0] += p;  // (ended at or below the threshold: fallen)
          } else if (shape.own[m.at] < span) {
            mine[0] += p;  // (the state lies at or below the threshold: fallen)
          } else {
            const double* theirs = values(m.at, span);
            for (std::size_t part = 0; part < parts; ++part) mine[part] += p * theirs[part];
          }
        }
        if (shape.stay[s] != 0.0) {
          for (std::size_t part = 0; part < parts; ++part) mine[part] /= 1.0 - shape.stay[s];
        }
      }
      tick(1 + (shape.own[s] + 1) * parts * moves.size() / kValuesPerUnit);
    }

    // The opening states, and the returns to each.
    std::array<std::uint32_t, 2> opening{kNone, kNone};
    std::array<std::uint32_t, 2> returns{kNone, kNone};  // the restart back to each opening
    std::uint32_t first = kNone;
    std::size_t openings = 0;
    for (std::size_t i = 0; i < shape.outputs.size(); ++i) {
      const std::uint32_t o = shape.outputs[i];
      if (shape.own[o] != spans - 1) throw std::logic_error("an opening state off its mark");
      if (shape.output_variant[i] == kFirstPass) {
        if (i + 1 != shape.outputs.size()) throw std::logic_error("the run's first state before an opening state");
        first = o;
        continue;
      }
      if (openings == 2) throw std::logic_error("a tier with more than two opening states");
      opening.at(openings++) = o;
    }
    // (The opening states are the first outputs, in order.)
    for (const auto& [r, to] : solved.returns) returns.at(to) = r;
    const std::size_t width = 1 + solved.rising.size();
    solved.shares.assign(shape.outputs.size() * spans * width, 0.0);
    const auto share = [&](std::size_t output, std::size_t span) { return &solved.shares[(output * spans + span) * width]; };
    const auto back = [&](std::size_t from, std::size_t to, std::size_t span) {  // from's share in `to`'s return
      return returns.at(to) == kNone ? 0.0 : values(opening.at(from), span)[1 + returns.at(to)];
    };
    for (std::size_t span = 0; span < spans; ++span) {
      // Column by column: the constant, then each restart to a higher tier.
      for (std::size_t c = 0; c < width; ++c) {
        const std::size_t part = c == 0 ? 0 : 1 + solved.rising[c - 1];
        std::array<double, 2> x{};
        if (openings == 1) {
          x[0] = values(opening[0], span)[part] / (1.0 - back(0, 0, span));
        } else if (openings == 2) {
          x = TwoUnknowns::from_returns(back(0, 0, span), back(0, 1, span), back(1, 0, span), back(1, 1, span))
                  .solve(values(opening[0], span)[part], values(opening[1], span)[part]);
        }
        for (std::size_t o = 0; o < openings; ++o) {
          if (!std::isfinite(x.at(o))) restarts_forever();
          share(o, span)[c] = x.at(o);
        }
        if (first != kNone) {
          const double* f = values(first, span);
          double v = f[part];
          for (std::size_t o = 0; o < openings; ++o) {
            if (returns.at(o) != kNone) v += f[1 + returns.at(o)] * x.at(o);
          }
          share(openings, span)[c] = v;
        }
      }
    }
    tick(spans * width * shape.outputs.size() / kValuesPerUnit);
    solved.known = true;
  }


  // Sums a tier's outputs, span by span, from the shares of its shape and
  // the values of the tiers it restarts to: only over the thresholds it
  // can reach, each threshold over the restarts that can still fall there.
  // A tier's values are exact zeros below the first threshold that one of
  // its states or endings lies at or above, or that a restart with a share
  // there can reach (its `reach_`): nothing is summed or held there, and a
  // sum leaves out the terms that would only add such zeros (adding a zero
  // changes no sum).
  void work_tier(const Tier& tier) {
    Solved& solved = shapes_[tier.shape];
    if (!solved.known) solve_shape(solved);
    const Shape& shape = solved.shape;
    const std::size_t all = thresholds_.size(), spans = shape.below.size() + 1, width = 1 + solved.rising.size();
    span_from_.resize(spans + 1);
    span_from_[0] = 0;
    for (std::size_t g = 1; g < spans; ++g) span_from_[g] = below(tier.mark + shape.below[g - 1]);
    span_from_[spans] = all;
    rising_.clear();
    rising_reach_.clear();
    for (const std::uint32_t target : tier.targets) {
      if (target == kNone) {  // (no values: reaching no threshold)
        rising_.push_back(nullptr);
        rising_reach_.push_back(all);
        continue;
      }
      if (output_at_[target] == kNone) throw std::logic_error("a restart to a tier not yet worked out");
      rising_.push_back(outputs_[output_at_[target]].get());
      rising_reach_.push_back(reach_[output_at_[target]]);
    }
    for (auto* row : {&sharing_, &live_sharing_}) row->resize(std::max(row->size(), width));
    for (auto* row : {&terms_, &live_terms_}) row->resize(std::max(row->size(), width));
    term_reach_.resize(std::max(term_reach_.size(), width));
    std::size_t summed = 0;
    for (std::size_t o = 0; o < shape.outputs.size(); ++o) {
      std::uint32_t slot = 0;
      if (free_.empty()) {
        slot = static_cast<std::uint32_t>(outputs_.size());
        outputs_.push_back(std::make_unique_for_overwrite<double[]>(all));  // (every threshold reached written below)
        reach_.push_back(all);
      } else {
        slot = free_.back();
        free_.pop_back();
      }
      double* out = outputs_[slot].get();
      std::size_t reach = all;  // the first threshold written
      for (std::size_t g = 0; g < spans; ++g) {
        const std::size_t from = span_from_[g], end = span_from_[g + 1];
        if (from == end) continue;
        const double* shares = &solved.shares[(o * spans + g) * width];
        // The span's terms (a restart of no share in it adds nothing) and the first threshold each reaches.
        std::size_t at = shares[0] != 0.0 || reach < all ? from : end, count = 0, latest = 0;
        for (std::size_t c = 1; c < width; ++c) {
          const std::size_t r = rising_reach_[c - 1];
          if (shares[c] == 0.0 || r >= end) continue;
          sharing_[count] = shares[c];
          terms_[count] = rising_[c - 1];
          term_reach_[count++] = r;
          at = std::min(at, std::max(from, r));
          latest = std::max(latest, r);
        }
        if (at == end) continue;  // (nothing reaches the span, nor any below it: zeros, left out)
        reach = std::min(reach, at);
        if (latest < at + kPiece) {  // (every term counts from the start: the span at once)
          sum_scaled(out + at, end - at, shares[0], terms_.data(), at, sharing_.data(), count);
          summed += (end - at) * (1 + count);
          continue;
        }
        // Piece by piece between the thresholds at which a term starts to count, each piece over the
        // terms counting there, in their order; a term that starts to count within kPiece thresholds is
        // taken from the start of the piece (its values are zeros there: nothing changes), so that no
        // piece is short but the last.
        while (at < end) {
          std::size_t until = end, live = 0;
          for (std::size_t k = 0; k < count; ++k) {
            if (term_reach_[k] >= at + kPiece) {
              until = std::min(until, term_reach_[k]);
              continue;
            }
            live_sharing_[live] = sharing_[k];
            live_terms_[live++] = terms_[k];
          }
          sum_scaled(out + at, until - at, shares[0], live_terms_.data(), at, live_sharing_.data(), live);
          summed += (until - at) * (1 + live);
          at = until;
        }
      }
      // (The zeros just below the first threshold written, which a piece of a lower tier may read.)
      std::fill(out + (reach > kPiece ? reach - kPiece : 0), out + reach, 0.0);
      reach_[slot] = reach;
      output_at_[tier.base + o] = slot;
    }
    tick(summed / kValuesPerUnit);
  }

  // Hands a tier's outputs back: no tier still to be worked restarts to it.
  void release(const Tier& tier) {
    for (std::size_t o = 0; o < shapes_[tier.shape].shape.outputs.size(); ++o) {
      std::uint32_t& slot = output_at_[tier.base + o];
      free_.push_back(slot);
      slot = kNone;
    }
  }

  std::size_t below(std::int64_t cents) const {
    return static_cast<std::size_t>(std::lower_bound(thresholds_.begin(), thresholds_.end(), cents) -
                                    thresholds_.begin());
  }

  // ---- The number of spins --------------------------------------------------------

  // The mass is carried forward in time tier by tier, from the lowest
  // mark up: what enters a tier's opening states at each spin, convolved
  // with how long its shape takes to lead to each restart or ending (worked
  // out once per shape), enters the tiers above, or ends. A return to the
  // tier's own opening states is taken spin by spin. The spins are counted
  // a block of spins at a time, each carried through every tier, until
  // less than kSpinsLeft is still going; a block adds to the spins after the
  // last one only, so the blocks sum what one pass would.
  void count_spins(RiskResult& r, double expected_spins) {
    entering_at_.assign(outputs_count_, kNone);
    // The horizon, decided once from the mean number of spins the chain found: the runs of the larger
    // settings are all but over by 3.5 times it (by 1.6 to 3.3 times where they end last), and the
    // spins counted do not depend on the horizon they are counted to. Only a tail still going past it
    // is counted on, a block at a time.
    const double once = std::ceil(kHorizonPerMean * expected_spins);
    std::size_t counted = 0, horizon = once < kLongestFirst ? std::max<std::size_t>(32, static_cast<std::size_t>(once)) : 32;
    for (;;) {
      const double left = spins_to(counted, horizon, r);
      // What is still going after n spins: what ends after n and by the horizon, and what goes on past it.
      std::vector<double> going(horizon + 1);
      going[horizon] = left;
      for (std::size_t n = horizon; n-- > 0;) going[n] = going[n + 1] + r.spins[n + 1];
      for (std::size_t n = 1; n <= horizon; ++n) {
        if (!(going[n] >= kSpinsLeft)) {
          r.spins.resize(n + 1);
          r.spins_goal.resize(n + 1);
          r.spins_left = going[n];
          // (Their memory is the drawdown's now.)
          for (Solved& solved : shapes_) solved.times = {};
          entering_ = {};
          leading_ = {};
          times_values_ = 0;
          return;
        }
      }
      // The next block: as far as the tail's fall over the last spins counted says it takes (it falls
      // ever faster as runs reach their ends), and some, at most half again.
      const std::size_t recent = horizon - std::max<std::size_t>(4, (horizon - counted) / 4);
      const double rate = std::log(left / going[recent]) / static_cast<double>(horizon - recent);
      const double more = rate < 0 ? std::log(kSpinsLeft / left) / rate + 4 : static_cast<double>(horizon);
      counted = horizon;
      horizon += static_cast<std::size_t>(std::clamp(more, 16.0, std::max(16.0, 0.5 * static_cast<double>(horizon))));
    }
  }

  // Carries the spins after `counted` up to `horizon` through every tier
  // (into r.spins and r.spins_goal); returns what is still going there.
  double spins_to(std::size_t counted, std::size_t horizon, RiskResult& r) {
    const std::size_t length = horizon + 1;
    const std::size_t first = counted == 0 ? 0 : counted + 1;  // the first spin this block adds to
    r.spins.resize(length, 0.0);
    r.spins_goal.resize(length, 0.0);
    start_.resize(length, 0.0);
    start_[0] = 1.0;
    held(times_values_ + entering_.rows * length);
    entering_.widen(outputs_count_, length);
    double left = 0;
    for (std::size_t i = tiers_.size(); i-- > 0;) {  // (from the lowest mark up)
      const Tier& tier = tiers_[i];
      Solved& solved = shapes_[tier.shape];
      if (solved.times.horizon < horizon) time_shape(solved, horizon);
      const Shape& shape = solved.shape;
      const Times& times = solved.times;
      const std::size_t leads = shape.restarts.size() + 2;
      // What goes through each output, by spin: the run's first state at spin 0, an opening state as it is entered.
      std::vector<double*>& through = through_;
      through.resize(shape.outputs.size());
      for (std::size_t o = 0; o < shape.outputs.size(); ++o) {
        through[o] = shape.output_variant[o] == kFirstPass ? start_.data() : entering(tier.base + static_cast<std::uint32_t>(o), length);
      }
      take_returns(solved, through, std::max<std::size_t>(first, 1), length);
      for (std::size_t o = 0; o < shape.outputs.size(); ++o) {
        const double* y = through[o];
        // (Only the spins at which something goes through: none before the tier is first reached,
        // those found so far kept with the row.)
        std::size_t low = 0, high = length;
        if (shape.output_variant[o] != kFirstPass) {
          std::size_t& none = leading_[entering_at_[tier.base + o]];
          while (none < length && y[none] == 0.0) ++none;
          low = none;
        }
        while (high > low && y[high - 1] == 0.0) --high;
        if (low == high) continue;
        for (std::size_t lead = 0; lead < leads; ++lead) {
          double* into = nullptr;
          if (lead == leads - 2) {
            into = r.spins.data();
          } else if (lead == leads - 1) {
            into = r.spins_goal.data();
          } else if (solved.rising_at[lead] != kNone) {
            const std::uint32_t target = tier.targets[solved.rising_at[lead]];
            if (target == kNone) continue;  // (to a tier the chain never reached: none of its mass goes there)
            into = entering(target, length);
          } else {
            continue;  // (taken above)
          }
          const auto& row = times.rows[o * leads + lead];
          const std::size_t ta = row.from, tb = std::min<std::size_t>(row.to, length);
          if (ta >= tb) continue;
          // Spins s = t + tau of this block (first <= s <= horizon) that something reaches (low <= t < high).
          const std::size_t from = std::max(first, low + ta), to = std::min(length, high + tb - 1);
          if (from >= to) continue;
          // Where every lag's spin lies within the row (the row holds 0 where nothing goes through):
          // all lags at once; before it, each spin its own lags.
          const std::size_t whole = std::min(to, std::max(from, tb - 1));
          for (std::size_t at = from; at < whole; ++at) {
            double sum = into[at];
            const std::size_t lo = std::max(ta, at + 1 > high ? at + 1 - high : 0), hi = std::min(tb, at - low + 1);
            for (std::size_t tau = lo; tau < hi; ++tau) sum += times.of(row, tau) * y[at - tau];
            into[at] = sum;
          }
          add_convolved(into + whole, to - whole, y + whole - ta, times.from(row, ta), tb - ta);
          work((to - from) * (tb - ta) / kValuesPerUnit);
        }
        const auto& inside = times.rows[shape.outputs.size() * leads + o];
        for (std::size_t tau = inside.from; tau < inside.to && tau <= horizon; ++tau) left += y[horizon - tau] * times.of(inside, tau);
      }
      done_ = std::max(done_, 0.5 * static_cast<double>(tiers_.size() - i) / static_cast<double>(tiers_.size()));
    }
    // The goal's endings were counted among all endings too.
    return left;
  }

  // The spins at which mass enters an opening state (by its output's number), by spin (a zeroed row
  // when first asked for).
  double* entering(std::uint32_t output, std::size_t length) {
    std::uint32_t& slot = entering_at_[output];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(entering_.rows++);
      leading_.push_back(0);
      held(times_values_ + entering_.rows * length);
    }
    return entering_.row(slot);
  }

  // Adds what comes back to the tier's own opening states, spin by spin:
  // what enters one at a spin is what entered from below then, and what
  // came back from every output since.
  void take_returns(const Solved& solved, const std::vector<double*>& through, std::size_t first, std::size_t length) {
    if (solved.returns.empty()) return;
    const Shape& shape = solved.shape;
    const std::size_t leads = shape.restarts.size() + 2;
    const Times& times = solved.times;
    for (std::size_t t = first; t < length; ++t) {
      for (const auto& [c, to] : solved.returns) {
        double back = 0;
        for (std::size_t o = 0; o < shape.outputs.size(); ++o) {
          const auto& row = times.rows[o * leads + c];
          for (std::size_t tau = std::max<std::size_t>(row.from, 1); tau < std::min<std::size_t>(row.to, t + 1); ++tau) {
            back += times.of(row, tau) * through[o][t - tau];
          }
        }
        through[to][t] += back;
      }
    }
    work(solved.returns.size() * (length - first) * shape.outputs.size());
  }

  // How long a shape takes, from each output, to lead to each restart or
  // ending, spin by spin up to the horizon, and what is still within it.
  void time_shape(Solved& solved, std::size_t horizon) {
    const Shape& shape = solved.shape;
    Times& times = solved.times;
    const std::size_t length = horizon + 1, leads = shape.restarts.size() + 2, n = shape.own.size();
    const std::size_t outputs = shape.outputs.size();
    times_values_ -= times.values.size();
    times.values.clear();
    times.rows.assign(outputs * (leads + 1), {});
    std::vector<double> now(n), next(n);
    scratch_.resize((leads + 1) * length);
    bool whole = true;  // every output's mass has left the shape by the horizon
    for (std::size_t o = 0; o < outputs; ++o) {
      std::fill(scratch_.begin(), scratch_.end(), 0.0);
      double* at = scratch_.data();  // [lead][tau], then what is still within
      double* inside = &scratch_[leads * length];
      std::fill(now.begin(), now.end(), 0.0);
      now[shape.outputs[o]] = 1.0;
      inside[0] = 1.0;
      for (std::size_t tau = 1; tau < length; ++tau) {
        std::fill(next.begin(), next.end(), 0.0);
        for (std::size_t s = 0; s < n; ++s) {
          const double mass = now[s];
          if (mass == 0.0) continue;
          next[s] += mass * shape.stay[s];
          for (std::uint32_t k = shape.begin[s]; k < shape.begin[s + 1]; ++k) {
            const LocalMove& m = shape.moves[k];
            const double p = mass * m.probability;
            if (m.kind == LocalMove::kState) {
              next[m.at] += p;
            } else if (m.kind == LocalMove::kRestart) {
              at[m.at * length + tau] += p;
            } else {
              at[(leads - 2) * length + tau] += p;
              if (m.goal) at[(leads - 1) * length + tau] += p;
            }
          }
        }
        bool going = false;
        double within = 0;
        for (const double mass : next) {
          within += mass;
          going |= mass != 0.0;
        }
        inside[tau] = within;
        now.swap(next);
        work(n);
        if (!going) break;
        if (tau + 1 == length) whole = false;
      }
      // Kept from the first spin that leads there to the last.
      for (std::size_t lead = 0; lead <= leads; ++lead) {
        auto& row = times.rows[lead < leads ? o * leads + lead : outputs * leads + o];
        const double* q = &scratch_[lead * length];
        std::size_t from = 0, to = length;
        while (from < to && q[from] == 0.0) ++from;
        while (to > from && q[to - 1] == 0.0) --to;
        row = {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), times.values.size()};
        times.values.insert(times.values.end(), q + from, q + to);
      }
    }
    times_values_ += times.values.size();
    held(times_values_ + entering_.rows * length);
    times.horizon = whole ? std::numeric_limits<std::size_t>::max() : horizon;  // (whole: good for any horizon)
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
  Limits chain_limits_;
  RiskLimits limits_;
  const Poll& poll_;
  std::int64_t initial_;
  double initial_balance_, target_;

  std::vector<std::int64_t> thresholds_;  // balances below the start, ascending
  std::vector<Tier> tiers_;    // from the highest mark down
  std::vector<Solved> shapes_;   // the shapes the tiers have: one per kernel of the chain
  std::uint32_t outputs_count_ = 0;  // the outputs of every tier
  std::int64_t rise_ = 0;  // the highest a restart raises the mark
  std::size_t largest_shape_ = 0, shares_ = 0;  // values: of the largest shape's states, of every shape's shares
  std::vector<double> shape_buffer_;  // the states of the shape being solved
  std::vector<std::size_t> span_from_;  // of the tier being worked: where each span begins among the thresholds
  std::vector<const double*> rising_;  // of the tier being worked: the values of each tier it restarts to
  std::vector<std::size_t> rising_reach_;  // and the first threshold each of them reaches
  std::vector<const double*> terms_;  // of the span being summed: the values with a share in it,
  std::vector<double> sharing_;       // their shares,
  std::vector<std::size_t> term_reach_;  // and the first threshold each reaches
  std::vector<const double*> live_terms_;  // of the piece of the span being summed: the terms counting there,
  std::vector<double> live_sharing_;       // and their shares
  std::vector<std::uint32_t> output_at_;  // by output: its values among outputs_, or kNone
  std::vector<std::unique_ptr<double[]>> outputs_;  // over every threshold, of the outputs of the tiers held
  std::vector<std::size_t> reach_;  // by place in outputs_: the first threshold written (all below are zeros)
  std::vector<std::uint32_t> free_;  // places in outputs_ (or entering_) handed back
  int goal_ = 0;  // the outcome of a run that reaches its goal
  std::vector<std::uint32_t> entering_at_;  // by output: its row of entering_, or kNone
  // Rows of values by spin, as many as asked for at most, in one block of zeros from the allocator (a
  // large one comes as pages the system gives zeroed, each only when first written): row k of `width`.
  struct Rows {
    struct Free {
      void operator()(double* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): calloc's
    };
    std::unique_ptr<double[], Free> values;
    std::size_t rows = 0, most = 0, width = 0;  // rows handed out, rows the block holds, spins a row holds
    double* row(std::size_t k) const { return values.get() + k * width; }
    // For `most` rows of `to` spins, those handed out kept.
    void widen(std::size_t most_rows, std::size_t to) {
      if (to <= width && most_rows <= most) return;
      to = std::max(to, width);
      most_rows = std::max(most_rows, most);
      if (to != 0 && most_rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / to) throw std::bad_alloc();
      // NOLINTNEXTLINE(cppcoreguidelines-no-malloc, cppcoreguidelines-owning-memory): zeros from the allocator
      std::unique_ptr<double[], Free> wider(static_cast<double*>(std::calloc(most_rows * to, sizeof(double))));
      if (!wider) throw std::bad_alloc();
      for (std::size_t k = 0; k < rows; ++k) std::copy(row(k), row(k) + width, wider.get() + k * to);
      values = std::move(wider);
      most = most_rows;
      width = to;
    }
  };
  Rows entering_;  // by row, by spin: what enters an opening state of a tier
  std::vector<std::size_t> leading_;  // by row of entering_: the spins from the first known to have nothing enter
  std::vector<double> scratch_;  // of the shape being timed
  std::vector<double*> through_;  // of the tier being carried: what goes through each output, by spin
  std::vector<double> start_;  // by spin: what goes through the run's first state (all of it at spin 0)
  std::size_t times_values_ = 0;  // values of every shape's times

  std::uint64_t spent_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t next_poll_ = kPollEvery;
  double done_ = 0;
};

}  // namespace
// NOLINTEND(misc-definitions-in-headers, google-build-namespaces, cert-dcl59-cpp)
}  // namespace risk_detail

template <Pass P>
RiskResult solve_risk(const P& pass, double initial, double target, const Limits& chain, const RiskLimits& limits,
                      const Poll& poll) {
  return risk_detail::Risk<P>(pass, initial, target, chain, limits, poll).work_out();
}

}  // namespace kestrel::odds
