#include "record_splitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "colliding_keys.h"
#include "random_seed.h"
#include "test_util.h"

namespace {

// The outputs in `dir`, with their bytes.
Tree outputs(const std::string& dir) { return readFiles(dir, "TR_"); }

// Splits `input` by itself, as a run whose only input it is.
Error splitAlone(const std::string& input) {
  InputDirectory directory;
  return processFile(directory, input);
}

// The seed the splitter hashes each input's keys with, fixed for one test
// so that keys can be made to share their whole hash under it; the real
// draws are tested in random_seed_test.cpp.
class FixedSeed {
 public:
  explicit FixedSeed(uint64_t seed) { fixRandomSeedForTests(seed); }
  FixedSeed(const FixedSeed&) = delete;
  FixedSeed& operator=(const FixedSeed&) = delete;
  ~FixedSeed() { fixRandomSeedForTests(std::nullopt); }
};

}  // namespace

TEST(RecordSplitterTest, GroupsLinesByFirstField) {
  const struct {
    std::string input;
    Tree want;
  } cases[] = {
      {"", {}},
      {"10;x\n20;y\n10;z\n", {{"TR_10.txt", "10;x\n10;z\n"}, {"TR_20.txt", "20;y\n"}}},
      {"a;1\r\nb;2\r\na;3", {{"TR_a.txt", "a;1\na;3\n"}, {"TR_b.txt", "b;2\n"}}},
      {"\n;x\nnokey\n", {{"TR_.txt", "\n;x\n"}, {"TR_nokey.txt", "nokey\n"}}},
      {" a ;1\n a;2\n", {{"TR_ a .txt", " a ;1\n"}, {"TR_ a.txt", " a;2\n"}}},
      {std::string("k;\xff\x00z;;\n", 8), {{"TR_k.txt", std::string("k;\xff\x00z;;\n", 8)}}},
      {"\xc3\xa9;1\n", {{"TR_\xc3\xa9.txt", "\xc3\xa9;1\n"}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "IN.TXT", c.input);
    EXPECT_EQ(splitAlone(tmp / "IN.TXT").message, "");
    SCOPED_TRACE("input: " + c.input);
    expectSameFiles(outputs(tmp.path()), c.want);
  }
}

TEST(RecordSplitterTest, KeyEndsAtTheFirstSemicolonWhereverItIs) {
  // Keys of every length around the eight bytes looked at in one go, next
  // to bytes one bit away from ";" and with a second ";" close behind.
  TempDir tmp;
  std::string input;
  Tree want;
  for (size_t k = 0; k <= 12; ++k) {
    const std::string key = std::string("\xbb<:\x1b{\xff:\xbb<\x7b\x3a\xff").substr(0, k);
    const std::string line = key + ";x;" + std::string(k, ';') + "tail";
    input += line + "\n";
    want["TR_" + key + ".txt"] = line + "\n";
  }
  input += "no semicolon at all, but long\n";
  want["TR_no semicolon at all, but long.txt"] = "no semicolon at all, but long\n";
  writeFile(tmp / "IN.TXT", input);
  ASSERT_EQ(splitAlone(tmp / "IN.TXT").message, "");
  expectSameFiles(outputs(tmp.path()), want);
}

TEST(RecordSplitterTest, TruncatesOutputsItWritesAndLeavesOthers) {
  TempDir tmp;
  writeFile(tmp / "TR_a.txt", "old content that is longer\n");
  writeFile(tmp / "TR_z.txt", "untouched\n");
  writeFile(tmp / "IN.TXT", "a;new\n");
  ASSERT_EQ(splitAlone(tmp / "IN.TXT").message, "");
  EXPECT_EQ(readFile(tmp / "TR_a.txt"), "a;new\n");
  EXPECT_EQ(readFile(tmp / "TR_z.txt"), "untouched\n");
}

TEST(RecordSplitterTest, OutputsGoBesideTheInput) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0755), 0);
  writeFile(tmp / "sub/IN.TXT", "k;1\n");
  ASSERT_EQ(splitAlone(tmp.path() + "//sub/./IN.TXT").message, "");
  EXPECT_EQ(readFile(tmp / "sub/TR_k.txt"), "k;1\n");
  EXPECT_FALSE(pathExists(tmp / "TR_k.txt"));
}

