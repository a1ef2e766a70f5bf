/*
 * Sets up a scratch directory, runs keysplit in it and checks the outcome. expectFatal() and
 * expectSuccess() only describe the outcome they want; expectOutcome() does the comparing.
 */
#include "workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

Workspace::Workspace() {
  writeFile(dir / ".env", "# TXT_DIR comes from the environment in these runs\n");
  mkdirs("in");
}

void Workspace::mkdirs(const std::string& rel) {
  // Makes one level only, so the parent must exist. A failure returns from here, not from the
  // calling test.
  ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0) << rel;
}

RunResult Workspace::run(const char* txtDir, RunOptions o, bool setTz) {
  o.cwd = dir.path();
  if (setTz) o.env.push_back("TZ=UTC");
  // An empty `txtDir` still sets the variable; only null leaves it out.
  if (txtDir) o.env.push_back(std::string("TXT_DIR=") + txtDir);
  return runKeysplit(o);
}

void Workspace::expectFatal(const RunResult& r, const std::string& message) {
  expectOutcome(r, {1, message, false});
}

void Workspace::expectSuccess(const RunResult& r) { expectOutcome(r, {0, kOk, false}); }

void expectOutcome(const RunResult& r, const ModelOutcome& want) {
  if (want.lineLost) {
    EXPECT_EQ(r.out, "");
  } else {
    // All of standard output is taken as the one line: a second line would
    // show in the message.
    EXPECT_EQ(logMessage(r.out), want.message);
  }
  EXPECT_EQ(r.exitStatus, want.status);
  EXPECT_EQ(r.err, "");
}

Outputs Workspace::outputs(const std::string& rel) { return readFiles(dir / rel, "TR_"); }
