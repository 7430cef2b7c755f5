// kestrel_odds._engine: the exact chain of a run, for the package's Python
// side, which checks the settings before they come here.
#include <array>
#include <cmath>
#include <iterator>
#include <vector>
#include <optional>
#include <stdexcept>

#include "capi/boundary.hpp"
#include "capi/ref.hpp"
#include "chain.hpp"
#include "passes.hpp"
#include "step_money.hpp"

namespace kestrel::odds {
namespace {

using capi::Ref;

PyObject* too_large_type = nullptr;  // ChainTooLarge, owned for the life of the process

double number_arg(PyObject* v) {
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw capi::PyError{};
  return d;
}

std::size_t count_arg(PyObject* v) {
  const Py_ssize_t n = PyLong_AsSsize_t(v);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "limits must be at least 1");
    throw capi::PyError{};
  }
  return static_cast<std::size_t>(n);
}

void poll() { capi::check_status(PyErr_CheckSignals()); }

void set_item(PyObject* dict, const char* key, const Ref& value) {
  capi::check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref doubles(const std::vector<double>& values) {
  return capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                               static_cast<Py_ssize_t>(values.size() * sizeof(double))));
}

// (outcomes, expected_balance, expected_spins, balances, probabilities, stats):
// outcomes a dict of every outcome text to its probability; balances and
// probabilities the final-balance distribution in ascending balance order,
// as packed native doubles.
template <class Pass>
Ref answer(const Pass& pass, const Amounts& a, const Limits& limits) {
  const ChainResult r = solve_chain(pass, a.initial, a.target(), limits, [](double) { poll(); });
  constexpr std::size_t kOutcomes = std::size(Pass::kOutcomeNames);
  std::array<double, kOutcomes> by_outcome{};
  std::vector<double> balances, probabilities;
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
  Ref outcomes = capi::check(PyDict_New());
  for (std::size_t i = 0; i < kOutcomes; ++i) {
    set_item(outcomes.get(), Pass::kOutcomeNames[i], capi::check(PyFloat_FromDouble(by_outcome[i])));
  }
  Ref stats = capi::check(PyDict_New());
  set_item(stats.get(), "states", capi::check(PyLong_FromUnsignedLongLong(r.states)));
  set_item(stats.get(), "levels", capi::check(PyLong_FromUnsignedLongLong(r.levels)));
  set_item(stats.get(), "levels_replayed", capi::check(PyLong_FromUnsignedLongLong(r.levels_replayed)));
  set_item(stats.get(), "peak_level_states", capi::check(PyLong_FromSize_t(r.peak_level_states)));
  set_item(stats.get(), "peak_pending_levels", capi::check(PyLong_FromSize_t(r.peak_pending)));
  set_item(stats.get(), "peak_bytes", capi::check(PyLong_FromSize_t(r.peak_bytes)));
  set_item(stats.get(), "final_balances", capi::check(PyLong_FromSize_t(balances.size())));
  const Ref packed_balances = doubles(balances);
  const Ref packed_probabilities = doubles(probabilities);
  return capi::check(Py_BuildValue("(OddOOO)", outcomes.get(), expected_balance, r.expected_spins,
                                   packed_balances.get(), packed_probabilities.get(), stats.get()));
}

// solve(base_unit, initial_balance, goal, max_loss, live, max_street,
//       level_states, levels, states, finals) -> see answer()
PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return capi::guarded([&]() -> Ref {
    if (nargs != 10) {
      PyErr_SetString(PyExc_TypeError, "solve() takes exactly 10 arguments");
      throw capi::PyError{};
    }
    const Amounts a = rounded_amounts(number_arg(args[0]), number_arg(args[1]), number_arg(args[2]),
                                      number_arg(args[3]));
    const int live = capi::check_status(PyObject_IsTrue(args[4]));
    std::optional<double> max_street;
    if (args[5] != Py_None) max_street = number_arg(args[5]);
    const Limits limits{count_arg(args[6]), count_arg(args[7]), count_arg(args[8]), count_arg(args[9])};
    try {
      if (live) return answer(LivePass(a, max_street), a, limits);
      return answer(SimulatorPass(a), a, limits);
    } catch (const TooLarge& e) {
      PyErr_SetString(too_large_type, e.what());
      throw capi::PyError{};
    } catch (const Unsolvable& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      throw capi::PyError{};
    }
  });
}

PyObject* defaults(PyObject*, PyObject*) noexcept {
  return capi::guarded([]() -> Ref {
    const Limits l;
    return capi::check(Py_BuildValue("(nnKn)", static_cast<Py_ssize_t>(l.level_states),
                                     static_cast<Py_ssize_t>(l.levels), static_cast<unsigned long long>(l.states),
                                     static_cast<Py_ssize_t>(l.finals)));
  });
}

PyMethodDef methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve)), METH_FASTCALL,
     "solve(base_unit, initial_balance, goal, max_loss, live, max_street, level_states, levels, states, finals)"},
    {"default_limits", defaults, METH_NOARGS, "(level_states, levels, states, finals): the limits of exact odds"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kestrel_odds._engine",
                          "The exact chain of a run of the strategy.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kestrel::odds

// NOLINTNEXTLINE(bugprone-reserved-identifier): the interpreter's own name for module _engine
PyMODINIT_FUNC PyInit__engine() {
  using namespace kestrel::odds;
  capi::Ref module = capi::Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (too_large_type == nullptr) {
    too_large_type = PyErr_NewExceptionWithDoc(
        "kestrel_odds.ChainTooLarge",
        "Settings whose exact chain would pass one of the engine's limits (the message names it).",
        PyExc_ValueError, nullptr);
    if (too_large_type == nullptr) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "ChainTooLarge", too_large_type) < 0) return nullptr;
  const capi::Ref limit = capi::Ref::steal(PyFloat_FromDouble(kAmountLimit));
  if (!limit || PyModule_AddObjectRef(module.get(), "AMOUNT_LIMIT", limit.get()) < 0) return nullptr;
  return module.release();
}
