#include "insertion.hpp"

#include "capi/boundary.hpp"
#include "capi/call.hpp"
#include "capi/interpreter.hpp"
#include "capi/list.hpp"
#include "capi/console.hpp"

namespace installer {
namespace {

using capi::append;
using capi::attr;
using capi::call;
using capi::call_method;
using capi::check;
using capi::check_status;
using capi::cleanup_keeping_error;
using capi::keyword;
using capi::Name;
using capi::PyError;
using capi::Ref;

constinit const Name kBuiltins{"builtins"};
constinit const Name kOpen{"open"};
constinit const Name kReadlines{"readlines"};
constinit const Name kClose{"close"};
constinit const Name kEndswith{"endswith"};
constinit const Name kPath{"path"};
constinit const Name kOWronly{"O_WRONLY"};
constinit const Name kRealpath{"realpath"};
constinit const Name kStat{"stat"};
constinit const Name kDirname{"dirname"};
constinit const Name kBasename{"basename"};
constinit const Name kMkstemp{"mkstemp"};
constinit const Name kDir{"dir"};
constinit const Name kPrefix{"prefix"};
constinit const Name kWritelines{"writelines"};
constinit const Name kFlush{"flush"};
constinit const Name kFileno{"fileno"};
constinit const Name kFsync{"fsync"};
constinit const Name kChown{"chown"};
constinit const Name kStUid{"st_uid"};
constinit const Name kStGid{"st_gid"};
constinit const Name kStMode{"st_mode"};
constinit const Name kChmod{"chmod"};
constinit const Name kReplace{"replace"};
constinit const Name kUnlink{"unlink"};
constinit const Name kOs{"os"};
constinit const Name kTempfile{"tempfile"};

// Looked up on every call, as a name in Python code would be.
Ref builtin_open() { return attr(capi::import(kBuiltins).get(), kOpen); }

// The file's lines as readlines() gives them, the file closed again.
Ref read_lines(PyObject* open, PyObject* file_path) {
  const Ref file = call(open, file_path, "r");
  Ref read;
  try {
    read = call_method(file, kReadlines);
  } catch (const PyError&) {
    cleanup_keeping_error([&] { call_method(file, kClose); });
    throw;
  }
  call_method(file, kClose);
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
  const Ref ends = call_method(line, kEndswith, "\n");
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
  const Ref os = capi::import(kOs);
  const Ref path = attr(os.get(), kPath);
  const Ref open = builtin_open();

  // Renaming would succeed even on a read-only file; refuse it with the
  // message open(file_path, "w") would give. Nothing is truncated here.
  {
    const Ref probe = call_method(os, kOpen, file_path, attr(os.get(), kOWronly));
    call_method(os, kClose, probe);
  }

  // Through a symbolic link, the file it points to is the one replaced.
  const Ref target = call_method(path, kRealpath, file_path);
  const Ref status = call_method(os, kStat, target);
  const Ref directory = call_method(path, kDirname, target);
  const Ref name = call_method(path, kBasename, target);

  // A hidden name, so a host listing the directory does not pick it up.
  const Ref dot = check(PyBytes_Check(target.get()) ? PyBytes_FromString(".") : PyUnicode_FromString("."));
  const Ref hidden = check(PyNumber_Add(dot.get(), name.get()));
  const Ref prefix = check(PyNumber_Add(hidden.get(), dot.get()));
  const Ref made = call_method(capi::import(kTempfile), kMkstemp, keyword(kDir, directory), keyword(kPrefix, prefix));
  const Ref fd = check(PySequence_GetItem(made.get(), 0));
  const Ref temporary = check(PySequence_GetItem(made.get(), 1));

  try {
    Ref file;
    try {
      file = call(open, fd, "w");
    } catch (const PyError&) {
      cleanup_keeping_error([&] { call_method(os, kClose, fd); });
      throw;
    }
    try {
      call_method(file, kWritelines, lines);
      call_method(file, kFlush);
      call_method(os, kFsync, call_method(file, kFileno));
    } catch (const PyError&) {
      cleanup_keeping_error([&] { call_method(file, kClose); });
      throw;
    }
    call_method(file, kClose);

    // Best effort to keep the owner (possible only with the right to); then
    // the permission bits, after chown, which may clear set-id bits.
    if (const Ref chown = capi::attr_or_null(os.get(), kChown)) {
      try {
        call(chown, temporary, attr(status.get(), kStUid), attr(status.get(), kStGid));
      } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
      }
    }
    const Ref mode = attr(status.get(), kStMode);
    const Ref permissions = check(PyNumber_And(mode.get(), check(PyLong_FromLong(07777)).get()));
    call_method(os, kChmod, temporary, permissions);
    call_method(os, kReplace, temporary, target);
  } catch (const PyError&) {
    cleanup_keeping_error([&] { call_method(os, kUnlink, temporary); });
    throw;
  }
}

void insert_or_throw(PyObject* file_path, PyObject* code_to_add, PyObject* target_line, Placement where,
                     PyObject* skip_marker) {
  const Ref open = builtin_open();
  const Ref lines = read_lines(open.get(), file_path);
  if (skip_marker != nullptr && any_line_contains(lines.get(), skip_marker)) return;

  const Ref new_lines = capi::new_list();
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
    capi::print_format("Target line '%U' not found in file. Code not added.", anchor.get());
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
  capi::print_format("An error occurred: %U", rendered.get());
}

}  // namespace installer
