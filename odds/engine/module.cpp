// kestrel_odds._engine: the exact chain of a run, for the package's Python
// side. Its functions, one file per service (module_functions.hpp), take
// every value through the one boundary of binding.hpp; this file lists them
// and makes the module.
#include "binding.hpp"
#include "capi/functions.hpp"
#include "module_functions.hpp"
#include "records.hpp"
#include "replay.hpp"
#include "step_money.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {
namespace {

// CPython reads this table until the entry with a null name, so new functions go above that last
// line. The function objects it makes keep pointers into the table, which must therefore live as
// long as the process.
PyMethodDef functions[] = {
    capi::function<kSolve, solve>(),
    capi::function<kSolveGoals, solve_goals>(),
    capi::function<kEligible, eligible>(),
    capi::function<kReplay, replay>(),
    capi::function<kReadRecord, read_record>(),
    capi::function<kCheckSetting, check_setting>(),
    capi::function<kReal, real_number>(),
    capi::function<kCents, cents>(),
    capi::function<kEstimate, estimate>(),
    capi::function<kDefaultLimits, default_limits>(),
    capi::function<kRisk, risk>(),
    capi::function<kSeason, season>(),
    capi::function<kExpectedChange, expected_change>(),
    capi::function<kSeasonLimits, season_limits>(),
    capi::function<kTail, tail>(),
    capi::function<kGridTail, grid_tail>(),
    capi::function<kGoalCount, goal_count>(),
    capi::function<kGoalCountLimits, goal_count_limits>(),
    capi::function<kBestPlay, best_play>(),
    capi::function<kBestPlayLimits, best_play_limits>(),
    {nullptr, nullptr, 0, nullptr},
};

// ---- Loading -----------------------------------------------------------------------------

void add(PyObject* module, const char* name, const Ref& value) {
  // PyModule_AddObjectRef takes a reference of its own and steals none, whether it succeeds or
  // fails, so the caller's `value` stays the owner of its reference.
  capi::check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// Runs for each module object made from the definition, once its zeroed state is allocated. It is
// called from C, so no C++ exception may leave it: the body runs inside guarded_status, and the
// int returned tells the import whether it failed.
int exec_module(PyObject* module) noexcept {
  return capi::guarded_status([&] {
    State& state = state_of(module);
    // The state owns this reference from release() until clear drops it. With ValueError as the
    // base, Python code that catches ValueError catches this too.
    state.too_large = capi::check(PyErr_NewExceptionWithDoc(
                                      "kestrel_odds.ChainTooLarge",
                                      "Settings whose exact chain would pass one of the engine's limits (the "
                                      "message names it).",
                                      PyExc_ValueError, nullptr))
                          .release();
    // The module's attribute holds a second reference, so deleting or rebinding the name in Python
    // leaves the state's pointer valid.
    add(module, "ChainTooLarge", Ref::borrow(state.too_large));
    state.solution = solution_type().release();
    add(module, "Solution", Ref::borrow(state.solution));
    add(module, "AMOUNT_LIMIT", capi::boxed(kAmountLimit));
    add(module, "RULES", capi::tuple_of(kSimulatorRules, kLiveRules));
    add(module, "LIVE_ONLY", capi::boxed(kLiveOnly));
    add(module, "ESTIMATE_RUNS", capi::boxed(kEstimateRuns));
    add(module, "STREET_LIMIT_ITEM", capi::boxed(kStreetLimitItem));
    add(module, "POCKETS", capi::boxed(kPocketCount));
    add(module, "OUTCOMES", outcome_texts());  // of each rule set, the goal's first
    add(module, "LONGEST_RESULT", capi::boxed(kLongestResult));
    add(module, "LONGEST_HEADER", capi::boxed(kLongestHeader));
    add(module, "LARGEST_RECORD", capi::boxed(kLargestRecord));
    add(module, "NOT_A_POCKET", capi::boxed(kNotAPocket));
  });
}

// Shows the cycle collector the references the state owns. Py_VISIT skips nulls, so a state only
// partly filled by exec_module is fine. Another owned object in State needs a line here and in
// clear.
int traverse(PyObject* module, visitproc visit, void* arg) {
  const State& state = state_of(module);
  Py_VISIT(state.too_large);
  Py_VISIT(state.solution);
  return 0;
}

// Py_CLEAR nulls each pointer before dropping its reference, so a second call does nothing; the
// collector may call this before free_state does.
int clear(PyObject* module) {
  State& state = state_of(module);
  Py_CLEAR(state.too_large);
  Py_CLEAR(state.solution);
  return 0;
}

void free_state(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Everything the module keeps is in its state: each interpreter has its own.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// Not const, since PyModuleDef_Init writes to it. A positive m_size gives each module object its
// own State.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kestrel_odds._engine",
    .m_doc = "The exact chain of a run of the strategy.",
    .m_size = sizeof(State),
    .m_methods = functions,
    .m_slots = slots,
    .m_traverse = traverse,
    .m_clear = clear,
    .m_free = free_state,
};

}  // namespace
}  // namespace kestrel::odds

// NOLINTNEXTLINE(bugprone-reserved-identifier): the interpreter's own name for module _engine
PyMODINIT_FUNC PyInit__engine() { return PyModuleDef_Init(&kestrel::odds::definition); }
