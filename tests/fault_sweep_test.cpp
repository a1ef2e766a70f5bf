// Every call the real binary makes on files, failed in turn: fixed runs (two
// inputs, and one with enough keys that lines are placed a batch at a
// time), and for each kind of call seen in an undisturbed run of one
// (opens and inspections, the directory's lock, reads, writes, closes,
// truncations, stats, the directory listing, the log line's write) the first
// such call fails, then the second, and so on to the last. Each outcome is
// held to the split model (tests/split_model.h): the one log line and the
// status, every file of the directory, what was called after the failure.
// The same sweep interrupts and shortens every read and write, which must
// change nothing, and kills the process at every call, after which a plain
// rerun must produce the full outputs. The interposer that does this
// (tests/fault_injection.cpp) is checked first.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "record_splitter.h"
#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"
#include "workspace.h"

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
// a batch, with every tenth key's lines long enough to fill a load within a
// batch, a line longer than a load, CR LF and a last line without LF.
constexpr int kFewOutputs = static_cast<int>(::kFewOutputs);
static_assert(kFewOutputs < 70, "the input must reach the batched path");

std::string key(int i) { return "k" + std::to_string(100 + i); }

std::string inputMany() {
  std::string text;
  for (int i = 0; i < kFewOutputs; ++i) text += key(i) + ";first\n";
  for (int i = 0; i < 250; ++i) {
    const int k = (i * 37) % 70;
    text += key(k) + ";" + std::string(k % 10 == 0 ? 1900 : 40 + i % 50, 'x');
    text += i % 7 == 0 ? "\r\n" : "\n";
    if (i == 120) text += key(3) + ";" + std::string(5000, 'y') + "\n";
  }
  return text + key(69) + ";end";
}

const std::string kEnv = "TXT_DIR=in\n";
const std::string kSuccess = "- Archivos procesados correctamente.";
const std::string kEio = std::strerror(EIO);

// A fixed run: the files of "in" before it besides its inputs, the inputs
// in the order the run takes them, what the model says of it, and which of
// its calls the sweeps fail.
struct Scenario {
  std::string name;
  Files before;
  Inputs inputs;
  // From the undisturbed run's calls, the range [first, last) that is swept.
  std::pair<size_t, size_t> (*swept)(const std::vector<std::string>& calls);
  std::map<std::string, ModelSplit> splits;  // by input path
  ModelRun run;

  bool isInput(const std::string& path) const {
    for (const auto& [name, bytes] : inputs) {
      if (path == "in/" + name) return true;
    }
    return false;
  }
};

// Names a scenario in the test's messages; GoogleTest looks for this name.
// NOLINTNEXTLINE(readability-identifier-naming)
[[maybe_unused]] void PrintTo(const Scenario* s, std::ostream* os) { *os << s->name; }

const Scenario* makeScenario(Scenario s) {
  auto* x = new Scenario(std::move(s));
  for (const auto& [name, bytes] : x->inputs)
    x->splits["in/" + name] = splitModel(bytes, "in/" + name, "in");
  x->run = modelRun("in", x->before, x->inputs);
  return x;
}

std::pair<size_t, size_t> everyCall(const std::vector<std::string>& calls) {
  return {0, calls.size()};
}

// The calls made while lines are placed a batch at a time: from the first
// after the kFewOutputs-th output's open to the read that finds the end of
// the input. What comes before is the two-input run's ground, and so is the
// write-out and closing after the end.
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

const Scenario* twoInputs() {
  static const Scenario* s =
      makeScenario({"TwoInputs",
                    {{"TR_c.txt", "from an earlier run\n"}, {"TR_z.txt", "no key names me\n"}},
                    {{"A.TXT", inputA()}, {"B.TXT", inputB()}},
                    everyCall,
                    {},
                    {}});
  return s;
}

