// The Python money domain, built into the module-free rules library: its
// progression and payouts compile and link on the number protocol alone
// (scripts/test checks the library needs no module's symbol).
#include "py_money.hpp"

namespace kestrel {

template class Progression<PyMoney>;
template PyMoney::Value payout_for(const PyMoney&, long long, int, const long long&);
template PyMoney::Value payout_for(const PyMoney&, long long, int, const py::Obj&);

}  // namespace kestrel
