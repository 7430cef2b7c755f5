// kestrel_odds._engine: the exact chain of a run, for the package's Python
// side. Every argument is checked here, so that a direct call is as safe as
// exact_odds: a setting is converted to the value a run's arithmetic sees
// before it is checked, and the chain runs without the interpreter lock.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/binder.hpp"
#include "capi/boundary.hpp"
#include "capi/call.hpp"
#include "capi/functions.hpp"
#include "capi/ref.hpp"
#include "capi/unlocked.hpp"
#include "chain.hpp"
#include "goal_count.hpp"
#include "passes.hpp"
#include "py_best_play.hpp"
#include "records.hpp"
#include "replay.hpp"
#include "risk.hpp"
#include "season.hpp"
#include "step_money.hpp"
#include "strategy/py_numbers.hpp"
#include "strategy/rules.hpp"
#include "watch.hpp"

namespace kestrel::odds {
namespace {

using capi::Ref;

// ---- Module state ----------------------------------------------------------------

struct State {
  PyObject* too_large;  // ChainTooLarge
  PyObject* solution;   // Solution, the type of solve()'s result
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// The rule sets, by the names the package takes.
constexpr const char* kSimulatorRules = "simulator";
constexpr const char* kLiveRules = "live";

// ---- The settings -----------------------------------------------------------------

template <class... A>
[[noreturn]] void refuse(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw capi::PyError{};
}

Ref type_name(PyObject* v) { return capi::check(PyType_GetName(Py_TYPE(v))); }

// A setting as the run's arithmetic sees it: the value an int or a float
// holds, whatever a subclass's own methods (__float__, __abs__, ...) answer.
// nullopt for an int beyond the float range.
std::optional<double> held_value(const char* name, PyObject* v) {
  if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "%s must be an int or a float, not %U", name, type.get());
  }
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  const double d = PyLong_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw capi::PyError{};
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// The held value's text in a refusal, as int's or float's own repr writes it.
Ref shown(PyObject* v) { return capi::check(PyLong_Check(v) ? PyLong_Type.tp_repr(v) : PyFloat_Type.tp_repr(v)); }

constexpr auto kShownLimit = static_cast<long long>(kAmountLimit);

double amount(const char* name, PyObject* v) {
  const std::optional<double> d = held_value(name, v);
  if (!d) refuse(PyExc_ValueError, "%s must lie within %s%lld, got an int beyond the float range", name, "±", kShownLimit);
  if (!std::isfinite(*d)) refuse(PyExc_ValueError, "%s must be a finite number, got %U", name, shown(v).get());
  if (std::fabs(*d) > kAmountLimit) {
    refuse(PyExc_ValueError, "%s must lie within %s%lld, got %U", name, "±", kShownLimit, shown(v).get());
  }
  return *d;
}

bool is_live(PyObject* rules) {
  if (PyUnicode_Check(rules)) {
    if (PyUnicode_CompareWithASCIIString(rules, kLiveRules) == 0) return true;
    if (PyUnicode_CompareWithASCIIString(rules, kSimulatorRules) == 0) return false;
  }
  refuse(PyExc_ValueError, "rules must be '%s' or '%s', got %R", kSimulatorRules, kLiveRules, rules);
}

// The table limit in units per street; none without one.
std::optional<double> max_street_of(PyObject* v, bool live) {
  if (v == Py_None) return std::nullopt;
  if (!live) refuse(PyExc_ValueError, "max_street applies to the live rules only (rules='%s')", kLiveRules);
  const std::optional<double> d = held_value("max_street", v);
  if (!d) refuse(PyExc_ValueError, "max_street must lie within the float range, got an int beyond it");
  if (std::isnan(*d)) refuse(PyExc_ValueError, "max_street must be a number, got nan");
  return d;
}

// The refusal being raised names the setting it refuses in its `setting`
// attribute (the message opens with that name): a caller that calls the
// setting otherwise (a command's BALANCE) puts its own name in its place.
void name_refused(const char* name) {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  const Ref text = capi::check(PyUnicode_FromString(name));
  capi::check_status(PyObject_SetAttrString(raised.get(), "setting", text.get()));
  PyErr_SetRaisedException(raised.release());
}

template <class Check>
auto named(const char* name, const Check& check) {
  try {
    return check();
  } catch (const capi::PyError&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) name_refused(name);
    throw;
  }
}

// A setting as the engine takes it, every value checked, in this order.
struct CheckedSetting {
  double base_unit, initial_balance, goal, max_loss;  // as given
  bool live;
  std::optional<double> street_limit;
};

CheckedSetting checked_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                               PyObject* rules, PyObject* max_street) {
  CheckedSetting s{};
  s.base_unit = named("base_unit", [&] { return amount("base_unit", base_unit); });
  s.initial_balance = named("initial_balance", [&] { return amount("initial_balance", initial_balance); });
  s.goal = named("goal", [&] { return amount("goal", goal); });
  s.max_loss = named("max_loss", [&] { return amount("max_loss", max_loss); });
  if (!(s.base_unit > 0)) {
    named("base_unit", [&] {
      refuse(PyExc_ValueError, "base_unit must be greater than zero, got %U", shown(base_unit).get());
      return 0;
    });
  }
  s.live = named("rules", [&] { return is_live(rules); });
  s.street_limit = named("max_street", [&] { return max_street_of(max_street, s.live); });
  return s;
}