const Scenario* manyOutputs() {
  static const Scenario* s = makeScenario({"ManyOutputs",
                                           {{"TR_" + key(5) + ".txt", "from an earlier run\n"}},
                                           {{"M.TXT", inputMany()}},
                                           batchedCalls,
                                           {},
                                           {}});
  return s;
}

// One line of the interposer's call log: "<word> <path>[ <rest>]".
struct CallLine {
  std::string word;
  std::string path;
  std::string rest;
};

CallLine parseCall(const std::string& line) {
  const size_t a = line.find(' ');
  const size_t b = line.find(' ', a + 1);
  CallLine c{line.substr(0, a), line.substr(a + 1, b == std::string::npos ? b : b - a - 1), ""};
  if (b != std::string::npos) c.rest = line.substr(b + 1);
  return c;
}

bool isOutput(const std::string& path) { return path.rfind("in/TR_", 0) == 0; }
bool movesBytes(const std::string& word) {
  return word == "read" || word == "write" || word == "writev";
}
// Closing something the program only read or looked at: its result is not
// examined, and the run goes on as if it had succeeded.
bool isRelease(const CallLine& c) {
  return c.word == "uninspect" || c.word == "closedir" || (c.word == "close" && !isOutput(c.path));
}

// The bytes a logged read or write moved ("<asked> -> <moved>").
size_t bytesMoved(const CallLine& c) { return std::stoul(c.rest.substr(c.rest.find("-> ") + 3)); }

// The input being split when call `at` of `calls` is made: for a call on
// an input, that input; on an output, the input opened last before it; on
// anything else (the input's directory, say), the next input opened.
std::string inputAt(const Scenario& s, const std::vector<std::string>& calls, size_t at) {
  std::string path = parseCall(calls[at]).path;
  if (s.isInput(path)) return path;
  std::string last;
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    if (!s.isInput(c.path) || (c.word != "open" && c.word != "inspect")) continue;
    if (i < at) last = c.path;
    if (i > at && !isOutput(path)) return c.path;
  }
  return last;
}

// The files of "in" once the calls before `at` have been made and the rest
// not: outputs created at their open, cut at their truncation, and
// given the next bytes of the model's content at each write.
Files filesBefore(const Scenario& s, const std::vector<std::string>& calls, size_t at) {
  Files files = s.before;
  for (const auto& [name, bytes] : s.inputs) files[name] = bytes;
  std::string input;
  std::map<std::string, size_t> sent;
  for (size_t i = 0; i < at; ++i) {
    const CallLine c = parseCall(calls[i]);
    if (s.isInput(c.path) && c.word == "open") {
      input = c.path;
      sent.clear();
    }
    if (!isOutput(c.path)) continue;
    const std::string name = c.path.substr(3);
    if (c.word == "open") {
      files[name];  // created when missing
      sent[name] = 0;
    } else if (c.word == "ftruncate") {
      files[name].resize(std::stoul(c.rest));
    } else if (c.word == "write" || c.word == "writev") {
      // At the descriptor's offset, which starts at 0 with each open.
      const size_t n = bytesMoved(c);
      std::string& file = files[name];
      if (file.size() < sent[name] + n) file.resize(sent[name] + n);
      file.replace(sent[name], n, s.splits.at(input).contents.at(name).substr(sent[name], n));
      sent[name] += n;
    }
  }
  return files;
}

// The log line and status a failure of call `at` must give.
struct Outcome {
  int status = 0;
  std::string message;    // the whole message, or its start when `cause` is set
  std::string cause;      // what the message ends with
  bool lineLost = false;  // the failing call was the log line's own write
};

const Outcome kSucceeds = {0, kSuccess, "", false};

