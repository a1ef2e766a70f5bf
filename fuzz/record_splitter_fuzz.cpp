// Fuzzes the line reader and the record splitter on real files.
//
// The input decodes into one or two input files (see decode()), written into
// a scratch directory of this process that is emptied before each run. The
// line reader must deliver the lines the tests' split model
// (tests/support/split_model.h) cuts, and splitting the inputs one after the other,
// as a run does, must leave exactly the files the model predicts, byte for
// byte: per key its lines in order, the later input
// replacing an earlier one's output, and after a failure only the whole
// 4,096-byte loads already handed to the failing input's files. The failure
// itself (over-long line, unusable output name) must come with the exact
// message at the line where the model fails.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_path.h"
#include "line_reader.h"
#include "messages.h"
#include "record_splitter.h"
#include "split_model.h"

namespace {

// Expanded inputs stay below this, and inputs with more lines or output
// names are skipped, to keep runs fast (a run of line feeds would otherwise
// give 64 Ki lines for four input bytes); none of the limits hides a path of
// the code under test.
constexpr size_t kMaxExpanded = size_t{600} * 1024;
constexpr size_t kMaxOutputs = 600;
constexpr size_t kMaxLines = 4000;

// Escapes in the fuzz input.
constexpr unsigned char kRun = 0xFE;        // kRun hi lo b: (hi * 256 + lo + 1) copies of b
constexpr unsigned char kNextInput = 0xFD;  // the first one starts the second input

std::string gDir;  // this process's scratch directory
long gNameMax = 255;

void removeDir() {
  if (gDir.empty()) return;
  if (DIR* d = ::opendir(gDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") ::unlink((gDir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(gDir.c_str());
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  removeDir();
  std::abort();
}

std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  if (s.size() > 200) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

struct Decoded {
  std::string first;
  std::string second;
  bool hasSecond = false;
};

// Bytes stand for themselves except the two escapes, so that a line of 64 KiB
// costs four input bytes and long-line limits are within a mutation's reach.
bool decode(const uint8_t* data, size_t size, Decoded& in) {
  std::string* cur = &in.first;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == kRun) {
      if (size - i < 4) break;
      const size_t count = ((static_cast<size_t>(data[i + 1]) << 8) | data[i + 2]) + 1;
      cur->append(count, static_cast<char>(data[i + 3]));
      i += 3;
    } else if (data[i] == kNextInput && !in.hasSecond) {
      in.hasSecond = true;
      cur = &in.second;
    } else {
      cur->push_back(static_cast<char>(data[i]));
    }
    if (in.first.size() + in.second.size() > kMaxExpanded) return false;
  }
  return true;
}

// The model's split of one input, or nothing when it is over the limits
// above and not worth running.
std::optional<ModelSplit> model(std::string_view text, const std::string& inputPath) {
  const ModelLines lines = cutLines(text);
  if (lines.lines.size() > kMaxLines) return std::nullopt;
  ModelSplit split = splitModel(text, inputPath, dirPath(inputPath), static_cast<size_t>(gNameMax));
  if (split.opened.size() > kMaxOutputs) return std::nullopt;
  return split;
}

void clearDir() {
  DIR* d = ::opendir(gDir.c_str());
  if (!d) fail("scratch directory is gone");
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (::unlink(std::string(gDir).append("/").append(n).c_str()) != 0)
      fail("cannot remove " + n + " from the scratch directory");
  }
}

void writeWhole(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail("cannot write " + path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) fail("cannot read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::map<std::string, std::string> dirContents() {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(gDir.c_str());
  if (!d) fail("scratch directory is gone");
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") files[n] = readWhole(std::string(gDir).append("/").append(n));
  }
  ::closedir(d);
  return files;
}

void checkReader(const std::string& path, const ModelLines& want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  LineReader reader(fd, path);
  // A few lines at a time, each batch checked once it is whole.
  std::string_view lines[5];
  size_t count = 0;
  while (const size_t n = reader.nextLines(lines, std::size(lines))) {
    for (size_t i = 0; i < n; ++i, ++count) {
      const std::string_view line = lines[i];
      if (count >= want.lines.size() || line != want.lines[count]) {
        ::close(fd);
        fail("line " + std::to_string(count + 1) + " is \"" + shown(line) + "\", want \"" +
             (count < want.lines.size() ? shown(want.lines[count]) : "no more lines") + "\"");
      }
    }
  }
  ::close(fd);
  if (count != want.lines.size()) {
    fail("reader stopped after " + std::to_string(count) + " lines, want " +
         std::to_string(want.lines.size()));
  }
  const std::string wantError = want.tooLong ? std::string(kLineTooLong) : "";
  if (reader.error().message != wantError) {
    fail("reader error is \"" + reader.error().message + "\", want \"" + wantError + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A scratch directory in memory when there is one: every run creates and
  // removes files.
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      base && *base ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  templ += "/keysplit-fuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gDir = templ;
  std::atexit(removeDir);
  const long nameMax = ::pathconf(gDir.c_str(), _PC_NAME_MAX);
  if (nameMax > 0) gNameMax = nameMax;
  // Every output of an input stays open: take what the hard limit allows.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoded in;
  if (!decode(data, size, in)) return -1;

  const std::string pathA = gDir + "/A.TXT";
  const std::string pathB = gDir + "/B.TXT";
  const std::optional<ModelSplit> runA = model(in.first, pathA);
  const std::optional<ModelSplit> runB = model(in.second, pathB);
  if (!runA || !runB) return -1;

  clearDir();
  writeWhole(pathA, in.first);
  if (in.hasSecond) writeWhole(pathB, in.second);

  std::map<std::string, std::string> want = {{"A.TXT", in.first}};
  if (in.hasSecond) want["B.TXT"] = in.second;

  checkReader(pathA, runA->lines);
  // One handle on the directory for both, as in a run.
  InputDirectory directory;
  const Error errA = processFile(directory, pathA);
  if (errA.message != runA->error) {
    fail("first input: error \"" + shown(errA.message) + "\", want \"" + shown(runA->error) + "\"");
  }
  for (const auto& [name, bytes] : runA->contents) want[name] = bytes;
  // A run stops at the first failing input.
  if (in.hasSecond && !errA) {
    checkReader(pathB, runB->lines);
    const Error errB = processFile(directory, pathB);
    if (errB.message != runB->error) {
      fail("second input: error \"" + shown(errB.message) + "\", want \"" + shown(runB->error) +
           "\"");
    }
    for (const auto& [name, bytes] : runB->contents) want[name] = bytes;
  }

  const std::map<std::string, std::string> got = dirContents();
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) fail("missing file \"" + shown(name) + "\"");
    if (it->second != bytes) {
      fail("file \"" + shown(name) + "\" holds \"" + shown(it->second) + "\", want \"" +
           shown(bytes) + "\"");
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.contains(name)) fail("unexpected file \"" + shown(name) + "\"");
  }
  return 0;
}
