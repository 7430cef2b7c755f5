// Native work that runs without the interpreter lock, so that the host's
// other threads run meanwhile. The work touches no Python object; where it
// must (to take a pending Ctrl+C, to call back), it takes the lock again for
// that moment only.
#pragma once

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

}  // namespace capi
