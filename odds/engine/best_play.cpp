#include "best_play.hpp"

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <thread>

namespace kestrel::odds {
namespace {

using Room = std::int64_t;
constexpr std::size_t kKinds = kBetKinds.size();

double win_chance(std::size_t kind) { return kBetKinds[kind].pockets / double{kWheelPockets}; }
double loss_chance(std::size_t kind) { return (kWheelPockets - kBetKinds[kind].pockets) / double{kWheelPockets}; }

// The least stake whose win at room k reaches the goal.
Room reaching(Room goal, Room k, int pays) { return (goal - k + pays - 1) / pays; }
// The stakes a scan weighs at room k: 1 up to this.
Room scanned(const OneBetGame& g, Room k, int pays) { return std::min({k, g.most, reaching(g.goal, k, pays)}); }

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// The values laid out so that a scan reads both outcomes of every stake of a
// kind at a room in ascending memory: for each kind, V at k + s * pays is
// element s of a row of the rooms of k's residue mod pays (each row ending on
// the goal's value, 1, for a win past it); and V at k - s is element s of V
// reversed.
class Lookup {
 public:
  explicit Lookup(Room goal) : goal_(goal), down_(static_cast<std::size_t>(goal) + 1) {
    for (std::size_t i = 0; i < kKinds; ++i) {
      const Room pays = kBetKinds[i].pays;
      width_[i] = (goal + pays) / pays + 1;
      up_[i].assign(static_cast<std::size_t>(pays * width_[i]), 1.0);
    }
  }

  void load(const std::vector<double>& v) {
    for (Room k = 0; k <= goal_; ++k) set(k, v[static_cast<std::size_t>(k)]);
  }

  void set(Room k, double v) {
    down_[static_cast<std::size_t>(goal_ - k)] = v;
    for (std::size_t i = 0; i < kKinds; ++i) up_[i][at(i, k)] = v;
  }

  // [s]: V at min(goal, k + s * pays), for s up to the least stake reaching the goal.
  const double* up(std::size_t kind, Room k) const { return up_[kind].data() + at(kind, k); }
  // [s]: V at k - s, for s up to k.
  const double* down(Room k) const { return down_.data() + (goal_ - k); }

 private:
  std::size_t at(std::size_t kind, Room k) const {
    const Room pays = kBetKinds[kind].pays;
    return static_cast<std::size_t>((k % pays) * width_[kind] + k / pays);
  }

  Room goal_;
  std::array<Room, kKinds> width_{};
  std::array<std::vector<double>, kKinds> up_;
  std::vector<double> down_;
};

// A room's best bet among the stakes a scan weighs.
struct Pick {
  double value = -std::numeric_limits<double>::infinity();
  std::size_t kind = 0;
  Room stake = 0;
};

// The best over the stakes s = 1..n of p V(win) + q V(loss) (each product
// rounded, then their sum, alike for every stake), and the least stake that
// reaches it, into `pick` when it beats what `pick` holds. Four lanes of
// stakes at a time, each with its own best and without branches (the scan's
// values rise and fall unpredictably), merged at the end.
void best_stake(const double* up, const double* down, double p, double q, Room n, std::size_t kind, Pick& pick) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::array<double, 4> best{kNone, kNone, kNone, kNone};
  std::array<Room, 4> at{0, 0, 0, 0};
  Room s = 1;
  for (; s + 3 <= n; s += 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto t = s + static_cast<Room>(i);
      const double x = p * up[t] + q * down[t];
      const bool better = x > best[i];
      at[i] = better ? t : at[i];
      best[i] = better ? x : best[i];
    }
  }
  double value = kNone;
  Room stake = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (best[i] > value || (best[i] == value && at[i] < stake)) {
      value = best[i];
      stake = at[i];
    }
  }
  for (; s <= n; ++s) {
    const double x = p * up[s] + q * down[s];
    if (x > value) {
      value = x;
      stake = s;
    }
  }
  if (value > pick.value) pick = {value, kind, stake};
}

Pick best_at(const OneBetGame& g, const Lookup& v, Room k) {
  Pick pick;
  for (std::size_t i = 0; i < kKinds; ++i) {
    const Room n = scanned(g, k, kBetKinds[i].pays);
    if (n >= 1) best_stake(v.up(i, k), v.down(k), win_chance(i), loss_chance(i), n, i, pick);
  }
  return pick;
}

