// The Add_strategy_Kestrel extension module: importing it installs the
// strategy's option into the host's page file.
#include <tuple>

#include "capi/binder.hpp"
#include "capi/boundary.hpp"
#include "capi/module.hpp"
#include "insertion.hpp"

namespace installer {
namespace {

using capi::check;
using capi::Ref;

void exec_body(PyObject* module);

capi::SingletonModule the_module{"Add_strategy_Kestrel", exec_body};

// ---- The insertion functions -------------------------------------------------

constexpr capi::Signature<3> kAfterLine{"add_code_after_line", {"file_path", "code_to_add", "target_line"}};
constexpr capi::Signature<3> kAfterTwoLines{"add_code_after_two_lines", {"file_path", "code_to_add", "target_line"}};
constexpr capi::Signature<3> kAfterThreeLines{"add_code_after_three_lines",
                                              {"file_path", "code_to_add", "target_line"}};

template <const auto& Sig, Placement Where>
PyObject* insertion(PyObject*, PyObject* args, PyObject* kwargs) {
  return capi::guarded([&] {
    const auto [file_path, code_to_add, target_line] = Sig.bind(args, kwargs);
    insert_block(file_path, code_to_add, target_line, Where);
    return capi::none();
  });
}

template <const auto& Sig, Placement Where>
constexpr PyMethodDef insertion_def() {
  return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(insertion<Sig, Where>)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

// Bound in this order, after os and sys.
PyMethodDef functions[] = {
    insertion_def<kAfterLine, Placement::after_line>(),
    insertion_def<kAfterTwoLines, Placement::after_two_lines>(),
    insertion_def<kAfterThreeLines, Placement::after_three_lines>(),
};

// ---- The install step ----------------------------------------------------------

// The option line, on a line of its own under the host's other options.
constexpr char kCode1[] =
    "\n"
    "                                            "
    "<option value=\"Kestrel\">Kestrel</option>\n";
static_assert(sizeof kCode1 - 1 == 1 + 44 + 40 + 1);

// The host's Marigold option; the trailing blank is part of the match.
constexpr char kAnchor[] = "<option value=\"Marigold\">Marigold</option> ";

// Present once the option is in: a page that holds it is left alone, so
// every start of the host does not add one more entry.
constexpr char kInstalledMarker[] = "<option value=\"Kestrel\">";

void bind(PyObject* module, const char* name, const Ref& value) {
  capi::check_status(PyObject_SetAttrString(module, name, value.get()));
}

// The module's own __file__, which the import machinery sets between
// creation and execution; missing, it fails as the bare name would.
Ref module_file(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  const Ref key = check(PyUnicode_FromString("__file__"));
  PyObject* file = PyDict_GetItemWithError(globals, key.get());  // borrowed
  if (file == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '__file__' is not defined");
    throw capi::PyError{};
  }
  return Ref::borrow(file);
}

// sys._MEIPASS when the host runs packaged, else null.
Ref packaged_base(PyObject* sys) {
  PyObject* value = PyObject_GetAttrString(sys, "_MEIPASS");
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PyError{};
    PyErr_Clear();
  }
  return Ref::steal(value);
}

void exec_body(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  const Ref os = capi::import_module("os", globals);
  bind(module, "os", os);
  const Ref sys = capi::import_module("sys", globals);
  bind(module, "sys", sys);
  for (PyMethodDef& def : functions) capi::add_function(module, &def);
  const Ref code1 = check(PyUnicode_FromString(kCode1));
  bind(module, "code1", code1);

  // The module's own directory is worked out even when the packaged one wins.
  const Ref path = check(PyObject_GetAttrString(os.get(), "path"));
  const Ref file = module_file(module);
  const Ref absolute = check(PyObject_CallMethod(path.get(), "abspath", "O", file.get()));
  const Ref own_directory = check(PyObject_CallMethod(path.get(), "dirname", "O", absolute.get()));
  const Ref packaged = packaged_base(sys.get());
  const Ref base_path = packaged ? packaged : own_directory;
  bind(module, "base_path", base_path);
  const Ref file_path_html = check(PyObject_CallMethod(path.get(), "join", "Os", base_path.get(), "index.html"));
  bind(module, "file_path_html", file_path_html);

  const Ref anchor = check(PyUnicode_FromString(kAnchor));
  const Ref marker = check(PyUnicode_FromString(kInstalledMarker));
  insert_block(file_path_html.get(), code1.get(), anchor.get(), Placement::after_line, marker.get());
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
    PyModuleDef_HEAD_INIT, "Add_strategy_Kestrel", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Kestrel() { return PyModuleDef_Init(&installer::definition); }
