// How a run ended, told in the line that stands in for the directory's log
// line: the rules in one place, apart from the loop that gathers the facts.
#pragma once

#include <string>

// The exit status of a run that could not enter its directory or set itself
// up; it has written the reason to standard output instead of a log line.
// keysplit's own run ends with 0 or 1 only.
inline constexpr int kRunNotStarted = 255;

// What the loop knows of a run once it is over.
struct RunFacts {
  // How it ended: with a status (keysplit's, or kRunNotStarted), or its
  // process killed by a signal.
  bool killed = false;
  int code = 0;             // the status, or the signal
  std::string output;       // what it wrote to standard output
  bool outputLost = false;  // its output could not be read; `output` says why
  bool timedOut = false;    // keysplit-tree stopped it at its time limit
  int stoppedBy = 0;        // the stop signal keysplit-tree passed on to it
};

// The directory's line, and whether the run succeeded.
struct RunEnd {
  std::string line;  // the log line, or a text in parentheses; not escaped
  bool succeeded = false;
};

// The line for a run ended as `facts` say; `timeoutText` is --timeout as the
// user wrote it. A run succeeded only with status 0 and its line read: one
// whose line was lost is listed as failed and runs again, which redoes the
// same work.
RunEnd endOf(const RunFacts& facts, const std::string& timeoutText);
