// Where keysplit-tree's lines go: every line to standard output, or, with a
// log, every line to the log and only the failed directories' lines to
// standard output, which cron mails.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "progress_line.h"

class LineWriter {
 public:
  // Lines to standard output; the progress line is taken off the terminal
  // before each.
  explicit LineWriter(ProgressLine& progress)
      : progress_(progress), outputIsTerminal_(::isatty(STDOUT_FILENO) == 1) {}

  // From now on, every line goes to `logFd`, open for appending, and only
  // failed ones to standard output; `logName` names the log in the line
  // that reports a failure to write it.
  void setLog(int logFd, std::string logName) {
    logFd_ = logFd;
    logName_ = std::move(logName);
  }

  // The line "<dir>: <text>" of a directory, both escaped.
  void directory(std::string_view dir, std::string_view text, bool failed);

  // A line of keysplit-tree's own, already escaped where it holds names,
  // among the directories' lines.
  void own(std::string_view line, bool failed);

  // A line on standard output only, after every directory's line.
  void summary(std::string_view line);

  // True once a line could not be written to standard output.
  bool outputLost() const { return outputLost_; }
  // True once a line could not be written to the log.
  bool logLost() const { return logLost_; }

 private:
  void emit(std::string line, bool failed);
  void toOutput(const std::string& line);

  int logFd_ = -1;
  std::string logName_;
  ProgressLine& progress_;
  bool outputIsTerminal_;  // where the progress line may be too
  bool outputLost_ = false;
  bool logLost_ = false;
};