// `cause`: the text of the failure, as the program reports it.
Outcome outcomeOfFailing(const Scenario& s, const std::vector<std::string>& calls, size_t at,
                         const std::string& cause) {
  const CallLine c = parseCall(calls[at]);
  if (isRelease(c)) return kSucceeds;
  if (c.path == "<stdout>") return {0, "", "", true};
  if (c.path == ".env") return {1, "Error cargando el archivo .env: ", cause};
  // A listing that cannot be made finds nothing.
  if (c.word == "opendir" || c.word == "readdir") {
    return {1, "Error - No se encontraron archivos .txt en la carpeta: in", "", false};
  }
  const std::string input = inputAt(s, calls, at);
  std::string message = "Error - procesando archivo " + input + ": ";
  // The inputs' directory, opened and locked when the first input's turn
  // comes; its open fails as the input's would.
  if (c.path == "in" && c.word == "flock") return {1, message + "lock in: " + cause, "", false};
  if (c.path == "in" && c.word == "open") {
    return {1, message + "al intentar abrir archivo " + input + ": open " + input + ": " + cause,
            "", false};
  }
  if (s.isInput(c.path)) {
    message += (c.word == "read" ? "al leer el archivo " : "al intentar abrir archivo ") + input;
  } else if (isOutput(c.path)) {
    const bool writing = c.word == "write" || c.word == "writev" || c.word == "close";
    message +=
        (writing ? "al intentar escribir el archivo " : "al crear el archivo ") + c.path.substr(3);
  }
  return {1, message, cause};
}

// Checks that `r` wrote `want`'s line (or none) with its status and nothing
// on standard error.
void expectOutcome(const RunResult& r, const Outcome& want) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, want.status);
  if (want.lineLost) {
    EXPECT_EQ(r.out, "");
    return;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const std::string message = logMessage(r.out);
  if (want.cause.empty()) {
    EXPECT_EQ(message, want.message);
    return;
  }
  EXPECT_EQ(message.rfind(want.message, 0), 0u) << message << "\n  want it to start with\n"
                                                << want.message;
  EXPECT_TRUE(message.ends_with(": " + want.cause)) << message;
}

// After a failure the program only winds down: it releases what it holds,
// may look again at what failed, and writes its line. Everything it opened
// is closed.
void expectWindDown(const std::vector<std::string>& calls, size_t at, const std::string& failed) {
  for (size_t i = at + 1; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    const bool ok =
        c.word == "close" || c.word == "uninspect" || c.word == "closedir" ||
        ((c.word == "write" || c.word == "writev") && c.path == "<stdout>") ||
        ((c.word == "stat" || c.word == "fstat" || c.word == "inspect") && c.path == failed);
    EXPECT_TRUE(ok) << "after the failure: " << calls[i];
  }
  std::map<std::string, int> held;
  for (const std::string& line : calls) {
    const CallLine c = parseCall(line);
    if (c.rest.find("-> ") != std::string::npos && c.word != "close") continue;  // failed
    if (c.word == "open" || c.word == "inspect" || c.word == "opendir") ++held[c.path];
    if (c.word == "close" || c.word == "uninspect" || c.word == "closedir") --held[c.path];
  }
  for (const auto& [path, count] : held) EXPECT_EQ(count, 0) << path << " left open";
}

class SweepTest : public ::testing::TestWithParam<const Scenario*> {
 protected:
  void SetUp() override {
    if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
    baseline_ = runWith("");
    expectOutcome(baseline_.result, kSucceeds);
    expectFiles(baseline_, s().run.files);
    // The calls the replay of filesBefore() builds on are the model's.
    std::vector<std::string> splitting;
    for (const std::string& line : baseline_.calls) {
      const CallLine c = parseCall(line);
      if ((s().isInput(c.path) || isOutput(c.path)) &&
          (c.word == "open" || c.word == "write" || c.word == "close")) {
        splitting.push_back(line);
      }
    }
    EXPECT_EQ(splitting, s().run.calls);
    ASSERT_FALSE(HasFailure()) << "the undisturbed run is not the model's";
    swept_ = s().swept(baseline_.calls);
    ASSERT_LT(swept_.first, swept_.second) << "nothing to sweep";
  }

  static const Scenario& s() { return *GetParam(); }

