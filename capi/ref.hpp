// Owned references and the Python-error exception.
//
// Ownership rules, used throughout both modules:
//  1. A `Ref` owns exactly one strong reference (or none) and releases it
//     when it goes out of scope. Functions that hand a new reference to
//     their caller return a `Ref`.
//  2. A plain `PyObject*` is always borrowed: the callee neither releases it
//     nor keeps it past the call. Arguments of the C-API entry points are
//     borrowed this way.
//  3. `Ref::release()` is used only where the interpreter takes ownership:
//     the return value of a function called from Python, or a C-API call
//     that steals a reference.
//  4. A C-API call that fails has set a Python exception; `check` turns that
//     into a `PyError` throw, which unwinds to the function boundary
//     (capi/boundary.hpp) and becomes a NULL return there, leaving the
//     exception untouched for the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace capi {

// Thrown while a Python exception is set. Carries nothing: the exception
// itself lives in the thread state, where the interpreter expects it.
struct PyError {
#ifdef KESTREL_CHECKED
  // A throw with no exception set would reach the interpreter as a bare
  // failure: stop right at the throw, where the fault is.
  PyError() {
    if (PyErr_Occurred() == nullptr) Py_FatalError("capi::PyError thrown with no Python exception set");
  }
#endif
};

class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Makes a new reference to a borrowed object (which may be null).
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference over to whoever stores the pointer.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// A new reference to None, the result of a function that returns nothing.
inline Ref none() { return Ref::borrow(Py_None); }

// Wraps the new reference a C-API call returned; a null result means the
// call failed and set an exception.
inline Ref check(PyObject* result) {
  if (result == nullptr) throw PyError{};
  return Ref::steal(result);
}

// For C-API calls that report failure with -1 (and set an exception).
inline int check_status(int rc) {
  if (rc < 0) throw PyError{};
  return rc;
}

// Raises a Python exception from C++ code.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyError{};
}

}  // namespace capi
