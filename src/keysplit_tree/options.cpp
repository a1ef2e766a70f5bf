/*
 * Reads the arguments in one pass from left to right, then checks the directories and last of all
 * the job count. The first problem met ends the parse with a refusal whose text is ready to print,
 * and --help or --version ends it just as early, so what follows either is not looked at. The
 * number parsers only answer with no value for bad text; parseCommandLine words the message.
 * Without -j it leaves `jobs` at 0, and defaultJobs supplies the number for that case.
 */
#include "options.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tree_messages.h"

// Has no final line feed, unlike kTreeHelp, because it also serves as the refusal text for usage
// errors.
const char* const kTreeUsage =
    "usage: keysplit-tree [-j JOBS] [--timeout SECONDS] [--kill-after SECONDS] "
    "[--failed FILE] [--succeeded FILE] [--log FILE] [--metrics FILE] [--tree-name NAME] "
    "[--process-per-directory] DIRECTORY | --dirs [--] WORKDIR...";

// Repeats the synopsis of kTreeUsage and the grace periods of kTimeoutGraceNs and kStopGraceNs by
// hand, so a change to any of them has to be made here too.
const char* const kTreeHelp =
    "usage: keysplit-tree [-j JOBS] [--timeout SECONDS] [--kill-after SECONDS]\n"
    "         [--failed FILE] [--succeeded FILE] [--log FILE] [--metrics FILE]\n"
    "         [--tree-name NAME] [--process-per-directory]\n"
    "         DIRECTORY | --dirs [--] WORKDIR...\n"
    "Runs keysplit once in every directory below DIRECTORY that holds a .env, or in\n"
    "each WORKDIR, JOBS runs at once (default: one per CPU it may use), and prints\n"
    "one line per directory as its run ends: \"<directory>: <log line>\", with a\n"
    "backslash written \"\\\\\" and a line feed \"\\n\" in both parts.\n"
    "  --timeout SECONDS     stop a run still going after SECONDS; it fails\n"
    "  --kill-after SECONDS  kill a run still going SECONDS after it was told to\n"
    "                        stop (default 5 after --timeout, 10 after a signal)\n"
    "  --failed FILE         the directories that failed, each followed by a NUL byte\n"
    "  --succeeded FILE      the same for those that succeeded\n"
    "  --log FILE            append every line to FILE; standard output then gets\n"
    "                        only the lines of failed directories and a count of them\n"
    "  --metrics FILE        write counts and times for a node exporter's text files\n"
    "  --tree-name NAME      the tree label of the metrics (default: the directory)\n"
    "  --process-per-directory  a new process for each directory, not workers that\n"
    "                        run one directory after another\n"
    "  --help, --version     this text, or the version, and nothing else\n"
    "Exit status: 0 every directory succeeded and the whole tree was searched,\n"
    "1 otherwise, 2 not started or a file above not written, 128+N stopped by\n"
    "signal N. See keysplit-tree(1).\n";

