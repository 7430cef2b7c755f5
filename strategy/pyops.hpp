// Arithmetic and comparisons on Python numbers, exactly as the host's own
// code performs them: every operation goes through the interpreter's number
// protocol, so ints, floats, Decimals, Fractions or any other number type
// compute (or fail) as they would in Python.
#pragma once

#include <optional>

#include "capi/ref.hpp"

namespace kestrel::py {

using capi::Ref;

// A borrowed operand: a raw pointer or the object a Ref holds.
struct Obj {
  PyObject* p;
  Obj(PyObject* o) noexcept : p(o) {}      // NOLINT: implicit by design
  Obj(const Ref& r) noexcept : p(r.get()) {}  // NOLINT
};

inline Ref integer(long long v) { return capi::check(PyLong_FromLongLong(v)); }

inline Ref add(Obj a, Obj b) { return capi::check(PyNumber_Add(a.p, b.p)); }
inline Ref sub(Obj a, Obj b) { return capi::check(PyNumber_Subtract(a.p, b.p)); }
inline Ref mul(Obj a, Obj b) { return capi::check(PyNumber_Multiply(a.p, b.p)); }
inline Ref truediv(Obj a, Obj b) { return capi::check(PyNumber_TrueDivide(a.p, b.p)); }
inline Ref rem(Obj a, Obj b) { return capi::check(PyNumber_Remainder(a.p, b.p)); }
inline Ref power(Obj a, Obj b) { return capi::check(PyNumber_Power(a.p, b.p, Py_None)); }
inline Ref floordiv(Obj a, Obj b) { return capi::check(PyNumber_FloorDivide(a.p, b.p)); }

inline Ref add(Obj a, long long b) { return add(a, integer(b)); }
inline Ref sub(Obj a, long long b) { return sub(a, integer(b)); }
inline Ref mul(long long a, Obj b) { return mul(integer(a), b); }
inline Ref truediv(Obj a, long long b) { return truediv(a, integer(b)); }
inline Ref rem(Obj a, long long b) { return rem(a, integer(b)); }
inline Ref floordiv(Obj a, long long b) { return floordiv(a, integer(b)); }
inline Ref real(double v) { return capi::check(PyFloat_FromDouble(v)); }
inline Ref text(const char* s) { return capi::check(PyUnicode_FromString(s)); }

// `a <op> b` used as a condition: the comparison, then the truth of its result.
inline bool compare(Obj a, Obj b, int op) {
  const Ref r = capi::check(PyObject_RichCompare(a.p, b.p, op));
  return capi::check_status(PyObject_IsTrue(r.get())) != 0;
}
inline bool eq(Obj a, Obj b) { return compare(a, b, Py_EQ); }
inline bool eq(Obj a, long long b) { return compare(a, integer(b), Py_EQ); }
inline bool le(Obj a, Obj b) { return compare(a, b, Py_LE); }
inline bool le(Obj a, long long b) { return compare(a, integer(b), Py_LE); }
inline bool lt(Obj a, Obj b) { return compare(a, b, Py_LT); }
inline bool ge(Obj a, Obj b) { return compare(a, b, Py_GE); }
inline bool ne(Obj a, Obj b) { return compare(a, b, Py_NE); }
// `a == "text"`, as Python compares a value with a text literal.
inline bool eq_text(Obj a, const char* b) { return compare(a, text(b), Py_EQ); }
// `truth(x)`: `if x:`.
inline bool truth(Obj x) { return capi::check_status(PyObject_IsTrue(x.p)) != 0; }

// `x in container`.
inline bool contains(Obj container, Obj x) {
  return capi::check_status(PySequence_Contains(container.p, x.p)) != 0;
}

// int(x)
inline Ref to_int(Obj x) { return capi::check(PyNumber_Long(x.p)); }

// The value of an exact int (or bool) whose magnitude is at most `limit`:
// the operands for which native integer arithmetic gives Python's results.
inline std::optional<long long> small_int(PyObject* o, long long limit) {
  if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return std::nullopt;
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
    const long long v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    if (v >= -limit && v <= limit) return v;
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0 || v < -limit || v > limit) return std::nullopt;
  return v;
}

}  // namespace kestrel::py
