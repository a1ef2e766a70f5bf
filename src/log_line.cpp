#include "log_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "utf8.h"

namespace {

const customLogWriter processLogOutput;

void logPrint(std::string_view message) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // Nobody can be told when standard output fails: the run goes on as it is.
  (void)processLogOutput.Write(text);
}

}  // namespace

std::string formatTimestamp(const std::tm& when) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return buf;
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
  const std::string line = formatLogLine(p, local);
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return {n, n < 0 ? errno : 0};
}

void logInfo(std::string_view text) { logPrint(text); }

void logFatal(std::string_view message) {
  logPrint(message);
  // Nothing is open or buffered at the points where the run calls this, so a
  // plain exit does no clean-up that matters.
  std::exit(1);
}
