#include "page_write.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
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
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "capi/call.hpp"
#include "capi/cleanup.hpp"
#include "capi/console.hpp"
#include "capi/interpreter.hpp"
#include "capi/unlocked.hpp"
#include "failures.hpp"
#include "page_copy.hpp"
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
constinit const Name kPwd{"pwd"};
constinit const Name kPath{"path"};
constinit const Name kRealpath{"realpath"};
constinit const Name kStrict{"strict"};
constinit const Name kAbspath{"abspath"};
constinit const Name kNormpath{"normpath"};
constinit const Name kDirname{"dirname"};
constinit const Name kBasename{"basename"};
constinit const Name kIsdir{"isdir"};
constinit const Name kFsencode{"fsencode"};
constinit const Name kFsdecode{"fsdecode"};
constinit const Name kOpen{"open"};
constinit const Name kOWronly{"O_WRONLY"};
constinit const Name kORdwr{"O_RDWR"};
constinit const Name kORdonly{"O_RDONLY"};
constinit const Name kODirectory{"O_DIRECTORY"};
constinit const Name kClose{"close"};
constinit const Name kStat{"stat"};
constinit const Name kFstat{"fstat"};
constinit const Name kStatvfs{"statvfs"};
constinit const Name kStNlink{"st_nlink"};
constinit const Name kStUid{"st_uid"};
constinit const Name kStGid{"st_gid"};
constinit const Name kStMode{"st_mode"};
constinit const Name kStSize{"st_size"};
constinit const Name kFBavail{"f_bavail"};
constinit const Name kFFrsize{"f_frsize"};
constinit const Name kMkstemp{"mkstemp"};
constinit const Name kSuffix{"suffix"};
constinit const Name kPrefix{"prefix"};
constinit const Name kDir{"dir"};
constinit const Name kScandir{"scandir"};
constinit const Name kName{"name"};
constinit const Name kIsFile{"is_file"};
constinit const Name kFollowSymlinks{"follow_symlinks"};
constinit const Name kPread{"pread"};
constinit const Name kPwrite{"pwrite"};
constinit const Name kFtruncate{"ftruncate"};
constinit const Name kWritelines{"writelines"};
constinit const Name kFlush{"flush"};
constinit const Name kFsync{"fsync"};
constinit const Name kChown{"chown"};
constinit const Name kChmod{"chmod"};
constinit const Name kReplace{"replace"};
constinit const Name kRename{"rename"};
constinit const Name kUnlink{"unlink"};
constinit const Name kMkdir{"mkdir"};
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
constinit const Name kGeteuid{"geteuid"};
constinit const Name kGetpwuid{"getpwuid"};
constinit const Name kPwDir{"pw_dir"};
constinit const Name kStrerror{"strerror"};
constinit const Name kErrno{"errno"};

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

bool truthy(const Ref& value) { return check_status(PyObject_IsTrue(value.get())) == 1; }

bool equal(const Ref& a, const Ref& b) { return check_status(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ)) == 1; }

long long as_long_long(const Ref& number) {
  const long long value = PyLong_AsLongLong(number.get());
  if (value == -1 && PyErr_Occurred()) throw PyError{};
  return value;
}

// Raises OSError(code, the system's text for it or `text`, `path` as given);
// the error's class is the one the interpreter gives that code.
[[noreturn]] void fail_for(PyObject* path, int code, const char* text = nullptr) {
  const Ref name = check(PyOS_FSPath(path));
  const Ref number = check(PyLong_FromLong(code));
  const Ref message =
      text != nullptr ? check(PyUnicode_FromString(text)) : call_method(capi::import(kOs), kStrerror, code);
  const Ref error =
      check(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), message.get(), name.get(), nullptr));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw PyError{};
}

// ---- Where the page is ---------------------------------------------------------------

// A folder of a cache where copies of the page may be kept: `base` is the
// cache itself, `folder` the page's own folder in it.
struct CacheSpot {
  Ref base;
  Ref folder;
};

