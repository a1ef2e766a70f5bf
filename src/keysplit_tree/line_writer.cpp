#include "line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line_escape.h"
#include "progress_line.h"
#include "tree_messages.h"

namespace {

// Tags of the log's lines: whether standard output has the line too.
constexpr int kLogOnly = 0;
constexpr int kAlsoOnOutput = 1;

}  // namespace

LineWriter::LineWriter()
    : progress_(err_, STDERR_FILENO), outputIsTerminal_(::isatty(STDOUT_FILENO) == 1) {
  out_.attachInherited(STDOUT_FILENO);
  err_.attachInherited(STDERR_FILENO);
}

Error LineWriter::openLog(const std::string& path) {
  // Non-blocking, so that a FIFO without a reader fails instead of holding
  // keysplit-tree, and one whose reader is slow never holds its loop.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return makeError(fillMessage(kCannotOpenLog, path, std::strerror(errno)));
  }
  log_.attachLog(std::move(fd), path);
  logName_ = path;
  logging_ = true;
  return {};
}

void LineWriter::directory(std::string_view dir, std::string_view text, bool failed) {
  std::string line;
  appendEscaped(line, dir);
  line += ": ";
  appendEscaped(line, text);
  own(line, failed);
}

void LineWriter::own(std::string_view text, bool failed) {
  std::string line(text);
  line += '\n';
  if (!logging_ || logLost_) {
    toOutput(std::move(line));
    return;
  }
  if (failed) toOutput(line);
  log_.push(std::move(line), failed ? kAlsoOnOutput : kLogOnly);
  checkLog();
}

void LineWriter::summary(std::string_view line) { toOutput(std::string(line) + "\n"); }

void LineWriter::complain(std::string_view text) {
  std::string line = "keysplit-tree: ";
  appendEscaped(line, text);
  progress_.clear();
  err_.push(line + "\n");
}

void LineWriter::toOutput(std::string line) {
  if (outputLost_) return;
  if (outputIsTerminal_) progress_.clear();
  out_.push(std::move(line));
  checkOutput();
}

// A line that the log would not take goes to standard output instead, with
// every line after it, so that none is lost; said once.
void LineWriter::checkLog() {
  if (!log_.failed() || logLost_) return;
  logLost_ = true;
  complain(fillMessage(kCannotWriteLog, logName_, std::strerror(log_.error())));
  for (auto& [line, tag] : log_.takeQueued()) {
    if (tag == kLogOnly) toOutput(std::move(line));
  }
}

// A line that cannot be written (a full disk under the output, a closed
// pipe) is a report lost: the status must not say that all is well.
void LineWriter::checkOutput() {
  if (!out_.failed() || outputLost_) return;
  outputLost_ = true;
  (void)out_.takeQueued();
  complain(fillMessage(kCannotWriteOutput, std::strerror(out_.error())));
}

void LineWriter::flush() {
  log_.flush();
  checkLog();
  out_.flush();
  checkOutput();
  err_.flush();
}

void LineWriter::waitFds(std::vector<int>& fds) const {
  for (const OutputQueue* q : {&log_, &out_, &err_}) {
    if (const int fd = q->waitFd(); fd >= 0) fds.push_back(fd);
  }
}

bool LineWriter::pending() const {
  return (!log_.empty() && !log_.failed()) || (!out_.empty() && !out_.failed()) ||
         (!err_.empty() && !err_.failed());
}

void LineWriter::abandon(std::string_view when) {
  const auto untaken = [when](size_t n) {
    return fillMessage(kNotTaken, groupedCount(n) + (n == 1 ? " line" : " lines"), when);
  };
  if (!log_.empty() && !log_.failed() && !logLost_) {
    logLost_ = true;
    complain(fillMessage(kCannotWriteLog, logName_, untaken(log_.queued())));
    (void)log_.takeQueued();
  }
  if (!out_.empty() && !out_.failed() && !outputLost_) {
    outputLost_ = true;
    complain(fillMessage(kCannotWriteOutput, untaken(out_.queued())));
    (void)out_.takeQueued();
  }
  err_.flush();
  (void)err_.takeQueued();
}
