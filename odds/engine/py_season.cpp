// A season of runs and the goal count of a record, for Python: both worked
// out from one run's law, given as packed doubles.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <vector>

#include "binding.hpp"
#include "goal_count.hpp"
#include "module_functions.hpp"
#include "risk.hpp"
#include "season.hpp"
#include "step_money.hpp"
#include "sums.hpp"

namespace kestrel::odds {

namespace {

// A run's final balances and their probabilities (packed doubles, ascending)
// as its changes from the start, in whole cents.
RunChanges run_changes(PyObject* balances, PyObject* probabilities, PyObject* initial_balance) {
  const std::vector<double> b = packed_doubles("balances", balances);
  const std::vector<double> p = packed_doubles("probabilities", probabilities);
  const double initial = amount("initial_balance", initial_balance);
  // The two lists are paired by index, so unequal lengths would leave a balance without its
  // probability. An empty run has no law to work from.
  if (b.empty() || b.size() != p.size()) {
    refuse(PyExc_ValueError, "balances and probabilities must be as many, and not none (%zd and %zd)",
           std::ssize(b), std::ssize(p));
  }
  RunChanges changes;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with infinities and balances out of range. It has to come before the conversion to
    // cents below.
    if (!(std::fabs(b[i]) <= kBalanceLimit)) {
      // The sign goes in through %s because Python's formatter takes only ASCII in the format
      // string itself.
      refuse(PyExc_ValueError, "balance %zd is not within %s%lld, where every balance of a run lies", i, "±",
             static_cast<long long>(kBalanceLimit));
    }
    if (!(p[i] >= 0 && p[i] <= 1)) refuse(PyExc_ValueError, "probability %zd does not lie within 0 and 1", i);
    // Both amounts become whole cents before the subtraction, so the change is exact: a balance of
    // 100.10 from a start of 100.00 gives 10010 - 10000 = 10.
    const std::int64_t cents = to_cents(b[i]) - to_cents(initial);
    // Balances that differ as doubles but fall on the same cent are refused too, so each change
    // appears once and in ascending order.
    if (!changes.cents.empty() && cents <= changes.cents.back()) {
      refuse(PyExc_ValueError, "balances must be strictly ascending in whole cents (balance %zd)", i);
    }
    changes.cents.push_back(cents);
    changes.probability.push_back(p[i]);
  }
  return changes;
}

}  // namespace

Ref season(PyObject* module, PyObject* balances, PyObject* probabilities, PyObject* initial_balance,
           PyObject* runs, PyObject* cells, PyObject* work, PyObject* direct, PyObject* progress) {
  const RunChanges changes = run_changes(balances, probabilities, initial_balance);
  // A direct of 0 is accepted and negatives are refused, so the cast to unsigned cannot wrap.
  const SeasonLimits limits{limit<std::size_t>(cells), limit<std::uint64_t>(work),
                            static_cast<std::uint64_t>(whole("direct", direct, 0))};
  const auto n = limit<std::int64_t>(runs);
  // Every Python argument is already a native value here, so the solver needs no Python object
  // while the lock is released.
  const SeasonResult r = unlocked(module, progress_of(progress), [&](const Poll& poll, capi::Released&) {
    return solve_season(changes, n, limits, poll);
  });
  // Both returns have the same eight places. When the stops are refused, the totals still stand,
  // the two stop columns are None and the last place holds the reason; otherwise that last place
  // is None.
  if (!r.stops_refused.empty()) {
    return capi::tuple_of(r.low, r.grain, capi::packed(r.total), r.stop_grain, capi::none(), capi::none(), r.error,
                          r.stops_refused.c_str());
  }
  return capi::tuple_of(r.low, r.grain, capi::packed(r.total), r.stop_grain, capi::packed(r.stopped),
                        capi::packed(r.runs_short), r.error, capi::none());
}

Ref expected_change(PyObject* balances, PyObject* probabilities, PyObject* initial_balance) {
  return capi::boxed(expected_change_of(run_changes(balances, probabilities, initial_balance)));
}

Ref season_limits() {
  // Default construction gives the limits that hold when the caller sets none.
  const SeasonLimits l;
  return capi::tuple_of(kMostSeasonRuns, l.cells, l.work, l.direct);
}

