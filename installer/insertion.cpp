#include "insertion.hpp"

#include "capi/boundary.hpp"
#include "capi/call.hpp"
#include "capi/console.hpp"

namespace installer {
namespace {

using capi::call_method;
using capi::check;
using capi::check_status;
using capi::PyError;
using capi::Ref;

Ref attr(PyObject* object, const char* name) { return check(PyObject_GetAttrString(object, name)); }

Ref text(const char* s) { return check(PyUnicode_FromString(s)); }

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

// Looked up on every call, as a name in Python code would be.
Ref builtin_open() {
  const Ref builtins = import("builtins");
  return attr(builtins.get(), "open");
}

void append(PyObject* list, PyObject* item) { check_status(PyList_Append(list, item)); }

// Runs `cleanup` with the pending exception set aside and puts it back
// afterwards: the caller reports why the work failed, not why tidying up did.
template <class Cleanup>
void cleanup_keeping_error(Cleanup&& cleanup) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  if (capi::guarded_status(cleanup) < 0) PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// The file's lines as readlines() gives them, the file closed again.
Ref read_lines(PyObject* open, PyObject* file_path) {
  const Ref file = check(PyObject_CallFunction(open, "Os", file_path, "r"));
  PyObject* lines = PyObject_CallMethod(file.get(), "readlines", nullptr);
  if (lines == nullptr) {
    cleanup_keeping_error([&] { call_method(file.get(), "close"); });
    throw PyError{};
  }
  const Ref read = Ref::steal(lines);
  call_method(file.get(), "close");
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
  const Ref newline = text("\n");
  const Ref ends = call_method(line, "endswith", newline.get());
  if (check_status(PyObject_IsTrue(ends.get())) == 0) return Ref::borrow(line);
  const Ref minus_one = check(PyLong_FromLong(-1));
  const Ref all_but_last = check(PySlice_New(nullptr, minus_one.get(), nullptr));
  return check(PyObject_GetItem(line, all_but_last.get()));
}

// Replaces the content of `file_path` with the concatenation of `lines`,
// written in text mode "w". The content goes to a new temporary file beside
// the target (created exclusively, under an unpredictable name), is synced,
// takes over the target's permission bits and is then renamed over the
// target in one step. On any failure the temporary file is removed and the
// target keeps its previous content.
void write_replacing(PyObject* file_path, PyObject* lines) {
  const Ref os = import("os");
  const Ref path = attr(os.get(), "path");
  const Ref open = builtin_open();

  // Renaming would succeed even on a read-only file; refuse it with the
  // message open(file_path, "w") would give. Nothing is truncated here.
  {
    const Ref write_only = attr(os.get(), "O_WRONLY");
    const Ref probe = call_method(os.get(), "open", file_path, write_only.get());
    call_method(os.get(), "close", probe.get());
  }

  // Through a symbolic link, the file it points to is the one replaced.
  const Ref target = call_method(path.get(), "realpath", file_path);
  const Ref status = call_method(os.get(), "stat", target.get());
  const Ref directory = call_method(path.get(), "dirname", target.get());
  const Ref name = call_method(path.get(), "basename", target.get());

  // A hidden name, so a host listing the directory does not pick it up.
  const Ref dot = PyBytes_Check(target.get()) ? check(PyBytes_FromString(".")) : text(".");
  const Ref hidden = check(PyNumber_Add(dot.get(), name.get()));
  const Ref prefix = check(PyNumber_Add(hidden.get(), dot.get()));
  const Ref tempfile = import("tempfile");
  const Ref mkstemp = attr(tempfile.get(), "mkstemp");
  const Ref no_args = check(PyTuple_New(0));
  const Ref options = check(PyDict_New());
  check_status(PyDict_SetItemString(options.get(), "dir", directory.get()));
  check_status(PyDict_SetItemString(options.get(), "prefix", prefix.get()));
  const Ref made = check(PyObject_Call(mkstemp.get(), no_args.get(), options.get()));
  const Ref fd = check(PySequence_GetItem(made.get(), 0));
  const Ref temporary = check(PySequence_GetItem(made.get(), 1));

  try {
    PyObject* opened = PyObject_CallFunction(open.get(), "Os", fd.get(), "w");
    if (opened == nullptr) {
      cleanup_keeping_error([&] { call_method(os.get(), "close", fd.get()); });
      throw PyError{};
    }
    const Ref file = Ref::steal(opened);
    try {
      call_method(file.get(), "writelines", lines);
      call_method(file.get(), "flush");
      const Ref descriptor = call_method(file.get(), "fileno");
      call_method(os.get(), "fsync", descriptor.get());
    } catch (const PyError&) {
      cleanup_keeping_error([&] { call_method(file.get(), "close"); });
      throw;
    }
    call_method(file.get(), "close");

    // Best effort to keep the owner (possible only with the right to); then
    // the permission bits, after chown, which may clear set-id bits.
    if (PyObject_HasAttrString(os.get(), "chown")) {
      const Ref uid = attr(status.get(), "st_uid");
      const Ref gid = attr(status.get(), "st_gid");
      PyObject* done = PyObject_CallMethod(os.get(), "chown", "OOO", temporary.get(), uid.get(), gid.get());
      if (done != nullptr) {
        Py_DECREF(done);
      } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
        PyErr_Clear();
      } else {
        throw PyError{};
      }
    }
    const Ref mode = attr(status.get(), "st_mode");
    const Ref permission_mask = check(PyLong_FromLong(07777));
    const Ref permissions = check(PyNumber_And(mode.get(), permission_mask.get()));
    call_method(os.get(), "chmod", temporary.get(), permissions.get());
    call_method(os.get(), "replace", temporary.get(), target.get());
  } catch (const PyError&) {
    cleanup_keeping_error([&] { call_method(os.get(), "unlink", temporary.get()); });
    throw;
  }
}

void insert_or_throw(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Placement where,
                     PyObject* skip_marker) {
  const Ref open = builtin_open();
  const Ref lines = read_lines(open.get(), file_path);
  if (skip_marker != nullptr && any_line_contains(lines.get(), skip_marker)) return;

  const Ref new_lines = check(PyList_New(0));
  bool found = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    const Ref line = Ref::borrow(PyList_GET_ITEM(lines.get(), i));
    append(new_lines.get(), line.get());
    if (found || check_status(PySequence_Contains(line.get(), target_line)) == 0) continue;
    found = true;

    const Py_ssize_t count = PyList_GET_SIZE(lines.get());
    switch (where) {
      case Placement::after_line: {
        Ref cut = without_line_break(line.get());
        // PyList_SetItem takes over the reference, also when it fails.
        check_status(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1, cut.release()));
        break;
      }
      case Placement::after_two_lines:
        if (i + 1 < count) {
          ++i;
          append(new_lines.get(), PyList_GET_ITEM(lines.get(), i));
        }
        break;
      case Placement::after_three_lines:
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
    const Ref message = check(PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", anchor.get()));
    capi::print_line(message.get());
    return;
  }
  write_replacing(file_path, new_lines.get());
}

}  // namespace

void insert_block(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Placement where,
                  PyObject* skip_marker) {
  const int status =
      capi::guarded_status([&] { insert_or_throw(file_path, code_to_add, target_line, where, skip_marker); });
  if (status == 0) return;
  // Interruptions and exits are not failures of the edit: they go through.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
  const Ref error = Ref::steal(PyErr_GetRaisedException());
  const Ref rendered = check(PyObject_Format(error.get(), nullptr));
  const Ref message = check(PyUnicode_FromFormat("An error occurred: %U", rendered.get()));
  capi::print_line(message.get());
}

}  // namespace installer
