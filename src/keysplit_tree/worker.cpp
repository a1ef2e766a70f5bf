#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "directory_open.h"
#include "process_environment.h"
#include "split_run.h"
#include "unique_fd.h"
#include "write_whole.h"

namespace {

// The worker's own descriptors, at these numbers in every worker; a run
// opens from kFirstRunFd on, and everything from there up is closed after
// it.
constexpr int kRequestsFd = 3;
constexpr int kResultsFd = 4;
constexpr int kTopFd = 5;
constexpr int kCwdFd = 6;
constexpr int kFirstRunFd = 7;

// Descriptors above its own that a run may leave open before the worker
// notices: a run that leaves any is retired with them, whatever else it
// leaves further up is closed all the same.
constexpr int kLeakWindow = 64;

// How much the heap may grow over a worker's life before it is given back
// to the system, and retired if it cannot be.
constexpr size_t kHeapGrowth = size_t{32} << 20;

// Allocations this large and larger are mappings of their own, given back
// when freed. glibc raises the bound after each such free, so that a run's
// large buffers would stay in the heap, held, for every run after it.
constexpr int kMmapThreshold = 256 << 10;
// The heap's top is given back only past this much free: a run's buffers
// would otherwise be given back and taken again by every run (two brk calls
// each); the heap check after each run bounds what stays.
constexpr int kTrimThreshold = 4 << 20;

// How long the reason for a run not started may wait for the pipe.
constexpr int kPatienceMs = 5000;

void say(std::string_view what, const char* reason, int fd = STDOUT_FILENO) {
  // Nothing else can be done if the write fails: the status still says the
  // run did not start.
  struct iovec pieces[2] = {{const_cast<char*>(what.data()), what.size()},
                            {const_cast<char*>(reason), std::strlen(reason)}};
  (void)writeWhole(fd, pieces, 2, kPatienceMs);
}

void report(int fd, uint32_t word) {
  while (::write(fd, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from `first` up. Without an exec, close-on-exec
// closes nothing: keysplit-tree's lists, log and the other workers' pipes
// would stay open in the worker. close_range does it in one call; kernels
// before 5.9 lack it, and some container profiles refuse it (EPERM): the
// open descriptors are then read from /proc, or closed one by one up to the
// limit where there is no /proc.
bool closeFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd >= first && fd != own) ::close(fd);
    }
    ::closedir(fds);
    return true;
  }
  struct rlimit limit;
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1U << 20)
                          ? limit.rlim_cur
                          : rlim_t{1} << 20;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
  return true;
}

// Puts `sources[i]` at descriptor `targets[i]`, then closes everything above
// the targets. Each source is first copied above them all, so that no
// source is overwritten before it has been placed.
bool placeDescriptors(const int* sources, const int* targets, int count, const char*& failed) {
  int moved[8];
  for (int i = 0; i < count; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, kFirstRunFd);
    if (moved[i] < 0) {
      failed = "fcntl";
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[i], targets[i]) < 0) {
      failed = "dup2";
      return false;
    }
  }
  if (!closeFrom(kFirstRunFd)) {
    failed = "close_range";
    return false;
  }
  return true;
}

// The handle of the directory `target` names, or an invalid one with the
// reason.
UniqueFd openTarget(const RunTarget& target, std::string& reason) {
  UniqueFd given;
  if (!target.fromTop) {
    given = openDirectory(kCwdFd, target.given, true, O_PATH, kFirstRunFd, reason);
    if (!given.valid()) return {};
    if (target.below.empty()) return given;
  }
  return openDirectory(target.fromTop ? kTopFd : given.get(), target.below, false, O_PATH,
                       kFirstRunFd, reason);
}

// One run in `target`; keysplit's status, or kRunNotStarted.
int runIn(const RunTarget& target) {
  std::string reason;
  try {
    UniqueFd dir = openTarget(target, reason);
    if (!dir.valid() || ::fchdir(dir.get()) != 0) {
      if (dir.valid()) reason = std::strerror(errno);
      say("cannot enter: ", reason.c_str());
      return kRunNotStarted;
    }
  } catch (...) {
    // Out of memory on the way in: the run never started.
    say("cannot start: ", std::strerror(ENOMEM));
    return kRunNotStarted;
  }
  // Whatever happens, the run never returns into keysplit-tree's code,
  // which the fork left this process a copy of: an exception that escaped
  // keysplit's own handling ends the run as a failure.
  try {
    return runSplit();
  } catch (...) {
    return 1;
  }
}

