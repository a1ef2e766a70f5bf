#include "log_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "utf8.h"

namespace {

// How long a line may wait for standard output to take it, in all. A reader
// that is merely behind catches up well within it; one that never reads
// must not hold the run, whose outcome is already decided.
constexpr int kPatienceMs = 5000;

int elapsedMs(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - since.tv_sec) * 1000 +
                          (now.tv_nsec - since.tv_nsec) / 1000000);
}

// Drops the first `n` bytes from the pieces at `piece`, and then every empty
// piece at the front.
void consume(struct iovec*& piece, int& count, size_t n) {
  while (count > 0 && n >= piece->iov_len) {
    n -= piece->iov_len;
    ++piece;
    --count;
  }
  if (count > 0) {
    piece->iov_base = static_cast<char*>(piece->iov_base) + n;
    piece->iov_len -= n;
  }
}

// Writes the pieces whole to `fd`: after a partial write the rest follows,
// and a non-blocking descriptor that is full is waited on until it takes
// more. Gives up on any other failure, on a write that takes nothing, and
// after kPatienceMs.
void writeWhole(int fd, struct iovec* piece, int count) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  consume(piece, count, 0);
  while (count > 0) {
    const ssize_t n = ::writev(fd, piece, count);
    if (n > 0) {
      consume(piece, count, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const int left = kPatienceMs - elapsedMs(start);
    if (left <= 0) return;
    struct pollfd ready = {fd, POLLOUT, 0};
    if (::poll(&ready, 1, left) < 0 && errno != EINTR) return;
  }
}

}  // namespace

LogLine makeLogLine(std::string_view message, const std::tm& when) {
  LogLine line{};
  const int n = std::snprintf(line.stamp, sizeof line.stamp, "%04d-%02d-%02d %02d:%02d:%02d",
                              when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                              when.tm_min, when.tm_sec);
  line.stampLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line.stamp - 1);
  line.message = trimUnicodeSpace(message);
  return line;
}

std::array<struct iovec, 4> logLinePieces(const LogLine& line) {
  static const char kBlank[] = " ", kLineFeed[] = "\n";
  // writev takes the pieces as writable but only reads them.
  return {{{const_cast<char*>(line.stamp), line.stampLength},
           {const_cast<char*>(kBlank), 1},
           {const_cast<char*>(line.message.data()), line.message.size()},
           {const_cast<char*>(kLineFeed), 1}}};
}

void logInfo(std::string_view message) {
  // The zone is read now, so a TZ that the environment file set applies.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const LogLine line = makeLogLine(message, local);
  std::array<struct iovec, 4> pieces = logLinePieces(line);
  writeWhole(STDOUT_FILENO, pieces.data(), static_cast<int>(pieces.size()));
}

void logFatal(std::string_view message) {
  logInfo(message);
  // Nothing is open or buffered at the points where the run calls this, so a
  // plain exit does no clean-up that matters.
  std::exit(1);
}
