#include "season.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>

#include "sums.hpp"

namespace kestrel::odds {
namespace {

// Products summed between two polls: about a millisecond of work.
constexpr std::uint64_t kProductsPerPoll = std::uint64_t{1} << 20;
// What a cell of the stopping chain costs beyond its products, in products:
// its passes for the falls below and above it, slowest where the tails hold
// numbers below the normal range (bench/bench_season_limit.py times the
// season at the work's limit of settings with few final balances, where
// these passes are most of the work).
constexpr std::size_t kStopCellUnits = 20;

// A sum of many terms with the rounding of each addition carried apart
// (Neumaier's form of Kahan's summation).
class Compensated {
 public:
  void add(double x) {
    const double t = sum_ + x;
    carry_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
    sum_ = t;
  }
  double value() const { return sum_ + carry_; }

 private:
  double sum_ = 0;
  double carry_ = 0;
};

// Cells of `out` worked at a time: they and what feeds them stay in the nearest cache.
constexpr std::int64_t kBlock = 1024;

// out[i + shift[a]] += p[a] * in[i] for every i and atom a where i + shift[a]
// falls within out; `done` hears of the products added.
template <class Done>
void spread(std::vector<double>& out, std::span<const double> in, std::span<const std::int64_t> shift,
            std::span<const double> p, const Done& done) {
  const auto n = std::ssize(in);
  const auto m = std::ssize(out);
  for (std::int64_t block = 0; block < m; block += kBlock) {
    const std::int64_t end = std::min(m, block + kBlock);
    std::size_t added = 0;
    for (std::size_t a = 0; a < shift.size(); ++a) {
      const std::int64_t lo = std::max<std::int64_t>(block - shift[a], 0);
      const std::int64_t hi = std::min(end - shift[a], n);
      if (lo >= hi) continue;
      add_scaled(out.data() + lo + shift[a], in.data() + lo, static_cast<std::size_t>(hi - lo), p[a]);
      added += static_cast<std::size_t>(hi - lo);
    }
    done(added);
  }
}

class Season {
 public:
  Season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll)
      : c_(changes), runs_(runs), poll_(poll) {
    const std::int64_t least = c_.cents.front();
    for (const std::int64_t cents : c_.cents) {
      grain_ = std::gcd(grain_, cents - least);
      stop_grain_ = std::gcd(stop_grain_, cents);
    }
    grain_ = std::max<std::int64_t>(grain_, 1);
    stop_grain_ = std::max<std::int64_t>(stop_grain_, 1);
    span_ = static_cast<std::size_t>((c_.cents.back() - least) / grain_);
    for (const std::int64_t cents : c_.cents) rise_ = std::max<std::int64_t>(rise_, -cents / stop_grain_);
    refuse_past(limits);
  }

  SeasonResult solve() {
    SeasonResult r;
    r.grain = grain_;
    r.low = runs_ * c_.cents.front();
    r.total = totals();
    r.stop_grain = stop_grain_;
    stops(r);
    poll_(1.0);
    return r;
  }

 private:
  // ---- Sizes, told before any work --------------------------------------------------

  void refuse_past(const SeasonLimits& limits) {
    // (In doubles: a season far past a limit must not wrap round.)
    const auto n = static_cast<double>(runs_);
    const auto atoms = static_cast<double>(c_.cents.size());
    const double total_cells = n * static_cast<double>(span_) + 1;
    const double stop_cells = (n - 1) * static_cast<double>(rise_) + 1;
    const double cells = std::max(total_cells, stop_cells);
    if (cells > static_cast<double>(limits.cells)) {
      throw TooLarge("a season of " + std::to_string(runs_) + " runs with these settings would hold " +
                     std::to_string(static_cast<unsigned long long>(std::min(cells, 1e19))) +
                     " totals in an array, more than " + std::to_string(limits.cells) + ", the limit");
    }
    // Every total, in cents, is counted in 64 bits: the least and the greatest
    // N-fold sums must fit (whatever the limits, a caller may pass any).
    const double widest = static_cast<double>(std::max(-c_.cents.front(), c_.cents.back()));
    if (n * widest >= 0x1p62) {
      throw TooLarge("a season of " + std::to_string(runs_) +
                     " runs with these settings would reach totals past what the engine counts");
    }
    // Step k of the sum adds every atom to the k - 1 fold sum; step k of the
    // stopping chain every atom to V_(k-1), then passes over V for what lies
    // below and above each fall: compensated sums, each addition waiting for
    // the one before, which cost some kStopCellUnits products a cell.
    const double triangle = n * (n - 1) / 2;
    total_work_ = atoms * (static_cast<double>(span_) * triangle + n) +
                  (atoms + static_cast<double>(kStopCellUnits)) * (static_cast<double>(rise_) * triangle + n);
    if (total_work_ > static_cast<double>(limits.work)) {
      throw TooLarge("a season of " + std::to_string(runs_) + " runs with these settings would take " +
                     std::to_string(static_cast<unsigned long long>(std::min(total_work_, 1e19))) +
                     " units of work, more than " + std::to_string(limits.work) + ", the limit");
    }
  }