  struct Run {
    RunResult result;
    std::vector<std::string> calls;
    Files files;                   // of "in"
    std::vector<std::string> top;  // names in the working directory
    std::string env;
  };

  // The working directory of the fixed run, before it.
  static void fill(Workspace& w) {
    w.put(".env", kEnv);
    for (const auto& [name, bytes] : s().before) w.put("in/" + name, bytes);
    for (const auto& [name, bytes] : s().inputs) w.put("in/" + name, bytes);
  }

  static Run runWith(const std::string& rules) {
    Workspace w;
    TempDir logs;
    fill(w);
    RunOptions o;
    o.env = interposerEnv(rules, logs / "calls");
    o.timeoutSeconds = 20;
    Run r{w.run(nullptr, o), readCallLog(logs / "calls"), {}, listDir(w.dir.path()), w.get(".env")};
    for (const std::string& name : listDir(w.dir / "in")) r.files[name] = w.get("in/" + name);
    return r;
  }

  // The inputs and .env as they were, nothing beside them outside "in",
  // and "in" holding exactly `want`.
  static void expectFiles(const Run& r, const Files& want) {
    EXPECT_EQ(r.env, kEnv);
    EXPECT_EQ(r.top, (std::vector<std::string>{".env", "in"}));
    expectSameFiles(r.files, want);
  }

  // Names each file that differs with its size, rather than printing
  // megabytes of bytes.
  static void expectSameFiles(const Files& got, const Files& want) {
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << name << " is missing";
      } else if (it->second != bytes) {
        ADD_FAILURE() << name << " holds " << it->second.size() << " bytes, want " << bytes.size();
      }
    }
    for (const auto& [name, bytes] : got) {
      if (!want.contains(name)) ADD_FAILURE() << name << " should not be there";
    }
  }

  // Positions in the undisturbed run's calls, by kind, kinds in the order
  // they first appear.
  std::vector<std::pair<std::string, std::vector<size_t>>> kinds() const {
    std::vector<std::pair<std::string, std::vector<size_t>>> out;
    for (size_t i = 0; i < baseline_.calls.size(); ++i) {
      const std::string word = parseCall(baseline_.calls[i]).word;
      auto it =
          std::find_if(out.begin(), out.end(), [&](const auto& k) { return k.first == word; });
      if (it == out.end()) it = out.insert(out.end(), {word, {}});
      it->second.push_back(i);
    }
    return out;
  }

  static std::string rule(const std::string& word, size_t n, const std::string& effect) {
    return word + "|*|" + std::to_string(n) + "|1|" + effect;
  }

  // Whether position `p` of the undisturbed run's calls is swept.
  bool swept(size_t p) const { return p >= swept_.first && p < swept_.second; }

  Run baseline_;
  std::pair<size_t, size_t> swept_;
};

// Failures recorded so far in the running test.
int failuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// A sweep goes on past a failing point, so that one fault does not hide
// the others, and leaves a kind of call after a few: those tell the story.
class FailingPoints {
 public:
  void start() { before_ = failuresSoFar(); }
  bool tooMany() { return failuresSoFar() > before_ && ++count_ >= 3; }

 private:
  int before_ = 0;
  int count_ = 0;
};

// Prints a figure for the record of the run.
void report(const std::string& what, int points, std::chrono::steady_clock::time_point since) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::printf("%s: %d points in %.1f s\n", what.c_str(), points, seconds);
}

