// Console output the way the interpreter's print() does it: through the
// current sys.stdout, so a host that redirects its console sees the line.
#pragma once

#include <cstdarg>

#include "interpreter.hpp"

namespace capi {

// Writes `text` and a line break to sys.stdout; nothing when it is None or
// missing. The stream is held for the whole line: its write() may rebind
// sys.stdout and drop the last other reference to it.
inline void print_line(PyObject* text) {
  const Ref out = sys_attr_or_null("stdout");
  if (!out || out.get() == Py_None) return;
  check_status(PyFile_WriteObject(text, out.get(), Py_PRINT_RAW));
  check_status(PyFile_WriteString("\n", out.get()));
}

inline void print_line(const char* text) {
  const Ref line = check(PyUnicode_FromString(text));
  print_line(line.get());
}

// print_line of a PyUnicode_FromFormat text.
inline void print_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* made = PyUnicode_FromFormatV(format, args);
  va_end(args);
  const Ref line = check(made);
  print_line(line.get());
}

}  // namespace capi
