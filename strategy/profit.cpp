// What a winning spin pays back: the gross return of the step's bets that
// cover the result, in money.
#include "capi/boundary.hpp"
#include "functions.hpp"
#include "money.hpp"
#include "pyops.hpp"
#include "rules.hpp"
#include "streets.hpp"

namespace kestrel {

Ref profit_on_step(PyObject* base_unit, PyObject* result, PyObject* streets, PyObject* step) {
  const Ref f = find_street(result);
  if (!py::contains(streets, f)) return capi::none();
  const auto numbers = street_numbers_of(f.get());

  int row = 0;  // every step but 1..8 shares row 0
  for (int k = 1; k <= 8; ++k) {
    if (py::eq(step, k)) {
      row = k;
      break;
    }
  }
  const long long units = matched_units(kProfitRows[row], result, numbers);
  if (units == 0) return py::integer(0);  // a result that is none of its street's numbers
  Ref amount = py::mul(units, base_unit);
  if (row == 0) amount = py::mul(amount, py::power(py::integer(2), py::sub(step, 8)));
  return round2(amount.get());
}

}  // namespace kestrel
