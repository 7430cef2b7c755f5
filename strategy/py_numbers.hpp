// The Python-number domain of the rules (rules.hpp): any Python number,
// every operation through the interpreter's number protocol, so ints,
// floats, Decimals, Fractions or any other number type compute (or fail) as
// they would in the host's code.
//
// Its one operation outside the number protocol, math.floor, is the host's:
// it comes from `Math` (a type with `static Ref floor(PyObject*)`), so the
// domain itself knows nothing of the module it runs in.
#pragma once

#include "pyops.hpp"

namespace kestrel {

template <class Math>
struct PyNumbers {
  using Int = py::Ref;
  using Obj = py::Obj;
  static py::Ref integer(long long v) { return py::integer(v); }
  static py::Ref same(Obj v) { return py::Ref::borrow(v.p); }
  static bool eq(Obj a, long long b) { return py::eq(a, b); }
  static bool le(Obj a, long long b) { return py::le(a, b); }
  static bool le(Obj a, Obj b) { return py::le(a, b); }
  static py::Ref add(Obj a, long long b) { return py::add(a, b); }
  static py::Ref sub(Obj a, long long b) { return py::sub(a, b); }
  static py::Ref mul(Obj a, long long b) { return py::mul(a, py::integer(b)); }
  static py::Ref mul(long long a, Obj b) { return py::mul(a, b); }
  static py::Ref rem(Obj a, long long b) { return py::rem(a, b); }
  static py::Ref truediv(Obj a, long long b) { return py::truediv(a, b); }
  static py::Ref to_int(Obj x) { return py::to_int(x); }
  static py::Ref floor(Obj x) { return Math::floor(x.p); }
  static py::Ref pow2(Obj e) { return py::power(py::integer(2), e); }
};

// The `Math` of rules that take no floor (the stakes, the doubling): the
// number protocol alone. A floor taken with it does not compile.
struct NoFloor {};

}  // namespace kestrel
