// The Python-number domain as the Kestrel module runs it: math.floor is the
// module's own `math` binding, looked up when it is called.
#pragma once

#include "host.hpp"
#include "py_numbers.hpp"
#include "rules.hpp"

namespace kestrel {

struct ModuleMath {
  static capi::Ref floor(PyObject* x) { return host::floor(x); }
};

using PyOps = PyNumbers<ModuleMath>;

}  // namespace kestrel
