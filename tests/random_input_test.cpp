// Generated inputs split by processFile and by the real binary, with every
// file of the directory compared byte for byte against a model of the rules
// written here: lines cut at LF, one CR before it (or at the very end) gone,
// the key before the first ";", one output per key with its lines in order,
// 4,096-byte loads, and after a failure only the loads already handed over.
//
// KEYSPLIT_RANDOM_SEED=<n> runs the same cases from another seed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file_path.h"
#include "record_splitter.h"
#include "run_keysplit.h"
#include "test_util.h"

namespace {

using Files = std::map<std::string, std::string>;
using Inputs = std::vector<std::pair<std::string, std::string>>;  // name, bytes

constexpr size_t kLongestLine = 65535;
constexpr size_t kLoad = 4096;

// The file behind one output: what reached it and what still waits in the
// buffer. Text that does not fit fills the buffer, which then goes out whole;
// text larger than an empty buffer goes out directly.
struct ModelWriter {
  std::string file;
  std::string buffer;

  void put(std::string text) {
    std::string_view rest = text;
    while (rest.size() > kLoad - buffer.size()) {
      if (buffer.empty()) {
        file += rest;
        return;
      }
      const size_t room = kLoad - buffer.size();
      buffer += rest.substr(0, room);
      rest.remove_prefix(room);
      file += buffer;
      buffer.clear();
    }
    buffer += rest;
  }
};

struct Expected {
  Files files;        // every file of the directory afterwards, inputs included
  std::string error;  // of the first failing input, empty when all succeed
  std::string failedInput;
};

// Splits `inputs` (files of directory `dir`, named by `dir` + "/" + name in
// messages) in order, stopping at the first failure as a run does.
Expected model(const std::string& dir, const Inputs& inputs) {
  Expected e;
  for (const auto& [name, bytes] : inputs) e.files[name] = bytes;
  for (const auto& [name, bytes] : inputs) {
    const std::string path = dir + "/" + name;
    std::map<std::string, ModelWriter> outputs;
    std::string error;
    size_t start = 0;
    while (start < bytes.size() && error.empty()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(start, end - start);
      start = end + 1;
      if (line.size() > kLongestLine) {
        error = "al leer el archivo " + path + ": line too long";
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string key = line.substr(0, line.find(';'));
      const std::string out = "TR_" + key + ".txt";
      if (!outputs.contains(out) &&
          (key.find('/') != std::string::npos || key.find('\0') != std::string::npos)) {
        error = "al crear el archivo " + out + ": open " + dir + "/" + out + ": invalid file name";
        break;
      }
      outputs[out].put(line + "\n");
    }
    for (const auto& [out, w] : outputs) e.files[out] = error.empty() ? w.file + w.buffer : w.file;
    if (!error.empty()) {
      e.error = error;
      e.failedInput = path;
      break;
    }
  }
  return e;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t percent) { return below(100) < percent; }

  // Keys that are easy to get wrong, and random ones of bytes that may stand
  // in a key: blanks, CR, bytes of 0x80 and above.
  std::string key() {
    static const std::vector<std::string> kTricky = {
        "",         " ",        "a", "a ", " a", "a b", "\t",   "\r",    "k\r",   "\ra",  "\xff",
        "\x80\x81", "\xc3\xa9", ".", "..", "-",  "10",  "TR_a", "a.txt", "A.TXT", "x y z"};
    if (chance(50)) return kTricky[below(kTricky.size())];
    static const std::string kBytes = "abcXYZ019 ._-\t\r\x80\xa0\xc3\xe9\xff";
    std::string k;
    for (size_t n = 1 + below(8); n > 0; --n) k += kBytes[below(kBytes.size())];
    return k;
  }

  // Field bytes: any byte but LF, with ";", CR, NUL and high bytes common.
  std::string rest(size_t length) {
    std::string s;
    while (s.size() < length) {
      switch (below(8)) {
        case 0:
          s += ';';
          break;
        case 1:
          s += '\r';
          break;
        case 2:
          s += '\0';
          break;
        case 3:
          s += static_cast<char>(0x80 + below(128));
          break;
        case 4: {
          const char c = static_cast<char>(below(256));
          if (c != '\n') s += c;
          break;
        }
        default:
          s += static_cast<char>('a' + below(26));
      }
    }
    return s;
  }

  std::string line(const std::vector<std::string>& keys) {
    std::string l = keys[below(keys.size())];
    if (chance(85)) {
      l += ';';
      // Mostly short records, now and then one that spans several loads.
      l += rest(chance(5) ? 300 + below(9000) : below(60));
    }
    return l;
  }

  // A line that just fits or just does not: 65,534 to 65,537 bytes before its
  // LF, a CR at its end counted among them.
  std::string nearLimitLine(const std::vector<std::string>& keys) {
    std::string l = keys[below(keys.size())] + ";";
    const size_t length = kLongestLine - 1 + below(4);
    l += std::string(length - l.size(), 'x');
    if (chance(50)) l.back() = '\r';
    return l;
  }

  // Up to 120 lines; when `mayFail`, some inputs get one line near the length
  // limit or one whose key cannot name a file.
  std::string input(const std::vector<std::string>& keys, bool mayFail) {
    std::string in;
    const size_t lines = below(120);
    const size_t special = lines > 0 ? below(lines) : 0;
    const size_t kind = mayFail ? below(100) : 100;
    for (size_t i = 0; i < lines; ++i) {
      std::string l = line(keys);
      if (i == special && kind < 10) {
        l = nearLimitLine(keys);
      } else if (i == special && kind < 15) {
        l = (chance(50) ? "a/b" : std::string("n\0l", 3)) + ";bad key";
      }
      in += l;
      if (i + 1 == lines && chance(30)) {
        if (chance(30)) in += '\r';  // CR at the very end, no LF
        break;
      }
      const size_t end = below(10);
      in += end < 6 ? "\n" : end < 8 ? "\r\n" : end < 9 ? "\r\r\n" : "\n\r";
    }
    return in;
  }

  std::vector<std::string> keys(size_t count) {
    std::set<std::string> unique;
    while (unique.size() < count) unique.insert(key());
    return {unique.begin(), unique.end()};
  }

 private:
  std::mt19937_64 rng_;
};

uint64_t seed() {
  const char* s = std::getenv("KEYSPLIT_RANDOM_SEED");
  return s && *s ? std::strtoull(s, nullptr, 10) : 20240611;
}

// Compares the whole directory with the model, naming the first difference of
// each file rather than printing megabytes of bytes.
void expectFiles(const std::string& dir, const Files& want) {
  Files got;
  for (const std::string& name : listDir(dir)) got[name] = readFile(dir + "/" + name);
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing file \"" << name << "\"";
      continue;
    }
    if (it->second != bytes) {
      size_t at = 0;
      while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
      ADD_FAILURE() << "file \"" << name << "\" has " << it->second.size() << " bytes, want "
                    << bytes.size() << "; first difference at byte " << at;
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.contains(name)) ADD_FAILURE() << "unexpected file \"" << name << "\"";
  }
}

}  // namespace

