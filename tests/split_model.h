// A model of what a run does to the files of an input directory, written
// from the rules the tool documents rather than from its code: lines cut at
// LF, one CR before it (or at the very end) gone, the key before the first
// ";", one output per key with its lines in order, written through a
// 4,096-byte buffer, and after a failure only the loads already handed over.
// The random tests, the fault and crash sweeps and the splitter's fuzz
// target all hold the program to it.
//
// Whether an output is truncated when it is opened is left out: only one
// that holds something is, which a test of its own checks.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct ModelRun {
  Files files;        // every file of the directory afterwards
  std::string error;  // of the first failing input, empty when all succeed
  std::string failedInput;
  // What the test interposer logs for the inputs and outputs, in order:
  // opens, writes with their sizes, closes.
  std::vector<std::string> calls;
};

// Splits `inputs`, files of directory `dir` that also holds `before` (named
// by `dir` + "/" + name in messages), in order, stopping at the first
// failure as a run does.
ModelRun modelRun(const std::string& dir, const Files& before, const Inputs& inputs,
                  const ModelFault& fault = {});
