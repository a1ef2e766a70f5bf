// A 4,096-byte write buffer in front of one output file.
//
// Text goes into the buffer; when it does not fit, the buffer is filled up,
// handed to the file, and placing goes on with the rest. Text larger than an
// empty buffer goes straight to the file. After a failed write every later
// write fails with the same cause, and what the buffer holds stays unwritten.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "error.h"
#include "unique_fd.h"

class BufferedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Writes to `fd`, which it owns; `path` names the file in error messages.
  // `buffer` is kBufferSize bytes that outlive the writer, not owned by it.
  BufferedWriter(UniqueFd fd, std::string path, char* buffer);

  // Places `line` followed by one line feed.
  Error appendLine(std::string_view line) {
    // Inline for the common case: the text fits in what the buffer has left.
    if (line.size() < kBufferSize - used_ && !error_) {
      char* dst = buffer_ + used_;
      std::memcpy(dst, line.data(), line.size());
      dst[line.size()] = '\n';
      used_ += line.size() + 1;
      return {};
    }
    return appendSlow(line);
  }

  // Starts bringing in the part of the buffer the next short line goes to.
  void prefetchTail() const {
    __builtin_prefetch(buffer_ + used_, 1);
    __builtin_prefetch(buffer_ + used_ + 64, 1);
  }

  // The file's path, as messages show it.
  const std::string& path() const { return path_; }

  // Hands whatever the buffer holds to the file.
  Error flush();

  // Closes the file after flush(). A network or quota file system may report
  // a delayed write error only here, so the result is the file's last word
  // on whether its data arrived.
  Error close();

  // Closes the file without writing out what is buffered, on a path that has
  // already failed; the result of the close is not examined.
  void discard() { fd_.reset(); }

 private:
  Error appendSlow(std::string_view line);
  // Writes all of [p, p + n) to the file, continuing after short writes.
  Error writeAll(const char* p, size_t n);

  UniqueFd fd_;
  std::string path_;
  char* buffer_;
  size_t used_ = 0;
  Error error_;
};