// One of the chain's limits: a whole number of at least 1. One beyond what
// the engine can count is no limit at all.
template <class N>
N limit(PyObject* v) {
  if (!PyLong_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "limits must be ints, not %U", type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow > 0) return std::numeric_limits<N>::max();
  if (overflow < 0 || n < 1) refuse(PyExc_ValueError, "limits must be at least 1");
  return static_cast<N>(n);
}

PyObject* progress_of(PyObject* v) {
  if (v == Py_None) return nullptr;
  if (!PyCallable_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "progress must be callable or None, not %U", type.get());
  }
  return v;
}

// ---- The chain, without the interpreter lock --------------------------------------

// The chain touches no Python object: the rules' money was worked out when
// the pass was made, with the lock held.
template <class Rules>
ChainResult work_out(const Rules& pass, const Amounts& a, const Limits& limits, Watch& watch) {
  capi::Unlocked unlocked;
  const Poll poll = [&](double done) { watch.poll(unlocked, done); };
  return solve_chain(pass, a.initial, a.target(), limits, poll);
}

// ---- The result ---------------------------------------------------------------------

PyStructSequence_Field solution_fields[] = {
    {"outcomes", "the probability of each outcome text, in the order a report shows them: the goal's first"},
    {"goal_outcome", "the outcome text of a run that reaches its goal"},
    {"initial_balance", "the balance a run starts from: round(initial_balance, 2)"},
    {"expected_balance", "the mean final balance"},
    {"expected_spins", "the mean number of spins"},
    {"balances", "the final balances in ascending order, as packed native doubles"},
    {"probabilities", "the probability of each of those balances, as packed native doubles"},
    {"chain", "the size of the chain worked out: states, levels, peak memory in bytes, ..."},
    {nullptr, nullptr},
};
PyStructSequence_Desc solution_desc = {
    "kestrel_odds._engine.Solution", "The exact end of a run with one setting, as solve() works it out.",
    solution_fields, static_cast<int>(std::size(solution_fields) - 1)};

void set_item(PyObject* dict, const char* key, const Ref& value) {
  capi::check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref doubles(const std::vector<double>& values) {
  return capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                               static_cast<Py_ssize_t>(values.size() * sizeof(double))));
}

// Sums of many small terms can pass the ends of [0, 1] by a few units in the
// last place; a probability shown is kept within them.
double probability(double p) { return std::clamp(p, 0.0, 1.0); }

// The goal's outcome is what the rules answer for a balance past every
// goal; the others follow in the rules' own order.
template <class Rules>
std::size_t goal_outcome(const Rules& pass) {
  return static_cast<std::size_t>(*pass.stop(kOutOfReach, 1, 0, false));
}

// The outcome texts of the rules, in the order a report shows them: the goal's first.
template <class Rules>
Ref outcome_texts(const Rules& pass) {
  constexpr std::size_t kOutcomes = std::size(Rules::kOutcomeNames);
  const std::size_t goal = goal_outcome(pass);
  Ref texts = capi::check(PyTuple_New(static_cast<Py_ssize_t>(kOutcomes)));
  Py_ssize_t at = 0;
  const auto put = [&](std::size_t i) {
    PyTuple_SET_ITEM(texts.get(), at++, capi::check(PyUnicode_FromString(Rules::kOutcomeNames[i])).release());
  };
  put(goal);
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    if (i != goal) put(i);
  }
  return texts;
}

