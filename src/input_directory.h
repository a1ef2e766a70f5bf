// The directory that inputs are reached through, held open and locked while
// its inputs are processed, so that two runs never work in one directory at
// once.
//
// An input and its outputs are reached through one handle on the directory
// the search found the input in, opened when its first input's turn comes
// (links followed) and kept for the inputs after it in the same directory.
// Renaming or replacing that directory, or one above it, while the run works
// then changes nothing for them: the outputs land beside the input that is
// being read. The lock is taken before anything in the directory is opened,
// so that a second run over it stops before it empties an output the first
// one is writing.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "unique_fd.h"

class InputDirectory {
 public:
  // Whether `dir`, a cleaned path, is the directory held.
  bool holds(std::string_view dir) const { return fd_.valid() && path_ == dir; }

  // The held directory's handle, or -1.
  int fd() const { return fd_.get(); }

  // Lets go of the held directory, if any, then opens `dir` in its place,
  // not yet locked. Fails with "open <shownAs>: <system error>", holding
  // nothing then.
  Error open(const std::string& dir, const std::string& shownAs);

  // Locks the held directory until it is let go or the process ends. Fails
  // with "lock <dir>: another run is working in this directory" when another
  // process holds the lock, or "lock <dir>: <system error>", letting go of
  // the directory then. Where the file system has no locks, it stays held
  // unlocked.
  Error lock();

  // Lets go of the held directory, and of its lock, if any.
  void close();

 private:
  std::string path_;
  UniqueFd fd_;
};
