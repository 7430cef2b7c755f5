// Anchored insertion of a text block into a text file.
//
// The file is read whole through the interpreter's own open() in text mode,
// so the default encoding, universal newlines and every error message are
// exactly the interpreter's. The block goes in once, at the first line that
// contains the anchor. The new text is written as page_write.hpp describes:
// a failure at any point leaves the file's previous bytes.
//
// Ordinary failures are reported as one console line and swallowed; anything
// else (KeyboardInterrupt, SystemExit) propagates as a PyError (failures.hpp).
#pragma once

#include "capi/ref.hpp"

namespace installer {

// Where the block goes, relative to the first line that contains the anchor.
enum class Where {
  after_line,         // right after the anchor line, its line break removed
  after_two_lines,    // after the line that follows the anchor line
  after_three_lines,  // after the third line that follows the anchor line
};

// All arguments borrowed. When `skip_marker` is given and some line of the
// file already contains it, nothing is changed and nothing is printed.
void insert_block(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Where where,
                  PyObject* skip_marker = nullptr);

}  // namespace installer
