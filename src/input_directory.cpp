#include "input_directory.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "messages.h"

Error InputDirectory::open(const std::string& dir, const std::string& shownAs) {
  close();
  // Read-only rather than O_PATH, which flock refuses. Symbolic links on the
  // way are followed, as the search that found the input followed them.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open", shownAs, errno);
  fd_ = std::move(fd);
  path_ = dir;
  return {};
}

Error InputDirectory::lock() {
  // An advisory lock on the directory itself: nothing is created in it, and
  // the kernel drops the lock when the process ends, however it ends, so a
  // killed run leaves nothing to clean up.
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // What file systems without such locks answer (some network ones): the
    // run goes on unlocked, as it did before it took locks. EBADF among
    // them: the handle is open, but NFS takes an exclusive flock as a lock
    // on the whole file, which needs it open for writing, and a directory
    // cannot be.
    if (err == ENOLCK || err == EOPNOTSUPP || err == EBADF || err == EINVAL) return {};
    const std::string dir = path_;
    close();
    if (err == EWOULDBLOCK) return fileError("lock", dir, kDirectoryBusy);
    return systemError("lock", dir, err);
  }
}

void InputDirectory::close() {
  fd_.reset();
  path_.clear();
}
