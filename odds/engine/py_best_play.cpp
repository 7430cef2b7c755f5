// The best one-bet plan of a game in whole units (best_play.hpp), for
// Python: the package's side works the game's rooms out of a setting.
#include <cstdint>
#include <vector>

#include "best_play.hpp"
#include "binding.hpp"
#include "module_functions.hpp"

namespace kestrel::odds {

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
  // Past some 67 million rooms no plan is worked out, whatever the caller's
  // limit: the solve's indexes stay within an int, every room plus a win
  // within its type, and counting the work up front takes a moment.
  constexpr std::int64_t kMostStates = std::int64_t{1} << 26;
  const BestPlayLimits limits{whole("states", states, 1, kMostStates),
                              static_cast<std::uint64_t>(whole("work", work, 1))};
  constexpr std::int64_t kMostThreads = 1024;
  const auto crew = static_cast<unsigned>(whole("threads", threads, 0, kMostThreads));
  const BestPlay r = unlocked(module, progress_of(progress), [&](const Poll& poll, capi::Released&) {
    return solve_best_play(game, limits, crew, poll);
  });
  const Ref kinds = capi::tuple_from(kBetKinds, [](const BetKind& k) { return capi::tuple_of(k.name, k.pockets, k.pays); });
  return capi::tuple_of(capi::packed(r.chance), capi::packed(r.kind), capi::packed(r.stake), r.bold_even, r.residual,
                        r.solve_residual, r.evaluations, r.sweeps, r.work, kinds);
}

Ref best_play_limits() {
  const BestPlayLimits l;
  return capi::tuple_of(l.states, l.work);
}

}  // namespace kestrel::odds
