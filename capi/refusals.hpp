// The texts of the refusals both modules give of a caller's value, in
// PyErr_Format's terms: the argument's name (%s), then the held value's text
// or its type's name (%U, a str). Written once, so that a value refused by
// the strategy, the engine or the package's Python reads alike.
#pragma once

namespace capi::refusals {

inline constexpr const char* kNotIntOrFloat = "%s must be an int or a float, not %U";
inline constexpr const char* kNotFinite = "%s must be a finite number, got %U";
inline constexpr const char* kPastFloatRange = "%s must lie within the float range, got an int beyond it";
inline constexpr const char* kNotAboveZero = "%s must be greater than zero, got %U";

}  // namespace capi::refusals
