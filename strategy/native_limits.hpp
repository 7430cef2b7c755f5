// Where native C++ arithmetic gives exactly the host's Python results.
//
// Three limits, each with its own reason, all far beyond any value a run of
// the strategy meets (numbers 0..36, streets 0..12, steps up to a few dozen,
// balances of everyday money):
//
//  - kNativeIntLimit (2**48): exact ints (numbers, streets, steps) up to this
//    magnitude are computed with int64 and double. Their products with the
//    rules' small constants stay below 2**62, and every true division of two
//    of them is one correctly rounded double division, as Python's int / int is.
//  - kRound2NativeLimit (2**46): round(x, 2) of a double below this magnitude
//    is settled by exact integer arithmetic on its mantissa (money.hpp):
//    100 * |x| then stays below 2**53, where the rounded hundredths are exact.
//    Larger non-integral doubles go to the interpreter's own rounding.
//  - kNativeAmountLimit (2**44): a simulated run keeps its amounts as doubles
//    when every setting is an int or float of at most this magnitude. A run
//    only stakes what its balance and loss limit cover, and a step pays back
//    at most a few times its stake, so every sum, stake and payout stays far
//    below 2**53: int settings compute exactly as Python's unbounded ints do,
//    and float settings are the very doubles the host computes with.

#pragma once

namespace kestrel {

inline constexpr long long kNativeIntLimit = 1LL << 48;
inline constexpr double kRound2NativeLimit = 70368744177664.0;  // 2**46
inline constexpr double kNativeAmountLimit = 17592186044416.0;  // 2**44

static_assert(kNativeAmountLimit * 4 == kRound2NativeLimit);
static_assert(static_cast<double>(kNativeIntLimit) > kRound2NativeLimit);

}  // namespace kestrel
