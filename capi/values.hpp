// Python objects of C++ values, one conversion for each kind, as the
// interpreter boxes them: the arguments of a call (call.hpp) and the records
// a function answers with.
//
//   boxed(v)                         an object of v
//   tuple_of(a, b, c)                (a, b, c)
//   struct_sequence_of(type, a, b)   type((a, b)), a struct sequence
//   tuple_from(range), list_from(range)
//   packed(range)                    bytes of the values' native representation
//
// A value is a borrowed `PyObject*` or `const Ref&`, an owned `Ref&&`, a C++
// integer (an int), double (a float), bool or text (a str).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <utility>

#include "ref.hpp"

namespace capi {

inline Ref boxed(PyObject* o) { return Ref::borrow(o); }
inline Ref boxed(const Ref& r) { return r; }
inline Ref boxed(Ref&& r) { return std::move(r); }
inline Ref boxed(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Ref boxed(T v) {
  if constexpr (std::is_signed_v<T>) {
    return check(PyLong_FromLongLong(static_cast<long long>(v)));
  } else {
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  }
}
inline Ref boxed(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref boxed(const char* s) { return check(PyUnicode_FromString(s)); }

namespace detail {
// Fills the items of a new tuple (or struct sequence) in order; an item left
// unset when a conversion fails is released with the tuple as null.
template <class Set, class... V>
void fill(Set set, V&&... values) {
  Py_ssize_t at = 0;
  (set(at++, boxed(std::forward<V>(values)).release()), ...);
}
}  // namespace detail

template <class... V>
Ref tuple_of(V&&... values) {
  Ref out = check(PyTuple_New(sizeof...(V)));
  detail::fill([&](Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(out.get(), i, item); },
               std::forward<V>(values)...);
  return out;
}

// A record of the struct sequence type `type`, its fields in order.
template <class... V>
Ref struct_sequence_of(PyObject* type, V&&... values) {
  Ref out = check(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
  detail::fill([&](Py_ssize_t i, PyObject* item) { PyStructSequence_SetItem(out.get(), i, item); },
               std::forward<V>(values)...);
  return out;
}

// A tuple of each value of `range`, as `convert` makes it (boxed by default).
template <std::ranges::sized_range R, class Convert = Ref (*)(std::ranges::range_value_t<R>)>
Ref tuple_from(const R& range, Convert convert = boxed) {
  Ref out = check(PyTuple_New(static_cast<Py_ssize_t>(std::ranges::size(range))));
  Py_ssize_t at = 0;
  for (const auto& v : range) PyTuple_SET_ITEM(out.get(), at++, convert(v).release());
  return out;
}

// The same as a list.
template <std::ranges::sized_range R, class Convert = Ref (*)(std::ranges::range_value_t<R>)>
Ref list_from(const R& range, Convert convert = boxed) {
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(std::ranges::size(range))));
  Py_ssize_t at = 0;
  for (const auto& v : range) PyList_SET_ITEM(out.get(), at++, convert(v).release());
  return out;
}

// Bytes holding the values of `range` one after another, as the machine
// holds them (a Python array or memoryview of their type code reads them).
template <std::ranges::sized_range R>
  requires std::is_trivially_copyable_v<std::ranges::range_value_t<R>>
Ref packed(const R& range) {
  using T = std::ranges::range_value_t<R>;
  Ref out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(std::ranges::size(range) * sizeof(T))));
  std::ranges::copy(range, reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())));
  return out;
}

// `dict[key] = value`.
template <class V>
void set_item(PyObject* dict, const char* key, V&& value) {
  check_status(PyDict_SetItemString(dict, key, boxed(std::forward<V>(value)).get()));
}

}  // namespace capi
