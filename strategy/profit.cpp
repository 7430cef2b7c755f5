// What a winning spin pays back: the gross return of the step's bets that
// cover the result, in money.
#include "module_functions.hpp"
#include "py_domain.hpp"
#include "py_money.hpp"
#include "streets.hpp"

namespace kestrel {

Ref profit_on_step(PyObject* base_unit, PyObject* result, PyObject* streets, PyObject* step) {
  const Ref f = find_street(result);
  if (!py::contains(streets, f)) return capi::none();
  const auto numbers = street_numbers_of(f.get());
  const int row = profit_row<PyOps>(py::Obj(step));
  const long long units = paid_units_for(kProfitRows[row], result, numbers);
  return payout_for(PyMoney{Ref::borrow(base_unit)}, units, row, py::Obj(step));
}

}  // namespace kestrel
