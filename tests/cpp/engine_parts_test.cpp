// The odds engine's parts on their own: the compensated sums, the keys, the
// hash tables (Tally, FlatSums), the ends of a run (Finals, through its
// sparse and dense forms) and the solve of two unknowns, against plain
// computations of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "odds/engine/keys.hpp"
#include "odds/engine/sums.hpp"
#include "odds/engine/tables.hpp"
#include "odds/engine/two_unknowns.hpp"

namespace {

using kestrel::odds::Finals;
using kestrel::odds::FlatSums;
using kestrel::odds::Keyed;
using kestrel::odds::Sum;
using kestrel::odds::Tally;
using kestrel::odds::Tick;
using kestrel::odds::TwoUnknowns;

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

// The vector loops: each rounds as the plain loop of one term at a time
// does, whatever the lengths and lags (the vector blocks, their rest, none).
TEST(SumScaled, EqualsAFillThenOneTermAtATime) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const std::size_t n : {0U, 1U, 3U, 4U, 15U, 16U, 17U, 37U, 100U}) {
    for (const std::size_t count : {0U, 1U, 2U, 5U, 19U}) {
      const std::size_t at = 3;
      std::vector<std::vector<double>> rows(count, std::vector<double>(n + at));
      std::vector<const double*> from;
      std::vector<double> p(count);
      for (std::size_t k = 0; k < count; ++k) {
        for (double& v : rows[k]) v = u(rng);
        from.push_back(rows[k].data());
        p[k] = u(rng);
      }
      const double first = u(rng);
      std::vector<double> plain(n, first), fused(n, -1.0);
      for (std::size_t k = 0; k < count; ++k) kestrel::odds::add_scaled(plain.data(), rows[k].data() + at, n, p[k]);
      kestrel::odds::sum_scaled(fused.data(), n, first, from.data(), at, p.data(), count);
      EXPECT_EQ(fused, plain) << n << " values, " << count << " terms";
    }
  }
}

TEST(AddConvolved, EqualsOneLagAtATime) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const std::size_t n : {0U, 1U, 4U, 5U, 16U, 21U, 40U, 99U}) {
    for (const std::size_t count : {1U, 2U, 7U, 30U}) {
      std::vector<double> row(n + count), p(count), plain(n), fused;
      for (double& v : row) v = u(rng);
      for (double& v : p) v = u(rng);
      for (double& v : plain) v = u(rng);
      fused = plain;
      const double* from = row.data() + count - 1;  // (from[1 - count] is the row's first)
      for (std::size_t k = 0; k < count; ++k) kestrel::odds::add_scaled(plain.data(), from - k, n, p[k]);
      kestrel::odds::add_convolved(fused.data(), n, from, p.data(), count);
      EXPECT_EQ(fused, plain) << n << " values, " << count << " lags";
    }
  }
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

// A key of several fields, as the risk's states, with a home that sends
// every key of a mark to few slots: the probing must tell them apart.
struct Pair {
  std::int64_t mark, cents;
  bool operator==(const Pair&) const = default;
  bool operator<(const Pair& o) const { return std::tie(mark, cents) < std::tie(o.mark, o.cents); }
};
struct PairHome {
  std::size_t operator()(const Pair& k, int bits) const {
    return static_cast<std::size_t>(k.mark % 5) & ((std::size_t{1} << (bits + kestrel::odds::kBlockBits)) - 1);
  }
};

TEST(Tally, NumbersKeysOfItsOwnInTheOrderTheyFirstCame) {
  Counter counter;
  Tally<int, Pair, PairHome> tally(counter.tick());
  std::map<Pair, std::size_t> plain;  // the index each key was given
  std::mt19937_64 random(3);
  for (int i = 0; i < 20'000; ++i) {
    const Pair k{static_cast<std::int64_t>(random() % 40), static_cast<std::int64_t>(random() % 400) - 200};
    const auto found = tally.find_or_add(k);
    const auto [it, added] = plain.try_emplace(k, plain.size());
    ASSERT_EQ(found.added, added);
    ASSERT_EQ(found.index, it->second);
    if (found.added) {
      EXPECT_EQ(found.entry.value, 0);  // (a new entry's value is Value{})
      found.entry.value = static_cast<int>(found.index) + 1;
    }
    EXPECT_EQ(&found.entry, &tally.entries()[found.index]);
  }
  ASSERT_EQ(tally.size(), plain.size());
  for (const auto& [k, index] : plain) {
    EXPECT_EQ(tally.entries()[index].key, k);
    EXPECT_EQ(tally.entries()[index].value, static_cast<int>(index) + 1);  // kept through the growing
    EXPECT_EQ(tally[k], static_cast<int>(index) + 1);
  }
  EXPECT_EQ(tally.size(), plain.size());  // (looked up, not added)
  EXPECT_GT(counter.entries, 0U);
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

// ---- Two unknowns ----------------------------------------------------------------------------

// x = a + C x solved in either form, against the system itself: each
// equation holds to the last bits, and the two forms agree where what
// leaves each unknown is given exactly.
TEST(TwoUnknowns, BothFormsSolveTheSystem) {
  // c00, c01, c10, c11, a0, a1
  const std::vector<std::array<double, 6>> cases{
      {0.5, 0.25, 0.125, 0.5, 0.25, 0.5},
      {0.0, 0.0, 0.0, 0.0, 0.3, 0.7},              // nothing comes back: x = a
      {0.75, 0.125, 0.0625, 0.8125, 0.0, 1e-3},    // little leaves
      {0.375, 0.5, 0.25, 0.25, 1.0, 0.0},
  };
  for (const auto& [c00, c01, c10, c11, a0, a1] : cases) {
    const auto plain = TwoUnknowns::from_returns(c00, c01, c10, c11).solve(a0, a1);
    // (These cases' leaving shares are exact in binary.)
    const auto leaving = TwoUnknowns::from_leaving(1.0 - c00 - c10, 1.0 - c11 - c01, c01, c10).solve(a0, a1);
    for (const auto& x : {plain, leaving}) {
      EXPECT_NEAR(x[0], a0 + c00 * x[0] + c01 * x[1], 1e-15);
      EXPECT_NEAR(x[1], a1 + c10 * x[0] + c11 * x[1], 1e-15);
    }
    EXPECT_NEAR(plain[0], leaving[0], 1e-15);
    EXPECT_NEAR(plain[1], leaving[1], 1e-15);
  }
  EXPECT_EQ(TwoUnknowns::from_leaving(0.0, 0.0, 0.5, 0.5).det, 0.0);  // all comes back: no solution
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
