// Cuts a file into lines: bytes up to a line feed, with one carriage return
// before it (or at the very end of an unterminated last line) dropped.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

class LineReader {
 public:
  // Longest line accepted, counted before its line feed and including a
  // carriage return there.
  static constexpr size_t kMaxLineLength = 65535;

  // Reads from `fd` (not owned); `path` names it in error messages.
  LineReader(int fd, std::string path);

  // Sets lines[0, n) to the next n lines, 1 <= n <= `max`, all of them valid
  // until the next call, and returns n; returns 0 at the end of the input or
  // on failure, which error() tells apart. A call reads from the file only
  // for its first line, so a failure to read is met only once every line
  // handed out before it has been dealt with.
  size_t nextLines(std::string_view* lines, size_t max) {
    if (max == 0 || !(nextBuffered(lines[0]) || nextSlow(lines[0]))) return 0;
    size_t n = 1;
    while (n < max && nextBuffered(lines[n])) ++n;
    return n;
  }

  // The read failure that stopped nextLines(), or success at a clean end.
  const Error& error() const { return error_; }

 private:
  // The next line when the buffer already holds all of it; otherwise false,
  // with nothing delivered.
  bool nextBuffered(std::string_view& line) {
    const char* begin = buffer_.get() + start_;
    const void* lf = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
    if (!lf) {
      scanned_ = end_ - start_;
      return false;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - begin);
    if (length > kMaxLineLength) return false;
    line = {begin, length > 0 && begin[length - 1] == '\r' ? length - 1 : length};
    start_ += length + 1;
    scanned_ = 0;
    return true;
  }
  // The next line, reading more of the file as needed.
  bool nextSlow(std::string_view& line);
  bool fill();

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;    // first byte not yet delivered
  size_t end_ = 0;      // end of the bytes read so far
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  Error error_;
};