template <class Rules>
Ref solution(const State& state, const Rules& pass, const Amounts& a, const ChainResult& r) {
  constexpr std::size_t kOutcomes = std::size(Rules::kOutcomeNames);
  std::array<double, kOutcomes> by_outcome{};
  std::vector<double> balances;
  std::vector<double> probabilities;
  double expected_balance = 0;
  for (const Final& f : r.finals) {  // ascending by balance: merge the outcomes of one balance
    by_outcome[static_cast<std::size_t>(f.outcome)] += f.probability;
    const double balance = from_cents(f.cents);
    expected_balance += balance * f.probability;
    if (!balances.empty() && balances.back() == balance) {
      probabilities.back() += f.probability;
    } else {
      balances.push_back(balance);
      probabilities.push_back(f.probability);
    }
  }
  for (double& p : probabilities) p = probability(p);

  const std::size_t goal = goal_outcome(pass);
  Ref outcomes = capi::check(PyDict_New());
  set_item(outcomes.get(), Rules::kOutcomeNames[goal], capi::check(PyFloat_FromDouble(probability(by_outcome[goal]))));
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    if (i != goal) {
      set_item(outcomes.get(), Rules::kOutcomeNames[i], capi::check(PyFloat_FromDouble(probability(by_outcome[i]))));
    }
  }
  Ref chain = capi::check(PyDict_New());
  set_item(chain.get(), "states", capi::check(PyLong_FromUnsignedLongLong(r.states)));
  set_item(chain.get(), "levels", capi::check(PyLong_FromUnsignedLongLong(r.levels)));
  set_item(chain.get(), "levels_replayed", capi::check(PyLong_FromUnsignedLongLong(r.levels_replayed)));
  set_item(chain.get(), "peak_level_states", capi::check(PyLong_FromSize_t(r.peak_level_states)));
  set_item(chain.get(), "peak_pending_levels", capi::check(PyLong_FromSize_t(r.peak_pending)));
  set_item(chain.get(), "peak_bytes", capi::check(PyLong_FromSize_t(r.peak_bytes)));
  set_item(chain.get(), "final_balances", capi::check(PyLong_FromSize_t(balances.size())));

  const std::array<Ref, std::size(solution_fields) - 1> fields{
      std::move(outcomes),
      capi::check(PyUnicode_FromString(Rules::kOutcomeNames[goal])),
      capi::check(PyFloat_FromDouble(a.initial)),
      capi::check(PyFloat_FromDouble(expected_balance)),
      capi::check(PyFloat_FromDouble(r.expected_spins)),
      doubles(balances),
      doubles(probabilities),
      std::move(chain),
  };
  Ref result = capi::check(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(state.solution)));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    PyStructSequence_SetItem(result.get(), static_cast<Py_ssize_t>(i), Ref(fields[i]).release());
  }
  return result;
}

template <class Rules>
Ref answer(const State& state, const Rules& pass, const Amounts& a, const Limits& limits, PyObject* progress) {
  Watch watch(progress);
  const ChainResult r = work_out(pass, a, limits, watch);
  watch.finish();
  return solution(state, pass, a, r);
}

// ---- The functions -------------------------------------------------------------------

// The arguments of every function of a setting (solve, risk), in their order.
constexpr std::array<const char*, 11> kSettingArguments{
    "base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "level_states", "levels", "states",
    "finals", "progress"};
constexpr capi::Signature<11> kSolve{"solve", kSettingArguments};

// A call's setting, checked as a run's arithmetic sees it, then
// work(state, pass, amounts, limits, progress) with the pass of its rules;
// the engine's refusals raised as the package's errors.
template <class Work>
Ref on_setting(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
               PyObject* rules, PyObject* max_street, PyObject* level_states, PyObject* levels, PyObject* states,
               PyObject* finals, PyObject* progress, const Work& work) {
  const CheckedSetting s = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const Limits l{limit<std::size_t>(level_states), limit<std::size_t>(levels), limit<std::uint64_t>(states),
                 limit<std::size_t>(finals)};
  PyObject* const report_to = progress_of(progress);

  const State& state = state_of(module);
  const Amounts a = rounded_amounts(s.base_unit, s.initial_balance, s.goal, s.max_loss);
  try {
    if (s.live) return work(state, LivePass(a, s.street_limit), a, l, report_to);
    return work(state, SimulatorPass(a), a, l, report_to);
  } catch (const TooLarge& e) {
    refuse(state.too_large, "%s", e.what());
  } catch (const Unsolvable& e) {
    refuse(PyExc_ValueError, "%s", e.what());
  }
}

Ref solve(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
          PyObject* rules, PyObject* max_street, PyObject* level_states, PyObject* levels, PyObject* states,
          PyObject* finals, PyObject* progress) {
  return on_setting(module, base_unit, initial_balance, goal, max_loss, rules, max_street, level_states, levels,
                    states, finals, progress,
                    [](const State& state, const auto& pass, const Amounts& a, const Limits& l, PyObject* report_to) {
                      return answer(state, pass, a, l, report_to);
                    });
}

// The base-unit eligibility of the search, on the values as given and with
// the comparisons the host's own code makes (a NaN is never eligible).
struct NoHostMath {};  // the eligibility needs no math.floor
constexpr capi::Signature<4> kEligible{"eligible", {"base_unit", "initial_balance", "goal", "max_loss"}};

Ref eligible(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  const bool yes = eligible_base_unit<PyNumbers<NoHostMath>>(py::Obj(base_unit), py::Obj(initial_balance),
                                                            py::Obj(goal), py::Obj(max_loss));
  return capi::Ref::borrow(yes ? Py_True : Py_False);
}

// ---- Replays of a record ---------------------------------------------------------------

constexpr capi::Signature<10> kReplay{
    "replay",
    {"results", "base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "choice", "points",
     "progress"}};

