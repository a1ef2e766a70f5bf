// A library for LD_PRELOAD that makes the tool under test meet the failures
// real disks and network file systems produce, which no limit or file shape
// can make: EIO, EDQUOT, EINTR, short counts, and a kill at a chosen call.
// Built for the tests only.
//
// KEYSPLIT_FAULTS holds rules, one per line, each "call|path|after|times|effect"
// with an optional "?" at the very end:
//   call    one of the call kinds below
//   path    the path as the program shows it in messages (see "Paths"), or
//           "*" for every path
//   after   how many matching calls go through before the rule fires
//           (decimal digits only)
//   times   for how many matching calls in a row it then fires, or 0 for all
//           the rest (decimal digits only)
//   effect  one of
//             an errno name: EIO ENOSPC EDQUOT EINTR EACCES EPERM ENOMEM
//               EFBIG ENOENT EROFS ESTALE ENOLCK EWOULDBLOCK EAGAIN
//               EOPNOTSUPP EBADF EINVAL ENXIO; the call fails with it
//             "short=N" (read, write and writev only): the call moves at
//               most N bytes; it counts as firing only when that is fewer
//               than asked
//             "kill": the process gets SIGKILL instead of making the call
//             "unknown-type" (readdir only): the entry comes back with
//               d_type DT_UNKNOWN, as file systems that do not keep types
//               in their directories return every entry
//             "crash": the process dies of SIGSEGV instead of making the
//               call, as a program that crashed there would, whatever
//               handler or mask it had set for that signal
//             "leak" (close and uninspect only): the call returns 0 and the
//               descriptor stays open, as if the program had forgotten it
//             "before:<action>" or "after:<action>": the action below is
//               performed right before or right after the call, which
//               itself goes on as it would; several such rules that fire at
//               one call all act, in the order of the rules
//   ?       the rule may go unused without complaint (for generated cases
//           whose rules do not always find their call)
// Actions make what another process could do to the files at that moment,
// so that a race that is otherwise won once in many runs is won every time.
// Each is "<verb>=<name>" or "<verb>=<name>,<second name>"; names are taken
// relative to the working directory of the process, or are absolute, and
// hold neither "," nor "|":
//   exchange=<a>,<b>       <a> and <b> swap places (renameat2 with
//                          RENAME_EXCHANGE), whatever they are
//   rename=<from>,<to>     rename(2), a directory too
//   remove=<name>          the entry goes (unlink, or rmdir for a directory)
//   symlink=<name>,<target>  a symbolic link to <target> in <name>'s place
//   link=<name>,<file>     a hard link to <file> in <name>'s place
//   fifo=<name>            a FIFO in <name>'s place
//   dir=<name>             an empty directory in <name>'s place
//   file=<name>            a new regular file holding "planted\n" in <name>'s
//                          place
// What stands at <name> is removed before something is put there, so that
// its inode number is free to be given to the newcomer, as a file system
// may do; nothing standing there is no failure. An action whose system call
// fails is written to standard error as
// "fault injection: action failed: <rule>: <call> <name>: <reason>", and the
// call goes on.
//
// A path ending in "*" (other than "*" alone) matches every path that starts
// with what comes before it: "open|failed.*|0|1|EIO" fails the open of the
// new file a list is written through, whatever its random name.
//
// Empty lines are skipped. Anything else is refused when the library loads:
// the process writes "fault injection: bad rule ..." with the reason to
// standard error and exits with status 125 before the program starts.
//
// Call kinds, and the functions behind them:
//   open       open, open64, openat, openat64 and their _2 forms, unless
//              O_PATH is given
//   inspect    the same functions with O_PATH: a look at an entry, not an
//              open for data
//   read       read (and __read_chk)
//   write      write
//   writev     writev
//   ftruncate  ftruncate, ftruncate64
//   fstat      fstat, fstat64, and fstatat/fstatat64 with AT_EMPTY_PATH and
//              an empty name
//   stat       stat, lstat and their 64 forms, fstatat/fstatat64 on a name
//   close      close of a descriptor opened by "open"; a failed close still
//              releases it, as Linux does
//   uninspect  close of a descriptor opened by "inspect"
//   opendir    opendir, fdopendir
//   readdir    readdir, readdir64: an errno ends the listing with that error
//   closedir   closedir; it always releases the stream
//   flock      flock
//   fork       fork, with the path "<process>"
//   pipe       pipe, pipe2, with the path "<pipe>", which both its ends are
//              then known by
//   rename     rename, renameat, with the path of the name renamed
//   fsync      fsync, fdatasync
// Calls on descriptors the program did not open through these functions
// pass through unseen, except the standard ones, named <stdin>, <stdout> and
// <stderr> while the program has not replaced them; dup and fcntl's
// F_DUPFD keep a descriptor known by the same path.
//
// Only the process that loaded the library is seen: a child it forks
// without exec (a run of keysplit-tree) makes its calls unseen, unchanged
// and unlogged, and reports nothing at its exit.
//
// KEYSPLIT_FAULTS_IN_CHILDREN=1 turns that round: the rules act and the
// calls are logged in the children the process forks (keysplit-tree's
// workers and the runs in them), and the process itself is unseen, its
// forks too. Each child counts the calls that match a rule from none, on
// its own: a worker that runs one directory after another counts across
// its runs, so that a rule is best aimed at one directory by a path only
// its run opens ("open|<its TXT_DIR>/A.TXT|0|1|crash"). A rule that missed
// its call is not reported: it was meant for one child and cannot fire in
// the others.
//
// Paths: a descriptor or stream is known by the path it was opened with; a
// name opened relative to a directory descriptor is joined to that
// directory's path with one "/", or stands alone when the directory is ".";
// "/proc/self/fd/<n>", which opens again what descriptor <n> stands for, is
// known by <n>'s path.
//
// When the program ends through exit, _exit or _Exit, every rule without "?"
// that never fired is written to standard error as
// "fault injection: rule never fired: <rule>", and every rule with a count
// of times that fired fewer times as
// "fault injection: rule fired <k> of <n> times: <rule>"; tests that expect a
// silent standard error thus fail when a rule missed its call.
//
// KEYSPLIT_CALL_LOG names a file that receives one line per call seen, in
// order, "<call> <path>" followed by what the call did:
//   open/inspect/close/uninspect/fstat/stat/opendir/closedir/flock
//             nothing on success, " -> <error text>" on failure
//   ftruncate " <length>", then " -> <error text>" on failure
//   read/write/writev  " <bytes asked> -> <bytes moved or error text>"
//   readdir   " -> <name>", " -> (end)" or " -> <error text>"
//   fork      " -> <error text>" on failure only
//   pipe/rename/fsync  nothing on success, " -> <error text>" on failure
// A call stopped by a kill is logged with " -> killed" before the signal,
// one stopped by a crash with " -> crashed", and a close that leaked its
// descriptor with " -> leaked". Each child that is seen appends to the same
// file, opening it for every line: a worker closes every descriptor above
// its own between two runs, and a run could be given the number of one
// kept open.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Call {
  kOpen,
  kInspect,
  kRead,
  kWrite,
  kWritev,
  kFtruncate,
  kFstat,
  kStat,
  kClose,
  kUninspect,
  kOpendir,
  kReaddir,
  kClosedir,
  kFlock,
  kFork,
  kPipe,
  kRename,
  kFsync,
};

