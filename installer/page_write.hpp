// Writing the host's page the way careful editors do.
//
// A page with one name, in a folder that takes a new file, is replaced by
// rename: the new text goes to a scratch file beside it, which takes over the
// page's permission bits and is then renamed over the page in one step, so a
// failure, or the death of the process, at any point leaves the page as it
// was. A page with more than one name (a rename would split them) or in a
// folder that takes no new file is written in place, after its old bytes are
// kept in memory and in a whole, synced copy: beside the page where its
// folder takes one, else in the page's own folder of the user's cache
// (XDG_CACHE_HOME, or ~/.cache, then kestrel/page-copies/<key of its real
// path>); a failure puts the old bytes back. What a process that died
// mid-write left is dealt with by the next run, before it reads the page: a
// copy is put back only when it proves itself whole and the page is neither
// its old nor its new text, and removed either way.
//
// Runs of the installer take turns at a page (PageTurn), so that none reads
// a page that another is writing in place.
//
// Scratch files are named after the page and their writer (scratch_names.hpp),
// so a run touches only files of its own kind, and only those whose writer is
// gone. Every failure names the page as the caller gave it, never a scratch
// file or the file behind a link.
#pragma once

#include "capi/ref.hpp"

namespace installer {

// While it lives, this thread has the page to itself among the installer's
// runs: an exclusive lock on the page's file, waited for without the
// interpreter lock (a signal on the way goes on as its error). A run on the
// same thread inside one that has the page goes on under its turn. A page
// that cannot be opened, or a file system without locks, goes without: the
// read then reports why. (Windows: not taken, as an open page would stand in
// the way of the rename.) Argument borrowed.
class PageTurn {
 public:
  explicit PageTurn(PyObject* file_path);
  ~PageTurn();
  PageTurn(const PageTurn&) = delete;
  PageTurn& operator=(const PageTurn&) = delete;

 private:
  int descriptor_ = -1;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

// Removes the page's scratch files whose writer is gone; where one of them
// holds the page's old bytes (its writer died writing the page in place),
// they are put back into the page first, and the file stays should that fail.
// A path that names no folder to look in is left to the read, which reports
// it. Arguments borrowed.
void recover_page(PyObject* file_path);

// Replaces the page's text with the concatenation of `lines` (a list of
// texts), written in text mode "w". Arguments borrowed.
void write_page(PyObject* file_path, PyObject* lines);

}  // namespace installer
