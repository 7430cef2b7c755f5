// Console output the way the interpreter's print() does it: through the
// current sys.stdout, so a host that redirects its console sees the line.
#pragma once

#include "ref.hpp"

namespace capi {

// Writes `text` and a line break to sys.stdout; nothing when it is None.
inline void print_line(PyObject* text) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) return;
  check_status(PyFile_WriteObject(text, out, Py_PRINT_RAW));
  check_status(PyFile_WriteString("\n", out));
}

inline void print_line(const char* text) {
  const Ref line = check(PyUnicode_FromString(text));
  print_line(line.get());
}

}  // namespace capi
