#include "money.hpp"

namespace kestrel {
namespace {

capi::Ref builtin_round(PyObject* x) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* round = PyDict_GetItemString(builtins, "round");  // borrowed
  if (round == nullptr) capi::raise(PyExc_NameError, "name 'round' is not defined");
  const capi::Ref digits = capi::check(PyLong_FromLong(2));
  PyObject* args[] = {x, digits.get()};
  return capi::check(PyObject_Vectorcall(round, args, 2, nullptr));
}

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