TEST(RecordSplitterTest, Failures) {
  const std::string tooLongKey(250, 'k');
  const struct {
    const char* what;
    std::string input;
    std::string output;   // the output that cannot be created; empty for a read failure
    std::string cause;    // after "open <path>: ", or after the input's path
    const char* created;  // the one output created before the failure, empty, or null
  } cases[] = {
      {"key with a slash", "ok;1\na/b;2\n", "TR_a/b.txt", "invalid file name", "TR_ok.txt"},
      {"key that a cleaned path would turn into another name", "a/../b;1\n", "TR_a/../b.txt",
       "invalid file name", nullptr},
      {"key with a NUL byte", std::string("a\0b;1\n", 6), std::string("TR_a\0b.txt", 10),
       "invalid file name", nullptr},
      {"name too long", tooLongKey + ";1\n", "TR_" + tooLongKey + ".txt", "File name too long",
       nullptr},
      // What may stand in an output's place is openOutput's to judge; the
      // splitter must hand it the input as it opened it.
      {"output name is a directory", "d;1\n", "TR_d.txt", "Is a directory", nullptr},
      {"output that is the input itself", "self;1\n", "TR_self.txt", "is the input being read",
       nullptr},
      {"over-long line", "a;1\n" + std::string(70000, 'x') + "\n", "", "line too long", "TR_a.txt"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "TR_d.txt").c_str(), 0755), 0);
    writeFile(tmp / "IN.TXT", c.input);
    ASSERT_EQ(::link((tmp / "IN.TXT").c_str(), (tmp / "TR_self.txt").c_str()), 0);
    // Put together from the parts, never by replacing text: the scratch
    // directory's random name may hold any letters.
    const std::string want =
        c.output.empty()
            ? "al leer el archivo " + (tmp / "IN.TXT") + ": " + c.cause
            : "al crear el archivo " + c.output + ": open " + (tmp / c.output) + ": " + c.cause;
    EXPECT_EQ(splitAlone(tmp / "IN.TXT").message, want) << c.what;
    EXPECT_EQ(readFile(tmp / "IN.TXT"), c.input) << c.what;
    // Nothing is created outside the input's directory, and what was still
    // buffered for the failing input is not written out.
    EXPECT_FALSE(pathExists(tmp / "TR_a"));
    for (const char* name : {"TR_ok.txt", "TR_a.txt"}) {
      const bool created = c.created && std::string(c.created) == name;
      ASSERT_EQ(pathExists(tmp / name), created) << c.what << ": " << name;
      if (created) {
        EXPECT_EQ(readFile(tmp / name), "") << c.what;
      }
    }
  }
}

TEST(RecordSplitterTest, InputThatCannotBeOpenedOrRead) {
  TempDir tmp;
  EXPECT_EQ(splitAlone(tmp / "NONE.TXT").message,
            "al intentar abrir archivo " + (tmp / "NONE.TXT") + ": open " + (tmp / "NONE.TXT") +
                ": No such file or directory");
  ASSERT_EQ(::mkdir((tmp / "SUB.TXT").c_str(), 0755), 0);
  EXPECT_EQ(splitAlone(tmp / "SUB.TXT").message, "al leer el archivo " + (tmp / "SUB.TXT") +
                                                     ": read " + (tmp / "SUB.TXT") +
                                                     ": Is a directory");
}

// Inputs of one directory share its handle and its lock; while another
// holds the lock, nothing in the directory is opened, emptied or written.
TEST(RecordSplitterTest, WorksOnlyInADirectoryItHoldsTheLockOf) {
  TempDir tmp;
  writeFile(tmp / "A.TXT", "k;a\n");
  writeFile(tmp / "B.TXT", "k;b\n");
  writeFile(tmp / "TR_k.txt", "old\n");
  InputDirectory other;
  ASSERT_EQ(other.open(tmp.path(), "shown").message, "");
  ASSERT_EQ(other.lock().message, "");
  InputDirectory directory;
  EXPECT_EQ(processFile(directory, tmp / "A.TXT").message,
            "lock " + tmp.path() + ": another run is working in this directory");
  EXPECT_EQ(readFile(tmp / "TR_k.txt"), "old\n");

  other.close();
  ASSERT_EQ(processFile(directory, tmp / "A.TXT").message, "");
  EXPECT_EQ(readFile(tmp / "TR_k.txt"), "k;a\n");
  EXPECT_TRUE(directory.holds(tmp.path()));
  ASSERT_EQ(processFile(directory, tmp / "B.TXT").message, "");
  EXPECT_EQ(readFile(tmp / "TR_k.txt"), "k;b\n");
  // Still locked, after both.
  ASSERT_EQ(other.open(tmp.path(), "shown").message, "");
  EXPECT_EQ(other.lock().message,
            "lock " + tmp.path() + ": another run is working in this directory");
}

TEST(RecordSplitterTest, KeysThatShareTheirWholeHashKeepTheirOwnOutputs) {
  // Past kFewOutputs, each line's output is guessed from its hash alone and
  // the guess must be confirmed against the key: here the second key's
  // guess is always the first key's output.
  constexpr uint64_t kSeed = 0x0123456789ABCDEFull;
  const FixedSeed fixed(kSeed);
  ASSERT_EQ(randomSeed(), kSeed) << "the splitter's seed is not fixed";
  const std::vector<std::string> keys = collidingKeys(2, kSeed);
  ASSERT_TRUE(shareOneHash(keys, kSeed))
      << "the keys no longer collide: craft them against the key hash as it is now";

  TempDir tmp;
  std::string input;
  Tree want;
  for (size_t i = 0; i <= kFewOutputs; ++i) {
    const std::string line = "filler" + std::to_string(i) + ";x\n";
    input += line;
    want["TR_filler" + std::to_string(i) + ".txt"] = line;
  }
  for (int i = 0; i < 40; ++i) {
    const std::string& key = keys[i % 2];
    const std::string line = key + ";" + std::to_string(i) + "\n";
    input += line;
    want["TR_" + key + ".txt"] += line;
  }
  writeFile(tmp / "IN.TXT", input);
  ASSERT_EQ(splitAlone(tmp / "IN.TXT").message, "");
  expectSameFiles(outputs(tmp.path()), want);
}
