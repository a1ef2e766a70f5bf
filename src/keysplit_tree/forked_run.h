// The run's side of a fork: from the new process to its _exit, isolated as a
// keysplit started on its own would be.
#pragma once

#include <signal.h>
#include <sys/types.h>

// The exit status of a run that could not enter its directory or set itself
// up; it has written the reason to standard output instead of a log line.
// keysplit's own run ends with 0 or 1 only.
inline constexpr int kRunNotStarted = 255;

// keysplit-tree calls setUpProcess() before it forks any run, which the runs
// then inherit: SIGPIPE and SIGXFSZ ignored, the soft limit on open files
// raised to the hard one.
struct RunSetup {
  pid_t parent;                // keysplit-tree's pid, taken before the fork
  const sigset_t* signalMask;  // the mask keysplit-tree was started with
  int devNull;                 // open on /dev/null, for standard input
};

// In the child just forked: dies with keysplit-tree (SIGKILL, also when it
// has already gone), takes /dev/null as standard input and `outFd` as
// standard output, keeps standard error, closes every other descriptor,
// gets the signal mask back, enters `dir` and runs keysplit there. Ends the
// process through _exit, with keysplit's status, or with kRunNotStarted
// after writing "cannot enter: <reason>" or "cannot start: <call>: <reason>"
// to `outFd`.
[[noreturn]] void becomeRun(const RunSetup& setup, const char* dir, int outFd) noexcept;
