#include "progress_line.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int64_t kRedrawNs = 100'000'000;

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Writes `text` whole to `fd`, or gives up quietly: the progress line is a
// convenience, never worth a failure.
void put(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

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
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

ProgressLine::ProgressLine(int fd) : fd_(fd), enabled_(::isatty(fd) == 1), started_(nowNs()) {}

void ProgressLine::draw(size_t done, size_t total, size_t failed, size_t running, bool now) {
  if (!enabled_) return;
  const int64_t t = nowNs();
  if (!now && visible_ && t - lastDrawn_ < kRedrawNs) return;
  lastDrawn_ = t;
  // A carriage return back to the start, the line, and the rest of the
  // previous one erased.
  put(fd_, "\rkeysplit-tree: " + groupedCount(done) + " of " + groupedCount(total) + " done, " +
               groupedCount(failed) + " failed, " + groupedCount(running) + " running, " +
               elapsed(t - started_) + "\x1b[K");
  visible_ = true;
}

void ProgressLine::clear() {
  if (!visible_) return;
  put(fd_, "\r\x1b[K");
  visible_ = false;
}
