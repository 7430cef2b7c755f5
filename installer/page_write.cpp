#include "page_write.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "capi/call.hpp"
#include "capi/cleanup.hpp"
#include "capi/interpreter.hpp"
#include "capi/unlocked.hpp"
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
constinit const Name kRmdir{"rmdir"};
constinit const Name kFilename{"filename"};
constinit const Name kFilename2{"filename2"};
constinit const Name kIo{"io"};
constinit const Name kBytesIo{"BytesIO"};
constinit const Name kTextIoWrapper{"TextIOWrapper"};
constinit const Name kGetvalue{"getvalue"};
constinit const Name kEnviron{"environ"};
constinit const Name kGet{"get"};
constinit const Name kIsabs{"isabs"};
constinit const Name kExpanduser{"expanduser"};
constinit const Name kJoin{"join"};
constinit const Name kMakedirs{"makedirs"};
constinit const Name kExistOk{"exist_ok"};
constinit const Name kORdonly{"O_RDONLY"};
constinit const Name kODirectory{"O_DIRECTORY"};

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
// file system's encoding (bytes), in which the scratch files are handled;
// and the folder for copies of its old bytes where its own folder takes no
// new file (null when the user has no cache folder).
struct Place {
  Ref target;
  Ref folder;
  Ref name;
  Ref away;
};

// The user's cache folder, as the desktop's conventions place it, in the
// file system's encoding; null when there is none.
Ref cache_folder(PyObject* os) {
  const Ref path = attr(os, kPath);
  const Ref environ = attr(os, kEnviron);
  const auto absolute = [&](const Ref& folder) {
    return folder.get() != Py_None && check_status(PyObject_IsTrue(folder.get())) == 1 &&
           check_status(PyObject_IsTrue(call_method(path, kIsabs, folder).get())) == 1;
  };
  Ref folder = call_method(environ, kGet, "XDG_CACHE_HOME");
#ifdef _WIN32
  if (!absolute(folder)) folder = call_method(environ, kGet, "LOCALAPPDATA");
#endif
  if (!absolute(folder)) folder = call_method(path, kExpanduser, "~/.cache");
  if (!absolute(folder)) return {};
  return call_method(os, kFsencode, folder);
}

