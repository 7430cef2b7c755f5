// Module lifecycle shared by both extension modules.
//
// Each module exists once per process: the first import records the
// interpreter and creates the module; later imports in that interpreter get
// the same module object back (also after its sys.modules entry was removed),
// and any other interpreter is refused. Executing the module again on the
// object already loaded does nothing; executing it on any other object is an
// error. A failed execution forgets the module, so a later import starts over.
#pragma once

#include <atomic>
#include <cstdint>

#include "ref.hpp"

namespace capi {

class SingletonModule {
 public:
  using Body = void (*)(PyObject* module);

  constexpr SingletonModule(const char* name, Body body) noexcept : name_(name), body_(body) {}

  // Py_mod_create slot.
  PyObject* create(PyObject* spec) noexcept;
  // Py_mod_exec slot.
  int exec(PyObject* module) noexcept;
  // The loaded module (borrowed), or null while none is loaded.
  PyObject* get() const noexcept { return module_; }

 private:
  bool check_interpreter() noexcept;

  const char* name_;
  Body body_;
  PyObject* module_ = nullptr;  // owned; kept for the life of the process
  std::atomic<std::int64_t> interpreter_{-1};
};

// The module slots of a SingletonModule, for its PyModuleDef.
template <SingletonModule& Module>
struct SingletonSlots {
  static PyObject* create(PyObject* spec, PyModuleDef*) noexcept { return Module.create(spec); }
  static int exec(PyObject* module) noexcept { return Module.exec(module); }
  static inline PyModuleDef_Slot table[] = {
      {Py_mod_create, reinterpret_cast<void*>(create)},
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
      // One interpreter per process is enforced by the module itself, with its
      // own message, in every kind of interpreter.
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
      {0, nullptr},
  };
};

// Binds a module attribute.
inline void set_attribute(PyObject* module, const char* name, const Ref& value) {
  check_status(PyObject_SetAttrString(module, name, value.get()));
}

// Absolute import of a module, as `import name` does.
Ref import_module(const char* name, PyObject* globals);
// `from module import name`: a missing name raises ImportError.
Ref import_from(const char* module, const char* name, PyObject* globals);

// Binds a built-in function with no bound object, whose __module__ is the
// module's name. `def` must outlive the function (a static table entry).
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace capi
