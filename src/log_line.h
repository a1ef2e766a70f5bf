// Log lines: the one output format on standard output, "<date> <time>
// <message>" with the message trimmed of white space, one line per message.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The log line for `message` at `when`: "YYYY-MM-DD HH:MM:SS", a blank, the
// message without leading and trailing Unicode white space, a line feed.
std::string formatLogLine(std::string_view message, const std::tm& when);

// Writes the log line for `message`, stamped with the local time of this
// moment, to standard output in one system call. A failed write is not
// reported: standard output is the only place it could be reported to.
void logInfo(std::string_view message);

// Writes the log line for `message` and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);
