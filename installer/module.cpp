// The Add_strategy_Kestrel extension module: importing it installs the
// strategy's option into the host's page file.
#include "capi/call.hpp"
#include "capi/functions.hpp"
#include "capi/interpreter.hpp"
#include "capi/module.hpp"
#include "insertion.hpp"

namespace installer {
namespace {

using capi::call_method;
using capi::check;
using capi::Name;
using capi::Ref;

constinit const Name kOs{"os"};
constinit const Name kSys{"sys"};
constinit const Name kFile{"__file__"};
constinit const Name kMeipass{"_MEIPASS"};
constinit const Name kPath{"path"};
constinit const Name kAbspath{"abspath"};
constinit const Name kDirname{"dirname"};
constinit const Name kJoin{"join"};

void exec_body(PyObject* module);

capi::SingletonModule the_module{"Add_strategy_Kestrel", exec_body};

// ---- The insertion functions -------------------------------------------------

constexpr capi::Signature<3> kAfterLine{"add_code_after_line", {"file_path", "code_to_add", "target_line"}};
constexpr capi::Signature<3> kAfterTwoLines{"add_code_after_two_lines", {"file_path", "code_to_add", "target_line"}};
constexpr capi::Signature<3> kAfterThreeLines{"add_code_after_three_lines",
                                              {"file_path", "code_to_add", "target_line"}};

template <Where where>
Ref insertion(PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
  insert_block(file_path, code_to_add, target_line, where);
  return capi::none();
}

// Bound in this order, after os and sys; with no docstring, as the host was
// promised (Add_strategy_Kestrel.pyi and the README tell what each does).
PyMethodDef functions[] = {
    capi::function<kAfterLine, insertion<Where::after_line>>(),
    capi::function<kAfterTwoLines, insertion<Where::after_two_lines>>(),
    capi::function<kAfterThreeLines, insertion<Where::after_three_lines>>(),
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

// The module's own __file__, which the import machinery sets between
// creation and execution; missing, it fails as the bare name would.
Ref module_file(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  PyObject* file = PyDict_GetItemWithError(globals, kFile.get());  // borrowed
  if (file == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '__file__' is not defined");
    throw capi::PyError{};
  }
  return Ref::borrow(file);
}

// sys._MEIPASS when the host runs packaged, else null.
Ref packaged_base(PyObject* sys) { return capi::attr_or_null(sys, kMeipass); }

void exec_body(PyObject* module) {
  const Ref os = capi::import(kOs);
  capi::set_attribute(module, "os", os);
  const Ref sys = capi::import(kSys);
  capi::set_attribute(module, "sys", sys);
  for (PyMethodDef& def : functions) capi::add_function(module, &def);
  const Ref code1 = check(PyUnicode_FromString(kCode1));
  capi::set_attribute(module, "code1", code1);

  // The module's own directory is worked out even when the packaged one wins.
  const Ref path = capi::attr(os.get(), kPath);
  const Ref own_directory = call_method(path, kDirname, call_method(path, kAbspath, module_file(module)));
  const Ref packaged = packaged_base(sys.get());
  const Ref base_path = packaged ? packaged : own_directory;
  capi::set_attribute(module, "base_path", base_path);
  const Ref file_path_html = call_method(path, kJoin, base_path, "index.html");
  capi::set_attribute(module, "file_path_html", file_path_html);

  const Ref anchor = check(PyUnicode_FromString(kAnchor));
  const Ref marker = check(PyUnicode_FromString(kInstalledMarker));
  insert_block(file_path_html.get(), code1.get(), anchor.get(), Where::after_line, marker.get());
}

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Add_strategy_Kestrel",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = capi::SingletonSlots<the_module>::table,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Kestrel() { return PyModuleDef_Init(&installer::definition); }
