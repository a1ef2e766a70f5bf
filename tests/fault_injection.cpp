// A library for LD_PRELOAD that makes the tool under test meet the failures
// real disks and network file systems produce, which no limit or file shape
// can make: EIO, EDQUOT, EINTR, short counts. Built for the tests only.
//
// KEYSPLIT_FAULTS holds rules, one per line, each "call|path|after|times|effect":
//   call    open, read, write, close or ftruncate
//   path    the path exactly as the program opened it
//   after   how many matching calls succeed before the rule fires
//   times   for how many matching calls in a row it fires; 0 for all the rest
//   effect  an errno name (EIO, ENOSPC, EDQUOT, EINTR, EACCES), or "short=N"
//           to let a read or write move at most N bytes
// A failed close still releases the descriptor, as Linux does. Calls that no
// rule names pass through unchanged.
//
// KEYSPLIT_CALL_LOG names a file that receives one line per open, write,
// ftruncate and close (and per failed read) the program makes, for tests
// that check what was touched and in which order.
//
// An open relative to a directory handle (openat) is named by the path the
// directory was opened with, joined with the name. Opens with O_PATH move no
// data: no rule fires on them and they are not logged.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

enum class Call { kOpen, kRead, kWrite, kClose, kFtruncate };

struct Rule {
  Call call;
  std::string path;
  long after;
  long times;
  int errnum;       // 0 for a short count
  size_t shortMax;  // for a short count
  long seen = 0;
};

bool parseCall(const std::string& s, Call& call) {
  static const std::map<std::string, Call> kCalls = {{"open", Call::kOpen},
                                                     {"read", Call::kRead},
                                                     {"write", Call::kWrite},
                                                     {"close", Call::kClose},
                                                     {"ftruncate", Call::kFtruncate}};
  auto it = kCalls.find(s);
  if (it == kCalls.end()) return false;
  call = it->second;
  return true;
}

int errnoByName(const std::string& s) {
  static const std::map<std::string, int> kNames = {
      {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EINTR", EINTR},
      {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOMEM", ENOMEM}, {"EFBIG", EFBIG},
  };
  auto it = kNames.find(s);
  return it == kNames.end() ? 0 : it->second;
}

[[noreturn]] void badRule(const std::string& line) {
  std::fprintf(stderr, "fault injection: bad rule \"%s\"\n", line.c_str());
  std::_Exit(125);
}

std::vector<Rule> parseRules(const char* text) {
  std::vector<Rule> rules;
  std::string all = text ? text : "";
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      f.push_back(line.substr(from, bar - from));
    }
    f.push_back(line.substr(from));
    Rule r{};
    if (f.size() != 5 || !parseCall(f[0], r.call)) badRule(line);
    r.path = f[1];
    r.after = std::strtol(f[2].c_str(), nullptr, 10);
    r.times = std::strtol(f[3].c_str(), nullptr, 10);
    if (f[4].rfind("short=", 0) == 0) {
      r.shortMax = std::strtoul(f[4].c_str() + 6, nullptr, 10);
    } else if ((r.errnum = errnoByName(f[4])) == 0) {
      badRule(line);
    }
    rules.push_back(r);
  }
  return rules;
}

struct State {
  std::vector<Rule> rules = parseRules(std::getenv("KEYSPLIT_FAULTS"));
  std::map<int, std::string> paths;  // descriptor to the path it was opened with
  std::map<int, std::string> dirs;   // directory handle (O_PATH) to its path
  int logFd = -1;
};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using FtruncateFn = int (*)(int, off_t);

State& state() {
  static State s;
  return s;
}

void logCall(const std::string& text) {
  static const char* file = std::getenv("KEYSPLIT_CALL_LOG");
  if (!file) return;
  State& s = state();
  static const OpenFn kRealOpen = real<OpenFn>("open");
  static const WriteFn kRealWrite = real<WriteFn>("write");
  if (s.logFd < 0) s.logFd = kRealOpen(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string line = text + "\n";
  if (s.logFd >= 0) (void)kRealWrite(s.logFd, line.data(), line.size());
}

// The rule that fires for this call, if any; counts the call for every rule
// that names it.
Rule* firing(Call call, const std::string& path) {
  Rule* hit = nullptr;
  for (Rule& r : state().rules) {
    if (r.call != call || r.path != path) continue;
    const long n = r.seen++;
    if (!hit && n >= r.after && (r.times == 0 || n < r.after + r.times)) hit = &r;
  }
  return hit;
}

const std::string* pathOf(int fd) {
  auto& paths = state().paths;
  auto it = paths.find(fd);
  return it == paths.end() ? nullptr : &it->second;
}

// `open(flags, mode)` makes the real call. An O_PATH open only looks and
// moves no data, so no rule fires on it and it is not logged; a directory
// opened so is remembered, for the opens relative to it.
template <typename Open>
int openCommon(const std::string& path, int flags, mode_t mode, Open open) {
  if (flags & O_PATH) {
    const int fd = open(flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY)) state().dirs[fd] = path;
    return fd;
  }
  if (Rule* r = firing(Call::kOpen, path); r && r->errnum) {
    logCall("open " + path + " -> " + std::strerror(r->errnum));
    errno = r->errnum;
    return -1;
  }
  const int fd = open(flags, mode);
  const int saved = errno;
  if (fd >= 0) {
    state().paths[fd] = path;
    logCall("open " + path);
  } else {
    logCall("open " + path + " -> " + std::strerror(saved));
  }
  errno = saved;
  return fd;
}

