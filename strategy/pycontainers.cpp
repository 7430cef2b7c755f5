/*
 * Splits a Python value into exactly two owned references, reading exact tuples and lists directly
 * and driving everything else through the iterator protocol.
 */
#include "pycontainers.hpp"

namespace kestrel::py {

namespace {

[[noreturn]] void too_many() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
  throw capi::PyError{};
}

[[noreturn]] void need_more(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
  throw capi::PyError{};
}

}  // namespace

std::array<Ref, 2> unpack2(Obj value) {
  // A subclass may define its own __iter__, so only exact types skip the iterator.
  if (PyTuple_CheckExact(value.p) || PyList_CheckExact(value.p)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value.p);
    if (size > 2) too_many();
    if (size < 2) need_more(size);
    PyObject** items = PySequence_Fast_ITEMS(value.p);
    return {Ref::borrow(items[0]), Ref::borrow(items[1])};
  }
  const Ref iterator = capi::check(PyObject_GetIter(value.p));
  std::array<Ref, 2> got;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    got[i] = Ref::steal(PyIter_Next(iterator.get()));
    if (!got[i]) {
      if (PyErr_Occurred()) throw capi::PyError{};
      need_more(i);
    }
  }
  // A third fetch tells a pair from a longer iterable; null means exhaustion only if no error is
  // set.
  const Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (extra) too_many();
  if (PyErr_Occurred()) throw capi::PyError{};
  return got;
}

}  // namespace kestrel::py
