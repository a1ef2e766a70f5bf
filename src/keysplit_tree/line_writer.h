// Where keysplit-tree's lines go: every line to standard output, or, with a
// log, every line to the log and only the failed directories' lines to
// standard output, which cron mails. Its own complaints go to standard
// error. None of them is written with a wait: each goes into a queue that
// is written as its descriptor takes it, and the loop waits for room with
// everything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "output_queue.h"
#include "progress_line.h"

class LineWriter {
 public:
  // Lines to standard output, complaints and the progress line (drawn only
  // when standard error is a terminal) to standard error.
  LineWriter();

  // From now on, every line goes to the log FILE `path`, opened for
  // appending (a FIFO without a reader refused), and only failed ones to
  // standard output. Fails with the line's reason, "cannot open the log
  // FILE: <reason>".
  Error openLog(const std::string& path);

  ProgressLine& progress() { return progress_; }

  // The line "<dir>: <text>" of a directory, both escaped.
  void directory(std::string_view dir, std::string_view text, bool failed);

  // A line of keysplit-tree's own, already escaped where it holds names,
  // among the directories' lines.
  void own(std::string_view line, bool failed);

  // A line on standard output only, after every directory's line.
  void summary(std::string_view line);

  // "keysplit-tree: <text>" on standard error, names in it escaped.
  void complain(std::string_view text);

  // Writes what the descriptors take now.
  void flush();

  // Adds the descriptors that have lines waiting for room to `fds`.
  void waitFds(std::vector<int>& fds) const;

  // Whether lines are still queued anywhere.
  bool pending() const;

  // Gives up on every line still queued: a reader that took none of them in
  // the time it was given (`when`: "within 5 s", say). Counts them as lost,
  // and says so on standard error where that can still be written.
  void abandon(std::string_view when);

  // True once a line could not be written to standard output.
  bool outputLost() const { return outputLost_; }
  // True once a line could not be written to the log.
  bool logLost() const { return logLost_; }

 private:
  void toOutput(std::string line);
  void checkLog();
  void checkOutput();

  OutputQueue out_;
  OutputQueue err_;
  OutputQueue log_;
  std::string logName_;
  bool logging_ = false;
  ProgressLine progress_;
  bool outputIsTerminal_;  // where the progress line may be too
  bool outputLost_ = false;
  bool logLost_ = false;
};
