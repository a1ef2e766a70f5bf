#include "buffered_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "messages.h"

BufferedWriter::BufferedWriter(UniqueFd fd, std::string path, char* buffer)
    : fd_(std::move(fd)), path_(std::move(path)), buffer_(buffer) {}

Error BufferedWriter::appendSlow(std::string_view line) {
  // The text is `line` then "\n"; `rest` is what of the line is still to be
  // placed, its line feed always after it. A text that does not fit fills
  // the buffer exactly, since it is at least as long as the room left.
  std::string_view rest = line;
  while (rest.size() + 1 > kBufferSize - used_ && !error_) {
    if (used_ == 0) {
      // The file gets the rest of the text, line feed included, in one write
      // as it would from a single piece of memory. Such lines are rare (over
      // 4,095 bytes), so the copy costs nothing that shows.
      const size_t n = rest.size() + 1;
      const auto text = std::make_unique_for_overwrite<char[]>(n);
      std::memcpy(text.get(), rest.data(), rest.size());
      text[rest.size()] = '\n';
      if (Error err = writeAll(text.get(), n)) error_ = std::move(err);
      return error_;
    }
    const size_t take = kBufferSize - used_;
    std::memcpy(buffer_ + used_, rest.data(), take);
    used_ += take;
    rest.remove_prefix(take);
    // A failure is kept in error_, which ends the loop and is returned below.
    (void)flush();
  }
  if (error_) return error_;
  std::memcpy(buffer_ + used_, rest.data(), rest.size());
  used_ += rest.size();
  buffer_[used_++] = '\n';
  return {};
}

Error BufferedWriter::flush() {
  if (error_) return error_;
  if (used_ == 0) return {};
  if (Error err = writeAll(buffer_, used_)) {
    error_ = std::move(err);
    return error_;
  }
  used_ = 0;
  return {};
}

Error BufferedWriter::close() {
  if (const int err = fd_.close()) return systemError("close", path_, err);
  return {};
}

Error BufferedWriter::writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd_.get(), p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    if (done == 0) return fileError("write", path_, kNoBytesWritten);
    p += done;
    n -= static_cast<size_t>(done);
  }
  return {};
}
