// Street arithmetic on Python objects, with a native path for exact ints.
#pragma once

#include <array>

#include "capi/ref.hpp"

namespace kestrel {

// First, middle and last number of `street`, as find_street's caller sees them.
std::array<capi::Ref, 3> street_numbers_of(PyObject* street);

struct ProfitRow;

// The units `row` pays for `result`, found by comparing it with its street's
// `numbers` in the row's order, as the host's code compares; 0 when it is
// none of them.
long long matched_units(const ProfitRow& row, PyObject* result, const std::array<capi::Ref, 3>& numbers);

}  // namespace kestrel
