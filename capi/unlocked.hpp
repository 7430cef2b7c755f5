// Native work that runs without the interpreter lock, so that the host's
// other threads run meanwhile. The work touches no Python object; where it
// must (to take a pending Ctrl+C, to call back), it takes the lock again for
// that moment only.
//
//   capi::unlocked_work(progress, [&](capi::Released& lock) { ... lock.poll(done); ... })
//
// is the one way a function runs long work: the lock released for the work
// and taken back after it (also when it throws), the work polling for
// signals and telling `progress` how far it has gone, and `progress` told
// 1.0 once it is done.
#pragma once

#include <chrono>
#include <type_traits>

#include "ref.hpp"

namespace capi {

class Unlocked {
 public:
  // Releases the lock; the destructor takes it back, also when the work throws.
  Unlocked() noexcept : saved_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(saved_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // Runs `body` with the lock held, and releases it again afterwards. A
  // PyError thrown by `body` leaves its exception set in this thread, for
  // the boundary to report once the lock is back.
  template <class Body>
  void locked(Body&& body) {
    PyEval_RestoreThread(saved_);
    const Relock again{saved_};
    body();
  }

 private:
  struct Relock {
    explicit Relock(PyThreadState*& to) noexcept : saved(to) {}
    Relock(const Relock&) = delete;
    Relock& operator=(const Relock&) = delete;
    ~Relock() { saved = PyEval_SaveThread(); }
    PyThreadState*& saved;
  };

  PyThreadState* saved_;
};

// How far long work has gone, told to a Python callable about ten times a
// second, and the signals taken every few milliseconds meanwhile.
class Progress {
 public:
  // How often the work takes the lock back to look for a pending signal: a
  // Ctrl+C from any thread ends the call within about this, or five times
  // the wait for the lock (a switch interval while another thread runs
  // Python code).
  static constexpr auto kSignalsEvery = std::chrono::milliseconds(5);
  // How often `progress` hears of the work.
  static constexpr auto kProgressEvery = std::chrono::milliseconds(100);

  // `progress` is borrowed from the call's arguments; null for none.
  explicit Progress(PyObject* progress) noexcept : progress_(progress) {}

  // Without the lock: every so often takes it for a moment to take a pending
  // Ctrl+C (or any other signal handler's exception) and, less often, to
  // tell `progress` the fraction `done`. Either may raise (PyError), which
  // stops the work.
  void poll(Unlocked& unlocked, double done);

  // With the lock held, once the work is done.
  void finish() {
    if (progress_ != nullptr) report(1.0);
  }

 private:
  using Clock = std::chrono::steady_clock;
  void report(double done);

  PyObject* progress_;
  Clock::time_point next_check_ = Clock::now() + kSignalsEvery;
  Clock::time_point next_report_ = Clock::now() + kProgressEvery;
  double shown_ = 0.0;
};

// What the work of unlocked_work holds: its poll, and the lock for a moment.
class Released {
 public:
  Released(Unlocked& unlocked, Progress& progress) noexcept : unlocked_(unlocked), progress_(progress) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

  // Called often by the work, with the fraction done (0 to 1, a rough
  // estimate: what `progress` is told never goes back).
  void poll(double done) { progress_.poll(unlocked_, done); }
  // Runs `body` with the lock held (a callback of the work).
  template <class Body>
  void locked(Body&& body) {
    unlocked_.locked(body);
  }
  // Takes a pending signal at once (after a system call it cut short).
  void take_signals() {
    locked([] { check_status(PyErr_CheckSignals()); });
  }

 private:
  Unlocked& unlocked_;
  Progress& progress_;
};

// Runs `work(released)` without the lock, then tells `progress` (a borrowed
// callable, or null) that the work is done; returns what the work returns.
template <class Work>
std::invoke_result_t<Work&, Released&> unlocked_work(PyObject* progress, Work&& work) {
  Progress watch(progress);
  if constexpr (std::is_void_v<std::invoke_result_t<Work&, Released&>>) {
    {
      Unlocked unlocked;
      Released released(unlocked, watch);
      work(released);
    }
    watch.finish();
  } else {
    auto result = [&] {
      Unlocked unlocked;
      Released released(unlocked, watch);
      return work(released);
    }();
    watch.finish();
    return result;
  }
}

}  // namespace capi