// The bytes of a bytes-like object of single bytes ('B', 'b' or 'c'),
// while it is held; memory of wider items is refused, never read byte by byte.
class HeldBytes {
 public:
  explicit HeldBytes(PyObject* v) {
    capi::check_status(PyObject_GetBuffer(v, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS));
    const std::string given = view_.format == nullptr ? "B" : view_.format;
    const std::string_view format = given.find_first_of("@=<>!") == 0 ? std::string_view(given).substr(1) : given;
    signed_ = format == "b";
    if (view_.itemsize != 1 || !(signed_ || format == "B" || format == "c")) {
      PyBuffer_Release(&view_);
      refuse(PyExc_TypeError,
             "results must be bytes or memory of single bytes (format 'B', 'b' or 'c'), not memory of format '%s'",
             given.c_str());
    }
  }
  ~HeldBytes() { PyBuffer_Release(&view_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  // A byte's value as its format has it.
  int value(std::size_t i) const {
    const std::uint8_t b = bytes()[i];
    return signed_ ? static_cast<int>(static_cast<std::int8_t>(b)) : b;
  }

 private:
  Py_buffer view_{};
  bool signed_ = false;
};

// The street `choice` draws among `free`, with the lock held: one of them.
long long drawn_street(PyObject* choice, const std::vector<long long>& free) {
  Ref offered = capi::check(PyList_New(static_cast<Py_ssize_t>(free.size())));
  for (std::size_t i = 0; i < free.size(); ++i) {
    PyList_SET_ITEM(offered.get(), static_cast<Py_ssize_t>(i), capi::check(PyLong_FromLongLong(free[i])).release());
  }
  const Ref drawn = capi::call(choice, offered);
  if (PyLong_CheckExact(drawn.get())) {
    const long long street = PyLong_AsLongLong(drawn.get());
    if (street == -1 && PyErr_Occurred()) PyErr_Clear();
    if (std::find(free.begin(), free.end(), street) != free.end()) return street;
  }
  refuse(PyExc_ValueError, "choice must return one of the streets it is given, got %R", drawn.get());
}

// A column of runs as packed native values; the column is emptied as it is
// copied, so that no more than one column is held twice.
template <class T>
Ref column(std::deque<T>& values) {
  Ref out = capi::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  std::copy(values.begin(), values.end(), reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())));
  std::deque<T>().swap(values);
  return out;
}

template <class Names>
Ref texts(const Names& names) {
  Ref out = capi::check(PyTuple_New(std::ssize(names)));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), capi::check(PyUnicode_FromString(names[i])).release());
  }
  return out;
}

Ref replayed(Replay& r, const PocketCounts& pockets, bool live, std::size_t points, double initial) {
  Ref counts = capi::check(PyTuple_New(static_cast<Py_ssize_t>(kPocketCount)));
  for (std::size_t i = 0; i < kPocketCount; ++i) {
    PyTuple_SET_ITEM(counts.get(), static_cast<Py_ssize_t>(i), capi::check(PyLong_FromLongLong(pockets.counts[i])).release());
  }
  const std::array<Ref, 8> items{
      column(r.runs.ends),
      column(r.runs.outcomes),
      column(r.runs.final_balances),
      capi::check(PyLong_FromLongLong(r.leftover)),
      std::move(counts),
      points > 0 ? doubles(r.balances) : Ref::borrow(Py_None),
      live ? texts(LivePass::kOutcomeNames) : texts(SimulatorPass::kOutcomeNames),
      capi::check(PyFloat_FromDouble(initial)),
  };
  Ref result = capi::check(PyTuple_New(std::ssize(items)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), Ref(items[i]).release());
  }
  return result;
}

// The most balances to keep: a whole number of at least 0.
std::size_t points_of(PyObject* v) {
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "points must be an int, not %U", type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow < 0 || (overflow == 0 && n < 0)) refuse(PyExc_ValueError, "points must be at least 0");
  return overflow > 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n);
}

Ref replay(PyObject* results, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           PyObject* rules, PyObject* max_street, PyObject* choice, PyObject* points, PyObject* progress) {
  const CheckedSetting checked = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const ReplaySettings s{checked.base_unit, PyFloat_Check(base_unit) != 0, checked.initial_balance, checked.goal,
                         checked.max_loss};
  const bool live = checked.live;
  const std::optional<double> street_limit = checked.street_limit;
  if (live && !PyCallable_Check(choice)) {
    const Ref type = type_name(choice);
    refuse(PyExc_TypeError, "choice must be callable under the live rules, not %U", type.get());
  }
  const std::size_t kept = points_of(points);
  PyObject* const report_to = progress_of(progress);
  const HeldBytes held(results);
  // Bytes cannot change; anything else is copied, since another thread may
  // write into a bytearray while the lock is released.
  std::vector<std::uint8_t> copy;
  if (!PyBytes_CheckExact(results)) copy.assign(held.bytes().begin(), held.bytes().end());
  const std::span<const std::uint8_t> record = PyBytes_CheckExact(results) ? held.bytes() : std::span(copy);
  Replay r;
  PocketCounts pockets;
  Watch watch(report_to);
  try {
    capi::Unlocked unlocked;  // the lock comes back before the result is made
    pockets = count_pockets(record);
    if (!pockets.stray) {
      const Poll poll = [&](double done) { watch.poll(unlocked, done); };
      const DrawStreet draw = [&](const std::vector<long long>& free) {
        long long street = 0;
        unlocked.locked([&] { street = drawn_street(choice, free); });
        return street;
      };
      r = live ? replay_live(s, street_limit, record, kept, draw, poll) : replay_simulator(s, record, kept, poll);
    }
  } catch (const Unplayable& e) {
    refuse(PyExc_ValueError, "%s", e.what());
  }
  if (pockets.stray) {
    refuse(PyExc_ValueError, "result %zu is %d, not a number of the wheel (0 to 36)", *pockets.stray,
           held.value(*pockets.stray));
  }
  watch.finish();
  return replayed(r, pockets, live, kept, NativeMoney::round(s.initial_balance));
}

