// A model of what a run does to the files of an input directory, written
// from the rules the tool documents rather than from its code: lines cut at
// LF, one CR before it (or at the very end) gone, the key before the first
// ";", one output per key with its lines in order, written through a
// 4,096-byte buffer, and after a failure only the loads already handed over.
// The random tests, the fault, crash and race sweeps and the splitter's fuzz
// target all hold the program to it; the end-to-end tests take its success
// text and the lines of failed calls from here.
//
// Whether an output is truncated when it is opened is left out: only one
// that holds something is, which a test of its own checks.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The message of the one line a run that succeeds writes.
inline const std::string kOk = "- Archivos procesados correctamente.";

inline constexpr size_t kLongestLine = 65535;  // bytes before the LF
inline constexpr size_t kLoad = 4096;          // an output's buffer

using Files = std::map<std::string, std::string>;                 // name, bytes
using Inputs = std::vector<std::pair<std::string, std::string>>;  // name, bytes, in order

// The lines a reader delivers from `bytes`, pointing into them, and whether
// reading stops at a line longer than kLongestLine.
struct ModelLines {
  std::vector<std::string_view> lines;
  bool tooLong = false;
};
ModelLines cutLines(std::string_view bytes);

// One thing the splitter does to an output.
struct ModelStep {
  enum class Kind { kOpen, kWrite, kClose } kind;
  std::string name;  // TR_<key>.txt
  size_t size = 0;   // bytes of a write: the next ones of the output's content
};

// One input split by itself.
struct ModelSplit {
  ModelLines lines;
  // Each output opened at its first line, each write with its size, on
  // success the final writes in the order of opening, then the closes, the
  // most recently opened first.
  std::vector<ModelStep> steps;
  std::vector<std::string> opened;  // output names in the order of opening
  Files contents;                   // each output when the call returns: all its writes
  std::string error;                // the splitter's message, empty on success
};

// Splits `bytes` as the splitter splits input `inputPath`, whose outputs lie
// in directory `dir`; output names longer than `nameMax` cannot be created.
ModelSplit splitModel(std::string_view bytes, const std::string& inputPath, const std::string& dir,
                      size_t nameMax = 255);

// A failure injected into a run: the write to `path` after `after` writes to
// it have gone through, or every close of it.
struct ModelFault {
  enum class Kind { kNone, kWrite, kClose } kind = Kind::kNone;
  std::string path;
  int after = 0;
};

// What the log line and the status of a run say.
struct ModelOutcome {
  int status = 0;
  std::string message;    // of the line
  bool lineLost = false;  // there is no line: its own write failed
};

struct ModelRun {
  Files files;                   // every file of the directory afterwards
  std::set<std::string> opened;  // the outputs among them that the run opened
  std::string error;             // of the first failing input, empty when all succeed
  std::string failedInput;
  // What the test interposer logs for the inputs and outputs, in order:
  // opens, writes with their sizes, closes.
  std::vector<std::string> calls;

  // The line and status of the run.
  ModelOutcome outcome() const;
};

// Splits `inputs`, files of directory `dir` that also holds `before` (named
// by `dir` + "/" + name in messages), in order, stopping at the first
// failure as a run does.
ModelRun modelRun(const std::string& dir, const Files& before, const Inputs& inputs,
                  const ModelFault& fault = {});

// A run over fixed files of one directory, `dir`, which is also TXT_DIR and
// holds `before` besides the inputs, with what a log of the calls it made
// (the test interposer's) tells of it: the input at work at each call, the
// files as each call finds them, and the line a failure of that call must
// give.
class ModelScenario {
 public:
  ModelScenario(std::string dir, Files before, Inputs inputs);

  const std::string& dir() const { return dir_; }
  const Files& before() const { return before_; }
  const Inputs& inputs() const { return inputs_; }
  const ModelSplit& split(const std::string& inputPath) const { return splits_.at(inputPath); }
  // The run undisturbed.
  const ModelRun& run() const { return run_; }

