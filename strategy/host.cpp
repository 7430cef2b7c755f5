/*
 * Turns each outside service the strategy uses into a small C++ function over a Python callable or
 * attribute. A call goes from the wrapper to service(), which reads the owner from the Kestrel
 * module's attributes and the member from that owner, and then to capi::call with the caller's
 * borrowed arguments. Only the constant names are kept here, so no looked-up object outlives the
 * call unless the caller holds the returned reference. The Kestrel module must be loaded first,
 * since each lookup starts from it. No error is caught on the way, so a failing service reaches
 * the strategy code.
 */
#include "host.hpp"

#include "capi/call.hpp"
#include "pyops.hpp"

namespace kestrel::host {
namespace {

using capi::call;
using capi::call_method;
using capi::Name;

// The module attribute `name` (a bound module or function).
Ref module_attr(const Name& name) {
  // Borrowed, so there is nothing to release here. Before loading it is null, and the check turns
  // that into a RuntimeError instead of an attribute lookup on a null pointer.
  PyObject* module = module_object();
  if (module == nullptr) capi::raise(PyExc_RuntimeError, "module 'Kestrel' is not loaded");
  return capi::attr(module, name);
}

// `<owner>.<name>` looked up now, e.g. Wheelhouse.click_at.
Ref service(const Name& owner, const Name& name) { return capi::attr(module_attr(owner).get(), name); }

// The owners, spelled as exec_body in module.cpp binds them on the Kestrel module; a name changed
// in one place must change in the other. `constinit` has them initialised at compile time, so they
// do not depend on the start-up order of other files.
constinit const Name kWheelhouse{"Wheelhouse"};
constinit const Name kPercentages{"Percentages"};
constinit const Name kLiveGraphModule{"Live_Graph"};
constinit const Name kPyautogui{"pyautogui"};
constinit const Name kTime{"time"};
constinit const Name kRandom{"random"};
// Bound to the class datetime.datetime, not to the module of the same name, which is why `now` can
// be looked up on it directly.
constinit const Name kDatetime{"datetime"};
constinit const Name kMath{"math"};

// Members looked up on the owners above. A misspelled one compiles and fails only when its wrapper
// is called.
constinit const Name kSpinWheel{"spin_wheel"};
constinit const Name kGetBaseUnits{"get_base_units"};
constinit const Name kMaxBets{"max_bets"};
constinit const Name kIsLight{"is_light"};
constinit const Name kMute{"mute"};
constinit const Name kSpeakMessage{"speak_message"};
constinit const Name kCanIBet{"can_I_bet"};
constinit const Name kBetTimeClosed{"bet_time_closed"};
constinit const Name kResultCheck{"result_check"};
constinit const Name kClickAt{"click_at"};
constinit const Name kMouseController{"mouse_controller"};
constinit const Name kLaPartageTables{"la_partage_tables"};
constinit const Name kClickAtRepeat{"click_at_repeat"};
constinit const Name kClickAtDouble{"click_at_double"};
constinit const Name kFindBestCombination{"find_best_combination"};
constinit const Name kClickAtBaseUnit{"click_at_base_unit"};
constinit const Name kClickOnTriple{"click_on_triple"};
constinit const Name kClickOnCheval{"click_on_cheval"};
constinit const Name kFormatTime{"format_time"};
constinit const Name kSaveBalance{"save_balance"};
constinit const Name kSaveData{"save_data"};
constinit const Name kSendEmail{"send_email"};
constinit const Name kFromAddr{"from_addr"};
constinit const Name kLiveGraph{"LiveGraph"};
constinit const Name kSize{"size"};
// Same text as kTime but a different lookup: the function `time` inside the module `time`.
constinit const Name kTimeFunction{"time"};
constinit const Name kSleep{"sleep"};
constinit const Name kChoice{"choice"};
constinit const Name kNow{"now"};
constinit const Name kDate{"date"};
constinit const Name kFloor{"floor"};

}  // namespace

// Hands out the callable without calling it. A caller that keeps the result goes on using that
// object even if the host replaces `spin_wheel` afterwards.
Ref spin_wheel_function() { return service(kPercentages, kSpinWheel); }

Ref base_units(PyObject* casino, PyObject* table, PyObject* currency) {
  return call(service(kWheelhouse, kGetBaseUnits), casino, table, currency);
}
Ref max_bets(PyObject* casino, PyObject* table) { return call(service(kWheelhouse, kMaxBets), casino, table); }
// The host need not answer with a bool: the answer is reduced to its Python truth value, as in the
// other two predicates below.
bool is_light(PyObject* casino, PyObject* table) {
  return py::truth(call(service(kWheelhouse, kIsLight), casino, table));
}
// The host's return value is dropped at the end of the statement, but an error it raises still
// propagates.
void mute(PyObject* casino, PyObject* table) { call(service(kWheelhouse, kMute), casino, table); }
void speak_message() { call(service(kWheelhouse, kSpeakMessage)); }
bool can_I_bet(PyObject* casino, PyObject* table) {
  return py::truth(call(service(kWheelhouse, kCanIBet), casino, table));
}
bool bet_time_closed(PyObject* casino, PyObject* table) {
  return py::truth(call(service(kWheelhouse, kBetTimeClosed), casino, table));
}
Ref result_check(PyObject* casino, PyObject* table, PyObject* position) {
  return call(service(kWheelhouse, kResultCheck), casino, table, position);
}

void click_at(PyObject* x, PyObject* y) { call(service(kWheelhouse, kClickAt), x, y); }
// Reads an attribute and does not call it, as la_partage_tables does.
Ref mouse_controller() { return service(kWheelhouse, kMouseController); }
Ref la_partage_tables() { return service(kWheelhouse, kLaPartageTables); }
void click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  call(service(kWheelhouse, kClickAtRepeat), casino, table, initial_balance, version);
}
void click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  call(service(kWheelhouse, kClickAtDouble), casino, table, initial_balance, version);
}
Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                          PyObject* version) {
  return call(service(kWheelhouse, kFindBestCombination), casino, table, currency, amount, version);
}
void click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  call(service(kWheelhouse, kClickAtBaseUnit), casino, table, currency, chip, balance, initial_balance, version);
}
void click_on_triple(PyObject* casino, PyObject* table, PyObject* street) {
  call(service(kWheelhouse, kClickOnTriple), casino, table, street);
}
void click_on_cheval(PyObject* casino, PyObject* table, PyObject* first, PyObject* second) {
  call(service(kWheelhouse, kClickOnCheval), casino, table, first, second);
}