// The page's file behind any symbolic link, its folder and its name, in the
// file system's encoding (bytes), in which the scratch files are handled;
// and the folders for copies of it where its own folder takes no new file,
// in the order they are tried.
struct Place {
  Ref target;
  Ref folder;
  Ref name;
  std::vector<CacheSpot> caches;
};

// The caches a copy may be kept in, as the desktop's conventions place them,
// in the file system's encoding. First the one under the home that the
// system's user database gives, which is the same whatever the environment
// of the next install; then $XDG_CACHE_HOME and ~/.cache by the environment.
std::vector<Ref> cache_bases(PyObject* os) {
  const Ref path = attr(os, kPath);
  std::vector<Ref> bases;
  const auto add = [&](const Ref& folder) {
    if (folder.get() == Py_None || !truthy(folder) || !truthy(call_method(path, kIsabs, folder))) return;
    Ref encoded = call_method(os, kFsencode, call_method(path, kNormpath, folder));
    for (const Ref& known : bases) {
      if (equal(known, encoded)) return;
    }
    bases.push_back(std::move(encoded));
  };
  // A user without an entry has no such home; a database that cannot be
  // read is a failure (a copy kept there would go unseen).
  try {
    const Ref entry = call_method(capi::import(kPwd), kGetpwuid, call_method(os, kGeteuid));
    add(call_method(path, kJoin, attr(entry.get(), kPwDir), ".cache"));
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ImportError)) throw;
    PyErr_Clear();
  }
  unless_ordinary_failure([&] { add(call_method(attr(os, kEnviron), kGet, "XDG_CACHE_HOME")); });
#ifdef _WIN32
  unless_ordinary_failure([&] { add(call_method(attr(os, kEnviron), kGet, "LOCALAPPDATA")); });
#endif
  unless_ordinary_failure([&] { add(call_method(path, kExpanduser, "~/.cache")); });
  return bases;
}

// A link that cannot be followed fails here: it is never taken for the page.
Place place_of(PyObject* os, PyObject* file_path) {
  const Ref path = attr(os, kPath);
  Ref target = call_method(os, kFsencode, call_method(path, kRealpath, file_path, keyword(kStrict, true)));
  Ref folder = call_method(path, kDirname, target);
  Ref name = call_method(path, kBasename, target);
  std::vector<CacheSpot> caches;
  const Ref key = bytes_object(page_copy::folder_name(bytes_view(target.get())));
  for (Ref& base : cache_bases(os)) {
    Ref own = call_method(path, kJoin, base, bytes_object("kestrel"), bytes_object("page-copies"), key);
    caches.push_back({std::move(base), std::move(own)});
  }
  return {std::move(target), std::move(folder), std::move(name), std::move(caches)};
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

// ---- Descriptors ------------------------------------------------------------------------

// An open descriptor of the os module's, closed when this object goes; a
// failure to close is dropped (what was to last was synced before).
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(PyObject* os, Ref number) : os_(Ref::borrow(os)), number_(std::move(number)) {
    value_ = static_cast<int>(as_long_long(number_));
  }
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept
      : os_(std::move(other.os_)), number_(std::move(other.number_)), value_(std::exchange(other.value_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      os_ = std::move(other.os_);
      number_ = std::move(other.number_);
      value_ = std::exchange(other.value_, -1);
    }
    return *this;
  }

  int value() const noexcept { return value_; }
  const Ref& number() const noexcept { return number_; }
  explicit operator bool() const noexcept { return value_ >= 0; }

  void close() noexcept {
    if (value_ < 0) return;
    value_ = -1;
    capi::cleanup_keeping_error([&] { call_method(os_, kClose, number_); });
  }

 private:
  Ref os_;
  Ref number_;
  int value_ = -1;
};

Descriptor open_descriptor(PyObject* os, PyObject* path, const Name& flags) {
  return {os, call_method(os, kOpen, path, attr(os, flags))};
}

