// Two unknowns that come back to each other, x0 = a0 + c00 x0 + c01 x1 and
// x1 = a1 + c10 x0 + c11 x1, solved by Cramer's rule: the chain's two
// opening states of a tier, and the risk's.
#pragma once

#include <array>

namespace kestrel::odds {

// The system's diagonal (1 - c00, 1 - c11), what comes back across it and
// its determinant, worked out in one of two forms: from the returns alone,
// or from what leaves each unknown (l0 = 1 - c00 - c10, l1 = 1 - c11 - c01)
// in sums of positive terms, which keep their precision however little
// leaves. (Each form's roundings are those its solver has always had.)
struct TwoUnknowns {
  double d0, d1;    // 1 - c00, 1 - c11
  double c01, c10;  // x1's share in x0, x0's in x1
  double det;

  static TwoUnknowns from_returns(double c00, double c01, double c10, double c11) {
    const double d0 = 1.0 - c00, d1 = 1.0 - c11;
    return {d0, d1, c01, c10, d0 * d1 - c01 * c10};
  }
  static TwoUnknowns from_leaving(double l0, double l1, double c01, double c10) {
    return {l0 + c10, l1 + c01, c01, c10, l0 * l1 + l0 * c01 + l1 * c10};
  }

  // x for the constants a0, a1 (not finite if det is 0).
  std::array<double, 2> solve(double a0, double a1) const {
    return {(a0 * d1 + c01 * a1) / det, (a1 * d0 + c10 * a0) / det};
  }
};

}  // namespace kestrel::odds
