#include "forked_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "split_run.h"

namespace {

[[noreturn]] void notStarted(int outFd, const char* what, int errnum) {
  // Without allocating: nothing may throw here. Nothing else can be done if
  // the write fails: the status still says the run did not start.
  const char* reason = std::strerror(errnum);
  struct iovec pieces[2] = {{const_cast<char*>(what), std::strlen(what)},
                            {const_cast<char*>(reason), std::strlen(reason)}};
  if (::writev(outFd, pieces, 2) < 0) ::_exit(kRunNotStarted);
  ::_exit(kRunNotStarted);
}

// Closes every descriptor from 3 up. Without an exec, close-on-exec closes
// nothing: keysplit-tree's lists, log and the other runs' pipes would stay
// open in the run. close_range does it in one call; kernels before 5.9 lack
// it, and the open descriptors are then read from /proc.
bool closeFromThree() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return true;
  if (errno != ENOSYS) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) ::close(fd);
  }
  ::closedir(fds);
  return true;
}

}  // namespace

void becomeRun(const RunSetup& setup, const char* dir, int outFd) noexcept {
  // A parent that dies before this line leaves no signal to come: the
  // parent's pid taken before the fork tells.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) ::_exit(1);
  // ps and top show the run as what it is.
  (void)::prctl(PR_SET_NAME, "keysplit");
  if (outFd != STDOUT_FILENO) {
    if (::dup2(outFd, STDOUT_FILENO) < 0) notStarted(outFd, "cannot start: dup2: ", errno);
  }
  if (::dup2(setup.devNull, STDIN_FILENO) < 0)
    notStarted(STDOUT_FILENO, "cannot start: dup2: ", errno);
  if (!closeFromThree()) notStarted(STDOUT_FILENO, "cannot start: close_range: ", errno);
  (void)::sigprocmask(SIG_SETMASK, setup.signalMask, nullptr);
  if (::chdir(dir) != 0) notStarted(STDOUT_FILENO, "cannot enter: ", errno);
  // keysplit-tree set itself up as keysplit does (setUpProcess), and the
  // standard descriptors are in place: the run inherits all of it.
  // Whatever happens, this process never returns into keysplit-tree's code,
  // which the fork left it a copy of.
  try {
    ::_exit(runSplitInSetUpProcess());
  } catch (...) {
    ::_exit(1);
  }
}
