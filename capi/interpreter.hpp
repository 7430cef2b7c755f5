// The interpreter's own globals: attributes of sys and the built-in names.
// Both are looked up at every use, as Python code would, and held strongly
// for as long as the caller needs them: a call into Python may rebind or
// delete the name meanwhile.
#pragma once

#include "name.hpp"
#include "ref.hpp"

namespace capi {

// `sys.<name>`, or a null Ref when it is missing.
inline Ref sys_attr_or_null(const char* name) {
  PyObject* value = PySys_GetObject(name);
  if (value == nullptr && PyErr_Occurred()) throw PyError{};
  return Ref::borrow(value);
}

// `import name`, at the moment it is needed, through the interpreter's own
// __import__ (so a host that replaced it is honoured).
inline Ref import(const Name& name) { return check(PyImport_Import(name.get())); }

// The built-in `name` as the calling code sees it; NameError when missing.
inline Ref builtin(const char* name) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins == nullptr) throw PyError{};
  PyObject* value = PyDict_GetItemString(builtins, name);  // borrowed
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw PyError{};
  }
  return Ref::borrow(value);
}

}  // namespace capi
