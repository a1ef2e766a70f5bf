// The progress line on a terminal: "keysplit-tree: 120 of 1,000 done, 2
// failed, 2 running, 0:12", drawn on standard error in place and cleared at
// the end, so that standard output keeps only the directories' lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output_queue.h"

class ProgressLine {
 public:
  // Draws through `err`, standard error's queue, only when `fd`, standard
  // error, is a terminal.
  ProgressLine(OutputQueue& err, int fd);

  bool shown() const { return enabled_; }

  // Redraws the line for `done` of `total` directories, at most ten times a
  // second unless `now` is set. A terminal that has not taken what came
  // before is not given more: the line is a convenience, never a wait.
  void draw(size_t done, size_t total, size_t failed, size_t running, bool now = false);

  // Takes the line off the terminal, so that another line can be written;
  // the next draw puts it back.
  void clear();

 private:
  OutputQueue& err_;
  bool enabled_;
  bool visible_ = false;
  int64_t started_;
  int64_t lastDrawn_ = 0;
};

// `n` with a comma between groups of three digits: "1,000".
std::string groupedCount(size_t n);
