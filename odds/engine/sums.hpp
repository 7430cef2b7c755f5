// Compensated sums, and masses in parts (one per opening state of a tier):
// the arithmetic the chain keeps its probabilities whole with.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace kestrel::odds {

// Masses in parts, each summed and scaled on its own.
template <std::size_t N>
using Parts = std::array<double, N>;

template <std::size_t N>
Parts<N> scaled(const Parts<N>& m, double by) {
  Parts<N> r;
  for (std::size_t i = 0; i < N; ++i) r[i] = m[i] * by;
  return r;
}
template <std::size_t N>
void add_to(Parts<N>& into, const Parts<N>& m) {
  for (std::size_t i = 0; i < N; ++i) into[i] += m[i];
}
// to[i] += p * from[i] for i below n, each product and sum rounded as one
// by one (sums.cpp): the loop the season and the risk spend their time in.
void add_scaled(double* __restrict to, const double* __restrict from, std::size_t n, double p);
// to[i] = first + p[0] * from[0][at + i] + ... + p[count - 1] * from[count - 1][at + i] for i below n, added
// in that order, each product and sum rounded as one by one: as many add_scaled after a fill, in one
// pass over `to`.
void sum_scaled(double* __restrict to, std::size_t n, double first, const double* const* from, std::size_t at,
                const double* p, std::size_t count);
// to[s] += p[0] * from[s] + p[1] * from[s - 1] + ... + p[count - 1] * from[s - count + 1] for s below n,
// added in that order, each product and sum rounded as one by one: as many add_scaled of one row at
// successive lags, in one pass over `to` (from[1 - count] and on must be readable).
void add_convolved(double* __restrict to, std::size_t n, const double* from, const double* p, std::size_t count);

template <std::size_t N>
bool is_zero(const Parts<N>& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return v == 0.0; });
}
template <std::size_t N>
double dot(const Parts<N>& m, const Parts<N>& x) {
  double s = 0;
  for (std::size_t i = 0; i < N; ++i) s += m[i] * x[i];
  return s;
}

// Coefficients held to twice the precision of a double: value + rest.
template <std::size_t N>
struct Precise {
  Parts<N> value{}, rest{};
};
template <std::size_t N>
double dot(const Parts<N>& m, const Precise<N>& x) {
  return dot(m, x.value) + dot(m, x.rest);
}

// A sum of many terms with the rounding of each addition kept aside and
// added back at the end (a compensated sum, the rounding found by Knuth's
// two-sum, which needs no test of which term is larger): the result is as
// good as one rounding of the exact sum for all but hugely cancelling terms.
struct Sum {
  double sum = 0, carry = 0;
  void add(double v) {
    const double t = sum + v;
    const double back = t - sum;
    carry += (sum - (t - back)) + (v - back);
    sum = t;
  }
  // a * b, with the rounding of the product too.
  void add_product(double a, double b) {
    const double p = a * b;
    add(p);
    add(std::fma(a, b, -p));
  }
  double value() const { return sum + carry; }
  // What value() leaves out by its rounding.
  double rest() const {
    const double v = value();
    const double back = v - sum;
    return (sum - (v - back)) + (carry - back);
  }
};
template <std::size_t N>
struct PartSums {
  std::array<Sum, N> parts{};
  void add(const Parts<N>& m) {
    for (std::size_t i = 0; i < N; ++i) parts[i].add(m[i]);
  }
  Parts<N> value() const {
    Parts<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = parts[i].value();
    return r;
  }
  Parts<N> rest() const {
    Parts<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = parts[i].rest();
    return r;
  }
};

}  // namespace kestrel::odds
