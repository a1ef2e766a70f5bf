#include "line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "messages.h"

namespace {

// Reads are this large at least; the buffer also has room for the longest
// line a read may have to complete.
constexpr size_t kReadSize = size_t{128} * 1024;
constexpr size_t kBufferSize = kReadSize + LineReader::kMaxLineLength + 1;

}  // namespace

LineReader::LineReader(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

bool LineReader::nextSlow(std::string_view& line) {
  for (;;) {
    if (cutLine(line)) return true;
    // Either the line feed lies past the limit, or none has come within it.
    const size_t pending = end_ - start_;
    if (pending > kMaxLineLength) break;
    // A last line without a line feed ends at the end of the file.
    if (eof_) return pending > 0 && take(line, pending, 0);
    if (!fill()) return false;
  }
  error_ = makeError(std::string(kLineTooLong));
  return false;
}

bool LineReader::fill() {
  if (kBufferSize - end_ < kReadSize) {
    // Keep only the unfinished line, at the front.
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.get() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno != EINTR) {
      error_ = systemError("read", path_, errno);
      return false;
    }
  }
}
