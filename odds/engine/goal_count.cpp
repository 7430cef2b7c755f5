#include "goal_count.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace kestrel::odds {
namespace {

// A row of D: the probabilities of the counts lo, lo + 1, ...
struct Row {
  std::int64_t lo = 0;
  std::vector<double> p;
  std::int64_t hi() const { return lo + std::ssize(p); }
};

// to[i] += w * from[i] for i below n.
void add_scaled(double* __restrict to, const double* __restrict from, std::size_t n, double w) {
  for (std::size_t i = 0; i < n; ++i) to[i] += w * from[i];
}

// The last spins index with any mass, and how many indexes have some.
std::size_t longest(const RunLengths& run) {
  std::size_t last = 0;
  for (std::size_t s = 0; s < run.goal.size(); ++s) {
    if (run.goal[s] != 0 || run.other[s] != 0) last = s;
  }
  return last;
}

}  // namespace

std::uint64_t goal_count_work(const RunLengths& run, std::int64_t results) {
  double mean = 0, reach = 0, lengths = 0, shortest = 0;
  for (std::size_t s = 0; s < run.goal.size(); ++s) {
    const double mass = run.goal[s] + run.other[s];
    mean += static_cast<double>(s) * mass;
    reach += run.goal[s];
    if (mass != 0) {
      lengths += 1;
      if (shortest == 0) shortest = static_cast<double>(s);
    }
  }
  if (lengths == 0 || mean <= 0) return 0;
  // A renewal's reward: Var(K_t) / t tends to E[(R - r X / mean)^2] / mean,
  // R the run's goal (0 or 1), X its spins, r = E R.
  double spread = 0;
  for (std::size_t s = 0; s < run.goal.size(); ++s) {
    const double x = reach * static_cast<double>(s) / mean;
    spread += run.goal[s] * (1 - x) * (1 - x) + run.other[s] * x * x;
  }
  // A row over kNegligible spans some 2 sqrt(2 ln(1 / kNegligible)) standard deviations.
  const double z = std::sqrt(2 * std::log(1 / kNegligible));
  const auto l = static_cast<double>(results);
  const double spread_rows = 2 * z * std::sqrt(spread / mean) * (2.0 / 3.0) * l * std::sqrt(l) + 2 * l;
  const double full_rows = l * (l / shortest / 2 + 1);  // rows of every count a run could have
  const double products = 2 * lengths * std::min(spread_rows, full_rows);
  return products >= 1.8e19 ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(products);
}

std::vector<double> solve_goal_count(const RunLengths& run, std::int64_t results, const GoalCountLimits& limits,
                                     const Poll& poll) {
  const std::uint64_t expected = goal_count_work(run, results);
  if (expected > limits.work) {
    throw TooLarge("the exact goal count of a record of " + std::to_string(results) + " results would take some " +
                   std::to_string(expected) + " products, more than its limit of " + std::to_string(limits.work));
  }
  const std::size_t last = longest(run);
  // beyond[m] = P(a run lasts more than m spins), for m up to the last; past it, `left`.
  std::vector<double> beyond(last + 1);
  double tail = run.left;
  for (std::size_t m = last + 1; m-- > 0;) {
    beyond[m] = tail;
    tail += run.goal[m] + run.other[m];
  }
  const auto lasts_more_than = [&](std::int64_t m) {
    return m <= static_cast<std::int64_t>(last) ? beyond[static_cast<std::size_t>(m)] : run.left;
  };

  std::vector<Row> rows(last + 1);  // row t kept at t mod (last + 1)
  const auto slot = [&](std::int64_t t) -> Row& { return rows[static_cast<std::size_t>(t) % rows.size()]; };
  std::vector<double> count{lasts_more_than(results)};
  slot(0) = Row{0, {1.0}};
  Row next;
  std::uint64_t worked = 0, since_poll = 0;
  const std::uint64_t most = limits.work > (std::uint64_t{1} << 62) ? limits.work : 2 * limits.work;
  for (std::int64_t t = 1; t <= results; ++t) {
    const auto reach = std::min<std::int64_t>(t, static_cast<std::int64_t>(last));
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = 0;
    for (std::int64_t s = 1; s <= reach; ++s) {
      const Row& from = slot(t - s);
      const auto u = static_cast<std::size_t>(s);
      if (from.p.empty() || (run.goal[u] == 0 && run.other[u] == 0)) continue;
      lo = std::min(lo, from.lo);
      hi = std::max(hi, from.hi() + (run.goal[u] != 0 ? 1 : 0));
    }
    next.p.clear();
    if (lo < hi) {
      next.lo = lo;
      next.p.assign(static_cast<std::size_t>(hi - lo), 0.0);
      for (std::int64_t s = 1; s <= reach; ++s) {
        const Row& from = slot(t - s);
        const auto u = static_cast<std::size_t>(s);
        if (from.p.empty()) continue;
        const auto at = static_cast<std::size_t>(from.lo - lo);
        if (run.other[u] != 0) add_scaled(next.p.data() + at, from.p.data(), from.p.size(), run.other[u]);
        if (run.goal[u] != 0) add_scaled(next.p.data() + at + 1, from.p.data(), from.p.size(), run.goal[u]);
        since_poll += 2 * from.p.size();
      }
      // What holds less than kNegligible at either end is dropped.
      const auto first = std::find_if(next.p.begin(), next.p.end(), [](double p) { return p >= kNegligible; });
      const auto end = std::find_if(next.p.rbegin(), std::make_reverse_iterator(first),
                                    [](double p) { return p >= kNegligible; }).base();
      next.lo += first - next.p.begin();
      next.p.erase(end, next.p.end());
      next.p.erase(next.p.begin(), first);
    }
    if (!next.p.empty()) {
      if (static_cast<std::size_t>(next.hi()) > count.size()) count.resize(static_cast<std::size_t>(next.hi()));
      const double cut_off = lasts_more_than(results - t);
      for (std::size_t i = 0; i < next.p.size(); ++i) count[static_cast<std::size_t>(next.lo) + i] += next.p[i] * cut_off;
    }
    std::swap(slot(t), next);
    if (since_poll >= kPollEvery) {
      worked += since_poll;
      since_poll = 0;
      if (worked > most) {
        throw TooLarge("the exact goal count of a record of " + std::to_string(results) + " results took more than " +
                       std::to_string(most) + " products, past its limit");
      }
      poll(static_cast<double>(t) / static_cast<double>(results));
    }
  }
  poll(1.0);
  return count;
}

}  // namespace kestrel::odds
