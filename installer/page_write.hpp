// Writing the host's page the way careful editors do.
//
// A page with one name, in a folder that takes a new file, is replaced by
// rename: the new text goes to a scratch file beside it, which takes over the
// page's permission bits and is then renamed over the page in one step, so a
// failure, or the death of the process, at any point leaves the page as it
// was.
//
// A page with more than one name (a rename would split them) or in a folder
// that takes no new file is written in place, and only after a whole copy of
// its old and new bytes is kept (page_copy.hpp): written, synced and read
// back, beside the page where its folder takes one, else in the page's folder
// of a cache (page_copies below). Where no copy can be kept, or the new
// length would not fit (the file-size limit, the room on the disk, reserved
// before the first byte changes), the page is left as it is and the failure
// says why. The page is written from its first byte on and only then cut, so
// that it is old, torn or new at every moment; a failure writes the old bytes
// back from the end, so that it stays so.
//
// What a process that died mid-write left is dealt with by the next install,
// before it reads the page: a whole copy is written back only over a torn
// page; a page that is old or new keeps its text and the copy goes; a page
// that is neither (changed since) keeps its text, and the copy is set aside
// with one line, never written back.
//
// Installs take turns at a page (PageTurn), so that none reads
// a page that another is writing in place.
//
// Scratch files are named after the page (scratch_names.hpp), so an install
// touches only files of its own kind, and only those whose writer is gone.
// Every failure names the page as the caller gave it, never a scratch file or
// the file behind a link.
#pragma once

#include "capi/ref.hpp"

namespace installer {

// While it lives, this thread has the page to itself among the installer's
// installs: an exclusive lock on the page's file, waited for without the
// interpreter lock (a signal on the way goes on as its error) for at most
// kTurnWaitSeconds, after which it fails (TimeoutError) and the page is left
// as it is. An install on the same thread inside one that has the page goes on
// under its turn. A page that cannot be opened, or a file system without
// locks, goes without: the read then reports why. (Windows: not taken, as an
// open page would stand in the way of the rename.) Argument borrowed.
class PageTurn {
 public:
  static constexpr double kTurnWaitSeconds = 5.0;

  explicit PageTurn(PyObject* file_path);
  ~PageTurn();
  PageTurn(const PageTurn&) = delete;
  PageTurn& operator=(const PageTurn&) = delete;

 private:
  int descriptor_ = -1;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

// Deals with the page's scratch files whose writer is gone, as above. A path
// that names no folder to look in is left to the read, which reports it.
// Arguments borrowed.
void recover_page(PyObject* file_path);

// Replaces the page's text with the concatenation of `lines` (a list of
// texts), written in text mode "w". Arguments borrowed.
void write_page(PyObject* file_path, PyObject* lines);

}  // namespace installer