// Relative to a directory handle, rules and the log name the path of the
// directory as it was opened joined with the name, as the program's
// messages show it.
int openatCommon(int dirfd, const char* path, int flags, mode_t mode) {
  static const OpenatFn kRealOpenat = real<OpenatFn>("openat");
  const auto call = [&](int f, mode_t m) { return kRealOpenat(dirfd, path, f, m); };
  if (dirfd == AT_FDCWD || path[0] == '/') return openCommon(path, flags, mode, call);
  const auto dir = state().dirs.find(dirfd);
  if (dir == state().dirs.end()) return call(flags, mode);
  std::string joined;
  if (dir->second != ".") joined = dir->second + (dir->second.back() == '/' ? "" : "/");
  joined += path;
  return openCommon(joined, flags, mode, call);
}

mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  static const OpenFn kRealOpen = real<OpenFn>("open");
  return openCommon(path, flags, mode, [&](int f, mode_t m) { return kRealOpen(path, f, m); });
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  static const OpenFn kRealOpen = real<OpenFn>("open64");
  return openCommon(path, flags, mode, [&](int f, mode_t m) { return kRealOpen(path, f, m); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openatCommon(dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  static const ReadFn kRealRead = real<ReadFn>("read");
  const std::string* path = pathOf(fd);
  if (!path) return kRealRead(fd, buf, n);
  if (Rule* r = firing(Call::kRead, *path)) {
    if (r->errnum) {
      logCall("read " + *path + " -> " + std::strerror(r->errnum));
      errno = r->errnum;
      return -1;
    }
    if (n > r->shortMax) n = r->shortMax;
  }
  return kRealRead(fd, buf, n);
}

// What a build with _FORTIFY_SOURCE calls where the sizes are known; the
// names are glibc's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __open_2(const char* path, int flags) { return open(path, flags); }
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __open64_2(const char* path, int flags) { return open64(path, flags); }
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __openat_2(int dirfd, const char* path, int flags) {
  return openatCommon(dirfd, path, flags, 0);
}
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
ssize_t __read_chk(int fd, void* buf, size_t n, size_t /*buflen*/) { return read(fd, buf, n); }

ssize_t write(int fd, const void* buf, size_t n) {
  static const WriteFn kRealWrite = real<WriteFn>("write");
  const std::string* path = pathOf(fd);
  if (!path) return kRealWrite(fd, buf, n);
  const std::string name = *path;
  if (Rule* r = firing(Call::kWrite, name)) {
    if (r->errnum) {
      logCall("write " + name + " " + std::to_string(n) + " -> " + std::strerror(r->errnum));
      errno = r->errnum;
      return -1;
    }
    if (n > r->shortMax) n = r->shortMax;
  }
  const ssize_t done = kRealWrite(fd, buf, n);
  const int saved = errno;
  logCall("write " + name + " " + std::to_string(n) + " -> " + std::to_string(done));
  errno = saved;
  return done;
}

int ftruncate(int fd, off_t length) {
  static const FtruncateFn kRealFtruncate = real<FtruncateFn>("ftruncate");
  const std::string* path = pathOf(fd);
  if (!path) return kRealFtruncate(fd, length);
  logCall("ftruncate " + *path);
  if (Rule* r = firing(Call::kFtruncate, *path); r && r->errnum) {
    errno = r->errnum;
    return -1;
  }
  return kRealFtruncate(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int close(int fd) {
  static const CloseFn kRealClose = real<CloseFn>("close");
  state().dirs.erase(fd);
  auto& paths = state().paths;
  auto it = paths.find(fd);
  if (it == paths.end()) return kRealClose(fd);
  const std::string path = std::move(it->second);
  paths.erase(it);
  Rule* r = firing(Call::kClose, path);
  const int result = kRealClose(fd);
  if (r && r->errnum) {
    logCall("close " + path + " -> " + std::strerror(r->errnum));
    errno = r->errnum;
    return -1;
  }
  logCall("close " + path);
  return result;
}

}  // extern "C"