// All the bytes of the file open on `descriptor`, read from its start.
Ref read_all(PyObject* os, const Descriptor& descriptor) {
  const long long size = as_long_long(attr(call_method(os, kFstat, descriptor.number()).get(), kStSize));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (;;) {
    const Ref chunk = call_method(os, kPread, descriptor.number(), std::max<long long>(size, 1 << 16),
                                  static_cast<long long>(bytes.size()));
    const std::string_view got = bytes_view(chunk.get());
    if (got.empty()) break;
    bytes += got;
  }
  return bytes_object(bytes);
}

// Writes `bytes` at `offset`, all of them (pwrite may write fewer).
void write_at(PyObject* os, const Descriptor& descriptor, std::string_view bytes, std::size_t offset) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const Ref chunk = bytes_object(bytes.substr(written));
    const long long count = as_long_long(call_method(os, kPwrite, descriptor.number(), chunk, offset + written));
    if (count <= 0) {  // no progress: the system would have said why
      PyErr_SetString(PyExc_OSError, "a write made no progress");
      throw PyError{};
    }
    written += static_cast<std::size_t>(count);
  }
}

// Takes the lock on `descriptor` that tells a live writer of a copy; true
// when taken, false when another holds it. A file system without locks
// answers `without`.
bool lock(int descriptor, bool wait, bool without) {
#ifndef _WIN32
  for (;;) {
    if (::flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? false : without;
  }
#else
  (void)descriptor;
  (void)wait;
  return without;
#endif
}

// Makes a new entry in `folder` as lasting as the file's own bytes, where the
// system lets a folder be synced; a failure leaves it to the system.
void sync_folder(PyObject* os, PyObject* folder) {
  const Ref directory_flag = capi::attr_or_null(os, kODirectory);
  if (!directory_flag) return;
  unless_ordinary_failure([&] {
    const Ref flags = check(PyNumber_Or(attr(os, kORdonly).get(), directory_flag.get()));
    const Descriptor descriptor{os, call_method(os, kOpen, folder, flags)};
    call_method(os, kFsync, descriptor.number());
  });
}

// Whether a file of `length` bytes is within the file-size limit of this
// process (past it a write is cut there, or the process killed where the
// signal is not ignored).
bool within_size_limit(std::size_t length) {
#ifndef _WIN32
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         static_cast<unsigned long long>(length) <= static_cast<unsigned long long>(limit.rlim_cur);
#else
  (void)length;
  return true;
#endif
}

// ---- Scratch files -------------------------------------------------------------------------

// Scratch files this process is writing now, by path: an install in this process
// never takes one of them for a file whose writer is gone, though the
// writer's id is its own. (The interpreter lock guards it.)
std::set<std::string, std::less<>>& in_flight() {
  static std::set<std::string, std::less<>> paths;
  return paths;
}

// A scratch file made by this process, open, and counted as in flight while
// this object lives.
class ScratchFile {
 public:
  // Makes the file in `folder`, empty and open, named `prefix`, a random
  // part and `suffix`; when the folder takes no new file (no right to, no
  // room), nothing is made, and `refusal` tells why (an errno).
  ScratchFile(PyObject* os, PyObject* folder, std::string_view prefix, std::string_view suffix);
  ~ScratchFile() {
    if (path_) in_flight().erase(key_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  bool made() const noexcept { return static_cast<bool>(path_); }
  const Ref& path() const noexcept { return path_; }
  const Descriptor& descriptor() const noexcept { return descriptor_; }
  int refusal() const noexcept { return refusal_; }

  // Done with writing it: its descriptor is closed.
  void close() noexcept { descriptor_.close(); }

 private:
  Descriptor descriptor_;
  Ref path_;
  std::string key_;
  int refusal_ = 0;
};

// Runs `body`; a path that is not there (or names no folder) is no failure
// here and gives false; every other failure goes on. What goes unexamined
// because of it is a page left torn, which must be said.
template <class Body>
bool unless_missing(Body&& body) {
  try {
    body();
    return true;
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError) && !PyErr_ExceptionMatches(PyExc_NotADirectoryError)) {
      throw;
    }
    PyErr_Clear();
    return false;
  }
}

// The errno of the pending OSError (EIO when it has none), which is dropped.
int take_errno() {
  const Ref error = Ref::steal(PyErr_GetRaisedException());
  const Ref code = capi::attr_or_null(error.get(), kErrno);
  if (!code || code.get() == Py_None) return EIO;
  const long value = PyLong_AsLong(code.get());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return EIO;
  }
  return static_cast<int>(value);
}

