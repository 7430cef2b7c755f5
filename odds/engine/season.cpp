#include "season.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numeric>
#include <span>
#include <string>

#include <unsupported/Eigen/FFT>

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

// The least transform length of at least n: a multiple of 4 (the real
// transform's fast form) with no prime factor but 2, 3 and 5.
std::size_t transform_length(std::size_t n) {
  std::size_t best = 0;
  for (std::size_t five = 4; best == 0 || five < best; five *= 5) {
    for (std::size_t three = five; best == 0 || three < best; three *= 3) {
      std::size_t m = three;
      while (m < n) m *= 2;
      if (best == 0 || m < best) best = m;
      if (three >= n) break;
    }
    if (five >= n) break;
  }
  return best;
}

// A transform's units of work a cell (some 0.1 ns of a product summed each).
double transform_units(std::size_t length) {
  return 4 * std::log2(static_cast<double>(std::max<std::size_t>(length, 2)));
}

constexpr double kUnit = 0x1p-53;  // a double's rounding
// One transform's relative error in the 2-norm, a stage of radix steps each: the
// textbook bound's 6.7 rounding units for a radix-2 step, with room for
// Eigen's radix-3, -4 and -5 steps and their twiddles.
constexpr double kStepRounding = 8 * kUnit;

double norm2(std::span<const double> x) {
  Sum squares;
  for (const double v : x) squares.add(v * v);
  return std::sqrt(squares.value());
}

double norm1(std::span<const double> x) {
  Sum sum;
  for (const double v : x) sum.add(v);
  return sum.value();
}

