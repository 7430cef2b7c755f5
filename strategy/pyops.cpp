#include "pyops.hpp"

#include "host.hpp"

namespace kestrel::py {

Ref floor(Obj x) {
  const Ref function = service("math", "floor");
  return capi::check(PyObject_CallOneArg(function.get(), x.p));
}

}  // namespace kestrel::py
