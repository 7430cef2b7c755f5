// The poll of native work that runs without the interpreter lock: every so
// often the lock is taken for a moment to take a pending Ctrl+C (or any other
// signal handler's exception) and, less often, to tell `progress` how far
// the work has gone. Either may raise, which stops the work.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

#include "capi/call.hpp"
#include "capi/ref.hpp"
#include "capi/unlocked.hpp"

namespace kestrel::odds {

using Clock = std::chrono::steady_clock;
// How often the work takes the lock back to look for a pending signal: a
// Ctrl+C from any thread ends the call within about this, or five times the
// wait for the lock (a switch interval while another thread runs Python code).
inline constexpr auto kSignalsEvery = std::chrono::milliseconds(5);
// How often `progress` hears of the work: about ten times a second.
inline constexpr auto kProgressEvery = std::chrono::milliseconds(100);

class Watch {
 public:
  explicit Watch(PyObject* progress) : progress_(progress) {}

  void poll(capi::Unlocked& unlocked, double done) {
    const Clock::time_point now = Clock::now();
    if (now < next_check_) return;
    Clock::duration waited{};
    unlocked.locked([&] {
      const Clock::time_point locked = Clock::now();
      waited = locked - now;
      capi::check_status(PyErr_CheckSignals());
      if (progress_ != nullptr && locked >= next_report_) {
        next_report_ = locked + kProgressEvery;
        report(done);
      }
    });
    // While another thread runs Python code, taking the lock waits for it to
    // hand the lock over: the chain works at least four times that long
    // before it asks again.
    next_check_ = Clock::now() + std::max<Clock::duration>(kSignalsEvery, 4 * waited);
  }

  // With the lock held, once the chain is worked out.
  void finish() {
    if (progress_ != nullptr) report(1.0);
  }

 private:
  // The chain's fraction is a rough estimate: clamped, it never goes back.
  void report(double done) {
    shown_ = std::max(shown_, std::min(std::isnan(done) ? 0.0 : done, 1.0));
    capi::call(progress_, shown_);
  }

  PyObject* progress_;  // borrowed from the call's arguments; null for none
  Clock::time_point next_check_ = Clock::now() + kSignalsEvery;
  Clock::time_point next_report_ = Clock::now() + kProgressEvery;
  double shown_ = 0.0;
};

}  // namespace kestrel::odds
