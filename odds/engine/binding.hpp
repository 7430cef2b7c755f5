// The engine's one boundary with Python, shared by its services (the chain
// and its risk, records and replay, the season and the goal count, the best
// one-bet plan): the module's state, the values a call takes, each checked
// as what it is, and the one way the engine's work runs on a call's behalf.
// Every argument is checked here, so that a direct call is as safe as the
// package's own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "capi/ref.hpp"
#include "capi/unlocked.hpp"
#include "capi/values.hpp"
#include "chain.hpp"
#include "replay.hpp"

namespace kestrel::odds {

using capi::Ref;

// ---- The module's state --------------------------------------------------------------

struct State {
  PyObject* too_large;  // ChainTooLarge
  PyObject* solution;   // Solution, the type of solve()'s result
};

inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// The rule sets, by the names the package takes.
inline constexpr const char* kSimulatorRules = "simulator";
inline constexpr const char* kLiveRules = "live";
// What a refusal says of a value only the live rules take, after its name.
inline constexpr const char* kLiveOnly = "applies to the live rules only (rules='live')";

// ---- Refusals --------------------------------------------------------------------------

// Raises `type` with a message in PyErr_Format's terms.
template <class... A>
[[noreturn]] void refuse(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw capi::PyError{};
}

// The name of the type of `v`, for a refusal's text.
Ref type_name(PyObject* v);

// ---- The values a call takes ---------------------------------------------------------

// A setting as the engine takes it, every value checked, in this order: each
// amount as a run's arithmetic sees it, the base unit above zero, the rules,
// the table limit (units per street, live rules only; none without one). A
// refusal names the setting it refuses in its `setting` attribute.
struct CheckedSetting {
  double base_unit = 0, initial_balance = 0, goal = 0, max_loss = 0;  // as given
  bool live = false;
  std::optional<double> street_limit;
};
CheckedSetting checked_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                               PyObject* rules, PyObject* max_street);

// An amount (`name` in a refusal): the value an int or a float holds, finite
// and within the amounts' limit.
double amount(const char* name, PyObject* v);

// A real (`name` in a refusal): the value an int or a float holds, finite.
double real(const char* name, PyObject* v);

// A number as Python compares it, for the rules that take the values as
// given: the int or float `v` holds, as a plain int or float (a subclass's
// own methods never enter); any other kind refused as an amount is.
Ref held_number(const char* name, PyObject* v);

// One of the engine's limits: a whole number of at least 1. One beyond what
// the engine can count is no limit at all.
template <class N>
N limit(PyObject* v) {
  if (!PyLong_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "limits must be ints, not %U", type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow > 0) return std::numeric_limits<N>::max();
  if (overflow < 0 || n < 1) refuse(PyExc_ValueError, "limits must be at least 1");
  return static_cast<N>(n);
}

// A whole number (`name` in a refusal): an int (not a bool) of at least
// `least`; one beyond `most`, or beyond what the engine counts, is `most`.
std::int64_t whole(const char* name, PyObject* v, std::int64_t least,
                   std::int64_t most = std::numeric_limits<std::int64_t>::max());

// A count of things (`name` in a refusal): an int of at least 0; one beyond
// what the engine can count is the most it can.
inline std::size_t count(const char* name, PyObject* v) { return static_cast<std::size_t>(whole(name, v, 0)); }

// A callable told of the work's progress, or None: borrowed, null for None.
PyObject* progress_of(PyObject* v);

// The bytes of a bytes-like object of single bytes ('B', 'b' or 'c'),
// while it is held; memory of wider items is refused, never read byte by byte.
class HeldBytes {
 public:
  // `name` names the argument in a refusal.
  HeldBytes(const char* name, PyObject* v);
  ~HeldBytes() { PyBuffer_Release(&view_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  // Whether its bytes are signed ('b'): a byte's value as its format has it.
  bool is_signed() const { return signed_; }

 private:
  Py_buffer view_{};
  bool signed_ = false;
};

// The packed doubles of a bytes-like object (`name` in a refusal), copied
// while it is held.
std::vector<double> packed_doubles(const char* name, PyObject* v);

// ---- The engine's work ---------------------------------------------------------------

// Raises the package's error for one of the engine's refusals, with the
// engine's own text: a limit passed (TooLarge) as ChainTooLarge, settings
// it cannot work out (Unsolvable, Unplayable) as ValueError.
[[noreturn]] void raise_refused(PyObject* module, const std::exception_ptr& refused);

// Runs `work(poll, lock)` without the interpreter lock (capi::unlocked_work):
// `poll` the engine's, polling for signals and telling `progress` (a
// callable, or null) how far the work has gone; `lock` takes the lock for a
// moment, for a callback. The engine's refusals come out as the package's
// errors: a limit passed as ChainTooLarge, settings it cannot work out as
// ValueError, with the engine's own text.
template <class Work>
auto unlocked(PyObject* module, PyObject* progress, Work&& work) {
  try {
    return capi::unlocked_work(progress, [&](capi::Released& lock) {
      const Poll poll = [&](double done) { lock.poll(done); };
      return work(poll, lock);
    });
  } catch (const TooLarge&) {
    raise_refused(module, std::current_exception());
  } catch (const Unsolvable&) {
    raise_refused(module, std::current_exception());
  } catch (const Unplayable&) {
    raise_refused(module, std::current_exception());
  }
}

// The error raise_refused() raises for `refused`, not raised: for an answer
// that holds it in the place of a result.
Ref refused_error(PyObject* module, const std::exception_ptr& refused);

// ---- The answers -----------------------------------------------------------------------

// Sums of many small terms can pass the ends of [0, 1] by a few units in the
// last place; a probability shown is kept within them.
inline double probability(double p) { return std::clamp(p, 0.0, 1.0); }

// Probabilities as packed doubles, each kept so.
Ref packed_probabilities(std::vector<double>& values);

}  // namespace kestrel::odds
