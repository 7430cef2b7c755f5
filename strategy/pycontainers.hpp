// Lists, unpacking and iteration as the host's own code performs them, on
// any container or iterable it may hand over.
#pragma once

#include <array>
#include <cstddef>

#include "capi/call.hpp"
#include "capi/list.hpp"
#include "pyops.hpp"

namespace kestrel::py {

// A new list holding the given references.
template <std::size_t N>
Ref list_of(std::array<Ref, N>&& items) {
  Ref list = capi::check(PyList_New(static_cast<Py_ssize_t>(N)));
  for (std::size_t i = 0; i < N; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

inline constinit const capi::Name kAppend{"append"};

// `container.append(item)`; a plain list is appended to directly.
inline void append(Obj container, Obj item) {
  if (PyList_CheckExact(container.p)) {
    capi::append(container.p, item.p);
    return;
  }
  capi::call_method(container.p, kAppend, item.p);
}

// `container.append(make())`: the method is looked up before its argument is
// worked out, as Python evaluates the call (a list's own append cannot fail
// to be found).
template <class Make>
void append_made(Obj container, Make&& make) {
  if (PyList_CheckExact(container.p)) {
    capi::append(container.p, make().get());
    return;
  }
  const Ref method = capi::attr(container.p, kAppend);
  capi::call(method, make());
}

// `a, b = value`, with the messages of a compiled module's unpacking: too
// many values, or "need more than N values" when there are fewer.
std::array<Ref, 2> unpack2(Obj value);

// `sequence[index]`.
inline Ref item(Obj sequence, long long index) {
  return capi::check(PyObject_GetItem(sequence.p, integer(index).get()));
}

// `sequence[-n:]`: the last n entries (all of them when there are fewer).
inline Ref last(Obj sequence, long long n) {
  const Ref slice = capi::check(PySlice_New(integer(-n).get(), nullptr, nullptr));
  return capi::check(PyObject_GetItem(sequence.p, slice.get()));
}

// A new empty list.
using capi::new_list;

// `for item in iterable: body(item)`, checking for Ctrl+C now and then so a
// runaway iterable cannot hold the caller forever.
template <class Body>
void for_each(Obj iterable, Body&& body) {
  const Ref iterator = capi::check(PyObject_GetIter(iterable.p));
  for (unsigned count = 1;; ++count) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw capi::PyError{};
      return;
    }
    body(item);
    if (count % 4096 == 0) capi::check_status(PyErr_CheckSignals());
  }
}

}  // namespace kestrel::py
