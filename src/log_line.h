// Log lines: the one output format on standard output, "<date> <time>
// <message>" with the message trimmed of white space, one line per message.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

// The result of one write to standard output.
struct LogWriteResult {
  ssize_t n;  // bytes of the whole log line written, or -1
  int err;    // errno of a failed write, 0 otherwise
};

// The sink of the process logger.
struct customLogWriter {
  // Writes the log line for message `p` to standard output in one write
  // call, stamped with the local time of this moment.
  LogWriteResult Write(std::string_view p) const;
};

// "YYYY-MM-DD HH:MM:SS" for `when`.
std::string formatTimestamp(const std::tm& when);

// The whole log line for `message` at `when`: timestamp, blank, the message
// without leading and trailing Unicode white space, line feed.
std::string formatLogLine(std::string_view message, const std::tm& when);

// Hands a message to the process logger, which adds the line feed it lacks.
void logInfo(std::string_view text);

// Logs `message` and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);
