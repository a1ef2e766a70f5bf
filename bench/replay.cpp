// The replay floor: what writing keysplit's outputs costs on this machine
// when nothing is read and nothing is parsed.
//
//   replay [--runs N] [--over-existing] [DIR]
//
// First it works out, from the inputs of DIR (the entries whose names end in
// ".TXT", in ascending byte order, as keysplit finds them when TXT_DIR names
// DIR), every call keysplit makes on its output files, in keysplit's order:
// each output opened when the first line of its name arrives (a look at
// the entry relative to the directory, then a create and fstat where nothing
// stands, or a plain open, fstat and ftruncate when the file is not empty),
// every write with its size and bytes as the 4,096-byte buffers hand them
// over (a text larger than an empty buffer goes out in one write), the final
// write-out in opening order, and the closes, most recently opened first,
// each after a look at its name that checks it still leads to the file
// opened when the input succeeds. All bytes to be written are held in memory, laid out in the order
// they are written.
//
// Then, N times (default 1): unless --over-existing, it removes the outputs
// the plan names and calls sync, as the benchmark does before a fresh run of
// any tool; then it replays the calls into the files, timing only that.
// DIR must be named as keysplit's TXT_DIR names it (no trailing "/"), so
// that every path the replay opens is the string keysplit opens; without
// it, the working directory's absolute path is taken.
//
// Prints one JSON object: the planning time, the counts of files, writes
// and bytes, and the time of each replay in seconds. The outputs of the last
// replay stay in DIR, for comparing with keysplit's. An input that keysplit
// would stop at (a line over 65,535 bytes, a key holding "/" or a NUL byte)
// is replayed up to that point, as keysplit leaves it, and named in the JSON.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kLoad = 4096;
constexpr size_t kLongestLine = 65535;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "replay: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

struct Op {
  // kCheck is the look at an output's name before its close, made only
  // when its input succeeded.
  enum Kind : uint8_t { kOpen, kWrite, kCheck, kClose } kind;
  uint32_t file;    // index into Plan::paths
  uint32_t size;    // of a write
  uint64_t offset;  // of a write's bytes in Plan::bytes
};

struct Plan {
  std::vector<std::string> paths;  // one per opening, so a name opened by two inputs is there twice
  std::vector<Op> ops;
  std::unique_ptr<char[]> bytes;
  uint64_t used = 0;
  uint64_t writes = 0;
  std::string stoppedAt;  // why keysplit would stop, or empty

  void write(uint32_t file, const char* p, size_t n) {
    std::memcpy(bytes.get() + used, p, n);
    ops.push_back({Op::kWrite, file, static_cast<uint32_t>(n), used});
    used += n;
    ++writes;
  }
};

// One output while planning: its 4,096-byte buffer, as keysplit's writer
// holds it.
struct Output {
  uint32_t file;
  size_t used = 0;
  char buffer[kLoad];
};

// Places `line` and its line feed as keysplit's writer does: text that does
// not fit fills the buffer, which goes out whole; text larger than an empty
// buffer goes out directly, in one write.
void place(Plan& plan, Output& out, std::string_view line, std::string& scratch) {
  std::string_view rest = line;
  bool lfLeft = true;
  auto left = [&] { return rest.size() + (lfLeft ? 1 : 0); };
  while (left() > kLoad - out.used) {
    if (out.used == 0) {
      scratch.assign(rest);
      scratch += '\n';
      plan.write(out.file, scratch.data(), scratch.size());
      return;
    }
    const size_t take = std::min(rest.size(), kLoad - out.used);
    std::memcpy(out.buffer + out.used, rest.data(), take);
    out.used += take;
    rest.remove_prefix(take);
    plan.write(out.file, out.buffer, out.used);
    out.used = 0;
  }
  std::memcpy(out.buffer + out.used, rest.data(), rest.size());
  out.used += rest.size();
  if (lfLeft) out.buffer[out.used++] = '\n';
}

// Plans one input; false when keysplit would stop in it.
bool planInput(Plan& plan, const std::string& dir, const std::string& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) dieErrno("open " + input);
  struct stat st;
  if (::fstat(fd, &st) != 0) dieErrno("fstat " + input);
  if (!S_ISREG(st.st_mode)) die(input + ": not a regular file");
  const size_t size = static_cast<size_t>(st.st_size);
  const char* data = nullptr;
  if (size > 0) {
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) dieErrno("mmap " + input);
    data = static_cast<const char*>(m);
  }
  ::close(fd);

  std::unordered_map<std::string, std::unique_ptr<Output>> outputs;
  std::vector<Output*> opened;
  std::string scratch;
  bool ok = true;
  size_t start = 0;
  while (start < size) {
    const void* lf = std::memchr(data + start, '\n', size - start);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
    std::string_view line(data + start, end - start);
    start = end + 1;
    if (line.size() > kLongestLine) {
      plan.stoppedAt = input + ": line too long";
      ok = false;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view key = line.substr(0, line.find(';'));
    auto it = outputs.find(std::string(key));
    if (it == outputs.end()) {
      if (key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
        plan.stoppedAt = input + ": invalid file name";
        ok = false;
        break;
      }
      auto out = std::make_unique<Output>();
      out->file = static_cast<uint32_t>(plan.paths.size());
      plan.paths.push_back(dir + "/TR_" + std::string(key) + ".txt");
      plan.ops.push_back({Op::kOpen, out->file, 0, 0});
      opened.push_back(out.get());
      it = outputs.emplace(std::string(key), std::move(out)).first;
    }
    place(plan, *it->second, line, scratch);
  }
  if (ok) {
    for (Output* out : opened) {
      if (out->used > 0) plan.write(out->file, out->buffer, out->used);
    }
  }
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if (ok) plan.ops.push_back({Op::kCheck, (*it)->file, 0, 0});
    plan.ops.push_back({Op::kClose, (*it)->file, 0, 0});
  }
  if (data) ::munmap(const_cast<char*>(data), size);
  return ok;
}

