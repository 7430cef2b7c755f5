// Calling Python methods from C++.
#pragma once

#include "ref.hpp"

namespace capi {

// `obj.name(*args)`, with every argument borrowed.
template <class... Args>
Ref call_method(PyObject* obj, const char* name, Args... args) {
  const Ref method = check(PyUnicode_FromString(name));
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return check(PyObject_VectorcallMethod(method.get(), argv, 1 + sizeof...(Args), nullptr));
}

}  // namespace capi
