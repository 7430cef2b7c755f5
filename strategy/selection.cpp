// Which streets, splits and straight-up numbers a step bets on. The lists
// belong to the caller: like the host's own code, these functions append to
// the lists passed in, except where a rule says a new list is made.
#include <initializer_list>

#include "capi/call.hpp"
#include "functions.hpp"
#include "pyops.hpp"
#include "rules.hpp"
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

// Appends the numbers at `positions` of `street` to `numbers`, in that order.
void append_numbers(PyObject* numbers, PyObject* street, std::initializer_list<int> positions) {
  const auto n = street_numbers_of(street);
  for (const int i : positions) py::append(numbers, n[i]);
}

constinit const capi::Name kCopy{"copy"};
constinit const capi::Name kRemove{"remove"};

}  // namespace

Ref bet_on_streets(PyObject* result, PyObject* step, PyObject* streets) {
  const Ref f = find_street(result);
  if (py::eq(step, 1)) {
    auto opening = opening_streets<PyOps>(f);
    Ref chosen;
    if (opening.new_list) {
      chosen = py::list_of(std::move(opening.streets));
    } else {
      for (const Ref& street : opening.streets) py::append(streets, street);
      chosen = Ref::borrow(streets);
    }
    return capi::check(PyTuple_Pack(2, chosen.get(), py::integer(-1).get()));
  }
  py::append(streets, f);
  return capi::check(PyTuple_Pack(2, streets, f.get()));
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
    py::for_each(streets, [&](const Ref& street) { append_numbers(numbers, street.get(), {0}); });
  } else if (py::eq(step, 4)) {
    append_numbers(numbers, last_street, {0});
    py::for_each(streets, [&](const Ref& street) { append_numbers(numbers, street.get(), {2}); });
  } else if (py::eq(step, 5)) {
    append_numbers(numbers, last_street, {0, 2});
    py::for_each(streets, [&](const Ref& street) { append_numbers(numbers, street.get(), {1}); });
  } else {
    append_numbers(numbers, last_street, {0, 1, 2});
  }
  return Ref::borrow(numbers);
}

}  // namespace kestrel
