#include "page_write.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "capi/call.hpp"
#include "capi/cleanup.hpp"
#include "capi/interpreter.hpp"
#include "failures.hpp"
#include "processes.hpp"
#include "scratch_names.hpp"

namespace installer {
namespace {

using capi::attr;
using capi::call;
using capi::call_method;
using capi::check;
using capi::check_status;
using capi::closing;
using capi::keyword;
using capi::Name;
using capi::PyError;
using capi::Ref;
using capi::undo_on_failure;

constinit const Name kOs{"os"};
constinit const Name kTempfile{"tempfile"};
constinit const Name kPath{"path"};
constinit const Name kRealpath{"realpath"};
constinit const Name kAbspath{"abspath"};
constinit const Name kDirname{"dirname"};
constinit const Name kBasename{"basename"};
constinit const Name kFsencode{"fsencode"};
constinit const Name kOpen{"open"};
constinit const Name kOWronly{"O_WRONLY"};
constinit const Name kClose{"close"};
constinit const Name kStat{"stat"};
constinit const Name kStNlink{"st_nlink"};
constinit const Name kStUid{"st_uid"};
constinit const Name kStGid{"st_gid"};
constinit const Name kStMode{"st_mode"};
constinit const Name kMkstemp{"mkstemp"};
constinit const Name kSuffix{"suffix"};
constinit const Name kPrefix{"prefix"};
constinit const Name kDir{"dir"};
constinit const Name kScandir{"scandir"};
constinit const Name kName{"name"};
constinit const Name kIsFile{"is_file"};
constinit const Name kFollowSymlinks{"follow_symlinks"};
constinit const Name kRead{"read"};
constinit const Name kWrite{"write"};
constinit const Name kWritelines{"writelines"};
constinit const Name kTruncate{"truncate"};
constinit const Name kFlush{"flush"};
constinit const Name kFileno{"fileno"};
constinit const Name kFsync{"fsync"};
constinit const Name kChown{"chown"};
constinit const Name kChmod{"chmod"};
constinit const Name kReplace{"replace"};
constinit const Name kUnlink{"unlink"};
constinit const Name kFilename{"filename"};
constinit const Name kFilename2{"filename2"};

// The bytes of a bytes object; TypeError for anything else.
std::string_view bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes, &data, &size));
  return {data, static_cast<std::size_t>(size)};
}

Ref bytes_object(std::string_view text) {
  return check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// ---- Where the page is ---------------------------------------------------------------

// The page's file behind any symbolic link, its folder and its name, in the
// file system's encoding (bytes), in which the scratch files are handled.
struct Place {
  Ref target;
  Ref folder;
  Ref name;
};

Place place_of(PyObject* os, PyObject* file_path) {
  const Ref path = attr(os, kPath);
  Ref target = call_method(os, kFsencode, call_method(path, kRealpath, file_path));
  Ref folder = call_method(path, kDirname, target);
  Ref name = call_method(path, kBasename, target);
  return {std::move(target), std::move(folder), std::move(name)};
}

// ---- Messages ------------------------------------------------------------------------------

// An OSError that names one of `inner` (a scratch file, the file behind a
// link) is made to name the page instead, as the caller gave it and as
// open(file_path) would name it.
void name_the_page(PyObject* error, PyObject* file_path, std::initializer_list<PyObject*> inner) {
  const auto is_inner = [&](const Ref& name) {
    for (PyObject* path : inner) {
      if (path != nullptr && Py_IS_TYPE(name.get(), Py_TYPE(path)) &&
          check_status(PyObject_RichCompareBool(name.get(), path, Py_EQ)) == 1) {
        return true;
      }
    }
    return false;
  };
  if (!is_inner(attr(error, kFilename)) && !is_inner(attr(error, kFilename2))) return;
  const Ref page = check(PyOS_FSPath(file_path));
  check_status(PyObject_SetAttr(error, kFilename.get(), page.get()));
  check_status(PyObject_DelAttr(error, kFilename2.get()));
}

// Runs `body`; a failure it raises names the page rather than any of `inner`.
template <class Body>
void naming_the_page(PyObject* file_path, std::initializer_list<PyObject*> inner, Body&& body) {
  try {
    body();
  } catch (const PyError&) {
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
      PyObject* error = PyErr_GetRaisedException();
      // Should renaming fail itself (no memory), the error goes on as it was.
      if (capi::guarded_status([&] { name_the_page(error, file_path, inner); }) < 0) PyErr_Clear();
      PyErr_SetRaisedException(error);
    }
    throw;
  }
}

// ---- Scratch files -------------------------------------------------------------------------