ScratchFile::ScratchFile(PyObject* os, PyObject* folder, std::string_view prefix, std::string_view suffix) {
  Ref made;
  try {
    made = call_method(capi::import(kTempfile), kMkstemp, keyword(kSuffix, bytes_object(suffix)),
                       keyword(kPrefix, bytes_object(prefix)), keyword(kDir, folder));
  } catch (const PyError&) {
    // The folder's refusal is no failure of the write: the page goes without.
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    refusal_ = take_errno();
    return;
  }
  Descriptor descriptor{os, check(PySequence_GetItem(made.get(), 0))};
  Ref path = check(PySequence_GetItem(made.get(), 1));
  undo_on_failure(
      [&] {
        key_ = bytes_view(path.get());
        in_flight().insert(key_);
      },
      [&] { call_method(os, kUnlink, path); });
  descriptor_ = std::move(descriptor);
  path_ = std::move(path);
}

// Removes a file of this install's own; a failure leaves it to a later install.
void remove_quietly(PyObject* os, const Ref& path) {
  unless_ordinary_failure([&] { call_method(os, kUnlink, path); });
}

// Removes the page's folder in a cache, and the cache's folders of the
// installer above it, where they are empty now: no folder is left behind per
// page ever written. (Runs that write the page take turns, so none is making
// a copy there meanwhile.) The cache itself stays.
void remove_empty_folders(PyObject* os, const CacheSpot& spot) {
  // Each is tried: one that is gone already may have an empty one above it.
  const Ref path = attr(os, kPath);
  Ref folder = spot.folder;
  for (int up = 0; up < 3; ++up) {
    unless_ordinary_failure([&] { call_method(os, kRmdir, folder); });
    folder = call_method(path, kDirname, folder);
  }
}

// ---- The copy while the page is written in place ----------------------------------------------

// Removes the folders this install made (`made`, from the top down), deepest
// first, where they are empty; a failure leaves one to a later install.
void remove_made_folders(PyObject* os, const std::vector<Ref>& made) noexcept {
  for (std::size_t i = made.size(); i-- > 0;) {
    capi::cleanup_keeping_error([&] { unless_ordinary_failure([&] { call_method(os, kRmdir, made[i]); }); });
  }
}

// A whole copy of the page's old and new bytes, locked by this install while it
// lives. remove() ends it; should the install fail before, the file stays for
// the next install, which takes it for the copy of a writer that is gone once
// the lock is let go.
class KeptCopy {
 public:
  KeptCopy(PyObject* os, std::unique_ptr<ScratchFile> file, PyObject* folder, std::vector<Ref> made)
      : os_(Ref::borrow(os)), file_(std::move(file)), folder_(Ref::borrow(folder)), made_(std::move(made)) {}
  // Folders this install made and no copy holds any more go (a copy left for
  // the next install keeps its own); others' stay.
  ~KeptCopy() { remove_made_folders(os_.get(), made_); }
  KeptCopy(const KeptCopy&) = delete;
  KeptCopy& operator=(const KeptCopy&) = delete;

  const Ref& path() const noexcept { return file_->path(); }

  // The copy is no longer needed: it goes, and the removal is made lasting.
  void remove(PyObject* os) {
    remove_quietly(os, file_->path());
    sync_folder(os, folder_.get());
  }

 private:
  Ref os_;
  std::unique_ptr<ScratchFile> file_;
  Ref folder_;
  std::vector<Ref> made_;
};