// Every call fails with EIO in turn, and every write moves nothing in turn.
TEST_P(SweepTest, EveryCallFailsInTurn) {
  const auto start = std::chrono::steady_clock::now();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    struct Effect {
      std::string rule;
      std::string cause;   // in the log line
      std::string result;  // of the failing call in the call log
    };
    std::vector<Effect> effects = {{"EIO", kEio, kEio}};
    if (word == "write" || word == "writev")
      effects.push_back({"short=0", "no bytes written", "0"});
    for (const Effect& effect : effects) {
      for (size_t n = 0; n < at.size(); ++n) {
        const size_t p = at[n];
        if (!swept(p)) continue;
        SCOPED_TRACE(effect.rule + " at call " + std::to_string(n + 1) + " of kind " + word + ": " +
                     baseline_.calls[p]);
        ++points;
        failing.start();
        const Run r = runWith(rule(word, n, effect.rule));
        const Outcome want = outcomeOfFailing(s(), baseline_.calls, p, effect.cause);
        expectOutcome(r.result, want);
        ASSERT_GT(r.calls.size(), p);
        const CallLine failed = parseCall(baseline_.calls[p]);
        EXPECT_EQ(
            std::vector(r.calls.begin(), r.calls.begin() + static_cast<long>(p)),
            std::vector(baseline_.calls.begin(), baseline_.calls.begin() + static_cast<long>(p)));
        EXPECT_TRUE(r.calls[p].starts_with(failed.word + " " + failed.path) &&
                    r.calls[p].ends_with("-> " + effect.result))
            << r.calls[p];
        if (want.status == 0) {
          // Not examined: the run goes on exactly as without the failure.
          std::vector<std::string> rest(r.calls.begin() + static_cast<long>(p) + 1, r.calls.end());
          EXPECT_EQ(rest, std::vector(baseline_.calls.begin() + static_cast<long>(p) + 1,
                                      baseline_.calls.end()));
          expectFiles(r, s().run.files);
        } else {
          expectWindDown(r.calls, p, failed.path);
          expectFiles(r, filesBefore(s(), baseline_.calls, p));
        }
        if (failing.tooMany()) break;
      }
    }
    // And there is no further call of the kind to fail.
    SCOPED_TRACE("one call of kind " + word + " more than the run makes");
    const Run r = runWith(rule(word, at.size(), "EIO"));
    EXPECT_EQ(r.result.err,
              "fault injection: rule never fired: " + rule(word, at.size(), "EIO") + "\n");
  }
  report(s().name + ", " + "fault sweep (EIO at every call, nothing moved at every write)", points,
         start);
}

TEST_P(SweepTest, InterruptedAndShortCallsChangeNothing) {
  const auto start = std::chrono::steady_clock::now();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    if (!movesBytes(word)) continue;
    for (size_t n = 0; n < at.size(); ++n) {
      const size_t p = at[n];
      if (!swept(p)) continue;
      for (const char* effect : {"EINTR", "short=1"}) {
        SCOPED_TRACE(std::string(effect) + " at call " + std::to_string(n + 1) + " of kind " +
                     word + ": " + baseline_.calls[p]);
        ++points;
        failing.start();
        const Run r = runWith(rule(word, n, effect));
        expectOutcome(r.result, kSucceeds);
        expectFiles(r, s().run.files);
        if (std::string(effect) == "EINTR") {
          // Made again at once, and the run goes on as it would have.
          std::vector<std::string> want = baseline_.calls;
          const CallLine c = parseCall(baseline_.calls[p]);
          want.insert(want.begin() + static_cast<long>(p),
                      c.word + " " + c.path + " " + c.rest.substr(0, c.rest.find(" -> ")) + " -> " +
                          std::strerror(EINTR));
          EXPECT_EQ(r.calls, want);
        }
        if (failing.tooMany()) break;
      }
    }
  }
  report(s().name + ", " + "fault sweep (EINTR and short count at every read and write)", points,
         start);
}