  bool isInput(const std::string& path) const;
  bool isOutput(const std::string& path) const;  // TR_*.txt of the directory

  // The input being split at call `at` of `calls`: for a call on an input,
  // that input; on an output, the input opened last before it; on anything
  // else (the input's directory, say), the next input opened.
  std::string inputAt(const std::vector<std::string>& calls, size_t at) const;

  // Whether call `at` of `calls` looks at an output's name after the input
  // at work opened it: the check that the name still leads to the file
  // written, right before its close.
  bool isCheck(const std::vector<std::string>& calls, size_t at) const;

  // The outputs the calls before `at` opened, each as they left it: created
  // at its open, cut at its truncation, given the next bytes of the model's
  // content at each write.
  Files outputsBefore(const std::vector<std::string>& calls, size_t at) const;

  // What the run must report when its call `at` fails with `reason` (the
  // system's text, or the program's own cause). Closing what was only read
  // or looked at, and a lock that the file system does not offer, are not
  // examined: the run succeeds.
  ModelOutcome failingAt(const std::vector<std::string>& calls, size_t at,
                         const std::string& reason) const;

 private:
  std::string dir_;
  Files before_;
  Inputs inputs_;
  std::map<std::string, ModelSplit> splits_;  // by input path
  ModelRun run_;
};

// What others may do to a name between the moment the run looks at it and
// the moment it acts on it. Names that stand outside the input's directory
// are those of the race fixture below.
enum class RaceKind {
  kExchange,   // swapped with kSwapFile (a directory: with kSwapDir)
  kSymlink,    // moved to kMovedFile (the directory: to kMovedDir), a link to it in its place
  kHardLink,   // a hard link to kVictimFile in its place
  kFifo,       // a FIFO in its place
  kDirectory,  // an empty directory in its place
  // A new regular file, holding kPlantedBytes, in its place; what stood
  // there is moved aside to kMovedFile, so that the newcomer cannot take
  // its inode number (see raceOutcome).
  kFile,
  kRemove,           // removed
  kRenameDirectory,  // the input's directory renamed to kMovedDir
};

// The races' world beside the working directory's .env and input directory.
inline const std::string kVictimFile = "victim";  // what hard links are made to
inline const std::string kVictimBytes = "precious\n";
inline const std::string kSwapFile = "swap";  // what a file is exchanged with
inline const std::string kSwapBytes = "swapped;1\n";
inline const std::string kSwapDir = "swapdir";   // empty: what the directory is exchanged with
inline const std::string kMovedFile = "moved";   // where a file is moved aside to
inline const std::string kMovedDir = "in.orig";  // and the input directory
inline const std::string kPlantedBytes = "planted\n";  // what the interposer puts in a new file

// The calls at which a race is run: what the program does there to a name.
enum class RaceSite {
  kEnvLook,       // looks at what .env leads to
  kEnvOpen,       // opens what it looked at
  kDirOpen,       // opens the input directory
  kDirLock,       // locks it, through the handle just opened
  kInputLook,     // looks at what an input's name leads to, through that handle
  kInputOpen,     // opens what it looked at
  kOutputLook,    // looks at an output's name
  kOutputOpen,    // opens the existing regular file it looked at
  kOutputCreate,  // creates the output where it saw nothing
  kOutputWrite,   // writes to an output
  kOutputCheck,   // checks that its name still leads to the file written
};

// What the run must do when `kind` happens right before its call at `site`.
struct RaceOutcome {
  enum class Kind {
    kUndisturbed,   // as without it; outputs land wherever the input's directory is
    kInputReadsAs,  // the input there reads as `text` instead
    kFails,         // the call, or the next `word` call on its path, fails with `text`
    kEnds,          // the run ends before any input with the line `text`
  } kind = Kind::kUndisturbed;
  std::string text;
  std::string word;
};

// The third of a race's places, with the interposer's action and the race
// sweep's apply() (see tests/sweeps/race_sweep_test.cpp).
RaceOutcome raceOutcome(RaceSite site, RaceKind kind);
