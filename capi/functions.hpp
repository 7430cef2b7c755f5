// Method-table entries for module functions: the calling form, the
// boundary and the call of the C++ implementation, written once.
#pragma once

#include <tuple>

#include "binder.hpp"
#include "boundary.hpp"

namespace capi {

template <Ref (*Impl)(PyObject*)>
PyObject* one_argument_entry(PyObject*, PyObject* arg) {
  return guarded([&] { return Impl(arg); });
}

template <const auto& Sig, auto Impl>
PyObject* keyword_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return std::apply(Impl, Sig.bind(args, kwargs)); });
}

template <const auto& Sig, auto Impl>
PyObject* module_keyword_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return std::apply([&](auto... values) { return Impl(module, values...); }, Sig.bind(args, kwargs));
  });
}

template <Ref (*Impl)()>
PyObject* no_argument_entry(PyObject*, PyObject*) {
  return guarded([] { return Impl(); });
}

// A function of exactly one parameter, taken by position only (the
// interpreter's own single-argument convention and errors).
template <Ref (*Impl)(PyObject*)>
constexpr PyMethodDef one_argument_function(const char* name) {
  return {name, one_argument_entry<Impl>, METH_O, nullptr};
}

// A function of no parameters.
template <Ref (*Impl)()>
constexpr PyMethodDef no_argument_function(const char* name, const char* doc = nullptr) {
  return {name, no_argument_entry<Impl>, METH_NOARGS, doc};
}

// A function whose parameters (those of `Sig`) bind by position or by name;
// `Impl` takes them as borrowed objects, in order.
namespace detail {
template <class F>
struct parameter_count;
template <class... A>
struct parameter_count<Ref (*)(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};
}  // namespace detail

template <const auto& Sig, auto Impl>
constexpr PyMethodDef keyword_function(const char* doc = nullptr) {
  static_assert(detail::parameter_count<decltype(Impl)>::value == Sig.names.size(),
                "the calling form names every parameter of the function");
  return {Sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyword_entry<Sig, Impl>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// The same for a function of a module's own table that needs the module (its
// state, with multi-phase initialisation): `Impl` takes the module first,
// then the parameters of `Sig`.
template <const auto& Sig, auto Impl>
constexpr PyMethodDef module_keyword_function(const char* doc = nullptr) {
  static_assert(detail::parameter_count<decltype(Impl)>::value == Sig.names.size() + 1,
                "the calling form names every parameter of the function but the module");
  return {Sig.function,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_keyword_entry<Sig, Impl>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace capi
