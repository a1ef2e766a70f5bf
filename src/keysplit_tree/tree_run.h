// keysplit-tree's run: the directories found or given, their lists, the
// runs, their lines, and the exit status.
#pragma once

#include "options.h"

// The statuses besides 0 (every directory succeeded, the whole tree was
// searched), 1 (a directory failed, a part of the tree could not be
// searched, nothing was found, or a line could not be written to standard
// output) and 128 + N (stopped by signal N).
inline constexpr int kTreeRefused = 2;  // not started, or a list, log or metrics file not written

// What decides the exit status once the runs are over.
struct TreeOutcome {
  int stopSignal = 0;         // the signal that stopped keysplit-tree, or 0
  bool allSucceeded = false;  // every directory found or given succeeded
  bool halted = false;        // the loop could no longer wait for its runs
  bool filesWritten = true;   // the lists and the metrics
  bool logLost = false;       // a line did not go into the log
  bool outputLost = false;    // a line did not go to standard output
};

// The exit status `outcome` calls for: a stop wins, then a file or log line
// not written (2), then anything short of a full success (1).
int treeExitStatus(const TreeOutcome& outcome);

// How keysplit-tree ended: its status, and the stop signal it must die of
// to tell its parent that it was stopped, or 0.
struct TreeEnd {
  int status = 0;
  int stopSignal = 0;
};

// Does all of it with `options`.
TreeEnd runTree(TreeOptions options);
