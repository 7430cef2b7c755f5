#include "pacing.hpp"

#include <cmath>

#include "call.hpp"
#include "interpreter.hpp"

namespace capi {
namespace {

// The interpreter's default switch interval, for a sys without one.
constexpr double kDefaultSwitchInterval = 0.005;

// Twice the switch interval, clamped to what a hand-over cadence can use: a
// replaced getswitchinterval may answer anything, NaN and infinities included.
std::chrono::nanoseconds hand_over_period() {
  double seconds = kDefaultSwitchInterval;
  if (const Ref get = sys_attr_or_null("getswitchinterval")) {
    const Ref interval = call(get);
    seconds = PyFloat_AsDouble(interval.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw PyError{};
  }
  if (!std::isfinite(seconds)) seconds = kDefaultSwitchInterval;
  seconds = std::fmin(std::fmax(seconds, 1e-6), 1.0);
  return std::chrono::nanoseconds(static_cast<long long>(2e9 * seconds));
}

}  // namespace

void Pacer::pause() {
  // A thread waiting for the GIL asks for it only after a whole switch
  // interval without any hand-over, and every release and retake here counts
  // as one: releasing more often than that would starve it. So the GIL is
  // handed over once every two switch intervals.
  if (hand_over_every_.count() == 0) hand_over_every_ = hand_over_period();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_hand_over_ >= hand_over_every_) {
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    last_hand_over_ = std::chrono::steady_clock::now();
  }
  check_status(PyErr_CheckSignals());
}

}  // namespace capi