TEST_P(SweepTest, KilledAtEveryCallThenRerun) {
  const auto start = std::chrono::steady_clock::now();
  const Scenario& e = s();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    for (size_t n = 0; n < at.size(); ++n) {
      const size_t p = at[n];
      if (!swept(p)) continue;
      SCOPED_TRACE("killed at call " + std::to_string(n + 1) + " of kind " + word + ": " +
                   baseline_.calls[p]);
      ++points;
      failing.start();
      Workspace w;
      TempDir logs;
      fill(w);
      RunOptions o;
      o.env = interposerEnv(rule(word, n, "kill"), logs / "calls");
      o.timeoutSeconds = 20;
      const RunResult killed = w.run(nullptr, o);
      EXPECT_EQ(killed.exitStatus, -1) << "not killed";
      EXPECT_EQ(killed.out, "");
      EXPECT_EQ(killed.err, "");

      // What an operator finds: every output as it was before the run, or a
      // byte prefix of what the input that last opened it gives it.
      const Files found = [&] {
        Files f;
        for (const std::string& name : listDir(w.dir / "in")) f[name] = w.get("in/" + name);
        return f;
      }();
      for (const auto& [name, bytes] : e.inputs) EXPECT_EQ(found.at(name), bytes) << name;
      EXPECT_EQ(w.get(".env"), kEnv);
      EXPECT_EQ(listDir(w.dir.path()), (std::vector<std::string>{".env", "in"}));
      for (const auto& [name, bytes] : e.before) EXPECT_TRUE(found.contains(name)) << name;
      for (const auto& [name, bytes] : found) {
        if (e.isInput("in/" + name)) continue;
        // What it held before the open that came last, and who opened it.
        auto old = e.before.find(name);
        std::string held = old == e.before.end() ? "" : old->second;
        std::string opener;
        std::string input;
        for (size_t i = 0; i < p; ++i) {
          const CallLine c = parseCall(baseline_.calls[i]);
          if (c.word == "open" && e.isInput(c.path)) input = c.path;
          if (c.word != "open" || c.path != "in/" + name) continue;
          if (!opener.empty()) held = e.splits.at(opener).contents.at(name);
          opener = input;
        }
        EXPECT_TRUE(bytes == held ||
                    (!opener.empty() && e.splits.at(opener).contents.at(name).starts_with(bytes)))
            << name << " holds neither what it held nor a prefix of its new content";
      }
      // Exactly what the calls made before the kill leave.
      expectSameFiles(found, filesBefore(e, baseline_.calls, p));

      // A plain rerun repairs everything.
      const RunResult again = w.run(nullptr);
      expectOutcome(again, kSucceeds);
      Files after;
      for (const std::string& name : listDir(w.dir / "in")) after[name] = w.get("in/" + name);
      expectSameFiles(after, e.run.files);
      if (failing.tooMany()) break;
    }
  }
  report(s().name + ", " + "crash sweep (SIGKILL at every call, then a rerun)", points, start);
}

INSTANTIATE_TEST_SUITE_P(Runs, SweepTest, ::testing::Values(twoInputs(), manyOutputs()),
                         [](const auto& info) { return info.param->name; });

// Emptying an empty file changes nothing in it, but on ext4 it marks the
// file as replaced by truncation, and its close then writes all its data
// back at once: a run took twice as long as a copy of its input. So only an
// output that holds something is truncated; the model leaves this out.
TEST(TruncationTest, OnlyOutputsThatHoldDataAreTruncated) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  Workspace w;
  TempDir logs;
  w.put("in/A.TXT", "full;1\nempty;2\nnew;3\n");
  w.put("in/TR_full.txt", "old\n");
  w.put("in/TR_empty.txt", "");
  RunOptions o;
  o.env = interposerEnv("", logs / "calls");
  w.expectSuccess(w.run("in", o));
  std::vector<std::string> truncated;
  for (const std::string& line : readCallLog(logs / "calls")) {
    if (line.starts_with("ftruncate ")) truncated.push_back(line);
  }
  EXPECT_EQ(truncated, (std::vector<std::string>{"ftruncate in/TR_full.txt 0"}));
  EXPECT_EQ(w.outputs(), (Outputs{{"TR_full.txt", "full;1\n"},
                                  {"TR_empty.txt", "empty;2\n"},
                                  {"TR_new.txt", "new;3\n"}}));
}

}  // namespace
