// The chain of a run and its risk, for Python: the exact end of a run with
// one setting, the risk along it, the setting's own checks, the base-unit
// search's eligibility and the success estimate.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "binding.hpp"
#include "module_functions.hpp"
#include "passes.hpp"
#include "risk.hpp"
#include "season.hpp"
#include "step_money.hpp"
#include "strategy/native_money.hpp"
#include "strategy/py_numbers.hpp"
#include "sums.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {
namespace {

// ---- The setting ---------------------------------------------------------------------

// A call's setting, checked as a run's arithmetic sees it, its amounts
// rounded as a run rounds them, with the chain's limits and `progress`.
struct Setting {
  CheckedSetting checked;
  Limits limits;
  PyObject* progress = nullptr;
  Amounts amounts{};
};

Setting taken_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                      PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers,
                      PyObject* states, PyObject* finals, PyObject* progress) {
  const CheckedSetting s = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const Limits l{limit<std::size_t>(tier_states), limit<std::size_t>(tiers), limit<std::uint64_t>(states),
                 limit<std::size_t>(finals)};
  PyObject* const report_to = progress_of(progress);
  return {s, l, report_to, rounded_amounts(s.base_unit, s.initial_balance, s.goal, s.max_loss)};
}

// work(pass) with the pass of the setting's rules.
template <class Work>
Ref with_pass(const Setting& s, const Work& work) {
  if (s.checked.live) return work(LivePass(s.amounts, s.checked.street_limit));
  return work(SimulatorPass(s.amounts));
}

// The goal's outcome is what the rules answer for a balance past every
// goal; the others follow in the rules' own order.
template <class Rules>
std::size_t goal_outcome(const Rules& pass) {
  return static_cast<std::size_t>(*pass.stop(kOutOfReach, 1, 0, false));
}

// The indexes of the rules' outcomes in the order a report shows them: the goal's first.
template <class Rules>
std::array<std::size_t, std::size(Rules::kOutcomeNames)> report_order(const Rules& pass) {
  std::array<std::size_t, std::size(Rules::kOutcomeNames)> order{};
  const std::size_t goal = goal_outcome(pass);
  std::size_t at = 0;
  order.at(at++) = goal;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != goal) order.at(at++) = i;
  }
  return order;
}

template <class Rules>
Ref outcome_texts_of(const Rules& pass) {
  return capi::tuple_from(report_order(pass), [](std::size_t i) { return capi::boxed(Rules::kOutcomeNames[i]); });
}

// ---- The exact end of a run ------------------------------------------------------------

PyStructSequence_Field solution_fields[] = {
    {"outcomes", "the probability of each outcome text, in the order a report shows them: the goal's first"},
    {"goal_outcome", "the outcome text of a run that reaches its goal"},
    {"initial_balance", "the balance a run starts from: round(initial_balance, 2)"},
    {"expected_balance", "the mean final balance"},
    {"expected_spins", "the mean number of spins"},
    {"balances", "the final balances in ascending order, as packed native doubles"},
    {"probabilities", "the probability of each of those balances, as packed native doubles"},
    {"chain", "the size of the chain worked out: states, levels, peak memory in bytes, ..."},
    {"expected_staked", "the mean of the stakes a run is charged, in all"},
    {nullptr, nullptr},
};
PyStructSequence_Desc solution_desc = {
    "kestrel_odds._engine.Solution", "The exact end of a run with one setting, as solve() works it out.",
    solution_fields, static_cast<int>(std::size(solution_fields) - 1)};

// The probability of each outcome (by the pass's codes) and the mean final
// balance of a run's ends, each a compensated sum: as good as one rounding of
// the exact sum, in whatever order its terms come.
struct EndSums {
  std::array<Sum, kOutcomeCodes> by_outcome{};
  Sum balance;
  explicit EndSums(const std::vector<Final>& finals) {
    for (const Final& f : finals) {
      by_outcome.at(static_cast<std::size_t>(f.outcome)).add(f.probability);
      balance.add_product(from_cents(f.cents), f.probability);
    }
  }
};

