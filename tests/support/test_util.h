// Helpers shared by the tests: scratch directories, whole files and trees
// of them compared, child processes under limits, and mount namespaces of
// their own.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the value goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, creating or truncating it; aborts the test on failure.
void writeFile(const std::string& path, const std::string& bytes);

// Makes a Unix socket at `path`, which stays when the socket is closed;
// aborts the test on failure.
void makeSocket(const std::string& path);

// Makes a FIFO at `path` and holds it open for reading and writing: a run's
// open of it does not wait, and its reads wait for what the test writes
// until the test closes the descriptor. Aborts the test on failure.
UniqueFd holdNewFifo(const std::string& path);

// The whole content of `path`; aborts the test when it cannot be read.
std::string readFile(const std::string& path);

// True when `path` exists (without following a final symlink).
bool pathExists(const std::string& path);

// The names in directory `dir`, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);

// Entries by name or relative path, each with its bytes or, for what is not
// a regular file, "<dir>", "-> <link target>", "<fifo>" or "<other>".
using Tree = std::map<std::string, std::string>;

// Every entry below `root`, directories walked into, links not followed.
Tree readTree(const std::string& root);

// The regular files directly in `dir` whose names start with `prefix`.
Tree readFiles(const std::string& dir, const std::string& prefix = "");

// Expects `got` to hold exactly the entries of `want`, naming each one
// missing, unexpected or different, with its sizes and first differing
// byte rather than megabytes of bytes.
void expectSameFiles(const Tree& got, const Tree& want);

// Limits for a child process, each one applied when it is set.
struct ChildLimits {
  std::optional<rlim_t> fileSize;                      // RLIMIT_FSIZE, soft; the hard limit stays
  bool ignoreSigxfsz = true;                           // with fileSize, as a batch shell might
  std::optional<std::pair<rlim_t, rlim_t>> openFiles;  // RLIMIT_NOFILE soft, hard
  std::optional<rlim_t> addressSpace;                  // RLIMIT_AS, bytes
  // RLIMIT_AS as what the process has mapped when it is set, plus this.
  std::optional<rlim_t> addressSpaceRoom;
  std::optional<rlim_t> stackSize;  // RLIMIT_STACK, bytes
};

// Sets `limits` on this process; false when one cannot be set.
bool applyLimits(const ChildLimits& limits);

// The status of a child whose limits could not be set.
inline constexpr int kLimitsNotSet = 125;

// Runs `body` in a child process under `limits` and returns the child's
// exit status, which is what `body` returns, kLimitsNotSet, or -1 when it
// did not exit (an exception that leaves `body` aborts it).
int runInChild(const ChildLimits& limits, const std::function<int()>& body);

// The pages this process has mapped (/proc/self/statm's first figure), read
// without allocating; -1 when it cannot be read.
long mappedPages();

// A mount made in a PrivateMounts namespace: `type` at `target`, or with
// MS_BIND among `flags`, `source` bound there.
struct Mount {
  std::string source;
  std::string target;
  std::string type;
  std::string options;
  unsigned long flags = 0;
};
// An empty tmpfs of `size` ("64k") at `target`.
Mount tmpfsMount(const std::string& target, const std::string& size);
// The file or directory `source` seen at `target` too.
Mount bindMount(const std::string& source, const std::string& target);

// A mount namespace of its own, every mount in it private, with `mounts`
// made in order, held by a child process for as long as the value lives:
// when it goes, the namespace and its mounts go with it. The test process
// never enters it; it reaches the namespace's files by path(), and a child
// (a run's RunOptions::beforeExec, or run()) enters it.
class PrivateMounts {
 public:
  explicit PrivateMounts(const std::vector<Mount>& mounts);
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Why the namespace or a mount could not be made (a machine that refuses
  // them: not root, a container); empty when all is made.
  const std::string& refused() const { return refused_; }

  // Absolute `path` as the test process reaches it inside the namespace.
  std::string path(const std::string& absolute) const;

  // Moves the calling process, which must have one thread (a child), into
  // the namespace, keeping its working directory by name; false when it
  // cannot.
  bool enter() const;

  // Runs `body` in a child process inside the namespace and returns its
  // status as runInChild does; kLimitsNotSet when it could not enter.
  int run(const std::function<int()>& body) const;

 private:
  pid_t holder_ = -1;
  int release_ = -1;  // the holder lives until this pipe's end is closed
  std::string refused_;
};

// Unicode white space beyond ASCII, one UTF-8 text per character: U+0085,
// U+00A0 and every space separator, line and paragraph separator.
const std::vector<std::string>& unicodeWhiteSpaceBeyondAscii();

// True when the tests run under AddressSanitizer, whose shadow memory no
// address-space limit leaves room for.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif
