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

std::string_view dropFinalCr(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  return {p, n};
}

}  // namespace

LineReader::LineReader(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

bool LineReader::nextSlow(std::string_view& line) {
  for (;;) {
    const char* base = buffer_.get();
    const size_t pending = end_ - start_;
    const void* lf = std::memchr(base + start_ + scanned_, '\n', pending - scanned_);
    if (lf) {
      const size_t length = static_cast<const char*>(lf) - (base + start_);
      if (length > kMaxLineLength) break;
      line = dropFinalCr(base + start_, length);
      start_ += length + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = pending;
    if (pending > kMaxLineLength) break;
    if (eof_) {
      if (pending == 0) return false;
      line = dropFinalCr(base + start_, pending);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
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
