#include "sums.hpp"

#include <cstring>

namespace kestrel::odds {

// Four at a time in the compiler's vectors (the optimiser at its usual
// level leaves such a loop one by one), each lane rounded as one by one;
// made also for wider vector units where the machine has them.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_scaled(double* __restrict to, const double* __restrict from, std::size_t n, double p) {
  std::size_t i = 0;
#if defined(__GNUC__)
  using Four = double __attribute__((vector_size(4 * sizeof(double))));
  for (; i + 4 <= n; i += 4) {
    Four a, b;
    std::memcpy(&a, to + i, sizeof a);
    std::memcpy(&b, from + i, sizeof b);
    a += p * b;
    std::memcpy(to + i, &a, sizeof a);
  }
#endif
  for (; i < n; ++i) to[i] += p * from[i];
}

}  // namespace kestrel::odds
