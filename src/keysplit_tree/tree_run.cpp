#include "tree_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "directory_open.h"
#include "directory_walk.h"
#include "file_path.h"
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
#include "tree_messages.h"
#include "unique_fd.h"

namespace {

// How often the walk looks for a stop signal, in directories.
constexpr unsigned kWalkSignalCheck = 32;
// Runs a worker does before a new one takes its place, so that nothing a
// run leaves behind can build up.
constexpr size_t kRunsPerWorker = 1000;
// How long the lines still queued at the end may wait for their readers.
constexpr int kFinalPatienceMs = 5000;
constexpr const char* kFinalPatience = "within 5 s";
constexpr const char* kStoppedFirst = "before keysplit-tree was stopped";

// A run's mark in the name table: how much of its name is the part entered
// as given, and whether that part is the searched top, held open.
constexpr uint64_t kFromTop = uint64_t{1} << 63;

// The directory as the lines name it: a relative name that does not start
// with "." gets "./" before it (so that "-x" reads as a directory), and
// trailing slashes go.
std::string shownTop(const std::string& top) {
  std::string shown = top.starts_with('/') || top.starts_with('.') ? top : "./" + top;
  while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  return shown;
}

std::string withoutTrailingSlashes(std::string name) {
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  return name;
}

// A name in --failed that a rerun must search, not run: a trailing slash
// says so (the root, "/", already ends with one).
std::string toSearch(const std::string& shown) {
  return shown.ends_with('/') ? shown : shown + "/";
}

class TreeRun {
 public:
  explicit TreeRun(TreeOptions options) : o_(std::move(options)) {}

  TreeEnd run() {
    if (!setUp()) return {kTreeRefused, 0};
    if (!listWhatARerunMustCover()) return {kTreeRefused, 0};
    find();
    if (!listBeforeRuns()) return {kTreeRefused, 0};
    runDirectories();
    return finish();
  }

 private:
  // What the runs are about to be given, found or named, and what was not.
  struct Directories {
    NameTable runs;                         // to run, in order, each with its mark
    std::vector<SearchFailure> failures;    // could not be searched
    std::vector<std::string> nothingBelow;  // searched, and no .env found
    std::vector<std::string> unsearched;    // a stop came first: to search, as the list names them
  };

