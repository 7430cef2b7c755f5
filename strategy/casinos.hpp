// The one casino whose page works differently from the others: a table of
// its own layout, a slower double button, and no history to read a first
// anchor from. Compared as the host's code compares it, `casino == "..."`.
#pragma once

#include "pyops.hpp"

namespace kestrel {

inline constexpr char kStakeUs[] = "Stake_us";

inline bool is_stake_us(py::Obj casino) { return py::eq_text(casino, kStakeUs); }

}  // namespace kestrel
