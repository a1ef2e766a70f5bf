#include "sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "record_splitter.h"

namespace {

// A run that crosses every boundary the buffering has: keys shared by both
// inputs, lines across the 4,096-byte load, a line longer than a load
// (written directly), CR LF and a last line without LF, an output that
// already holds data from an earlier run (TR_c.txt) and one that no key of
// the run names (TR_z.txt).
std::string inputA() {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "a;" + std::string(97, static_cast<char>('a' + i % 26)) + "\n";
    if (i % 10 == 9) text += "s;" + std::to_string(i) + "\r\n";
  }
  text += "w;" + std::string(5000, 'w') + "\r\n";
  return text + "s;end";
}

std::string inputB() {
  std::string text;
  for (int i = 0; i < 45; ++i) {
    text += "a;" + std::string(97, static_cast<char>('A' + i % 26)) + "\n";
    if (i % 15 == 0) text += "c;" + std::to_string(i) + "\n";
  }
  return text + "s;last\n";
}

// Past kFewOutputs open outputs the splitter looks lines up a batch at a
// time and then places them one by one: that many keys first, a line each,
// then lines over 70 keys, so that new keys are first seen in the middle of
// a batch, one of them twice in that batch, and an output of an earlier run
// is opened there, with every tenth key's lines long enough to fill a load
// within a batch, a line longer than a load, CR LF and a last line without
// LF.
constexpr int kFewOutputs = static_cast<int>(::kFewOutputs);
static_assert(kFewOutputs <= 66, "keys 66 to 69 must first come in the batched path");

std::string key(int i) { return "k" + std::to_string(100 + i); }

std::string inputMany() {
  std::string text;
  for (int i = 0; i < kFewOutputs; ++i) text += key(i) + ";first\n";
  bool again = false;
  for (int i = 0; i < 250; ++i) {
    const int k = (i * 37) % 70;
    text += key(k) + ";" + std::string(k % 10 == 0 ? 1900 : 40 + i % 50, 'x');
    text += i % 7 == 0 ? "\r\n" : "\n";
    // Key 69 twice in a row where it first comes.
    if (k == 69 && !again) text += key(69) + ";again in the batch\n";
    again = again || k == 69;
    if (i == 120) text += key(3) + ";" + std::string(5000, 'y') + "\n";
  }
  return text + key(69) + ";end";
}

std::pair<size_t, size_t> everyCall(const std::vector<std::string>& calls) {
  return {0, calls.size()};
}

// The calls made while lines are placed a batch at a time: from the first
// after the kFewOutputs-th output's open to the read that finds the end of
// the input.
// What comes before is the two-input run's ground, and so is the write-out
// and closing after the end.
std::pair<size_t, size_t> batchedCalls(const std::vector<std::string>& calls) {
  const std::string last = "open in/TR_" + key(kFewOutputs - 1) + ".txt";
  size_t first = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (first == calls.size() && calls[i].starts_with(last)) first = i + 1;
    if (i >= first && calls[i].starts_with("read in/M.TXT ") && calls[i].ends_with("-> 0"))
      return {first, i + 1};
  }
  return {first, calls.size()};
}

const std::string kEnv = "TXT_DIR=in\n";

}  // namespace

const SweepScenario* twoInputs() {
  static const auto* s = new SweepScenario{
      "TwoInputs",
      ModelScenario("in",
                    {{"TR_c.txt", "from an earlier run\n"}, {"TR_z.txt", "no key names me\n"}},
                    {{"A.TXT", inputA()}, {"B.TXT", inputB()}}),
      everyCall};
  return s;
}

const SweepScenario* manyOutputs() {
  static const auto* s =
      new SweepScenario{"ManyOutputs",
                        ModelScenario("in",
                                      {{"TR_" + key(5) + ".txt", "from an earlier run\n"},
                                       {"TR_" + key(66) + ".txt", "from an earlier run\n"}},
                                      {{"M.TXT", inputMany()}}),
                        batchedCalls};
  return s;
}

void PrintTo(const SweepScenario* s, std::ostream* os) { *os << s->name; }

void SweepTest::SetUp() {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  baseline_ = runWith("");
  expectOutcome(baseline_.result, {0, kOk, false});
  expectSameFiles(baseline_.tree, withFiles(treeBefore(), "in", model().run().files));
  // The calls the replay of outputsBefore() builds on are the model's.
  expectSameCalls(splitterCalls(baseline_.calls), model().run().calls);
  ASSERT_FALSE(HasFailure()) << "the undisturbed run is not the model's";
  swept_ = s().swept(baseline_.calls);
  ASSERT_LT(swept_.first, swept_.second) << "nothing to sweep";
}

void SweepTest::fill(Workspace& w) {
  w.put(".env", kEnv);
  for (const auto& [name, bytes] : model().before()) w.put("in/" + name, bytes);
  for (const auto& [name, bytes] : model().inputs()) w.put("in/" + name, bytes);
  w.put(kVictimFile, kVictimBytes);
  w.put(kSwapFile, kSwapBytes);
  w.mkdirs(kSwapDir);
}

Tree SweepTest::treeBefore() {
  Tree tree = {{".env", kEnv},
               {"in", "<dir>"},
               {kVictimFile, kVictimBytes},
               {kSwapFile, kSwapBytes},
               {kSwapDir, "<dir>"}};
  for (const auto& [name, bytes] : model().before()) tree["in/" + name] = bytes;
  for (const auto& [name, bytes] : model().inputs()) tree["in/" + name] = bytes;
  return tree;
}

SweepRun SweepTest::runWith(const std::string& rules, int timeoutSeconds, bool logCalls) {
  Workspace w;
  fill(w);
  return runIn(w, rules, timeoutSeconds, logCalls);
}

SweepRun SweepTest::runIn(Workspace& w, const std::string& rules, int timeoutSeconds,
                          bool logCalls) {
  // The log is the workspace's, and a run only adds to it.
  w.interposer.forget();
  RunOptions o;
  o.timeoutSeconds = timeoutSeconds;
  SweepRun r{w.run(nullptr, w.interposer.with(rules, o, logCalls)), w.interposer.calls(), {}};
  r.tree = readTree(w.dir.path());
  return r;
}

std::vector<std::pair<std::string, std::vector<size_t>>> SweepTest::kinds() const {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  for (size_t i = 0; i < baseline_.calls.size(); ++i) {
    const std::string word = parseCall(baseline_.calls[i]).word;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& k) { return k.first == word; });
    if (it == out.end()) it = out.insert(out.end(), {word, {}});
    it->second.push_back(i);
  }
  return out;
}

Tree withFiles(Tree tree, const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) tree[std::string(dir).append("/").append(name)] = bytes;
  return tree;
}

namespace {

// Failures recorded so far in the running test.
int failuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

}  // namespace

void FailingPoints::start() { before_ = failuresSoFar(); }

bool FailingPoints::tooMany() { return failuresSoFar() > before_ && ++count_ >= 3; }

void reportSweep(const std::string& what, int points, std::chrono::steady_clock::time_point since) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::printf("%s: %d points in %.1f s\n", what.c_str(), points, seconds);
}