// The mean change of a run's ends from `initial`, as expected_change() works
// it out from solve()'s packed balances: the probabilities of one balance
// merged, then the one mean of a run's changes.
double mean_change(const std::vector<Final>& finals, double initial) {
  const std::int64_t start = to_cents(initial);
  RunChanges changes;
  for (std::size_t i = 0; i < finals.size();) {
    double p = 0;
    const double balance = from_cents(finals[i].cents);
    for (; i < finals.size() && from_cents(finals[i].cents) == balance; ++i) p += finals[i].probability;
    changes.cents.push_back(to_cents(balance) - start);
    changes.probability.push_back(p);
  }
  return expected_change_of(changes);
}

// The outcomes in the order a report shows them (the goal's first), each kept a probability.
template <class Rules>
Ref outcome_probabilities(const Rules& pass, const std::array<double, kOutcomeCodes>& by_outcome) {
  return capi::tuple_from(report_order(pass), [&](std::size_t i) { return capi::boxed(probability(by_outcome.at(i))); });
}

template <class Rules>
Ref solution(const State& state, const Rules& pass, const Amounts& a, const ChainResult& r) {
  const EndSums sums(r.finals);
  std::vector<double> balances;
  std::vector<double> probabilities;
  for (const Final& f : r.finals) {  // ascending by balance: merge the outcomes of one balance
    const double balance = from_cents(f.cents);
    if (!balances.empty() && balances.back() == balance) {
      probabilities.back() += f.probability;
    } else {
      balances.push_back(balance);
      probabilities.push_back(f.probability);
    }
  }

  Ref outcomes = capi::check(PyDict_New());
  for (const std::size_t i : report_order(pass)) {
    capi::set_item(outcomes.get(), Rules::kOutcomeNames[i], probability(sums.by_outcome.at(i).value()));
  }
  Ref chain = capi::check(PyDict_New());
  capi::set_item(chain.get(), "states", r.states);
  capi::set_item(chain.get(), "levels", r.tiers);
  capi::set_item(chain.get(), "levels_replayed", r.tiers_replayed);
  capi::set_item(chain.get(), "peak_level_states", r.peak_tier_states);
  capi::set_item(chain.get(), "peak_pending_levels", r.peak_pending);
  capi::set_item(chain.get(), "peak_bytes", r.peak_bytes);
  capi::set_item(chain.get(), "final_balances", balances.size());
  // How deep runs go, and the first step up to there whose money is rounded
  // to cents (0 for none): what a report tells beside the house's take.
  capi::set_item(chain.get(), "deepest_step", r.deepest_step);
  const StepMoney money =
      step_money(a.base_unit, std::is_same_v<Rules, SimulatorPass> ? MoneyOf::kSimulator : MoneyOf::kLive);
  int rounded_from = 0;
  for (int step = 1; step <= std::min(r.deepest_step, kMaxStep) && rounded_from == 0; ++step) {
    if (money.rounds[step]) rounded_from = step;
  }
  capi::set_item(chain.get(), "rounded_from_step", rounded_from);

  return capi::struct_sequence_of(state.solution, std::move(outcomes), Rules::kOutcomeNames[goal_outcome(pass)],
                                  a.initial, sums.balance.value(), r.expected_spins, capi::packed(balances),
                                  packed_probabilities(probabilities), std::move(chain),
                                  static_cast<double>(r.expected_staked) / 100.0);
}

// ---- The risk along a run -------------------------------------------------------------

// The risk's limits, from the chain's: half as many states as a tier may
// hold (each state keeps its moves), four values per final, and sixteen
// units of work per state of the chain's (a unit takes some 8 ns, a state
// of the chain 100 to 160 ns: about the same time in all).
RiskLimits risk_limits(const Limits& l) {
  const auto times = [](auto n, unsigned k) {  // (saturated: a limit given as huge stays huge)
    constexpr auto kMost = std::numeric_limits<decltype(n)>::max();
    return n > kMost / k ? kMost : k * n;
  };
  return {std::max<std::size_t>(1, l.tier_states / 2), times(l.finals, 4U), times(l.states, 16U)};
}

}  // namespace

// ---- The functions -------------------------------------------------------------------

Ref solve(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
          PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
          PyObject* finals, PyObject* progress) {
  const Setting s = taken_setting(base_unit, initial_balance, goal, max_loss, rules, max_street, tier_states, tiers,
                                  states, finals, progress);
  return with_pass(s, [&](const auto& pass) {
    const ChainResult r = unlocked(module, s.progress, [&](const Poll& poll, capi::Released&) {
      return solve_chain(pass, s.amounts.initial, s.amounts.target(), s.limits, poll);
    });
    return solution(state_of(module), pass, s.amounts, r);
  });
}