const std::map<std::string, Call>& callNames() {
  static const auto* names = new std::map<std::string, Call>{
      {"open", Call::kOpen},           {"inspect", Call::kInspect}, {"read", Call::kRead},
      {"write", Call::kWrite},         {"writev", Call::kWritev},   {"ftruncate", Call::kFtruncate},
      {"fstat", Call::kFstat},         {"stat", Call::kStat},       {"close", Call::kClose},
      {"uninspect", Call::kUninspect}, {"opendir", Call::kOpendir}, {"readdir", Call::kReaddir},
      {"closedir", Call::kClosedir},   {"flock", Call::kFlock},     {"fork", Call::kFork},
      {"pipe", Call::kPipe},           {"rename", Call::kRename},   {"fsync", Call::kFsync},
  };
  return *names;
}

bool movesBytes(Call c) { return c == Call::kRead || c == Call::kWrite || c == Call::kWritev; }

// A change to the file system made at a call: see "Actions" above.
struct Action {
  enum class Verb { kExchange, kRename, kRemove, kSymlink, kLink, kFifo, kDir, kFile } verb;
  bool before = false;  // made before the call, or after it
  std::string name;
  std::string second;  // the other name, link target or file, where the verb takes one
};

// Each verb with the number of names it takes.
const std::map<std::string, std::pair<Action::Verb, size_t>>& verbs() {
  using V = Action::Verb;
  static const auto* names = new std::map<std::string, std::pair<V, size_t>>{
      {"exchange", {V::kExchange, 2}}, {"rename", {V::kRename, 2}}, {"remove", {V::kRemove, 1}},
      {"symlink", {V::kSymlink, 2}},   {"link", {V::kLink, 2}},     {"fifo", {V::kFifo, 1}},
      {"dir", {V::kDir, 1}},           {"file", {V::kFile, 1}},
  };
  return *names;
}

struct Rule {
  std::string text;  // as written, for the exit report
  Call call;
  std::string path;  // "*" for any
  long after;
  long times;
  enum class Effect { kErrno, kShort, kKill, kCrash, kLeak, kAction, kUnknownType } effect;
  int errnum = 0;
  size_t shortMax = 0;
  Action action{};
  bool optional = false;
  long seen = 0;   // matching calls so far
  long fired = 0;  // calls it changed
};

