// Argument binding for functions whose parameters may be given by position
// or by name, all required, none with a default.
//
// Positional arguments bind from the left; every remaining parameter must
// come by name. Errors, checked in this order:
//  - more positional arguments than parameters;
//  - the first parameter (in declaration order) that is neither positional
//    nor named (the count reported is the number of parameters before it);
//  - then, key by key in the order given: a key that is not a string, a key
//    naming a parameter already bound by position, a key naming none.
#pragma once

#include <array>
#include <cstddef>

#include "ref.hpp"

namespace capi {

namespace detail {
// Fills values[0..count) with borrowed references, or throws PyError.
void bind_arguments(const char* function, const char* const* names, std::size_t count,
                    PyObject* args, PyObject* kwargs, PyObject** values);
}  // namespace detail

// A function's calling form, the one source of its argument binding, of its
// text signature and of its docstring (capi/functions.hpp): its name, its
// parameters' names in order, and the text its __doc__ holds. A function
// with no text (the default) has a __doc__ of None.
template <std::size_t N>
struct Signature {
  const char* function = nullptr;
  std::array<const char*, N> names{};
  const char* doc = "";

  // The bound values, borrowed from the call's argument tuple and keywords.
  std::array<PyObject*, N> bind(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> values{};
    detail::bind_arguments(function, names.data(), N, args, kwargs, values.data());
    return values;
  }
};

// The calling form of a function of exactly one parameter, taken by position
// only (the interpreter binds it): the function's name, the parameter's, and
// the text of its __doc__.
struct PositionalOnly {
  const char* function = nullptr;
  std::array<const char*, 1> names{};
  const char* doc = "";
};

}  // namespace capi
