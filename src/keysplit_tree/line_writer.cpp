#include "line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line_escape.h"
#include "write_whole.h"

namespace {

// How long a line may wait for a full, non-blocking standard output.
constexpr int kPatienceMs = 5000;

bool writeLine(int fd, const std::string& line) {
  struct iovec piece = {const_cast<char*>(line.data()), line.size()};
  return writeWhole(fd, &piece, 1, kPatienceMs);
}

}  // namespace

void LineWriter::directory(std::string_view dir, std::string_view text, bool failed) {
  std::string line;
  appendEscaped(line, dir);
  line += ": ";
  appendEscaped(line, text);
  emit(std::move(line), failed);
}

void LineWriter::own(std::string_view line, bool failed) { emit(std::string(line), failed); }

void LineWriter::summary(std::string_view line) { toOutput(std::string(line) + "\n"); }

void LineWriter::emit(std::string line, bool failed) {
  line += '\n';
  if (logFd_ >= 0 && !logLost_) {
    if (writeLine(logFd_, line)) {
      if (failed) toOutput(line);
      return;
    }
    // From here on every line goes to standard output, so that none is lost.
    logLost_ = true;
    std::string report = "keysplit-tree: cannot write the log ";
    appendEscaped(report, logName_);
    report += std::string(": ") + std::strerror(errno) + "\n";
    progress_.clear();
    (void)writeLine(STDERR_FILENO, report);
  }
  toOutput(line);
}

void LineWriter::toOutput(const std::string& line) {
  if (outputLost_) return;
  if (outputIsTerminal_) progress_.clear();
  // A line that cannot be written (a full disk under the output) is a
  // report lost: the status must not say that all is well.
  if (writeLine(STDOUT_FILENO, line)) return;
  outputLost_ = true;
  const std::string report =
      std::string("keysplit-tree: cannot write to standard output: ") + std::strerror(errno) + "\n";
  progress_.clear();
  (void)writeLine(STDERR_FILENO, report);
}
