/*
 * Maps 1 to 36 to their streets and back: 17 gives street 6, whose entry at index (17 - 1) % 3 = 1
 * is 17.
 */
#include <gtest/gtest.h>

#include "strategy/rules.hpp"

namespace {

using kestrel::NativeOps;

TEST(Streets, EveryNumberLiesInItsOwnStreet) {
  for (long long n = 1; n <= 36; ++n) {
    const long long street = kestrel::street_of<NativeOps>(n);
    EXPECT_EQ(street, (n + 2) / 3) << n;
    EXPECT_EQ(kestrel::street_numbers<NativeOps>(street)[(n - 1) % 3], n) << n;
  }
  EXPECT_EQ(kestrel::street_of<NativeOps>(0LL), 0);
  EXPECT_EQ(kestrel::street_numbers<NativeOps>(0LL)[2], 0);
}

}  // namespace
