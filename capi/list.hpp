// Plain lists, the one container both modules build.
#pragma once

#include "ref.hpp"

namespace capi {

// A new empty list.
inline Ref new_list() { return check(PyList_New(0)); }

// `list.append(item)` on a list the caller made (an exact list).
inline void append(PyObject* list, PyObject* item) { check_status(PyList_Append(list, item)); }
inline void append(const Ref& list, const Ref& item) { append(list.get(), item.get()); }

}  // namespace capi
