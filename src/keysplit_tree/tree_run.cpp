#include "tree_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "directory_walk.h"
#include "line_escape.h"
#include "line_writer.h"
#include "metrics_text.h"
#include "name_table.h"
#include "output_targets.h"
#include "process_setup.h"
#include "progress_line.h"
#include "replaced_file.h"
#include "signal_channel.h"
#include "supervisor.h"
#include "unique_fd.h"

namespace {

// How often the walk looks for a stop signal, in directories.
constexpr unsigned kWalkSignalCheck = 32;

double seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One line on standard error, names in it escaped.
void complain(std::string_view text) {
  std::string line = "keysplit-tree: ";
  appendEscaped(line, text);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The directory as the lines name it: a relative name that does not start
// with "." gets "./" before it (so that "-x" reads as a directory), and
// trailing slashes go.
std::string shownTop(const std::string& top) {
  std::string shown = top.starts_with('/') || top.starts_with('.') ? top : "./" + top;
  while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  return shown;
}

// A directory named with --dirs that is there but holds no .env: one that
// could not be searched before, say, whose working directories are then
// found below it as they would be below DIRECTORY.
bool holdsNoEnv(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::lstat((dir + "/.env").c_str(), &st) != 0 && errno == ENOENT;
}

// What the runs are about to be given, found or named.
struct Directories {
  NameTable runs;                         // to run, in order
  std::vector<SearchFailure> failures;    // could not be searched
  std::vector<std::string> nothingBelow;  // searched, and no .env found
};

void search(const std::string& top, const std::string& shown, Directories& d,
            const std::function<bool()>& stopRequested) {
  WalkResult found;
  walkTree(top, shown, found, stopRequested);
  if (found.working.empty() && found.failures.empty()) d.nothingBelow.push_back(shown);
  for (const std::string& dir : found.working) d.runs.add(dir);
  d.failures.insert(d.failures.end(), found.failures.begin(), found.failures.end());
}

// The NUL-separated list of the names in `names` at `indices`.
std::string listOf(const NameTable& names, const std::vector<size_t>& indices) {
  std::string list;
  for (const size_t i : indices) {
    list += names[i];
    list += '\0';
  }
  return list;
}

class TreeRun {
 public:
  explicit TreeRun(TreeOptions options) : o_(std::move(options)) {}

  int run() {
    // As keysplit sets itself up, once for every run, which inherits it; a
    // closed standard output then cannot end keysplit-tree either before its
    // runs are in the lists: the write fails, and the status says so.
    setUpProcess();
    if (Error err = signals_.open()) return refuse(err.message);
    devNull_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull_.valid()) return refuse(std::string("open /dev/null: ") + std::strerror(errno));
    if (Error err = checkOutputTargets({{"--failed", o_.failedList},
                                        {"--succeeded", o_.succeededList},
                                        {"--log", o_.logFile},
                                        {"--metrics", o_.metricsFile}})) {
      return refuse(err.message);
    }
    if (!o_.logFile.empty() && !openLog()) return kTreeRefused;
    if (o_.jobs == 0) o_.jobs = defaultJobs();
    // The runs' log lines read the time zone; read once here, it is every
    // run's that leaves TZ as it is, instead of being read again by each. A
    // run whose .env sets TZ reads its own.
    ::tzset();
    started_ = seconds(CLOCK_MONOTONIC);

    find();
    // What the walk left free goes back to the system: every page still
    // mapped is one more for each fork to copy.
    o_.directories = {};
    (void)::malloc_trim(0);

    // Every directory is listed as failed until its run succeeds, so that a
    // keysplit-tree killed on the way leaves all of them listed. Those that
    // could not be searched or held nothing come first, failed already.
    std::vector<std::string> failed;
    for (const SearchFailure& f : dirs_.failures) failed.push_back(f.dir);
    failed.insert(failed.end(), dirs_.nothingBelow.begin(), dirs_.nothingBelow.end());
    std::vector<size_t> all(dirs_.runs.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (!writeList("--failed", o_.failedList, nameList(failed) + listOf(dirs_.runs, all)) ||
        !writeList("--succeeded", o_.succeededList, "")) {
      return kTreeRefused;
    }
    total_ = failed.size() + dirs_.runs.size();
    all = {};

    for (const SearchFailure& f : dirs_.failures) {
      lines_.directory(f.dir, "(cannot search: " + f.reason + ")", true);
    }
    for (const std::string& top : dirs_.nothingBelow) {
      std::string line = "keysplit-tree: no directory holding a .env below ";
      appendEscaped(line, top);
      lines_.own(line, true);
    }
    done_ = failed.size();
    failedCount_ = failed.size();
    std::vector<size_t> failedRuns;
    std::vector<size_t> succeededRuns;

    SupervisorSettings settings;
    settings.jobs = o_.jobs;
    settings.timeoutNs = o_.timeoutNs;
    settings.timeoutText = o_.timeoutText;
    settings.devNull = devNull_.get();
    settings.tickNs = progress_.shown() ? 500'000'000 : 0;
    Supervisor supervisor(signals_, settings);
    const RunsStarted started = supervisor.runAll(
        dirs_.runs,
        [&](size_t i, const RunEnd& end) {
          lines_.directory(dirs_.runs[i], end.line, !end.succeeded);
          (end.succeeded ? succeededRuns : failedRuns).push_back(i);
        },
        [&](const RunCounts& counts) {
          progress_.draw(done_ + counts.done, total_, failedCount_ + counts.failed, counts.running);
        });
    progress_.clear();
    if (!started.halted.empty()) complain(started.halted);
    const size_t notRun = dirs_.runs.size() - started.count;
    for (size_t i = started.count; i < dirs_.runs.size(); ++i) failedRuns.push_back(i);
    const size_t failedCount = failed.size() + failedRuns.size();

    bool written =
        writeList("--failed", o_.failedList, nameList(failed) + listOf(dirs_.runs, failedRuns));
    written =
        writeList("--succeeded", o_.succeededList, listOf(dirs_.runs, succeededRuns)) && written;
    const int stop = signals_.stopSignal();
    const bool allWell = failedCount == 0 && started.halted.empty() && stop == 0;
    if (!o_.metricsFile.empty()) {
      written = writeMetrics(total_, failedCount, allWell && written) && written;
    }
    if (logFd_.valid() && (failedCount != 0 || stop != 0)) summarize(failedCount, notRun, stop);

    if (stop != 0) return 128 + stop;
    if (!written || lines_.logLost()) return kTreeRefused;
    if (!allWell || lines_.outputLost()) return 1;
    return 0;
  }

 private:
  int refuse(std::string_view why) {
    complain(why);
    return kTreeRefused;
  }

  bool openLog() {
    // Non-blocking, so that a FIFO without a reader fails instead of
    // holding keysplit-tree; writes to it block again afterwards.
    logFd_ = UniqueFd(
        ::open(o_.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!logFd_.valid() || ::fcntl(logFd_.get(), F_SETFL, O_APPEND) != 0) {
      complain("cannot open the log " + o_.logFile + ": " + std::strerror(errno));
      return false;
    }
    lines_.setLog(logFd_.get(), o_.logFile);
    return true;
  }

  void find() {
    unsigned calls = 0;
    const std::function<bool()> stopRequested = [this, &calls] {
      if (++calls % kWalkSignalCheck != 0) return false;
      int stops = 0;
      (void)signals_.drain(stops);
      return signals_.stopSignal() != 0;
    };
    if (!o_.listed) {
      const std::string& top = o_.directories.front();
      search(top, shownTop(top), dirs_, stopRequested);
      return;
    }
    for (const std::string& dir : o_.directories) {
      if (holdsNoEnv(dir)) {
        std::string shown = dir;
        while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
        search(dir, shown, dirs_, stopRequested);
      } else {
        dirs_.runs.add(dir);
      }
    }
  }

  bool writeList(const char* option, const std::string& path, const std::string& list) {
    if (path.empty()) return true;
    if (Error err = replaceFile(path, list)) {
      complain(std::string("cannot write the list ") + option + " " + path + ": " + err.message);
      return false;
    }
    return true;
  }

  bool writeMetrics(size_t directories, size_t failed, bool success) {
    TreeMetrics m;
    m.directories = directories;
    m.failed = failed;
    m.seconds = seconds(CLOCK_MONOTONIC) - started_;
    m.endTime = seconds(CLOCK_REALTIME);
    m.success = success && !lines_.outputLost() && !lines_.logLost();
    if (Error err = replaceFile(o_.metricsFile, metricsText(m))) {
      complain("cannot write the metrics " + o_.metricsFile + ": " + err.message);
      return false;
    }
    return true;
  }

  // The count of failed directories that closes standard output in cron
  // mode, where it is all the mail says beside their lines.
  void summarize(size_t failed, size_t notRun, int stop) {
    std::string line = "keysplit-tree: ";
    if (stop != 0) {
      char name[32];
      line += std::string("stopped by ") + signalName(stop, name) + ", ";
    }
    line += groupedCount(failed) + " of " + groupedCount(total_) +
            (total_ == 1 ? " directory" : " directories") + " failed";
    if (notRun > 0) line += ", " + groupedCount(notRun) + " of them not run";
    lines_.summary(line);
  }

  TreeOptions o_;
  SignalChannel signals_;
  UniqueFd devNull_;
  UniqueFd logFd_;
  ProgressLine progress_{STDERR_FILENO};
  LineWriter lines_{progress_};
  Directories dirs_;
  double started_ = 0;
  size_t total_ = 0;
  size_t done_ = 0;
  size_t failedCount_ = 0;
};

}  // namespace

int runTree(TreeOptions options) { return TreeRun(std::move(options)).run(); }