// Scratch files this process is writing now, by path: a run in this process
// never takes one of them for a file whose writer is gone, though the
// writer's id is its own. (The interpreter lock guards it.)
std::set<std::string, std::less<>>& in_flight() {
  static std::set<std::string, std::less<>> paths;
  return paths;
}

// A scratch file beside the page, made by this process and counted as in
// flight while this object lives.
class ScratchFile {
 public:
  // Makes the file, empty and open; when the folder takes no new file (no
  // right to, no room), nothing is made.
  ScratchFile(PyObject* os, const Place& page, scratch::Kind kind);
  ~ScratchFile() {
    if (path_) in_flight().erase(key_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  bool made() const noexcept { return static_cast<bool>(path_); }
  const Ref& path() const noexcept { return path_; }

  // A file object on the scratch file, which takes over its descriptor; when
  // opening fails the descriptor is closed. Called once.
  Ref open(PyObject* os, const char* mode) const {
    return undo_on_failure([&] { return call(capi::builtin("open"), descriptor_, mode); },
                           [&] { call_method(os, kClose, descriptor_); });
  }

 private:
  Ref descriptor_;
  Ref path_;
  std::string key_;
};

ScratchFile::ScratchFile(PyObject* os, const Place& page, scratch::Kind kind) {
  const Ref prefix = bytes_object(scratch::prefix(bytes_view(page.name.get()), own_process_id()));
  const Ref suffix = bytes_object(scratch::suffix(kind));
  Ref made;
  try {
    made = call_method(capi::import(kTempfile), kMkstemp, keyword(kSuffix, suffix), keyword(kPrefix, prefix),
                       keyword(kDir, page.folder));
  } catch (const PyError&) {
    // The folder's refusal is no failure of the write: the page goes without.
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    PyErr_Clear();
    return;
  }
  descriptor_ = check(PySequence_GetItem(made.get(), 0));
  Ref path = check(PySequence_GetItem(made.get(), 1));
  undo_on_failure(
      [&] {
        key_ = bytes_view(path.get());
        in_flight().insert(key_);
      },
      [&] {
        call_method(os, kClose, descriptor_);
        call_method(os, kUnlink, path);
      });
  path_ = std::move(path);
}

// Removes a file of this run's own; a failure leaves it to a later run.
void remove_quietly(PyObject* os, const Ref& path) {
  unless_ordinary_failure([&] { call_method(os, kUnlink, path); });
}

// ---- Whole-file bytes ------------------------------------------------------------------

Ref read_bytes(PyObject* path) {
  const Ref file = call(capi::builtin("open"), path, "rb");
  return closing(file, [&] { return call_method(file, kRead); });
}

void sync(PyObject* os, const Ref& file) {
  call_method(file, kFlush);
  call_method(os, kFsync, call_method(file, kFileno));
}

// Puts `old` back as the page's content, in place: written from the start,
// cut to its length, synced. The page is never made anew.
void write_back(PyObject* os, PyObject* file_path, const Ref& old) {
  const Ref file = call(capi::builtin("open"), file_path, "r+b");
  closing(file, [&] {
    call_method(file, kWrite, old);
    call_method(file, kTruncate);
    sync(os, file);
  });
}

// The page's new text, in text mode "w", synced; the file is closed after.
void write_text(PyObject* os, const Ref& file, PyObject* lines) {
  closing(file, [&] {
    call_method(file, kWritelines, lines);
    sync(os, file);
  });
}

// ---- The two ways of writing -------------------------------------------------------------

void replace_by_rename(PyObject* os, PyObject* lines, const Ref& status, const Place& page,
                       const ScratchFile& scratch) {
  undo_on_failure(
      [&] {
        write_text(os, scratch.open(os, "w"), lines);
        // Best effort to keep the owner (possible only with the right to);
        // then the permission bits, after chown, which may clear set-id bits.
        if (const Ref chown = capi::attr_or_null(os, kChown)) {
          try {
            call(chown, scratch.path(), attr(status.get(), kStUid), attr(status.get(), kStGid));
          } catch (const PyError&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
            PyErr_Clear();
          }
        }
        const Ref mode = attr(status.get(), kStMode);
        const Ref permissions = check(PyNumber_And(mode.get(), check(PyLong_FromLong(07777)).get()));
        call_method(os, kChmod, scratch.path(), permissions);
        call_method(os, kReplace, scratch.path(), page.target);
      },
      [&] { call_method(os, kUnlink, scratch.path()); });
}

// Writes the page's old bytes into `copy`, synced. When that fails the copy
// is removed, and the page is written with its old bytes in memory only.
bool keep_copy(PyObject* os, const ScratchFile& copy, const Ref& old) {
  return unless_ordinary_failure([&] {
    undo_on_failure(
        [&] {
          const Ref file = copy.open(os, "wb");
          closing(file, [&] {
            call_method(file, kWrite, old);
            sync(os, file);
          });
        },
        [&] { call_method(os, kUnlink, copy.path()); });
  });
}

// `copy` is null, or a scratch file (made or not) for the old bytes.
void write_in_place(PyObject* os, PyObject* file_path, PyObject* lines, const ScratchFile* copy) {
  const Ref old = read_bytes(file_path);
  const bool kept_beside = copy != nullptr && copy->made() && keep_copy(os, *copy, old);
  undo_on_failure([&] { write_text(os, call(capi::builtin("open"), file_path, "w"), lines); },
                  [&] {
                    write_back(os, file_path, old);
                    // Should putting the old bytes back fail, their copy stays
                    // for the next run.
                    if (kept_beside) call_method(os, kUnlink, copy->path());
                  });
  if (kept_beside) remove_quietly(os, copy->path());
}

// ---- What an earlier run left ---------------------------------------------------------------

// Puts the old bytes kept in `copy` back into the page, unless it holds them.
void put_back_from(PyObject* os, PyObject* file_path, const Ref& copy) {
  naming_the_page(file_path, {copy.get()}, [&] {
    const Ref old = read_bytes(copy.get());
    const Ref now = read_bytes(file_path);
    if (check_status(PyObject_RichCompareBool(old.get(), now.get(), Py_EQ)) == 0) write_back(os, file_path, old);
  });
}

}  // namespace

void recover_page(PyObject* file_path) {
  const Ref os = capi::import(kOs);
  std::optional<Place> page;
  Ref entries;
  const bool listed = unless_ordinary_failure([&] {
    page = place_of(os.get(), file_path);
    const Ref listing = call_method(os, kScandir, page->folder);
    entries = closing(listing, [&] { return check(PySequence_List(listing.get())); });
  });
  if (!listed) return;

  const long long own = own_process_id();
  const Ref path = attr(os.get(), kPath);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    const Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
    std::optional<scratch::Owner> owner;
    Ref scratch_path;
    // Only plain files are its own, never a link or a folder of that name;
    // an entry that cannot be looked at is left alone.
    unless_ordinary_failure([&] {
      owner = scratch::parse(bytes_view(attr(entry.get(), kName).get()), bytes_view(page->name.get()));
      if (!owner) return;
      const Ref plain = call_method(entry, kIsFile, keyword(kFollowSymlinks, false));
      if (check_status(PyObject_IsTrue(plain.get())) == 0) return;
      // As mkstemp gives the path of a file it made.
      scratch_path = call_method(path, kAbspath, attr(entry.get(), kPath));
    });
    if (!scratch_path) continue;
    const bool gone = owner->pid == own ? !in_flight().contains(bytes_view(scratch_path.get()))
                                        : !process_running(owner->pid);
    if (!gone) continue;
    if (owner->kind == scratch::Kind::old_text) put_back_from(os.get(), file_path, scratch_path);
    remove_quietly(os.get(), scratch_path);
  }
}

