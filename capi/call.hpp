// Calling Python from C++: one way for every call both modules make.
//
//   call(f, a, b)                     f(a, b)
//   call_method(obj, kName, a)        obj.name(a)
//   call(f, a, keyword(kKey, v))      f(a, key=v)
//
// An argument is a borrowed `PyObject*` or `const Ref&`, an owned `Ref&&`
// (released after the call), a C++ integer, double, bool or text, boxed as
// values.hpp boxes it. Names are `Name` constants: interned once,
// at their first use, never built anew per call.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "name.hpp"
#include "ref.hpp"
#include "values.hpp"

namespace capi {

// `obj.name`.
inline Ref attr(PyObject* obj, const Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

// `getattr(obj, name, None)` for callers that test it: a null Ref when `obj`
// has no such attribute; any other failure propagates.
inline Ref attr_or_null(PyObject* obj, const Name& name) {
  PyObject* value = PyObject_GetAttr(obj, name.get());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
  }
  return Ref::steal(value);
}

namespace detail {

// One argument of a call: the object passed, and what keeps it alive when the
// conversion made it.
struct Arg {
  PyObject* object;
  Ref owned;
  const Name* keyword = nullptr;
};

inline Arg to_arg(PyObject* o) { return {o, Ref()}; }
inline Arg to_arg(const Ref& r) { return {r.get(), Ref()}; }
// An object the argument keeps alive: one handed over, or a value boxed for the call.
inline Arg owned_arg(Ref r) {
  PyObject* o = r.get();
  return {o, std::move(r)};
}
inline Arg to_arg(Ref&& r) { return owned_arg(std::move(r)); }
inline Arg to_arg(bool b) { return owned_arg(boxed(b)); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Arg to_arg(T v) {
  return owned_arg(boxed(v));
}
inline Arg to_arg(double v) { return owned_arg(boxed(v)); }
inline Arg to_arg(const char* s) { return owned_arg(boxed(s)); }

struct KeywordArg {
  const Name& name;
  Arg value;
};
inline Arg to_arg(KeywordArg&& k) {
  Arg a = std::move(k.value);
  a.keyword = &k.name;
  return a;
}

template <class A>
inline constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<A>, KeywordArg>;

// Keyword arguments must follow every positional one, as in Python.
template <class... A>
constexpr bool keywords_last() {
  constexpr std::array<bool, sizeof...(A) + 1> kw{is_keyword<A>..., true};
  for (std::size_t i = 0; i + 1 < kw.size(); ++i) {
    if (kw[i] && !kw[i + 1]) return false;
  }
  return true;
}

// Calls `callable` (or, with `method`, the method of that name of the first
// argument) with the arguments in `argv[1..]`; argv[0] is free scratch space
// the interpreter may use.
template <std::size_t N>
Ref vectorcall(PyObject* callable, const Name* method, std::array<Arg, N>& args) {
  std::array<PyObject*, N + 1> argv{};
  std::size_t keywords = 0;
  for (std::size_t i = 0; i < N; ++i) {
    argv[i + 1] = args[i].object;
    if (args[i].keyword != nullptr) ++keywords;
  }
  Ref kwnames;
  if (keywords > 0) {
    kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(keywords)));
    for (std::size_t i = N - keywords, k = 0; i < N; ++i, ++k) {
      PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(k), Py_NewRef(args[i].keyword->get()));
    }
  }
  const std::size_t positional = N - keywords;
  if (method != nullptr) {
    return check(PyObject_VectorcallMethod(method->get(), argv.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames.get()));
  }
  return check(PyObject_Vectorcall(callable, argv.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get()));
}

}  // namespace detail

// `name=value`, for the last arguments of a call.
template <class V>
detail::KeywordArg keyword(const Name& name, V&& value) {
  return {name, detail::to_arg(std::forward<V>(value))};
}

// `callable(*args)`.
template <class... A>
Ref call(PyObject* callable, A&&... args) {
  static_assert(detail::keywords_last<A...>(), "keyword arguments go last");
  // No arguments (a spin source): the interpreter's shortest call path.
  if constexpr (sizeof...(A) == 0) return check(PyObject_CallNoArgs(callable));
  std::array<detail::Arg, sizeof...(A)> held{detail::to_arg(std::forward<A>(args))...};
  return detail::vectorcall(callable, nullptr, held);
}
template <class... A>
Ref call(const Ref& callable, A&&... args) {
  return call(callable.get(), std::forward<A>(args)...);
}

// `obj.name(*args)`.
template <class... A>
Ref call_method(PyObject* obj, const Name& name, A&&... args) {
  static_assert(detail::keywords_last<A...>(), "keyword arguments go last");
  std::array<detail::Arg, sizeof...(A) + 1> held{detail::to_arg(obj), detail::to_arg(std::forward<A>(args))...};
  return detail::vectorcall(nullptr, &name, held);
}
template <class... A>
Ref call_method(const Ref& obj, const Name& name, A&&... args) {
  return call_method(obj.get(), name, std::forward<A>(args)...);
}

}  // namespace capi