Place place_of(PyObject* os, PyObject* file_path) {
  const Ref path = attr(os, kPath);
  Ref target = call_method(os, kFsencode, call_method(path, kRealpath, file_path));
  Ref folder = call_method(path, kDirname, target);
  Ref name = call_method(path, kBasename, target);
  Ref away;
  // A cache folder that cannot be worked out is none: the page goes without.
  unless_ordinary_failure([&] {
    if (const Ref cache = cache_folder(os)) {
      const Ref key = bytes_object(scratch::copy_folder_name(bytes_view(target.get())));
      away = call_method(path, kJoin, cache, bytes_object("kestrel"), bytes_object("page-copies"), key);
    }
  });
  return {std::move(target), std::move(folder), std::move(name), std::move(away)};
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
  // Makes the file in `folder`, empty and open; when the folder takes no new
  // file (no right to, no room), nothing is made.
  ScratchFile(PyObject* os, const Place& page, PyObject* folder, scratch::Kind kind);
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

ScratchFile::ScratchFile(PyObject* os, const Place& page, PyObject* folder, scratch::Kind kind) {
  const Ref prefix = bytes_object(scratch::prefix(bytes_view(page.name.get()), own_process_id()));
  const Ref suffix = bytes_object(scratch::suffix(kind));
  Ref made;
  try {
    made = call_method(capi::import(kTempfile), kMkstemp, keyword(kSuffix, suffix), keyword(kPrefix, prefix),
                       keyword(kDir, folder));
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

// Removes a copy of the page's old bytes, and the page's folder of copies in
// the cache when that is empty now, so that no folder is left behind per page
// ever written. (Runs that write the page take turns, so none is making a
// copy there meanwhile.)
void remove_copy(PyObject* os, const Place& page, const Ref& path) {
  remove_quietly(os, path);
  if (page.away) unless_ordinary_failure([&] { call_method(os, kRmdir, page.away); });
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

// Makes a new entry in `folder` as lasting as the file's own bytes, where the
// system lets a folder be synced; a failure leaves it to the system.
void sync_folder(PyObject* os, PyObject* folder) {
  const Ref directory_flag = capi::attr_or_null(os, kODirectory);
  if (!directory_flag) return;
  unless_ordinary_failure([&] {
    const Ref flags = check(PyNumber_Or(attr(os, kORdonly).get(), directory_flag.get()));
    const Ref descriptor = call_method(os, kOpen, folder, flags);
    capi::finally([&] { call_method(os, kFsync, descriptor); }, [&] { call_method(os, kClose, descriptor); });
  });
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

// The bytes that text mode "w" makes of `lines`: the same encoding, line
// separator and errors, worked out before the page is touched.
Ref encoded(PyObject* lines) {
  const Ref io = capi::import(kIo);
  const Ref buffer = call_method(io, kBytesIo);
  const Ref text = call_method(io, kTextIoWrapper, buffer);
  call_method(text, kWritelines, lines);
  call_method(text, kFlush);
  return call_method(buffer, kGetvalue);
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

// Writes a whole copy of `old` (scratch_names.hpp) into a new scratch file in
// `folder`, synced, its entry synced too; null when the folder takes no new
// file or the copy cannot be written whole there (what was made is removed).
std::unique_ptr<ScratchFile> copy_in(PyObject* os, const Place& page, PyObject* folder, const Ref& old,
                                     const Ref& new_bytes) {
  auto copy = std::make_unique<ScratchFile>(os, page, folder, scratch::Kind::old_text);
  if (!copy->made()) return nullptr;
  const Ref header = bytes_object(scratch::copy_header(bytes_view(old.get()), bytes_view(new_bytes.get())));
  const bool written = unless_ordinary_failure([&] {
    undo_on_failure(
        [&] {
          const Ref file = copy->open(os, "wb");
          closing(file, [&] {
            call_method(file, kWrite, header);
            call_method(file, kWrite, old);
            sync(os, file);
          });
        },
        [&] { call_method(os, kUnlink, copy->path()); });
  });
  if (!written) return nullptr;
  sync_folder(os, folder);
  return copy;
}

// A whole copy of the page's old bytes, kept beside the page when `beside`
// and its folder takes it, else in the page's folder of the user's cache;
// null when neither takes one.
std::unique_ptr<ScratchFile> keep_copy(PyObject* os, const Place& page, bool beside, const Ref& old,
                                       const Ref& new_bytes) {
  if (beside) {
    if (auto copy = copy_in(os, page, page.folder.get(), old, new_bytes)) return copy;
  }
  if (!page.away) return nullptr;
  const bool ready = unless_ordinary_failure(
      [&] { call_method(os, kMakedirs, page.away, 0700, keyword(kExistOk, true)); });
  return ready ? copy_in(os, page, page.away.get(), old, new_bytes) : nullptr;
}

// Writes the page in place after its old bytes are kept whole (beside it when
// `beside`, else in the user's cache), so that a run killed at any moment
// leaves the next one what it needs to put the page back. Where no copy can
// be kept anywhere, the old bytes are held in memory only.
void write_in_place(PyObject* os, PyObject* file_path, PyObject* lines, const Place& page, bool beside) {
  const Ref old = read_bytes(file_path);
  // A text that cannot be written fails here, before the page is touched.
  const Ref new_bytes = encoded(lines);
  const std::unique_ptr<ScratchFile> copy = keep_copy(os, page, beside, old, new_bytes);
  undo_on_failure([&] { write_text(os, call(capi::builtin("open"), file_path, "w"), lines); },
                  [&] {
                    write_back(os, file_path, old);
                    // Should putting the old bytes back fail, their copy stays
                    // for the next run.
                    if (copy) call_method(os, kUnlink, copy->path());
                  });
  if (copy) remove_copy(os, page, copy->path());
}

// ---- What an earlier run left ---------------------------------------------------------------

// Deals with `copy`, a .bak of the page's whose writer is gone: a copy that
// is not whole is removed, never put back; a whole one is put back unless the
// page is whole (old or new) already, and then removed. A page that cannot be
// read keeps its copies.
void put_back_from(PyObject* os, PyObject* file_path, const Place& page, const Ref& copy) {
  naming_the_page(file_path, {copy.get()}, [&] {
    const Ref now = read_bytes(file_path);
    const Ref kept = read_bytes(copy.get());
    const std::optional<scratch::KeptCopy> whole = scratch::kept_copy(bytes_view(kept.get()));
    if (whole && !whole->page_is_whole(bytes_view(now.get()))) {
      write_back(os, file_path, bytes_object(whole->old_text));
    }
    remove_copy(os, page, copy);
  });
}

// Deals with the page's scratch files in `folder` whose writer is gone.
void recover_in(PyObject* os, PyObject* file_path, const Place& page, PyObject* folder) {
  Ref entries;
  const bool listed = unless_ordinary_failure([&] {
    const Ref listing = call_method(os, kScandir, folder);
    entries = closing(listing, [&] { return check(PySequence_List(listing.get())); });
  });
  if (!listed) return;

  const long long own = own_process_id();
  const Ref path = attr(os, kPath);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    const Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
    std::optional<scratch::Owner> owner;
    Ref scratch_path;
    // Only plain files are its own, never a link or a folder of that name;
    // an entry that cannot be looked at is left alone.
    unless_ordinary_failure([&] {
      owner = scratch::parse(bytes_view(attr(entry.get(), kName).get()), bytes_view(page.name.get()));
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
    if (owner->kind == scratch::Kind::old_text) {
      put_back_from(os, file_path, page, scratch_path);
    } else {
      remove_quietly(os, scratch_path);
    }
  }
}

// ---- Taking turns at a page ------------------------------------------------------------------

#ifndef _WIN32
// The pages this process has to itself now, by file, with the thread that
// holds each: a call made on that thread while it writes (from a callback)
// goes on under the same turn. (The interpreter lock guards it.)
std::map<std::pair<dev_t, ino_t>, std::thread::id>& turns_held() {
  static std::map<std::pair<dev_t, ino_t>, std::thread::id> held;
  return held;
}
#endif

}  // namespace

#ifndef _WIN32

PageTurn::PageTurn(PyObject* file_path) {
  Ref encoded_path;
  {
    PyObject* converted = nullptr;
    // A path that is no path is left to the read, which reports it.
    if (PyUnicode_FSConverter(file_path, &converted) == 0) {
      if (!ordinary_failure_pending()) throw PyError{};
      PyErr_Clear();
      return;
    }
    encoded_path = Ref::steal(converted);
  }
  const int descriptor = ::open(PyBytes_AS_STRING(encoded_path.get()), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return;  // the read reports why the page cannot be opened
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return;
  }
  const std::pair key{status.st_dev, status.st_ino};
  if (const auto held = turns_held().find(key); held != turns_held().end() && held->second == std::this_thread::get_id()) {
    ::close(descriptor);
    return;
  }
  // Waited for without the interpreter lock; a signal on the way is taken.
  for (;;) {
    int result = 0;
    int error = 0;
    {
      const capi::Unlocked unlocked;
      result = ::flock(descriptor, LOCK_EX);
      error = errno;
    }
    if (result == 0) break;
    if (error != EINTR || PyErr_CheckSignals() < 0) {
      ::close(descriptor);
      if (PyErr_Occurred()) throw PyError{};
      return;  // a file system without locks: the page goes without
    }
  }
  turns_held().emplace(key, std::this_thread::get_id());
  descriptor_ = descriptor;
  device_ = static_cast<unsigned long long>(status.st_dev);
  inode_ = static_cast<unsigned long long>(status.st_ino);
}

PageTurn::~PageTurn() {
  if (descriptor_ < 0) return;
  turns_held().erase({static_cast<dev_t>(device_), static_cast<ino_t>(inode_)});
  ::close(descriptor_);  // which ends the lock
}

#else

PageTurn::PageTurn(PyObject*) {}
PageTurn::~PageTurn() = default;

#endif

void recover_page(PyObject* file_path) {
  const Ref os = capi::import(kOs);
  std::optional<Place> page;
  if (!unless_ordinary_failure([&] { page = place_of(os.get(), file_path); })) return;
  recover_in(os.get(), file_path, *page, page->folder.get());
  if (!page->away) return;
  recover_in(os.get(), file_path, *page, page->away.get());
  // A run that failed or died before it could remove the folder leaves it.
  unless_ordinary_failure([&] { call_method(os, kRmdir, page->away); });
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
    const ScratchFile scratch(os.get(), page, page.folder.get(), scratch::Kind::new_text);
    if (scratch.made()) {
      naming_the_page(file_path, {scratch.path().get(), page.target.get()},
                      [&] { replace_by_rename(os.get(), lines, status, page, scratch); });
      return;
    }
    // The folder takes no new file: not for a copy of the old bytes either.
    naming_the_page(file_path, {page.target.get()},
                    [&] { write_in_place(os.get(), file_path, lines, page, false); });
    return;
  }
  naming_the_page(file_path, {page.target.get()}, [&] { write_in_place(os.get(), file_path, lines, page, true); });
}

}  // namespace installer
