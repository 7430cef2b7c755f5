#include "sums.hpp"

#include <cstring>

namespace kestrel::odds {

// Four at a time in the compiler's vectors (the optimiser at its usual
// tier leaves such a loop one by one), each lane rounded as one by one;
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

namespace {

// to[i] = (onto ? to[i] : first) + p[0] * row(0)[i] + ... + p[count - 1] * row(count - 1)[i] for i below n,
// added in that order: the loop of sum_scaled and add_convolved, inlined into each (and so made for
// each one's vector units). Sixteen at a time, a term's scale and place read once for four vectors;
// then four at a time; then one by one.
template <class Row>
[[gnu::always_inline]] inline void add_terms(double* __restrict to, std::size_t n, bool onto, double first,
                                             const Row& row, const double* p, std::size_t count) {
  std::size_t i = 0;
#if defined(__GNUC__)
  using Four = double __attribute__((vector_size(4 * sizeof(double))));
  const Four firsts = {first, first, first, first};
  for (; i + 16 <= n; i += 16) {
    Four s0 = firsts, s1 = firsts, s2 = firsts, s3 = firsts;
    if (onto) {
      std::memcpy(&s0, to + i, sizeof s0);
      std::memcpy(&s1, to + i + 4, sizeof s1);
      std::memcpy(&s2, to + i + 8, sizeof s2);
      std::memcpy(&s3, to + i + 12, sizeof s3);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double* b = row(k) + i;
      const double scale = p[k];
      Four x0, x1, x2, x3;
      std::memcpy(&x0, b, sizeof x0);
      std::memcpy(&x1, b + 4, sizeof x1);
      std::memcpy(&x2, b + 8, sizeof x2);
      std::memcpy(&x3, b + 12, sizeof x3);
      s0 += scale * x0;
      s1 += scale * x1;
      s2 += scale * x2;
      s3 += scale * x3;
    }
    std::memcpy(to + i, &s0, sizeof s0);
    std::memcpy(to + i + 4, &s1, sizeof s1);
    std::memcpy(to + i + 8, &s2, sizeof s2);
    std::memcpy(to + i + 12, &s3, sizeof s3);
  }
  for (; i + 4 <= n; i += 4) {
    Four sum = firsts;
    if (onto) std::memcpy(&sum, to + i, sizeof sum);
    for (std::size_t k = 0; k < count; ++k) {
      Four x;
      std::memcpy(&x, row(k) + i, sizeof x);
      sum += p[k] * x;
    }
    std::memcpy(to + i, &sum, sizeof sum);
  }
#endif
  for (; i < n; ++i) {
    double sum = onto ? to[i] : first;
    for (std::size_t k = 0; k < count; ++k) sum += p[k] * row(k)[i];
    to[i] = sum;
  }
}

}  // namespace

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void sum_scaled(double* __restrict to, std::size_t n, double first, const double* const* from, std::size_t at,
                const double* p, std::size_t count) {
  add_terms(to, n, false, first, [&](std::size_t k) { return from[k] + at; }, p, count);
}

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_convolved(double* __restrict to, std::size_t n, const double* from, const double* p, std::size_t count) {
  add_terms(to, n, true, 0.0, [&](std::size_t k) { return from - k; }, p, count);
}

}  // namespace kestrel::odds
