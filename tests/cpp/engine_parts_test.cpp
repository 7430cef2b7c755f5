// The odds engine's parts on their own: the compensated sums, the keys, the
// hash tables (Tally, FlatSums) and the ends of a run (Finals, through its
// sparse and dense forms), against plain computations of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "odds/engine/keys.hpp"
#include "odds/engine/sums.hpp"
#include "odds/engine/tables.hpp"

namespace {

using kestrel::odds::Finals;
using kestrel::odds::FlatSums;
using kestrel::odds::Keyed;
using kestrel::odds::Sum;
using kestrel::odds::Tally;
using kestrel::odds::Tick;

// A tick that counts what it is told.
struct Counter {
  std::uint64_t entries = 0;
  Tick tick() {
    return [this](std::uint64_t n) { entries += n; };
  }
};

// ---- Sums -------------------------------------------------------------------------------

TEST(Sum, KeepsWhatPlainAdditionLoses) {
  // 1 + 1e-16 ten million times: plain addition never moves from 1.
  Sum s;
  double plain = 0;
  s.add(1.0);
  plain += 1.0;
  for (int i = 0; i < 10'000'000; ++i) {
    s.add(1e-16);
    plain += 1e-16;
  }
  EXPECT_EQ(plain, 1.0);
  EXPECT_DOUBLE_EQ(s.value(), 1.0 + 1e-9);
}

TEST(Sum, CancellingTermsLeaveTheSmallOne) {
  Sum s;
  for (const double v : {1e16, 1.0, -1e16, 1e-3}) s.add(v);
  EXPECT_EQ(s.value(), 1.001);
}

TEST(Sum, ValuePlusRestIsTheSumToTwiceTheDigits) {
  Sum s;
  s.add(1.0);
  s.add(1e-20);
  EXPECT_EQ(s.value(), 1.0);
  EXPECT_EQ(s.rest(), 1e-20);
}

TEST(Sum, ProductsKeepTheirRounding) {
  // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60: the last term is lost by the product alone.
  const double a = 1.0 + 0x1p-30;
  Sum s;
  s.add_product(a, a);
  s.add(-1.0);
  s.add(-0x1p-29);
  EXPECT_EQ(s.value(), 0x1p-60);
}

// ---- Keys -----------------------------------------------------------------------------------

TEST(Keys, PackAndUnpackInTheirOrder) {
  using namespace kestrel::odds;
  for (const std::int64_t cents : {-500'000LL, -1LL, 0LL, 1LL, 12'345'678LL}) {
    for (int code = 0; code < 4; ++code) {
      EXPECT_EQ(cents_of(key_of(cents, code)), cents);
      EXPECT_EQ(variant_of(key_of(cents, code)), code);
      EXPECT_EQ(balance_of(end_key_of(cents, code)), cents);
      EXPECT_EQ(outcome_of(end_key_of(cents, code)), code);
      EXPECT_LT(key_of(cents, code), key_of(cents + 1, 0));  // by balance, then code
    }
    EXPECT_EQ(rise_of(exit_key_of(cents, 1)), cents);
    EXPECT_EQ(entry_of(exit_key_of(cents, 1)), 1);
    // An end kept relative to a mark moves to another by adding that mark's key.
    EXPECT_EQ(end_key_of(cents, 2) + end_key_of(7, 0), end_key_of(cents + 7, 2));
  }
  EXPECT_THROW(end_key_of(0, 4), std::logic_error);
}

TEST(Keys, AMoveWithinTheCodes) {
  using kestrel::odds::Move;
  using kestrel::odds::within_codes;
  EXPECT_TRUE(within_codes(Move{false, 0, 100, 1, 3, 0.5}, 1));
  EXPECT_TRUE(within_codes(Move{true, 1, 100, 2, 0, 0.5}, 2));
  EXPECT_FALSE(within_codes(Move{false, 0, 100, 1, 4, 0.5}, 2));   // variant past the keys' bits
  EXPECT_FALSE(within_codes(Move{false, 0, 100, 1, -1, 0.5}, 2));
  EXPECT_FALSE(within_codes(Move{false, 0, 100, 0, 0, 0.5}, 2));   // no step 0
  EXPECT_FALSE(within_codes(Move{true, 1, 100, 1, 0, 0.5}, 1));    // an entry the pass lacks
}

// ---- Hash tables ---------------------------------------------------------------------------

// Keys of every kind the chain makes: runs of neighbours, far apart, negative.
std::vector<std::int64_t> keys(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: out.push_back(static_cast<std::int64_t>(i)); break;
      case 1: out.push_back(static_cast<std::int64_t>(random() % 1'000'000) - 500'000); break;
      default: out.push_back(static_cast<std::int64_t>(random() >> 4) - (std::int64_t{1} << 58)); break;
    }
  }
  return out;
}

TEST(Tally, SumsByKeyInTheOrderKeysFirstCame) {
  for (const std::size_t n : {1UL, 63UL, 64UL, 1000UL, 100'000UL}) {
    Counter counter;
    Tally<double> tally(counter.tick());
    std::map<std::int64_t, double> plain;
    std::vector<std::int64_t> first;
    for (const std::int64_t k : keys(n, 7)) {
      if (!plain.contains(k)) first.push_back(k);
      tally[k] += 1.5;
      plain[k] += 1.5;
    }
    ASSERT_EQ(tally.size(), plain.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(tally.entries()[i].key, first[i]);
      EXPECT_EQ(tally.entries()[i].value, plain[first[i]]);
    }
    if (n >= 100'000) {
      EXPECT_GT(counter.entries, 0U);  // growing counts its work
    }
  }
}

TEST(Tally, EmptiedItTakesKeysAfreshAndHandsItsEntriesOver) {
  Counter counter;  // (outlives the tally, which calls its tick)
  Tally<int> tally(counter.tick());
  for (const std::size_t n : {10UL, 5000UL, 3UL}) {  // (few entries in a large table: cleared one by one)
    for (std::size_t i = 0; i < n; ++i) tally[static_cast<std::int64_t>(i * 37)] += 1;
    std::vector<Keyed<int>> taken;
    tally.move_to(taken);
    EXPECT_EQ(taken.size(), n);
    EXPECT_EQ(tally.size(), 0U);
    EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const Keyed<int>& e) { return e.value == 1; }));
    tally[37] += 5;  // (not found left over from before)
    EXPECT_EQ(tally[37], 5);
    tally.clear();
  }
}

