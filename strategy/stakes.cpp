#include "module_functions.hpp"
#include "py_domain.hpp"

namespace kestrel {
namespace {

Ref stake(const StakeTable& table, PyObject* step) {
  // Steps 1..8, the ones a run plays, come straight from the table; every
  // other value takes the interpreter's arithmetic (floats for steps below 8,
  // unbounded ints above).
  if (const auto s = py::small_int(step, kLastTabledStep); s && *s >= 1 && PyLong_CheckExact(step)) {
    return py::integer(stake_units<NativeOps>(table, *s));
  }
  return stake_units<PyOps>(table, py::Obj(step));
}

}  // namespace

Ref amount_per_street(PyObject* step) { return stake(kPerStreet, step); }
Ref amount_per_split(PyObject* step) { return stake(kPerSplit, step); }
Ref amount_per_straight_up_number(PyObject* step) { return stake(kPerStraightUp, step); }
Ref bet_amount_per_step(PyObject* step) { return stake(kPerStep, step); }

}  // namespace kestrel
