// Street arithmetic on Python objects, with a native path for exact ints:
// the numbers of a street, and which of them a result is.
#pragma once

#include <array>

#include "capi/ref.hpp"
#include "rules.hpp"

namespace kestrel {

// First, middle and last number of `street`, as get_street_numbers gives them.
std::array<capi::Ref, 3> street_numbers_of(PyObject* street);

// The units `row` pays for `result`, given its street's `numbers`: each
// position compared with the result as the host's code compares them.
long long paid_units_for(const ProfitRow& row, PyObject* result, const std::array<capi::Ref, 3>& numbers);

}  // namespace kestrel
