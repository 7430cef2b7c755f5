#include "unlocked.hpp"

#include <algorithm>
#include <cmath>

#include "call.hpp"

namespace capi {

void Progress::poll(Unlocked& unlocked, double done) {
  const Clock::time_point now = Clock::now();
  if (now < next_check_) return;
  Clock::duration waited{};
  unlocked.locked([&] {
    const Clock::time_point locked = Clock::now();
    waited = locked - now;
    check_status(PyErr_CheckSignals());
    if (progress_ != nullptr && locked >= next_report_) {
      next_report_ = locked + kProgressEvery;
      report(done);
    }
  });
  // While another thread runs Python code, taking the lock waits for it to
  // hand the lock over: the work goes on at least four times that long
  // before it asks again.
  next_check_ = Clock::now() + std::max<Clock::duration>(kSignalsEvery, 4 * waited);
}

// The work's fraction is a rough estimate: clamped, it never goes back.
void Progress::report(double done) {
  shown_ = std::max(shown_, std::min(std::isnan(done) ? 0.0 : done, 1.0));
  call(progress_, shown_);
}

}  // namespace capi
