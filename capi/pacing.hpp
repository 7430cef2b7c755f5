// Pacing for native loops that may run for a long time without executing
// Python code: a simulated estimate, or a live run polling host predicates
// written in C. Every so many rounds the loop takes a pending Ctrl+C (or any
// other signal handler's exception) and lets the host's other threads run.
#pragma once

#include <chrono>

#include "ref.hpp"

namespace capi {

class Pacer {
 public:
  // Call once per round of the loop; throws PyError when a signal handler
  // raised (KeyboardInterrupt for Ctrl+C).
  void tick() {
    if ((++rounds_ & (kRoundsPerCheck - 1)) == 0) pause();
  }

 private:
  // Small enough that even slow rounds (a host predicate that takes a
  // millisecond) answer Ctrl+C within a fraction of a second; large enough
  // that a round of a few nanoseconds does not pay for the clock.
  static constexpr unsigned kRoundsPerCheck = 64;

  void pause();

  unsigned rounds_ = 0;
  std::chrono::steady_clock::time_point last_hand_over_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds hand_over_every_{0};  // set at the first pause
};

}  // namespace capi