Plan makePlan(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) dieErrno("opendir " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".TXT") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) die("no *.TXT input in " + dir);
  for (std::string& n : names) n.insert(0, dir + "/");

  // Every line adds at most one line feed the input did not have: only a
  // last line without one.
  uint64_t total = 0;
  for (const std::string& n : names) {
    struct stat st;
    if (::stat(n.c_str(), &st) != 0) dieErrno("stat " + n);
    total += static_cast<uint64_t>(st.st_size) + 1;
  }
  Plan plan;
  plan.bytes = std::make_unique_for_overwrite<char[]>(total);
  for (const std::string& n : names) {
    if (!planInput(plan, dir, n)) break;
  }
  return plan;
}

// An open output: its descriptor and the file's device and inode.
struct OpenOutput {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// The calls keysplit makes to open one output, with the same flags and
// checks: a look at the entry relative to the directory handle, then either
// a create where nothing stands and its status, or a plain open, its status,
// and ftruncate when the file is not empty.
OpenOutput openOutput(int dirFd, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat seen;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) dieErrno("fstatat " + path);
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) dieErrno("open " + path);
    if (::fstat(fd, &st) != 0) dieErrno("fstat " + path);
    return {fd, st.st_dev, st.st_ino};
  }
  if (!S_ISREG(seen.st_mode) || seen.st_nlink > 1) die(path + ": not a regular file of one name");
  const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) dieErrno("open " + path);
  if (::fstat(fd, &st) != 0) dieErrno("fstat " + path);
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) dieErrno("ftruncate " + path);
  return {fd, st.st_dev, st.st_ino};
}

// keysplit's look before an output's close: its name still leads to the
// file opened.
void checkOutput(int dirFd, const std::string& path, const OpenOutput& out) {
  struct stat now;
  if (::fstatat(dirFd, path.c_str() + path.rfind('/') + 1, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    dieErrno("fstatat " + path);
  }
  if (now.st_dev != out.device || now.st_ino != out.inode || now.st_nlink == 0) {
    die(path + ": changed while being written");
  }
}

void writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      dieErrno("write " + path);
    }
    p += done;
    n -= static_cast<size_t>(done);
  }
}

double replay(const Plan& plan, const std::string& dir, std::vector<OpenOutput>& outs) {
  const auto start = std::chrono::steady_clock::now();
  // keysplit reaches the outputs of each input through one handle on its
  // directory, which it locks; all inputs here share one directory.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) dieErrno("open " + dir);
  if (::flock(dirFd, LOCK_EX | LOCK_NB) != 0) dieErrno("lock " + dir);
  for (const Op& op : plan.ops) {
    switch (op.kind) {
      case Op::kOpen:
        outs[op.file] = openOutput(dirFd, plan.paths[op.file]);
        break;
      case Op::kWrite:
        writeAll(outs[op.file].fd, plan.bytes.get() + op.offset, op.size, plan.paths[op.file]);
        break;
      case Op::kCheck:
        checkOutput(dirFd, plan.paths[op.file], outs[op.file]);
        break;
      case Op::kClose:
        if (::close(outs[op.file].fd) != 0) dieErrno("close " + plan.paths[op.file]);
        break;
    }
  }
  ::close(dirFd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool overExisting = false;
  bool badUsage = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--over-existing") {
      overExisting = true;
    } else if (dir.empty() && !a.starts_with("--")) {
      dir = a;
    } else {
      badUsage = true;
    }
  }
  if (runs < 0 || badUsage) {
    std::fprintf(stderr, "usage: %s [--runs N] [--over-existing] [DIR]\n", argv[0]);
    return 2;
  }
  if (dir.empty()) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) dieErrno("getcwd");
    dir = cwd;
  }

  const auto planStart = std::chrono::steady_clock::now();
  const Plan plan = makePlan(dir);
  const double planSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - planStart).count();

  std::vector<OpenOutput> outs(plan.paths.size());
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    if (!overExisting) {
      for (const std::string& p : plan.paths) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) dieErrno("unlink " + p);
      }
    }
    ::sync();
    times.push_back(replay(plan, dir, outs));
  }

  std::printf("{\"plan_seconds\": %.6f, \"files\": %zu, \"writes\": %llu, \"bytes\": %llu, ",
              planSeconds, plan.paths.size(), static_cast<unsigned long long>(plan.writes),
              static_cast<unsigned long long>(plan.used));
  if (!plan.stoppedAt.empty())
    std::printf("\"stopped_at\": %s, ", jsonString(plan.stoppedAt).c_str());
  std::printf("\"times\": [");
  for (size_t i = 0; i < times.size(); ++i) std::printf("%s%.6f", i ? ", " : "", times[i]);
  std::printf("]}\n");
  return 0;
}
