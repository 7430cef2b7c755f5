// Which streets, splits and straight-up numbers a step bets on. The lists
// belong to the caller: like the host's own code, these functions append to
// the lists passed in, except where a rule says a new list is made.
#include <array>
#include <initializer_list>
#include <utility>

#include "capi/call.hpp"
#include "capi/values.hpp"
#include "module_functions.hpp"
#include "py_domain.hpp"
#include "pycontainers.hpp"
#include "streets.hpp"

namespace kestrel {
namespace {

Ref pair_of(PyObject* a, PyObject* b) {
  return py::list_of(std::array<Ref, 2>{Ref::borrow(a), Ref::borrow(b)});
}

// Appends the first split [first, middle] and/or the last split
// [middle, last] of `street` to `splits`.
void append_splits(PyObject* splits, PyObject* street, bool first, bool last) {
  const auto n = street_numbers_of(street);
  if (first) py::append(splits, pair_of(n[0].get(), n[1].get()));
  if (last) py::append(splits, pair_of(n[1].get(), n[2].get()));
}

// n = get_street_numbers(street), then numbers.append(n[i]) for each of
// `positions`, in that order.
void append_numbers(PyObject* numbers, PyObject* street, std::initializer_list<int> positions) {
  const auto n = street_numbers_of(street);
  for (const int i : positions) py::append(numbers, n[i]);
}

// numbers.append(get_street_numbers(street)[position]).
void append_number(PyObject* numbers, PyObject* street, int position) {
  py::append_made(numbers, [&] { return std::move(street_numbers_of(street)[position]); });
}

// The caller's street list, or the new one an opening across the wrap makes.
struct StreetList {
  Ref list;

  void open_new(const std::array<long long, 3>& streets) {
    list = py::list_of(std::array<Ref, 3>{py::integer(streets[0]), py::integer(streets[1]), py::integer(streets[2])});
  }
  template <class Make>
  void append(Make&& make) {
    py::append_made(list, std::forward<Make>(make));
  }
};

constinit const capi::Name kCopy{"copy"};
constinit const capi::Name kRemove{"remove"};

}  // namespace

Ref bet_on_streets(PyObject* result, PyObject* step, PyObject* streets) {
  const Ref f = find_street(result);
  const bool opening = py::eq(step, 1);
  StreetList chosen{Ref::borrow(streets)};
  choose_streets<PyOps>(f, opening, chosen);
  if (opening) return capi::tuple_of(chosen.list, -1);
  return capi::tuple_of(streets, f);
}

Ref bet_on_splits(PyObject* step, PyObject* splits, PyObject* streets, PyObject* last_street) {
  if (py::eq(step, 1)) {
    py::for_each(streets, [&](const Ref& street) { append_splits(splits, street.get(), true, false); });
  } else if (py::eq(step, 2)) {
    append_splits(splits, last_street, true, true);
    // Every street chosen before this step still lacks its last split.
    const Ref others = capi::call_method(streets, kCopy);
    capi::call_method(others, kRemove, last_street);
    py::for_each(others, [&](const Ref& street) { append_splits(splits, street.get(), false, true); });
  } else {
    append_splits(splits, last_street, true, true);
  }
  return Ref::borrow(splits);
}

Ref bet_on_straight_up_numbers(PyObject* step, PyObject* straight_up_numbers, PyObject* streets,
                               PyObject* last_street) {
  PyObject* numbers = straight_up_numbers;
  if (py::eq(step, 1) || py::eq(step, 2)) {
    return py::new_list();
  }
  if (py::eq(step, 3)) {
    py::for_each(streets, [&](const Ref& street) { append_number(numbers, street.get(), kFirst); });
  } else if (py::eq(step, 4)) {
    append_number(numbers, last_street, kFirst);
    py::for_each(streets, [&](const Ref& street) { append_number(numbers, street.get(), kLast); });
  } else if (py::eq(step, 5)) {
    append_numbers(numbers, last_street, {kFirst, kLast});
    py::for_each(streets, [&](const Ref& street) { append_number(numbers, street.get(), kMiddle); });
  } else {
    append_numbers(numbers, last_street, {0, 1, 2});
  }
  return Ref::borrow(numbers);
}

}  // namespace kestrel
