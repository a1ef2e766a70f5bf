// Log lines: the one output format on standard output, "<date> <time>
// <message>" with the message trimmed of white space, one line per message.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <string_view>

// One log line as the pieces it is written in: the stamp, a blank, the
// message, a line feed. Made without allocating, so that a line still goes
// out when memory has run out.
struct LogLine {
  char stamp[64];            // "YYYY-MM-DD HH:MM:SS"
  size_t stampLength;        // of `stamp`
  std::string_view message;  // trimmed; points into the text it was made from
};

// The log line for `message` at `when`: the message without leading and
// trailing Unicode white space, the breaks inside it kept.
LogLine makeLogLine(std::string_view message, const std::tm& when);

// The four pieces of `line`, in order, for writev; they point into `line`
// and into the message it was made from.
std::array<struct iovec, 4> logLinePieces(const LogLine& line);

// Writes the log line for `message`, stamped with the local time of this
// moment, to standard output, starting with one system call for the whole
// line. What a pipe does not take at once is written as it makes room, for
// a few seconds at most. A failed write is not reported: standard output is
// the only place it could be reported to.
void logInfo(std::string_view message);
