// The native money rounding: hand-worked values, and where it leaves the
// work to the interpreter. (The Python tests compare it with round(x, 2)
// over millions of doubles.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "strategy/money.hpp"

namespace {

using kestrel::round2_native;

std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x = 0;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

struct Case {
  double x;
  double expected;
};

// Each expected value is the double nearest the multiple of 0.01 nearest the
// exact binary value of x (ties to the even last digit).
constexpr Case kHandWorked[] = {
    {0.125, 0.12},    // an exact tie: 12.5 hundredths, 12 is even
    {0.375, 0.38},    // exact tie, 37 odd: up
    {0.625, 0.62},
    {0.875, 0.88},
    {-0.125, -0.12},
    {2.675, 2.67},    // held as 2.67499999999999982...
    {-2.675, -2.67},
    {1.005, 1.0},     // 1.00499999999999989...
    {0.005, 0.01},    // 0.00500000000000000010...
    {0.015, 0.01},    // 0.01499999999999999944...
    {0.025, 0.03},    // 0.02500000000000000138...
    {0.045, 0.04},    // 0.04499999999999999833...
    {1.115, 1.11},    // 1.11499999999999999111...
    {0.1, 0.1},
    {1234.5, 1234.5},
    {3.0, 3.0},
    // 2**45 + 1/8 rounds to ...832.12, whose nearest double is 2**45 + 15/128.
    {35184372088832.125, 35184372088832.1171875},
    {35184372088832.375, 35184372088832.3828125},
    {1e-300, 0.0},
    {-0.004, -0.0},   // the sign survives a rounding to zero
    {0.004999999999999999, 0.0},
    {5e-324, 0.0},
    {-5e-324, -0.0},
    {0.0, 0.0},
    {-0.0, -0.0},
    {1152921504606846976.0, 1152921504606846976.0},  // 2**60
    {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
    {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
};

TEST(Round2Native, HandWorkedValuesBitForBit) {
  for (const Case& c : kHandWorked) {
    const auto got = round2_native(c.x);
    ASSERT_TRUE(got.has_value()) << c.x;
    EXPECT_EQ(bits_of(*got), bits_of(c.expected)) << "x = " << c.x << " got " << *got;
  }
}

TEST(Round2Native, NaNsComeBackWithTheirBits) {
  for (std::uint64_t b : {0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF8000000000123ULL,
                          0x7FF0000000000001ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    const auto got = round2_native(from_bits(b));
    ASSERT_TRUE(got.has_value()) << std::hex << b;
    EXPECT_EQ(bits_of(*got), b);
  }
}

// Documented: every finite |x| below 2**46 and every integral or non-finite x
// is settled natively; only huge non-integral values are left to the interpreter.
TEST(Round2Native, SettlesEveryValueBelow2To46) {
  std::mt19937_64 rng(46);
  const std::uint64_t below = 1023 + 46;  // biased exponents of |x| < 2**46
  for (int i = 0; i < 1000000; ++i) {
    const std::uint64_t b = rng();
    const std::uint64_t exponent = (b >> 52) & 0x7FF;
    const double x = from_bits(exponent < below ? b : (b & ~(0x7FFULL << 52)) | ((exponent % below) << 52));
    ASSERT_TRUE(round2_native(x).has_value()) << x;
  }
  EXPECT_TRUE(round2_native(std::nextafter(70368744177664.0, 0.0)).has_value());  // just below 2**46
}

TEST(Round2Native, LeavesOnlyHugeNonIntegralValuesToTheInterpreter) {
  for (double x : {70368744177664.5, -70368744177664.5, 1e15 + 0.125, 4503599627370495.5, -4503599627370495.5,
                   std::nextafter(4503599627370496.0, 0.0)}) {
    EXPECT_FALSE(round2_native(x).has_value()) << x;
  }
  for (double x : {4503599627370496.0, 4503599627370497.0, 9007199254740993.0, 1e300, -1e300}) {
    const auto got = round2_native(x);
    ASSERT_TRUE(got.has_value()) << x;
    EXPECT_EQ(bits_of(*got), bits_of(x));
  }
}

// Integral values from 2**46 up to 2**52, where the hundredths no longer fit
// the native arithmetic, are settled natively too: they come back unchanged.
TEST(Round2Native, SettlesIntegralValuesFrom2To46To2To52) {
  for (double x : {70368744177664.0, 100000000000000.0, -1125899906842624.0, 4503599627370495.0}) {
    const auto got = round2_native(x);
    ASSERT_TRUE(got.has_value()) << x;
    EXPECT_EQ(bits_of(*got), bits_of(x));
  }
}

}  // namespace
