// A scratch working directory for runs of the real binary: an ".env" that
// sets nothing, an empty input directory "in", runs with or without the test
// interposer, and checks of the one log line that every run writes.
#pragma once

#include <string>

#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"

// A wrapper such as valgrind needs descriptors and file size of its own.
#define SKIP_UNDER_WRAPPER() \
  if (!testWrapper().empty()) GTEST_SKIP() << "limits would apply to the wrapper too"

using Outputs = Tree;

class Workspace {
 public:
  Workspace();

  void mkdirs(const std::string& rel);
  void put(const std::string& rel, const std::string& bytes) { writeFile(dir / rel, bytes); }
  std::string get(const std::string& rel) { return readFile(dir / rel); }
  bool has(const std::string& rel) { return pathExists(dir / rel); }

  // Runs in the scratch directory with TXT_DIR set to `txtDir` (unset when
  // null) and nothing else in the environment but TZ=UTC (when `setTz`) and
  // what `o.env` holds.
  RunResult run(const char* txtDir = "in", RunOptions o = {}, bool setTz = true);

  // The same with the interposer loaded with `rules`, one per line, its
  // calls logged for interposer.calls().
  RunResult runWith(const std::string& rules, RunOptions o = {}, const char* txtDir = "in") {
    return run(txtDir, interposer.with(rules, std::move(o)));
  }

  // Expects one fatal line with `message`, exit 1 and nothing on stderr.
  void expectFatal(const RunResult& r, const std::string& message);
  // Expects the success line, exit 0 and nothing on stderr.
  void expectSuccess(const RunResult& r);

  // The TR_ files of directory `rel` with their bytes.
  Outputs outputs(const std::string& rel = "in");

  TempDir dir;
  Interposer interposer;
};

// Expects `r`'s line (or none) and status to be `want`'s, with nothing on
// standard error.
void expectOutcome(const RunResult& r, const ModelOutcome& want);
