// Live play on a casino table.
#include "functions.hpp"

namespace kestrel {
namespace {

[[noreturn]] void not_built(const char* name) { capi::raise(PyExc_NotImplementedError, name); }

}  // namespace

Ref click_on_number(PyObject*, PyObject*, PyObject*) { not_built("click_on_number"); }

Ref Kestrel_Strategy(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*,
                     PyObject*, PyObject*, PyObject*) {
  not_built("Kestrel_Strategy");
}

}  // namespace kestrel
