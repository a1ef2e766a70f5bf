#include "read_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "messages.h"

namespace {

// How long the kernel lets a lease holder take before it breaks the lease
// itself. Without /proc (a static binary in a minimal container, say) the
// kernel's default stands in for it.
std::chrono::seconds leaseBreakTime() {
  constexpr std::chrono::seconds kKernelDefault{45};
  UniqueFd fd(::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kKernelDefault;
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  int seconds = 0;
  if (n <= 0 || std::from_chars(text, text + n, seconds).ec != std::errc() || seconds < 0) {
    return kKernelDefault;
  }
  return std::chrono::seconds(seconds);
}

// Non-blocking, so that no open waits for a FIFO's writer, and without
// taking a terminal as the run's controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens for reading the file that `look`, an O_PATH handle, stands for; -1
// with errno set. Through /proc/self/fd the open reaches the very file that
// was looked at, whatever its name leads to by now. Without /proc (a static
// binary in a minimal container), `name` is opened again, and `byName` is
// set: the file opened is then whatever the name leads to at that moment.
int reopen(int look, int dirFd, const std::string& name, bool& byName) {
  const std::string self = "/proc/self/fd/" + std::to_string(look);
  const int fd = ::open(self.c_str(), kReadFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  byName = true;
  return ::openat(dirFd, name.c_str(), kReadFlags);
}

// What may be read: a regular file or a FIFO, and a directory, whose read
// fails and which the caller reports as such. Anything else never ends
// (/dev/zero, /dev/random, a terminal that no one types into) or is no file
// at all (a socket).
Error refuseOthers(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return fileError("open", path, kNotRegularFileOrFifo);
}

}  // namespace

Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd,
                     struct stat& st) {
  // The entry is looked at through an O_PATH handle before anything opens
  // it: opening a device runs its driver, which may act (a pseudo-terminal
  // pair made for /dev/ptmx, a watchdog armed, a serial line's modem lines
  // raised, a tape rewound when it is closed), and a socket cannot be opened
  // at all.
  const UniqueFd look(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!look.valid()) return systemError("open", path, errno);
  if (::fstat(look.get(), &st) != 0) return systemError("open", path, errno);
  if (Error err = refuseOthers(st, path)) return err;

  // Non-blocking all the same: what was looked at may be a FIFO, and a
  // plain open of one waits for a writer that may never come; and without
  // /proc, the name may lead to a FIFO by the time it is opened again.
  //
  // A file server takes leases on files for its clients. A non-blocking
  // open of a file under a lease fails with EWOULDBLOCK, and the kernel then
  // asks the holder to give it back, which takes it a moment; the open is
  // tried again until the holder has, or until the kernel would have broken
  // the lease itself, and a little longer.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration patience{-1};
  std::chrono::milliseconds pause{1};
  bool byName = false;
  for (;;) {
    UniqueFd opened(reopen(look.get(), dirFd, name, byName));
    if (opened.valid()) {
      if (byName) {
        if (::fstat(opened.get(), &st) != 0) return systemError("open", path, errno);
        if (Error err = refuseOthers(st, path)) return err;
      }
      // Reads must block again, or a FIFO whose writer is slow would read as
      // ending early. O_NONBLOCK is the only status flag it was opened with.
      if (::fcntl(opened.get(), F_SETFL, 0) != 0) return systemError("open", path, errno);
      fd = std::move(opened);
      return {};
    }
    if (errno != EWOULDBLOCK) return systemError("open", path, errno);
    if (patience.count() < 0) patience = leaseBreakTime() + std::chrono::seconds(2);
    if (std::chrono::steady_clock::now() - start >= patience) {
      return systemError("open", path, EWOULDBLOCK);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}