// ---- Reading a record ---------------------------------------------------------------------

constexpr capi::Signature<4> kReadRecord{"read_record", {"fd", "column", "field_limit", "progress"}};

constexpr std::array<const char*, 12> kRecordFaults{
    "not_a_result", "empty_line", "no_value", "too_long", "header_too_long", "no_column", "header_is_data",
    "field_too_large", "not_text", "truncated", "no_results", "read_failed"};
static_assert(kRecordFaults.size() == static_cast<std::size_t>(RecordFault::kReadFailed) + 1);

Ref utf8(const std::string& text) {
  return capi::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref read_record(PyObject* fd, PyObject* column, PyObject* field_limit, PyObject* progress) {
  const long descriptor = PyLong_AsLong(fd);
  if (descriptor == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (descriptor < 0 || descriptor > std::numeric_limits<int>::max()) refuse(PyExc_ValueError, "fd must be a file descriptor");
  RecordSource source{static_cast<int>(descriptor), std::nullopt, 0};
  if (column != Py_None) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    capi::check_status(PyBytes_AsStringAndSize(column, &data, &size));
    source.column.emplace(data, static_cast<std::size_t>(size));
  }
  source.field_limit = limit<std::int64_t>(field_limit);
  Watch watch(progress_of(progress));
  RecordRead read;
  {
    capi::Unlocked unlocked;
    const Poll poll = [&](double done) { watch.poll(unlocked, done); };
    const std::function<void()> interrupted = [&] {
      unlocked.locked([] { capi::check_status(PyErr_CheckSignals()); });
    };
    read = read_record(source, poll, interrupted);
  }
  watch.finish();
  if (!read.problem) {
    Ref results = capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(read.results.data()),
                                                        static_cast<Py_ssize_t>(read.results.size())));
    return capi::check(Py_BuildValue("(OO)", results.get(), Py_None));
  }
  const RecordProblem& p = *read.problem;
  Ref names = capi::check(PyList_New(0));
  for (const std::string& name : p.names) capi::check_status(PyList_Append(names.get(), utf8(name).get()));
  const Ref text = utf8(p.text);
  return capi::check(Py_BuildValue("(O(sLOOi))", Py_None, kRecordFaults[static_cast<std::size_t>(p.fault)],
                                   static_cast<long long>(p.line), text.get(), names.get(), p.error));
}

// ---- The settings, for the package -------------------------------------------------

constexpr capi::Signature<6> kCheckSetting{
    "check_setting", {"base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street"}};

Ref check_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                  PyObject* rules, PyObject* max_street) {
  const CheckedSetting s = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const Amounts a = rounded_amounts(s.base_unit, s.initial_balance, s.goal, s.max_loss);
  return capi::check(Py_BuildValue("(ddd)", a.initial, a.target(), a.floor()));
}

constexpr capi::Signature<2> kEstimate{"estimate", {"successes", "runs"}};

// Any whole counts: a band of estimates may be asked of any number of runs.
Ref estimate(PyObject* successes_arg, PyObject* runs_arg) {
  // The value an int holds, whatever a subclass's own methods answer.
  const auto count = [](const char* name, PyObject* v) {
    if (!PyLong_Check(v)) {
      const Ref type = type_name(v);
      refuse(PyExc_TypeError, "%s must be an int, not %U", name, type.get());
    }
    return capi::check(PyNumber_Index(v));
  };
  const Ref runs_held = count("runs", runs_arg);
  const Ref successes_held = count("successes", successes_arg);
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
    if (won <= kExact / 100) return capi::check(PyFloat_FromDouble(estimate_percentage(won, of)));
  }
  // Larger counts: the interpreter's own division of the ints, correctly rounded.
  const Ref hundred = capi::check(PyLong_FromLong(100));
  const Ref scaled = capi::check(PyNumber_Multiply(successes, hundred.get()));
  const Ref percent = capi::check(PyNumber_TrueDivide(scaled.get(), runs));
  return capi::check(PyFloat_FromDouble(estimate_percentage(PyFloat_AS_DOUBLE(percent.get()))));
}

