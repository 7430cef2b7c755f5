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

// Bound in this order, after the load-time imports. The host was promised
// plain functions with no docstring: each has its text signature alone (what
// each does is told in Kestrel.pyi and the README).
PyMethodDef functions[] = {
    capi::function<kClickOnNumber, click_on_number>(),
    capi::function<kFindStreet, find_street>(),
    capi::function<kGetStreetNumbers, get_street_numbers>(),
    capi::function<kBetOnStreets, bet_on_streets>(),
    capi::function<kBetOnSplits, bet_on_splits>(),
    capi::function<kBetOnStraightUps, bet_on_straight_up_numbers>(),
    capi::function<kAmountPerStreet, amount_per_street>(),
    capi::function<kAmountPerSplit, amount_per_split>(),
    capi::function<kAmountPerStraightUp, amount_per_straight_up_number>(),
    capi::function<kBetAmountPerStep, bet_amount_per_step>(),
    capi::function<kProfitOnStep, profit_on_step>(),
    capi::function<kStrategy, Kestrel_Strategy>(),
    capi::function<kSimulator, Kestrel_Simulator>(),
    capi::function<kPercentage, Kestrel_Percentage>(),
    capi::function<kOptimalBaseUnit, Kestrel_Optimal_Base_Unit>(),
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