void write_page(PyObject* file_path, PyObject* lines) {
  const Ref os = capi::import(kOs);

  // Neither a rename nor the writing in place may go round a read-only page:
  // it is refused with the message open(file_path, "w") would give, before
  // anything is made or cut. Nothing is truncated here.
  {
    const Ref probe = call_method(os, kOpen, file_path, attr(os.get(), kOWronly));
    call_method(os, kClose, probe);
  }
  const Ref status = call_method(os, kStat, file_path);
  const long long links = PyLong_AsLongLong(attr(status.get(), kStNlink).get());
  if (links == -1 && PyErr_Occurred()) throw PyError{};
  const Place page = place_of(os.get(), file_path);

  if (links == 1) {
    const ScratchFile scratch(os.get(), page, scratch::Kind::new_text);
    if (scratch.made()) {
      naming_the_page(file_path, {scratch.path().get(), page.target.get()},
                      [&] { replace_by_rename(os.get(), lines, status, page, scratch); });
      return;
    }
    // The folder takes no new file: not for a copy of the old bytes either.
    naming_the_page(file_path, {page.target.get()}, [&] { write_in_place(os.get(), file_path, lines, nullptr); });
    return;
  }
  const ScratchFile copy(os.get(), page, scratch::Kind::old_text);
  naming_the_page(file_path, {copy.path().get(), page.target.get()},
                  [&] { write_in_place(os.get(), file_path, lines, &copy); });
}

}  // namespace installer