// The work of rooms [first, last), split across threads in blocks; the
// calling thread works blocks too and polls between them (a poll that throws
// stops the other threads after their block, and is rethrown).
class Crew {
 public:
  Crew(unsigned threads, const Poll& poll) : threads_(std::max(1U, threads)), poll_(poll) {}

  unsigned threads() const { return threads_; }

  // body(thread, first, last) for every block; `work` (the scan's) sets how many threads it is worth.
  template <class Body>
  void for_each_block(Room first, Room last, std::uint64_t work, const Body& body, double done) {
    // About a millisecond of work a thread at least.
    constexpr std::uint64_t kWorkPerThread = 2'000'000;
    const auto worth = static_cast<unsigned>(std::min<std::uint64_t>(threads_, 1 + work / kWorkPerThread));
    const Room rooms = last - first;
    const Room block = std::max<Room>(16, rooms / (64 * static_cast<Room>(worth)));
    const Room blocks = (rooms + block - 1) / block;
    std::atomic<Room> next{0};
    std::atomic<bool> stop{false};
    const auto take = [&](unsigned thread, bool polls) {
      for (Room b = next.fetch_add(1); b < blocks && !stop.load(std::memory_order_relaxed); b = next.fetch_add(1)) {
        body(thread, first + b * block, std::min(last, first + (b + 1) * block));
        if (polls) poll_(done);
      }
    };
    std::vector<std::jthread> crew;
    crew.reserve(worth - 1);
    for (unsigned t = 1; t < worth; ++t) crew.emplace_back([&take, t] { take(t, false); });
    try {
      take(0, true);
    } catch (...) {
      stop = true;
      throw;  // (the crew joins on the way out)
    }
  }

 private:
  unsigned threads_;
  const Poll& poll_;
};

