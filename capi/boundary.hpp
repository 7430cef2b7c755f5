// The C++/Python boundary: every function the interpreter calls runs its body
// through `guarded`, so a C++ exception never crosses into the interpreter.
#pragma once

#include <exception>
#include <new>

#include "ref.hpp"

namespace capi {

// Runs `body` (which returns a Ref) and hands its result to the interpreter.
// A PyError means the Python exception is already set and goes out as is.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const PyError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  }
}

// The same for module slots and other calls that report failure as -1.
template <class Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (const PyError&) {
    return -1;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return -1;
  }
}

// Runs `cleanup` with the pending exception set aside and puts it back
// afterwards: the caller reports why the work failed, not why tidying up did.
template <class Cleanup>
void cleanup_keeping_error(Cleanup&& cleanup) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  if (guarded_status(cleanup) < 0) PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

}  // namespace capi
