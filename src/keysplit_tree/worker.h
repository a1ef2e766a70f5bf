// The worker's side of a fork: a process that runs keysplit in one directory
// after another, each run isolated as a keysplit started on its own would
// be, and puts back between two runs everything a run may change.
//
// keysplit-tree forks its workers without exec, which is safe only while it
// has one thread: a fork copies the calling thread alone, and a lock that
// another thread held (the allocator's, say) would stay held for good in the
// child. keysplit-tree starts no thread, and must not.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "run_end.h"

// A directory to run in: the part of its name entered as given, links
// followed (a name the user gave), then the part below it entered a
// component at a time without following any link, so that nobody who may
// change the tree can swap a directory for a link out of it between the
// search and the run. Either part may be empty.
struct RunTarget {
  bool fromTop = false;  // below the top directory keysplit-tree searched, held open
  std::string given;     // relative to keysplit-tree's working directory, or absolute
  std::string below;
};

// What the worker is forked with. keysplit-tree called setUpProcess() before
// it forked any, which the workers inherit: SIGPIPE and SIGXFSZ ignored, the
// soft limit on open files raised to the hard one, standard descriptors held.
struct WorkerSetup {
  pid_t parent = 0;                      // keysplit-tree's pid, taken before the fork
  const sigset_t* signalMask = nullptr;  // the mask keysplit-tree was started with
  int devNull = -1;                      // open on /dev/null, for standard input
  int top = -1;                          // the searched top directory, or -1
  int cwd = -1;                          // keysplit-tree's working directory
  size_t maxRuns = 1;                    // runs before it retires; 1: one process a directory
};

// The worker's ends of its three pipes.
struct WorkerPipes {
  int requests = -1;  // directories to run, after the first; -1 with maxRuns 1
  int results = -1;   // one word for each run that ended
  int output = -1;    // standard output: the runs' lines
};

// A run's end as the worker reports it: keysplit's status (0 or 1, or
// kRunNotStarted), and whether the worker retires after it.
inline constexpr uint32_t kRetiring = 1U << 8;

// The request that hands `target` to a worker.
std::string encodeRequest(const RunTarget& target);

// In the child just forked: dies with keysplit-tree (SIGKILL, also when it
// has already gone), takes /dev/null as standard input and the output pipe
// as standard output, keeps standard error, closes every other descriptor
// but its own, gets the signal mask back and runs `first`; then, until it
// retires, each directory it is sent. Each run's reason for not starting
// ("cannot enter: <reason>", "cannot start: <call>: <reason>") goes to
// standard output in place of a log line. Ends through _exit.
[[noreturn]] void becomeWorker(const WorkerSetup& setup, const WorkerPipes& pipes,
                               const RunTarget& first) noexcept;
