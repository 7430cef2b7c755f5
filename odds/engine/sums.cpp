#include "sums.hpp"

namespace kestrel::odds {

// (Made also for wider vector units where the machine has them.)
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_scaled(double* __restrict to, const double* __restrict from, std::size_t n, double p) {
  for (std::size_t i = 0; i < n; ++i) to[i] += p * from[i];
}

}  // namespace kestrel::odds
