#include "money.hpp"

#include "capi/call.hpp"
#include "capi/interpreter.hpp"

namespace kestrel {
namespace {

// round(x, 2) through the built-in the calling code sees, held for the whole
// call: x.__round__ may delete builtins.round meanwhile.
capi::Ref builtin_round(PyObject* x) { return capi::call(capi::builtin("round"), x, 2); }

}  // namespace

double round2(double x) {
  if (const auto fast = round2_native(x)) return *fast;
  const capi::Ref value = capi::check(PyFloat_FromDouble(x));
  const capi::Ref rounded = builtin_round(value.get());
  const double result = PyFloat_AsDouble(rounded.get());
  if (result == -1.0 && PyErr_Occurred()) throw capi::PyError{};
  return result;
}

capi::Ref round2(PyObject* x) {
  if (PyLong_CheckExact(x)) return capi::Ref::borrow(x);
  if (PyFloat_CheckExact(x)) return capi::check(PyFloat_FromDouble(round2(PyFloat_AS_DOUBLE(x))));
  return builtin_round(x);
}

}  // namespace kestrel
