// Lines for a descriptor whose reader may be slow or stop reading: they are
// queued and written as the descriptor takes them, so that no write ever
// holds keysplit-tree's loop, whose signals and time limits must act on time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>

#include "unique_fd.h"

class OutputQueue {
 public:
  OutputQueue() = default;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Writes to `fd`, a descriptor keysplit-tree was given (a standard
  // stream). Where waiting could be needed (a pipe, a FIFO, a terminal), it
  // writes through a description of its own, opened again through /proc
  // without blocking: making the given one non-blocking would change it for
  // every process that shares it, the shell's terminal among them. A socket
  // is written with MSG_DONTWAIT. Without /proc a pipe takes at most
  // PIPE_BUF bytes a write, and only when it has room, which never waits
  // either. A file or another device is written as it is: it never waits
  // on a reader.
  void attachInherited(int fd);

  // Writes to `path`, which keysplit-tree opened itself as `fd` (non-
  // blocking, appending), and opens it anew before a line whenever `path`
  // no longer leads to the file held: renamed or removed by a rotation, or
  // replaced. Fails like write, with `failed()`.
  void attachLog(UniqueFd fd, std::string path);

  // Queues `line` and writes what the descriptor takes at once. `tag` is
  // kept with it for whoever takes back what could not be written.
  void push(std::string line, int tag = 0);

  // Writes what the descriptor takes now, without waiting.
  void flush();

  // The descriptor to wait on for room while lines are queued, or -1 when
  // nothing is queued or waiting cannot help.
  int waitFd() const;

  bool empty() const { return lines_.empty(); }
  size_t queued() const { return lines_.size(); }

  // True once a write failed for another reason than a full descriptor;
  // `error()` is its errno. Nothing is written after it.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  // Takes back every line still queued (the first perhaps partly written),
  // with its tag.
  std::deque<std::pair<std::string, int>> takeQueued();

 private:
  enum class Way { kNone, kWrite, kSend, kSmallPieces };

  // Before a line of the log: the held file is the one `path_` names, or
  // it is opened anew; false, with error_ set, when that fails.
  bool logStillNamed();
  ssize_t writeSome(const char* data, size_t size);

  Way way_ = Way::kNone;
  int fd_ = -1;       // where the bytes go
  UniqueFd own_;      // a description of its own, when there is one
  std::string path_;  // the log's name, for a log
  std::deque<std::pair<std::string, int>> lines_;
  size_t written_ = 0;  // bytes of the first line already written
  int error_ = 0;
};
