// The chain's tables: values summed by key in flat hash tables (Tally,
// FlatSums), the run's ends by key (Finals, dense or sparse), and a sort
// that polls as it goes. Each counts its bulk work through a Tick, so that
// its owner polls within it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chain.hpp"
#include "sums.hpp"

namespace kestrel::odds {

template <class Value, class Key = std::int64_t>
struct Keyed {
  Key key;
  Value value;
};

// Counts work done in bulk (entries moved), so that the caller can poll now
// and then: the tables below call it as they grow, every kTickEvery entries.
using Tick = std::function<void(std::uint64_t entries)>;
constexpr std::size_t kTickEvery = kPollEvery;  // a poll's worth of entries
// Calls `tick` after every kTickEvery-th of the entries counted by `i`.
inline void tick_at(const Tick& tick, std::size_t i) {
  if (i % kTickEvery == kTickEvery - 1) tick(kTickEvery);
}

// The home slot of a key in a table of 2 ** (bits + kBlockBits) slots, bits
// >= 1. Blocks of neighbouring keys keep together, so that keys met in
// ascending order are found in ascending slots; the blocks are spread by
// Fibonacci hashing.
constexpr int kBlockBits = 6;
inline std::size_t home_of(std::int64_t key, int bits) {
  const auto k = static_cast<std::uint64_t>(key);
  const std::uint64_t block = ((k >> kBlockBits) * 0x9E3779B97F4A7C15ULL) >> (64 - bits);
  return static_cast<std::size_t>((block << kBlockBits) | (k & ((1U << kBlockBits) - 1)));
}
// home_of as a Tally's hash of its keys.
struct BlockHome {
  std::size_t operator()(std::int64_t key, int bits) const { return home_of(key, bits); }
};

// The home slot of a key in a table of 2 ** bits slots, by Fibonacci hashing
// of the whole key: neighbouring keys land apart, so that a run of them met
// at random (the ends of the run) crowds out no keys homed next to it.
inline std::size_t scattered_home_of(std::int64_t key, int bits) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// Values summed by key, kept in the order the keys first came: a flat table
// of indices with linear probing. Emptying it keeps its memory, and costs
// what was put in, not the size of the table. A key other than an integer
// comes with its Home: the home slot of a key in a table of
// 2 ** (bits + kBlockBits) slots, as home_of.
template <class Value, class Key = std::int64_t, class Home = BlockHome>
class Tally {
 public:
  using Entry = Keyed<Value, Key>;

  explicit Tally(Tick tick) : tick_(std::move(tick)) {}

  Value& operator[](Key key) { return entry_of(key).value; }

  // Key's entry (until the next one comes in), its index among entries(),
  // and whether it came in now (with Value{}).
  struct Found {
    Entry& entry;
    std::size_t index;
    bool added;
  };
  Found find_or_add(Key key) {
    const std::size_t before = entries_.size();
    Entry& e = entry_of(key);
    return {e, static_cast<std::size_t>(&e - entries_.data()), entries_.size() != before};
  }

  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Hands the entries over (in exchange for `into`'s memory) and empties the tally.
  void move_to(std::vector<Entry>& into) {
    clear_slots();
    into.swap(entries_);
    entries_.clear();
  }
  void clear() {
    clear_slots();
    entries_.clear();
  }

  std::size_t bytes() const { return entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(slots_[0]); }

 private:
  Entry& entry_of(Key key) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    std::size_t at = home(key);
    for (; slots_[at] != 0; at = (at + 1) & mask_) {
      Entry& e = entries_[slots_[at] - 1];
      if (e.key == key) return e;
    }
    slots_[at] = static_cast<std::uint32_t>(entries_.size() + 1);
    return entries_.emplace_back(Entry{key, Value{}});
  }
  std::size_t home(Key key) const { return Home{}(key, bits_); }
  void clear_slots() {
    if (entries_.size() * 4 >= slots_.size()) {
      std::fill(slots_.begin(), slots_.end(), 0);
      return;
    }
    for (const Entry& e : entries_) {
      std::size_t at = home(e.key);
      while (slots_[at] == 0 || entries_[slots_[at] - 1].key != e.key) at = (at + 1) & mask_;
      slots_[at] = 0;
    }
  }
  void grow() {
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("tally too large");
    const std::size_t size = std::max<std::size_t>(std::size_t{1} << (kBlockBits + 1), 2 * slots_.size());
    slots_.assign(size, 0);
    mask_ = size - 1;
    bits_ = std::countr_zero(size) - kBlockBits;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = home(entries_[i].key);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(i + 1);
      tick_at(tick_, i);
    }
  }