TEST(RandomInputTest, SplitMatchesModel) {
  Generator gen(seed());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed()) + ", round " + std::to_string(round));
    const std::vector<std::string> keys = gen.keys(1 + gen.below(gen.chance(20) ? 60 : 8));
    const std::string bytes = gen.input(keys, true);
    TempDir tmp;
    const std::string input = tmp / "IN.TXT";
    writeFile(input, bytes);
    const Expected want = model(dirPath(input), {{"IN.TXT", bytes}});
    EXPECT_EQ(processFile(input).message, want.error);
    expectFiles(tmp.path(), want.files);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RandomInputTest, TwoInputsSharingKeysThroughTheBinary) {
  Generator gen(seed() + 1);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed() + 1) + ", round " + std::to_string(round));
    // Both inputs draw from one pool, so many keys are shared; the later
    // input's lines must replace the earlier's for those.
    const std::vector<std::string> pool = gen.keys(5 + gen.below(40));
    const std::string a = gen.input(pool, false);
    std::string b = gen.input(pool, false);
    // Now and then the second input fails: the first keeps complete outputs,
    // the second only the loads it had handed over.
    if (round % 4 == 3) b += "\n" + std::string(kLongestLine + 1, 'z') + "\n";

    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "in").c_str(), 0755), 0);
    writeFile(tmp / ".env", "TXT_DIR=in\n");
    writeFile(tmp / "in/A.TXT", a);
    writeFile(tmp / "in/B.TXT", b);
    const Expected want = model("in", {{"A.TXT", a}, {"B.TXT", b}});

    RunOptions o;
    o.cwd = tmp.path();
    o.env = {"TZ=UTC"};
    const RunResult r = runKeysplit(o);
    if (want.error.empty()) {
      EXPECT_EQ(logMessage(r.out), "- Archivos procesados correctamente.");
      EXPECT_EQ(r.exitStatus, 0);
    } else {
      EXPECT_EQ(logMessage(r.out),
                "Error - procesando archivo " + want.failedInput + ": " + want.error);
      EXPECT_EQ(r.exitStatus, 1);
    }
    EXPECT_EQ(r.err, "");
    expectFiles(tmp / "in", want.files);
    if (::testing::Test::HasFailure()) return;
  }
}
