#include "log_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "utf8.h"
#include "write_whole.h"

namespace {

// How long a line may wait for standard output to take it, in all. A reader
// that is merely behind catches up well within it; one that never reads
// must not hold the run, whose outcome is already decided.
constexpr int kPatienceMs = 5000;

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
  (void)writeWhole(STDOUT_FILENO, pieces.data(), static_cast<int>(pieces.size()), kPatienceMs);
}