Ref solve_goals(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goals, PyObject* max_loss,
                PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
                PyObject* finals, PyObject* progress) {
  const Ref each = capi::check(PySequence_Tuple(goals));
  const Py_ssize_t count = PyTuple_GET_SIZE(each.get());
  if (count == 0) refuse(PyExc_ValueError, "goals is empty: there is no goal to work out");
  // Each goal's setting checked as solve() checks it; the chain is the largest goal's.
  std::vector<Setting> settings;
  std::vector<GoalRead> reads;
  std::size_t largest = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    settings.push_back(taken_setting(base_unit, initial_balance, PyTuple_GET_ITEM(each.get(), i), max_loss, rules,
                                     max_street, tier_states, tiers, states, finals, progress));
    reads.push_back({.from = cents_from(settings.back().amounts.target())});
    if (reads.back().from > reads[largest].from) largest = reads.size() - 1;
  }
  const Setting& s = settings[largest];
  const std::int64_t largest_from = reads[largest].from;
  return with_pass(s, [&](const auto& pass) {
    std::exception_ptr refused;
    const ChainResult r = unlocked(module, s.progress, [&](const Poll& poll, capi::Released&) {
      try {
        return solve_chain_goals(pass, s.amounts.initial, s.amounts.target(), static_cast<int>(goal_outcome(pass)), reads,
                           s.limits, poll);
      } catch (const TooLarge&) {
        refused = std::current_exception();
      } catch (const Unsolvable&) {
        refused = std::current_exception();
      }
      for (GoalRead& g : reads) g.read = false;
      return ChainResult{};
    });
    std::array<double, kOutcomeCodes> largest_outcomes{};
    const EndSums sums(r.finals);
    const double largest_change = mean_change(r.finals, s.amounts.initial);
    for (std::size_t o = 0; o < largest_outcomes.size(); ++o) largest_outcomes.at(o) = sums.by_outcome.at(o).value();
    const Ref error = refused ? refused_error(module, refused) : Ref::borrow(Py_None);
    const Ref answers = capi::tuple_from(reads, [&](const GoalRead& g) -> Ref {
      if (g.from == largest_from) {  // the largest's own chain (one goal's target each balance)
        if (refused) return Ref::borrow(error.get());
        return capi::tuple_of(outcome_probabilities(pass, largest_outcomes), sums.balance.value(), largest_change,
                              r.expected_spins, static_cast<double>(r.expected_staked) / 100.0);
      }
      if (!g.read) return Ref::borrow(Py_None);
      return capi::tuple_of(outcome_probabilities(pass, g.by_outcome), g.expected_balance,
                            g.expected_change / 100.0, g.expected_spins, g.expected_staked / 100.0);
    });
    return capi::tuple_of(outcome_texts_of(pass), s.amounts.initial, answers);
  });
}

Ref risk(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
         PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
         PyObject* finals, PyObject* progress) {
  const Setting s = taken_setting(base_unit, initial_balance, goal, max_loss, rules, max_street, tier_states, tiers,
                                  states, finals, progress);
  return with_pass(s, [&](const auto& pass) {
    RiskResult r = unlocked(module, s.progress, [&](const Poll& poll, capi::Released&) {
      return solve_risk(pass, s.amounts.initial, s.amounts.target(), s.limits, risk_limits(s.limits), poll);
    });
    std::vector<double> balances;
    balances.reserve(r.drawdown_cents.size());
    for (const std::int64_t cents : r.drawdown_cents) balances.push_back(from_cents(cents));
    return capi::tuple_of(capi::packed(balances), capi::packed(r.drawdown), packed_probabilities(r.spins),
                          r.spins_left, r.states, packed_probabilities(r.spins_goal));
  });
}

Ref check_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                  PyObject* rules, PyObject* max_street) {
  const CheckedSetting s = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const Amounts a = rounded_amounts(s.base_unit, s.initial_balance, s.goal, s.max_loss);
  return capi::tuple_of(a.initial, a.target(), a.floor(), to_cents(a.initial), to_cents(a.goal),
                        to_cents(a.max_loss));
}

