// The module's functions, as the interpreter's entry points call them:
// arguments borrowed, result a new reference, failures thrown as PyError.
#pragma once

#include "capi/ref.hpp"

namespace kestrel {

using capi::Ref;

// Streets and numbers
Ref find_street(PyObject* result);
Ref get_street_numbers(PyObject* street);

// Bet target selection
Ref bet_on_streets(PyObject* result, PyObject* step, PyObject* streets);
Ref bet_on_splits(PyObject* step, PyObject* splits, PyObject* streets, PyObject* last_street);
Ref bet_on_straight_up_numbers(PyObject* step, PyObject* straight_up_numbers, PyObject* streets,
                               PyObject* last_street);

// Stakes per step
Ref amount_per_street(PyObject* step);
Ref amount_per_split(PyObject* step);
Ref amount_per_straight_up_number(PyObject* step);
Ref bet_amount_per_step(PyObject* step);

// Step profit
Ref profit_on_step(PyObject* base_unit, PyObject* result, PyObject* streets, PyObject* step);

// Live play
Ref click_on_number(PyObject* casino, PyObject* table, PyObject* n);
Ref Kestrel_Strategy(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit,
                     PyObject* initial_balance, PyObject* goal, PyObject* max_loss, PyObject* number,
                     PyObject* to_addr, PyObject* version, PyObject* liveStats);

// Simulation and tuning
Ref Kestrel_Simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);
Ref Kestrel_Percentage(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);
Ref Kestrel_Optimal_Base_Unit(PyObject* casino, PyObject* table, PyObject* currency,
                              PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

}  // namespace kestrel
