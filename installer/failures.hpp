// The installer's line between the failures it deals with and those it lets
// through. An ordinary failure (Exception and its subclasses) is reported or
// worked round; an interruption or exit (KeyboardInterrupt, SystemExit, any
// other BaseException) goes on to the caller.
#pragma once

#include "capi/boundary.hpp"

namespace installer {

// Whether the pending error is an ordinary failure.
inline bool ordinary_failure_pending() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// Runs `body`. An ordinary failure is dropped and false returned; anything
// else goes on.
template <class Body>
bool unless_ordinary_failure(Body&& body) {
  if (capi::guarded_status(body) == 0) return true;
  if (!ordinary_failure_pending()) throw capi::PyError{};
  PyErr_Clear();
  return false;
}

}  // namespace installer
