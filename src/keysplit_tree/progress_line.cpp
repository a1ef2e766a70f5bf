/*
 * Draws and erases a single terminal line through the shared error queue, with `visible_`
 * recording whether there is one to erase. Both operations do nothing when standard error is not a
 * terminal.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "clock.h"

namespace {

constexpr int64_t kRedrawNs = 100'000'000;

// Elapsed time as "M:SS" or "H:MM:SS".
std::string elapsed(int64_t ns) {
  const long seconds = static_cast<long>(ns / 1'000'000'000);
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace

std::string groupedCount(size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right so that positions still to come do not shift: 1234567 becomes 1234,567,
  // then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

ProgressLine::ProgressLine(OutputQueue& err, int fd)
    : err_(err), enabled_(::isatty(fd) == 1), started_(monotonicNs()) {}

void ProgressLine::draw(size_t done, size_t total, size_t failed, size_t running, bool now) {
  if (!enabled_ || !err_.empty()) return;
  const int64_t t = monotonicNs();
  // After clear() the line is not visible, so the next draw skips the interval and restores it at
  // once.
  if (!now && visible_ && t - lastDrawn_ < kRedrawNs) return;
  lastDrawn_ = t;
  // A carriage return back to the start, the line, and the rest of the
  // previous one erased.
  err_.push("\rkeysplit-tree: " + groupedCount(done) + " of " + groupedCount(total) + " done, " +
            groupedCount(failed) + " failed, " + groupedCount(running) + " running, " +
            elapsed(t - started_) + "\x1b[K");
  visible_ = true;
}

// Queues the erasure even behind unwritten text, unlike draw, since the line drawn earlier must
// still go.
void ProgressLine::clear() {
  if (!visible_) return;
  err_.push("\r\x1b[K");
  visible_ = false;
}