// Writes the whole copy into a new file in `folder`: locked, written,
// synced and read back, its entry synced too. Null when the folder takes no
// new file or the copy cannot be written whole there (what was made is
// removed); `refusal` then tells why.
std::unique_ptr<ScratchFile> copy_in(PyObject* os, const Place& page, PyObject* folder, const Ref& whole,
                                     int& refusal) {
  if (!within_size_limit(static_cast<std::size_t>(PyBytes_GET_SIZE(whole.get())))) {
    refusal = EFBIG;
    return nullptr;
  }
  auto copy = std::make_unique<ScratchFile>(os, folder, scratch::copy_prefix(bytes_view(page.name.get())),
                                            scratch::suffix(scratch::Kind::copy));
  if (!copy->made()) {
    refusal = copy->refusal();
    return nullptr;
  }
  // Its own: nobody else has the file's name yet.
  lock(copy->descriptor().value(), true, true);
  const int failed = capi::guarded_status([&] {
    undo_on_failure(
        [&] {
          write_at(os, copy->descriptor(), bytes_view(whole.get()), 0);
          call_method(os, kFsync, copy->descriptor().number());
          // What the system gives back is what the next install will read.
          if (!equal(read_all(os, copy->descriptor()), whole)) fail_for(copy->path().get(), EIO);
        },
        [&] { call_method(os, kUnlink, copy->path()); });
  });
  if (failed != 0) {
    if (!ordinary_failure_pending()) throw PyError{};
    refusal = PyErr_ExceptionMatches(PyExc_OSError) ? take_errno() : (PyErr_Clear(), EIO);
    return nullptr;
  }
  sync_folder(os, folder);
  return copy;
}

// The folders from the cache down to `spot.folder` that are missing, made
// (mode 0700); those made are returned, to be removed again once empty. A
// cache whose own folder's parent is missing (a home that does not exist) is
// not made: nothing is put under it.
std::optional<std::vector<Ref>> make_folders(PyObject* os, const CacheSpot& spot) {
  const Ref path = attr(os, kPath);
  if (!truthy(call_method(path, kIsdir, call_method(path, kDirname, spot.base)))) return std::nullopt;
  const Ref installer = call_method(path, kJoin, spot.base, bytes_object("kestrel"));
  const Ref copies = call_method(path, kJoin, installer, bytes_object("page-copies"));
  std::vector<Ref> made;
  for (const Ref& folder : {spot.base, installer, copies, spot.folder}) {
    if (truthy(call_method(path, kIsdir, folder))) continue;
    if (!unless_ordinary_failure([&] { call_method(os, kMkdir, folder, 0700); })) {
      remove_made_folders(os, made);
      return std::nullopt;
    }
    made.push_back(folder);
  }
  return made;
}

// A whole copy of the page's old and new bytes, kept beside the page where
// its folder takes it, else in the first of its cache folders that does;
// null when none does, and `refusal` tells why the last one did not.
std::unique_ptr<KeptCopy> keep_copy(PyObject* os, const Place& page, const Ref& old, const Ref& new_bytes,
                                    int& refusal) {
  const Ref whole = bytes_object(page_copy::copy_of(bytes_view(old.get()), bytes_view(new_bytes.get())));
  if (auto copy = copy_in(os, page, page.folder.get(), whole, refusal)) {
    return std::make_unique<KeptCopy>(os, std::move(copy), page.folder.get(), std::vector<Ref>{});
  }
  for (const CacheSpot& spot : page.caches) {
    std::optional<std::vector<Ref>> made;
    if (!unless_ordinary_failure([&] { made = make_folders(os, spot); }) || !made) continue;
    if (auto copy = copy_in(os, page, spot.folder.get(), whole, refusal)) {
      return std::make_unique<KeptCopy>(os, std::move(copy), spot.folder.get(), std::move(*made));
    }
    remove_made_folders(os, *made);
  }
  return nullptr;
}

// ---- The page in place -------------------------------------------------------------------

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

