// Offline runs of the strategy against the host's random spins.
#pragma once

#include <memory>

#include "capi/call.hpp"
#include "capi/pacing.hpp"
#include "capi/ref.hpp"
#include "host.hpp"

namespace kestrel {

// The host's spin source for one call of an entry point, across all the runs
// of that call: looked up at the first spin, like any host service.
//
// A spin source written in C never gives the interpreter a chance to take a
// pending Ctrl+C or to hand the GIL to the host's other threads: the pacer
// does both every so many spins.
class Spinner {
 public:
  // The winning number of one fresh spin, as Percentages.spin_wheel() gives it.
  capi::Ref spin() {
    if (!wheel_) wheel_ = host::spin_wheel_function();
    capi::Ref result = capi::call(wheel_);
    pacer_.tick();
    return result;
  }

 private:
  capi::Ref wheel_;
  capi::Pacer pacer_;
};

struct NativeRun;

// Simulated runs with one setting.
class Simulation {
 public:
  // Raises ValueError for a base unit of zero or less, and for a NaN or
  // infinite amount (with both limits infinite a run could never end).
  Simulation(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

  // One simulated run: true when it ended with the goal reached.
  bool play(Spinner& spinner) const;

 private:
  PyObject* base_unit_;
  PyObject* initial_balance_;
  PyObject* goal_;
  PyObject* max_loss_;
  // Set when every amount is an int or float that doubles compute with
  // exactly as the host does.
  std::shared_ptr<const NativeRun> native_;
};

}  // namespace kestrel
