#include "streets.hpp"

#include "functions.hpp"
#include "rules.hpp"

namespace kestrel {

Ref find_street(PyObject* result) {
  if (const auto r = py::small_int(result, kNativeIntLimit)) {
    return py::integer(kestrel::find_street<NativeOps>(*r));
  }
  return kestrel::find_street<PyOps>(py::Obj(result));
}

std::array<Ref, 3> street_numbers_of(PyObject* street) {
  if (const auto s = py::small_int(street, kNativeIntLimit)) {
    const auto n = street_numbers<NativeOps>(*s);
    return {py::integer(n[0]), py::integer(n[1]), py::integer(n[2])};
  }
  return street_numbers<PyOps>(py::Obj(street));
}

long long matched_units(const ProfitRow& row, PyObject* result, const std::array<Ref, 3>& numbers) {
  for (int g = 0; g < row.count; ++g) {
    const ProfitGroup& group = row.groups[g];
    for (int i = 0; i < group.count; ++i) {
      if (py::eq(result, numbers[group.positions[i]])) return group.units;
    }
  }
  return 0;
}

Ref get_street_numbers(PyObject* street) { return py::list_of(street_numbers_of(street)); }

}  // namespace kestrel
