// Method-table entries for module functions: the calling form, the
// boundary and the call of the C++ implementation, written once, all made
// from the function's one calling form (a Signature or a PositionalOnly,
// binder.hpp):
//
//   capi::function<kCallingForm, impl>()
//
// A form of one positional-only parameter takes it as the interpreter's own
// single-argument convention does (and with its errors); a form of none
// takes no arguments; any other binds its parameters by position or by
// name. `impl` takes the arguments as borrowed objects, in order, and
// returns a Ref; one that takes one more parameter first gets the object
// the function is bound to (its module, for a module's own table).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "binder.hpp"
#include "boundary.hpp"

namespace capi {

namespace detail {

template <class F>
struct parameter_count;
template <class... A>
struct parameter_count<Ref (*)(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};

// Whether `Impl` takes the bound object before the parameters of `Sig`.
template <const auto& Sig, auto Impl>
constexpr bool takes_self() {
  constexpr std::size_t given = parameter_count<decltype(Impl)>::value;
  constexpr std::size_t named = Sig.names.size();
  static_assert(given == named || given == named + 1,
                "the calling form names every parameter of the function (but the module it may take first)");
  return given == named + 1;
}

template <const auto& Sig, auto Impl, class... A>
Ref call_impl(PyObject* self, A... values) {
  if constexpr (takes_self<Sig, Impl>()) {
    return Impl(self, values...);
  } else {
    return Impl(values...);
  }
}

template <const auto& Sig, auto Impl>
PyObject* one_argument_entry(PyObject* self, PyObject* arg) {
  return guarded([&] { return call_impl<Sig, Impl>(self, arg); });
}

template <const auto& Sig, auto Impl>
PyObject* no_argument_entry(PyObject* self, PyObject*) {
  return guarded([&] { return call_impl<Sig, Impl>(self); });
}

template <const auto& Sig, auto Impl>
PyObject* keyword_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return std::apply([&](auto... values) { return call_impl<Sig, Impl>(self, values...); }, Sig.bind(args, kwargs));
  });
}

template <const auto& Sig>
inline constexpr bool positional_only = std::is_same_v<std::remove_cvref_t<decltype(Sig)>, PositionalOnly>;

// The calling form's text signature, then its text: "name(a, b)\n--\n\n" and the
// text, the form from which the interpreter gives __text_signature__ (and so
// inspect.signature) and a __doc__ of the text alone, None for no text.
// There is no `$module` parameter: inspect would list it for a function
// bound to no object.
template <const auto& Sig>
struct Docstring {
  template <class Put>
  static constexpr void write(Put put) {
    put(Sig.function);
    put("(");
    for (std::size_t i = 0; i < Sig.names.size(); ++i) {
      if (i != 0) put(", ");
      put(Sig.names[i]);
    }
    if (positional_only<Sig>) put(", /");
    put(")\n--\n\n");
    put(Sig.doc);
  }

  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    write([&](std::string_view piece) { n += piece.size(); });
    return n;
  }();

  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> out{};
    std::size_t at = 0;
    write([&](std::string_view piece) {
      for (const char c : piece) out.at(at++) = c;
    });
    return out;
  }();
};

}  // namespace detail

template <const auto& Sig, auto Impl>
constexpr PyMethodDef function() {
  const char* const doc = detail::Docstring<Sig>::text.data();
  if constexpr (detail::positional_only<Sig>) {
    return {Sig.function, detail::one_argument_entry<Sig, Impl>, METH_O, doc};
  } else if constexpr (Sig.names.empty()) {
    return {Sig.function, detail::no_argument_entry<Sig, Impl>, METH_NOARGS, doc};
  } else {
    return {Sig.function,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::keyword_entry<Sig, Impl>)),
            METH_VARARGS | METH_KEYWORDS, doc};
  }
}

}  // namespace capi
