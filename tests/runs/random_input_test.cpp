// Generated inputs split by processFile and by the real binary, with every
// file of the directory compared byte for byte against the split model
// (tests/support/split_model.h). Runs of the binary under the test interposer are
// also held to the model's calls: every open, write (with its size) and
// close, in order.
//
// KEYSPLIT_RANDOM_SEED=<n> runs the same cases from another seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file_path.h"
#include "record_splitter.h"
#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"
#include "workspace.h"

namespace {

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

  // Fewer than `maxLines` lines; when `mayFail`, some inputs get one line near
  // the length limit or one whose key cannot name a file.
  std::string input(const std::vector<std::string>& keys, bool mayFail, size_t maxLines = 120) {
    std::string in;
    const size_t lines = below(maxLines);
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

// Runs the binary over inputs A.TXT = `a` and B.TXT = `b` with `fault`
// injected, and holds its log line, its calls on the files of "in" and those
// files afterwards to the model. The fault's rule may not find its call (the
// victim may get fewer writes than it waits for, or none), which the model
// then expects too.
void runAgainstModel(const std::string& a, const std::string& b, const ModelFault& fault) {
  Workspace w;
  w.put("in/A.TXT", a);
  w.put("in/B.TXT", b);
  const ModelRun want = modelRun("in", {}, {{"A.TXT", a}, {"B.TXT", b}}, fault);

  std::string rule;
  if (fault.kind == ModelFault::Kind::kWrite) {
    rule = "write|" + fault.path + "|" + std::to_string(fault.after) + "|1|EIO?";
  } else if (fault.kind == ModelFault::Kind::kClose) {
    rule = "close|" + fault.path + "|0|0|EIO?";
  }
  expectOutcome(w.runWith(rule), want.outcome());
  expectSameCalls(splitterCalls(w.interposer.calls()), want.calls);
  expectSameFiles(readTree(w.dir / "in"), want.files);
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
    const ModelRun want = modelRun(dirPath(input), {}, {{"IN.TXT", bytes}});
    InputDirectory directory;
    EXPECT_EQ(processFile(directory, input).message, want.error);
    expectSameFiles(readTree(tmp.path()), want.files);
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

    Workspace w;
    w.put("in/A.TXT", a);
    w.put("in/B.TXT", b);
    const ModelRun want = modelRun("in", {}, {{"A.TXT", a}, {"B.TXT", b}});
    expectOutcome(w.run("in"), want.outcome());
    expectSameFiles(readTree(w.dir / "in"), want.files);
    if (::testing::Test::HasFailure()) return;
  }
}

// The calls of the binary itself on the inputs and outputs, recorded by the
// test interposer, against the model's: outputs opened in the order of their
// first lines (and truncated only when they hold something), every write
// with its size in order, closes most recent first, then the input. Some
// rounds fail a write or a close, or meet a line too long or a key that
// names no file: nothing may be opened or written after that point.
TEST(RandomInputTest, CallsOfTheBinaryFollowTheModel) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  Generator gen(seed() + 2);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed() + 2) + ", round " + std::to_string(round));
    const std::vector<std::string> pool = gen.keys(3 + gen.below(gen.chance(20) ? 60 : 10));
    const std::string a = gen.input(pool, false);
    const std::string b = gen.input(pool, round % 2 == 1);
    ModelFault fault;
    // The key of the first line, so that the failure mostly has a file to hit.
    const std::string& first = a.empty() ? b : a;
    const std::string victim = "in/TR_" + first.substr(0, first.find_first_of(";\n")) + ".txt";
    if (round % 6 == 2) fault = {ModelFault::Kind::kWrite, victim, static_cast<int>(gen.below(2))};
    if (round % 6 == 4) fault = {ModelFault::Kind::kClose, victim, 0};

    runAgainstModel(a, b, fault);
    if (::testing::Test::HasFailure()) return;
  }
}

// The same with hundreds of outputs, where the splitter looks up lines a
// batch at a time: an output must still be opened at its first line and not
// before, every write must come in line order, and a failure in the middle
// of a batch (a write, a key that names no file, a line too long) must leave
// the lines after it alone.
TEST(RandomInputTest, CallsWithManyOutputsFollowTheModel) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  Generator gen(seed() + 3);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed() + 3) + ", round " + std::to_string(round));
    const std::vector<std::string> pool = gen.keys(100 + gen.below(300));
    const std::string a = gen.input(pool, false, 1500);
    const std::string b = gen.input(pool, round % 2 == 1, 1500);
    // A write fails on the spot at a line past the first hundred that is
    // longer than a load, or at the end for some key of the pool.
    std::string victim = pool[gen.below(pool.size())];
    for (size_t at = 0, end, line = 0; (end = b.find('\n', at)) != std::string::npos;
         at = end + 1, ++line) {
      if (line >= 100 && end - at > kLoad) {
        victim = b.substr(at, b.find(';', at) - at);
        break;
      }
    }
    const std::string victimPath = std::string("in/TR_").append(victim).append(".txt");
    ModelFault fault;
    if (round % 3 == 0) fault = {ModelFault::Kind::kWrite, victimPath, 0};
    if (round % 6 == 4) fault = {ModelFault::Kind::kClose, victimPath, 0};

    runAgainstModel(a, b, fault);
    if (::testing::Test::HasFailure()) return;
  }
}
