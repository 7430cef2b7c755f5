// The refusals of settings that the chain and the risk share (chain.hpp),
// out of line: they are raised from the engine's hottest loops.
#include <string>

#include "chain.hpp"
#include "step_money.hpp"

namespace kestrel::odds {

void past_the_last_step() {
  throw TooLarge("a run with these settings can pass step " + std::to_string(kMaxStep) + ", the limit of exact odds");
}

void round_in_circles(int step) {
  throw Unsolvable("with these settings a win at step " + std::to_string(step) +
                   " can pay back less than its stake after rounding, so a balance can go round in circles; "
                   "exact odds need every win to pay back at least its stake");
}

void stays_forever() {
  throw Unsolvable("with these settings a run can stay at one balance forever: "
                   "every spin wins back exactly its stake after rounding");
}

void restarts_forever() {
  throw Unsolvable("with these settings a run can restart at the same balance forever: "
                   "stakes and payouts round to the same cents");
}

}  // namespace kestrel::odds
