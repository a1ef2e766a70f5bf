#include "read_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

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

}  // namespace

Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd) {
  // Always non-blocking, and without a look at the entry first: a plain open
  // of a FIFO waits for a writer that may never come, and whatever a look
  // saw, the entry may be a FIFO by the time it is opened.
  //
  // A file server takes leases on files for its clients. A non-blocking
  // open of a file under a lease fails with EWOULDBLOCK, and the kernel then
  // asks the holder to give it back, which takes it a moment; the open is
  // tried again until the holder has, or until the kernel would have broken
  // the lease itself, and a little longer.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration patience{-1};
  std::chrono::milliseconds pause{1};
  for (;;) {
    UniqueFd opened(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (opened.valid()) {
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
