// The Kestrel extension module: its load-time bindings and function table.
#include "capi/functions.hpp"
#include "capi/module.hpp"
#include "module_functions.hpp"
#include "host.hpp"

namespace kestrel {
namespace {

// Declared ahead because the_module takes its address, while the body needs the import and
// function tables defined further down.
void exec_body(PyObject* module);

// The one holder of the loaded module, shared by the slot table in `definition` and by
// module_object(). It needs static storage because it is a template argument of SingletonSlots,
// which takes the object itself and not a copy.
capi::SingletonModule the_module{"Kestrel", exec_body};

// Bound in this order, after the load-time imports.
PyMethodDef functions[] = {
    capi::keyword_function<kClickOnNumber, click_on_number,
                           "Clicks the number `n` (0 to 36) on the table `table` of the casino\n"
                           "`casino`, where the player's screen shows it, then moves the pointer to\n"
                           "the centre of the screen; returns None. A casino and table without a\n"
                           "known layout are left alone.">(),
    capi::one_argument_function<kFindStreet, find_street,
                                "The street of the number `result` (0 to 36): 1 to 12, street s holding\n"
                                "3s-2, 3s-1 and 3s; 0 for the zero.">(),
    capi::one_argument_function<kGetStreetNumbers, get_street_numbers,
                                "A new list of the three numbers of the street `street` (1 to 12): its\n"
                                "first, middle and last number, [3s-2, 3s-1, 3s].">(),
    capi::keyword_function<kBetOnStreets, bet_on_streets,
                           "The streets to bet at step `step` after the number `result`: (the street\n"
                           "list, the last street). At step 1 the street of `result` and its two\n"
                           "neighbours (12 and 1 are neighbours), the last street -1; at a later\n"
                           "step the street of `result` is added to `streets` and is the last\n"
                           "street. Returns the list `streets` itself, extended, except at step 1 on\n"
                           "street 1 or 12, which start a new list.">(),
    capi::keyword_function<kBetOnSplits, bet_on_splits,
                           "The splits (two numbers of one street) to bet at step `step`: the list\n"
                           "`splits` itself, extended. Step 1 adds the first split of each of\n"
                           "`streets`; step 2 both splits of `last_street` and the last split of\n"
                           "each other street; a later step both splits of `last_street`.">(),
    capi::keyword_function<kBetOnStraightUps, bet_on_straight_up_numbers,
                           "The single numbers to bet at step `step`: a new empty list at steps 1\n"
                           "and 2, else the list `straight_up_numbers` itself, extended. Step 3 adds\n"
                           "the first number of each of `streets`; step 4 the first number of\n"
                           "`last_street` and the last number of each; step 5 the first and last\n"
                           "number of `last_street` and the middle number of each; a later step the\n"
                           "three numbers of `last_street`.">(),
    capi::one_argument_function<kAmountPerStreet, amount_per_street,
                                "The stake on each street at step `step`, in base units: 1, 2, 3, 8, 20,\n"
                                "80, 160 and 640 at steps 1 to 8, doubled at each step after.">(),
    capi::one_argument_function<kAmountPerSplit, amount_per_split,
                                "The stake on each split at step `step`, in base units: 1, 1, 1, 2, 4,\n"
                                "16, 32 and 128 at steps 1 to 8, doubled at each step after.">(),
    capi::one_argument_function<kAmountPerStraightUp, amount_per_straight_up_number,
                                "The stake on each single number at step `step`, in base units: 0, 0, 1,\n"
                                "2, 4, 16, 32 and 128 at steps 1 to 8, doubled at each step after.">(),
    capi::one_argument_function<kBetAmountPerStep, bet_amount_per_step,
                                "The whole stake of step `step`, in base units: 6, 16, 30, 96, 280, 1280,\n"
                                "2880 and 12800 at steps 1 to 8, doubled at each step after.">(),
    capi::keyword_function<kProfitOnStep, profit_on_step,
                           "What the bets of step `step` pay back when `result` wins, in money (a\n"
                           "unit worth `base_unit`), stakes included, rounded to 2 decimals; None\n"
                           "when the street of `result` is not one of `streets`.">(),
    capi::keyword_function<kStrategy, Kestrel_Strategy,
                           "Plays one live run on the table `table` of the casino `casino`, a unit\n"
                           "worth `base_unit` (in `currency`), from the balance `initial_balance`\n"
                           "until it gains `goal`, the next stake would take it more than `max_loss`\n"
                           "below the start, or a street's stake would pass the table's limit; then\n"
                           "saves the run and mails its report to `to_addr`. `liveStats` true shows\n"
                           "the live statistics; `version` goes to the host's chip and click\n"
                           "services; `number` is not used. Returns None.">(),
    capi::keyword_function<kSimulator, Kestrel_Simulator,
                           "Plays one run offline on the host's random spins, a unit worth\n"
                           "`base_unit`, from the balance `initial_balance`: \"yes\" when it gains\n"
                           "`goal`, \"no\" when the next stake would take it more than `max_loss`\n"
                           "below the start.">(),
    capi::keyword_function<kPercentage, Kestrel_Percentage,
                           "The chance, in percent rounded to 2 decimals, that a run of\n"
                           "Kestrel_Simulator with a unit worth `base_unit`, from the balance\n"
                           "`initial_balance`, gains `goal` before the loss limit `max_loss` stops\n"
                           "it: the share of 10000 such runs that do. Prints a line first.">(),
    capi::keyword_function<kOptimalBaseUnit, Kestrel_Optimal_Base_Unit,
                           "The base unit, of those the host offers for the table `table` of the\n"
                           "casino `casino` in `currency`, with the best estimated chance of gaining\n"
                           "`goal` from `initial_balance` within the loss limit `max_loss`: (base\n"
                           "unit, its percentage), as Kestrel_Percentage estimates it. A base unit\n"
                           "above the goal, the balance or the loss limit counts as 0; ties go to\n"
                           "the first. Prints a line first.">(),
};

// ---- Loading -------------------------------------------------------------------

// The modules bound at load, in this order; a `from` entry binds that name
// of its module instead of the module itself.
struct Import {
  // The name to import, and also the attribute name when `from` is null.
  const char* module;
  // When set, both the name taken out of the module and the attribute it is bound to.
  const char* from;
};
// Each owner name used in host.cpp needs an entry here that binds an attribute of the same
// spelling; without it, the first call to one of that owner's services fails on the attribute
// lookup. The `datetime` entry binds the class, because host.cpp calls `now` on it directly.
constexpr Import kImports[] = {
    {"Wheelhouse", nullptr}, {"time", nullptr},   {"datetime", "datetime"}, {"Percentages", nullptr},
    {"math", nullptr},       {"pyautogui", nullptr}, {"Live_Graph", nullptr}, {"random", nullptr},
};

// Fills the new module in two passes, first the imports and then the functions. While the imports
// run, none of the module's own functions is bound yet, so a module imported here that reads one
// of them during its own import would not find it. An exception stops the body where it is and
// leaves the later entries unbound.
void exec_body(PyObject* module) {
  // The module's own dictionary is handed to the imports as their globals, as a Python import
  // statement would do. It belongs to the module and must not be released here.
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  for (const Import& i : kImports) {
    // For {"datetime", "datetime"} the attribute `datetime` becomes the class; for {"math",
    // nullptr} the attribute `math` becomes the module.
    if (i.from != nullptr) {
      capi::set_attribute(module, i.from, capi::import_from(i.module, i.from, globals));
    } else {
      capi::set_attribute(module, i.module, capi::import_module(i.module, globals));
    }
  }
  // Taken by reference because a Python function object keeps a pointer to its PyMethodDef. The
  // entries must therefore live as long as the functions do; the address of a loop copy would
  // dangle after each pass. The loop takes its length from the array, so the table needs no
  // terminating null entry.
  for (PyMethodDef& def : functions) capi::add_function(module, &def);
}

// Describes the module for multi-phase initialisation, where the interpreter creates the module
// and then works through the slots. That scheme does not accept a negative m_size; 0 means no
// per-module state, as the state kept here is in the_module. m_methods stays unset because
// exec_body adds the functions itself, after the imports. The interpreter keeps using this object
// after the init function returns, so it must have static storage.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Kestrel",
    .m_size = 0,
    .m_slots = capi::SingletonSlots<the_module>::table,
};

}  // namespace

// Gives host.cpp its way to the module's attributes. The reference is borrowed, and callers must
// test for null, which they get until the module is loaded.
PyObject* module_object() noexcept { return the_module.get(); }

}  // namespace kestrel

// Returns the definition and not a finished module, so nothing is imported or bound at this point;
// that happens when the interpreter executes the slots. The interpreter finds this function by
// name, so the part after `PyInit_` must stay equal to the module's name, `Kestrel`. It stands
// outside the namespace, and the macro gives it C linkage so that the exported symbol is not
// mangled.
PyMODINIT_FUNC PyInit_Kestrel() { return PyModuleDef_Init(&kestrel::definition); }
