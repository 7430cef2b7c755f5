// Offline runs of the strategy against the host's random spins.
#pragma once

#include <memory>

#include "capi/ref.hpp"

namespace kestrel {

// Every so many spins, across all the runs of one call, lets the host's
// other threads run and takes a pending Ctrl+C: a spin source written in C
// never gives the interpreter a chance to do either.
class Pacer {
 public:
  void spun() {
    if ((++spins_ & 1023u) != 0) return;
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    capi::check_status(PyErr_CheckSignals());
  }

 private:
  unsigned spins_ = 0;
};

// The four amounts of a run, checked once and then used for any number of
// runs. The amounts stay borrowed: keep them alive while this lives.
// The host's spin source, looked up once per call of an entry point, like
// every other host service.
capi::Ref spin_source();

struct NativeRun;

class RunSettings {
 public:
  // Raises ValueError for a base unit of zero or less, and for a NaN or
  // infinite amount (with both limits infinite a run could never end).
  RunSettings(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

  // One simulated run against `spin_wheel` (borrowed): true when it ended
  // with the goal reached.
  bool run(PyObject* spin_wheel, Pacer& pacer) const;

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
