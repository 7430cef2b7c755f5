#include "insertion.hpp"

#include "capi/boundary.hpp"
#include "capi/call.hpp"
#include "capi/cleanup.hpp"
#include "capi/console.hpp"
#include "capi/interpreter.hpp"
#include "capi/list.hpp"
#include "failures.hpp"
#include "page_write.hpp"

namespace installer {
namespace {

using capi::append;
using capi::call;
using capi::call_method;
using capi::check;
using capi::check_status;
using capi::Name;
using capi::PyError;
using capi::Ref;

constinit const Name kReadlines{"readlines"};
constinit const Name kEndswith{"endswith"};

// The file's lines as readlines() gives them, the file closed again.
Ref read_lines(PyObject* file_path) {
  const Ref file = call(capi::builtin("open"), file_path, "r");
  const Ref read = capi::closing(file, [&] { return call_method(file, kReadlines); });
  return check(PySequence_List(read.get()));
}

bool any_line_contains(PyObject* lines, PyObject* needle) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
    const Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
    if (check_status(PySequence_Contains(line.get(), needle)) == 1) return true;
  }
  return false;
}

// `line` without its last character when that is a line break, else `line`.
Ref without_line_break(PyObject* line) {
  // Text mode has already turned "\r\n" into "\n", so cutting one character removes the whole
  // break; the file's last line may have none.
  const Ref ends = call_method(line, kEndswith, "\n");
  if (check_status(PyObject_IsTrue(ends.get())) == 0) return Ref::borrow(line);
  const Ref minus_one = check(PyLong_FromLong(-1));
  const Ref all_but_last = check(PySlice_New(nullptr, minus_one.get(), nullptr));
  return check(PyObject_GetItem(line, all_but_last.get()));
}

void insert_or_throw(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Where where,
                     PyObject* skip_marker) {
  // No other install writes the file while it is read, mended and written here.
  const PageTurn turn(file_path);
  // What an install that died mid-write left goes first: the lines read must be
  // whole.
  recover_page(file_path);
  const Ref lines = read_lines(file_path);
  // Checked against the whole file before the anchor search, so a marker below the anchor also
  // stops the insertion.
  if (skip_marker != nullptr && any_line_contains(lines.get(), skip_marker)) return;

  const Ref new_lines = capi::new_list();
  bool found = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    const Ref line = Ref::borrow(PyList_GET_ITEM(lines.get(), i));
    append(new_lines.get(), line.get());
    // Once the block is in, later lines are copied unsearched, so a repeated anchor gets no second
    // block.
    if (found || check_status(PySequence_Contains(line.get(), target_line)) == 0) continue;
    found = true;

    const Py_ssize_t count = PyList_GET_SIZE(lines.get());
    switch (where) {
      case Where::after_line: {
        Ref cut = without_line_break(line.get());
        // PyList_SetItem takes over the reference, also when it fails.
        check_status(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1, cut.release()));
        break;
      }
      case Where::after_two_lines:
        // When the anchor is the last line, the block follows it directly.
        if (i + 1 < count) {
          ++i;
          append(new_lines.get(), PyList_GET_ITEM(lines.get(), i));
        }
        break;
      case Where::after_three_lines:
        // All three lines or none: of 10 lines, an anchor at index 6 takes 7, 8 and 9 along first,
        // while at index 7 the block goes right behind the anchor.
        if (i + 3 < count) {
          for (int k = 0; k < 3; ++k) {
            ++i;
            append(new_lines.get(), PyList_GET_ITEM(lines.get(), i));
          }
        }
        break;
    }
    append(new_lines.get(), code_to_add);
  }

  if (!found) {
    // Rendered as an f-string would render it.
    const Ref anchor = check(PyObject_Format(target_line, nullptr));
    capi::print_format("Target line '%U' not found in file. Code not added.", anchor.get());
    return;
  }
  write_page(file_path, new_lines.get());
}

}  // namespace

void insert_block(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Where where,
                  PyObject* skip_marker) {
  const int status =
      capi::guarded_status([&] { insert_or_throw(file_path, code_to_add, target_line, where, skip_marker); });
  if (status == 0) return;
  if (!ordinary_failure_pending()) throw PyError{};
  // Takes the exception out of the thread's error state, so that formatting and printing run with
  // none pending; a failure in either reaches the caller.
  const Ref error = Ref::steal(PyErr_GetRaisedException());
  const Ref rendered = check(PyObject_Format(error.get(), nullptr));
  capi::print_format("An error occurred: %U", rendered.get());
}

}  // namespace installer
