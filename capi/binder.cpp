/*
 * Turns a call's argument tuple and keyword dictionary into a flat array of borrowed pointers in
 * parameter order. Positional values are copied first, then the remaining slots are filled by
 * name; the keywords are walked for a culprit only when there are more of them than those slots
 * needed. A rejected call sets a TypeError and throws PyError, possibly leaving `values` partly
 * filled.
 */
#include "binder.hpp"

namespace capi::detail {
namespace {

[[noreturn]] void raise_count(const char* function, std::size_t count, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function, "exactly", static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", given);
  throw PyError{};
}

// Position of the parameter named by the text `key`, or -1.
Py_ssize_t find_parameter(PyObject* key, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// The value given for `name`, borrowed, or null when it was not given.
PyObject* find_keyword(PyObject* kwargs, const char* name) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return value;
  }
  return nullptr;
}

}  // namespace

void bind_arguments(const char* function, const char* const* names, std::size_t count,
                    PyObject* args, PyObject* kwargs, PyObject** values) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(count)) raise_count(function, count, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);

  const Py_ssize_t nkwargs = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (nkwargs == 0) {
    if (nargs != static_cast<Py_ssize_t>(count)) raise_count(function, count, nargs);
    return;
  }

  // A missing parameter is reported with its index as the given count: for parameters a, b, c
  // called as (1, c=3), b is missing at i = 1, so the message says 1 given.
  for (auto i = static_cast<std::size_t>(nargs); i < count; ++i) {
    values[i] = find_keyword(kwargs, names[i]);
    if (values[i] == nullptr) raise_count(function, count, static_cast<Py_ssize_t>(i));
  }
  if (nkwargs == static_cast<Py_ssize_t>(count) - nargs) return;  // every key was a parameter

  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // find_keyword skips keys that are not strings, so they surface only here, before
    // find_parameter compares the key as text.
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
      throw PyError{};
    }
    const Py_ssize_t index = find_parameter(key, names, count);
    // Positions from nargs up were filled by name above; lower ones were already bound by
    // position, and -1 matches no parameter.
    if (index >= nargs) continue;
    if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    }
    throw PyError{};
  }
}

}  // namespace capi::detail
