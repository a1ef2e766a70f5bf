#include "buffered_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "messages.h"

BufferedWriter::BufferedWriter(UniqueFd fd, std::string path)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

Error BufferedWriter::appendSlow(std::string_view line) {
  // The text is `line` then "\n"; `rest` and `lfLeft` say what of it is
  // still to be placed. A direct write only ever starts with the line feed
  // still pending, since the buffer is empty only before placing begins or
  // after a flush that left more than a buffer's worth.
  std::string_view rest = line;
  bool lfLeft = true;
  auto left = [&] { return rest.size() + (lfLeft ? 1 : 0); };
  while (left() > kBufferSize - used_ && !error_) {
    if (used_ == 0) {
      if (Error err = writeAll(rest.data(), rest.size())) {
        error_ = std::move(err);
        break;
      }
      rest.remove_prefix(rest.size());
      if (Error err = writeAll("\n", 1)) {
        error_ = std::move(err);
        break;
      }
      lfLeft = false;
    } else {
      const size_t take = std::min(rest.size(), kBufferSize - used_);
      std::memcpy(buffer_.get() + used_, rest.data(), take);
      used_ += take;
      rest.remove_prefix(take);
      // A failure is kept in error_, which ends the loop and is returned below.
      (void)flush();
    }
  }
  if (error_) return error_;
  std::memcpy(buffer_.get() + used_, rest.data(), rest.size());
  used_ += rest.size();
  if (lfLeft) buffer_[used_++] = '\n';
  return {};
}

Error BufferedWriter::flush() {
  if (error_) return error_;
  if (used_ == 0) return {};
  if (Error err = writeAll(buffer_.get(), used_)) {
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