Ref default_limits() {
  const Limits l;
  return capi::check(Py_BuildValue("(nnKn)", static_cast<Py_ssize_t>(l.level_states),
                                   static_cast<Py_ssize_t>(l.levels), static_cast<unsigned long long>(l.states),
                                   static_cast<Py_ssize_t>(l.finals)));
}

// ---- The risk along a run -------------------------------------------------------------

// The risk's limits, from the chain's: half as many states as a level may
// hold (each state keeps its moves), four values per final, and sixteen
// units of work per state of the chain's (a unit takes some 8 ns, a state
// of the chain 100 to 160 ns: about the same time in all).
RiskLimits risk_limits(const Limits& l) {
  const auto times = [](auto n, unsigned k) {  // (saturated: a limit given as huge stays huge)
    constexpr auto kMost = std::numeric_limits<decltype(n)>::max();
    return n > kMost / k ? kMost : k * n;
  };
  return {std::max<std::size_t>(1, l.level_states / 2), times(l.finals, 4U), times(l.states, 16U)};
}

template <class Rules>
Ref risk_answer(const Rules& pass, const Amounts& a, const Limits& limits, PyObject* progress) {
  Watch watch(progress);
  RiskResult r;
  {
    capi::Unlocked unlocked;
    const Poll poll = [&](double done) { watch.poll(unlocked, done); };
    r = solve_risk(pass, a.initial, risk_limits(limits), poll);
  }
  watch.finish();
  std::vector<double> balances;
  balances.reserve(r.drawdown_cents.size());
  for (const std::int64_t cents : r.drawdown_cents) balances.push_back(from_cents(cents));
  for (double& p : r.spins) p = probability(p);
  for (double& p : r.spins_goal) p = probability(p);
  const std::array<Ref, 6> items{
      doubles(balances),
      doubles(r.drawdown),
      doubles(r.spins),
      capi::check(PyFloat_FromDouble(r.spins_left)),
      capi::check(PyLong_FromUnsignedLongLong(r.states)),
      doubles(r.spins_goal),
  };
  Ref result = capi::check(PyTuple_New(std::ssize(items)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), Ref(items[i]).release());
  }
  return result;
}

constexpr capi::Signature<11> kRisk{"risk", kSettingArguments};

Ref risk(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
         PyObject* rules, PyObject* max_street, PyObject* level_states, PyObject* levels, PyObject* states,
         PyObject* finals, PyObject* progress) {
  return on_setting(module, base_unit, initial_balance, goal, max_loss, rules, max_street, level_states, levels,
                    states, finals, progress,
                    [](const State&, const auto& pass, const Amounts& a, const Limits& l, PyObject* report_to) {
                      return risk_answer(pass, a, l, report_to);
                    });
}

// ---- A season of runs ----------------------------------------------------------------

constexpr capi::Signature<7> kSeason{
    "season", {"balances", "probabilities", "initial_balance", "runs", "cells", "work", "progress"}};

// The packed doubles of a bytes-like object, copied while it is held.
std::vector<double> packed_doubles(const char* name, PyObject* v) {
  const HeldBytes held(v);
  const std::span<const std::uint8_t> bytes = held.bytes();
  if (bytes.size() % sizeof(double) != 0) {
    refuse(PyExc_ValueError, "%s must hold packed doubles, got %zd bytes", name, std::ssize(bytes));
  }
  std::vector<double> values(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(values.data()));
  return values;
}

Ref season(PyObject* module, PyObject* balances, PyObject* probabilities, PyObject* initial_balance, PyObject* runs, PyObject* cells,
                PyObject* work, PyObject* progress) {
  const std::vector<double> b = packed_doubles("balances", balances);
  const std::vector<double> p = packed_doubles("probabilities", probabilities);
  const double initial = amount("initial_balance", initial_balance);
  if (b.empty() || b.size() != p.size()) {
    refuse(PyExc_ValueError, "balances and probabilities must be as many, and not none (%zd and %zd)",
           std::ssize(b), std::ssize(p));
  }
  RunChanges changes;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!(std::fabs(b[i]) <= kAmountLimit)) refuse(PyExc_ValueError, "balance %zd is not within the amounts' limit", i);
    if (!(p[i] >= 0 && p[i] <= 1)) refuse(PyExc_ValueError, "probability %zd does not lie within 0 and 1", i);
    const std::int64_t cents = to_cents(b[i]) - to_cents(initial);
    if (!changes.cents.empty() && cents <= changes.cents.back()) {
      refuse(PyExc_ValueError, "balances must be strictly ascending in whole cents (balance %zd)", i);
    }
    changes.cents.push_back(cents);
    changes.probability.push_back(p[i]);
  }
  const SeasonLimits limits{limit<std::size_t>(cells), limit<std::uint64_t>(work)};
  const auto n = limit<std::int64_t>(runs);
  Watch watch(progress_of(progress));
  SeasonResult r;
  try {
    capi::Unlocked unlocked;
    const Poll poll = [&](double done) { watch.poll(unlocked, done); };
    r = solve_season(changes, n, limits, poll);
  } catch (const TooLarge& e) {
    refuse(state_of(module).too_large, "%s", e.what());
  }
  watch.finish();
  const Ref total = doubles(r.total);
  const Ref stopped = doubles(r.stopped);
  const Ref short_of = doubles(r.runs_short);
  return capi::check(Py_BuildValue("(LLOLOO)", static_cast<long long>(r.low), static_cast<long long>(r.grain),
                                   total.get(), static_cast<long long>(r.stop_grain), stopped.get(), short_of.get()));
}

