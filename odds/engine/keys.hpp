// The chain's keys: a state of a step, an end of the run and a restart of a
// tier, each packed into one sortable integer.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "chain.hpp"

namespace kestrel::odds {

// A state within one step of a tier: balance and variant in one sortable key.
constexpr int kVariantBits = 2;
inline std::int64_t key_of(std::int64_t cents, int variant) { return cents * (1 << kVariantBits) + variant; }
inline std::int64_t cents_of(std::int64_t key) { return key >> kVariantBits; }
inline int variant_of(std::int64_t key) { return static_cast<int>(key & ((1 << kVariantBits) - 1)); }

// An end of the run: balance and outcome in one sortable key. Linear in the
// balance, so an end kept relative to a tier's mark is moved to another
// mark by adding that mark's key.
constexpr int kOutcomeBits = 2;
static_assert(1 << kOutcomeBits == kOutcomeCodes);
inline std::int64_t end_key_of(std::int64_t balance, int outcome) {
  if (outcome < 0 || outcome >= (1 << kOutcomeBits)) throw std::logic_error("an outcome past the chain's codes");
  return balance * (1 << kOutcomeBits) + outcome;
}
inline std::int64_t balance_of(std::int64_t end_key) { return end_key >> kOutcomeBits; }
inline int outcome_of(std::int64_t end_key) { return static_cast<int>(end_key & ((1 << kOutcomeBits) - 1)); }

// A restart of a tier: how far above the mark it opens the next one, and
// through which entry, in one key.
constexpr int kEntryBits = 1;
inline std::int64_t exit_key_of(std::int64_t rise, int entry) { return rise * (1 << kEntryBits) + entry; }
inline std::int64_t rise_of(std::int64_t exit_key) { return exit_key >> kEntryBits; }
inline int entry_of(std::int64_t exit_key) { return static_cast<int>(exit_key & ((1 << kEntryBits) - 1)); }
inline constexpr int kVariants = 1 << kVariantBits;  // variants a key holds: a pass's codes lie below

// Whether a pass's move lies within the codes the keys hold, for a pass of `entries` opening states.
inline bool within_codes(const Move& m, int entries) {
  return m.variant >= 0 && m.variant < kVariants && m.step >= 1 && m.entry >= 0 && m.entry < entries;
}

}  // namespace kestrel::odds
