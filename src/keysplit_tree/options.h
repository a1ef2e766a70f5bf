// keysplit-tree's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TreeOptions {
  size_t jobs = 0;      // runs at once; 0 until defaulted to the CPUs the process may use
  bool listed = false;  // --dirs: run in each directory named instead of searching one
  std::vector<std::string> directories;  // the one DIRECTORY, or the WORKDIRs as given
  std::string failedList;                // --failed, or empty
  std::string succeededList;             // --succeeded, or empty
  std::string logFile;                   // --log, or empty
  std::string metricsFile;               // --metrics, or empty
  int64_t timeoutNs = 0;                 // --timeout in nanoseconds; 0 for no limit
  std::string timeoutText;               // --timeout as given, for the lines of runs it stops
  int64_t killAfterNs = 0;               // --kill-after in nanoseconds; 0 for the defaults
  bool processPerDirectory = false;      // --process-per-directory
  std::string treeName;                  // --tree-name, or empty for the default
};

// From SIGTERM to SIGKILL for a run that keeps going, unless --kill-after
// says otherwise: after its time limit, and after a stop signal.
inline constexpr int64_t kTimeoutGraceNs = 5'000'000'000;
inline constexpr int64_t kStopGraceNs = 10'000'000'000;

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kRefused } outcome = Outcome::kRun;
  TreeOptions options;
  std::string refusal;  // with kRefused: why, without the program's name
};

// The usage line, "usage: keysplit-tree ...".
extern const char* const kTreeUsage;

// The --help text, usage line first, ending with a line feed.
extern const char* const kTreeHelp;

// Reads the arguments after the program's name. Options come before the
// directories; "--" ends them, and so does the first argument that does not
// start with "-" (a lone "-" is a directory). An option's value may follow
// it as the next argument or after "=" (-j also as -jN).
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The runs at once when -j is not given: the CPUs this process may run on
// (its affinity mask, which a batch system or a cgroup sets), at least 1.
size_t defaultJobs();
