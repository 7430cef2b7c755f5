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

  const int row = profit_row<PyOps>(py::Obj(step));
  // Compared with the street's numbers as the host's code compares them.
  const long long units =
      paid_units(kProfitRows[row], [&](Position p) { return py::eq(result, numbers[p]); });
  if (units == 0) return py::integer(0);  // a result that is none of its street's numbers
  Ref amount = py::mul(units, base_unit);
  if (row == 0) amount = py::mul(amount, beyond_step_8<PyOps>(py::Obj(step)));
  return round2(amount.get());
}

}  // namespace kestrel
