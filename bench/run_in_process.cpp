// The floor for many small working directories: keysplit's run called in one
// process, one directory after another, with no fork, exec or supervision
// around it. What keysplit-tree spends beyond this a directory is the price of
// running each directory apart.
//
//   run_in_process [--pipe] LIST
//
// LIST holds directories, each followed by a NUL byte. Standard output of the
// runs goes to /dev/null, or with --pipe into a pipe drained after each run,
// as a supervisor reading each run's line would. The report, one line, goes
// to the standard output the program was started with. Exit status: 0 when
// every run returned 0, 1 otherwise, 2 for bad usage or a setup that failed.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "directory_list.h"
#include "process_environment.h"
#include "process_setup.h"
#include "split_run.h"

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Empties the pipe without waiting: a run's one line is far below the pipe's
// capacity, so nothing can be left to come once the run has returned.
void drain(int fd) {
  std::array<char, 4096> buf{};
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool usePipe = false;
  const char* listPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--pipe") {
      usePipe = true;
    } else if (!listPath) {
      listPath = argv[i];
    } else {
      listPath = nullptr;
      break;
    }
  }
  if (!listPath) {
    std::fprintf(stderr, "usage: run_in_process [--pipe] LIST\n");
    return 2;
  }
  const std::vector<std::string> dirs = readDirectoryList(listPath);
  if (dirs.empty()) {
    std::fprintf(stderr, "run_in_process: %s names no directory\n", listPath);
    return 2;
  }

  // Set up once, as keysplit-tree is before its runs inherit it.
  setUpProcess();
  int readEnd = -1;
  int sink = -1;
  if (usePipe) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
      std::perror("run_in_process: pipe");
      return 2;
    }
    readEnd = fds[0];
    sink = fds[1];
  } else {
    sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  // Relative names in LIST are taken from where the program started, which
  // is also where each run must leave the process.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (sink < 0 || home < 0 || report < 0 || ::dup2(sink, STDOUT_FILENO) < 0) {
    std::perror("run_in_process: setup");
    return 2;
  }
  ::close(sink);

  const EnvironmentMark environment = markEnvironment();
  size_t failed = 0;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& dir : dirs) {
    if (::chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "run_in_process: cannot enter %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      ++failed;
      continue;
    }
    int status = 1;
    try {
      status = runSplit();
    } catch (...) {
    }
    if (status != 0) ++failed;
    // The .env's variables were put in front of the next run: take them out
    // again, so each run starts from the environment the first one had, and
    // free what they were built in, as keysplit-tree's workers do.
    restoreEnvironment(environment);
    ::tzset();
    if (::fchdir(home) != 0) {
      std::perror("run_in_process: fchdir back");
      return 2;
    }
    if (readEnd >= 0) drain(readEnd);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  const double n = static_cast<double>(dirs.size());
  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  dprintf(report,
          "directories %zu failed %zu total %.6f s per-directory %.2f us "
          "user %.3f s sys %.3f s peak-rss %ld KiB\n",
          dirs.size(), failed, elapsed.count(), elapsed.count() / n * 1e6, user, sys,
          after.ru_maxrss);
  return failed == 0 ? 0 : 1;
}
