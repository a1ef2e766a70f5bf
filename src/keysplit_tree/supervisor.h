// The one loop that runs keysplit in many directories at once: each run a
// forked process whose log line comes back through its own pipe, every run
// waited for and accounted for, none left running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "name_table.h"
#include "signal_channel.h"

// How a run ended: the line to show in place of the directory's log line,
// and whether it succeeded (exit status 0).
struct RunEnd {
  std::string line;  // the log line, or a text in parentheses; not escaped
  bool succeeded = false;
};

// What the loop has done so far, for the progress line.
struct RunCounts {
  size_t done = 0;
  size_t failed = 0;
  size_t running = 0;
};

struct SupervisorSettings {
  size_t jobs = 1;          // runs at once, at least 1
  int64_t timeoutNs = 0;    // a run's time limit; 0 for none
  std::string timeoutText;  // the limit as the user wrote it, for the line
  int devNull = -1;         // open on /dev/null, the runs' standard input
  int64_t tickNs = 0;       // how often `tick` is called at least; 0 never
};

// A run stopped by keysplit-tree's limit gets SIGTERM, then SIGKILL after
// this long.
inline constexpr int64_t kTimeoutGraceNs = 5'000'000'000;
// After a stop signal, runs still going this long after it was passed on
// are killed.
inline constexpr int64_t kStopGraceNs = 10'000'000'000;

// What became of the directories given to Supervisor::runAll.
struct RunsStarted {
  size_t count = 0;    // the first `count` were run (all unless stopped)
  std::string halted;  // why the loop stopped starting runs, or empty
};

class Supervisor {
 public:
  Supervisor(SignalChannel& signals, const SupervisorSettings& settings)
      : signals_(signals), settings_(settings) {}

  // Runs keysplit in each of `dirs`, in their order, at most `jobs` at once,
  // and calls `ended` with a directory's index and its run's end as each run
  // ends, in the order they end, and `tick` after each end and at least
  // every tickNs. A run that cannot be started while others are under way
  // waits for one of them to end and is tried again; one that cannot be
  // started on its own ends as "(cannot start: <call>: <reason>)".
  //
  // On SIGINT, SIGTERM or SIGHUP no further run starts and the signal is
  // passed on to every run under way; a second one, or kStopGraceNs, kills
  // those still going. Should the loop itself fail, the runs under way are
  // killed. Returns once every run started has ended.
  RunsStarted runAll(const NameTable& dirs, const std::function<void(size_t, const RunEnd&)>& ended,
                     const std::function<void(const RunCounts&)>& tick);

 private:
  SignalChannel& signals_;
  SupervisorSettings settings_;
};