// Fails, before the page is touched, when `length` bytes would not fit on
// the disk (reserved where the system can, so that nobody takes the room
// meanwhile; the page's length is kept).
void reserve(PyObject* os, PyObject* file_path, const Descriptor& page, std::size_t old_length,
             std::size_t length) {
  if (length <= old_length) return;
#ifdef __linux__
  for (;;) {
    if (::fallocate(page.value(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP && errno != ENOSYS) fail_for(file_path, errno);
    break;
  }
#endif
  // No reservation here: the room the disk reports (with a margin for the
  // blocks that bookkeep it) must be there. A disk that cannot tell is taken
  // at its word when it is written.
  bool room = true;
  unless_ordinary_failure([&] {
    const Ref status = call_method(os, kStatvfs, page.number());
    const long long blocks = as_long_long(attr(status.get(), kFBavail));
    const long long block = as_long_long(attr(status.get(), kFFrsize));
    const unsigned long long needed = length - old_length + (1ULL << 16);
    room = blocks < 0 || block <= 0 || static_cast<unsigned long long>(blocks) >= needed / block + 1;
  });
  if (!room) fail_for(file_path, ENOSPC);
}

// The page's old bytes written back over a page of `length` bytes that is
// torn at `tear` (page_copy.hpp): the part past the old length cut, or the
// old length made up with the old bytes, first; then the bytes before the
// tear a page of memory at a time from the end; so that the file is torn at
// every moment. Then synced. A page torn nowhere (as no write of this
// installer leaves it) gets all its old bytes back.
void write_back(PyObject* os, const Descriptor& page, std::string_view old_text, std::string_view new_text,
                std::optional<std::size_t> tear, std::size_t length) {
  if (length > old_text.size()) {
    call_method(os, kFtruncate, page.number(), old_text.size());
  } else if (length < old_text.size()) {
    write_at(os, page, old_text.substr(length), length);
  }
  std::size_t torn = std::min(tear.value_or(old_text.size()), old_text.size());
  // The bytes old and new share, before a tear, stay as they are.
  std::size_t same = 0;
  while (tear && same < torn && same < new_text.size() && old_text[same] == new_text[same]) ++same;
  constexpr std::size_t kBlock = 4096;
  while (torn > same) {
    const std::size_t start = std::max(same, (torn - 1) / kBlock * kBlock);
    write_at(os, page, old_text.substr(start, torn - start), start);
    torn = start;
  }
  call_method(os, kFsync, page.number());
}

// Writes the page in place once a whole copy of its old and new bytes is
// kept, so that an install killed at any moment leaves the next one what it needs
// to put the page back; where none can be kept, or the new bytes would not
// fit, the page is left as it is and the failure says why.
void write_in_place(PyObject* os, PyObject* file_path, const Ref& new_bytes, const Place& page) {
  const Descriptor descriptor = open_descriptor(os, file_path, kORdwr);
  const Ref old = read_all(os, descriptor);
  const std::string_view old_text = bytes_view(old.get());
  const std::string_view new_text = bytes_view(new_bytes.get());
  if (old_text == new_text) return;

  reserve(os, file_path, descriptor, old_text.size(), new_text.size());
  int refusal = 0;
  const std::unique_ptr<KeptCopy> copy = keep_copy(os, page, old, new_bytes, refusal);
  if (!copy) {
    const Ref reason = call_method(os, kStrerror, refusal);
    const Ref text = check(PyUnicode_FromFormat("no copy of the page could be kept (%U), so it is left as it is",
                                                reason.get()));
    fail_for(file_path, refusal, PyUnicode_AsUTF8(text.get()));
  }

  undo_on_failure(
      [&] {
        write_at(os, descriptor, new_text, 0);
        if (new_text.size() < old_text.size()) call_method(os, kFtruncate, descriptor.number(), new_text.size());
        call_method(os, kFsync, descriptor.number());
      },
      [&] {
        // Where the write stopped is read off the page, not taken on trust.
        const Ref now = read_all(os, descriptor);
        const std::string_view text = bytes_view(now.get());
        write_back(os, descriptor, old_text, new_text, page_copy::tear(text, old_text, new_text), text.size());
        copy->remove(os);
      });
  copy->remove(os);
}

// ---- What an earlier install left -----------------------------------------------------------

// A copy set aside: the user's to look at, never written back by an install.
void set_aside(PyObject* os, PyObject* file_path, const Ref& copy) {
  const std::string_view name = bytes_view(copy.get());
  const std::string kept = std::string{name.substr(0, name.size() - scratch::suffix(scratch::Kind::copy).size())} +
                           std::string{scratch::kSetAside};
  const Ref aside = bytes_object(kept);
  call_method(os, kRename, copy, aside);
  const Ref page = call_method(os, kFsdecode, check(PyOS_FSPath(file_path)));
  const Ref shown = call_method(os, kFsdecode, aside);
  capi::print_format("An earlier run's copy of the page %R was not written back, as the page has changed since; "
                     "it is kept as %R.",
                     page.get(), shown.get());
}

// Deals with `copy`, a copy of the page whose writer is gone: one that is
// not whole is removed, never written back; a whole one is written back only
// where the page is torn, and removed; where the page is neither old, new nor
// torn, it is set aside. A page that cannot be read keeps its copies.
void put_back_from(PyObject* os, PyObject* file_path, const Ref& copy, const Descriptor& held) {
  naming_the_page(file_path, {copy.get()}, [&] {
    const Ref kept = read_all(os, held);
    const std::optional<page_copy::Copy> whole = page_copy::read(bytes_view(kept.get()));
    if (!whole) {
      remove_quietly(os, copy);
      return;
    }
    const Descriptor page = open_descriptor(os, file_path, whole->first_kind ? kORdonly : kORdwr);
    const Ref now = read_all(os, page);
    const std::string_view text = bytes_view(now.get());
    if (whole->page_is_whole(text)) {
      remove_quietly(os, copy);
      return;
    }
    const std::optional<std::size_t> torn =
        whole->first_kind ? std::nullopt : page_copy::tear(text, whole->old_text, whole->new_text);
    if (!torn) {
      set_aside(os, file_path, copy);
      return;
    }
    write_back(os, page, whole->old_text, whole->new_text, torn, text.size());
    remove_quietly(os, copy);
  });
}

// Deals with the page's scratch files in `folder` whose writer is gone.
void recover_in(PyObject* os, PyObject* file_path, const Place& page, PyObject* folder) {
  Ref entries;
  const bool listed = unless_missing([&] {
    const Ref listing = call_method(os, kScandir, folder);
    entries = closing(listing, [&] { return check(PySequence_List(listing.get())); });
  });
  if (!listed) return;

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
      if (!truthy(plain)) return;
      // As mkstemp gives the path of a file it made.
      scratch_path = call_method(path, kAbspath, attr(entry.get(), kPath));
    });
    if (!scratch_path) continue;
    if (in_flight().contains(bytes_view(scratch_path.get()))) continue;
    if (owner->kind == scratch::Kind::new_text) {
      if (owner->pid == own_process_id() || !process_running(owner->pid)) remove_quietly(os, scratch_path);
      continue;
    }
    if (owner->kind == scratch::Kind::first_copy && owner->pid != own_process_id() &&
        process_running(owner->pid)) {
      continue;
    }
    // A copy's writer holds its lock while it lives; the lock is held here
    // while the copy is dealt with. A copy that cannot be opened is a
    // failure of the page's: it stays torn, and the line says why.
    Descriptor held;
    try {
      naming_the_page(file_path, {scratch_path.get()},
                      [&] { held = open_descriptor(os, scratch_path.get(), kORdonly); });
    } catch (const PyError&) {
      if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
      PyErr_Clear();  // gone meanwhile
      continue;
    }
    if (owner->kind == scratch::Kind::copy && !lock(held.value(), false, true)) continue;
    put_back_from(os, file_path, scratch_path, held);
  }
}

