// The Kestrel extension module: its load-time bindings and function table.
#include <tuple>

#include "capi/binder.hpp"
#include "capi/boundary.hpp"
#include "capi/module.hpp"
#include "functions.hpp"
#include "host.hpp"

namespace kestrel {
namespace {

void exec_body(PyObject* module);

capi::SingletonModule the_module{"Kestrel", exec_body};

// ---- Calling forms -----------------------------------------------------------

template <Ref (*Impl)(PyObject*)>
PyObject* one_argument(PyObject*, PyObject* arg) {
  return capi::guarded([&] { return Impl(arg); });
}

template <const auto& Sig, auto Impl>
PyObject* by_position_or_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return capi::guarded([&] { return std::apply(Impl, Sig.bind(args, kwargs)); });
}

constexpr capi::Signature<3> kClickOnNumber{"click_on_number", {"casino", "table", "n"}};
constexpr capi::Signature<3> kBetOnStreets{"bet_on_streets", {"result", "step", "streets"}};
constexpr capi::Signature<4> kBetOnSplits{"bet_on_splits", {"step", "splits", "streets", "last_street"}};
constexpr capi::Signature<4> kBetOnStraightUps{
    "bet_on_straight_up_numbers", {"step", "straight_up_numbers", "streets", "last_street"}};
constexpr capi::Signature<4> kProfitOnStep{"profit_on_step", {"base_unit", "result", "streets", "step"}};
constexpr capi::Signature<11> kStrategy{
    "Kestrel_Strategy",
    {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number", "to_addr",
     "version", "liveStats"}};
constexpr capi::Signature<4> kSimulator{"Kestrel_Simulator", {"base_unit", "initial_balance", "goal", "max_loss"}};
constexpr capi::Signature<4> kPercentage{"Kestrel_Percentage",
                                         {"base_unit", "initial_balance", "goal", "max_loss"}};
constexpr capi::Signature<6> kOptimalBaseUnit{
    "Kestrel_Optimal_Base_Unit", {"casino", "table", "currency", "initial_balance", "goal", "max_loss"}};

template <const auto& Sig, auto Impl>
constexpr PyMethodDef keyword_def() {
  return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(by_position_or_name<Sig, Impl>)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

template <Ref (*Impl)(PyObject*)>
constexpr PyMethodDef one_argument_def(const char* name) {
  return {name, one_argument<Impl>, METH_O, nullptr};
}

// Bound in this order, after the load-time imports.
PyMethodDef functions[] = {
    keyword_def<kClickOnNumber, click_on_number>(),
    one_argument_def<find_street>("find_street"),
    one_argument_def<get_street_numbers>("get_street_numbers"),
    keyword_def<kBetOnStreets, bet_on_streets>(),
    keyword_def<kBetOnSplits, bet_on_splits>(),
    keyword_def<kBetOnStraightUps, bet_on_straight_up_numbers>(),
    one_argument_def<amount_per_street>("amount_per_street"),
    one_argument_def<amount_per_split>("amount_per_split"),
    one_argument_def<amount_per_straight_up_number>("amount_per_straight_up_number"),
    one_argument_def<bet_amount_per_step>("bet_amount_per_step"),
    keyword_def<kProfitOnStep, profit_on_step>(),
    keyword_def<kStrategy, Kestrel_Strategy>(),
    keyword_def<kSimulator, Kestrel_Simulator>(),
    keyword_def<kPercentage, Kestrel_Percentage>(),
    keyword_def<kOptimalBaseUnit, Kestrel_Optimal_Base_Unit>(),
};

// ---- Loading -------------------------------------------------------------------

void bind(PyObject* module, const char* name, const Ref& value) {
  capi::check_status(PyObject_SetAttrString(module, name, value.get()));
}

void exec_body(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  bind(module, "Wheelhouse", capi::import_module("Wheelhouse", globals));
  bind(module, "time", capi::import_module("time", globals));
  bind(module, "datetime", capi::import_from("datetime", "datetime", globals));
  bind(module, "Percentages", capi::import_module("Percentages", globals));
  bind(module, "math", capi::import_module("math", globals));
  bind(module, "pyautogui", capi::import_module("pyautogui", globals));
  bind(module, "Live_Graph", capi::import_module("Live_Graph", globals));
  bind(module, "random", capi::import_module("random", globals));
  for (PyMethodDef& def : functions) capi::add_function(module, &def);
}

PyObject* create(PyObject* spec, PyModuleDef*) { return the_module.create(spec); }
int exec(PyObject* module) { return the_module.exec(module); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    // One interpreter per process is enforced by the module itself, with its
    // own message, in every kind of interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "Kestrel", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* module_object() noexcept { return the_module.get(); }

Ref module_attr(const char* name) {
  PyObject* module = module_object();
  if (module == nullptr) capi::raise(PyExc_RuntimeError, "module 'Kestrel' is not loaded");
  return capi::check(PyObject_GetAttrString(module, name));
}

Ref service(const char* owner, const char* name) {
  const Ref host = module_attr(owner);
  return capi::check(PyObject_GetAttrString(host.get(), name));
}

}  // namespace kestrel

PyMODINIT_FUNC PyInit_Kestrel() { return PyModuleDef_Init(&kestrel::definition); }
