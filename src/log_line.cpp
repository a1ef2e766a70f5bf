#include "log_line.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "utf8.h"

namespace {

// "YYYY-MM-DD HH:MM:SS" into `buf`; returns its length.
size_t formatTimestamp(const std::tm& when, char (&buf)[64]) {
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900,
                    when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
}

// Writes the pieces of one log line to standard output with one system call.
void writeLine(const struct iovec* pieces, int count) {
  ssize_t n;
  do {
    n = count == 1 ? ::write(STDOUT_FILENO, pieces[0].iov_base, pieces[0].iov_len)
                   : ::writev(STDOUT_FILENO, pieces, count);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

std::string formatLogLine(std::string_view message, const std::tm& when) {
  const std::string_view trimmed = trimUnicodeSpace(message);
  char stamp[64];
  const size_t stampLength = formatTimestamp(when, stamp);
  std::string line;
  line.reserve(stampLength + trimmed.size() + 2);
  line.append(stamp, stampLength).append(" ").append(trimmed).append("\n");
  return line;
}

void logInfo(std::string_view message) {
  // The zone is read now, so a TZ that the environment file set applies.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  try {
    const std::string line = formatLogLine(message, local);
    const struct iovec whole = {const_cast<char*>(line.data()), line.size()};
    writeLine(&whole, 1);
  } catch (const std::bad_alloc&) {
    // No memory left for the line: its pieces go out in one writev instead,
    // which reaches standard output as one piece just the same.
    char stamp[64];
    const size_t stampLength = formatTimestamp(local, stamp);
    const std::string_view trimmed = trimUnicodeSpace(message);
    char blank[] = " ", lineFeed[] = "\n";
    const struct iovec pieces[] = {{stamp, stampLength},
                                   {blank, 1},
                                   {const_cast<char*>(trimmed.data()), trimmed.size()},
                                   {lineFeed, 1}};
    writeLine(pieces, 4);
  }
}

void logFatal(std::string_view message) {
  logInfo(message);
  // Nothing is open or buffered at the points where the run calls this, so a
  // plain exit does no clean-up that matters.
  std::exit(1);
}
