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

  // Sets `line` to the next line, valid until the next call. Returns false at
  // the end of the input or on failure; error() tells which.
  bool next(std::string_view& line) {
    // Inline for the common case: a whole line already in the buffer.
    const char* begin = buffer_.get() + start_;
    const void* lf = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
    if (lf) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      if (length <= kMaxLineLength) {
        line = {begin, length > 0 && begin[length - 1] == '\r' ? length - 1 : length};
        start_ += length + 1;
        scanned_ = 0;
        return true;
      }
    }
    return nextSlow(line);
  }

  // The read failure that stopped next(), or success at a clean end.
  const Error& error() const { return error_; }

 private:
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
