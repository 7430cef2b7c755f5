// The functions of kestrel_odds._engine, as the interpreter's entry points
// call them (capi::function): arguments borrowed, result a new reference,
// failures thrown as PyError. Each has its calling form right above it (name,
// parameters in order, docstring), from which its argument binding, its
// text signature and its __doc__ are made; those that take the module
// first use its state. Each service is in a file of its own.
#pragma once

#include <array>

#include "capi/binder.hpp"
#include "capi/ref.hpp"

namespace kestrel::odds {

using capi::Ref;

// The text every function of long work says of `progress`.
#define KESTREL_PROGRESS_TOLD                                                                       \
  "`progress`, when not None, is called with the fraction of the work done, about ten times a " \
  "second and with 1.0 at the end."

// ---- The chain and its risk (py_chain.cpp) -------------------------------------------------

// The arguments of every function of a setting (solve, risk), in their order.
inline constexpr std::array<const char*, 11> kSettingArguments{
    "base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "tier_states", "tiers", "states",
    "finals", "progress"};

// The names follow the order of solve()'s parameters after `module`. The same array names risk()'s
// arguments, so adding or moving an entry changes both signatures, and both parameter lists must
// change with it.
inline constexpr capi::Signature<11> kSolve{
    "solve", kSettingArguments,
    "The exact end of a run with these settings, within these limits of the chain; " KESTREL_PROGRESS_TOLD};
// The setting is checked first, then the rules pick a LivePass or a SimulatorPass, and
// solve_chain() runs with that pass inside unlocked(). Python objects are built only after it
// returns. Ends with the same balance but different outcomes are merged into one entry of the
// packed balances, while the outcome probabilities are summed from the unmerged ends, so merging
// loses no outcome. Stakes are counted in cents and divided by 100 at the end.
Ref solve(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
          PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
          PyObject* finals, PyObject* progress);

// The list is written out here because its third name is `goals`, where kSettingArguments has
// `goal`. The other ten keep that array's order and have to be kept in step with it by hand.
inline constexpr capi::Signature<11> kSolveGoals{
    "solve_goals",
    {"base_unit", "initial_balance", "goals", "max_loss", "rules", "max_street", "tier_states", "tiers", "states",
     "finals", "progress"},
    "The end of a run with this setting for each of `goals` (a sequence), from one chain, the largest goal's: "
    "(the outcome texts in the order a report shows them, the initial balance as a run rounds it, an answer per "
    "goal). An answer is (the probability of each outcome, the mean final balance, the mean change from the "
    "whole cents of each end as expected_change() works it out, the mean number of spins, the mean of the stakes "
    "a run is charged), each within some units in the last place of solve()'s; None for a goal that chain does not answer as surely "
    "as its own would (solve() it); or, for the largest goal, the error solve() raises when its chain passes a "
    "limit or cannot be worked out (the others are then None). " KESTREL_PROGRESS_TOLD};
// The goals are copied into a tuple and each is checked with the whole setting, so one bad goal
// raises for the entire call, as does an empty sequence. TooLarge and Unsolvable are caught inside
// the unlocked work and become an error object only after it, when Python objects may be made
// again. Goals are compared by their target in cents: for 50, 80 and 80, both 80s get the chain's
// own sums (or the same error), and 50 gets what the chain read for it, or None.
Ref solve_goals(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goals, PyObject* max_loss,
                PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
                PyObject* finals, PyObject* progress);

inline constexpr capi::Signature<11> kRisk{
    "risk", kSettingArguments,
    "The risk along a run with these settings: (drawdown balances, their probabilities, the probability of "
    "ending after n spins for n = 0, 1, ..., the mass still going after the last, states, the probability of "
    "ending after n spins with the goal reached), the sequences as packed native doubles. " KESTREL_PROGRESS_TOLD};
// The limits passed in are the chain's, and solve_risk() gets them along with the risk's own,
// derived by risk_limits(). For example tier_states 1000, finals 500 and states 10000 give 500
// states, 2000 values and 160000 units of work. The halved count is kept at 1 or more, and the
// multiplied ones stop at their type's maximum instead of wrapping.
Ref risk(PyObject* module, PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
         PyObject* rules, PyObject* max_street, PyObject* tier_states, PyObject* tiers, PyObject* states,
         PyObject* finals, PyObject* progress);

inline constexpr capi::Signature<6> kCheckSetting{
    "check_setting",
    {"base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street"},
    "Checks a setting as solve() checks it, and raises what solve() would raise for it (the refusal's "
    "`setting` attribute names the setting refused); else the balances a run opens with and the amounts as a "
    "run rounds them, in whole cents: (round(initial_balance, 2), the balance of the goal, the loss floor, "
    "initial balance, goal and loss limit in cents)."};
// No chain is built, so a setting accepted here can still pass a limit in solve(). The first three
// items are balances in money. The last three are cents, and there the goal and the loss limit are
// the amounts themselves, not the balances they lead to.
Ref check_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                  PyObject* rules, PyObject* max_street);

