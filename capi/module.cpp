/*
 * Keeps one module object per process through the create and exec steps of loading, and supplies
 * helpers for imports and for binding functions. create hands out the stored module or a fresh
 * one, but only exec stores it, and a failed exec drops it again so that the next create builds
 * anew. The interpreter claim made during create is not undone by such a failure.
 */
#include "module.hpp"

#include "boundary.hpp"
#include "call.hpp"

namespace capi {

bool SingletonModule::check_interpreter() noexcept {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return false;
  // The first interpreter to load the module claims it, atomically: with
  // per-interpreter GILs two loads could race here.
  std::int64_t owner = -1;
  // A failed exchange writes the stored ID into `owner`, so a repeated load passes: with 0 stored,
  // interpreter 0 is let through and interpreter 1 is refused.
  if (!interpreter_.compare_exchange_strong(owner, current) && owner != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
  }
  return true;
}

PyObject* SingletonModule::create(PyObject* spec) noexcept {
  if (!check_interpreter()) return nullptr;
  if (module_ != nullptr) return Py_NewRef(module_);
  return guarded([&] {
    static constinit const Name kName{"name"};
    const Ref name = attr(spec, kName);
    return check(PyModule_NewObject(name.get()));
  });
}

int SingletonModule::exec(PyObject* module) noexcept {
  if (module_ != nullptr) {
    if (module_ == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", name_);
    return -1;
  }
  // Stored before the body runs, so an import of this module from within the body gets this same
  // object, and exec on it returns 0 at once.
  module_ = Py_NewRef(module);
  bool registered = false;
  const int status = guarded_status([&] {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    const Ref key = check(PyUnicode_FromString(name_));
    if (PyDict_GetItemWithError(modules, key.get()) == nullptr) {
      if (PyErr_Occurred()) throw PyError{};
      check_status(PyDict_SetItem(modules, key.get(), module));
      registered = true;
    }
    body_(module);
  });
  if (status < 0) {
    // Discard the half-made module; keep the exception that ended the load.
    PyObject* exc = PyErr_GetRaisedException();
    // Only an entry added by this call is removed; one that was there before stays.
    if (registered) {
      if (PyDict_DelItemString(PyImport_GetModuleDict(), name_) < 0) PyErr_Clear();
    }
    Py_CLEAR(module_);
    PyErr_SetRaisedException(exc);
  }
  return status;
}

Ref import_module(const char* name, PyObject* globals) {
  const Ref key = check(PyUnicode_FromString(name));
  // With no fromlist, a dotted name such as "a.b" yields the top package a.
  return check(PyImport_ImportModuleLevelObject(key.get(), globals, nullptr, nullptr, 0));
}

Ref import_from(const char* module, const char* name, PyObject* globals) {
  const Ref key = check(PyUnicode_FromString(module));
  const Ref attr = check(PyUnicode_FromString(name));
  // A non-empty fromlist makes the import return "a.b" itself rather than a, and lets `name` be a
  // submodule not yet loaded.
  const Ref fromlist = check(PyTuple_Pack(1, attr.get()));
  const Ref mod = check(PyImport_ImportModuleLevelObject(key.get(), globals, nullptr, fromlist.get(), 0));
  PyObject* value = PyObject_GetAttr(mod.get(), attr.get());
  if (value == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", attr.get());
    }
    throw PyError{};
  }
  return Ref::steal(value);
}

void add_function(PyObject* module, PyMethodDef* def) {
  const Ref module_name = check(PyModule_GetNameObject(module));
  const Ref function = check(PyCFunction_NewEx(def, nullptr, module_name.get()));
  check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
}

}  // namespace capi