// The page's folder and its folders in the caches: where its scratch files
// and copies may be.
template <class Each>
void each_folder(const Place& page, Each&& each) {
  each(page.folder.get(), nullptr);
  for (const CacheSpot& spot : page.caches) each(spot.folder.get(), &spot);
}

// ---- The rename ------------------------------------------------------------------------------

void replace_by_rename(PyObject* os, const Ref& new_bytes, const Ref& status, const Place& page,
                       ScratchFile& scratch) {
  undo_on_failure(
      [&] {
        write_at(os, scratch.descriptor(), bytes_view(new_bytes.get()), 0);
        call_method(os, kFsync, scratch.descriptor().number());
        scratch.close();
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
  const char* name = PyBytes_AS_STRING(encoded_path.get());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kTurnWaitSeconds));
  for (;;) {
    const int descriptor = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
      // A page that is not there, or not to be read, the read reports; any
      // other failure leaves the page as it is.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return;
      fail_for(file_path, errno);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
      const int error = errno;
      ::close(descriptor);
      fail_for(file_path, error);
    }
    if (!S_ISREG(status.st_mode)) {  // the read reports what it is
      ::close(descriptor);
      return;
    }
    const std::pair key{status.st_dev, status.st_ino};
    if (const auto held = turns_held().find(key);
        held != turns_held().end() && held->second == std::this_thread::get_id()) {
      ::close(descriptor);
      return;
    }
    // Waited for without the interpreter lock, a short nap at a time; a
    // signal on the way is taken.
    bool taken = false;
    bool without = false;
    while (!taken && !without) {
      int error = 0;
      {
        const capi::Unlocked unlocked;
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
          taken = true;
        } else {
          error = errno;
          if (error == EWOULDBLOCK && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
      if (taken) break;
      if (PyErr_CheckSignals() < 0) {
        ::close(descriptor);
        throw PyError{};
      }
      if (error == EINTR) continue;
      if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
        without = true;  // a file system without locks: the page goes without
      } else if (error != EWOULDBLOCK) {
        ::close(descriptor);
        fail_for(file_path, error);
      } else if (Clock::now() >= give_up) {
        ::close(descriptor);
        fail_for(file_path, ETIMEDOUT,
                      "another process has been using the page for too long, so it is left as it is");
      }
    }
    if (without) {
      ::close(descriptor);
      return;
    }
    // The page may have been replaced while this install waited: the turn is at
    // the file the name gives now.
    struct stat now {};
    if (::stat(name, &now) == 0 && (now.st_dev != status.st_dev || now.st_ino != status.st_ino)) {
      ::close(descriptor);
      continue;
    }
    turns_held().emplace(key, std::this_thread::get_id());
    descriptor_ = descriptor;
    device_ = static_cast<unsigned long long>(status.st_dev);
    inode_ = static_cast<unsigned long long>(status.st_ino);
    return;
  }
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
  // A page that is not there is left to the read, which reports it.
  if (!unless_missing([&] { page = place_of(os.get(), file_path); })) return;
  each_folder(*page, [&](PyObject* folder, const CacheSpot* spot) {
    recover_in(os.get(), file_path, *page, folder);
    // An install that failed or died before it could remove its folders leaves them.
    if (spot != nullptr) remove_empty_folders(os.get(), *spot);
  });
}

