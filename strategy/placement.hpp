// The bet placement of one live betting pass.
#pragma once

#include "capi/ref.hpp"

namespace kestrel {

// The progression's targets, owned by the live run; the placement may
// replace each list with the one the selection returns.
struct Targets {
  capi::Ref streets, splits, straight_up_numbers;
};

// What the placement reads of the run (all borrowed).
struct PassState {
  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* version;
  PyObject* base_unit;
  PyObject* initial_balance;
  PyObject* balance;  // before this pass's stake is deducted
  long long step;
  PyObject* result;   // the anchor number
};

// Puts the whole stake of a tabled step on the table: the previous bet
// restored by the repeat button, the new step's increments clicked chip by
// chip, and the double button where the step block asks for it.
void place_step_bets(const PassState& pass, Targets& targets);

// The previous bets again by the repeat button, then doubled when `doubled`.
void repeat_bets(const PassState& pass, bool doubled);

}  // namespace kestrel
