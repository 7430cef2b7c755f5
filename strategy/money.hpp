// Money rounding: round(x, 2) exactly as the interpreter computes it.
//
// For a float the interpreter rounds the exact binary value held to the
// nearest multiple of 0.01, an exact tie to the even last digit, and returns
// the double nearest that decimal. An int is returned unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "capi/ref.hpp"
#include "native_limits.hpp"

namespace kestrel {

// round(x, 2) for the doubles where exact integer arithmetic settles it
// (every finite |x| below kRound2NativeLimit, and every integral or
// non-finite x);
// nullopt for the few huge non-integral values left.
inline std::optional<double> round2_native(double x) noexcept {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0x7ff) return x;                      // inf and nan come back as they are
  if (biased == 0) return std::copysign(0.0, x);      // zero and subnormals: far below 0.005
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int exponent = biased - 1075;                 // |x| == mantissa * 2**exponent
  if (exponent >= 0) return x;                        // already integral
  const int shift = -exponent;
  if (shift <= 52 && (mantissa & ((std::uint64_t{1} << shift) - 1)) == 0) return x;  // integral
  // |x| >= 2**46 (kRound2NativeLimit): 100*|x| could pass 2**53, let Python do it.
  if (exponent > -7) return std::nullopt;
  if (shift > 60) return std::copysign(0.0, x);       // 100*|x| < 2**60 <= half a unit: rounds to 0
  const std::uint64_t hundredths = mantissa * 100;    // 100*|x| == hundredths * 2**-shift, exactly
  std::uint64_t q = hundredths >> shift;
  const std::uint64_t rest = hundredths & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  // q < 2**53 is exact as a double, so one IEEE division gives the double
  // nearest q/100, which is what the interpreter's decimal-to-double step returns.
  return std::copysign(static_cast<double>(q) / 100.0, x);
}

// round(x, 2) for any double (huge non-integral values go to the
// interpreter's own float rounding; throws PyError only if that fails).
double round2(double x);

// round(x, 2) for any Python number: an exact int comes back as itself, a
// float through round2, every other type through the built-in round().
capi::Ref round2(PyObject* x);

// What the success estimate answers for `percent` percent of its runs
// reaching the goal (the double nearest 100 * successes / runs): it rounded
// to 2 decimals.
inline double estimate_percentage(double percent) { return round2(percent); }

// The same for `successes` of `runs` runs, where 100 * successes and runs are
// exact doubles: one division gives the nearest.
inline double estimate_percentage(long long successes, long long runs) {
  return estimate_percentage(static_cast<double>(successes * 100) / static_cast<double>(runs));
}

}  // namespace kestrel