void write_page(PyObject* file_path, PyObject* lines) {
  const Ref os = capi::import(kOs);

  // Neither a rename nor the writing in place may go round a read-only page:
  // it is refused with the message open(file_path, "w") would give, before
  // anything is made or cut. Nothing is truncated here.
  { const Descriptor probe = open_descriptor(os.get(), file_path, kOWronly); }
  const Ref status = call_method(os, kStat, file_path);
  const long long links = as_long_long(attr(status.get(), kStNlink));
  const Place page = place_of(os.get(), file_path);
  // A text that cannot be written, or a page that would be cut at the
  // file-size limit, fails here, before anything is made or touched.
  const Ref new_bytes = encoded(lines);
  if (!within_size_limit(static_cast<std::size_t>(PyBytes_GET_SIZE(new_bytes.get())))) fail_for(file_path, EFBIG);

  if (links == 1) {
    const std::string prefix = scratch::prefix(bytes_view(page.name.get()), own_process_id());
    ScratchFile scratch(os.get(), page.folder.get(), prefix, scratch::suffix(scratch::Kind::new_text));
    if (scratch.made()) {
      naming_the_page(file_path, {scratch.path().get(), page.target.get()},
                      [&] { replace_by_rename(os.get(), new_bytes, status, page, scratch); });
      return;
    }
  }
  naming_the_page(file_path, {page.target.get()}, [&] { write_in_place(os.get(), file_path, new_bytes, page); });
}

}  // namespace installer
