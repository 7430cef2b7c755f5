// The host's services and the platform modules, one line each. Every one is
// looked up through the Kestrel module's own attributes at the moment it is
// called, as the host's own Python code looks up its globals, so the host or
// a test can swap any of them between calls and during a run.
//
// Arguments are borrowed; results are new references (or truth values where
// the caller only tests them).
#pragma once

#include "capi/ref.hpp"

namespace kestrel {

// The loaded Kestrel module (borrowed), or null before it is loaded.
PyObject* module_object() noexcept;

namespace host {

using capi::Ref;

// ---- Percentages ---------------------------------------------------------------
Ref spin_wheel_function();  // Percentages.spin_wheel, the callable itself

// ---- Wheelhouse: table state and results ------------------------------------
Ref base_units(PyObject* casino, PyObject* table, PyObject* currency);
Ref max_bets(PyObject* casino, PyObject* table);
bool is_light(PyObject* casino, PyObject* table);
void mute(PyObject* casino, PyObject* table);
void speak_message();
bool can_I_bet(PyObject* casino, PyObject* table);
bool bet_time_closed(PyObject* casino, PyObject* table);
Ref result_check(PyObject* casino, PyObject* table, PyObject* position);

// ---- Wheelhouse: clicks and chips ----------------------------------------------
void click_at(PyObject* x, PyObject* y);
Ref mouse_controller();
Ref la_partage_tables();
void click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version);
void click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version);
Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                          PyObject* version);
void click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version);
void click_on_triple(PyObject* casino, PyObject* table, PyObject* street);
void click_on_cheval(PyObject* casino, PyObject* table, PyObject* first, PyObject* second);

// ---- Wheelhouse: the run's record ----------------------------------------------
Ref format_time(PyObject* seconds);
void save_balance(PyObject* values);
void save_data(PyObject* record);
void send_email(PyObject* const (&values)[11], PyObject* from_addr);

// ---- Live_Graph ----------------------------------------------------------------------
Ref live_graph(PyObject* title, PyObject* name, PyObject* icon, PyObject* initial_balance);

// ---- Platform modules ----------------------------------------------------------------
Ref screen_size();                 // pyautogui.size()
Ref now();                         // time.time()
void sleep(double seconds);        // time.sleep(seconds)
void sleep(int seconds);           // time.sleep(seconds), a whole number of seconds
Ref choice(PyObject* sequence);    // random.choice(sequence)
Ref today();                       // datetime.now().date()
Ref floor(PyObject* x);            // math.floor(x)

}  // namespace host
}  // namespace kestrel