int errnoByName(const std::string& s) {
  static const auto* names = new std::map<std::string, int>{
      {"EIO", EIO},
      {"ENOSPC", ENOSPC},
      {"EDQUOT", EDQUOT},
      {"EINTR", EINTR},
      {"EACCES", EACCES},
      {"EPERM", EPERM},
      {"ENOMEM", ENOMEM},
      {"EFBIG", EFBIG},
      {"ENOENT", ENOENT},
      {"EROFS", EROFS},
      {"ESTALE", ESTALE},
      {"ENOLCK", ENOLCK},
      {"EWOULDBLOCK", EWOULDBLOCK},
      {"EAGAIN", EAGAIN},
      {"EOPNOTSUPP", EOPNOTSUPP},
      {"EBADF", EBADF},
      {"EINVAL", EINVAL},
      {"ENXIO", ENXIO},
      {"EMFILE", EMFILE},
  };
  auto it = names->find(s);
  return it == names->end() ? 0 : it->second;
}

// A count of the rule syntax: decimal digits only, at most LONG_MAX.
std::optional<long> parseCount(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

[[noreturn]] void refuse(const std::string& line, const std::string& why) {
  const std::string text = "fault injection: bad rule \"" + line + "\": " + why + "\n";
  (void)::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
  ::syscall(SYS_exit_group, 125);
  __builtin_unreachable();
}

// The action of "before:<action>" or "after:<action>" in rule `line`.
Action parseAction(const std::string& line, bool before, const std::string& text) {
  Action a;
  a.before = before;
  const size_t eq = text.find('=');
  const auto verb = verbs().find(text.substr(0, eq));
  if (verb == verbs().end()) refuse(line, "unknown action \"" + text.substr(0, eq) + "\"");
  a.verb = verb->second.first;
  const size_t wanted = verb->second.second;
  const std::string usage = verb->first + (wanted == 1 ? " needs one name" : " needs two names");
  if (eq == std::string::npos) refuse(line, usage);
  const std::string names = text.substr(eq + 1);
  const size_t comma = names.find(',');
  a.name = names.substr(0, comma);
  if (comma != std::string::npos) a.second = names.substr(comma + 1);
  const size_t given = comma == std::string::npos ? 1 : 2;
  if (given != wanted || a.second.find(',') != std::string::npos) refuse(line, usage);
  if (a.name.empty() || (wanted == 2 && a.second.empty())) refuse(line, "empty name");
  return a;
}

Rule parseRule(const std::string& line) {
  Rule r{};
  r.text = line;
  std::string body = line;
  if (!body.empty() && body.back() == '?') {
    r.optional = true;
    body.pop_back();
  }
  std::vector<std::string> f;
  size_t from = 0;
  for (size_t bar; (bar = body.find('|', from)) != std::string::npos; from = bar + 1) {
    f.push_back(body.substr(from, bar - from));
  }
  f.push_back(body.substr(from));
  if (f.size() != 5) refuse(line, "want call|path|after|times|effect");
  auto call = callNames().find(f[0]);
  if (call == callNames().end()) refuse(line, "unknown call \"" + f[0] + "\"");
  r.call = call->second;
  if (f[1].empty()) refuse(line, "empty path");
  r.path = f[1];
  const auto after = parseCount(f[2]);
  const auto times = parseCount(f[3]);
  if (!after) refuse(line, "after is not a count: \"" + f[2] + "\"");
  if (!times) refuse(line, "times is not a count: \"" + f[3] + "\"");
  r.after = *after;
  r.times = *times;
  const std::string& effect = f[4];
  if (effect == "kill") {
    r.effect = Rule::Effect::kKill;
  } else if (effect == "unknown-type") {
    if (r.call != Call::kReaddir) refuse(line, "unknown-type only applies to readdir");
    r.effect = Rule::Effect::kUnknownType;
  } else if (effect == "crash") {
    r.effect = Rule::Effect::kCrash;
  } else if (effect == "leak") {
    if (r.call != Call::kClose && r.call != Call::kUninspect) {
      refuse(line, "leak only applies to close and uninspect");
    }
    r.effect = Rule::Effect::kLeak;
  } else if (effect.starts_with("before:") || effect.starts_with("after:")) {
    const bool before = effect.starts_with("before:");
    r.effect = Rule::Effect::kAction;
    r.action = parseAction(line, before, effect.substr(before ? 7 : 6));
  } else if (effect.rfind("short=", 0) == 0) {
    const auto n = parseCount(effect.substr(6));
    if (!n) refuse(line, "short= needs a count");
    if (!movesBytes(r.call)) refuse(line, "short= only applies to read, write and writev");
    r.effect = Rule::Effect::kShort;
    r.shortMax = static_cast<size_t>(*n);
  } else if ((r.errnum = errnoByName(effect)) != 0) {
    r.effect = Rule::Effect::kErrno;
  } else {
    refuse(line, "unknown effect \"" + effect + "\"");
  }
  return r;
}

std::vector<Rule> parseRules(const char* text) {
  std::vector<Rule> rules;
  const std::string all = text ? text : "";
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty()) rules.push_back(parseRule(line));
  }
  return rules;
}

