/*
 * Works out a result's street and a street's three numbers, natively for ints within the limit and
 * by Python's arithmetic for every other value, so both branches must agree.
 */
#include "streets.hpp"

#include "module_functions.hpp"
#include "py_domain.hpp"
#include "pycontainers.hpp"

namespace kestrel {

Ref find_street(PyObject* result) {
  if (const auto r = py::small_int(result, kNativeIntLimit)) return py::integer(street_of<NativeOps>(*r));
  return street_of<PyOps>(py::Obj(result));
}

std::array<Ref, 3> street_numbers_of(PyObject* street) {
  if (const auto s = py::small_int(street, kNativeIntLimit)) {
    const auto n = street_numbers<NativeOps>(*s);
    return {py::integer(n[0]), py::integer(n[1]), py::integer(n[2])};
  }
  return street_numbers<PyOps>(py::Obj(street));
}

Ref get_street_numbers(PyObject* street) { return py::list_of(street_numbers_of(street)); }

long long paid_units_for(const ProfitRow& row, PyObject* result, const std::array<Ref, 3>& numbers) {
  // The position indexes `numbers`, so they must stay in ascending order: 17, in street 6, matches
  // the middle of 16, 17, 18.
  return paid_units(row, [&](Position p) { return py::eq(result, numbers[p]); });
}

}  // namespace kestrel