inline constexpr capi::Signature<2> kReal{
    "real",
    {"name", "value"},
    "The value an int or a float holds (not a bool), as a float, whatever a subclass's own methods answer; "
    "refused, naming `name`, as a setting's amount is: another type, an int past the float range, NaN or an "
    "infinity."};
// Python sees this as `real`; in C++ that is the name of the helper it calls. `name` is checked
// before the value: anything but a str is a TypeError, and a str that cannot be encoded as UTF-8
// raises the interpreter's own error.
Ref real_number(PyObject* name, PyObject* value);

inline constexpr capi::Signature<2> kCents{
    "cents",
    {"name", "value"},
    "An amount of money (taken as real() takes it) in the whole cents of round(value, 2), as a balance holds "
    "them; one beyond every balance a run holds (2**40 either way) is 2**52 cents that way, past them all."};
// The range is tested before rounding, so to_cents() only gets amounts inside the balance limit.
// An amount exactly at the limit already counts as beyond it, and the sign is kept. For example
// 12.3 gives 1230 and -0.5 gives -50.
Ref cents(PyObject* name, PyObject* value);

inline constexpr capi::Signature<4> kEligible{
    "eligible",
    {"base_unit", "initial_balance", "goal", "max_loss"},
    "Whether the base-unit search takes this base unit: at most the goal, the balance and the loss limit "
    "(compared in that order, on the ints or floats given), and above zero."};
// The amounts are taken in parameter order, so the first one of a wrong kind is the one refused.
// They are compared as the Python numbers they hold, without first becoming doubles. With base
// unit 5, balance 50, goal 100 and loss limit 4 the answer is False, since 5 is above 4.
Ref eligible(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss);

inline constexpr capi::Signature<2> kEstimate{
    "estimate",
    {"successes", "runs"},
    "What the success estimate answers when `successes` of `runs` runs reach the goal (any whole counts): a "
    "percentage, rounded to 2 decimals."};
// Zero runs, negative successes or more successes than runs raise ValueError; a bool passes as the
// int it is. Up to 2**53 runs and 90071992547409 successes (2**53 / 100, rounded down), 100 *
// successes is exact in a double and native division is used. Larger counts go through Python's
// int division, whose result here is at most 100 and so fits a double whatever the size of the
// ints. 1 of 3 gives 33.33.
Ref estimate(PyObject* successes, PyObject* runs);

inline constexpr capi::Signature<0> kDefaultLimits{
    "default_limits", {}, "The limits of exact odds: (tier_states, tiers, states, finals)."};
// The values are those of a default-constructed Limits, so changing its defaults changes what
// Python is told. The tuple has the order in which solve(), solve_goals() and risk() take these
// arguments.
Ref default_limits();

