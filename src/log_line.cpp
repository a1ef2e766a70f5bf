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

const customLogWriter processLogOutput;

void logPrint(std::string_view message) {
  // The logger's line feed would only be trimmed off again, so the message
  // goes as it is, without a copy that could fail for want of memory.
  // Nobody can be told when standard output fails: the run goes on as it is.
  (void)processLogOutput.Write(message);
}

// "YYYY-MM-DD HH:MM:SS" into `buf`; returns its length.
size_t formatTimestampInto(const std::tm& when, char (&buf)[64]) {
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900,
                    when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
}

// Writes the pieces of one log line to standard output with one system call.
ssize_t writeLine(const struct iovec* pieces, int count) {
  ssize_t n;
  do {
    n = count == 1 ? ::write(STDOUT_FILENO, pieces[0].iov_base, pieces[0].iov_len)
                   : ::writev(STDOUT_FILENO, pieces, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::string formatTimestamp(const std::tm& when) {
  char buf[64];
  return std::string(buf, formatTimestampInto(when, buf));
}

std::string formatLogLine(std::string_view message, const std::tm& when) {
  const std::string_view trimmed = trimUnicodeSpace(message);
  std::string line = formatTimestamp(when);
  line.reserve(line.size() + trimmed.size() + 2);
  line.push_back(' ');
  line.append(trimmed);
  line.push_back('\n');
  return line;
}

LogWriteResult customLogWriter::Write(std::string_view p) const {
  // The zone is read now, so a TZ that the environment file set applies.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  ssize_t n;
  try {
    std::string line = formatLogLine(p, local);
    const struct iovec whole = {line.data(), line.size()};
    n = writeLine(&whole, 1);
  } catch (const std::bad_alloc&) {
    // No memory left for the line: its pieces go out in one writev instead,
    // which reaches standard output as one piece just the same.
    char stamp[64];
    const size_t stampLength = formatTimestampInto(local, stamp);
    const std::string_view trimmed = trimUnicodeSpace(p);
    char blank[] = " ", lineFeed[] = "\n";
    const struct iovec pieces[] = {{stamp, stampLength},
                                   {blank, 1},
                                   {const_cast<char*>(trimmed.data()), trimmed.size()},
                                   {lineFeed, 1}};
    n = writeLine(pieces, 4);
  }
  return {n, n < 0 ? errno : 0};
}

void logInfo(std::string_view text) { logPrint(text); }

void logFatal(std::string_view message) {
  logPrint(message);
  // Nothing is open or buffered at the points where the run calls this, so a
  // plain exit does no clean-up that matters.
  std::exit(1);
}