  // ---- The total's distribution -------------------------------------------------------

  std::vector<double> totals() {
    std::vector<std::int64_t> at;
    for (const std::int64_t cents : c_.cents) at.push_back((cents - c_.cents.front()) / grain_);
    std::vector<double> now{1.0};
    std::vector<double> next;
    for (std::int64_t k = 0; k < runs_; ++k) {
      next.assign(now.size() + span_, 0.0);
      spread(next, now, at, c_.probability, [&](std::size_t units) { tick(units); });
      now.swap(next);
    }
    return now;
  }

  // ---- The stopping chain ---------------------------------------------------------------

  void stops(SeasonResult& r) {
    const auto n = static_cast<std::size_t>(runs_);
    const std::size_t size = (n - 1) * static_cast<std::size_t>(rise_) + 1;
    r.runs_short.assign(size, 0.0);
    r.stopped.assign(size, 0.0);
    std::vector<double> v{1.0};  // V_0 = 0: P(V_0 > j) = 0, nothing short
    std::vector<double> next;
    std::vector<double> below;   // below[t]: P(V < t)
    std::vector<double> tail;    // tail[j]: P(V > j)
    std::vector<std::int64_t> rises;  // what each change adds to the fall, in stop grains
    for (const std::int64_t cents : c_.cents) rises.push_back(-cents / stop_grain_);
    for (std::size_t k = 1; k < n; ++k) {
      next.assign(v.size() + static_cast<std::size_t>(rise_), 0.0);
      below.assign(v.size() + 1, 0.0);
      Compensated under;
      for (std::size_t t = 0; t < v.size(); ++t) {
        under.add(v[t]);
        below[t + 1] = under.value();
      }
      spread(next, v, rises, c_.probability, [&](std::size_t units) { tick(units); });
      // A gain shrinks the fall so far: to nothing for the falls it more than covers.
      for (std::size_t a = 0; a < rises.size(); ++a) {
        if (rises[a] < 0) next[0] += c_.probability[a] * below[std::min(static_cast<std::size_t>(-rises[a]), v.size())];
      }
      v.swap(next);
      tails_of(v, tail);
      for (std::size_t j = 0; j < tail.size(); ++j) r.runs_short[j] += tail[j];
      tick(kStopCellUnits * v.size());
    }
    tails_of(v, tail);
    std::copy(tail.begin(), tail.end(), r.stopped.begin());
  }

  // tail[j] = P(V > j), summed from the top, never rising with j and kept within [0, 1].
  static void tails_of(const std::vector<double>& v, std::vector<double>& tail) {
    tail.assign(v.size(), 0.0);
    Compensated above;
    for (std::size_t j = v.size(); j-- > 1;) {
      above.add(v[j]);
      tail[j - 1] = std::clamp(above.value(), tail[j], 1.0);
    }
  }

  // ---- Polling ------------------------------------------------------------------------

  void tick(std::size_t units) {
    ticks_ += units;
    if (ticks_ >= next_poll_) {
      next_poll_ = ticks_ + kProductsPerPoll;
      poll_(std::min(1.0, static_cast<double>(ticks_) / total_work_));
    }
  }

  const RunChanges& c_;
  std::int64_t runs_;
  const Poll& poll_;
  std::int64_t grain_ = 0;       // cents between two totals of the sum
  std::int64_t stop_grain_ = 0;  // cents every change is a multiple of
  std::size_t span_ = 0;         // grains from the least change to the greatest
  std::int64_t rise_ = 0;        // stop grains of the greatest loss (0 for none)
  double total_work_ = 1;
  std::uint64_t ticks_ = 0;
  std::uint64_t next_poll_ = kProductsPerPoll;
};

}  // namespace

SeasonResult solve_season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll) {
  return Season(changes, runs, limits, poll).solve();
}

}  // namespace kestrel::odds