Ref format_time(PyObject* seconds) { return call(service(kWheelhouse, kFormatTime), seconds); }
void save_balance(PyObject* values) { call(service(kWheelhouse, kSaveBalance), values); }
void save_data(PyObject* record) { call(service(kWheelhouse, kSaveData), record); }
// The array's size is part of the parameter type, so a report with another number of entries does
// not compile. The entries are passed by position, so their order in live_run.cpp is the order the
// host receives; only the sender goes by keyword.
void send_email(PyObject* const (&v)[11], PyObject* from_addr) {
  call(service(kWheelhouse, kSendEmail), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
       capi::keyword(kFromAddr, from_addr));
}

Ref live_graph(PyObject* title, PyObject* name, PyObject* icon, PyObject* initial_balance) {
  return call(service(kLiveGraphModule, kLiveGraph), title, name, icon, initial_balance);
}

Ref screen_size() { return call(service(kPyautogui, kSize)); }
Ref now() { return call(service(kTime, kTimeFunction)); }
void sleep(double seconds) { call(service(kTime, kSleep), seconds); }
// Keeps whole seconds an integer: sleep(7) picks this overload and sleep(0.01) the other. Without
// it, 7 would be converted to a double before the call.
void sleep(int seconds) { call(service(kTime, kSleep), seconds); }
Ref choice(PyObject* sequence) { return call(service(kRandom, kChoice), sequence); }
// Two calls in a row: `now` on the bound class, then `date` on the object it returned, so a
// replacement class must provide both.
Ref today() { return call_method(call(service(kDatetime, kNow)), kDate); }
Ref floor(PyObject* x) { return call(service(kMath, kFloor), x); }

}  // namespace kestrel::host
