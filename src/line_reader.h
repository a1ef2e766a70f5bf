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
    if (max == 0 || !(cutLine(lines[0]) || nextSlow(lines[0]))) return 0;
    size_t n = 1;
    while (n < max && cutLine(lines[n])) ++n;
    return n;
  }

  // The read failure that stopped nextLines(), or success at a clean end.
  const Error& error() const { return error_; }

 private:
  // The next line when the buffer holds all of it, up to its line feed;
  // otherwise false, with nothing delivered and scanned_ past the bytes
  // known to hold no line feed. Both paths cut their lines here and in
  // take(), inline for the common case.
  bool cutLine(std::string_view& line) {
    const char* begin = buffer_.get() + start_;
    const void* lf = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
    if (!lf) {
      scanned_ = end_ - start_;
      return false;
    }
    return take(line, static_cast<size_t>(static_cast<const char*>(lf) - begin), 1);
  }
  // Delivers the `length` bytes at start_ as a line, without a carriage
  // return at their end, and moves past them and the `skip` bytes after
  // them; false, delivering nothing, for a line longer than kMaxLineLength.
  bool take(std::string_view& line, size_t length, size_t skip) {
    if (length > kMaxLineLength) return false;
    const char* begin = buffer_.get() + start_;
    line = {begin, length > 0 && begin[length - 1] == '\r' ? length - 1 : length};
    start_ += length + skip;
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