namespace {
// The text of a name a caller gives for its refusals.
const char* name_text(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    const Ref type = type_name(name);
    refuse(PyExc_TypeError, "name must be a str, not %U", type.get());
  }
  const char* const text = PyUnicode_AsUTF8(name);
  if (text == nullptr) throw capi::PyError{};
  return text;
}
}  // namespace

Ref real_number(PyObject* name, PyObject* value) { return capi::boxed(real(name_text(name), value)); }

Ref cents(PyObject* name, PyObject* value) {
  const double x = real(name_text(name), value);
  if (std::fabs(x) >= kBalanceLimit) return capi::boxed(x < 0 ? -kOutOfReach : kOutOfReach);
  return capi::boxed(to_cents(NativeMoney::round(x)));
}

// The base-unit eligibility of the search, with the comparisons the host's
// own code makes, on the values the amounts hold (a NaN is never eligible);
// amounts of other kinds are refused as the setting's check refuses them.
namespace {
struct NoHostMath {};  // the eligibility needs no math.floor
}  // namespace

Ref eligible(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  const Ref b = held_number("base_unit", base_unit);
  const Ref i = held_number("initial_balance", initial_balance);
  const Ref g = held_number("goal", goal);
  const Ref m = held_number("max_loss", max_loss);
  return capi::boxed(eligible_base_unit<PyNumbers<NoHostMath>>(py::Obj(b), py::Obj(i), py::Obj(g), py::Obj(m)));
}

// Any whole counts: a band of estimates may be asked of any number of runs.
Ref estimate(PyObject* successes_arg, PyObject* runs_arg) {
  // The value an int holds, whatever a subclass's own methods answer.
  const auto whole = [](const char* name, PyObject* v) {
    if (!PyLong_Check(v)) {
      const Ref type = type_name(v);
      refuse(PyExc_TypeError, "%s must be an int, not %U", name, type.get());
    }
    return capi::check(PyNumber_Index(v));
  };
  const Ref runs_held = whole("runs", runs_arg);
  const Ref successes_held = whole("successes", successes_arg);
  PyObject* runs = runs_held.get();
  PyObject* successes = successes_held.get();
  const auto less = [](PyObject* a, PyObject* b) {
    const int r = PyObject_RichCompareBool(a, b, Py_LT);
    capi::check_status(r);
    return r != 0;
  };
  const Ref zero = capi::check(PyLong_FromLong(0));
  const Ref one = capi::check(PyLong_FromLong(1));
  if (less(runs, one.get()) || less(successes, zero.get()) || less(runs, successes)) {
    refuse(PyExc_ValueError, "successes must lie within 0 and runs, and runs be at least 1");
  }
  // Counts whose percentage a double division gives exactly as the
  // interpreter's does: 100 * successes and runs within 2**53.
  constexpr long long kExact = 1LL << 53;
  int overflow = 0;
  const long long of = PyLong_AsLongLongAndOverflow(runs, &overflow);
  if (of == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow == 0 && of <= kExact) {
    const long long won = PyLong_AsLongLong(successes);  // (at most runs)
    if (won == -1 && PyErr_Occurred()) throw capi::PyError{};
    if (won <= kExact / 100) return capi::boxed(estimate_percentage(won, of));
  }
  // Larger counts: the interpreter's own division of the ints, correctly rounded.
  const Ref hundred = capi::check(PyLong_FromLong(100));
  const Ref scaled = capi::check(PyNumber_Multiply(successes, hundred.get()));
  const Ref percent = capi::check(PyNumber_TrueDivide(scaled.get(), runs));
  return capi::boxed(estimate_percentage(PyFloat_AS_DOUBLE(percent.get())));
}

Ref default_limits() {
  const Limits l;
  return capi::tuple_of(l.tier_states, l.tiers, l.states, l.finals);
}

Ref solution_type() {
  return capi::check(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&solution_desc)));
}

Ref outcome_texts() {
  const Amounts any = rounded_amounts(1, 1, 1, 1);
  Ref outcomes = capi::check(PyDict_New());
  capi::set_item(outcomes.get(), kSimulatorRules, outcome_texts_of(SimulatorPass(any)));
  capi::set_item(outcomes.get(), kLiveRules, outcome_texts_of(LivePass(any, std::nullopt)));
  return outcomes;
}

}  // namespace kestrel::odds