namespace {

// The tail of `changes` over the worst `share_arg` of the mass, as a pair.
Ref tail_pair(const RunChanges& changes, PyObject* share_arg, PyObject* slack_arg) {
  const double share = amount("share", share_arg);
  const double slack = amount("slack", slack_arg);
  // Both checks are negated so that NaN fails them. A share of 1 takes in the whole mass, while 0
  // would leave no tail to average over.
  if (!(share > 0 && share <= 1)) refuse(PyExc_ValueError, "share must lie within 0 (excluded) and 1");
  if (!(slack >= 0 && slack < 1)) refuse(PyExc_ValueError, "slack must lie within 0 and 1 (excluded)");
  const Tail t = tail_of(changes.cents, changes.probability, share, slack);
  return capi::tuple_of(t.value_at_risk, t.expected_shortfall);
}

}  // namespace

Ref tail(PyObject* balances, PyObject* probabilities, PyObject* initial_balance, PyObject* share, PyObject* slack) {
  return tail_pair(run_changes(balances, probabilities, initial_balance), share, slack);
}

Ref grid_tail(PyObject* low_arg, PyObject* grain_arg, PyObject* probabilities, PyObject* share, PyObject* slack) {
  // A season's totals lie far past one run's balances: they come as the
  // whole cents of its grid, never through doubles.
  const std::int64_t low = whole("low", low_arg, std::numeric_limits<std::int64_t>::min());
  // A grain of at least 1 makes the totals strictly ascending by construction, so the order check
  // of run_changes is not needed here.
  const std::int64_t grain = whole("grain", grain_arg, 1);
  const std::vector<double> p = packed_doubles("probabilities", probabilities);
  RunChanges changes;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Checked before zeros are skipped, so a NaN or negative entry is refused wherever it stands.
    if (!(p[i] >= 0 && p[i] <= 1)) refuse(PyExc_ValueError, "probability %zd does not lie within 0 and 1", i);
    if (p[i] == 0) continue;  // (a total no season reaches is none of its tail)
    std::int64_t step = 0;
    std::int64_t cents = 0;
    // Entry i stands for low + i * grain: with low -500 and grain 250, entry 3 is -500 + 750 = 250
    // cents. Signed overflow is undefined in C++, hence the checked builtins; entries of
    // probability 0 never get here, so a long run of zeros cannot cause a refusal.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(i), grain, &step) ||
        __builtin_add_overflow(low, step, &cents)) {
      refuse(PyExc_ValueError, "total %zd passes 64 bits of cents", i);
    }
    changes.cents.push_back(cents);
    changes.probability.push_back(p[i]);
  }
  // Catches an empty list as well as one of zeros only.
  if (changes.cents.empty()) refuse(PyExc_ValueError, "no total has a probability above 0");
  return tail_pair(changes, share, slack);
}

Ref goal_count(PyObject* module, PyObject* goal, PyObject* other, PyObject* left, PyObject* results, PyObject* work,
               PyObject* progress) {
  RunLengths run{packed_doubles("goal", goal), packed_doubles("other", other), 0.0};
  run.left = amount("left", left);  // the value held, never a caller's own __float__
  if (run.goal.size() != run.other.size() || run.goal.empty()) {
    refuse(PyExc_ValueError, "goal and other must be as many, and not none (%zd and %zd)", std::ssize(run.goal),
           std::ssize(run.other));
  }
  // The mass counts left as well as both lists: goal {0, 0.4}, other {0, 0.5} and left 0.1 add up
  // to 1. The sum may miss 1 by 1e-9, as rounding builds up over many terms.
  double mass = run.left;
  for (std::size_t s = 0; s < run.goal.size(); ++s) {
    if (!(run.goal[s] >= 0 && run.goal[s] <= 1 && run.other[s] >= 0 && run.other[s] <= 1)) {
      refuse(PyExc_ValueError, "probability %zd does not lie within 0 and 1", s);
    }
    mass += run.goal[s] + run.other[s];
  }
  if (!(run.left >= 0 && run.left <= 1) || !(std::fabs(mass - 1) <= 1e-9)) {
    refuse(PyExc_ValueError, "the run's probabilities with left must sum to 1");
  }
  // The index is the run's length in spins, so entry 0 must carry no probability. It exists, since
  // empty lists were refused above.
  if (run.goal[0] != 0 || run.other[0] != 0) refuse(PyExc_ValueError, "a run must last at least one spin");
  // (A record longer than the engine counts is past its work's limit too.)
  const std::int64_t n = whole("results", results, 0);
  const GoalCountLimits limits{limit<std::uint64_t>(work)};
  std::vector<double> count = unlocked(module, progress_of(progress), [&](const Poll& poll, capi::Released&) {
    return solve_goal_count(run, n, limits, poll);
  });
  return packed_probabilities(count);
}

Ref goal_count_limits() {
  const GoalCountLimits l;
  return capi::tuple_of(l.work);
}

}  // namespace kestrel::odds