// The type of solve()'s result, and the outcome texts of each rule set (the
// goal's first), for the module's attributes.
Ref solution_type();
// Returns a dict from each rule set's name to its tuple of texts. The passes are built from a
// dummy setting with every amount 1, because the texts do not depend on the amounts. The goal's
// text is found by asking stop() about a balance past every goal, not by a fixed index.
Ref outcome_texts();

// ---- Records and replay (py_replay.cpp) ------------------------------------------------------

inline constexpr capi::Signature<4> kReadRecord{
    "read_record",
    {"fd", "column", "field_limit", "progress"},
    "The results of the record read from the file descriptor `fd` to its end, one a line, or in the CSV column "
    "named `column` (UTF-8 bytes; None for one a line): (results as bytes, None), or (None, (fault, line, text, "
    "header names, errno)) for a record refused. " KESTREL_PROGRESS_TOLD};
Ref read_record(PyObject* fd, PyObject* column, PyObject* field_limit, PyObject* progress);

// The record comes first, then the six setting arguments in check_setting()'s order. No chain
// limits are taken, so this list cannot share kSettingArguments.
inline constexpr capi::Signature<10> kReplay{
    "replay",
    {"results", "base_unit", "initial_balance", "goal", "max_loss", "rules", "max_street", "choice", "points",
     "progress"},
    "Runs played back to back over `results` (bytes of numbers 0 to 36): (the runs' ends as packed int64, their "
    "outcomes as indexes of the outcome texts, their final balances as packed doubles, leftover, the count of "
    "each pocket, the balances, the outcome texts, the initial balance as rounded). The balances (packed "
    "doubles; None for `points` 0) are the balance after every result when the record has at most `points` "
    "results, else the lowest and highest of each bucket of results. Under the live rules `choice` draws the "
    "free street after a zero. " KESTREL_PROGRESS_TOLD};
Ref replay(PyObject* module, PyObject* results, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
           PyObject* max_loss, PyObject* rules, PyObject* max_street, PyObject* choice, PyObject* points,
           PyObject* progress);

// ---- The season and the goal count (py_season.cpp) -------------------------------------------

inline constexpr capi::Signature<8> kSeason{
    "season",
    {"balances", "probabilities", "initial_balance", "runs", "cells", "work", "direct", "progress"},
    "A season of `runs` runs from one run's final balances and their probabilities (packed doubles, "
    "ascending): (least total in cents, cents between totals, P of each total, cents between bankrolls, "
    "P(stopped early) and runs short of `runs` on average for a bankroll of the loss limit plus j of those, "
    "j = 0, 1, ..., the bound on each P of a total's absolute error, and None), the sequences as packed native "
    "doubles; past `cells` or `work` for the stopping chain, None for its two sequences and why for the last. "
    "Squares of the totals of at most `direct` products are summed directly, larger ones through the Fourier "
    "transform. " KESTREL_PROGRESS_TOLD};
Ref season(PyObject* module, PyObject* balances, PyObject* probabilities, PyObject* initial_balance,
           PyObject* runs, PyObject* cells, PyObject* work, PyObject* direct, PyObject* progress);

inline constexpr capi::Signature<3> kExpectedChange{
    "expected_change",
    {"balances", "probabilities", "initial_balance"},
    "The mean change of a run (final balance - initial balance, in money) from its final balances and their "
    "probabilities (packed doubles, ascending), summed over the changes in whole cents, each product and sum "
    "with its rounding kept: within a few units in the last place of the exact sum."};
// solve_goals() does not call this: its mean_change() merges equal balances as solve() does and
// then sums with expected_change_of(). A change to the merging or to the sum on one side only
// would make the two means differ for the same run.
Ref expected_change(PyObject* balances, PyObject* probabilities, PyObject* initial_balance);

inline constexpr capi::Signature<0> kSeasonLimits{
    "season_limits", {}, "The limits of a season: (runs, cells, work, direct)."};
Ref season_limits();

