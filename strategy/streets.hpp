// Street arithmetic on Python objects, with a native path for exact ints.
#pragma once

#include <array>

#include "capi/ref.hpp"

namespace kestrel {

// First, middle and last number of `street`, as get_street_numbers gives them.
std::array<capi::Ref, 3> street_numbers_of(PyObject* street);

}  // namespace kestrel
