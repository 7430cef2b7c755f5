// The success estimate over many simulated runs, and the base-unit search.
#include <vector>

#include "capi/console.hpp"
#include "capi/values.hpp"
#include "module_functions.hpp"
#include "host.hpp"
#include "money.hpp"
#include "py_domain.hpp"
#include "pycontainers.hpp"
#include "simulator.hpp"

namespace kestrel {
namespace {

// Percentage of runs that reach the goal, rounded to 2 decimals.
double success_estimate(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  const Simulation simulation(base_unit, initial_balance, goal, max_loss);
  Spinner spinner;
  long long successes = 0;
  // The same simulation and spinner serve every run, so one base unit costs kEstimateRuns plays,
  // and an error thrown in any of them ends the estimate with no partial result.
  for (long long i = 0; i < kEstimateRuns; ++i) successes += simulation.play(spinner) ? 1 : 0;
  return estimate_percentage(successes, kEstimateRuns);
}

}  // namespace

Ref Kestrel_Percentage(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  capi::print_line("Please wait while calculating the probability ...");
  return capi::check(PyFloat_FromDouble(success_estimate(base_unit, initial_balance, goal, max_loss)));
}

// Runs one full estimate per eligible base unit, so the time taken grows with the host's list; the
// result is the pair (base unit, its percentage).
Ref Kestrel_Optimal_Base_Unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* initial_balance,
                              PyObject* goal, PyObject* max_loss) {
  capi::print_line("Please wait while calculating the optimal base unit ...");
  const Ref base_units = host::base_units(casino, table, currency);

  std::vector<double> percentages;
  py::for_each(base_units, [&](const Ref& base_unit) {
    PyObject* bu = base_unit.get();
    // An ineligible unit scores 0.0 without a single play, yet still takes its place, so that
    // percentages[i] belongs to the i-th base unit.
    percentages.push_back(eligible_base_unit<PyOps>(py::Obj(bu), py::Obj(initial_balance), py::Obj(goal),
                                                    py::Obj(max_loss))
                              ? success_estimate(bu, initial_balance, goal, max_loss)
                              : 0.0);
  });
  // Must come before the search, which starts from index 0 and reads percentages[best] at the end.
  if (percentages.empty()) capi::raise(PyExc_ValueError, "max() arg is an empty sequence");

  // The first of the best estimates: ties go to the base unit listed first.
  std::size_t best = 0;
  for (std::size_t i = 1; i < percentages.size(); ++i) {
    // Estimates of 40.0, 55.5 and 55.5 leave best at 1; if all are 0.0 it stays 0.
    if (percentages[i] > percentages[best]) best = i;
  }
  const Ref index = capi::check(PyLong_FromSize_t(best));
  // Fetched by position, so the host's collection must support indexing as well as iteration.
  const Ref chosen = capi::check(PyObject_GetItem(base_units.get(), index.get()));
  return capi::tuple_of(chosen, percentages[best]);
}

}  // namespace kestrel
