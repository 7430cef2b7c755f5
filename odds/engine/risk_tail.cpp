// The tail of a run's (or a season's) result: the value at risk and the
// expected shortfall over its changes, in one pass from the worst.
#include <algorithm>
#include <cstddef>

#include "risk.hpp"
#include "step_money.hpp"

namespace kestrel::odds {

Tail tail_of(std::span<const std::int64_t> change_cents, std::span<const double> probability, double share,
             double slack) {
  // The mass under the quantile, and its changes' sum, each addition rounded on its own.
  double below = 0, weighted = 0;
  for (std::size_t i = 0; i < change_cents.size(); ++i) {
    const double change = from_cents(change_cents[i]);
    const double p = probability[i];
    if (below + p >= share - slack) {
      // (What is left of the share is taken from this atom; none of it when the slack took it.)
      weighted += std::max(share - below, 0.0) * change;
      return {-change, -weighted / share};
    }
    below += p;
    weighted += p * change;
  }
  // (Only when the probabilities fall short of 1 by more than the slack.)
  const double change = from_cents(change_cents.back());
  return {-change, -weighted / share};
}

}  // namespace kestrel::odds