inline constexpr capi::Signature<5> kTail{
    "tail",
    {"balances", "probabilities", "initial_balance", "share", "slack"},
    "The tail of a run's result from its final balances and their probabilities (packed doubles, ascending; "
    "changes from `initial_balance` in whole cents): (value at risk, expected shortfall) over the worst `share` "
    "of the mass, losses positive; a cumulative probability within `slack` of the share counts as reaching it."};
Ref tail(PyObject* balances, PyObject* probabilities, PyObject* initial_balance, PyObject* share, PyObject* slack);

inline constexpr capi::Signature<5> kGridTail{
    "grid_tail",
    {"low", "grain", "probabilities", "share", "slack"},
    "The tail of a season's total from its grid (the least total and the step between totals, in whole cents) "
    "and each total's probability (packed doubles): (value at risk, expected shortfall), as tail()."};
// The totals are not passed; they follow from position. With `low` -500 and `grain` 25, the
// probability at index 3 belongs to a total of -425 cents.
Ref grid_tail(PyObject* low, PyObject* grain, PyObject* probabilities, PyObject* share, PyObject* slack);

inline constexpr capi::Signature<6> kGoalCount{
    "goal_count",
    {"goal", "other", "left", "results", "work", "progress"},
    "The law of how many runs reach the goal over a record of `results` results from a fair wheel, runs back "
    "to back and one still going at the end not counted, from one run's P(s spins and the goal) and P(s spins "
    "and not the goal), s = 0, 1, ... (packed doubles) and the mass past them: P(K = k) for k = 0, 1, ..., as "
    "packed doubles. Refused (ChainTooLarge) when the work is expected to pass `work` products. "
    KESTREL_PROGRESS_TOLD};
Ref goal_count(PyObject* module, PyObject* goal, PyObject* other, PyObject* left, PyObject* results,
               PyObject* work, PyObject* progress);

inline constexpr capi::Signature<0> kGoalCountLimits{
    "goal_count_limits", {}, "The limits of the goal count: (work,), the products it may sum."};
Ref goal_count_limits();

// ---- The best one-bet plan (py_best_play.cpp) ------------------------------------------------

inline constexpr capi::Signature<7> kBestPlay{
    "best_play",
    {"start", "goal", "most", "states", "work", "threads", "progress"},
    "The best one-bet plan of a game in whole units: the start's room above the floor, the goal's room and the "
    "most units a bet may stake. (The best chance by room 0..goal as packed doubles, the plan's bet by room as "
    "indexes of the kinds (255 for none) and its stake in units as packed int64, the chance of bold play on even "
    "chances from the start, the Bellman residual over every kind and stake, the residual of the last solve, the "
    "policies evaluated, the warm-up sweeps, the work done, and the kinds: (name, pockets, pays) each.) Within "
    "`states` rooms and `work` units of work (ChainTooLarge past them), on at most `threads` threads (0: as many "
    "as the machine runs at once); " KESTREL_PROGRESS_TOLD};
// The goal is read first because it bounds `most`, and the start must lie strictly below it: start
// 10 with goal 10 is a ValueError. Room counts are held to 2**26 and threads to 1024, whatever the
// caller's own limits. The solve runs inside unlocked(), and the result tuple is built afterwards.
// Its last item lists kBetKinds in order, which is what the plan's bet indexes refer to.
Ref best_play(PyObject* module, PyObject* start, PyObject* goal, PyObject* most, PyObject* states, PyObject* work,
              PyObject* threads, PyObject* progress);

inline constexpr capi::Signature<0> kBestPlayLimits{
    "best_play_limits", {}, "The limits of the best one-bet plan: (states, work)."};
// Read from a default-constructed BestPlayLimits, in the order best_play() takes `states` and
// `work`. The thread count is not among them.
Ref best_play_limits();

#undef KESTREL_PROGRESS_TOLD

}  // namespace kestrel::odds
