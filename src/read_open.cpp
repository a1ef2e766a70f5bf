#include "read_open.h"

#include <fcntl.h>

#include <cerrno>

Error openForReading(const std::string& path, UniqueFd& fd) {
  // A plain open of a FIFO waits for a writer that may never come; without
  // blocking it returns at once. Reads must block again afterwards, or a
  // FIFO whose writer is slow would read as ending early.
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!opened.valid()) return systemError("open", path, errno);
  const int flags = ::fcntl(opened.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("open", path, errno);
  }
  fd = std::move(opened);
  return {};
}