  // The process, the signals, the runs' standard input and the files to
  // write, all checked before anything is searched or run.
  bool setUp() {
    // As keysplit sets itself up, once for every run, which inherits it; a
    // closed standard output then cannot end keysplit-tree either before its
    // runs are in the lists: the write fails, and the status says so.
    setUpProcess();
    if (Error err = signals_.open()) return refuse(err.message);
    devNull_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull_.valid()) return refuse(fillMessage(kCannotOpenDevNull, std::strerror(errno)));
    // Relative --dirs names are the runs' to enter from here.
    cwd_ = UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cwd_.valid()) {
      return refuse(fillMessage(kCannotOpenWorkingDirectory, std::strerror(errno)));
    }
    if (Error err = checkOutputTargets({{"--failed", o_.failedList},
                                        {"--succeeded", o_.succeededList},
                                        {"--log", o_.logFile},
                                        {"--metrics", o_.metricsFile}})) {
      return refuse(err.message);
    }
    if (!o_.logFile.empty()) {
      if (Error err = lines_.openLog(o_.logFile)) return refuse(err.message);
    }
    // The collector's directory missing or closed shows now, not after
    // every directory has run.
    if (!o_.metricsFile.empty()) {
      if (Error err = checkReplaceable(o_.metricsFile)) {
        return refuse(fillMessage(kCannotWriteMetrics, o_.metricsFile, err.message));
      }
    }
    if (o_.jobs == 0) o_.jobs = defaultJobs();
    // The runs' log lines read the time zone; read once here, it is every
    // run's that leaves TZ as it is, instead of being read again by each. A
    // run whose .env sets TZ reads its own.
    ::tzset();
    startedNs_ = monotonicNs();
    return true;
  }

  // Before the search: a keysplit-tree killed at any moment from here on
  // leaves a --failed list whose rerun covers everything.
  bool listWhatARerunMustCover() {
    std::string failed;
    if (o_.listed) {
      for (const std::string& dir : o_.directories) appendToList(failed, dir);
    } else {
      appendToList(failed, toSearch(shownTop(o_.directories.front())));
    }
    return writeList("--failed", o_.failedList, failed) &&
           writeList("--succeeded", o_.succeededList, "");
  }

  bool stopRequested() {
    int stops = 0;
    (void)signals_.drain(stops);
    return signals_.stopSignal() != 0;
  }

  void find() {
    unsigned calls = 0;
    const std::function<bool()> stopAsked = [this, &calls] {
      return ++calls % kWalkSignalCheck == 0 && stopRequested();
    };
    if (!o_.listed) {
      const std::string shown = shownTop(o_.directories.front());
      std::string reason;
      top_ = openDirectory(AT_FDCWD, o_.directories.front(), true, O_RDONLY, 0, reason);
      if (!top_.valid()) {
        dirs_.failures.push_back({shown, reason});
      } else {
        search(top_.get(), shown, kFromTop | shown.size(), stopAsked);
      }
    } else {
      for (size_t i = 0; i < o_.directories.size(); ++i) {
        if (stopRequested()) {
          dirs_.unsearched.insert(dirs_.unsearched.end(),
                                  o_.directories.begin() + static_cast<std::ptrdiff_t>(i),
                                  o_.directories.end());
          break;
        }
        findNamed(o_.directories[i], stopAsked);
      }
    }
    if (dirs_.runs.size() == 0 && dirs_.failures.empty() && dirs_.unsearched.empty()) {
      dirs_.nothingBelow.insert(dirs_.nothingBelow.end(), quietlyEmpty_.begin(),
                                quietlyEmpty_.end());
    }
    // What the walk left free goes back to the system: every page still
    // mapped is one more for each fork to copy.
    o_.directories = {};
    (void)::malloc_trim(0);
  }

  // A directory named with --dirs runs as named when it holds a .env, and
  // is searched as DIRECTORY would be when it does not (one that could not
  // be searched before, say) or when its name ends with a slash (as lists
  // name what a rerun must search).
  void findNamed(const std::string& dir, const std::function<bool()>& stopAsked) {
    std::string reason;
    UniqueFd fd = openDirectory(AT_FDCWD, dir, true, O_RDONLY, 0, reason);
    struct stat st;
    const bool searched =
        fd.valid() &&
        (dir.ends_with('/') ||
         (::fstatat(fd.get(), ".env", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT));
    if (!searched) {
      // A name that cannot be opened is run all the same: its line says why.
      dirs_.runs.add(dir, dir.size());
      return;
    }
    const std::string shown = withoutTrailingSlashes(dir);
    search(fd.get(), shown, shown.size(), stopAsked, dir.ends_with('/'));
  }

  void search(int fd, const std::string& shown, uint64_t mark,
              const std::function<bool()>& stopAsked, bool quiet = false) {
    WalkResult found;
    walkTree(fd, shown, found, stopAsked);
    if (found.working.empty() && found.failures.empty() && found.unsearched.empty()) {
      // A part a list named for a search again (its name ends with a
      // slash) may hold nothing: a stop left it unsearched, and it may be
      // any directory. That fails nothing, unless the run finds nothing
      // at all.
      (quiet ? quietlyEmpty_ : dirs_.nothingBelow).push_back(shown);
    }
    for (const std::string& dir : found.working) dirs_.runs.add(dir, mark);
    dirs_.failures.insert(dirs_.failures.end(), found.failures.begin(), found.failures.end());
    for (const std::string& dir : found.unsearched) dirs_.unsearched.push_back(toSearch(dir));
  }

  // Every directory is listed as failed until its run succeeds, so that a
  // keysplit-tree killed on the way leaves all of them listed. Those that
  // could not be searched or held nothing come first, failed already, with
  // what was never searched.
  bool listBeforeRuns() {
    for (const SearchFailure& f : dirs_.failures) appendToList(notRunnable_, toSearch(f.dir));
    for (const std::string& dir : dirs_.nothingBelow) appendToList(notRunnable_, toSearch(dir));
    for (const std::string& dir : dirs_.unsearched) appendToList(notRunnable_, dir);
    notRunnableCount_ = dirs_.failures.size() + dirs_.nothingBelow.size() + dirs_.unsearched.size();
    std::string failed = notRunnable_;
    for (size_t i = 0; i < dirs_.runs.size(); ++i) appendToList(failed, dirs_.runs[i]);
    if (!writeList("--failed", o_.failedList, failed)) return false;
    total_ = notRunnableCount_ + dirs_.runs.size();

    for (const SearchFailure& f : dirs_.failures) {
      lines_.directory(f.dir, fillMessage(kCannotSearch, f.reason), true);
    }
    for (const std::string& top : dirs_.nothingBelow) {
      std::string shown;
      appendEscaped(shown, top);
      lines_.own(fillMessage(kNothingBelow, shown), true);
    }
    return true;
  }

  RunTarget targetOf(size_t i) const {
    const std::string_view name = dirs_.runs[i];
    const uint64_t mark = dirs_.runs.mark(i);
    const size_t given = static_cast<size_t>(mark & ~kFromTop);
    RunTarget target;
    target.fromTop = (mark & kFromTop) != 0;
    if (!target.fromTop) target.given = name.substr(0, given);
    std::string_view below = name.substr(given);
    while (below.starts_with('/')) below.remove_prefix(1);
    target.below = below;
    return target;
  }

  void runDirectories() {
    SupervisorSettings settings;
    settings.jobs = o_.jobs;
    settings.runsPerWorker = o_.processPerDirectory ? 1 : kRunsPerWorker;
    settings.timeoutNs = o_.timeoutNs;
    settings.timeoutText = o_.timeoutText;
    settings.timeoutGraceNs = o_.killAfterNs != 0 ? o_.killAfterNs : kTimeoutGraceNs;
    settings.stopGraceNs = o_.killAfterNs != 0 ? o_.killAfterNs : kStopGraceNs;
    settings.devNull = devNull_.get();
    settings.top = top_.get();
    settings.cwd = cwd_.get();
    settings.tickNs = lines_.progress().shown() ? 500'000'000 : 0;
    SupervisorHooks hooks;
    hooks.ended = [this](size_t i, const RunEnd& end) {
      lines_.directory(dirs_.runs[i], end.line, !end.succeeded);
      (end.succeeded ? succeededRuns_ : failedRuns_).push_back(i);
    };
    hooks.tick = [this](const RunCounts& counts) {
      lines_.progress().draw(notRunnableCount_ + counts.done, total_,
                             notRunnableCount_ + counts.failed, counts.running);
    };
    hooks.outputWaits = [this](std::vector<int>& fds) { lines_.waitFds(fds); };
    hooks.outputReady = [this] { lines_.flush(); };
    started_ = runAll(
        signals_, settings, dirs_.runs.size(), [this](size_t i) { return targetOf(i); }, hooks);
    lines_.progress().clear();
    if (!started_.halted.empty()) lines_.complain(started_.halted);
    for (size_t i = started_.count; i < dirs_.runs.size(); ++i) failedRuns_.push_back(i);
  }

  // The lists, the closing count, the lines still queued, then the metrics,
  // which say whether all of it went well.
  TreeEnd finish() {
    const size_t failedCount = notRunnableCount_ + failedRuns_.size();
    TreeOutcome outcome;
    outcome.stopSignal = signals_.stopSignal();
    outcome.allSucceeded = failedCount == 0;
    outcome.halted = !started_.halted.empty();

    std::string failed = notRunnable_;
    for (const size_t i : failedRuns_) appendToList(failed, dirs_.runs[i]);
    std::string succeeded;
    for (const size_t i : succeededRuns_) appendToList(succeeded, dirs_.runs[i]);
    outcome.filesWritten = writeList("--failed", o_.failedList, failed);
    outcome.filesWritten =
        writeList("--succeeded", o_.succeededList, succeeded) && outcome.filesWritten;
    if (!o_.logFile.empty() && (failedCount != 0 || outcome.stopSignal != 0)) {
      summarize(failedCount, dirs_.runs.size() - started_.count, outcome.stopSignal);
    }
    deliverLines();
    outcome.logLost = lines_.logLost();
    outcome.outputLost = lines_.outputLost();
    if (!o_.metricsFile.empty()) {
      TreeOutcome before = outcome;
      const bool written = writeMetrics(failedCount, treeExitStatus(before) == 0);
      outcome.filesWritten = written && outcome.filesWritten;
    }
    // What the metrics could not take is said on standard error, which
    // may have room by now.
    deliverLines();
    return {treeExitStatus(outcome), outcome.stopSignal};
  }

  // Waits, for a while, for the readers of the lines still queued; a stop
  // signal that comes meanwhile ends the wait.
  void deliverLines() {
    const int64_t until = monotonicNs() + int64_t{kFinalPatienceMs} * 1'000'000;
    for (;;) {
      lines_.flush();
      if (!lines_.pending()) return;
      // A stop that came before the wait ends it as one during it does:
      // a stopped keysplit-tree must not linger for its readers.
      if (signals_.stopSignal() != 0) break;
      const int64_t left = until - monotonicNs();
      if (left <= 0) break;
      std::vector<int> fds;
      lines_.waitFds(fds);
      std::vector<struct pollfd> ready;
      ready.reserve(fds.size() + 1);
      for (const int fd : fds) ready.push_back({fd, POLLOUT, 0});
      ready.push_back({signals_.fd(), POLLIN, 0});
      if (::poll(ready.data(), ready.size(), static_cast<int>(left / 1'000'000 + 1)) < 0 &&
          errno != EINTR) {
        break;
      }
      if ((ready.back().revents & POLLIN) != 0) {
        int stops = 0;
        (void)signals_.drain(stops);
        if (stops > 0) break;
      }
    }
    lines_.abandon(signals_.stopSignal() != 0 ? kStoppedFirst : kFinalPatience);
  }

  bool refuse(std::string_view why) {
    lines_.complain(why);
    deliverLines();
    return false;
  }

  bool writeList(const char* option, const std::string& path, const std::string& list) {
    if (path.empty()) return true;
    if (Error err = replaceFile(path, list)) {
      lines_.complain(fillMessage(kCannotWriteList, option, path, err.message));
      return false;
    }
    return true;
  }

  // The tree label: the name given for it, or the top directory (the first
  // named one with --dirs) as an absolute name, which two trees on one host
  // do not share.
  std::string treeName() const {
    if (!o_.treeName.empty()) return o_.treeName;
    const std::string& top = firstName_;
    if (top.starts_with('/')) return cleanPath(top);
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) return top;
    return cleanPath(joinPath(here, top));
  }

  bool writeMetrics(size_t failed, bool success) {
    TreeMetrics m;
    m.tree = treeName();
    m.directories = total_;
    m.failed = failed;
    m.seconds = static_cast<double>(monotonicNs() - startedNs_) / 1e9;
    m.endTime = epochSeconds();
    m.success = success;
    if (Error err = replaceFile(o_.metricsFile, metricsText(m))) {
      lines_.complain(fillMessage(kCannotWriteMetrics, o_.metricsFile, err.message));
      return false;
    }
    return true;
  }

  // The count of failed directories that closes standard output in cron
  // mode, where it is all the mail says beside their lines.
  void summarize(size_t failed, size_t notRun, int stop) {
    const auto directories = [](size_t n) {
      return groupedCount(n) + (n == 1 ? " directory" : " directories");
    };
    std::string line = "keysplit-tree: ";
    if (stop != 0) {
      char name[32];
      line += fillMessage(kCountStopped, signalName(stop, name));
    }
    line += fillMessage(kCountFailed, groupedCount(failed), directories(total_));
    if (notRun > 0) line += fillMessage(kCountNotRun, groupedCount(notRun));
    if (!dirs_.unsearched.empty()) {
      line += fillMessage(kCountSearchCut, directories(dirs_.unsearched.size()));
    }
    lines_.summary(line);
  }

  TreeOptions o_;
  std::string firstName_ = o_.directories.empty() ? std::string() : o_.directories.front();
  SignalChannel signals_;
  UniqueFd devNull_;
  UniqueFd cwd_;
  UniqueFd top_;
  LineWriter lines_;
  Directories dirs_;
  std::vector<std::string> quietlyEmpty_;  // parts named to search again that hold nothing
  std::string notRunnable_;                // the --failed entries that are not runs
  size_t notRunnableCount_ = 0;
  int64_t startedNs_ = 0;
  size_t total_ = 0;
  RunsStarted started_;
  std::vector<size_t> failedRuns_;
  std::vector<size_t> succeededRuns_;
};

}  // namespace

int treeExitStatus(const TreeOutcome& outcome) {
  if (outcome.stopSignal != 0) return 128 + outcome.stopSignal;
  if (!outcome.filesWritten || outcome.logLost) return kTreeRefused;
  if (!outcome.allSucceeded || outcome.halted || outcome.outputLost) return 1;
  return 0;
}

TreeEnd runTree(TreeOptions options) { return TreeRun(std::move(options)).run(); }
