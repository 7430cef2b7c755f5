// Street arithmetic on Python objects, with a native path for exact ints.
#pragma once

#include <array>

#include "capi/ref.hpp"

namespace kestrel {

// First, middle and last number of `street`, as find_street's caller sees them.
std::array<capi::Ref, 3> street_numbers_of(PyObject* street);

}  // namespace kestrel