TEST(FlatSums, SumsByKey) {
  Counter counter;
  FlatSums sums(counter.tick());
  std::map<std::int64_t, double> plain;
  for (const std::int64_t k : keys(50'000, 11)) {
    sums[k].add(0.25);
    plain[k] += 0.25;
  }
  EXPECT_EQ(sums.size(), plain.size());
  std::size_t visited = 0;
  sums.visit([&](std::int64_t k, const Sum& s) {
    ++visited;
    EXPECT_EQ(s.value(), plain.at(k));
  });
  EXPECT_EQ(visited, plain.size());
  sums.clear();
  EXPECT_EQ(sums.size(), 0U);
}

// ---- The ends of a run -----------------------------------------------------------------------

// Ends added as the chain adds them, against a plain map: in ascending key
// order when `sorted` comes back true (the dense form), else sorted here.
void check_finals(const std::vector<std::pair<std::int64_t, double>>& added, bool dense) {
  Counter counter;
  Finals finals(counter.tick());
  std::map<std::int64_t, double> plain;
  for (const auto& [k, p] : added) {
    finals.add(k, p);
    plain[k] += p;
  }
  EXPECT_EQ(finals.size(), plain.size());
  bool sorted = false;
  std::vector<Keyed<double>> out = finals.take(sorted);
  EXPECT_EQ(sorted, dense);
  if (!sorted) std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ASSERT_EQ(out.size(), plain.size());
  auto it = plain.begin();
  for (const auto& e : out) {
    EXPECT_EQ(e.key, it->first);
    EXPECT_DOUBLE_EQ(e.value, it->second);
    ++it;
  }
}

TEST(Finals, FewEndsStaySparse) {
  check_finals({{kestrel::odds::end_key_of(-300, 1), 0.5}, {kestrel::odds::end_key_of(2000, 0), 0.25},
                {kestrel::odds::end_key_of(-300, 1), 0.25}},
               false);
}

TEST(Finals, ManyEndsInASmallSpanTurnDenseAndGrowBothWays) {
  std::vector<std::pair<std::int64_t, double>> added;
  for (int round = 0; round < 3; ++round) {
    for (std::int64_t b = 0; b < 40'000; ++b) added.emplace_back(kestrel::odds::end_key_of(b, static_cast<int>(b % 3)), 1e-6);
  }
  for (std::int64_t b = -1; b > -200'000; b -= 7) added.emplace_back(kestrel::odds::end_key_of(b, 0), 1e-7);
  for (std::int64_t b = 40'000; b < 300'000; b += 5) added.emplace_back(kestrel::odds::end_key_of(b, 2), 1e-7);
  check_finals(added, true);
}

TEST(Finals, EndsTooFarApartGoBackToTheSparseTable) {
  std::vector<std::pair<std::int64_t, double>> added;
  for (std::int64_t b = 0; b < 70'000; ++b) added.emplace_back(kestrel::odds::end_key_of(b, 0), 1e-6);
  added.emplace_back(kestrel::odds::end_key_of(std::int64_t{1} << 40, 3), 0.5);  // past the dense span
  for (std::int64_t b = 0; b < 100; ++b) added.emplace_back(kestrel::odds::end_key_of(-b * 1'000'003, 1), 1e-3);
  check_finals(added, false);
}

}  // namespace