  Tick tick_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // index + 1 of the entry, 0 for none
  std::size_t mask_ = 0;
  int bits_ = 1;
};

// Sums by key in a flat table of (key, sum) slots with linear probing: no
// look-up goes through a second array. (Homed by scattered_home_of: the
// ends of a run come many to a block of balances, in blocks spread over a
// wide span, and blocks kept together would collide whole.)
class FlatSums {
 public:
  explicit FlatSums(Tick tick) : tick_(std::move(tick)) {}

  Sum& operator[](std::int64_t key) {
    if (4 * (count_ + 1) > 3 * slots_.size()) grow();  // at most three quarters full
    Slot& s = slot_of(key);
    if (s.key == kEmpty) {
      s.key = key;
      ++count_;
    }
    return s.sum;
  }

  std::size_t size() const { return count_; }
  std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }
  void clear() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
    mask_ = 0;
    bits_ = 0;
  }

  // Each key and its sum, in no particular order.
  template <class Visit>
  void visit(Visit&& visit) const {
    for (const Slot& s : slots_) {
      if (s.key != kEmpty) visit(s.key, s.sum);
    }
  }

 private:
  static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();  // no end has this key
  struct Slot {
    std::int64_t key = kEmpty;
    Sum sum;
  };

  // The slot holding `key`, or the empty one where it goes.
  Slot& slot_of(std::int64_t key) {
    for (std::size_t at = scattered_home_of(key, bits_);; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.key == key || s.key == kEmpty) return s;
    }
  }

  void grow() {
    const std::size_t size = std::max<std::size_t>(std::size_t{1} << (kBlockBits + 1), 2 * slots_.size());
    std::vector<Slot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    bits_ = std::countr_zero(size);
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i].key != kEmpty) slot_of(old[i].key) = old[i];
      tick_at(tick_, i);
    }
  }

  Tick tick_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t mask_ = 0;
  int bits_ = 0;  // of the table's size
};

// The probability of each end of the run, by end key. First in a FlatSums;
// once many sums went in and the ends fill a fair share of the span of keys
// between the lowest and the highest (within kDenseKeys), in a flat array
// over that span, so that a tier's endings are summed in by index; back in
// the FlatSums if the span would pass kDenseKeys.
class Finals {
 public:
  static constexpr std::size_t kDenseKeys = std::size_t{1} << 22;
  static constexpr std::size_t kDenseFrom = std::size_t{1} << 16;  // sums before the array is tried
  static constexpr std::size_t kDenseShare = 16;                   // at most this many keys of the span per end

  explicit Finals(const Tick& tick) : tick_(tick), sparse_(tick) {}

  void add(std::int64_t key, double p) {
    if (!dense_) {
      sparse_[key].add(p);
      if (++sums_ >= try_dense_at_) try_dense();
      return;
    }
    if (key < low_ || key - low_ >= static_cast<std::int64_t>(cells_.size())) {
      widen(key);
      if (!dense_) {
        sparse_[key].add(p);
        return;
      }
    }
    const auto at = static_cast<std::size_t>(key - low_);
    if (met_[at] == 0) {
      met_[at] = 1;
      ++count_;
    }
    cells_[at].add(p);
  }

  // Distinct keys met.
  std::size_t size() const { return dense_ ? count_ : sparse_.size(); }
  std::size_t bytes() const { return cells_.capacity() * sizeof(Sum) + met_.capacity() + sparse_.bytes(); }