struct Tracked {
  std::string path;
  bool inspection = false;  // opened with O_PATH
};

// KEYSPLIT_FAULTS_IN_CHILDREN=1: the children are seen instead.
bool childrenAsked() {
  const char* asked = std::getenv("KEYSPLIT_FAULTS_IN_CHILDREN");
  return asked != nullptr && std::string_view(asked) == "1";
}

struct State {
  std::vector<Rule> rules = parseRules(std::getenv("KEYSPLIT_FAULTS"));
  std::map<int, Tracked> fds = {
      {STDIN_FILENO, {"<stdin>"}}, {STDOUT_FILENO, {"<stdout>"}}, {STDERR_FILENO, {"<stderr>"}}};
  std::map<DIR*, std::string> dirs;
  const char* logFile = std::getenv("KEYSPLIT_CALL_LOG");
  int logFd = -1;
  bool reported = false;
  pid_t loader = ::getpid();
  // Whether the children of `loader` are seen instead of it.
  bool inChildren = childrenAsked();
};

// Never destroyed: exit handlers and library destructors run in an order
// of their own, and the report at exit still needs the rules.
State& state() {
  static State* s = new State;
  return *s;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using CloseFn = int (*)(int);
using FtruncateFn = int (*)(int, off_t);
using FstatFn = int (*)(int, struct stat*);
using StatFn = int (*)(const char*, struct stat*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using OpendirFn = DIR* (*)(const char*);
using FdopendirFn = DIR* (*)(int);
using ReaddirFn = dirent* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);
using ExitFn = void (*)(int);
using FlockFn = int (*)(int, int);

// True in the process that loaded the library, not in a child it forked;
// the other way round with KEYSPLIT_FAULTS_IN_CHILDREN=1.
bool seen() { return (::getpid() == state().loader) != state().inChildren; }

// The report at exit: every rule that missed its call. Once only, whichever
// way out runs it first.
void reportRules() {
  State& s = state();
  if (s.reported || !seen() || s.inChildren) return;
  s.reported = true;
  for (const Rule& r : s.rules) {
    if (r.optional || (r.fired > 0 && (r.times == 0 || r.fired >= r.times))) continue;
    const std::string text =
        r.fired == 0 ? "fault injection: rule never fired: " + r.text + "\n"
                     : "fault injection: rule fired " + std::to_string(r.fired) + " of " +
                           std::to_string(r.times) + " times: " + r.text + "\n";
    (void)::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
  }
}

__attribute__((constructor)) void atLoad() {
  // Bad rules are refused now, before the program runs.
  (void)state();
}

__attribute__((destructor)) void atUnload() { reportRules(); }

void logCall(const std::string& text) {
  State& s = state();
  if (!s.logFile) return;
  static const OpenFn kRealOpen = real<OpenFn>("open");
  static const WriteFn kRealWrite = real<WriteFn>("write");
  static const CloseFn kRealClose = real<CloseFn>("close");
  const std::string line = text + "\n";
  if (s.inChildren) {
    const int fd = kRealOpen(s.logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)kRealWrite(fd, line.data(), line.size());
      (void)kRealClose(fd);
    }
    return;
  }
  if (s.logFd < 0) s.logFd = kRealOpen(s.logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (s.logFd >= 0) (void)kRealWrite(s.logFd, line.data(), line.size());
}

std::string callWord(Call c) {
  for (const auto& [word, call] : callNames()) {
    if (call == c) return word;
  }
  return "?";
}

void reportAction(const Rule& r, const char* call, int errnum) {
  const std::string text = "fault injection: action failed: " + r.text + ": " + call + " " +
                           r.action.name + ": " + std::strerror(errnum) + "\n";
  (void)::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
}

// Makes the action of rule `r`, with the system calls themselves, so that
// none of them passes through this library; a failure is reported.
void perform(const Rule& r) {
  using V = Action::Verb;
  const int saved = errno;
  const Action& a = r.action;
  const char* name = a.name.c_str();
  const char* second = a.second.c_str();
  const auto check = [&](long result, const char* call) {
    if (result < 0) reportAction(r, call, errno);
    return result >= 0;
  };
  // What stands at the name goes, a directory with rmdir.
  const auto removeName = [&] {
    long gone = ::syscall(SYS_unlinkat, AT_FDCWD, name, 0);
    if (gone < 0 && errno == EISDIR) gone = ::syscall(SYS_unlinkat, AT_FDCWD, name, AT_REMOVEDIR);
    return gone;
  };
  if (a.verb == V::kExchange || a.verb == V::kRename) {
    (void)check(::syscall(SYS_renameat2, AT_FDCWD, name, AT_FDCWD, second,
                          a.verb == V::kExchange ? RENAME_EXCHANGE : 0),
                "renameat2");
  } else if (a.verb == V::kRemove) {
    (void)check(removeName(), "unlinkat");
  } else {
    // Nothing standing there is no failure.
    const long gone = removeName();
    if (gone < 0 && errno != ENOENT) {
      (void)check(gone, "unlinkat");
      errno = saved;
      return;
    }
    switch (a.verb) {
      case V::kSymlink:
        (void)check(::syscall(SYS_symlinkat, second, AT_FDCWD, name), "symlinkat");
        break;
      case V::kLink:
        (void)check(::syscall(SYS_linkat, AT_FDCWD, second, AT_FDCWD, name, 0), "linkat");
        break;
      case V::kFifo:
        (void)check(::syscall(SYS_mknodat, AT_FDCWD, name, S_IFIFO | 0644, 0), "mknodat");
        break;
      case V::kDir:
        (void)check(::syscall(SYS_mkdirat, AT_FDCWD, name, 0755), "mkdirat");
        break;
      default: {
        const long fd =
            ::syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (check(fd, "openat")) {
          (void)check(::syscall(SYS_write, fd, "planted\n", 8) == 8 ? 0 : -1, "write");
          (void)::syscall(SYS_close, fd);
        }
        break;
      }
    }
  }
  errno = saved;
}

// Whether the rule path `pattern` stands for `path`.
bool matches(const std::string& pattern, const std::string& path) {
  if (pattern == "*" || pattern == path) return true;
  return pattern.size() > 1 && pattern.back() == '*' &&
         path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
}

// The rules that fire at one call, each counted: the first that fails,
// shortens or kills it, and every action. The "before" actions are made
// when this is built, the "after" ones when it goes, once the call has been
// made. A short count rule is found without being counted as fired: only
// the caller knows whether it shortens anything.
class Firing {
 public:
  Firing(Call call, const std::string& path) {
    for (Rule& r : state().rules) {
      if (r.call != call || !matches(r.path, path)) continue;
      const long n = r.seen++;
      if (n < r.after || (r.times != 0 && n >= r.after + r.times)) continue;
      if (r.effect == Rule::Effect::kAction) {
        ++r.fired;
        actions_.push_back(&r);
      } else if (!rule_) {
        rule_ = &r;
      }
    }
    if (rule_ && rule_->effect != Rule::Effect::kShort) ++rule_->fired;
    act(true);
  }
  Firing(const Firing&) = delete;
  Firing& operator=(const Firing&) = delete;
  ~Firing() { act(false); }

  // The rule that fails, shortens or kills the call, or nullptr.
  Rule* rule() const { return rule_; }

 private:
  void act(bool before) const {
    for (const Rule* r : actions_) {
      if (r->action.before == before) perform(*r);
    }
  }

  Rule* rule_ = nullptr;
  std::vector<Rule*> actions_;
};

[[noreturn]] void killNow(const std::string& what) {
  logCall(what + " -> killed");
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// The death of a crash at this call: SIGSEGV with its default action, which
// neither a handler nor the mask the program set can stop, as for a fault.
[[noreturn]] void crashNow(const std::string& what) {
  logCall(what + " -> crashed");
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  (void)::sigaction(SIGSEGV, &byDefault, nullptr);
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  (void)::sigprocmask(SIG_UNBLOCK, &segv, nullptr);
  ::kill(::getpid(), SIGSEGV);
  for (;;) ::pause();
}

// Ends the process when `r` kills or crashes it at this call.
void diesHere(const Rule* r, const std::string& what) {
  if (r && r->effect == Rule::Effect::kKill) killNow(what);
  if (r && r->effect == Rule::Effect::kCrash) crashNow(what);
}

// Applies an errno, kill or crash rule: true when the call must fail with
// errno set.
bool failsHere(Rule* r, const std::string& what) {
  if (!r) return false;
  diesHere(r, what);
  if (r->effect != Rule::Effect::kErrno) return false;
  logCall(what + " -> " + std::strerror(r->errnum));
  errno = r->errnum;
  return true;
}

const Tracked* trackedFd(int fd) {
  auto& fds = state().fds;
  auto it = fds.find(fd);
  return it == fds.end() ? nullptr : &it->second;
}

// The path the program shows for `name` opened relative to `dirfd`, or
// nothing when that directory is unknown.
std::optional<std::string> resolve(int dirfd, const char* name) {
  constexpr std::string_view kSelf = "/proc/self/fd/";
  const std::string_view n = name;
  if (n.starts_with(kSelf) && n.size() > kSelf.size() && n.size() - kSelf.size() < 10 &&
      n.find_first_not_of("0123456789", kSelf.size()) == std::string_view::npos) {
    if (const Tracked* t = trackedFd(std::atoi(name + kSelf.size()))) return t->path;
  }
  if (dirfd == AT_FDCWD || name[0] == '/') return std::string(name);
  const Tracked* dir = trackedFd(dirfd);
  if (!dir) return std::nullopt;
  if (dir->path == ".") return std::string(name);
  std::string path = dir->path;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int openCommon(int dirfd, const char* name, int flags, mode_t mode) {
  static const auto kRealOpenat = real<OpenatFn>("openat");
  if (!seen()) return kRealOpenat(dirfd, name, flags, mode);
  const std::optional<std::string> path = resolve(dirfd, name);
  if (!path) return kRealOpenat(dirfd, name, flags, mode);
  const bool inspection = (flags & O_PATH) != 0;
  const Call call = inspection ? Call::kInspect : Call::kOpen;
  const std::string what = callWord(call) + " " + *path;
  const Firing f(call, *path);
  if (failsHere(f.rule(), what)) return -1;
  const int fd = kRealOpenat(dirfd, name, flags, mode);
  const int saved = errno;
  if (fd >= 0) {
    state().fds[fd] = {*path, inspection};
    logCall(what);
  } else {
    logCall(what + " -> " + std::strerror(saved));
  }
  errno = saved;
  return fd;
}

// Moves at most what a short count rule allows; `n` is lowered in place.
void applyShort(Rule* r, size_t& n) {
  if (r && r->effect == Rule::Effect::kShort && n > r->shortMax) {
    n = r->shortMax;
    ++r->fired;
  }
}

std::string moved(ssize_t done, int err) {
  return done < 0 ? std::string(std::strerror(err)) : std::to_string(done);
}

// A call on `path` that returns 0, or -1 with errno set.
int zeroOrErrorCall(Call call, const std::string& path, const std::function<int()>& realCall) {
  const std::string what = callWord(call) + " " + path;
  const Firing f(call, path);
  if (failsHere(f.rule(), what)) return -1;
  const int result = realCall();
  const int saved = errno;
  logCall(result == 0 ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return result;
}

int fstatCommon(int fd, struct stat* st, const char* realName) {
  const auto realFstat = real<FstatFn>(realName);
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return realFstat(fd, st);
  return zeroOrErrorCall(Call::kFstat, t->path, [&] { return realFstat(fd, st); });
}

int pathStatCommon(const char* path, struct stat* st, const char* realName) {
  const auto realStat = real<StatFn>(realName);
  if (!seen()) return realStat(path, st);
  return zeroOrErrorCall(Call::kStat, path, [&] { return realStat(path, st); });
}

int fstatatCommon(int dirfd, const char* name, struct stat* st, int flags, const char* realName) {
  const auto realFstatat = real<FstatatFn>(realName);
  if (!seen()) return realFstatat(dirfd, name, st, flags);
  if ((flags & AT_EMPTY_PATH) && name[0] == '\0') {
    const Tracked* t = trackedFd(dirfd);
    if (!t) return realFstatat(dirfd, name, st, flags);
    return zeroOrErrorCall(Call::kFstat, t->path,
                           [&] { return realFstatat(dirfd, name, st, flags); });
  }
  const std::optional<std::string> path = resolve(dirfd, name);
  if (!path) return realFstatat(dirfd, name, st, flags);
  return zeroOrErrorCall(Call::kStat, *path, [&] { return realFstatat(dirfd, name, st, flags); });
}

ssize_t readCommon(int fd, void* buf, size_t n) {
  static const ReadFn kRealRead = real<ReadFn>("read");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealRead(fd, buf, n);
  const std::string what = "read " + t->path + " " + std::to_string(n);
  const Firing f(Call::kRead, t->path);
  Rule* r = f.rule();
  if (failsHere(r, what)) return -1;
  applyShort(r, n);
  const ssize_t done = kRealRead(fd, buf, n);
  const int saved = errno;
  logCall(what + " -> " + moved(done, saved));
  errno = saved;
  return done;
}

DIR* trackDir(DIR* d, const std::string& path) {
  if (d) state().dirs[d] = path;
  return d;
}

DIR* opendirCommon(const std::string& path, const std::function<DIR*()>& realCall) {
  if (!seen()) return realCall();
  const std::string what = "opendir " + path;
  const Firing f(Call::kOpendir, path);
  if (failsHere(f.rule(), what)) return nullptr;
  DIR* d = realCall();
  const int saved = errno;
  logCall(d ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return trackDir(d, path);
}

dirent* readdirCommon(DIR* d, const char* realName) {
  const auto realReaddir = real<ReaddirFn>(realName);
  auto& dirs = state().dirs;
  auto it = dirs.find(d);
  if (it == dirs.end() || !seen()) return realReaddir(d);
  const std::string what = "readdir " + it->second;
  const Firing f(Call::kReaddir, it->second);
  if (failsHere(f.rule(), what)) return nullptr;
  errno = 0;
  dirent* e = realReaddir(d);
  const int saved = errno;
  if (e && f.rule() && f.rule()->effect == Rule::Effect::kUnknownType) e->d_type = DT_UNKNOWN;
  logCall(what + " -> " + (e ? std::string(e->d_name) : saved ? std::strerror(saved) : "(end)"));
  errno = saved;
  return e;
}

void exitCommon(int status, const char* realName) {
  reportRules();
  real<ExitFn>(realName)(status);
}

}  // namespace

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl37-c,cert-dcl51-cpp)
// The names are glibc's: the plain calls, their 64-bit forms, and what a
// build with _FORTIFY_SOURCE calls where sizes are known.

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon(dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return openCommon(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
  return openCommon(dirfd, path, flags, 0);
}

ssize_t read(int fd, void* buf, size_t n) { return readCommon(fd, buf, n); }
ssize_t __read_chk(int fd, void* buf, size_t n, size_t /*buflen*/) {
  return readCommon(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const WriteFn kRealWrite = real<WriteFn>("write");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealWrite(fd, buf, n);
  const std::string path = t->path;
  const Firing f(Call::kWrite, path);
  Rule* r = f.rule();
  if (failsHere(r, "write " + path + " " + std::to_string(n))) return -1;
  applyShort(r, n);
  const ssize_t done = kRealWrite(fd, buf, n);
  const int saved = errno;
  logCall("write " + path + " " + std::to_string(n) + " -> " + moved(done, saved));
  errno = saved;
  return done;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static const WritevFn kRealWritev = real<WritevFn>("writev");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealWritev(fd, iov, count);
  const std::string path = t->path;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  const Firing f(Call::kWritev, path);
  Rule* r = f.rule();
  if (failsHere(r, "writev " + path + " " + std::to_string(total))) return -1;
  size_t allowed = total;
  applyShort(r, allowed);
  // A shortened call gets the leading pieces that fit, the last one cut.
  std::vector<struct iovec> pieces;
  size_t left = allowed;
  for (int i = 0; i < count && left > 0; ++i) {
    pieces.push_back(iov[i]);
    if (pieces.back().iov_len > left) pieces.back().iov_len = left;
    left -= pieces.back().iov_len;
  }
  const ssize_t done = allowed == total
                           ? kRealWritev(fd, iov, count)
                           : kRealWritev(fd, pieces.data(), static_cast<int>(pieces.size()));
  const int saved = errno;
  logCall("writev " + path + " " + std::to_string(total) + " -> " + moved(done, saved));
  errno = saved;
  return done;
}

int ftruncate(int fd, off_t length) {
  static const FtruncateFn kRealFtruncate = real<FtruncateFn>("ftruncate");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealFtruncate(fd, length);
  const std::string what = "ftruncate " + t->path + " " + std::to_string(length);
  const Firing f(Call::kFtruncate, t->path);
  if (failsHere(f.rule(), what)) return -1;
  const int result = kRealFtruncate(fd, length);
  const int saved = errno;
  logCall(result == 0 ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return result;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fstat(int fd, struct stat* st) { return fstatCommon(fd, st, "fstat"); }
// The 64 forms share the layout of struct stat on the 64-bit systems the
// tests run on.
int fstat64(int fd, struct stat64* st) {
  return fstatCommon(fd, reinterpret_cast<struct stat*>(st), "fstat64");
}
int stat(const char* path, struct stat* st) { return pathStatCommon(path, st, "stat"); }
int stat64(const char* path, struct stat64* st) {
  return pathStatCommon(path, reinterpret_cast<struct stat*>(st), "stat64");
}
int lstat(const char* path, struct stat* st) { return pathStatCommon(path, st, "lstat"); }
int lstat64(const char* path, struct stat64* st) {
  return pathStatCommon(path, reinterpret_cast<struct stat*>(st), "lstat64");
}
int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return fstatatCommon(dirfd, name, st, flags, "fstatat");
}
int fstatat64(int dirfd, const char* name, struct stat64* st, int flags) {
  return fstatatCommon(dirfd, name, reinterpret_cast<struct stat*>(st), flags, "fstatat64");
}

int close(int fd) {
  static const CloseFn kRealClose = real<CloseFn>("close");
  if (!seen()) return kRealClose(fd);
  auto& fds = state().fds;
  auto it = fds.find(fd);
  if (it == fds.end()) return kRealClose(fd);
  const Tracked t = std::move(it->second);
  fds.erase(it);
  const Call call = t.inspection ? Call::kUninspect : Call::kClose;
  const std::string what = callWord(call) + " " + t.path;
  const Firing f(call, t.path);
  Rule* r = f.rule();
  diesHere(r, what);
  if (r && r->effect == Rule::Effect::kLeak) {
    logCall(what + " -> leaked");
    return 0;
  }
  // The descriptor is released whatever the rule says, as Linux does.
  const int result = kRealClose(fd);
  const int saved = errno;
  if (r && r->effect == Rule::Effect::kErrno) {
    logCall(what + " -> " + std::strerror(r->errnum));
    errno = r->errnum;
    return -1;
  }
  logCall(result == 0 ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return result;
}

DIR* opendir(const char* path) {
  static const OpendirFn kRealOpendir = real<OpendirFn>("opendir");
  return opendirCommon(path, [&] { return kRealOpendir(path); });
}

DIR* fdopendir(int fd) {
  static const FdopendirFn kRealFdopendir = real<FdopendirFn>("fdopendir");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealFdopendir(fd);
  // The stream owns the descriptor from now on; closedir releases both.
  const std::string path = t->path;
  DIR* d = opendirCommon(path, [&] { return kRealFdopendir(fd); });
  if (d) state().fds.erase(fd);
  return d;
}

dirent* readdir(DIR* d) { return readdirCommon(d, "readdir"); }
dirent64* readdir64(DIR* d) { return reinterpret_cast<dirent64*>(readdirCommon(d, "readdir64")); }

int closedir(DIR* d) {
  static const ClosedirFn kRealClosedir = real<ClosedirFn>("closedir");
  auto& dirs = state().dirs;
  auto it = dirs.find(d);
  if (it == dirs.end() || !seen()) return kRealClosedir(d);
  const std::string path = std::move(it->second);
  dirs.erase(it);
  const std::string what = "closedir " + path;
  const Firing f(Call::kClosedir, path);
  Rule* r = f.rule();
  diesHere(r, what);
  const int result = kRealClosedir(d);
  const int saved = errno;
  if (r && r->effect == Rule::Effect::kErrno) {
    logCall(what + " -> " + std::strerror(r->errnum));
    errno = r->errnum;
    return -1;
  }
  logCall(result == 0 ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return result;
}

int flock(int fd, int operation) {
  static const FlockFn kRealFlock = real<FlockFn>("flock");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealFlock(fd, operation);
  return zeroOrErrorCall(Call::kFlock, t->path, [&] { return kRealFlock(fd, operation); });
}

pid_t fork() {
  static const auto kRealFork = real<pid_t (*)()>("fork");
  if (!seen()) return kRealFork();
  const std::string what = "fork <process>";
  const Firing f(Call::kFork, "<process>");
  if (failsHere(f.rule(), what)) return -1;
  const pid_t pid = kRealFork();
  if (pid == 0) return 0;  // the child is no longer seen
  const int saved = errno;
  logCall(pid > 0 ? what : what + " -> " + std::strerror(saved));
  errno = saved;
  return pid;
}

int pipe2(int fds[2], int flags) {
  static const auto kRealPipe2 = real<int (*)(int*, int)>("pipe2");
  if (!seen()) return kRealPipe2(fds, flags);
  const int result = zeroOrErrorCall(Call::kPipe, "<pipe>", [&] { return kRealPipe2(fds, flags); });
  if (result == 0) state().fds[fds[0]] = state().fds[fds[1]] = {"<pipe>"};
  return result;
}

int pipe(int fds[2]) { return pipe2(fds, 0); }

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static const auto kRealRenameat = real<int (*)(int, const char*, int, const char*)>("renameat");
  const std::optional<std::string> path = seen() ? resolve(olddirfd, oldpath) : std::nullopt;
  if (!path) return kRealRenameat(olddirfd, oldpath, newdirfd, newpath);
  return zeroOrErrorCall(Call::kRename, *path,
                         [&] { return kRealRenameat(olddirfd, oldpath, newdirfd, newpath); });
}

int rename(const char* oldpath, const char* newpath) {
  return renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath);
}

int fsync(int fd) {
  static const auto kRealFsync = real<int (*)(int)>("fsync");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealFsync(fd);
  return zeroOrErrorCall(Call::kFsync, t->path, [&] { return kRealFsync(fd); });
}

int fdatasync(int fd) {
  static const auto kRealFdatasync = real<int (*)(int)>("fdatasync");
  const Tracked* t = seen() ? trackedFd(fd) : nullptr;
  if (!t) return kRealFdatasync(fd);
  return zeroOrErrorCall(Call::kFsync, t->path, [&] { return kRealFdatasync(fd); });
}

// fcntl's argument is read as glibc reads it, whatever the command.
int fcntlCommon(int fd, int cmd, void* arg, const char* realName) {
  const auto realFcntl = real<int (*)(int, int, ...)>(realName);
  const int result = realFcntl(fd, cmd, arg);
  if (result >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && seen()) {
    if (const Tracked* t = trackedFd(fd)) state().fds[result] = *t;
  }
  return result;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntlCommon(fd, cmd, arg, "fcntl");
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntlCommon(fd, cmd, arg, "fcntl64");
}

int dup(int fd) {
  static const auto kRealDup = real<int (*)(int)>("dup");
  const int copy = kRealDup(fd);
  if (copy >= 0 && seen()) {
    if (const Tracked* t = trackedFd(fd)) state().fds[copy] = *t;
  }
  return copy;
}

void _exit(int status) {
  exitCommon(status, "_exit");
  __builtin_unreachable();
}

void _Exit(int status) {
  exitCommon(status, "_Exit");
  __builtin_unreachable();
}

// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl37-c,cert-dcl51-cpp)

}  // extern "C"
