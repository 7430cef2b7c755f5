// kestrel_odds._engine.best_play: the best one-bet plan of a game in whole
// units (best_play.hpp), for the package's Python side, which works the
// game's rooms out of a setting. Every argument is checked here; the work
// runs without the interpreter lock.
#include "py_best_play.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "best_play.hpp"
#include "capi/binder.hpp"
#include "capi/functions.hpp"
#include "capi/ref.hpp"
#include "capi/unlocked.hpp"
#include "watch.hpp"

namespace kestrel::odds {
namespace {

using capi::Ref;

template <class... A>
[[noreturn]] void refuse(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw capi::PyError{};
}

// A whole number of at least `least`; one beyond int64 is `most` (a count
// past any limit), or refused when there is none.
std::int64_t whole(const char* name, PyObject* v, std::int64_t least,
                   std::int64_t most = std::numeric_limits<std::int64_t>::max()) {
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    const Ref type = capi::check(PyType_GetName(Py_TYPE(v)));
    refuse(PyExc_TypeError, "%s must be an int, not %U", name, type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow > 0 || n > most) return most;
  if (overflow < 0 || n < least) refuse(PyExc_ValueError, "%s must be at least %lld", name, static_cast<long long>(least));
  return n;
}

template <class T>
Ref packed(const std::vector<T>& values) {
  return capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                               static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

Ref kinds() {
  Ref out = capi::check(PyTuple_New(std::ssize(kBetKinds)));
  for (std::size_t i = 0; i < kBetKinds.size(); ++i) {
    const BetKind& k = kBetKinds[i];
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                     capi::check(Py_BuildValue("(sii)", k.name, k.pockets, k.pays)).release());
  }
  return out;
}

constexpr capi::Signature<7> kBestPlay{"best_play", {"start", "goal", "most", "states", "work", "threads", "progress"}};

Ref best_play(PyObject* module, PyObject* start, PyObject* goal, PyObject* most, PyObject* states, PyObject* work,
              PyObject* threads, PyObject* progress) {
  // (No room can be past the states' limit, so every count below fits.)
  const std::int64_t goal_room = whole("goal", goal, 1);
  const std::int64_t start_room = whole("start", start, 0);
  if (start_room >= goal_room) {
    refuse(PyExc_ValueError, "start must lie below the goal (%lld and %lld)", static_cast<long long>(start_room),
           static_cast<long long>(goal_room));
  }
  const OneBetGame game{start_room, goal_room, whole("most", most, 0, goal_room)};
  const BestPlayLimits limits{whole("states", states, 1), static_cast<std::uint64_t>(whole("work", work, 1))};
  constexpr std::int64_t kMostThreads = 1024;
  const auto crew = static_cast<unsigned>(whole("threads", threads, 0, kMostThreads));
  if (progress != Py_None && !PyCallable_Check(progress)) {
    const Ref type = capi::check(PyType_GetName(Py_TYPE(progress)));
    refuse(PyExc_TypeError, "progress must be callable or None, not %U", type.get());
  }
  Watch watch(progress == Py_None ? nullptr : progress);
  BestPlay r;
  try {
    capi::Unlocked unlocked;
    const Poll poll = [&](double done) { watch.poll(unlocked, done); };
    r = solve_best_play(game, limits, crew, poll);
  } catch (const TooLarge& e) {
    const Ref too_large = capi::check(PyObject_GetAttrString(module, "ChainTooLarge"));
    refuse(too_large.get(), "%s", e.what());
  } catch (const Unsolvable& e) {
    refuse(PyExc_ValueError, "%s", e.what());
  }
  watch.finish();
  const std::array<Ref, 10> items{
      packed(r.chance),
      packed(r.kind),
      packed(r.stake),
      capi::check(PyFloat_FromDouble(r.bold_even)),
      capi::check(PyFloat_FromDouble(r.residual)),
      capi::check(PyFloat_FromDouble(r.solve_residual)),
      capi::check(PyLong_FromLong(r.evaluations)),
      capi::check(PyLong_FromLong(r.sweeps)),
      capi::check(PyLong_FromUnsignedLongLong(r.work)),
      kinds(),
  };
  Ref result = capi::check(PyTuple_New(std::ssize(items)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), Ref(items[i]).release());
  }
  return result;
}

Ref best_play_limits() {
  const BestPlayLimits l;
  return capi::check(Py_BuildValue("(LK)", static_cast<long long>(l.states), static_cast<unsigned long long>(l.work)));
}

}  // namespace

PyMethodDef best_play_function() {
  return capi::module_keyword_function<kBestPlay, best_play>(
      "best_play(start, goal, most, states, work, threads, progress)\n--\n\n"
      "The best one-bet plan of a game in whole units: the start's room above the floor, the goal's room and "
      "the most units a bet may stake. (The best chance by room 0..goal as packed doubles, the plan's bet by room "
      "as indexes of the kinds (255 for none) and its stake in units as packed int64, the chance of bold play on "
      "even chances from the start, the Bellman residual over every kind and stake, the residual of the last "
      "solve, the policies evaluated, the warm-up sweeps, the work done, and the kinds: (name, pockets, pays) "
      "each.) Within `states` rooms and `work` units of work (ChainTooLarge past them), on at most `threads` "
      "threads (0: as many as the machine runs at once); `progress`, when not None, is called with the fraction "
      "of the work done, about ten times a second and with 1.0 at the end.");
}

PyMethodDef best_play_limits_function() {
  return capi::no_argument_function<best_play_limits>("best_play_limits",
                                                      "(states, work): the limits of the best one-bet plan");
}

}  // namespace kestrel::odds