  // The probabilities by key, in ascending key order if `sorted` comes back true.
  std::vector<Keyed<double>> take(bool& sorted) {
    std::vector<Keyed<double>> out;
    out.reserve(size());
    sorted = dense_;
    if (dense_) {
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (met_[i] != 0) out.push_back({low_ + static_cast<std::int64_t>(i), cells_[i].value()});
        tick_at(tick_, i);
      }
    } else {
      sparse_.visit([&](std::int64_t key, const Sum& sum) {
        out.push_back({key, sum.value()});
        tick_at(tick_, out.size());
      });
    }
    return out;
  }

 private:
  // Moves the ends into the array when their span is small enough for them,
  // with room to grow on both sides; else tries again after as many sums.
  void try_dense() {
    try_dense_at_ = 2 * sums_;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), highest = std::numeric_limits<std::int64_t>::min();
    sparse_.visit([&](std::int64_t key, const Sum&) {
      lowest = std::min(lowest, key);
      highest = std::max(highest, key);
    });
    tick_(sparse_.size());
    const auto span = static_cast<std::uint64_t>(highest - lowest) + 1;
    if (span > kDenseKeys / 2 || span > kDenseShare * sparse_.size()) return;
    const std::size_t size = std::min<std::size_t>(kDenseKeys, 2 * span);
    low_ = lowest - static_cast<std::int64_t>((size - span) / 2);
    cells_.assign(size, Sum{});
    met_.assign(size, 0);
    count_ = sparse_.size();
    sparse_.visit([&](std::int64_t key, const Sum& sum) {
      const auto at = static_cast<std::size_t>(key - low_);
      cells_[at] = sum;
      met_[at] = 1;
    });
    tick_(sparse_.size());
    sparse_.clear();
    dense_ = true;
  }

  // Makes room for `key`: the span at least doubles each time, so keys met
  // one by one cost amortised constant time; past kDenseKeys the cells move
  // back to the sparse table.
  void widen(std::int64_t key) {
    const std::int64_t high = low_ + static_cast<std::int64_t>(cells_.size());
    const std::int64_t need_low = std::min(low_, key), need_high = std::max(high, key + 1);
    const auto need = static_cast<std::uint64_t>(need_high - need_low);
    if (need > kDenseKeys) {
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (met_[i] != 0) sparse_[low_ + static_cast<std::int64_t>(i)] = cells_[i];
        tick_at(tick_, i);
      }
      dense_ = false;
      try_dense_at_ = std::numeric_limits<std::size_t>::max();  // (its span is known too wide)
      std::vector<Sum>().swap(cells_);
      std::vector<std::uint8_t>().swap(met_);
      return;
    }
    const std::size_t size = std::min<std::size_t>(kDenseKeys, std::max<std::size_t>(need, cells_.size() * 2));
    // Room on the side that grew.
    const std::int64_t new_low = key < low_ ? need_high - static_cast<std::int64_t>(size) : need_low;
    std::vector<Sum> cells(size);
    std::vector<std::uint8_t> met(size);
    const auto from = static_cast<std::size_t>(low_ - new_low);
    for (std::size_t at = 0; at < cells_.size(); at += kTickEvery) {  // a chunk at a time, polled
      const std::size_t end = std::min(cells_.size(), at + kTickEvery);
      std::copy(cells_.begin() + static_cast<std::ptrdiff_t>(at), cells_.begin() + static_cast<std::ptrdiff_t>(end),
                cells.begin() + static_cast<std::ptrdiff_t>(from + at));
      std::copy(met_.begin() + static_cast<std::ptrdiff_t>(at), met_.begin() + static_cast<std::ptrdiff_t>(end),
                met.begin() + static_cast<std::ptrdiff_t>(from + at));
      tick_(end - at);
    }
    cells_.swap(cells);
    met_.swap(met);
    low_ = new_low;
  }

  Tick tick_;
  bool dense_ = false;
  std::size_t sums_ = 0;  // added into the FlatSums
  std::size_t try_dense_at_ = kDenseFrom;
  std::int64_t low_ = 0;  // key of cells_[0]
  std::vector<Sum> cells_;
  std::vector<std::uint8_t> met_;  // 1 where an end was met
  std::size_t count_ = 0;
  FlatSums sparse_;
};

}  // namespace kestrel::odds