class Season {
 public:
  Season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll)
      : c_(changes), runs_(runs), limits_(limits), poll_(poll) {
    const std::int64_t least = c_.cents.front();
    for (const std::int64_t cents : c_.cents) {
      grain_ = std::gcd(grain_, cents - least);
      stop_grain_ = std::gcd(stop_grain_, cents);
    }
    grain_ = std::max<std::int64_t>(grain_, 1);
    stop_grain_ = std::max<std::int64_t>(stop_grain_, 1);
    span_ = static_cast<std::size_t>((c_.cents.back() - least) / grain_);
    for (const std::int64_t cents : c_.cents) rise_ = std::max<std::int64_t>(rise_, -cents / stop_grain_);
    refuse_past();
    refuse_stops();
    total_work_ = total_units(runs_) + (stops_refused_.empty() ? stop_units(runs_) : 0.0);
  }

  SeasonResult solve() {
    SeasonResult r;
    r.grain = grain_;
    r.low = runs_ * c_.cents.front();
    r.total = totals();
    r.error = error_;
    r.stop_grain = stop_grain_;
    r.stops_refused = stops_refused_;
    if (stops_refused_.empty()) stops(r);
    poll_(1.0);
    return r;
  }

 private:
  // ---- Sizes, told before any work --------------------------------------------------

  static std::string count(double n) { return std::to_string(static_cast<unsigned long long>(std::min(n, 1e19))); }
  static std::string most_runs(double n) {
    if (n < 1) return "not one run of these settings";
    return "at most " + count(n) + (n == 1 ? " run" : " runs") + " of these settings";
  }

  double total_cells(std::int64_t runs) const { return static_cast<double>(runs) * static_cast<double>(span_) + 1; }
  double stop_cells(std::int64_t runs) const {
    return static_cast<double>(runs - 1) * static_cast<double>(rise_) + 1;
  }
  // Step k of the stopping chain adds every atom to V_(k-1), then passes over
  // V for what lies below and above each fall: compensated sums, each
  // addition waiting for the one before, which cost some kStopCellUnits
  // products a cell.
  double stop_units(std::int64_t runs) const {
    const auto n = static_cast<double>(runs);
    const auto atoms = static_cast<double>(c_.cents.size());
    return (atoms + static_cast<double>(kStopCellUnits)) * (static_cast<double>(rise_) * n * (n - 1) / 2 + n);
  }
  bool stops_within(std::int64_t runs) const {
    return stop_cells(runs) <= static_cast<double>(limits_.cells) &&
           stop_units(runs) <= static_cast<double>(limits_.work);
  }

  void refuse_past() {
    // (In doubles: a season far past a limit must not wrap round.)
    const double cells = total_cells(runs_);
    // Every total, in cents, is counted in 64 bits: the least and the greatest
    // N-fold sums must fit (whatever the limits, a caller may pass any).
    const double widest = static_cast<double>(std::max(-c_.cents.front(), c_.cents.back()));
    const double work = static_cast<double>(limits_.work);
    std::string past;
    if (cells > static_cast<double>(limits_.cells)) {
      past = "hold " + count(cells) + " totals in an array, more than " + std::to_string(limits_.cells);
    } else if (static_cast<double>(runs_) * widest >= 0x1p62) {
      past = "reach totals past what the engine counts, 2**62 cents";
    } else if (total_bound(runs_) > work) {
      // (The total's work, a few transforms of its array's length a step, is
      // within the engine's own limit wherever its array is; a caller's own
      // limit may be less.)
      past = "take up to " + count(total_bound(runs_)) + " units of work for its total, more than " +
             std::to_string(limits_.work);
    }
    if (!past.empty()) {
      // The most runs within all three: the greatest below the first two whose work is within the limit.
      const double below = std::min({static_cast<double>(runs_ - 1),
                                     std::floor(static_cast<double>(limits_.cells - 1) /
                                                static_cast<double>(std::max<std::size_t>(span_, 1))),
                                     widest > 0 ? std::floor((0x1p62 - 1) / widest) : 0x1p62});
      std::int64_t low = 0;
      auto high = static_cast<std::int64_t>(below);
      while (low < high) {
        const std::int64_t middle = low + (high - low + 1) / 2;
        if (total_bound(middle) <= work) {
          low = middle;
        } else {
          high = middle - 1;
        }
      }
      throw TooLarge("a season of " + std::to_string(runs_) + " runs with these settings would " + past +
                     ", the limit: " + most_runs(static_cast<double>(low)));
    }
  }

  // The stopping chain past its limits is left out, and why told.
  void refuse_stops() {
    if (stops_within(runs_)) return;
    // The most runs the stopping chain takes: both its sizes grow with the runs.
    std::int64_t low = 0;
    std::int64_t high = runs_ - 1;
    while (low < high) {
      const std::int64_t middle = low + (high - low + 1) / 2;
      if (stops_within(middle)) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    const double cells_needed = stop_cells(runs_);
    const std::string past = cells_needed > static_cast<double>(limits_.cells)
                                 ? "hold " + count(cells_needed) + " falls in an array, more than " +
                                       std::to_string(limits_.cells)
                                 : "take " + count(stop_units(runs_)) + " units of work, more than " +
                                       std::to_string(limits_.work);
    stops_refused_ = "the chance of stopping early in a season of " + std::to_string(runs_) +
                     " runs with these settings would " + past + ", the limit: it is worked out for " +
                     most_runs(static_cast<double>(low));
  }

  // ---- The total's distribution -------------------------------------------------------

  // Whether a square of `cells` totals (and one more run) is summed directly.
  bool direct(std::size_t cells, bool one_more) const {
    const auto run_cells = span_ + 1;
    const double products = static_cast<double>(cells) * static_cast<double>(cells) +
                            (one_more ? static_cast<double>(2 * cells - 1) * static_cast<double>(run_cells) : 0.0);
    return products <= static_cast<double>(limits_.direct);
  }

  // Whether one more run after a square of `cells` totals goes into the
  // square's transform (one more transform) rather than being summed
  // directly (a product a total for each change, and exact to 3 roundings):
  // when the changes are many.
  bool folded(std::size_t cells) const {
    const std::size_t length = transform_length(2 * cells - 1 + span_);
    return static_cast<double>(c_.cents.size()) > transform_units(length);
  }

  // A bound on the total's work that grows with the runs, for its limit:
  // each step's array about doubles, so its transforms together take at
  // most twice the last step's, three transforms a step at most twice the
  // array's length, and one more for a run added; each step
  // summed directly at most `direct` products (and its array's square),
  // twice over with one more run.
  double total_bound(std::int64_t runs) const {
    if (runs <= 1) return 0;
    const double length = 2 * total_cells(runs) + 64;
    const double units = 4 * std::log2(length);  // (as transform_units; past it one more run is folded in)
    return 2 * length * (3 * units + std::min(units, static_cast<double>(c_.cents.size()))) +
           2 * static_cast<double>(std::bit_width(static_cast<std::uint64_t>(runs))) *
               std::min(static_cast<double>(limits_.direct), length * length);
  }

  // The work of the total in all, as its steps will take it.
  double total_units(std::int64_t runs) const {
    double units = 0;
    std::size_t cells = span_ + 1;
    for (int bit = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(runs))) - 2; bit >= 0; --bit) {
      const bool one = ((runs >> bit) & 1) != 0;
      const std::size_t next = 2 * cells - 1 + (one ? span_ : 0);
      if (direct(cells, one)) {
        units += static_cast<double>(cells) * static_cast<double>(cells) +
                 (one ? static_cast<double>(2 * cells - 1) * static_cast<double>(c_.cents.size()) : 0.0);
      } else {
        const std::size_t length = transform_length(next);
        const bool fold = one && folded(cells);
        units += static_cast<double>(length) * transform_units(length) * (fold ? 3 : 2) +
                 (one && !fold ? static_cast<double>(next) * static_cast<double>(c_.cents.size()) : 0.0);
      }
      cells = next;
    }
    return units;
  }

  std::vector<double> totals() {
    std::vector<std::int64_t> at;
    for (const std::int64_t cents : c_.cents) at.push_back((cents - c_.cents.front()) / grain_);
    std::vector<double> run(span_ + 1, 0.0);
    for (std::size_t a = 0; a < at.size(); ++a) run[static_cast<std::size_t>(at[a])] = c_.probability[a];
    run_norm1_ = norm1(run);
    run_norm2_ = norm2(run);
    std::vector<double> now = run;
    for (int bit = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(runs_))) - 2; bit >= 0; --bit) {
      const bool one = ((runs_ >> bit) & 1) != 0;
      if (direct(now.size(), one)) {
        now = square_directly(now);
        if (one) now = one_more_directly(now, at);
      } else if (one && !folded(now.size())) {
        now = one_more_directly(by_transform(now, nullptr), at);
      } else {
        now = by_transform(now, one ? &run : nullptr);
      }
    }
    return now;
  }

  // The error bounds after a step: the bound before grows by `grown` in the
  // 2-norm (the 1-norm of what it was convolved with, twice for a square)
  // and by `reach` on each total (that one's 2-norm, twice for a square),
  // a square adds the error's own square (at most its 2-norm squared on a
  // total, sqrt(cells) times that in the 2-norm), and the step's own
  // rounding adds `fresh2` (2-norm) and `fresh_max` (on each total).
  struct Growth {
    double grown;
    double reach;
    bool square;
  };
  Growth squared(const std::vector<double>& x) const { return {2 * norm1(x), 2 * norm2(x), true}; }
  Growth one_more() const { return {run_norm1_, run_norm2_, false}; }

  void carry(const Growth& g, double fresh2, double fresh_max, std::size_t cells) {
    const double before = error2_;
    const double own = g.square ? before * before : 0.0;
    error2_ = g.grown * before + std::sqrt(static_cast<double>(cells)) * own + fresh2;
    error_ = g.reach * before + own + fresh_max;
  }

  // out[at[a] + i] = the sum over a of p[a] * x[i], each total's sum
  // compensated (Knuth's two-sum carried apart): within 3 roundings of the
  // exact, its products' and the last addition's.
  std::vector<double> summed(const std::vector<double>& x, std::span<const std::int64_t> at,
                             std::span<const double> p, std::size_t cells, const Growth& growth) {
    std::vector<double> out(cells, 0.0);
    std::vector<double> carried(cells, 0.0);
    for (std::size_t a = 0; a < at.size(); ++a) {
      const double by = p[a];
      if (by == 0) continue;
      double* __restrict o = out.data() + at[a];
      double* __restrict c = carried.data() + at[a];
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double term = by * x[i];
        const double sum = o[i] + term;
        const double back = sum - o[i];
        c[i] += (o[i] - (sum - back)) + (term - back);
        o[i] = sum;
      }
      tick(static_cast<double>(x.size()));
    }
    for (std::size_t i = 0; i < cells; ++i) out[i] += carried[i];
    // (Each sum's carry is itself summed: its error some terms x 2**-53 of the carries, 2**-53 of the sum.)
    const double rounding = (3 + static_cast<double>(at.size()) * kUnit) * kUnit;
    const double largest = *std::max_element(out.begin(), out.end());
    carry(growth, rounding * norm2(out), rounding * largest, cells);
    return out;
  }

  std::vector<double> square_directly(const std::vector<double>& x) {
    std::vector<std::int64_t> at(x.size());
    std::iota(at.begin(), at.end(), 0);
    return summed(x, at, x, 2 * x.size() - 1, squared(x));
  }

  std::vector<double> one_more_directly(const std::vector<double>& x, const std::vector<std::int64_t>& at) {
    return summed(x, at, c_.probability, x.size() + span_, one_more());
  }

  // x * x, and * the run when `run` is given, through the real transform: the
  // transforms' products and the inverse, scaled, and no cell left below zero.
  std::vector<double> by_transform(const std::vector<double>& x, const std::vector<double>* run) {
    const std::size_t cells = 2 * x.size() - 1 + (run != nullptr ? span_ : 0);
    const std::size_t length = transform_length(cells);
    const double units = static_cast<double>(length) * transform_units(length);
    Eigen::FFT<double> fft;
    fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    fft.SetFlag(Eigen::FFT<double>::Unscaled);
    const auto n = static_cast<int>(length);
    std::vector<double> real(length, 0.0);
    std::copy(x.begin(), x.end(), real.begin());
    std::vector<std::complex<double>> spectrum(length / 2 + 1);
    fft.fwd(spectrum.data(), real.data(), n);
    tick(units);
    if (run != nullptr) {
      std::fill(real.begin(), real.end(), 0.0);
      std::copy(run->begin(), run->end(), real.begin());
      std::vector<std::complex<double>> of_run(length / 2 + 1);
      fft.fwd(of_run.data(), real.data(), n);
      tick(units);
      for (std::size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = spectrum[k] * spectrum[k] * of_run[k];
    } else {
      for (auto& s : spectrum) s = s * s;
    }
    fft.inv(real.data(), spectrum.data(), n);
    tick(units);
    real.resize(cells);
    const double scale = 1.0 / static_cast<double>(length);
    for (double& v : real) v = std::max(v * scale, 0.0);
    // Each transform within stages x kStepRounding of its 2-norm, the
    // spectra's products and the scaling within their own roundings: to
    // first order, (3 x that + 2 units) x |x|_1 |x|_2 for a square (|x|_1,
    // some 1, bounds every term of x's spectrum), and with the run's
    // spectrum its own transform's error beside it.
    const double alpha = std::ceil(std::log2(static_cast<double>(length))) * kStepRounding;
    const double norm = norm1(x);
    const double norm_2 = norm2(x);
    const double with_run = run != nullptr ? run_norm1_ : 1.0;
    const double fresh = (3 * alpha + 4 * kUnit) * norm * norm_2 * with_run +
                         (run != nullptr ? alpha * norm * norm * run_norm2_ : 0.0);
    carry({2 * norm * with_run, 2 * norm_2 * with_run, true}, fresh, fresh, real.size());
    return real;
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
      Sum under;
      for (std::size_t t = 0; t < v.size(); ++t) {
        under.add(v[t]);
        below[t + 1] = under.value();
      }
      spread(next, v, rises, c_.probability, [&](std::size_t units) { tick(static_cast<double>(units)); });
      // A gain shrinks the fall so far: to nothing for the falls it more than covers.
      for (std::size_t a = 0; a < rises.size(); ++a) {
        if (rises[a] < 0) next[0] += c_.probability[a] * below[std::min(static_cast<std::size_t>(-rises[a]), v.size())];
      }
      v.swap(next);
      tails_of(v, tail);
      for (std::size_t j = 0; j < tail.size(); ++j) r.runs_short[j] += tail[j];
      tick(static_cast<double>(kStopCellUnits * v.size()));
    }
    tails_of(v, tail);
    std::copy(tail.begin(), tail.end(), r.stopped.begin());
  }

  // tail[j] = P(V > j), summed from the top, never rising with j and kept within [0, 1].
  static void tails_of(const std::vector<double>& v, std::vector<double>& tail) {
    tail.assign(v.size(), 0.0);
    Sum above;
    for (std::size_t j = v.size(); j-- > 1;) {
      above.add(v[j]);
      tail[j - 1] = std::clamp(above.value(), tail[j], 1.0);
    }
  }

  // ---- Polling ------------------------------------------------------------------------

  void tick(double units) {
    ticks_ += units;
    if (ticks_ >= next_poll_) {
      next_poll_ = ticks_ + static_cast<double>(kProductsPerPoll);
      poll_(std::min(1.0, ticks_ / total_work_));
    }
  }

  const RunChanges& c_;
  std::int64_t runs_;
  SeasonLimits limits_;
  const Poll& poll_;
  std::int64_t grain_ = 0;       // cents between two totals of the sum
  std::int64_t stop_grain_ = 0;  // cents every change is a multiple of
  std::size_t span_ = 0;         // grains from the least change to the greatest
  std::int64_t rise_ = 0;        // stop grains of the greatest loss (0 for none)
  double total_work_ = 1;
  double ticks_ = 0;
  double next_poll_ = static_cast<double>(kProductsPerPoll);
  double run_norm1_ = 1;  // the run's 1-norm (1, within its roundings) and 2-norm
  double run_norm2_ = 1;
  double error2_ = 0;  // the bound on the totals' error so far, in the 2-norm
  double error_ = 0;   // and on each one
  std::string stops_refused_;
};

}  // namespace

SeasonResult solve_season(const RunChanges& changes, std::int64_t runs, const SeasonLimits& limits, const Poll& poll) {
  return Season(changes, runs, limits, poll).solve();
}

}  // namespace kestrel::odds
