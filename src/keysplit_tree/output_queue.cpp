#include "output_queue.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// A description of its own for what `fd` stands for, non-blocking; invalid
// where /proc is missing or the file may not be opened again by this user.
UniqueFd openedAgain(int fd, int extraFlags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
}

// A pseudo-terminal's master: opening it again would make a new terminal.
bool isTerminalMaster(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

}  // namespace

void OutputQueue::attachInherited(int fd) {
  fd_ = fd;
  way_ = Way::kWrite;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSend;
  } else if (S_ISFIFO(st.st_mode)) {
    own_ = openedAgain(fd, 0);
    if (own_.valid()) {
      fd_ = own_.get();
    } else {
      way_ = Way::kSmallPieces;
    }
  } else if (S_ISCHR(st.st_mode) && ::isatty(fd) == 1 && !isTerminalMaster(fd)) {
    // A terminal stopped by its user (^S) takes nothing until started again.
    own_ = openedAgain(fd, O_NOCTTY);
    if (own_.valid()) fd_ = own_.get();
  }
}

void OutputQueue::attachLog(UniqueFd fd, std::string path) {
  own_ = std::move(fd);
  fd_ = own_.get();
  path_ = std::move(path);
  way_ = Way::kWrite;
}

void OutputQueue::push(std::string line, int tag) {
  lines_.emplace_back(std::move(line), tag);
  flush();
}

bool OutputQueue::logStillNamed() {
  struct stat named, held;
  if (::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    return true;
  }
  // Non-blocking as at the first open: a FIFO put in its place without a
  // reader fails rather than holding the loop.
  UniqueFd again(
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!again.valid()) {
    error_ = errno;
    return false;
  }
  own_ = std::move(again);
  fd_ = own_.get();
  return true;
}

ssize_t OutputQueue::writeSome(const char* data, size_t size) {
  switch (way_) {
    case Way::kSend:
      return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kSmallPieces: {
      // A pipe with room for one more page takes a write of PIPE_BUF bytes
      // or fewer at once, so a blocking one cannot wait.
      struct pollfd room = {fd_, POLLOUT, 0};
      const int ready = ::poll(&room, 1, 0);
      if (ready <= 0) {
        if (ready == 0) errno = EAGAIN;
        return -1;
      }
      // Without room the reader is gone (POLLERR), which the write says.
      return ::write(fd_, data, size < PIPE_BUF ? size : PIPE_BUF);
    }
    case Way::kWrite:
    case Way::kNone:
      break;
  }
  return ::write(fd_, data, size);
}

void OutputQueue::flush() {
  while (!lines_.empty() && error_ == 0 && way_ != Way::kNone) {
    const std::string& line = lines_.front().first;
    if (written_ == 0 && !path_.empty() && !logStillNamed()) return;
    const ssize_t n = writeSome(line.data() + written_, line.size() - written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) error_ = errno;
      return;
    }
    if (n == 0) {
      error_ = EIO;
      return;
    }
    written_ += static_cast<size_t>(n);
    if (written_ == line.size()) {
      lines_.pop_front();
      written_ = 0;
    }
  }
}

int OutputQueue::waitFd() const {
  return lines_.empty() || error_ != 0 || way_ == Way::kNone ? -1 : fd_;
}

std::deque<std::pair<std::string, int>> OutputQueue::takeQueued() {
  written_ = 0;
  return std::exchange(lines_, {});
}
