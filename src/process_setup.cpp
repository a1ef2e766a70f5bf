#include "process_setup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// Every output of one input stays open until that input is done, so the
// number of keys an input may hold is what the hard limit on open files
// allows. Failure leaves the soft limit, which is then the bound.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int filler = ::open("/dev/null", O_RDWR);
    if (filler < 0) std::_Exit(1);
    if (filler != fd) {
      // Lower slots are open, so open() returned the lowest free one: fd.
      ::close(filler);
      std::_Exit(1);
    }
  }
}

void setUpProcess() {
  holdStandardDescriptors();
  // A closed pipe on standard output must not kill the run, and neither may a
  // file size limit: the write fails instead, and the run reports it in its
  // log line with its own exit status.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  raiseOpenFileLimit();
}