bool readWhole(int fd, char* into, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The next directory keysplit-tree sends; false at the end of its requests.
bool nextTarget(RunTarget& target) {
  uint32_t head[3];
  if (!readWhole(kRequestsFd, reinterpret_cast<char*>(head), sizeof head)) return false;
  target.fromTop = (head[0] & 1U) != 0;
  target.given.resize(head[1]);
  target.below.resize(head[2]);
  return readWhole(kRequestsFd, target.given.data(), target.given.size()) &&
         readWhole(kRequestsFd, target.below.data(), target.below.size());
}

size_t heapSize() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.arena + info.hblkhd;
}

// Whether a run left a descriptor open above the worker's own.
bool leftDescriptors() {
  struct pollfd window[kLeakWindow];
  for (int i = 0; i < kLeakWindow; ++i) window[i] = {kFirstRunFd + i, 0, 0};
  if (::poll(window, kLeakWindow, 0) < 0) return true;
  for (const struct pollfd& p : window) {
    if ((p.revents & POLLNVAL) == 0) return true;
  }
  return false;
}

}  // namespace

std::string encodeRequest(const RunTarget& target) {
  const uint32_t head[3] = {target.fromTop ? 1U : 0U, static_cast<uint32_t>(target.given.size()),
                            static_cast<uint32_t>(target.below.size())};
  std::string request(reinterpret_cast<const char*>(head), sizeof head);
  request += target.given;
  request += target.below;
  return request;
}

void becomeWorker(const WorkerSetup& setup, const WorkerPipes& pipes,
                  const RunTarget& first) noexcept {
  // A parent that dies before this line leaves no signal to come: the
  // parent's pid taken before the fork tells.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) ::_exit(1);
  // ps and top show the worker as what it runs.
  (void)::prctl(PR_SET_NAME, "keysplit");
  // Every number in its place: standard input and output, then the
  // worker's own. A descriptor it lacks (no requests for a worker of one
  // run, no top for named directories) holds /dev/null, so that no run
  // gets that number and outlives the check for what runs leave open.
  const int sources[] = {setup.devNull,
                         pipes.output,
                         pipes.requests >= 0 ? pipes.requests : setup.devNull,
                         pipes.results,
                         setup.top >= 0 ? setup.top : setup.devNull,
                         setup.cwd};
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, kRequestsFd, kResultsFd, kTopFd, kCwdFd};
  const char* failed = nullptr;
  if (!placeDescriptors(sources, targets, 6, failed)) {
    // Not in place: said on the pipes as they were given. Without an
    // allocation, since nothing may throw here.
    const int err = errno;
    const char* what = failed[0] == 'f'   ? "cannot start: fcntl: "
                       : failed[0] == 'd' ? "cannot start: dup2: "
                                          : "cannot start: close_range: ";
    say(what, std::strerror(err), pipes.output);
    report(pipes.results, kRunNotStarted | kRetiring);
    ::_exit(0);
  }
  (void)::sigprocmask(SIG_SETMASK, setup.signalMask, nullptr);
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);

  // What a run may change, and where it is put back before the next:
  //   the environment (.env adds variables, TZ among them): restored to
  //     this mark, and what the run added freed;
  //   the time zone state, read from TZ: read again (tzset) once TZ is back;
  //   the working directory: entered through the run's own handle, and
  //     keysplit-tree's entered again after it;
  //   descriptors: the run closes its own; any left from kFirstRunFd up are
  //     closed, and the worker retires if there were (the directory's lock
  //     goes with its handle);
  //   memory: freed by the run; the heap given back when it has grown, and
  //     the worker retired if it cannot be;
  //   anything else a run might leave behind: the worker retires after
  //     maxRuns runs, and keysplit-tree forks a new one.
  // Signal dispositions, the mask, limits and the umask are not changed by
  // a run.
  const EnvironmentMark environment = markEnvironment();
  const size_t heapAtStart = heapSize();
  // The first directory came with the fork; the others through the pipe.
  const RunTarget* target = &first;
  RunTarget sent;
  for (size_t runs = 1;; ++runs) {
    bool retire = runs >= setup.maxRuns;
    const int status = runIn(*target);
    restoreEnvironment(environment);
    ::tzset();
    if (::fchdir(kCwdFd) != 0) retire = true;
    if (leftDescriptors()) retire = true;
    if (!closeFrom(kFirstRunFd)) retire = true;
    if (heapSize() > heapAtStart + kHeapGrowth) {
      (void)::malloc_trim(0);
      if (heapSize() > heapAtStart + kHeapGrowth) retire = true;
    }
    report(kResultsFd, static_cast<uint32_t>(status) | (retire ? kRetiring : 0));
    if (retire) ::_exit(0);
    try {
      if (!nextTarget(sent)) ::_exit(0);
      target = &sent;
    } catch (...) {
      // Out of memory for the name: the directory is handed over all the
      // same, and must end as not started, never as a run that went well.
      say("cannot start: ", std::strerror(ENOMEM));
      report(kResultsFd, kRunNotStarted | kRetiring);
      ::_exit(0);
    }
  }
}
