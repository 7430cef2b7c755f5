// The module's functions, as the interpreter's entry points call them:
// arguments borrowed, result a new reference, failures thrown as PyError.
// Each function has its calling form (name and parameter names, in order;
// one parameter is taken by position only) right above it.
#pragma once

#include "capi/binder.hpp"
#include "capi/ref.hpp"

namespace kestrel {

using capi::Ref;

// Streets and numbers
inline constexpr capi::PositionalOnly kFindStreet{"find_street", {"result"}};
// profit_on_step passes the returned value both to the membership test against `streets` and to
// the lookup of the street's numbers, so it must stay comparable with the entries of that list.
Ref find_street(PyObject* result);

inline constexpr capi::PositionalOnly kGetStreetNumbers{"get_street_numbers", {"street"}};
Ref get_street_numbers(PyObject* street);

// Bet target selection
inline constexpr capi::Signature<3> kBetOnStreets{"bet_on_streets", {"result", "step", "streets"}};
// Returns a pair, the updated streets and the last street. The placement unpacks both and hands
// them to the split and straight-up selections, so this call has to come first in a pass.
Ref bet_on_streets(PyObject* result, PyObject* step, PyObject* streets);

inline constexpr capi::Signature<4> kBetOnSplits{"bet_on_splits", {"step", "splits", "streets", "last_street"}};
// The result replaces the run's split list, and each entry must be indexable at 0 and 1, the two
// values a split click takes. Step 1 calls this only once its street bets are down; later steps
// call it before any chip is clicked.
Ref bet_on_splits(PyObject* step, PyObject* splits, PyObject* streets, PyObject* last_street);

inline constexpr capi::Signature<4> kBetOnStraightUps{
    "bet_on_straight_up_numbers", {"step", "straight_up_numbers", "streets", "last_street"}};
// The placement asks for these from step 3 on, and its step table may then use just the tail of
// the list, such as the last 7 entries at step 4.
Ref bet_on_straight_up_numbers(PyObject* step, PyObject* straight_up_numbers, PyObject* streets,
                               PyObject* last_street);

// Stakes per step
inline constexpr capi::PositionalOnly kAmountPerStreet{"amount_per_street", {"step"}};
Ref amount_per_street(PyObject* step);

inline constexpr capi::PositionalOnly kAmountPerSplit{"amount_per_split", {"step"}};
Ref amount_per_split(PyObject* step);

inline constexpr capi::PositionalOnly kAmountPerStraightUp{"amount_per_straight_up_number", {"step"}};
Ref amount_per_straight_up_number(PyObject* step);

inline constexpr capi::PositionalOnly kBetAmountPerStep{"bet_amount_per_step", {"step"}};
// The answer is in base units, not money: a stake is round(bet_amount_per_step(step) * base_unit,
// 2).
Ref bet_amount_per_step(PyObject* step);

// Step profit
inline constexpr capi::Signature<4> kProfitOnStep{"profit_on_step", {"base_unit", "result", "streets", "step"}};
// Returns None when the result's street is not among `streets`, before `step` is looked at, and
// the int 0 when the street is covered but the result is none of its numbers. Otherwise it is the
// gross payout rounded to 2 decimals, with the stake not subtracted.
Ref profit_on_step(PyObject* base_unit, PyObject* result, PyObject* streets, PyObject* step);

// Live play
inline constexpr capi::Signature<3> kClickOnNumber{"click_on_number", {"casino", "table", "n"}};
// Repetition is left to the caller: for a chip with count 3, the placement calls this three times
// per number, sleeping 0.05 after each call.
Ref click_on_number(PyObject* casino, PyObject* table, PyObject* n);

inline constexpr capi::Signature<11> kStrategy{
    "Kestrel_Strategy",
    {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number", "to_addr",
     "version", "liveStats"}};
Ref Kestrel_Strategy(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit,
                     PyObject* initial_balance, PyObject* goal, PyObject* max_loss, PyObject* number,
                     PyObject* to_addr, PyObject* version, PyObject* liveStats);

// Simulation and tuning
inline constexpr capi::Signature<4> kSimulator{"Kestrel_Simulator", {"base_unit", "initial_balance", "goal", "max_loss"}};
Ref Kestrel_Simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

inline constexpr capi::Signature<4> kPercentage{"Kestrel_Percentage",
                                                {"base_unit", "initial_balance", "goal", "max_loss"}};
Ref Kestrel_Percentage(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

inline constexpr capi::Signature<6> kOptimalBaseUnit{
    "Kestrel_Optimal_Base_Unit", {"casino", "table", "currency", "initial_balance", "goal", "max_loss"}};
Ref Kestrel_Optimal_Base_Unit(PyObject* casino, PyObject* table, PyObject* currency,
                              PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

}  // namespace kestrel
