#include "read_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd) {
  // What the entry is decides how it is opened, and looking does not open it
  // for data. A regular file must be opened blocking: a file server takes
  // leases on files for its clients, and a non-blocking open of a file under
  // a lease fails at once where a plain one waits the moment it takes the
  // holder to give it back. A FIFO must not be: a plain open of one waits
  // for a writer that may never come.
  //
  // An entry swapped for a FIFO between the look and the open makes the open
  // wait for a writer. That gives someone who can write to the directory
  // nothing new: a FIFO planted with a writer that never writes holds the
  // run just as long.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return systemError("open", path, errno);
  const bool regular = S_ISREG(st.st_mode);
  UniqueFd opened(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | (regular ? 0 : O_NONBLOCK)));
  if (!opened.valid()) return systemError("open", path, errno);
  if (!regular) {
    // Reads must block again, or a FIFO whose writer is slow would read as
    // ending early.
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return systemError("open", path, errno);
    }
  }
  fd = std::move(opened);
  return {};
}