class Solver {
 public:
  Solver(const OneBetGame& game, const BestPlayLimits& limits, unsigned threads, const Poll& poll)
      : g_(game),
        limits_(limits),
        poll_(poll),
        crew_(threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency()), poll),
        lookup_(game.goal),
        scan_(scan_work(game)),
        expected_(expected_work(game)) {}

  BestPlay solve() {
    const auto rooms = static_cast<std::size_t>(g_.goal) + 1;
    r_.kind.assign(rooms, kNoBet);
    r_.stake.assign(rooms, 0);
    // Bold play on even chances: the stake that reaches the goal on a win, or all that is allowed.
    for (Room k = 1; k < g_.goal; ++k) {
      r_.kind[static_cast<std::size_t>(k)] = 0;
      r_.stake[static_cast<std::size_t>(k)] = std::min({k, g_.goal - k, g_.most});
    }
    evaluate();
    r_.bold_even = v_[static_cast<std::size_t>(g_.start)];
    warm_up();
    for (;;) {
      if (improve() == 0 && improve_past_the_goal() == 0) break;
      evaluate();
    }
    for (double& p : v_) p = std::clamp(p, 0.0, 1.0);
    r_.chance = std::move(v_);
    r_.work = work_;
    poll_(1.0);
    return std::move(r_);
  }

 private:
  void count(std::uint64_t units) {
    work_ = saturated_sum(work_, units);
    if (work_ > limits_.work) {
      throw TooLarge("the best one-bet plan of a goal " + std::to_string(g_.goal) + " units above the floor took " +
                     "more than its limit of " + std::to_string(limits_.work) + " units of work");
    }
  }

  double done() const { return static_cast<double>(work_) / static_cast<double>(std::max(expected_, work_) + 1); }

  void evaluate() {
    poll_(done());
    PolicySolve solved;
    v_ = evaluate_policy(g_, r_.kind, r_.stake, &solved);
    r_.solve_residual = solved.residual;
    ++r_.evaluations;
    count(saturated_sum(saturated_product(kFactorWork, solved.entries),
                        saturated_product(kRowWork, static_cast<std::uint64_t>(g_.goal - 1))));
    poll_(done());
  }

  // In-place sweeps in ascending room from the values of the policy: each
  // room takes its best bet on the values as they stand (those of the rooms
  // below already improved in this sweep). Every value stays one that its
  // bets reach, so the policy it leaves is worth at least as much.
  void warm_up() {
    lookup_.load(v_);
    for (int sweep = 0; sweep < kWarmSweeps; ++sweep) {
      std::int64_t changed = 0;
      for (Room k = 1; k < g_.goal; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const Pick pick = best_at(g_, lookup_, k);
        if (pick.value > v_[at] + kGain) {
          if (r_.kind[at] != pick.kind || r_.stake[at] != pick.stake) ++changed;
          r_.kind[at] = static_cast<std::uint8_t>(pick.kind);
          r_.stake[at] = pick.stake;
          v_[at] = pick.value;
          lookup_.set(k, pick.value);
        }
        if ((k & 255) == 0) poll_(done());
      }
      ++r_.sweeps;
      count(scan_);
      if (changed <= (g_.goal - 1) / kQuietSweep) break;
    }
  }

  // Howard's improvement on the policy's exact values: every room takes the
  // best bet the scan finds where it gains more than kGain. The rooms'
  // largest gain (or loss) is the residual. The number of rooms changed.
  std::int64_t improve() {
    lookup_.load(v_);
    struct alignas(64) Tally {  // (each thread's on a cache line of its own)
      std::int64_t changed = 0;
      double residual = 0;
    };
    std::vector<Tally> tallies(crew_.threads());
    crew_.for_each_block(1, g_.goal, scan_, [&](unsigned thread, Room first, Room last) {
      Tally& t = tallies[thread];
      for (Room k = first; k < last; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const Pick pick = best_at(g_, lookup_, k);
        t.residual = std::max(t.residual, std::fabs(pick.value - v_[at]));
        if (pick.value > v_[at] + kGain) {
          r_.kind[at] = static_cast<std::uint8_t>(pick.kind);
          r_.stake[at] = pick.stake;
          ++t.changed;
        }
      }
    }, done());
    count(scan_);
    std::int64_t changed = 0;
    r_.residual = 0;
    for (const Tally& t : tallies) {
      changed += t.changed;
      r_.residual = std::max(r_.residual, t.residual);
    }
    return changed;
  }

  // The stakes past the one whose win reaches the goal, on the values found:
  // such a stake s wins the goal (p) or leaves k - s, so a kind's best of
  // them at room k is p + q max V over the rooms it can leave, a window that
  // only moves up as k grows (a sliding maximum). They count in the
  // residual, and a room where one gains more than kGain takes it (which
  // the values of a best plan, never falling as the room grows, leave
  // none to do). The number of rooms changed.
  std::int64_t improve_past_the_goal() {
    std::vector<double> best(static_cast<std::size_t>(g_.goal), -1.0);
    std::vector<std::uint8_t> kind(best.size(), kNoBet);
    std::vector<Room> stake(best.size(), 0);
    for (std::size_t i = 0; i < kKinds; ++i) {
      const int pays = kBetKinds[i].pays;
      const double p = win_chance(i);
      const double q = loss_chance(i);
      std::deque<Room> window;  // rooms left by a loss, their values falling (the later one first among equals)
      Room added = 0;           // rooms up to this one have entered the window
      for (Room k = 1; k < g_.goal; ++k) {
        const Room low = std::max<Room>(0, k - g_.most);
        const Room high = k - reaching(g_.goal, k, pays) - 1;
        for (; added <= high; ++added) {
          const double v = v_[static_cast<std::size_t>(added)];
          while (!window.empty() && v_[static_cast<std::size_t>(window.back())] <= v) window.pop_back();
          window.push_back(added);
        }
        while (!window.empty() && window.front() < low) window.pop_front();
        if (high < low || window.empty()) continue;
        const double value = p * 1.0 + q * v_[static_cast<std::size_t>(window.front())];
        const auto at = static_cast<std::size_t>(k);
        if (value > best[at]) {
          best[at] = value;
          kind[at] = static_cast<std::uint8_t>(i);
          stake[at] = k - window.front();
        }
      }
    }
    std::int64_t changed = 0;
    for (Room k = 1; k < g_.goal; ++k) {
      const auto at = static_cast<std::size_t>(k);
      if (kind[at] == kNoBet) continue;
      r_.residual = std::max(r_.residual, best[at] - v_[at]);
      if (best[at] > v_[at] + kGain) {
        r_.kind[at] = kind[at];
        r_.stake[at] = stake[at];
        ++changed;
      }
    }
    count(7 * static_cast<std::uint64_t>(g_.goal));
    return changed;
  }

  const OneBetGame& g_;
  const BestPlayLimits& limits_;
  const Poll& poll_;
  Crew crew_;
  Lookup lookup_;
  std::uint64_t scan_;
  std::uint64_t expected_;
  std::uint64_t work_ = 0;
  std::vector<double> v_;
  BestPlay r_;
};

}  // namespace