// ---- The goal count of a record ---------------------------------------------------

constexpr capi::Signature<6> kGoalCount{"goal_count", {"goal", "other", "left", "results", "work", "progress"}};

Ref goal_count(PyObject* module, PyObject* goal, PyObject* other, PyObject* left, PyObject* results, PyObject* work,
               PyObject* progress) {
  RunLengths run{packed_doubles("goal", goal), packed_doubles("other", other), 0.0};
  run.left = PyFloat_AsDouble(left);
  if (run.left == -1.0 && PyErr_Occurred()) throw capi::PyError{};
  if (run.goal.size() != run.other.size() || run.goal.empty()) {
    refuse(PyExc_ValueError, "goal and other must be as many, and not none (%zd and %zd)", std::ssize(run.goal),
           std::ssize(run.other));
  }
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
  if (run.goal[0] != 0 || run.other[0] != 0) refuse(PyExc_ValueError, "a run must last at least one spin");
  if (!PyLong_Check(results)) {
    const Ref type = type_name(results);
    refuse(PyExc_TypeError, "results must be an int, not %U", type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(results, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow != 0 || n < 0) refuse(PyExc_ValueError, "results must be a count of results, 0 or more");
  const GoalCountLimits limits{limit<std::uint64_t>(work)};
  Watch watch(progress_of(progress));
  std::vector<double> count;
  try {
    capi::Unlocked unlocked;
    const Poll poll = [&](double done) { watch.poll(unlocked, done); };
    count = solve_goal_count(run, n, limits, poll);
  } catch (const TooLarge& e) {
    refuse(state_of(module).too_large, "%s", e.what());
  }
  watch.finish();
  for (double& p : count) p = probability(p);
  return doubles(count);
}

PyMethodDef functions[] = {
    capi::module_keyword_function<kSolve, solve>(
        "solve(base_unit, initial_balance, goal, max_loss, rules, max_street, level_states, levels, states, "
        "finals, progress)\n--\n\n"
        "The exact end of a run with these settings, within these limits of the chain; `progress`, when not "
        "None, is called with the fraction of the work done, about ten times a second and with 1.0 at the end."),
    capi::keyword_function<kEligible, eligible>(
        "eligible(base_unit, initial_balance, goal, max_loss)\n--\n\n"
        "Whether the base-unit search takes this base unit: at most the goal, the balance and the loss limit "
        "(compared in that order, as given), and above zero."),
    capi::keyword_function<kReplay, replay>(
        "replay(results, base_unit, initial_balance, goal, max_loss, rules, max_street, choice, points, "
        "progress)\n--\n\n"
        "Runs played back to back over `results` (bytes of numbers 0 to 36): (the runs' ends as packed int64, "
        "their outcomes as indexes of the outcome texts, their final balances as packed doubles, leftover, "
        "the count of each pocket, the balances, the outcome texts, the initial balance as rounded). The "
        "balances (packed doubles; None for `points` 0) are the balance after every result when the record has "
        "at most `points` results, else the lowest and highest of each bucket of results. Under the live "
        "rules `choice` draws the free street after a zero. "
        "`progress`, when not None, is called with the fraction of the work done, about ten times a second and "
        "with 1.0 at the end."),
    capi::keyword_function<kReadRecord, read_record>(
        "read_record(fd, column, field_limit, progress)\n--\n\n"
        "The results of the record read from the file descriptor `fd` to its end, one a line, or in the CSV "
        "column named `column` (UTF-8 bytes; None for one a line): (results as bytes, None), or (None, "
        "(fault, line, text, header names, errno)) for a record refused. "
        "`progress`, when not None, is called with the fraction of the work done, about ten times a second and "
        "with 1.0 at the end."),
    capi::keyword_function<kCheckSetting, check_setting>(
        "check_setting(base_unit, initial_balance, goal, max_loss, rules, max_street)\n--\n\n"
        "Checks a setting as solve() checks it, and raises what solve() would raise for it (the refusal's "
        "`setting` attribute names the setting refused); else the balances a run opens with: "
        "(round(initial_balance, 2), the balance of the goal, the loss floor)."),
    capi::keyword_function<kEstimate, estimate>(
        "estimate(successes, runs)\n--\n\n"
        "What the success estimate answers when `successes` of `runs` runs reach the goal (any whole counts): "
        "a percentage, rounded to 2 decimals."),
    capi::no_argument_function<default_limits>(
        "default_limits", "(level_states, levels, states, finals): the limits of exact odds"),
    capi::module_keyword_function<kRisk, risk>(
        "risk(base_unit, initial_balance, goal, max_loss, rules, max_street, level_states, levels, states, "
        "finals, progress)\n--\n\n"
        "The risk along a run with these settings: (drawdown balances, their probabilities, the probability "
        "of ending after n spins for n = 0, 1, ..., the mass still going after the last, states, the probability "
        "of ending after n spins with the goal reached), the "
        "sequences as packed native doubles."),
    capi::module_keyword_function<kSeason, season>(
        "season(balances, probabilities, initial_balance, runs, cells, work, progress)\n--\n\n"
        "A season of `runs` runs from one run's final balances and their probabilities (packed doubles, "
        "ascending): (least total in cents, cents between totals, P of each total, cents between bankrolls, "
        "P(stopped early) and runs short of `runs` on average for a bankroll of the loss limit plus j of "
        "those, j = 0, 1, ...), the sequences as packed native doubles. "
        "`progress`, when not None, is called with the fraction of the work done, about ten times a second and "
        "with 1.0 at the end."),
    capi::module_keyword_function<kGoalCount, goal_count>(
        "goal_count(goal, other, left, results, work, progress)\n--\n\n"
        "The law of how many runs reach the goal over a record of `results` results from a fair wheel, runs "
        "back to back and one still going at the end not counted, from one run's P(s spins and the goal) and "
        "P(s spins and not the goal), s = 0, 1, ... (packed doubles) and the mass past them: P(K = k) for k = 0, "
        "1, ..., as packed doubles. Refused (ChainTooLarge) when the work is expected to pass `work` products. "
        "`progress`, when not None, is called with the fraction of the work done, about ten times a second and "
        "with 1.0 at the end."),
    best_play_function(),
    best_play_limits_function(),
    {nullptr, nullptr, 0, nullptr},
};

// ---- Loading -----------------------------------------------------------------------------

void add(PyObject* module, const char* name, PyObject* value) {
  capi::check_status(PyModule_AddObjectRef(module, name, value));
}

int exec_module(PyObject* module) noexcept {
  return capi::guarded_status([&] {
    State& state = state_of(module);
    state.too_large = capi::check(PyErr_NewExceptionWithDoc(
                                      "kestrel_odds.ChainTooLarge",
                                      "Settings whose exact chain would pass one of the engine's limits (the "
                                      "message names it).",
                                      PyExc_ValueError, nullptr))
                          .release();
    add(module, "ChainTooLarge", state.too_large);
    state.solution = capi::check(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&solution_desc))).release();
    add(module, "Solution", state.solution);
    add(module, "AMOUNT_LIMIT", capi::check(PyFloat_FromDouble(kAmountLimit)).get());
    add(module, "RULES", capi::check(Py_BuildValue("(ss)", kSimulatorRules, kLiveRules)).get());
    add(module, "ESTIMATE_RUNS", capi::check(PyLong_FromLongLong(kEstimateRuns)).get());
    add(module, "STREET_LIMIT_ITEM", capi::check(PyLong_FromLongLong(kStreetLimitItem)).get());
    add(module, "POCKETS", capi::check(PyLong_FromLong(static_cast<long>(kPocketCount))).get());
    // The outcome texts of each rule set, the goal's first.
    const Amounts any = rounded_amounts(1, 1, 1, 1);
    const Ref outcomes = capi::check(PyDict_New());
    set_item(outcomes.get(), kSimulatorRules, outcome_texts(SimulatorPass(any)));
    set_item(outcomes.get(), kLiveRules, outcome_texts(LivePass(any, std::nullopt)));
    add(module, "OUTCOMES", outcomes.get());
    add(module, "LONGEST_RESULT", capi::check(PyLong_FromLongLong(kLongestResult)).get());
    add(module, "LONGEST_HEADER", capi::check(PyLong_FromLongLong(kLongestHeader)).get());
  });
}

int traverse(PyObject* module, visitproc visit, void* arg) {
  const State& state = state_of(module);
  Py_VISIT(state.too_large);
  Py_VISIT(state.solution);
  return 0;
}

int clear(PyObject* module) {
  State& state = state_of(module);
  Py_CLEAR(state.too_large);
  Py_CLEAR(state.solution);
  return 0;
}

void free_state(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Everything the module keeps is in its state: each interpreter has its own.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kestrel_odds._engine",
    .m_doc = "The exact chain of a run of the strategy.",
    .m_size = sizeof(State),
    .m_methods = functions,
    .m_slots = slots,
    .m_traverse = traverse,
    .m_clear = clear,
    .m_free = free_state,
};

}  // namespace
}  // namespace kestrel::odds

// NOLINTNEXTLINE(bugprone-reserved-identifier): the interpreter's own name for module _engine
PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&kestrel::odds::definition); }
