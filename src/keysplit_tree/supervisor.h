// The one loop that runs keysplit in many directories at once: each run in
// a worker process, forked from keysplit-tree and handed one directory after
// another, whose log line comes back through the worker's own pipe; every
// run and every worker waited for and accounted for, none left running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run_end.h"
#include "signal_channel.h"
#include "worker.h"

// What the loop has done so far, for the progress line.
struct RunCounts {
  size_t done = 0;
  size_t failed = 0;
  size_t running = 0;
};

struct SupervisorSettings {
  size_t jobs = 1;             // runs at once, at least 1
  size_t runsPerWorker = 1;    // runs a worker does before a new one takes over; 1: a process each
  int64_t timeoutNs = 0;       // a run's time limit; 0 for none
  std::string timeoutText;     // the limit as the user wrote it, for the line
  int64_t timeoutGraceNs = 0;  // from the limit's SIGTERM to SIGKILL
  int64_t stopGraceNs = 0;     // from a stop signal passed on to SIGKILL
  int devNull = -1;            // open on /dev/null, the runs' standard input
  int top = -1;                // the searched top directory, or -1
  int cwd = -1;                // keysplit-tree's working directory
  int64_t tickNs = 0;          // how often `tick` is called at least; 0 never
};

// What the loop tells and asks its owner.
struct SupervisorHooks {
  // A directory's run has ended: its index and its end, in the order runs end.
  std::function<void(size_t, const RunEnd&)> ended;
  // After each end and at least every tickNs.
  std::function<void(const RunCounts&)> tick;
  // The descriptors that lines wait on for room, and the call that writes
  // what they take once one has room: output that never holds the loop.
  std::function<void(std::vector<int>&)> outputWaits;
  std::function<void()> outputReady;
};

// What became of the directories given to runAll.
struct RunsStarted {
  size_t count = 0;    // the first `count` were run (all unless stopped)
  std::string halted;  // why the loop stopped starting runs, or empty
};

// Runs keysplit in each of `count` directories, `targetOf(i)` saying how to
// enter the i-th, in their order, at most `jobs` at once. A run that cannot
// be started while others are under way waits for one of them to end and
// is tried again; one that cannot be started on its own ends as
// "(cannot start: <call>: <reason>)".
//
// On SIGINT, SIGTERM or SIGHUP no further run starts and the signal is
// passed on to every run under way; a second one, or stopGraceNs, kills
// those still going. Should the loop itself fail, the runs under way are
// killed. Returns once every run started has ended and every worker is gone.
RunsStarted runAll(SignalChannel& signals, const SupervisorSettings& settings, size_t count,
                   const std::function<RunTarget(size_t)>& targetOf, const SupervisorHooks& hooks);