std::uint64_t scan_work(const OneBetGame& game) {
  std::uint64_t n = 0;
  for (const BetKind& kind : kBetKinds) {
    for (Room k = 1; k < game.goal; ++k) n += static_cast<std::uint64_t>(std::max<Room>(0, scanned(game, k, kind.pays)));
  }
  return n;
}

std::uint64_t expected_work(const OneBetGame& game) {
  const auto states = static_cast<std::uint64_t>(std::max<Room>(0, game.goal - 1));
  const std::uint64_t solve = saturated_product(states, kRowWork + kExpectedEntries * kFactorWork);
  return saturated_sum(saturated_product(scan_work(game), kExpectedScans), saturated_product(solve, kExpectedSolves));
}

std::vector<double> evaluate_policy(const OneBetGame& game, const std::vector<std::uint8_t>& kind,
                                    const std::vector<std::int64_t>& stake, PolicySolve* solve) {
  const Room goal = game.goal;
  const auto n = static_cast<Eigen::Index>(goal - 1);
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(static_cast<std::size_t>(3 * n));
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
  for (Room k = 1; k < goal; ++k) {
    const auto i = kind[static_cast<std::size_t>(k)];
    const Room s = stake[static_cast<std::size_t>(k)];
    const auto row = static_cast<Eigen::Index>(k - 1);
    const Room win = k + s * kBetKinds[i].pays;
    const Room loss = k - s;
    entries.emplace_back(row, row, 1.0);
    if (win >= goal) {
      b[row] += win_chance(i);
    } else {
      entries.emplace_back(row, static_cast<Eigen::Index>(win - 1), -win_chance(i));
    }
    if (loss > 0) entries.emplace_back(row, static_cast<Eigen::Index>(loss - 1), -loss_chance(i));
  }
  Eigen::SparseMatrix<double> a(n, n);
  a.setFromTriplets(entries.begin(), entries.end());
  std::vector<Eigen::Triplet<double>>().swap(entries);
  Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu;
  lu.compute(a);
  if (lu.info() != Eigen::Success) {
    throw Unsolvable("the chance of a one-bet plan could not be solved for (its system is singular)");
  }
  Eigen::VectorXd x = lu.solve(b);
  // One step of refinement on the residual of the solve.
  const Eigen::VectorXd left = b - a * x;
  x += lu.solve(left);
  if (solve != nullptr) {
    solve->residual = n > 0 ? (b - a * x).lpNorm<Eigen::Infinity>() : 0.0;
    solve->entries = static_cast<std::size_t>(lu.nnzL() + lu.nnzU());
  }
  std::vector<double> v(static_cast<std::size_t>(goal) + 1, 0.0);
  v.back() = 1.0;
  for (Eigen::Index r = 0; r < n; ++r) v[static_cast<std::size_t>(r + 1)] = x[r];
  return v;
}

BestPlay solve_best_play(const OneBetGame& game, const BestPlayLimits& limits, unsigned threads, const Poll& poll) {
  const Room states = std::max<Room>(0, game.goal - 1);
  if (states > limits.states) {
    throw TooLarge("the best one-bet plan of a goal " + std::to_string(game.goal) + " units above the floor has " +
                   std::to_string(states) + " states, more than its limit of " + std::to_string(limits.states));
  }
  const std::uint64_t expected = expected_work(game);
  if (expected > limits.work) {
    throw TooLarge("the best one-bet plan of a goal " + std::to_string(game.goal) + " units above the floor would " +
                   "take some " + std::to_string(expected) + " units of work, more than its limit of " +
                   std::to_string(limits.work));
  }
  if (game.most <= 0 || game.goal <= 1) {
    // No stake allowed, or no room between nothing and the goal: no plan places a bet.
    BestPlay r;
    const auto rooms = static_cast<std::size_t>(std::max<Room>(game.goal, 0)) + 1;
    r.chance.assign(rooms, 0.0);
    r.chance.back() = 1.0;
    r.kind.assign(rooms, kNoBet);
    r.stake.assign(rooms, 0);
    r.bold_even = r.chance[static_cast<std::size_t>(std::clamp<Room>(game.start, 0, game.goal))];
    poll(1.0);
    return r;
  }
  return Solver(game, limits, threads, poll).solve();
}

}  // namespace kestrel::odds
