// Method-table entries for module functions: the calling form, the
// boundary and the call of the C++ implementation, written once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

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

// A docstring's text, given as a template argument (a string literal).
template <std::size_t N>
struct DocText {
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): taken from a literal
  constexpr DocText(const char (&text)[N]) { std::copy_n(text, N, chars.begin()); }
  constexpr std::string_view view() const { return {chars.data(), N - 1}; }
  std::array<char, N> chars{};
};

namespace detail {
// `Form`'s text signature, then `Doc`: "name(a, b)\n--\n\n" and the text, the
// form from which the interpreter gives __text_signature__ (and so
// inspect.signature) and a __doc__ of the text alone. There is no `$module`
// parameter: the functions are bound to no object, and inspect would list it.
template <const auto& Form, DocText Doc>
struct Docstring {
  static constexpr bool positional_only = std::is_same_v<std::remove_cvref_t<decltype(Form)>, PositionalOnly>;

  template <class Put>
  static constexpr void write(Put put) {
    put(Form.function);
    put("(");
    for (std::size_t i = 0; i < Form.names.size(); ++i) {
      if (i != 0) put(", ");
      put(Form.names[i]);
    }
    if (positional_only) put(", /");
    put(")\n--\n\n");
    put(Doc.view());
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

// A function of exactly one parameter, taken by position only (the
// interpreter's own single-argument convention and errors), its docstring
// `Doc` after its text signature.
template <const PositionalOnly& Form, Ref (*Impl)(PyObject*), DocText Doc>
constexpr PyMethodDef one_argument_function() {
  return {Form.function, one_argument_entry<Impl>, METH_O, detail::Docstring<Form, Doc>::text.data()};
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

// The same, its docstring `Doc` after its text signature, made from `Sig`.
template <const auto& Sig, auto Impl, DocText Doc>
constexpr PyMethodDef keyword_function() {
  return keyword_function<Sig, Impl>(detail::Docstring<Sig, Doc>::text.data());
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