namespace {

// A count of runs: decimal digits, leading zeros allowed, at least 1. More
// than nine digits is more runs than there can be directories, and is taken
// as the largest nine-digit count (the count is capped at the directories).
std::optional<size_t> parseJobs(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Zeros are skipped before the length is judged: "0000000012" is 12, not a count too long. A
  // text of zeros alone has no first digit and is refused.
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(first);
  if (digits.size() > 9) return 999999999;
  size_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
  return n;
}

// Seconds as decimal digits with an optional fraction ("30", "0.5"), above 0
// and below a billion; nanoseconds beyond the ninth decimal are dropped.
std::optional<int64_t> parseSeconds(std::string_view text) {
  // Without a dot, `dot` is npos and `whole` takes the entire text. A second dot ends up in
  // `fraction`, where the digit check refuses it.
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto allDigits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // One side may be missing, but not after a dot: ".5" passes, while "5.", "." and an empty text
  // are refused.
  if (!allDigits(whole) || !allDigits(fraction) || (whole.empty() && fraction.empty()) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  // At most nine digits count after the leading zeros, which keeps the nanoseconds below 10^18 and
  // so within int64_t.
  const size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos && whole.size() - first > 9) return std::nullopt;
  int64_t ns = 0;
  for (const char c : whole) ns = ns * 10 + (c - '0');
  ns *= 1000000000;
  // The first decimal is worth 100,000,000 ns and each later one a tenth of that: "1.25" gives
  // 1,000,000,000 + 200,000,000 + 50,000,000.
  int64_t scale = 100000000;
  for (size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10) {
    ns += (fraction[i] - '0') * scale;
  }
  // Tested after the conversion, so "0.0000000001", whose only nonzero digit was dropped, is
  // refused too; a 0 let through would mean no limit.
  if (ns <= 0) return std::nullopt;
  return ns;
}

ParsedCommandLine refused(std::string why) {
  ParsedCommandLine p;
  p.outcome = ParsedCommandLine::Outcome::kRefused;
  p.refusal = std::move(why);
  return p;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine p;
  TreeOptions& o = p.options;
  // Held as text until the directories have been checked, so a usage error is reported ahead of a
  // bad count. Only the last -j is parsed: "-j x -j 4" gives 4, whereas each --timeout is checked
  // as it is met.
  std::optional<std::string> jobsText;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // An empty argument also stops the options here and is refused later as a directory name.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") {
      p.outcome = ParsedCommandLine::Outcome::kHelp;
      return p;
    }
    if (arg == "--version") {
      p.outcome = ParsedCommandLine::Outcome::kVersion;
      return p;
    }
    if (arg == "--dirs") {
      o.listed = true;
      continue;
    }
    if (arg == "--process-per-directory") {
      o.processPerDirectory = true;
      continue;
    }
    // The options that take a value, with where each value goes.
    std::string name = arg;
    std::optional<std::string> value;
    // "-j8" splits into "-j" and "8", but "-j=8" leaves "=8", which parseJobs refuses. Long
    // options split at the first "=", so a file name may contain others.
    if (arg.starts_with("-j") && arg.size() > 2) {
      name = "-j";
      value = arg.substr(2);
    } else if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Stays null for the options whose value needs more than storing; they are told apart by name
    // below.
    std::string* target = nullptr;
    if (name == "--failed") {
      target = &o.failedList;
    } else if (name == "--succeeded") {
      target = &o.succeededList;
    } else if (name == "--log") {
      target = &o.logFile;
    } else if (name == "--metrics") {
      target = &o.metricsFile;
    } else if (name != "-j" && name != "--timeout" && name != "--kill-after" &&
               name != "--tree-name") {
      return refused(kTreeUsage);
    }
    // The next argument is taken whatever it looks like: "--log --dirs" names a file "--dirs".
    // "--log=" does have a value, an empty one, and takes nothing from the next argument.
    if (!value) {
      if (i + 1 >= args.size()) return refused(kTreeUsage);
      value = args[++i];
    }
    if (target) {
      if (value->empty()) return refused(fillMessage(kEmptyFileName, name));
      *target = *value;
    } else if (name == "--tree-name") {
      if (value->empty()) return refused(std::string(kEmptyTreeName));
      o.treeName = *value;
    } else if (name == "--timeout" || name == "--kill-after") {
      const std::optional<int64_t> ns = parseSeconds(*value);
      if (!ns) return refused(fillMessage(kBadSeconds, *value));
      if (name == "--timeout") {
        o.timeoutNs = *ns;
        o.timeoutText = *value;
      } else {
        o.killAfterNs = *ns;
      }
    } else {
      jobsText = *value;
    }
  }
  // `i` is at the first directory on either way out of the loop, or at the end when none was
  // given.
  o.directories.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.listed ? o.directories.empty() : o.directories.size() != 1) return refused(kTreeUsage);
  for (const std::string& dir : o.directories) {
    if (dir.empty()) return refused(std::string(kEmptyDirectoryName));
  }
  if (jobsText) {
    const std::optional<size_t> jobs = parseJobs(*jobsText);
    if (!jobs) return refused(fillMessage(kBadJobs, *jobsText));
    o.jobs = *jobs;
  }
  return p;
}

// Tries masks for 1,024, 2,048 and so on up to 1,048,576 CPUs until the kernel accepts one; where
// no count can be had, the answer is 1.
size_t defaultJobs() {
  // A mask as large as the machine's CPUs need; cpu_set_t alone holds 1,024.
  for (size_t cpus = 1024; cpus <= (1U << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<size_t>(count) : 1;
    }
    CPU_FREE(set);
    // EINVAL is how the kernel reports a mask smaller than its own, so only then is a larger one
    // worth trying.
    if (errno != EINVAL) return 1;
  }
  return 1;
}
